package com.vantorell.diagnostics.agent.testing;

import com.vantorell.diagnostics.agent.BufferManager;
import com.vantorell.diagnostics.agent.BufferOverflowException;
import com.vantorell.diagnostics.agent.EventBuffer;
import com.vantorell.diagnostics.agent.EventSenderNative;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.IntConsumer;

/**
 * Drives the event natives from Java the way the agent's sensors do: for the tests of the natives and their
 * benchmark. The benchmark registers the three natives at the end (an empty one, and a buffer request and put
 * that take the raw address of a block without any check).
 */
public final class EventNativeDriver {
    private EventNativeDriver() {}

    /** The natives of EventBuffer, skipInt aside: each takes a buffer handle first. */
    public static String[] bufferNatives() {
        return new String[] {"put", "put2", "put3", "putShort", "putChar", "putInt", "putInt2", "putInt3",
            "putVarInt", "putVarInt2", "putVarUInt", "putLong", "putLong2", "putFloat", "putDouble", "skip",
            "fixupInt", "putStackTrace"};
    }

    /**
     * Calls one buffer native with the handle and one more argument (the count of skip, the frames of
     * putStackTrace, the value of the others) and tells what happened: "ok", "ok <result>" for skipInt and
     * requestBuffer, or the class and the message of what it threw.
     */
    public static String call(String name, long handle, long argument) {
        try {
            int value = (int) argument;
            switch (name) {
                case "put": EventBuffer.put(handle, (byte) value); break;
                case "put2": EventBuffer.put2(handle, (byte) value, (byte) value); break;
                case "put3": EventBuffer.put3(handle, (byte) value, (byte) value, (byte) value); break;
                case "putShort": EventBuffer.putShort(handle, (short) value); break;
                case "putChar": EventBuffer.putChar(handle, (char) value); break;
                case "putInt": EventBuffer.putInt(handle, value); break;
                case "putInt2": EventBuffer.putInt2(handle, value, value); break;
                case "putInt3": EventBuffer.putInt3(handle, value, value, value); break;
                case "putVarInt": EventBuffer.putVarInt(handle, value); break;
                case "putVarInt2": EventBuffer.putVarInt2(handle, value, value); break;
                case "putVarUInt": EventBuffer.putVarUInt(handle, value); break;
                case "putLong": EventBuffer.putLong(handle, argument); break;
                case "putLong2": EventBuffer.putLong2(handle, argument, argument); break;
                case "putFloat": EventBuffer.putFloat(handle, value); break;
                case "putDouble": EventBuffer.putDouble(handle, argument); break;
                case "skip": EventBuffer.skip(handle, value); break;
                case "skipInt": return "ok " + EventBuffer.skipInt(handle);
                case "fixupInt": EventBuffer.fixupInt(handle, value); break;
                case "putStackTrace": EventBuffer.putStackTrace(handle, value); break;
                case "requestBuffer": return "ok " + BufferManager.requestBuffer(value);
                case "releaseBuffer": BufferManager.releaseBuffer(handle); break;
                case "revertBuffer": BufferManager.revertBuffer(handle); break;
                default: return "unknown native " + name;
            }
            return "ok";
        } catch (Throwable t) {
            return t.getClass().getName() + ": " + t.getMessage();
        }
    }

    /** As call, on a thread of its own (which ends before this returns). */
    public static String callOnOtherThread(String name, long handle, long argument) throws InterruptedException {
        String[] result = new String[1];
        Thread thread = new Thread(() -> result[0] = call(name, handle, argument), "other");
        thread.start();
        thread.join();
        return result[0];
    }

