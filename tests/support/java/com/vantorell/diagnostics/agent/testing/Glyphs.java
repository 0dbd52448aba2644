package com.vantorell.diagnostics.agent.testing;

import java.util.concurrent.CountDownLatch;

/**
 * Two threads whose names, and the class and method they wait in, hold characters the VM hands out in
 * modified UTF-8 only: one outside the basic plane (a surrogate pair there), an accented letter, and in the
 * second thread's name a NUL. start() returns once both wait in {@code 𝒜Holder.wait𝒜}; stop() ends them.
 */
public final class Glyphs {
    public static final String NAME = "zoo-\uD83D\uDE00-\u00E9";
    public static final String NUL_NAME = "nul\u0000name";

    private final CountDownLatch inside = new CountDownLatch(2);
    private volatile boolean stopped;
    private final Thread[] threads = new Thread[2];

    /** The class the threads wait in. */
    public static final class 𝒜Holder {
        private 𝒜Holder() {}

        static void wait𝒜(Glyphs glyphs) {
            glyphs.inside.countDown();
            while (!glyphs.stopped) {
                try {
                    Thread.sleep(60000);
                } catch (InterruptedException e) {
                    // stop() interrupts
                }
            }
        }
    }

    public void start() throws InterruptedException {
        String[] names = {NAME, NUL_NAME};
        for (int i = 0; i < threads.length; i++) {
            threads[i] = new Thread(() -> 𝒜Holder.wait𝒜(this), names[i]);
            threads[i].setDaemon(true);
            threads[i].start();
        }
        inside.await();
    }

    public void stop() throws InterruptedException {
        stopped = true;
        for (Thread thread : threads) {
            thread.interrupt();
            thread.join();
        }
    }

    /** System.identityHashCode of the thread named NAME. */
    public int key() {
        return System.identityHashCode(threads[0]);
    }

    /** System.identityHashCode of the thread named NUL_NAME. */
    public int nulKey() {
        return System.identityHashCode(threads[1]);
    }
}
