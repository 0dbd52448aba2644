package com.vantorell.diagnostics.agent.introspection.jmx;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** Told which thread serves the agent's control stream. */
public final class JMXIntrospection {
    private JMXIntrospection() {}

    public static void setAgentControlStreamThread() {
        Recorder.enter("JMXIntrospection.setAgentControlStreamThread");
    }
}
