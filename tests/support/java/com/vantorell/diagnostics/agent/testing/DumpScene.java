package com.vantorell.diagnostics.agent.testing;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.Pipe;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * Threads whose state a thread dump can get wrong, for tests that hold many dumps against what the VM says:
 * pollers that sleep 5, 20 and 100 ms (or park 5 ms) round after round, so that their time runs out while a
 * dump holds them; a thread that entered one monitor three times in one method and one that entered another
 * three times in three nested methods; a thread that holds a monitor with a second one inside, and a thread
 * blocked on the outer one; threads waiting in Object.wait on one monitor (one with a time-out); a parked
 * thread; a thread blocked in native code (a read of an empty pipe) that entered a monitor twice; and, on a VM with virtual threads, a
 * virtual thread that holds a monitor a platform thread waits to enter. Every monitor has a class of its own,
 * so that jcmd Thread.print names it. start() returns once every thread is in its state; stop() ends them.
 */
public final class DumpScene {
    public static final class TripleLock {}

    public static final class NestedMethodsLock {}

    public static final class OuterLock {}

    public static final class InnerLock {}

    public static final class WaitLock {}

    public static final class VirtualLock {}

    public static final class NativeLock {}

    /** The pollers' names and sleeps: "poll-<millis>-<i>" sleep, "park-<millis>-<i>" park. */
    public static final int[] POLL_MILLIS = {5, 5, 20, 20, 100};
    public static final int PARK_POLLERS = 2;
    public static final int WAITERS = 3;

    public final TripleLock tripleLock = new TripleLock();
    public final NestedMethodsLock nestedMethodsLock = new NestedMethodsLock();
    public final OuterLock outerLock = new OuterLock();
    public final InnerLock innerLock = new InnerLock();
    public final WaitLock waitLock = new WaitLock();
    public final VirtualLock virtualLock = new VirtualLock();
    public final NativeLock nativeLock = new NativeLock();
    /** The virtual thread that holds virtualLock (null without virtual threads). */
    public volatile Thread virtualOwner;
    /** Entries of the blocked threads once they got their monitor (after stop()). */
    public volatile int blockedEntries;

    private final List<Thread> threads = new ArrayList<>();
    private final Map<Thread, Thread.State> expected = new HashMap<>();
    private final CountDownLatch held = new CountDownLatch(4);
    private final Pipe pipe;
    private ExecutorService virtualThreads;
    private volatile boolean stopped;

    public DumpScene() throws IOException {
        pipe = Pipe.open();
    }

    private void sleepUntilStopped() {
        while (!stopped) {
            try {
                Thread.sleep(60000);
            } catch (InterruptedException e) {
                // stop() interrupts
            }
        }
    }

    private void poll(long millis, boolean park) {
        while (!stopped) {
            if (park) {
                LockSupport.parkNanos(millis * 1_000_000L);
            } else {
                try {
                    Thread.sleep(millis);
                } catch (InterruptedException e) {
                    // stop() interrupts
                }
            }
        }
    }

    private void enterThreeTimes() {
        synchronized (tripleLock) {
            synchronized (tripleLock) {
                synchronized (tripleLock) {
                    held.countDown();
                    sleepUntilStopped();
                }
            }
        }
    }

    private void enterNested(int depth) {
        synchronized (nestedMethodsLock) {
            if (depth > 1) {
                enterNested(depth - 1);
            } else {
                held.countDown();
                sleepUntilStopped();
            }
        }
    }

    private void holdNested() {
        synchronized (outerLock) {
            synchronized (innerLock) {
                held.countDown();
                sleepUntilStopped();
            }
        }
    }

    private void waitOn(boolean timed) {
        synchronized (waitLock) {
            while (!stopped) {
                try {
                    if (timed) {
                        waitLock.wait(600000);
                    } else {
                        waitLock.wait();
                    }
                } catch (InterruptedException e) {
                    // stop() interrupts
                }
            }
        }
    }

    private void readPipe() {
        synchronized (nativeLock) {
            synchronized (nativeLock) {
                try {
                    pipe.source().read(ByteBuffer.allocate(1));
                } catch (IOException e) {
                    // stop() writes a byte; a failure ends the thread as well
                }
            }
        }
    }

