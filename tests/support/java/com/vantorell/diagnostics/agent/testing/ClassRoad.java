package com.vantorell.diagnostics.agent.testing;

import java.lang.ref.WeakReference;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;

/**
 * The application of the class road tests, which run it in a VM with the agent loaded. Its classes are made
 * from the class file of org.roadtest.Road0000 (a Supplier of "plain-Road0000") by replacing "Road0000" with
 * another name of eight bytes in the class file's modified UTF-8, and defined through loaders of its own, so
 * that every class passes the class-load hook with a loader that can go away. A name on the command line may
 * hold escapes "\\uXXXX" (for example Ro\\uD835\\uDC9C, two letters and U+1D49C in eight bytes), and
 * printed names hold every character outside ASCII as such an escape. It prints what it sees on standard
 * output, one line each, starting with "road: ". The arguments are steps, run in order:
 * <ul>
 * <li>{@code --classes DIR}: the folder of the compiled test classes (first).</li>
 * <li>{@code --show NAME}: defines org.roadtest.NAME in a new loader and prints "road: NAME = value".</li>
 * <li>{@code --shown}: prints "road: NAME = value" of the last {@code --show}'s class again (after it was
 * redefined, for example).</li>
 * <li>{@code --has NAME}: prints "road: shown loader has NAME = true" or "= false": whether the loader of the
 * last {@code --show} holds a class org.roadtest.NAME (one that it did not define itself).</li>
 * <li>{@code --deep NAME DEPTH}: defines org.roadtest.NAME in the last of a chain of DEPTH new loaders, each
 * the parent of the next, and prints "road: NAME = value".</li>
 * <li>{@code --keep FIRST COUNT}: defines COUNT classes RoadFIRST, RoadFIRST+1, ... in one loader that stays,
 * and prints "road: kept COUNT".</li>
 * <li>{@code --values}: prints "road: NAME = value" for every kept class.</li>
 * <li>{@code --unload NAME COUNT}: defines NAME in COUNT loaders that are dropped, then collects garbage until
 * all of them are gone (at most 60 s); prints "road: unloaded COUNT" or "road: still loaded N".</li>
 * <li>{@code --stress THREADS MILLIS}: THREADS threads define classes in loaders they drop, while another
 * thread makes garbage and collects it, for MILLIS milliseconds; prints "road: stress defined N".</li>
 * <li>{@code --define FIRST COUNT}: defines COUNT classes RoadFIRST, ... each in a loader of its own and calls
 * each; prints "road: defined COUNT in N us".</li>
 * <li>{@code --ready}: prints "road: ready". {@code --await FILE}: waits (at most 120 s) until the file
 * exists.</li>
 * </ul>
 * It ends with "road: done" and exit status 0.
 */
public final class ClassRoad {
    private static final String TEMPLATE = "Road0000";

    private static byte[] template;
    private static final List<Supplier<?>> KEPT = new ArrayList<>();
    private static RoadLoader shownLoader;
    private static Supplier<?> shown;

    private ClassRoad() {}

    /** A loader that defines the classes it is handed and asks its parent for every other. */
    static final class RoadLoader extends ClassLoader {
        RoadLoader() {
            this(ClassRoad.class.getClassLoader());
        }

        RoadLoader(ClassLoader parent) {
            super(parent);
        }

        Class<?> define(String name) {
            byte[] bytes = forge(name);
            return defineClass("org.roadtest." + name, bytes, 0, bytes.length);
        }

        boolean holds(String name) {
            return findLoadedClass("org.roadtest." + name) != null;
        }
    }

