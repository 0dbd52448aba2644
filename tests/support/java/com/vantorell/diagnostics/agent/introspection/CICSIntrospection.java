package com.vantorell.diagnostics.agent.introspection;

/** Path natives of a transaction monitor this platform does not have: they answer -1. */
public final class CICSIntrospection {
    private CICSIntrospection() {}

    public static native int endPath();

    public static native int startLinkedPath(byte[] linkData);
}
