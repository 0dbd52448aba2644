package com.vantorell.diagnostics.agent.testing;

/**
 * A heap whose content the heap dump tests know: 12,345 instances of {@link Marker}, one array of each of the
 * eight primitive kinds (of lengths no other array here has), a known string, a chain {@link ChainA} to
 * {@link ChainB} to {@link ChainC} and an {@code Object[40001]} whose last element is the chain's B. Every
 * marker and chain object keeps its {@code System.identityHashCode} in its first field ({@code key}), so that a
 * dump's primitive field values name the Java objects. A ticker thread counts while it runs, so that a test
 * sees whether the VM kept going.
 */
public final class KnownHeap {
    public static final int MARKERS = 12345;
    public static final String TEXT = "known heap \u00e9\u00e8 string";

    /** The objects the tests count. */
    public static final class Marker {
        public final int key;
        public final long payload;

        Marker(long payload) {
            this.key = System.identityHashCode(this);
            this.payload = payload;
        }
    }

    public static final class ChainA {
        public final int key = System.identityHashCode(this);
        public ChainB next;
    }

    public static final class ChainB {
        public final int key = System.identityHashCode(this);
        public ChainC next;
    }

    public static final class ChainC {
        public final int key = System.identityHashCode(this);
    }

    /** Many small objects, for dumps large enough to outlast the socket buffers. */
    public static final class Bulk {
        public final int index;

        Bulk(int index) {
            this.index = index;
        }
    }

    private static Marker[] markers;
    private static ChainA chain;
    private static Object[] big;
    private static Object[] primitives;
    private static String text;
    private static Bulk[] bulk;

    private static volatile boolean ticking;
    private static volatile long ticks;
    private static Thread ticker;

    private KnownHeap() {}

    public static synchronized void build() {
        markers = new Marker[MARKERS];
        for (int i = 0; i < MARKERS; i++) {
            markers[i] = new Marker(i);
        }
        chain = new ChainA();
        chain.next = new ChainB();
        chain.next.next = new ChainC();
        big = new Object[40001];
        big[40000] = chain.next;
        primitives = new Object[] {new boolean[101], new byte[102], new char[103], new short[104], new int[105],
                                   new long[106], new float[107], new double[108]};
        text = new String(TEXT.toCharArray());
    }

    public static synchronized void buildBulk(int count) {
        bulk = new Bulk[count];
        for (int i = 0; i < count; i++) {
            bulk[i] = new Bulk(i);
        }
    }

    public static synchronized void release() {
        markers = null;
        chain = null;
        big = null;
        primitives = null;
        text = null;
        bulk = null;
    }

    /** The markers' keys, in no particular order. */
    public static synchronized int[] markerKeys() {
        int[] keys = new int[markers.length];
        for (int i = 0; i < markers.length; i++) {
            keys[i] = markers[i].key;
        }
        return keys;
    }

    /** The keys of A, B and C, and of the big array. */
    public static synchronized int[] chainKeys() {
        return new int[] {chain.key, chain.next.key, chain.next.next.key, System.identityHashCode(big)};
    }

    public static String text() {
        return text;
    }

    public static synchronized void startTicker() {
        if (ticker != null) {
            return;
        }
        ticking = true;
        ticker = new Thread(() -> {
            while (ticking) {
                ticks++;
                try {
                    Thread.sleep(1);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "known-heap-ticker");
        ticker.setDaemon(true);
        ticker.start();
    }

    public static long ticks() {
        return ticks;
    }

    public static synchronized void stopTicker() throws InterruptedException {
        ticking = false;
        if (ticker != null) {
            ticker.join();
            ticker = null;
        }
    }
}
