package com.vantorell.diagnostics.agent.testing;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import javax.management.NotificationEmitter;

/**
 * A program whose threads keep entering JNI critical regions (short ones, long ones, and ones that block
 * inside), whose callers keep objects alive across the native call that escape analysis may keep in registers,
 * while other threads allocate hard enough to need collections, and one makes litter: objects of the class
 * Litter that only the one made last is kept of (a dump of the reachable objects holds at most two, the last
 * and the one being made). It prints "stress: ready" once every thread
 * runs, works until the file named by its second argument exists, then stops its threads, prints what they did
 * ("stress: regions N allocations M") and ends with status 0.
 *
 * Arguments: the path of the native library (tests/support/jni/CriticalWork.c), the file to wait for, then
 * any of:
 *   --regions N   instead of the threads above, N threads that each spend about half their time inside
 *                 critical regions of a millisecond, so that the regions often, but not always, hold the
 *                 collector off
 *   --hold N      N more threads that keep entering critical regions of 200 ms (asleep inside), so that one
 *                 of them is nearly always inside
 *   --collect     a thread that calls System.gc() in a loop
 *   --chains      a thread that makes chains of 10,000 objects of the class Link and keeps only the last whole
 *                 one (a dump of the reachable objects holds at most 20,000: that one and the one being made)
 *   --keep N      N objects of the class Kept kept reachable from the start (a heap that takes a while to dump)
 *   --stuck N     N more threads that enter a critical region and stay inside it for good (asleep): the program
 *                 is ready once they are all inside, and ends without waiting for them
 *   --listener    once the file named by the second argument with ".listen" added exists, a listener of the
 *                 notifications of every collector's bean that throws at each, added after whatever listens
 *                 already; the program then prints "stress: listening N" (N: the beans listened to)
 *   --listener-first  such a listener added by main's first statements, before anything else the program does
 *                 (and so before whatever another part of the process adds while the program starts); the
 *                 program prints "stress: listening N" once it is ready
 */
public final class CriticalStress {
    private CriticalStress() {}

    static native long hold(byte[] data, int spinMicros, int sleepMicros);

    static native int inside();

    private static volatile boolean running = true;
    private static final AtomicLong regions = new AtomicLong();
    private static final AtomicLong allocations = new AtomicLong();

    /** Litter: only the last one made is reachable. */
    static final class Litter {
        final long round;

        Litter(long round) {
            this.round = round;
        }
    }

    private static volatile Litter lastLitter;

    /** A link of a chain: only the last whole chain is reachable. */
    static final class Link {
        final Link next;

        Link(Link next) {
            this.next = next;
        }
    }

    private static volatile Link lastChain;

    /** Kept reachable: the weight of the heap. */
    static final class Kept {
        final long value;

        Kept(long value) {
            this.value = value;
        }
    }

    private static Kept[] kept;

    /** Kept in registers where escape analysis scalar-replaces it: its fields live across the native call. */
    private static final class Point {
        final long x;
        final long y;

        Point(long x, long y) {
            this.x = x;
            this.y = y;
        }
    }

    static long throughScalars(byte[] data, long round) {
        Point point = new Point(round, round * 3);
        long held = hold(data, 5, 0);
        return held + point.x + point.y;
    }

