package com.vantorell.diagnostics.agent.testing;

import java.lang.management.LockInfo;
import java.lang.management.ManagementFactory;
import java.lang.management.MonitorInfo;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;

/**
 * Threads in every state, for tests of thread dumps and sampling: one blocked on a monitor that another holds
 * with a second one nested inside, one waiting on a monitor, one waiting with a time-out, one sleeping, one
 * parked, one running, one in a thread group of its own, one with a deep stack and one whose stack has exactly
 * the depth asked for. The monitors have classes of their own, so that a dump names them. start() returns once
 * every thread is in its state; stop() ends them all.
 */
public final class ThreadScene {
    public static final class OuterLock {}

    public static final class InnerLock {}

    public static final class WaitLock {}

    public static final class TimedLock {}

    public static final String GROUP = "scene-group";
    public static final int DEEP_FRAMES = 600;

    public final OuterLock outerLock = new OuterLock();
    public final InnerLock innerLock = new InnerLock();
    public final WaitLock waitLock = new WaitLock();
    public final TimedLock timedLock = new TimedLock();
    public final ThreadGroup group = new ThreadGroup(GROUP);
    /** Loop passes of the running thread. */
    public volatile long spins;
    /** The blocked thread got its monitor (after the scene stopped). */
    public volatile boolean entered;

    private final List<Thread> threads = new ArrayList<>();
    private final Map<Thread, Thread.State> expected = new HashMap<>();
    private final CountDownLatch outerHeld = new CountDownLatch(1);
    private final CountDownLatch deepReached = new CountDownLatch(2);
    private volatile boolean stopped;

    /** Sleeps until the scene stops. */
    void sleepUntilStopped() {
        while (!stopped) {
            try {
                Thread.sleep(60000);
            } catch (InterruptedException e) {
                // stop() interrupts
            }
        }
    }

    final class Owner implements Runnable {
        @Override
        public void run() {
            synchronized (outerLock) {
                synchronized (innerLock) {
                    outerHeld.countDown();
                    sleepUntilStopped();
                }
            }
        }
    }

    final class Blocked implements Runnable {
        @Override
        public void run() {
            try {
                outerHeld.await();
            } catch (InterruptedException e) {
                return;
            }
            synchronized (outerLock) {
                entered = true;
            }
        }
    }

    final class Waiting implements Runnable {
        @Override
        public void run() {
            synchronized (waitLock) {
                while (!stopped) {
                    try {
                        waitLock.wait();
                    } catch (InterruptedException e) {
                        // stop() interrupts
                    }
                }
            }
        }
    }

    final class TimedWaiting implements Runnable {
        @Override
        public void run() {
            synchronized (timedLock) {
                while (!stopped) {
                    try {
                        timedLock.wait(60000);
                    } catch (InterruptedException e) {
                        // stop() interrupts
                    }
                }
            }
        }
    }

    final class Sleeping implements Runnable {
        @Override
        public void run() {
            sleepUntilStopped();
        }
    }

    final class Parked implements Runnable {
        @Override
        public void run() {
            while (!stopped) {
                LockSupport.park(this);
            }
        }
    }

    final class Running implements Runnable {
        @Override
        public void run() {
            while (!stopped) {
                spins++;
            }
        }
    }

    /**
     * Descends until getStackTrace counts frames frames below the sleep, then sleeps until the scene stops (or
     * it is released). The stack is deeper than that by what getStackTrace leaves out (hidden frames such as
     * Thread.runWith from JDK 21 on) and by the frames of Thread.sleep, which differ between JDKs: start()
     * measures the difference once with a probe.
     */
    final class Descending implements Runnable {
        private final int frames;
        private final boolean probe;
        final CountDownLatch reached = new CountDownLatch(1);
        volatile boolean released;

        Descending(int frames, boolean probe) {
            this.frames = frames;
            this.probe = probe;
        }

        @Override
        public void run() {
            descend();
        }