    public static void main(String[] args) throws Exception {
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--classes":
                    template = Files.readAllBytes(Paths.get(args[++i], "org", "roadtest", TEMPLATE + ".class"));
                    break;
                case "--show":
                    show(unescape(args[++i]));
                    break;
                case "--shown":
                    print(shown.getClass().getSimpleName() + " = " + shown.get());
                    break;
                case "--has": {
                    String name = unescape(args[++i]);
                    print("shown loader has " + name + " = " + (shownLoader != null && shownLoader.holds(name)));
                    break;
                }
                case "--deep":
                    deep(args[++i], Integer.parseInt(args[++i]));
                    break;
                case "--keep":
                    keep(Integer.parseInt(args[++i]), Integer.parseInt(args[++i]));
                    break;
                case "--values":
                    for (Supplier<?> kept : KEPT) {
                        print(kept.getClass().getSimpleName() + " = " + kept.get());
                    }
                    break;
                case "--unload":
                    unload(args[++i], Integer.parseInt(args[++i]));
                    break;
                case "--stress":
                    stress(Integer.parseInt(args[++i]), Long.parseLong(args[++i]));
                    break;
                case "--define":
                    define(Integer.parseInt(args[++i]), Integer.parseInt(args[++i]));
                    break;
                case "--ready":
                    print("ready");
                    break;
                case "--await":
                    awaitFile(Paths.get(args[++i]));
                    break;
                default:
                    throw new IllegalArgumentException("unknown step " + args[i]);
            }
        }
        print("done");
    }

    static void print(String line) {
        StringBuilder escaped = new StringBuilder("road: ");
        for (char c : line.toCharArray()) {
            if (c < 0x80) {
                escaped.append(c);
            } else {
                escaped.append(String.format("\\u%04X", (int) c));
            }
        }
        System.out.println(escaped);
        System.out.flush();
    }

    /** The text with every escape "\\uXXXX" replaced by its character. */
    static String unescape(String text) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < text.length(); i++) {
            if (text.startsWith("\\u", i) && i + 6 <= text.length()) {
                out.append((char) Integer.parseInt(text.substring(i + 2, i + 6), 16));
                i += 5;
            } else {
                out.append(text.charAt(i));
            }
        }
        return out.toString();
    }

    /** The name in the class file's modified UTF-8 (a surrogate half is a three-byte sequence of its own). */
    static byte[] modifiedUtf8(String name) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        for (char c : name.toCharArray()) {
            if (c >= 1 && c < 0x80) {
                out.write(c);
            } else if (c < 0x800) {
                out.write(0xC0 | (c >> 6));
                out.write(0x80 | (c & 0x3F));
            } else {
                out.write(0xE0 | (c >> 12));
                out.write(0x80 | ((c >> 6) & 0x3F));
                out.write(0x80 | (c & 0x3F));
            }
        }
        return out.toByteArray();
    }

    static String nameOf(int number) {
        return String.format("Road%04d", number);
    }

    /** The template's bytes with every "Road0000" replaced by name (eight bytes in modified UTF-8). */
    static byte[] forge(String name) {
        byte[] from = TEMPLATE.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        byte[] to = modifiedUtf8(name);
        if (to.length != from.length) {
            throw new IllegalArgumentException("a class name of eight bytes: " + name);
        }
        byte[] bytes = template.clone();
        for (int i = 0; i + from.length <= bytes.length; i++) {
            boolean match = true;
            for (int j = 0; j < from.length && match; j++) {
                match = bytes[i + j] == from[j];
            }
            if (match) {
                System.arraycopy(to, 0, bytes, i, to.length);
            }
        }
        return bytes;
    }

    static Supplier<?> instance(Class<?> type) throws ReflectiveOperationException {
        return (Supplier<?>) type.getDeclaredConstructor().newInstance();
    }

    static void show(String name) throws ReflectiveOperationException {
        shownLoader = new RoadLoader();
        shown = instance(shownLoader.define(name));
        print(name + " = " + shown.get());
    }

    static void deep(String name, int depth) throws ReflectiveOperationException {
        RoadLoader loader = new RoadLoader();
        for (int i = 1; i < depth; i++) {
            loader = new RoadLoader(loader);
        }
        print(name + " = " + instance(loader.define(name)).get());
    }

    static void keep(int first, int count) throws ReflectiveOperationException {
        RoadLoader loader = new RoadLoader();
        for (int i = 0; i < count; i++) {
            KEPT.add(instance(loader.define(nameOf(first + i))));
        }
        print("kept " + count);
    }

    static void unload(String name, int count) throws Exception {
        List<WeakReference<ClassLoader>> loaders = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            RoadLoader loader = new RoadLoader();
            instance(loader.define(name)).get();
            loaders.add(new WeakReference<>(loader));
        }
        long deadline = System.nanoTime() + 60_000_000_000L;
        int alive = count;
        while (alive > 0 && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(20);
            alive = 0;
            for (WeakReference<ClassLoader> loader : loaders) {
                alive += loader.get() != null ? 1 : 0;
            }
        }
        // One more collection for the classes of the last loaders that went.
        System.gc();
        print(alive == 0 ? "unloaded " + count : "still loaded " + alive);
    }

    static void stress(int threads, long millis) throws InterruptedException {
        AtomicLong defined = new AtomicLong();
        AtomicBoolean failed = new AtomicBoolean();
        long deadline = System.nanoTime() + millis * 1_000_000L;
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            String name = nameOf(3000 + t);
            workers.add(new Thread(() -> {
                while (System.nanoTime() < deadline) {
                    try {
                        instance(new RoadLoader().define(name)).get();
                        defined.incrementAndGet();
                    } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
                        failed.set(true);
                        print("stress failure " + e);
                        return;
                    }
                }
            }, "road-stress-" + t));
        }
        Thread churn = new Thread(() -> {
            List<byte[]> garbage = new ArrayList<>();
            while (System.nanoTime() < deadline) {
                for (int i = 0; i < 64; i++) {
                    garbage.add(new byte[4096]);
                }
                garbage.clear();
                System.gc();
                try {
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "road-churn");
        workers.forEach(Thread::start);
        churn.start();
        for (Thread worker : workers) {
            worker.join();
        }
        churn.join();
        print("stress defined " + defined.get() + (failed.get() ? " with failures" : ""));
    }

    static void define(int first, int count) throws ReflectiveOperationException {
        long start = System.nanoTime();
        for (int i = 0; i < count; i++) {
            instance(new RoadLoader().define(nameOf(first + i))).get();
        }
        long micros = (System.nanoTime() - start) / 1000;
        print("defined " + count + " in " + micros + " us");
    }

    private static void awaitFile(Path file) throws InterruptedException {
        long deadline = System.nanoTime() + 120_000_000_000L;
        while (!Files.exists(file) && System.nanoTime() < deadline) {
            Thread.sleep(20);
        }
    }
}
