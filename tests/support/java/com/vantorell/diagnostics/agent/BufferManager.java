package com.vantorell.diagnostics.agent;

/** Native event buffers: request one for an event type, fill it through EventBuffer, then commit or discard it. */
public final class BufferManager {
    private BufferManager() {}

    public static native long requestBuffer(int eventType);

    public static native void releaseBuffer(long buffer);

    public static native void revertBuffer(long buffer);
}