    public static void main(String[] args) throws Exception {
        int listenedFirst = Arrays.asList(args).contains("--listener-first") ? addThrowingListeners() : -1;
        System.load(args[0]);
        int regionThreads = -1;
        int holdThreads = 0;
        int stuckThreads = 0;
        boolean collect = false;
        boolean chains = false;
        boolean listener = false;
        for (int i = 2; i < args.length; i++) {
            switch (args[i]) {
                case "--regions":
                    regionThreads = Integer.parseInt(args[++i]);
                    break;
                case "--hold":
                    holdThreads = Integer.parseInt(args[++i]);
                    break;
                case "--stuck":
                    stuckThreads = Integer.parseInt(args[++i]);
                    break;
                case "--collect":
                    collect = true;
                    break;
                case "--chains":
                    chains = true;
                    break;
                case "--listener":
                    listener = true;
                    break;
                case "--listener-first":
                    break;
                case "--keep":
                    kept = new Kept[Integer.parseInt(args[++i])];
                    for (int k = 0; k < kept.length; k++) {
                        kept[k] = new Kept(k);
                    }
                    break;
                default:
                    throw new IllegalArgumentException("unknown argument " + args[i]);
            }
        }
        List<Thread> threads = new ArrayList<>();
        if (regionThreads < 0) {
            startMix(threads);
        }
        for (int i = 0; i < regionThreads; i++) {
            threads.add(start("regions-" + i, () -> {
                byte[] data = new byte[256];
                while (running) {
                    hold(data, 1000, 0);
                    regions.incrementAndGet();
                    LockSupport.parkNanos(1000000);
                }
            }));
        }
        for (int i = 0; i < holdThreads; i++) {
            threads.add(start("hold-" + i, () -> {
                byte[] data = new byte[64];
                while (running) {
                    hold(data, 0, 200000);
                    regions.incrementAndGet();
                }
            }));
        }
        if (collect) {
            threads.add(start("collect", () -> {
                while (running) {
                    System.gc();
                }
            }));
        }
        if (chains) {
            threads.add(start("chains", () -> {
                while (running) {
                    Link chain = null;
                    for (int i = 0; i < 10000; i++) {
                        chain = new Link(chain);
                    }
                    lastChain = chain;
                    allocations.addAndGet(10000);
                }
            }));
        }
        for (int i = 0; i < stuckThreads; i++) {
            // Not joined at the end: the threads never come back.
            start("stuck-" + i, () -> {
                byte[] data = new byte[64];
                for (;;) {
                    hold(data, 0, Integer.MAX_VALUE);
                }
            });
        }
        if (listener) {
            threads.add(start("listener", () -> {
                try {
                    while (running && !Files.exists(Paths.get(args[1] + ".listen"))) {
                        Thread.sleep(20);
                    }
                } catch (InterruptedException e) {
                    return;
                }
                System.out.println("stress: listening " + addThrowingListeners());
                System.out.flush();
            }));
        }
        while (inside() < stuckThreads) {
            Thread.sleep(5);
        }
        System.out.println("stress: ready");
        if (listenedFirst >= 0) {
            System.out.println("stress: listening " + listenedFirst);
        }
        System.out.flush();
        while (!Files.exists(Paths.get(args[1]))) {
            Thread.sleep(20);
        }
        running = false;
        for (Thread thread : threads) {
            thread.join();
        }
        System.out.println("stress: regions " + regions.get() + " allocations " + allocations.get());
        System.out.flush();
    }

    /** Adds a listener that throws at each notification to every collector's bean; the beans listened to. */
    private static int addThrowingListeners() {
        int beans = 0;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (bean instanceof NotificationEmitter) {
                ((NotificationEmitter) bean).addNotificationListener((notification, handback) -> {
                    throw new IllegalStateException("stress: a listener that throws");
                }, null, null);
                beans++;
            }
        }
        return beans;
    }

    /** Short regions, long ones and ones that sleep inside; callers of scalars; allocators; litter. */
    private static void startMix(List<Thread> threads) {
        int[][] kinds = {{20, 0}, {20, 0}, {20, 0}, {20, 0}, {20000, 0}, {20000, 0}, {0, 30000}, {0, 30000}};
        for (int[] kind : kinds) {
            threads.add(start("critical-" + kind[0] + "-" + kind[1], () -> {
                byte[] data = new byte[4096];
                while (running) {
                    hold(data, kind[0], kind[1]);
                    regions.incrementAndGet();
                }
            }));
        }
        for (int i = 0; i < 2; i++) {
            threads.add(start("scalar-caller-" + i, () -> {
                byte[] data = new byte[256];
                long sum = 0;
                for (long round = 0; running; round++) {
                    sum += throughScalars(data, round);
                    regions.incrementAndGet();
                }
                if (sum == 42) {
                    System.out.println("stress: unlikely");
                }
            }));
        }
        for (int i = 0; i < 2; i++) {
            threads.add(start("allocator-" + i, () -> {
                Object[] ring = new Object[512];
                for (int round = 0; running; round++) {
                    ring[round & 511] = new byte[16384 + (round & 1023)];
                    allocations.incrementAndGet();
                }
            }));
        }
        threads.add(start("litter", () -> {
            for (long round = 0; running; round++) {
                lastLitter = new Litter(round);
                allocations.incrementAndGet();
            }
        }));
    }

    private static Thread start(String name, Runnable body) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }
}
