package com.vantorell.diagnostics.agent;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** The Java side's debug flags: the native agent publishes each flag here. */
public final class DebugFlags {
    private DebugFlags() {}

    public static void publishAgentOption(String name, String value) {
        Recorder.enter("DebugFlags.publishAgentOption", name, value);
    }
}
