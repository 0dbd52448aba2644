package com.vantorell.diagnostics.agent;

import com.vantorell.diagnostics.agent.testing.Recorder;
import java.nio.ByteBuffer;

/**
 * The Java agent. The native agent clears instrumentationEnabled when it switches instrumentation off, marks
 * its own threads with setCurrentThreadIntrospecting and reaches the instance through getInstance (which the
 * recorder can make return null or throw).
 */
public final class Agent implements AgentInterface {
    public static boolean instrumentationEnabled = true;

    private static final Agent instance = new Agent();

    private Agent() {}

    public static AgentInterface getInstance() {
        Recorder.enter("Agent.getInstance");
        return Recorder.objectResult("Agent.getInstance", (AgentInterface) instance);
    }

    public static void setCurrentThreadIntrospecting() {
        Recorder.enter("Agent.setCurrentThreadIntrospecting");
    }

    @Override
    public void browseMetrics(int requestType) {
        Recorder.enter("Agent.browseMetrics", requestType);
    }

    @Override
    public void cancelBrowseMetrics() {
        Recorder.enter("Agent.cancelBrowseMetrics");
    }

    @Override
    public String probeMeasure(ByteBuffer request) {
        Recorder.enter("Agent.probeMeasure", request);
        return Recorder.objectResult("Agent.probeMeasure", (String) null);
    }

    @Override
    public byte[] getAllMeasureTags() {
        Recorder.enter("Agent.getAllMeasureTags");
        return Recorder.objectResult("Agent.getAllMeasureTags", (byte[]) null);
    }

    @Override
    public byte[] getBaseMeasureTags(ByteBuffer request) {
        Recorder.enter("Agent.getBaseMeasureTags", request);
        return Recorder.objectResult("Agent.getBaseMeasureTags", (byte[]) null);
    }

    @Override
    public byte[] getSubMeasureTags(ByteBuffer request) {
        Recorder.enter("Agent.getSubMeasureTags", request);
        return Recorder.objectResult("Agent.getSubMeasureTags", (byte[]) null);
    }

    @Override
    public String getMeasureTagValue(ByteBuffer request) {
        Recorder.enter("Agent.getMeasureTagValue", request);
        return Recorder.objectResult("Agent.getMeasureTagValue", (String) null);
    }

    @Override
    public void writeLiveObjects() {
        Recorder.enter("Agent.writeLiveObjects");
    }

    @Override
    public long getFreeMemory() {
        Recorder.enter("Agent.getFreeMemory");
        return Recorder.longResult("Agent.getFreeMemory", Runtime.getRuntime().freeMemory());
    }

    @Override
    public long getTotalMemory() {
        Recorder.enter("Agent.getTotalMemory");
        return Recorder.longResult("Agent.getTotalMemory", Runtime.getRuntime().totalMemory());
    }

    @Override
    public void controlChannelConnected(boolean connected) {
        Recorder.enter("Agent.controlChannelConnected", connected);
    }

    @Override
    public void controlChannelDisconnected() {
        Recorder.enter("Agent.controlChannelDisconnected");
    }
}