    private void add(Runnable body, String name, Thread.State state) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        threads.add(thread);
        if (state != null) {
            expected.put(thread, state);
        }
    }

    /** Starts the threads and waits until each is in its state (false when one is not within 60 s). */
    public boolean start() throws Exception {
        long deadline = System.nanoTime() + 60_000_000_000L;
        for (int i = 0; i < POLL_MILLIS.length; i++) {
            final long millis = POLL_MILLIS[i];
            add(() -> poll(millis, false), "poll-" + millis + "-" + i, null);
        }
        for (int i = 0; i < PARK_POLLERS; i++) {
            add(() -> poll(5, true), "park-5-" + i, null);
        }
        add(this::enterThreeTimes, "triple-owner", Thread.State.TIMED_WAITING);
        add(() -> enterNested(3), "nested-methods-owner", Thread.State.TIMED_WAITING);
        add(this::holdNested, "nest-owner", Thread.State.TIMED_WAITING);
        for (int i = 0; i < WAITERS; i++) {
            final boolean timed = i == WAITERS - 1;
            add(() -> waitOn(timed), "waiter-" + i, timed ? Thread.State.TIMED_WAITING : Thread.State.WAITING);
        }
        add(() -> {
            while (!stopped) {
                LockSupport.park(this);
            }
        }, "parked", Thread.State.WAITING);
        add(this::readPipe, "in-native", Thread.State.RUNNABLE);
        for (Thread thread : threads) {
            thread.start();
        }
        if (!startVirtualOwner()) {
            held.countDown();
        }
        if (!held.await(60, TimeUnit.SECONDS)) {
            return false;
        }
        add(() -> {
            synchronized (outerLock) {
                blockedEntries++;
            }
        }, "nest-blocked", Thread.State.BLOCKED);
        if (virtualOwner != null) {
            add(() -> {
                synchronized (virtualLock) {
                    blockedEntries++;
                }
            }, "blocked-on-virtual", Thread.State.BLOCKED);
        }
        for (Thread thread : threads) {
            if (thread.getState() == Thread.State.NEW) {
                thread.start();
            }
        }
        return ThreadScene.awaitStates(expected, deadline);
    }

    /** A virtual thread that takes virtualLock and parks holding it; false on a VM without virtual threads. */
    private boolean startVirtualOwner() throws Exception {
        try {
            // Through reflection: the classes are compiled for JDK 17, which has no virtual threads.
            virtualThreads = (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (NoSuchMethodException e) {
            return false;
        }
        virtualThreads.execute(() -> {
            synchronized (virtualLock) {
                virtualOwner = Thread.currentThread();
                held.countDown();
                while (!stopped) {
                    LockSupport.park(this);
                }
            }
        });
        return true;
    }

    /** Ends every thread (false when one did not end within 60 s). */
    public boolean stop() throws Exception {
        stopped = true;
        // Before the interrupts: an interrupt of the reading thread closes the pipe.
        pipe.sink().write(ByteBuffer.wrap(new byte[] {1}));
        for (Thread thread : threads) {
            thread.interrupt();
            LockSupport.unpark(thread);
        }
        Thread owner = virtualOwner;
        if (owner != null) {
            LockSupport.unpark(owner);
        }
        synchronized (waitLock) {
            waitLock.notifyAll();
        }
        boolean ended = ThreadScene.joinAll(threads);
        if (virtualThreads != null) {
            virtualThreads.shutdown();
            ended &= virtualThreads.awaitTermination(60, TimeUnit.SECONDS);
        }
        pipe.sink().close();
        pipe.source().close();
        return ended;
    }

    /** What ThreadMXBean tells of each platform thread of the scene (ThreadScene.report). */
    public String[] report() {
        return ThreadScene.report(threads);
    }

    /** System.identityHashCode of the virtual owner, 0 without one. */
    public int virtualOwnerKey() {
        Thread owner = virtualOwner;
        return owner == null ? 0 : System.identityHashCode(owner);
    }
}