    /**
     * One record of the type with every put native, a reserved int filled late and a stack trace, committed:
     * its handle, 0 when no buffer was had, -1 when the chain could not grow (the record is then reverted).
     */
    public static long writeEveryField(int type) {
        long buffer = BufferManager.requestBuffer(type);
        if (buffer == 0) {
            return 0;
        }
        try {
            EventBuffer.put(buffer, (byte) 0x81);
            EventBuffer.put2(buffer, (byte) 2, (byte) 3);
            EventBuffer.put3(buffer, (byte) 4, (byte) 5, (byte) 6);
            EventBuffer.putShort(buffer, (short) -2);
            EventBuffer.putChar(buffer, (char) 0xFFFF);
            long slot = EventBuffer.skipInt(buffer);
            EventBuffer.putInt(buffer, 0x01020304);
            EventBuffer.putInt2(buffer, 7, -8);
            EventBuffer.putInt3(buffer, 9, 10, 11);
            EventBuffer.putVarInt(buffer, -3);
            EventBuffer.putVarInt2(buffer, 300, -300);
            EventBuffer.putVarUInt(buffer, -1);
            EventBuffer.putLong(buffer, 0x0102030405060708L);
            EventBuffer.putLong2(buffer, -1L, 42L);
            EventBuffer.putFloat(buffer, 1.5f);
            EventBuffer.putDouble(buffer, -2.25);
            EventBuffer.skip(buffer, 3);
            EventBuffer.putStackTrace(buffer, 8);
            EventBuffer.fixupInt(slot, 0x0A0B0C0D);
            BufferManager.releaseBuffer(buffer);
            return buffer;
        } catch (BufferOverflowException e) {
            BufferManager.revertBuffer(buffer);
            return -1;
        }
    }

    /** Every ready-made event once, in this order: the natives' answers. */
    public static boolean[] sendReadyMadeEvents() {
        return new boolean[] {
            EventSenderNative.addInsertLinkEvent(5, 2, (byte) 7),
            EventSenderNative.addInsertLinkEvent(5, 2, 3, (byte) -7),
            EventSenderNative.addInsertAsyncLinkEvent(6, 2, (byte) 7),
            EventSenderNative.addInsertAsyncLinkEvent(6, 2, 3, (byte) -7),
            EventSenderNative.addEndPathEventNative(7, 3, 0x10),
            EventSenderNative.addInsertCustomLinkEvent(8, 2, (byte) 7, true, new byte[] {1, 2, 3}),
            EventSenderNative.addInsertCustomLinkEvent(8, 2, (byte) 7, false, null),
            EventSenderNative.addMethodEntryEventNative(0x100000001L, 31, 32L, 33L, 34, 35),
            EventSenderNative.addMethodExitNative(41, 42L, 43L, 44)};
    }

    /** putLong on the buffer until it throws, at most max times: the puts that succeeded, or -1 when none threw. */
    public static int putLongsUntilOverflow(long buffer, int max) {
        for (int i = 0; i < max; i++) {
            try {
                EventBuffer.putLong(buffer, i);
            } catch (BufferOverflowException e) {
                return i;
            }
        }
        return -1;
    }

    /**
     * The sensor's record: type, then four ints (thread, sequence, and their complements) and padding bytes,
     * committed. True when committed; false when no buffer was had (then counted as skipped) or the chain
     * could not grow.
     */
    public static boolean writeFourInts(int type, int thread, int sequence, int padding) {
        long buffer = BufferManager.requestBuffer(type);
        if (buffer == 0) {
            EventSenderNative.incrementSkippedEvents(type);
            return false;
        }
        try {
            EventBuffer.putInt(buffer, thread);
            EventBuffer.putInt(buffer, sequence);
            EventBuffer.putInt(buffer, ~thread);
            EventBuffer.putInt(buffer, ~sequence);
            if (padding > 0) {
                EventBuffer.skip(buffer, padding);
            }
            BufferManager.releaseBuffer(buffer);
            return true;
        } catch (BufferOverflowException e) {
            BufferManager.revertBuffer(buffer);
            return false;
        }
    }

    /**
     * threads Java threads write records of four ints (and padding) each, started together: the totals
     * {committed, dropped, slowest record in nanoseconds}.
     */
    public static long[] writeFromThreads(int threads, int records, int type, int padding)
            throws InterruptedException {
        AtomicLong committed = new AtomicLong();
        AtomicLong dropped = new AtomicLong();
        AtomicLong slowest = new AtomicLong();
        runOnThreads(threads, "writer-", id -> {
            for (int i = 0; i < records; i++) {
                long before = System.nanoTime();
                boolean written = writeFourInts(type, id, i, padding);
                long took = System.nanoTime() - before;
                slowest.accumulateAndGet(took, Math::max);
                (written ? committed : dropped).incrementAndGet();
            }
        });
        return new long[] {committed.get(), dropped.get(), slowest.get()};
    }

