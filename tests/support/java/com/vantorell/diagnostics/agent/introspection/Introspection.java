package com.vantorell.diagnostics.agent.introspection;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** Started by the native agent once its natives are registered. */
public final class Introspection {
    private Introspection() {}

    public static void startAgent() {
        Recorder.enter("Introspection.startAgent");
    }
}
