package com.vantorell.diagnostics.agent;

/** Ready-made events, written by the native event sender. */
public final class EventSenderNative {
    private EventSenderNative() {}

    public static native boolean addInsertLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId);

    public static native boolean addInsertLinkEvent(int tagId, int entryTagHopCount, int exitTagHopCount,
            byte taggingSensorId);

    public static native boolean addInsertAsyncLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId);

    public static native boolean addInsertAsyncLinkEvent(int tagId, int entryTagHopCount, int exitTagHopCount,
            byte taggingSensorId);

    public static native boolean addEndPathEventNative(int tagId, int skippedEvents, int flags);

    public static native boolean addInsertCustomLinkEvent(int tagId, int entryTagHopCount, byte taggingSensorId,
            boolean linkType, byte[] customTag);

    public static native void incrementSkippedEvents(int eventType);

    public static native boolean addMethodEntryEventNative(long methodId, int serialNo, long tickCount, long cpuTime,
            int tagId, int tagHopCount);

    public static native boolean addMethodExitNative(int serialNo, long tickCount, long cpuTime, int tagHopCount);

    public static native int nextSerialNo();
}