    /** Runs body(thread number) on threads new threads named prefix + number, started together; joins them. */
    private static void runOnThreads(int threads, String prefix, IntConsumer body) throws InterruptedException {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int id = t;
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                } catch (InterruptedException e) {
                    return;
                }
                body.accept(id);
            }, prefix + t);
            thread.start();
            started.add(thread);
        }
        start.countDown();
        for (Thread thread : started) {
            thread.join();
        }
    }

    // ---- benchmark loops: each answers the nanoseconds per pass of one thread

    /** The floor: a static native that does nothing. */
    public static native void emptyNative(long buffer, int value);

    /** requestBuffer without a handle: the block's address. */
    public static native long uncheckedRequest(int type);

    /** putInt on a block's address. */
    public static native void uncheckedPutInt(long buffer, int value);

    /** releaseBuffer of a block's address. */
    public static native void uncheckedRelease(long buffer);

    /**
     * Runs loop (0 empty native, 1 checked buffer record, 2 unchecked buffer record, 3 method entry) passes
     * times: the wall and the thread's CPU nanoseconds of all passes.
     */
    public static long[] loopNanos(int loop, int passes, int type) {
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        long cpuStart = threads.getCurrentThreadCpuTime();
        long start = System.nanoTime();
        switch (loop) {
            case 0:
                for (int i = 0; i < passes; i++) {
                    emptyNative(i, i);
                }
                break;
            case 1:
                for (int i = 0; i < passes; i++) {
                    long buffer = BufferManager.requestBuffer(type);
                    if (buffer != 0) {
                        EventBuffer.putInt(buffer, i);
                        EventBuffer.putInt(buffer, i);
                        EventBuffer.putInt(buffer, i);
                        EventBuffer.putInt(buffer, i);
                        BufferManager.releaseBuffer(buffer);
                    }
                }
                break;
            case 2:
                for (int i = 0; i < passes; i++) {
                    long buffer = uncheckedRequest(type);
                    if (buffer != 0) {
                        uncheckedPutInt(buffer, i);
                        uncheckedPutInt(buffer, i);
                        uncheckedPutInt(buffer, i);
                        uncheckedPutInt(buffer, i);
                        uncheckedRelease(buffer);
                    }
                }
                break;
            default:
                for (int i = 0; i < passes; i++) {
                    EventSenderNative.addMethodEntryEventNative(i, i, i, i, i, i);
                }
                break;
        }
        long wall = System.nanoTime() - start;
        long cpu = threads.getCurrentThreadCpuTime() - cpuStart;
        return new long[] {wall, cpu};
    }

    /** loopNanos on threads threads started together: the wall and CPU nanoseconds of all their passes. */
    public static long[] loopOnThreads(int threads, int loop, int passes, int type) throws InterruptedException {
        AtomicLong wall = new AtomicLong();
        AtomicLong cpu = new AtomicLong();
        runOnThreads(threads, "loop-", id -> {
            long[] nanos = loopNanos(loop, passes, type);
            wall.addAndGet(nanos[0]);
            cpu.addAndGet(nanos[1]);
        });
        return new long[] {wall.get(), cpu.get()};
    }

    /**
     * Two loops in alternating chunks on threads threads started together, so that both meet the same
     * machine: per loop the wall and CPU nanoseconds of all its passes, {wallA, cpuA, wallB, cpuB}.
     */
    public static long[] pairedLoopsOnThreads(int threads, int loopA, int loopB, int chunks, int chunkPasses, int type)
            throws InterruptedException {
        AtomicLong[] sums = {new AtomicLong(), new AtomicLong(), new AtomicLong(), new AtomicLong()};
        runOnThreads(threads, "paired-", id -> {
            for (int c = 0; c < chunks; c++) {
                boolean first = c % 2 == 0;
                long[] nanos = loopNanos(first ? loopA : loopB, chunkPasses, type);
                sums[first ? 0 : 2].addAndGet(nanos[0]);
                sums[first ? 1 : 3].addAndGet(nanos[1]);
            }
        });
        return new long[] {sums[0].get(), sums[1].get(), sums[2].get(), sums[3].get()};
    }
}
