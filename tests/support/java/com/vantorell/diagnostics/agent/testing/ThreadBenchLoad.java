package com.vantorell.diagnostics.agent.testing;

import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import javax.management.ObjectName;

/**
 * Load of the thread benchmark: busy threads that count their operations (each a few nested calls over a small
 * array), idle threads parked a few frames deep on one monitor, and the VM's own Thread.print (what jcmd runs
 * inside the VM) for comparison with a thread dump.
 */
public final class ThreadBenchLoad {
    /** Each busy thread's count sits on its own cache line. */
    private static final int STRIDE = 16;

    private final List<Thread> threads = new ArrayList<>();
    private final Object parking = new Object();
    private long[] counts = new long[0];
    private volatile boolean stopped;
    private volatile long longestGapNanos;

    /** Starts busy threads that run until stop(). */
    public void startBusy(int count) {
        counts = new long[(count + 1) * STRIDE];
        for (int i = 0; i < count; ++i) {
            final int slot = (i + 1) * STRIDE;
            Thread thread = new Thread(() -> spin(slot), "bench-busy-" + i);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
    }

    /** Starts idle threads that wait on one monitor until stop(), each 10 calls deep. */
    public void startIdle(int count) {
        for (int i = 0; i < count; ++i) {
            Thread thread = new Thread(() -> park(10), "bench-idle-" + i);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
    }

    /** Starts idle threads parked (LockSupport.park) until stop(), each 10 calls deep. */
    public void startParked(int count) {
        for (int i = 0; i < count; ++i) {
            Thread thread = new Thread(() -> parkDeep(10), "bench-parked-" + i);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
    }

    /**
     * Starts a thread that sleeps 1 ms at a time until stop() and keeps the longest time between two of its
     * wake-ups: how long the program stood still for it.
     */
    public void startTicker() {
        Thread thread = new Thread(() -> {
            long last = System.nanoTime();
            while (!stopped) {
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    return;
                }
                long now = System.nanoTime();
                if (now - last > longestGapNanos) {
                    longestGapNanos = now - last;
                }
                last = now;
            }
        }, "bench-ticker");
        thread.setDaemon(true);
        threads.add(thread);
        thread.start();
    }

    /** The ticker's longest gap in milliseconds so far, and none afterwards. */
    public long takeLongestGap() {
        long gap = longestGapNanos;
        longestGapNanos = 0;
        return gap / 1000000;
    }

    /** The operations of all busy threads so far (read without a lock: a figure, not a total). */
    public long operations() {
        long sum = 0;
        for (int i = STRIDE; i < counts.length; i += STRIDE) {
            sum += counts[i];
        }
        return sum;
    }

    /** The VM's Thread.print, as jcmd asks for it, through the platform's diagnostic command bean. */
    public static String threadPrint() throws Exception {
        Object text = ManagementFactory.getPlatformMBeanServer().invoke(
                new ObjectName("com.sun.management:type=DiagnosticCommand"), "threadPrint",
                new Object[] {new String[0]}, new String[] {String[].class.getName()});
        return (String) text;
    }

    public void stop() throws InterruptedException {
        stopped = true;
        for (Thread thread : threads) {
            java.util.concurrent.locks.LockSupport.unpark(thread);
        }
        synchronized (parking) {
            parking.notifyAll();
        }
        for (Thread thread : threads) {
            thread.join();
        }
        threads.clear();
        stopped = false;
    }

    private void spin(int slot) {
        int[] values = new int[64];
        while (!stopped) {
            values[slot & 63] += step(values, 4);
            counts[slot]++;
        }
    }

    private static int step(int[] values, int depth) {
        if (depth > 0) {
            return step(values, depth - 1) + 1;
        }
        int sum = 0;
        for (int value : values) {
            sum += value;
        }
        return sum;
    }

    private void parkDeep(int depth) {
        if (depth > 0) {
            parkDeep(depth - 1);
            return;
        }
        while (!stopped) {
            java.util.concurrent.locks.LockSupport.park(this);
        }
    }

    private void park(int depth) {
        if (depth > 0) {
            park(depth - 1);
            return;
        }
        synchronized (parking) {
            while (!stopped) {
                try {
                    parking.wait();
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }
}
