package com.vantorell.diagnostics.agent;

/** The static fields the native agent sets while it starts; tests read them back. */
public final class BootstrapAgent {
    public static int agentConsoleLogLevel = -1;
    public static int agentLogfileLogLevel = -1;
    public static long tickFrequency = -1;
    public static boolean enforcepci;
    public static int agentId;
    public static int nativeAgentVersionMajor = -1;
    public static int nativeAgentVersionMinor = -1;
    public static int nativeAgentVersionRevision = -1;
    public static int nativeAgentVersionBuild = -1;

    private BootstrapAgent() {}
}
