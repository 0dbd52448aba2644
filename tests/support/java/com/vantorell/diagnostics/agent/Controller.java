package com.vantorell.diagnostics.agent;

import com.vantorell.diagnostics.agent.testing.Recorder;
import java.nio.ByteBuffer;

/**
 * The Java side's hook for control commands; answers 400 (the native dispatch goes on with the command) unless
 * the recorder says otherwise.
 */
public final class Controller {
    private Controller() {}

    public static int handleCommand(int code, int value, ByteBuffer payload) {
        Recorder.enter("Controller.handleCommand", code, value, payload);
        return Recorder.intResult("Controller.handleCommand", 400);
    }
}
