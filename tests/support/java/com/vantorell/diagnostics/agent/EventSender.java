package com.vantorell.diagnostics.agent;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** The Java side's periodic events, run by the native metrics timer. */
public final class EventSender {
    private EventSender() {}

    public static void addEvents() {
        Recorder.enter("EventSender.addEvents");
    }
}
