package com.vantorell.diagnostics.agent.testing;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;

/**
 * An application for the tests that run a whole VM with the agent under faults of the Collector. Its steps
 * come from the arguments, in their order; it prints what it did on standard output, one line each, starting
 * with "workload: ":
 * <ul>
 * <li>{@code --busy THREADS STOPFILE}: THREADS writer threads write records of type 201 through the agent's
 * event natives (as a sensor does), and one thread defines classes in class loaders of their own, runs them and
 * lets them go, and allocates, all until STOPFILE exists (at most 120 s, or the seconds of the system property
 * workload.maxWaitSeconds). Prints "workload: busy" once every thread has done some work, "workload: first
 * drop" when a record could not be written for the first time, then the totals "workload: records committed=C
 * dropped=D unlinked=U slowestMillis=S classes=K slowestClassMillis=L" (S: the longest a record took, L: the
 * longest a class definition took, the class-load hook included; unlinked: calls that found the agent's classes
 * or natives missing, when the agent did not start).</li>
 * <li>{@code --records THREADS N}: THREADS threads write N records each, then the same totals line.</li>
 * <li>{@code --keep N}: keeps N small objects alive until the end (a heap whose dump is a few megabytes).</li>
 * <li>{@code --links N}: keeps a chain of N objects with one reference field each alive until the end (the
 * heap whose dump file is largest for its bytes).</li>
 * <li>{@code --bytes N SIZE}: keeps N byte arrays of SIZE bytes alive until the end (a heap whose dump file is
 * about as large as its used bytes).</li>
 * <li>{@code --arrays MIB}: keeps MIB mebibytes of reference arrays alive until the end (256 arrays of 1020
 * elements a mebibyte, 4 KiB each with compressed references).</li>
 * <li>{@code --await FILE}: prints "workload: waiting" and waits (as long as --busy at most) until the file
 * exists.</li>
 * <li>{@code --waiters N}: N platform threads named "workload-waiter-I" wait in Object.wait on one lock of the
 * class Workload$WaitLock (those with an odd I with a time-out) until the VM ends; prints "workload: waiters
 * ready" once all of them wait.</li>
 * <li>{@code --virtual N STOPFILE}: N virtual threads block and unblock until STOPFILE exists (as long as --busy
 * at most): each sleeps, enters one of a few shared monitors (some wait on it briefly) and takes one of a few
 * semaphore permits across a short sleep, round after round. Prints "workload: virtual running" once every one
 * of them finished a round, then "workload: virtual done threads=N rounds=R". On a VM without virtual threads
 * (before JDK 21) it prints "workload: no virtual threads" instead.</li>
 * <li>{@code --crowd N}: N daemon threads "crowd-0".. wait on one monitor (Object.wait) for the rest of the run;
 * prints "workload: crowd" once every one of them waits.</li>
 * <li>{@code --parked N FILE}: N threads "parked-0".. wait until FILE exists (as long as --busy at most) and end;
 * prints "workload: parked" once every one of them runs.</li>
 * <li>{@code --deep N DEPTH FILE}: N daemon threads "deep-0".. each call a method DEPTH frames deep (one object
 * of its own held in each frame's locals) and wait at the bottom until FILE exists (as long as --busy at most); prints
 * "workload: deep" once every one of them waits there.</li>
 * <li>{@code --deep-virtual N DEPTH FILE}: the same with N virtual threads (their frames in stack chunks of the
 * heap while they wait); on a VM without virtual threads it prints "workload: no virtual threads" instead.</li>
 * <li>{@code --symbols CLASSES STRINGS LENGTH}: defines CLASSES classes, each in a loader of its own and kept
 * until the end, whose constant pools hold STRINGS texts of LENGTH characters each, all different (the VM
 * keeps a symbol for each).</li>
 * <li>{@code --locals N DEPTH FILE}: N daemon threads "locals-0".. each call a method DEPTH frames deep that
 * holds 100 references in its locals and wait at the bottom until FILE exists (as long as --busy at most);
 * prints "workload: locals" once every one of them waits there.</li>
 * <li>{@code --jni-globals LIBRARY N}: loads the native library (tests/support/jni/CriticalWork.c) and keeps N
 * JNI global references to one object until the end; prints "workload: jni globals N".</li>
 * <li>{@code --deadlocked NAME NAME}: two daemon threads of these names each hold a monitor the other waits for,
 * deadlocked for the rest of the run (the VM's thread dump reports them, their names quoted); prints "workload:
 * deadlocked" once both are blocked.</li>
 * <li>{@code --alive}: waits for the end of the threads of --parked, collects the heap until their Thread objects
 * are collected (20 s at most) and prints "workload: alive=K after C collections in T ms", K the number of their
 * Thread objects that something still holds then (0 when nothing but the workload ever did).</li>
 * <li>{@code --exit CODE}: ends the VM with System.exit(CODE).</li>
 * </ul>
 * Without --exit it ends with "workload: done" at the end of main (exit status 0).
 */