        void descend() {
            // The frames of this call and below it (the first element is getStackTrace itself).
            int depth = Thread.currentThread().getStackTrace().length - 1;
            if (depth + 2 >= frames) {
                reached.countDown();
                if (!probe) {
                    deepReached.countDown();
                }
                while (!stopped && !released) {
                    try {
                        Thread.sleep(60000);
                    } catch (InterruptedException e) {
                        // stop() and the probe's release interrupt
                    }
                }
            } else {
                descend();
            }
        }
    }

    /** The depth of a thread's stack as ThreadMXBean (and JVMTI) count it. */
    private static int depthOf(Thread thread) {
        ThreadInfo info = ManagementFactory.getThreadMXBean().getThreadInfo(thread.getId(), Integer.MAX_VALUE);
        return info == null ? -1 : info.getStackTrace().length;
    }

    /** How many frames deeper a sleeping Descending thread's stack is than it was asked to be, on this VM. */
    private int descendingExcess(long deadline) throws InterruptedException {
        final int asked = 40;
        Descending probe = new Descending(asked, true);
        Thread thread = new Thread(probe, "scene-probe");
        thread.setDaemon(true);
        thread.start();
        try {
            probe.reached.await();
            while (thread.getState() != Thread.State.TIMED_WAITING && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
            return depthOf(thread) - asked;
        } finally {
            probe.released = true;
            thread.interrupt();
            thread.join(60000);
        }
    }

    private void add(ThreadGroup in, Runnable body, String name, Thread.State state) {
        Thread thread = new Thread(in, body, name);
        thread.setDaemon(true);
        threads.add(thread);
        expected.put(thread, state);
    }

    /** Starts the threads and waits until each is in its state (false when one is not within 60 s). */
    public boolean start(int exactFrames) throws InterruptedException {
        ThreadGroup main = Thread.currentThread().getThreadGroup();
        long deadline = System.nanoTime() + 60_000_000_000L;
        int excess = descendingExcess(deadline);
        add(main, new Owner(), "scene-owner", Thread.State.TIMED_WAITING);
        add(main, new Blocked(), "scene-blocked", Thread.State.BLOCKED);
        add(main, new Waiting(), "scene-waiting", Thread.State.WAITING);
        add(main, new TimedWaiting(), "scene-timed-waiting", Thread.State.TIMED_WAITING);
        add(main, new Sleeping(), "scene-sleeping", Thread.State.TIMED_WAITING);
        add(main, new Parked(), "scene-parked", Thread.State.WAITING);
        add(main, new Running(), "scene-running", Thread.State.RUNNABLE);
        add(group, new Sleeping(), "scene-grouped", Thread.State.TIMED_WAITING);
        add(main, new Descending(DEEP_FRAMES, false), "scene-deep", Thread.State.TIMED_WAITING);
        add(main, new Descending(exactFrames - excess, false), "scene-exact", Thread.State.TIMED_WAITING);
        for (Thread thread : threads) {
            thread.start();
        }
        deepReached.await();
        return awaitStates(expected, deadline);
    }

    /**
     * Starts threads of the program that look like the agent's: two named like its threads ("qvagenthelper"
     * sleeping, "qvcontroller" running) and one sleeping in a group of the program's that is named like the
     * agent's ("vantorell"); waits until each is in its state (false when one is not within 60 s). They end
     * with the scene.
     */
    public boolean startLookalikes() throws InterruptedException {
        ThreadGroup main = Thread.currentThread().getThreadGroup();
        Map<Thread, Thread.State> states = new HashMap<>();
        int first = threads.size();
        add(main, new Sleeping(), "qvagenthelper", Thread.State.TIMED_WAITING);
        add(main, new Running(), "qvcontroller", Thread.State.RUNNABLE);
        add(new ThreadGroup(main, "vantorell"), new Sleeping(), "scene-lookalike-grouped",
            Thread.State.TIMED_WAITING);
        for (Thread thread : threads.subList(first, threads.size())) {
            states.put(thread, expected.get(thread));
            thread.start();
        }
        return awaitStates(states, System.nanoTime() + 60_000_000_000L);
    }

    /**
     * Starts a running thread "scene-in-group" in the given group (the agent's own, which any program can find
     * and start threads in) and waits until it runs (false when it does not within 60 s).
     */
    public boolean startInGroup(ThreadGroup group) throws InterruptedException {
        int first = threads.size();
        add(group, new Running(), "scene-in-group", Thread.State.RUNNABLE);
        Map<Thread, Thread.State> states = new HashMap<>();
        for (Thread thread : threads.subList(first, threads.size())) {
            states.put(thread, expected.get(thread));
            thread.start();
        }
        return awaitStates(states, System.nanoTime() + 60_000_000_000L);
    }

    /** Waits until every thread is in its state (false when one is not by the deadline, of System.nanoTime). */
    static boolean awaitStates(Map<Thread, Thread.State> expected, long deadline) throws InterruptedException {
        while (System.nanoTime() < deadline) {
            boolean all = true;
            for (Map.Entry<Thread, Thread.State> entry : expected.entrySet()) {
                all &= entry.getKey().getState() == entry.getValue();
            }
            if (all) {
                return true;
            }
            Thread.sleep(5);
        }
        return false;
    }

    /** Waits for the threads' ends (false when one did not end within 60 s). */
    static boolean joinAll(List<Thread> threads) throws InterruptedException {
        boolean all = true;
        for (Thread thread : threads) {
            thread.join(60000);
            all &= !thread.isAlive();
        }
        return all;
    }

    /** Ends every thread (false when one did not end within 60 s). */
    public boolean stop() throws InterruptedException {
        stopped = true;
        for (Thread thread : threads) {
            thread.interrupt();
            LockSupport.unpark(thread);
        }
        synchronized (waitLock) {
            waitLock.notifyAll();
        }
        return joinAll(threads);
    }

    /** Runs on the calling thread for millis milliseconds; the loop passes. */
    public static long spin(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        long passes = 0;
        while (System.nanoTime() < end) {
            passes++;
        }
        return passes;
    }

    public Thread[] threads() {
        return threads.toArray(new Thread[0]);
    }

    /**
     * What ThreadMXBean tells of each thread of the scene, one line each, fields separated by tabs: name,
     * identity hash code, thread group, state, identity hash code of the lock it waits for (0 for none), that
     * of the lock's owner (0 for none), those of the monitors it holds (comma-separated), its stack depth,
     * then its first three frames as class.method:line.
     */
    public String[] report() {
        return report(threads);
    }

    /** The report of any threads (see report()). */
    public static String[] report(List<Thread> threads) {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        Map<Long, Thread> byId = new HashMap<>();
        for (Thread thread : threads) {
            byId.put(thread.getId(), thread);
        }
        String[] lines = new String[threads.size()];
        for (int i = 0; i < threads.size(); i++) {
            Thread thread = threads.get(i);
            ThreadInfo info = bean.getThreadInfo(new long[] {thread.getId()}, true, false, Integer.MAX_VALUE)[0];
            StringBuilder line = new StringBuilder();
            line.append(thread.getName()).append('\t');
            line.append(System.identityHashCode(thread)).append('\t');
            line.append(thread.getThreadGroup().getName()).append('\t');
            line.append(info.getThreadState()).append('\t');
            LockInfo lock = info.getLockInfo();
            line.append(lock == null ? 0 : lock.getIdentityHashCode()).append('\t');
            Thread owner = byId.get(info.getLockOwnerId());
            line.append(owner == null ? 0 : System.identityHashCode(owner)).append('\t');
            StringBuilder held = new StringBuilder();
            for (MonitorInfo monitor : info.getLockedMonitors()) {
                held.append(held.length() == 0 ? "" : ",").append(monitor.getIdentityHashCode());
            }
            line.append(held).append('\t');
            StackTraceElement[] stack = info.getStackTrace();
            line.append(stack.length);
            for (int f = 0; f < Math.min(3, stack.length); f++) {
                line.append('\t').append(stack[f].getClassName()).append('.').append(stack[f].getMethodName());
                line.append(':').append(stack[f].getLineNumber());
            }
            lines[i] = line.toString();
        }
        return lines;
    }
}
