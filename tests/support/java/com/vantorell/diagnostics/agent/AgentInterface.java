package com.vantorell.diagnostics.agent;

import java.nio.ByteBuffer;

/** What the native agent calls on the Java agent's instance (Agent.getInstance()). */
public interface AgentInterface {
    void browseMetrics(int requestType);

    void cancelBrowseMetrics();

    String probeMeasure(ByteBuffer request);

    byte[] getAllMeasureTags();

    byte[] getBaseMeasureTags(ByteBuffer request);

    byte[] getSubMeasureTags(ByteBuffer request);

    String getMeasureTagValue(ByteBuffer request);

    void writeLiveObjects();

    long getFreeMemory();

    long getTotalMemory();

    void controlChannelConnected(boolean connected);

    void controlChannelDisconnected();
}
