package com.vantorell.diagnostics.agent;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** The Java side's agent options: the native agent publishes each option here. */
public final class AgentOptions {
    private AgentOptions() {}

    public static void publishAgentOption(String name, String value) {
        Recorder.enter("AgentOptions.publishAgentOption", name, value);
    }

    public static void initAgentOptionsWithDeprecatedSystemProperties() {
        Recorder.enter("AgentOptions.initAgentOptionsWithDeprecatedSystemProperties");
    }
}
