package com.vantorell.diagnostics.agent.testing;

import java.io.File;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Load for stress tests: threads that load classes through throw-away class loaders (so classes are also
 * unloaded), a thread that churns the heap and collects it, and a thread that keeps starting short-lived
 * threads. stop() ends them all.
 */
public final class StressLoad {
    private static final String[] NAMES = {
        "com.vantorell.diagnostics.agent.testing.Values",
        "com.vantorell.diagnostics.agent.testing.Threads",
        "com.vantorell.diagnostics.agent.testing.Throwables",
        "com.vantorell.diagnostics.agent.testing.ThreadScene",
        "com.vantorell.diagnostics.agent.testing.ThreadScene$OuterLock",
    };

    private final List<Thread> threads = new ArrayList<>();
    private final AtomicLong rounds = new AtomicLong();
    private final AtomicLong collections = new AtomicLong();
    private final AtomicLong started = new AtomicLong();
    private volatile boolean stopped;
    /** Keeps the last garbage reachable for a moment. */
    private volatile Object sink;

    /** Loads the classes through a new loader whose parent is the bootstrap loader; their method count. */
    public static int loadRound(String classPath) throws Exception {
        int methods = 0;
        try (URLClassLoader loader = new URLClassLoader(new URL[] {new File(classPath).toURI().toURL()}, null)) {
            for (String name : NAMES) {
                methods += Class.forName(name, true, loader).getDeclaredMethods().length;
            }
        }
        return methods;
    }

    public void start(final String classPath, int loaders) {
        for (int i = 0; i < loaders; i++) {
            threads.add(new Thread(new Runnable() {
                @Override
                public void run() {
                    while (!stopped) {
                        try {
                            loadRound(classPath);
                            rounds.incrementAndGet();
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                    }
                }
            }, "stress-loader-" + i));
        }
        threads.add(new Thread(new Runnable() {
            @Override
            public void run() {
                int pass = 0;
                while (!stopped) {
                    sink = new byte[64 * 1024][];
                    for (int i = 0; i < 256; i++) {
                        sink = new long[512];
                    }
                    if (++pass % 20 == 0) {
                        System.gc();
                        collections.incrementAndGet();
                    }
                }
            }
        }, "stress-churn"));
        threads.add(new Thread(new Runnable() {
            @Override
            public void run() {
                while (!stopped) {
                    Thread brief = new Thread(new Runnable() {
                        @Override
                        public void run() {
                            started.incrementAndGet();
                        }
                    }, "stress-brief");
                    brief.start();
                    try {
                        brief.join();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
        }, "stress-spawner"));
        for (Thread thread : threads) {
            thread.setDaemon(true);
            thread.start();
        }
    }

    public long rounds() {
        return rounds.get();
    }

    public long collections() {
        return collections.get();
    }

    public long briefThreads() {
        return started.get();
    }

    /** Ends every thread (false when one did not end within 60 s). */
    public boolean stop() throws InterruptedException {
        stopped = true;
        boolean all = true;
        for (Thread thread : threads) {
            thread.join(60000);
            all &= !thread.isAlive();
        }
        return all;
    }
}
