package com.vantorell.diagnostics.agent.sysinfo;

import com.vantorell.diagnostics.agent.testing.Recorder;

/** Names the VM's error log files; none unless the recorder says otherwise. */
public final class JvmErrorLogHarvester {
    private JvmErrorLogHarvester() {}

    public static String[] getErrorLogFilenames() {
        Recorder.enter("JvmErrorLogHarvester.getErrorLogFilenames");
        return Recorder.objectResult("JvmErrorLogHarvester.getErrorLogFilenames", new String[0]);
    }
}