public final class Workload {
    private static final int RECORD_TYPE = 201;
    private static final long MAX_WAIT_NANOS = Long.getLong("workload.maxWaitSeconds", 120L) * 1_000_000_000L;
    /** How long --alive waits for the Thread objects to be collected. */
    private static final long ALIVE_WAIT_NANOS = 20_000_000_000L;

    private final AtomicLong committed = new AtomicLong();
    private final AtomicLong dropped = new AtomicLong();
    private final AtomicLong unlinked = new AtomicLong();
    private final AtomicLong slowest = new AtomicLong();
    private final AtomicLong classes = new AtomicLong();
    private final AtomicLong slowestClass = new AtomicLong();

    private static final List<Object> KEPT = new ArrayList<>();
    private static final Object CROWD_LOCK = new Object();
    private static final List<Thread> PARKED = new ArrayList<>();

    private Workload() {}

    /** A small object the workload keeps alive. */
    public static final class Kept {
        final int index;
        final long square;

        Kept(int index) {
            this.index = index;
            this.square = (long) index * index;
        }
    }

    /** A link of the chain the workload keeps alive. */
    public static final class Link {
        final Link next;

        Link(Link next) {
            this.next = next;
        }
    }

    /** A class the workload defines again and again in loaders of its own. */
    public static final class Payload implements Runnable {
        private static long runs;

        @Override
        public void run() {
            runs++;
        }
    }

