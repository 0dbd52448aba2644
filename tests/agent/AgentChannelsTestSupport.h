#pragma once

// An agent with all three of its channels up against the fake Collector: the instrumentation channel, the
// control channel with its controller thread (controltest::ControlSession) and the event channel with its
// pool's thread and timer threads, with short waits.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/ControlTestSupport.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "agent/communication/EventSender.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"

namespace agentchannels {

class AgentWithChannels {
public:
    AgentWithChannels() {
        m_session.start();
        m_sender.reset(new agent::communication::EventSender(&m_session.agent(), &m_session.configuration()));
        agent::communication::EventSender::Timing timing;
        timing.m_logOffFlush = 500000;
        timing.m_disconnectPoll = 5000;
        m_sender->setTiming(timing);
        m_sender->getBufferManager()->setTiming(eventroad::shortTiming());
        m_session.agent().setEventSender(m_sender.get());
        EXPECT_EQ(0, m_sender->connect(agent::Client::kReasonRegister)) << m_sender->getLastError().what();
    }
    ~AgentWithChannels() {
        m_session.agent().setEventSender(nullptr);
        m_sender.reset();
    }
    AgentWithChannels(const AgentWithChannels&) = delete;
    AgentWithChannels& operator=(const AgentWithChannels&) = delete;

    controltest::ControlSession& session() { return m_session; }
    controltest::RecordingAgent& agent() { return m_session.agent(); }
    testsupport::FakeCollector& collector() { return m_session.collector(); }
    agent::communication::EventSender& sender() { return *m_sender; }
    agent::InstrumentorClient& instrumentation() { return *m_session.agent().getInstrumentorClient(); }

    // The Collector's side of the nth event channel (null when there is none yet).
    std::shared_ptr<testsupport::CollectorChannel> eventChannel(size_t nth, int timeoutMs = 30000) {
        return m_session.collector().waitForChannelOfType(agent::Client::kEventSender, nth, timeoutMs);
    }
    // The records the nth event channel carried so far; consumed gets the bytes they take.
    std::vector<testsupport::EventRecord> records(size_t nth, size_t* consumed = nullptr) {
        auto channel = eventChannel(nth, 0);
        const std::string bytes = channel ? channel->receivedAfterHandshake() : std::string();
        size_t used = 0;
        std::vector<testsupport::EventRecord> decoded = testsupport::decodeEventStream(bytes, false, &used);
        if (consumed != nullptr) {
            *consumed = used;
        }
        return decoded;
    }
    // Waits until the nth event channel carried an end-path record of tag id tagId.
    bool waitForEndPath(size_t nth, int32_t tagId) {
        return m_session.collector().waitFor([&] {
            for (const testsupport::EventRecord& record : records(nth)) {
                if (record.type == kEndPathType && testsupport::EventFieldReader(record).int32() == tagId) {
                    return true;
                }
            }
            return false;
        });
    }

    static constexpr int kEndPathType = 40;

private:
    controltest::ControlSession m_session;
    std::unique_ptr<agent::communication::EventSender> m_sender;
};

}  // namespace agentchannels
