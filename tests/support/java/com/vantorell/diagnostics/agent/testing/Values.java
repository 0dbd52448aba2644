package com.vantorell.diagnostics.agent.testing;

import java.util.BitSet;

/** Methods and fields of every JNI type, for tests of the typed calls and field setters. */
public final class Values {
    public static byte byteField;
    public static char charField;
    public static double doubleField;
    public static float floatField;
    public static int intField;
    public static long longField;
    public static Object objectField;
    public static short shortField;
    public static boolean booleanField;
    public static String stringField;

    /** Calls of any method of this class so far. */
    public static int calls;

    private final int base;

    public Values(int base) {
        this.base = base;
    }

    public static byte nextByte(byte value) {
        calls++;
        return (byte) (value + 1);
    }

    public static char nextChar(char value) {
        calls++;
        return (char) (value + 1);
    }

    public static double half(double value) {
        calls++;
        return value / 2;
    }

    public static float halfFloat(float value) {
        calls++;
        return value / 2;
    }

    public static int sum(int first, int second) {
        calls++;
        return first + second;
    }

    public static long sumLong(long first, long second) {
        calls++;
        return first + second;
    }

    public static String join(String first, String second) {
        calls++;
        return first + second;
    }

    public static short nextShort(short value) {
        calls++;
        return (short) (value + 1);
    }

    public static boolean not(boolean value) {
        calls++;
        return !value;
    }

    public static void touch() {
        calls++;
    }

    public static void fail(String message) {
        calls++;
        throw new IllegalStateException(message);
    }

    public int plusBase(int value) {
        calls++;
        return base + value;
    }

    public String describe(String prefix) {
        calls++;
        return prefix + base;
    }

    /** A BitSet whose length() claims Integer.MAX_VALUE bits. */
    public static BitSet hugeBitSet() {
        return new BitSet() {
            private static final long serialVersionUID = 1L;

            @Override
            public int length() {
                return Integer.MAX_VALUE;
            }
        };
    }
}
