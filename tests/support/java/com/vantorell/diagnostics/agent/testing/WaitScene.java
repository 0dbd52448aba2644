package com.vantorell.diagnostics.agent.testing;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;

/**
 * Threads in Object.wait, for tests of the monitors a thread dump names: several threads wait on one shared
 * lock (one of them with a time-out), one waits on a lock it took inside another it keeps holding, and one was
 * notified and waits to take its lock again while another thread holds it. The locks have classes of their
 * own, so that a dump names them. start() returns once every thread is in its state; stop() ends them all.
 */
public final class WaitScene {
    public static final class SharedLock {}

    public static final class OuterLock {}

    public static final class InnerLock {}

    public static final class RelockLock {}

    public final SharedLock sharedLock = new SharedLock();
    public final OuterLock outerLock = new OuterLock();
    public final InnerLock innerLock = new InnerLock();
    public final RelockLock relockLock = new RelockLock();

    private final List<Thread> threads = new ArrayList<>();
    private final Map<Thread, Thread.State> expected = new HashMap<>();
    private final CountDownLatch relockWaiting = new CountDownLatch(1);
    private volatile boolean stopped;

    /** Waits on lock (with a time-out when timed) until the scene stops. */
    private void waitOn(Object lock, boolean timed) {
        synchronized (lock) {
            while (!stopped) {
                try {
                    if (timed) {
                        lock.wait(600000);
                    } else {
                        lock.wait();
                    }
                } catch (InterruptedException e) {
                    // stop() interrupts
                }
            }
        }
    }

    private void add(Runnable body, String name, Thread.State state) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        threads.add(thread);
        expected.put(thread, state);
    }

    /**
     * Starts sharedWaiters threads waiting on the shared lock without a time-out and the others, and waits until
     * each is in its state (false when one is not within 60 s).
     */
    public boolean start(int sharedWaiters) throws InterruptedException {
        for (int i = 0; i < sharedWaiters; i++) {
            add(() -> waitOn(sharedLock, false), "wait-shared-" + i, Thread.State.WAITING);
        }
        add(() -> waitOn(sharedLock, true), "wait-shared-timed", Thread.State.TIMED_WAITING);
        add(() -> {
            synchronized (outerLock) {
                waitOn(innerLock, false);
            }
        }, "wait-nested", Thread.State.WAITING);
        Thread relock = new Thread(() -> {
            synchronized (relockLock) {
                relockWaiting.countDown();
                waitOn(relockLock, false);
            }
        }, "wait-relock");
        relock.setDaemon(true);
        // Notifies the relocking thread once it waits, and holds the lock so that it cannot take it again.
        add(() -> {
            try {
                relockWaiting.await();
                synchronized (relockLock) {
                    while (relock.getState() != Thread.State.WAITING) {
                        relockLock.wait(5);
                    }
                    relockLock.notifyAll();
                    while (!stopped) {
                        try {
                            Thread.sleep(60000);
                        } catch (InterruptedException e) {
                            // stop() interrupts
                        }
                    }
                }
            } catch (InterruptedException e) {
                // stopped before the relocking thread waited
            }
        }, "wait-relock-holder", Thread.State.TIMED_WAITING);
        threads.add(relock);
        expected.put(relock, Thread.State.BLOCKED);
        for (Thread thread : threads) {
            thread.start();
        }
        return ThreadScene.awaitStates(expected, System.nanoTime() + 60_000_000_000L);
    }

    /** Ends every thread (false when one did not end within 60 s). */
    public boolean stop() throws InterruptedException {
        stopped = true;
        for (Thread thread : threads) {
            thread.interrupt();
        }
        for (Object lock : new Object[] {sharedLock, innerLock, relockLock}) {
            synchronized (lock) {
                lock.notifyAll();
            }
        }
        return ThreadScene.joinAll(threads);
    }

    /** What ThreadMXBean tells of each thread of the scene (ThreadScene.report). */
    public String[] report() {
        return ThreadScene.report(threads);
    }
}