    /** A loader that defines one class from bytes. */
    private static final class OneClassLoader extends ClassLoader {
        OneClassLoader(ClassLoader parent) {
            super(parent);
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("workload: started");
        System.out.flush();
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--busy":
                    new Workload().busy(Integer.parseInt(args[i + 1]), Paths.get(args[i + 2]));
                    i += 2;
                    break;
                case "--records":
                    new Workload().records(Integer.parseInt(args[i + 1]), Integer.parseInt(args[i + 2]));
                    i += 2;
                    break;
                case "--keep":
                    for (int n = Integer.parseInt(args[i + 1]), k = 0; k < n; k++) {
                        KEPT.add(new Kept(k));
                    }
                    i += 1;
                    break;
                case "--links": {
                    Link chain = null;
                    for (int n = Integer.parseInt(args[i + 1]), k = 0; k < n; k++) {
                        chain = new Link(chain);
                    }
                    KEPT.add(chain);
                    i += 1;
                    break;
                }
                case "--bytes":
                    for (int n = Integer.parseInt(args[i + 1]), size = Integer.parseInt(args[i + 2]), k = 0; k < n;
                            k++) {
                        KEPT.add(new byte[size]);
                    }
                    i += 2;
                    break;
                case "--arrays":
                    for (int n = Integer.parseInt(args[i + 1]) * 256, k = 0; k < n; k++) {
                        KEPT.add(new Object[1020]);
                    }
                    i += 1;
                    break;
                case "--await":
                    System.out.println("workload: waiting");
                    System.out.flush();
                    awaitFile(Paths.get(args[i + 1]));
                    i += 1;
                    break;
                case "--waiters":
                    waiters(Integer.parseInt(args[i + 1]));
                    i += 1;
                    break;
                case "--virtual":
                    virtual(Integer.parseInt(args[i + 1]), Paths.get(args[i + 2]));
                    i += 2;
                    break;
                case "--crowd":
                    crowd(Integer.parseInt(args[i + 1]));
                    i += 1;
                    break;
                case "--parked":
                    parked(Integer.parseInt(args[i + 1]), Paths.get(args[i + 2]));
                    i += 2;
                    break;
                case "--deep":
                    deep(Integer.parseInt(args[i + 1]), Integer.parseInt(args[i + 2]), Paths.get(args[i + 3]));
                    i += 3;
                    break;
                case "--deep-virtual":
                    deepVirtual(Integer.parseInt(args[i + 1]), Integer.parseInt(args[i + 2]),
                            Paths.get(args[i + 3]));
                    i += 3;
                    break;
                case "--symbols":
                    symbols(Integer.parseInt(args[i + 1]), Integer.parseInt(args[i + 2]),
                            Integer.parseInt(args[i + 3]));
                    i += 3;
                    break;
                case "--locals":
                    locals(Integer.parseInt(args[i + 1]), Integer.parseInt(args[i + 2]), Paths.get(args[i + 3]));
                    i += 3;
                    break;
                case "--jni-globals": {
                    System.load(args[i + 1]);
                    Object held = new Object();
                    KEPT.add(held);
                    System.out.println("workload: jni globals " + holdGlobals(held, Integer.parseInt(args[i + 2])));
                    System.out.flush();
                    i += 2;
                    break;
                }
                case "--deadlocked":
                    deadlocked(args[i + 1], args[i + 2]);
                    i += 2;
                    break;
                case "--alive":
                    alive();
                    break;
                case "--exit":
                    System.out.println("workload: exit " + args[i + 1]);
                    System.out.flush();
                    System.exit(Integer.parseInt(args[i + 1]));
                    break;
                default:
                    throw new IllegalArgumentException("unknown step " + args[i]);
            }
        }
        System.out.println("workload: done");
        System.out.flush();
    }

    private static void awaitFile(Path file) throws InterruptedException {
        long deadline = System.nanoTime() + MAX_WAIT_NANOS;
        while (!Files.exists(file) && System.nanoTime() < deadline) {
            Thread.sleep(10);
        }
    }

    /** Per file, a latch that one thread of its own opens once the file exists (or the wait is over). */
    private static final ConcurrentHashMap<Path, CountDownLatch> RELEASES = new ConcurrentHashMap<>();

    /** Waits as awaitFile does, for many threads at once: only one of them looks at the file. */
    private static void awaitRelease(Path file) throws InterruptedException {
        CountDownLatch released = RELEASES.computeIfAbsent(file, f -> {
            CountDownLatch latch = new CountDownLatch(1);
            Thread watcher = new Thread(() -> {
                try {
                    awaitFile(f);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                latch.countDown();
            }, "release-watcher");
            watcher.setDaemon(true);
            watcher.start();
            return latch;
        });
        released.await(MAX_WAIT_NANOS, TimeUnit.NANOSECONDS);
    }

    private static void crowd(int count) throws InterruptedException {
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < count; t++) {
            Thread thread = new Thread(() -> {
                synchronized (CROWD_LOCK) {
                    while (true) {
                        try {
                            CROWD_LOCK.wait();
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "crowd-" + t);
            thread.setDaemon(true);
            thread.start();
            started.add(thread);
        }
        long deadline = System.nanoTime() + MAX_WAIT_NANOS;
        for (Thread thread : started) {
            while (thread.getState() != Thread.State.WAITING && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
        }
        System.out.println("workload: crowd");
        System.out.flush();
    }

    private static void parked(int count, Path release) throws InterruptedException {
        for (int t = 0; t < count; t++) {
            Thread thread = new Thread(() -> {
                try {
                    awaitFile(release);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "parked-" + t);
            thread.start();
            PARKED.add(thread);
        }
        System.out.println("workload: parked");
        System.out.flush();
    }

    private static void deep(int count, int depth, Path release) throws InterruptedException {
        CountDownLatch bottom = new CountDownLatch(count);
        // Room for the frames, however the VM lays them out.
        long stack = Math.max(1L << 20, depth * 512L + (256L << 10));
        for (int t = 0; t < count; t++) {
            Thread thread = new Thread(null, () -> {
                try {
                    descend(depth, new Object(), bottom, release);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "deep-" + t, stack);
            thread.setDaemon(true);
            thread.start();
        }
        bottom.await(MAX_WAIT_NANOS, TimeUnit.NANOSECONDS);
        System.out.println("workload: deep");
        System.out.flush();
    }

    /** An executor of a virtual thread per task; null (said on the output) on a VM without virtual threads. */
    private static ExecutorService virtualExecutor() throws Exception {
        try {
            // Through reflection: the classes are compiled for JDK 17, which has no virtual threads.
            return (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (NoSuchMethodException e) {
            System.out.println("workload: no virtual threads");
            System.out.flush();
            return null;
        }
    }

    private static void deepVirtual(int count, int depth, Path release) throws Exception {
        ExecutorService executor = virtualExecutor();
        if (executor == null) {
            return;
        }
        CountDownLatch bottom = new CountDownLatch(count);
        for (int v = 0; v < count; v++) {
            executor.execute(() -> {
                try {
                    descend(depth, new Object(), bottom, release);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
        }
        bottom.await(MAX_WAIT_NANOS, TimeUnit.NANOSECONDS);
        // The executor's threads end once released; nothing waits for them.
        executor.shutdown();
        System.out.println("workload: deep");
        System.out.flush();
    }

    private static int descend(int depth, Object carried, CountDownLatch bottom, Path release)
            throws InterruptedException {
        if (depth > 1) {
            return descend(depth - 1, carried, bottom, release) + (carried == null ? 1 : 0);
        }
        bottom.countDown();
        awaitRelease(release);
        return carried.hashCode() & 1;
    }

    private static native int holdGlobals(Object object, int count);

    private static void deadlocked(String first, String second) throws InterruptedException {
        Object[] locks = {new Object(), new Object()};
        CountDownLatch holding = new CountDownLatch(2);
        Thread[] threads = new Thread[2];
        for (int t = 0; t < 2; t++) {
            Object own = locks[t];
            Object other = locks[1 - t];
            threads[t] = new Thread(() -> {
                synchronized (own) {
                    holding.countDown();
                    try {
                        holding.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    synchronized (other) {
                        other.notify();
                    }
                }
            }, t == 0 ? first : second);
            threads[t].setDaemon(true);
            threads[t].start();
        }
        long deadline = System.nanoTime() + MAX_WAIT_NANOS;
        while ((threads[0].getState() != Thread.State.BLOCKED || threads[1].getState() != Thread.State.BLOCKED)
                && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        System.out.println("workload: deadlocked");
        System.out.flush();
    }

    /** A class of the given name whose constant pool holds the texts (and nothing else uses them). */
    private static byte[] classWithTexts(String name, List<String> texts) throws IOException {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        java.io.DataOutputStream out = new java.io.DataOutputStream(bytes);
        out.writeInt(0xCAFEBABE);
        out.writeShort(0);
        out.writeShort(52);
        out.writeShort(5 + texts.size());
        out.writeByte(1);
        out.writeUTF(name);
        out.writeByte(7);
        out.writeShort(1);
        out.writeByte(1);
        out.writeUTF("java/lang/Object");
        out.writeByte(7);
        out.writeShort(3);
        for (String text : texts) {
            out.writeByte(1);
            out.writeUTF(text);
        }
        out.writeShort(0x0001 | 0x0020);
        out.writeShort(2);
        out.writeShort(4);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        out.writeShort(0);
        out.flush();
        return bytes.toByteArray();
    }

    private static void symbols(int classes, int strings, int length) throws IOException {
        StringBuilder filler = new StringBuilder();
        while (filler.length() < length) {
            filler.append("symbol text ");
        }
        for (int c = 0; c < classes; c++) {
            List<String> texts = new ArrayList<>();
            for (int t = 0; t < strings; t++) {
                String tag = c + "-" + t + ":";
                texts.add(tag + filler.substring(0, Math.max(0, length - tag.length())));
            }
            String name = "com/vantorell/diagnostics/agent/testing/Texts" + c;
            OneClassLoader loader = new OneClassLoader(ClassLoader.getSystemClassLoader());
            KEPT.add(loader.define(name.replace('/', '.'), classWithTexts(name, texts)));
            KEPT.add(loader);
        }
        System.out.println("workload: symbols");
        System.out.flush();
    }

    private static volatile Object sink;

    private static void locals(int count, int depth, Path release) throws InterruptedException {
        CountDownLatch bottom = new CountDownLatch(count);
        long stack = Math.max(1L << 20, depth * 2048L + (256L << 10));
        for (int t = 0; t < count; t++) {
            Thread thread = new Thread(null, () -> {
                try {
                    descendWithLocals(depth, bottom, release);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "locals-" + t, stack);
            thread.setDaemon(true);
            thread.start();
        }
        bottom.await(MAX_WAIT_NANOS, TimeUnit.NANOSECONDS);
        System.out.println("workload: locals");
        System.out.flush();
    }

    /** A frame of 100 references in its locals, all used after the call below it. */
    private static void descendWithLocals(int depth, CountDownLatch bottom, Path release)
            throws InterruptedException {
        Object o = new Object();
        Object l0 = o, l1 = o, l2 = o, l3 = o, l4 = o, l5 = o, l6 = o, l7 = o, l8 = o, l9 = o, l10 = o, l11 = o, l12 = o, l13 = o, l14 = o, l15 = o, l16 = o, l17 = o, l18 = o, l19 = o, l20 = o, l21 = o, l22 = o, l23 = o, l24 = o, l25 = o, l26 = o, l27 = o, l28 = o, l29 = o, l30 = o, l31 = o, l32 = o, l33 = o, l34 = o, l35 = o, l36 = o, l37 = o, l38 = o, l39 = o, l40 = o, l41 = o, l42 = o, l43 = o, l44 = o, l45 = o, l46 = o, l47 = o, l48 = o, l49 = o, l50 = o, l51 = o, l52 = o, l53 = o, l54 = o, l55 = o, l56 = o, l57 = o, l58 = o, l59 = o, l60 = o, l61 = o, l62 = o, l63 = o, l64 = o, l65 = o, l66 = o, l67 = o, l68 = o, l69 = o, l70 = o, l71 = o, l72 = o, l73 = o, l74 = o, l75 = o, l76 = o, l77 = o, l78 = o, l79 = o, l80 = o, l81 = o, l82 = o, l83 = o, l84 = o, l85 = o, l86 = o, l87 = o, l88 = o, l89 = o, l90 = o, l91 = o, l92 = o, l93 = o, l94 = o, l95 = o, l96 = o, l97 = o, l98 = o, l99 = o;
        if (depth > 1) {
            descendWithLocals(depth - 1, bottom, release);
        } else {
            bottom.countDown();
            awaitFile(release);
        }
        sink = l0;
        sink = l1;
        sink = l2;
        sink = l3;
        sink = l4;
        sink = l5;
        sink = l6;
        sink = l7;
        sink = l8;
        sink = l9;
        sink = l10;
        sink = l11;
        sink = l12;
        sink = l13;
        sink = l14;
        sink = l15;
        sink = l16;
        sink = l17;
        sink = l18;
        sink = l19;
        sink = l20;
        sink = l21;
        sink = l22;
        sink = l23;
        sink = l24;
        sink = l25;
        sink = l26;
        sink = l27;
        sink = l28;
        sink = l29;
        sink = l30;
        sink = l31;
        sink = l32;
        sink = l33;
        sink = l34;
        sink = l35;
        sink = l36;
        sink = l37;
        sink = l38;
        sink = l39;
        sink = l40;
        sink = l41;
        sink = l42;
        sink = l43;
        sink = l44;
        sink = l45;
        sink = l46;
        sink = l47;
        sink = l48;
        sink = l49;
        sink = l50;
        sink = l51;
        sink = l52;
        sink = l53;
        sink = l54;
        sink = l55;
        sink = l56;
        sink = l57;
        sink = l58;
        sink = l59;
        sink = l60;
        sink = l61;
        sink = l62;
        sink = l63;
        sink = l64;
        sink = l65;
        sink = l66;
        sink = l67;
        sink = l68;
        sink = l69;
        sink = l70;
        sink = l71;
        sink = l72;
        sink = l73;
        sink = l74;
        sink = l75;
        sink = l76;
        sink = l77;
        sink = l78;
        sink = l79;
        sink = l80;
        sink = l81;
        sink = l82;
        sink = l83;
        sink = l84;
        sink = l85;
        sink = l86;
        sink = l87;
        sink = l88;
        sink = l89;
        sink = l90;
        sink = l91;
        sink = l92;
        sink = l93;
        sink = l94;
        sink = l95;
        sink = l96;
        sink = l97;
        sink = l98;
        sink = l99;
    }

    private static void alive() throws InterruptedException {
        // A thread that join() saw end may still be leaving the VM, and one collection may not find every
        // object unreachable: collections go on until every Thread object is collected or the time is up. A
        // Thread object collected is a reference queued.
        ReferenceQueue<Thread> collected = new ReferenceQueue<>();
        List<WeakReference<Thread>> weak = new ArrayList<>();
        for (Thread thread : PARKED) {
            thread.join();
            weak.add(new WeakReference<>(thread, collected));
        }
        PARKED.clear();
        int alive = weak.size();
        int collections = 0;
        long begin = System.nanoTime();
        long deadline = begin + ALIVE_WAIT_NANOS;
        while (alive > 0 && System.nanoTime() < deadline) {
            System.gc();
            collections++;
            for (Reference<? extends Thread> reference = collected.remove(100); reference != null;
                    reference = collected.poll()) {
                alive--;
            }
        }
        alive = 0;
        for (WeakReference<Thread> reference : weak) {
            alive += reference.get() != null ? 1 : 0;
        }
        System.out.println("workload: alive=" + alive + " after " + collections + " collections in "
                           + (System.nanoTime() - begin) / 1_000_000 + " ms");
        System.out.flush();
    }

    /** One record: type, then the writer, the sequence and their complements. */
    private void writeRecord(int writer, int sequence) {
        long before = System.nanoTime();
        try {
            if (EventNativeDriver.writeFourInts(RECORD_TYPE, writer, sequence, 0)) {
                committed.incrementAndGet();
            } else if (dropped.incrementAndGet() == 1) {
                System.out.println("workload: first drop");
                System.out.flush();
            }
        } catch (LinkageError e) {
            unlinked.incrementAndGet();
        }
        slowest.accumulateAndGet(System.nanoTime() - before, Math::max);
    }

    private void printTotals() {
        System.out.println("workload: records committed=" + committed.get() + " dropped=" + dropped.get()
                + " unlinked=" + unlinked.get() + " slowestMillis=" + slowest.get() / 1_000_000
                + " classes=" + classes.get() + " slowestClassMillis=" + slowestClass.get() / 1_000_000);
        System.out.flush();
    }

    private void records(int threads, int count) throws InterruptedException {
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int writer = t;
            Thread thread = new Thread(() -> {
                for (int i = 0; i < count; i++) {
                    writeRecord(writer, i);
                }
            }, "writer-" + t);
            thread.start();
            started.add(thread);
        }
        for (Thread thread : started) {
            thread.join();
        }
        printTotals();
    }

    private void busy(int threads, Path stop) throws Exception {
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong working = new AtomicLong();
        byte[] payload = classBytes(Payload.class);
        List<Thread> started = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int writer = t;
            started.add(new Thread(() -> {
                int sequence = 0;
                while (!done.get()) {
                    writeRecord(writer, sequence++);
                    if (sequence == 100) {
                        working.incrementAndGet();
                    }
                    if (sequence % 5 == 0) {
                        pause();
                    }
                }
            }, "writer-" + t));
        }
        started.add(new Thread(() -> {
            long kept = 0;
            while (!done.get()) {
                OneClassLoader loader = new OneClassLoader(ClassLoader.getSystemClassLoader());
                try {
                    long before = System.nanoTime();
                    Class<?> defined = loader.define(Payload.class.getName(), payload);
                    slowestClass.accumulateAndGet(System.nanoTime() - before, Math::max);
                    Runnable instance = (Runnable) defined.getDeclaredConstructor().newInstance();
                    instance.run();
                } catch (ReflectiveOperationException e) {
                    throw new IllegalStateException(e);
                }
                byte[] garbage = new byte[64 * 1024];
                kept += garbage.length;
                if (classes.incrementAndGet() == 20) {
                    working.incrementAndGet();
                }
                if (classes.get() % 200 == 0) {
                    System.gc();
                }
                pause();
            }
            if (kept < 0) {
                System.out.println("workload: never");
            }
        }, "loader"));
        for (Thread thread : started) {
            thread.start();
        }
        long deadline = System.nanoTime() + MAX_WAIT_NANOS;
        while (working.get() < started.size() && System.nanoTime() < deadline) {
            Thread.sleep(5);
        }
        System.out.println("workload: busy");
        System.out.flush();
        awaitFile(stop);
        done.set(true);
        for (Thread thread : started) {
            thread.join();
        }
        printTotals();
    }

    /** The lock the waiters of --waiters wait on. */
    public static final class WaitLock {}

    private static final WaitLock WAIT_LOCK = new WaitLock();

    private static void waiters(int count) throws InterruptedException {
        List<Thread> started = new ArrayList<>();
        for (int w = 0; w < count; w++) {
            final boolean timed = w % 2 == 1;
            Thread thread = new Thread(() -> {
                synchronized (WAIT_LOCK) {
                    while (true) {
                        try {
                            if (timed) {
                                WAIT_LOCK.wait(600000);
                            } else {
                                WAIT_LOCK.wait();
                            }
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "workload-waiter-" + w);
            thread.setDaemon(true);
            thread.start();
            started.add(thread);
        }
        long deadline = System.nanoTime() + MAX_WAIT_NANOS;
        for (Thread thread : started) {
            while (thread.getState() != Thread.State.WAITING && thread.getState() != Thread.State.TIMED_WAITING
                    && System.nanoTime() < deadline) {
                Thread.sleep(5);
            }
        }
        System.out.println("workload: waiters ready");
        System.out.flush();
    }

    private static void virtual(int count, Path stop) throws Exception {
        ExecutorService executor = virtualExecutor();
        if (executor == null) {
            return;
        }
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong rounds = new AtomicLong();
        CountDownLatch running = new CountDownLatch(count);
        Object[] monitors = new Object[16];
        for (int m = 0; m < monitors.length; m++) {
            monitors[m] = new Object();
        }
        Semaphore permits = new Semaphore(32);
        for (int v = 0; v < count; v++) {
            final int index = v;
            executor.execute(() -> {
                boolean first = true;
                try {
                    while (!done.get()) {
                        Thread.sleep(20 + index % 30);
                        Object monitor = monitors[index % monitors.length];
                        synchronized (monitor) {
                            if (index % 100 == 0) {
                                monitor.wait(1);
                            }
                        }
                        permits.acquire();
                        try {
                            Thread.sleep(1);
                        } finally {
                            permits.release();
                        }
                        rounds.incrementAndGet();
                        if (first) {
                            first = false;
                            running.countDown();
                        }
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            });
        }
        boolean all = running.await(MAX_WAIT_NANOS, TimeUnit.NANOSECONDS);
        System.out.println(all ? "workload: virtual running" : "workload: virtual threads not all running");
        System.out.flush();
        awaitFile(stop);
        done.set(true);
        executor.shutdown();
        if (!executor.awaitTermination(120, TimeUnit.SECONDS)) {
            System.out.println("workload: virtual threads still running");
        }
        System.out.println("workload: virtual done threads=" + count + " rounds=" + rounds.get());
        System.out.flush();
    }

    /** Paces the busy threads so that they leave the machine to the agent's threads too. */
    private static void pause() {
        try {
            Thread.sleep(1);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static byte[] classBytes(Class<?> type) throws IOException {
        String resource = type.getName().replace('.', '/') + ".class";
        try (InputStream in = ClassLoader.getSystemResourceAsStream(resource)) {
            if (in == null) {
                throw new IOException("no bytes for " + resource);
            }
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] chunk = new byte[4096];
            for (int n; (n = in.read(chunk)) > 0;) {
                out.write(chunk, 0, n);
            }
            return out.toByteArray();
        }
    }
}
