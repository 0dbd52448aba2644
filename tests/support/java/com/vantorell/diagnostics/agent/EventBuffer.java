package com.vantorell.diagnostics.agent;

/** Writes the fields of an event record into a native buffer that BufferManager handed out. */
public final class EventBuffer {
    private EventBuffer() {}

    public static native void put(long buffer, byte value);

    public static native void put2(long buffer, byte first, byte second);

    public static native void put3(long buffer, byte first, byte second, byte third);

    public static native void putShort(long buffer, short value);

    public static native void putChar(long buffer, char value);

    public static native void putInt(long buffer, int value);

    public static native void putInt2(long buffer, int first, int second);

    public static native void putInt3(long buffer, int first, int second, int third);

    public static native void putVarInt(long buffer, int value);

    public static native void putVarInt2(long buffer, int first, int second);

    public static native void putVarUInt(long buffer, int value);

    public static native void putLong(long buffer, long value);

    public static native void putLong2(long buffer, long first, long second);

    public static native void putFloat(long buffer, float value);

    public static native void putDouble(long buffer, double value);

    public static native void skip(long buffer, int count);

    public static native long skipInt(long buffer);

    public static native void fixupInt(long slot, int value);

    public static native void putStackTrace(long buffer, int maxFrames);
}
