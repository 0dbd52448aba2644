package com.vantorell.diagnostics.agent.testing;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.util.concurrent.CountDownLatch;

/**
 * Heap shapes the full heap dump tests compare between the dump's two ways (the VM's own dumper and JVMTI's
 * heap functions): strings (Latin-1, UTF-16 beyond the basic plane, one too long to send whole), arrays of
 * every primitive kind and of references (nulls and nesting included), static fields of classes and of
 * interfaces, instance fields over three classes and two interfaces, a class defined under one name in two
 * class loaders, an object only a thread's stack holds and one only a JNI global reference holds.
 *
 * {@link #SHAPES} lists what the tests compare, in a known order: a dump reaches each element through the
 * static field and the array's element references.
 */
public final class HeapShapes {
    public interface Named {
        Object TAG = new StringBuilder("named tag");
    }

    public interface Sized extends Named {
        int LIMIT = Integer.parseInt("42");
    }

    public static class Base {
        static long baseCount = 7;
        int base = 11;
        Object baseRef;
    }

    public static class Middle extends Base implements Sized {
        static final Object MIDDLE_ANCHOR = new int[] {1, 2};
        long middle = -5;
        String label;
        double ratio = 0.5;
    }

    public static final class Leaf extends Middle {
        static boolean leafFlag = true;
        byte small = -2;
        char letter = '\u00e9';
        boolean flag = true;
        short shortOne = -300;
        float part = 1.25f;
        Object[] refs;
        Leaf next;
    }

    /** Held only by a local variable of the stack holder's frame. */
    public static final class StackOnly {
        int mark = 77;
    }

    /** Held only by a JNI global reference of the test. */
    public static final class GlobalOnly {
        long mark = 88;
    }

    /** Defined under its one name in two class loaders of its own. */
    public static final class Twin {
        public static Object anchor = new int[3];
        public int twin = 5;
        public Object self = this;
    }

    private static final String TWIN = "com.vantorell.diagnostics.agent.testing.HeapShapes$Twin";

    /** Defines the twin class from its class file; everything else comes from the parent. */
    static final class TwinLoader extends ClassLoader {
        TwinLoader() {
            super(HeapShapes.class.getClassLoader());
        }

        TwinLoader(String name) {
            super(name, HeapShapes.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!TWIN.equals(name)) {
                return super.loadClass(name, resolve);
            }
            synchronized (getClassLoadingLock(name)) {
                Class<?> loaded = findLoadedClass(name);
                if (loaded == null) {
                    try (InputStream in = HeapShapes.class.getResourceAsStream("HeapShapes$Twin.class")) {
                        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                        byte[] chunk = new byte[4096];
                        for (int n; (n = in.read(chunk)) > 0;) {
                            bytes.write(chunk, 0, n);
                        }
                        byte[] code = bytes.toByteArray();
                        loaded = defineClass(name, code, 0, code.length);
                    } catch (java.io.IOException e) {
                        throw new ClassNotFoundException(name, e);
                    }
                }
                return loaded;
            }
        }
    }

    public static Object[] SHAPES;
    /** Two more twins of the second loader, so that the two twin classes have different counts. */
    public static Object[] moreTwins;
    private static Thread stackHolder;
    private static CountDownLatch stackRelease;

    private HeapShapes() {}

    public static synchronized void build() throws Exception {
        String latin = new String("plain latin text".toCharArray());
        String wide = new String("wide \u00e9\u4e2d\ud835\udc9c text".toCharArray());
        StringBuilder longText = new StringBuilder();
        for (int i = 0; i < 70000; i++) {
            longText.append((char) ('a' + i % 26));
        }
        Leaf leaf = new Leaf();
        leaf.next = new Leaf();
        leaf.label = wide;
        leaf.refs = new Object[] {latin, null, leaf};
        leaf.baseRef = new Object[][] {{latin}, {}};
        Middle middle = new Middle();
        middle.label = latin;
        Base base = new Base();
        base.baseRef = middle;
        ClassLoader loaderA = new TwinLoader();
        ClassLoader loaderB = new TwinLoader();
        Class<?> twinA = Class.forName(TWIN, true, loaderA);
        Class<?> twinB = Class.forName(TWIN, true, loaderB);
        SHAPES = new Object[] {
            leaf, leaf.next, middle, base, latin, wide, longText.toString(),
            new boolean[] {true, false, true}, new byte[] {1, -2, 3}, new char[] {'a', '\u00e9'},
            new short[] {-7, 8}, new int[] {1, 2, 3, 4}, new long[] {Long.MIN_VALUE, 9}, new float[] {0.5f},
            new double[] {-2.25, 3}, new Object[][] {{leaf}, null, {}},
            twinA.getDeclaredConstructor().newInstance(), twinB.getDeclaredConstructor().newInstance(),
            loaderA, loaderB, twinA, twinB, Named.TAG, Sized.LIMIT > 0 ? Middle.MIDDLE_ANCHOR : null,
        };
        moreTwins = new Object[] {twinB.getDeclaredConstructor().newInstance(), twinB.getDeclaredConstructor().newInstance()};
    }

    /** Starts a thread that holds a {@link StackOnly} in a local variable until {@link #release}. */
    public static synchronized void startStackHolder() throws InterruptedException {
        CountDownLatch holding = new CountDownLatch(1);
        stackRelease = new CountDownLatch(1);
        CountDownLatch release = stackRelease;
        stackHolder = new Thread(() -> {
            StackOnly local = new StackOnly();
            holding.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                return;
            }
            if (local.mark != 77) {
                throw new IllegalStateException("the stack's object changed");
            }
        }, "shape-stack-holder");
        stackHolder.setDaemon(true);
        stackHolder.start();
        holding.await();
    }

    /**
     * Defines the twin class in a loader of its own named "dropped twin" once more and makes one of it, keeping
     * nothing of either: a collection unloads that class.
     */
    public static void dropTwin() throws Exception {
        Class.forName(TWIN, true, new TwinLoader("dropped twin")).getDeclaredConstructor().newInstance();
    }

    public static GlobalOnly globalOnly() {
        return new GlobalOnly();
    }

    public static synchronized void release() throws InterruptedException {
        SHAPES = null;
        moreTwins = null;
        if (stackRelease != null) {
            stackRelease.countDown();
            stackHolder.join();
            stackHolder = null;
            stackRelease = null;
        }
    }
}
