#pragma once

// The metric events against the fake Collector: the event sender of an agent that has a controller (metric
// events are sent only then), and the Collector's reading of the cached texts of the records it received.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/Controller.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/EventStream.h"

namespace metricevent {

// A cached text as the Collector read it: the text and whether the record defined it.
struct CachedText {
    std::string text;
    bool defined = false;
};

// Reads cached-text fields through the Collector's table and keeps every one read, in order.
class TextReader {
public:
    CachedText read(testsupport::EventFieldReader& reader) {
        CachedText text;
        text.text = reader.cachedText(m_table, &text.defined);
        m_read.push_back(text);
        return text;
    }
    const std::vector<CachedText>& all() const { return m_read; }
    void forgetRead() { m_read.clear(); }
    testsupport::CachedTextTable& table() { return m_table; }

private:
    testsupport::CachedTextTable m_table;
    std::vector<CachedText> m_read;
};

// An event sender connected to the fake Collector, for an agent whose controller is attached on demand.
class MetricRoad {
public:
    // connectNow false: the test connects (connect) after it registered its runnables.
    explicit MetricRoad(const sendertest::SenderSettings& settings = sendertest::SenderSettings(),
                        bool connectNow = true)
        : m_road(settings) {
        m_controller.reset(new agent::Controller(&m_road.agent().agent(), &m_road.agent().configuration()));
        m_subAgentMode = m_road.sender().isSubAgentMode();
        if (connectNow) {
            connect();
        }
    }
    // Connects the event channel and starts the sender's threads.
    void connect() { m_road.connect(); }
    ~MetricRoad() {
        m_road.agent()->setController(nullptr);
        m_road.destroySender();
        m_controller.reset();
    }
    MetricRoad(const MetricRoad&) = delete;
    MetricRoad& operator=(const MetricRoad&) = delete;

    void attachController() { m_road.agent()->setController(m_controller.get()); }
    void detachController() { m_road.agent()->setController(nullptr); }

    agent::communication::EventSender& sender() { return m_road.sender(); }
    agent::Controller& controller() { return *m_controller; }
    testsupport::TestAgent& agent() { return m_road.agent().agent(); }
    agent::Configuration& configuration() { return m_road.agent().configuration(); }

    // The records of type received so far on the nth event channel.
    std::vector<testsupport::EventRecord> recordsOf(uint8_t type, size_t nth = 0) const {
        std::vector<testsupport::EventRecord> matching;
        for (const testsupport::EventRecord& record : m_road.records(m_subAgentMode, nth)) {
            if (record.type == type) {
                matching.push_back(record);
            }
        }
        return matching;
    }
    // Waits until n records of type arrived on the nth event channel.
    std::vector<testsupport::EventRecord> waitForRecordsOf(uint8_t type, size_t n, size_t nth = 0) {
        m_road.collector().waitFor([&] { return recordsOf(type, nth).size() >= n; }, 10000);
        return recordsOf(type, nth);
    }
    testsupport::FakeCollector& collector() { return m_road.collector(); }
    // A record of another type written after everything sent so far: once it arrived, nothing sent before
    // it is still on its way.
    void sendMarker() { m_road.sender().sendUnregisterSubAgent(7); }
    std::vector<testsupport::EventRecord> recordsBeforeMarker(uint8_t type, uint8_t markerType) {
        sendMarker();
        m_road.collector().waitFor([&] { return !recordsOf(markerType).empty(); }, 10000);
        return recordsOf(type);
    }

private:
    sendertest::SenderRoad<> m_road;
    std::unique_ptr<agent::Controller> m_controller;
    bool m_subAgentMode = false;
};

}  // namespace metricevent
