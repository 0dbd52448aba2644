#pragma once

// The event sender against the fake Collector: an agent whose instrumentation channel is connected, the
// sender with short waits in its pool, and the Collector's reading of the event channels.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "agent/communication/EventSender.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "util/Properties.h"

namespace sendertest {

struct SenderSettings {
    // Further agent option items ("key=value").
    std::vector<std::string> options;
    // Agent properties set before the sender is made.
    std::vector<std::pair<std::string, std::string>> properties;
    // The pool's block size as the Collector would agree it (0: the default).
    int32_t bufferSize = 0;
    agent::communication::EventSender::Timing timing = shortSenderTiming();
    technology::shared::FixedSizeBufferManager::Timing poolTiming = eventroad::shortTiming();

    static agent::communication::EventSender::Timing shortSenderTiming() {
        agent::communication::EventSender::Timing timing;
        timing.m_logOffFlush = 500000;
        timing.m_disconnectPoll = 5000;
        return timing;
    }
};

// Makes the sender through make (the plain EventSender when null) so that tests may use a subclass.
template <typename Sender = agent::communication::EventSender>
class SenderRoad {
public:
    explicit SenderRoad(const SenderSettings& settings = SenderSettings()) {
        std::vector<std::string> items = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                          "agentname=sender",
                                          "collectorlist=" + m_dir.file("peers"),
                                          "sotimeout=60",
                                          "loglevelcon=off",
                                          "buffers=64"};
        items.insert(items.end(), settings.options.begin(), settings.options.end());
        m_agent.reset(new channeltest::OptionAgent(items));
        for (const auto& property : settings.properties) {
            m_agent->agent().getAgentProperties()->put(util::String(property.first.c_str()),
                                                       util::String(property.second.c_str()));
        }
        agent::InstrumentorClient& instrumentation = m_agent->makeInstrumentation();
        EXPECT_EQ(0, instrumentation.connect(agent::Client::kReasonRegister))
            << instrumentation.getLastError().what();
        if (settings.bufferSize != 0) {
            m_agent->configuration().setEventBufferParameter2(settings.bufferSize);
        }
        m_sender.reset(new Sender(&m_agent->agent(), &m_agent->configuration()));
        m_sender->setTiming(settings.timing);
        m_sender->getBufferManager()->setTiming(settings.poolTiming);
    }
    ~SenderRoad() {
        m_sender.reset();
        m_agent.reset();
        m_collector.stop();
    }
    SenderRoad(const SenderRoad&) = delete;
    SenderRoad& operator=(const SenderRoad&) = delete;

    void connect() {
        ASSERT_EQ(0, m_sender->connect(agent::Client::kReasonRegister)) << m_sender->getLastError().what();
    }

    Sender& sender() { return *m_sender; }
    // Deletes the sender (shutdown, final events, log-off).
    void destroySender() { m_sender.reset(); }
    testsupport::FakeCollector& collector() { return m_collector; }
    channeltest::OptionAgent& agent() { return *m_agent; }
    technology::shared::FixedSizeBufferManager& pool() { return *m_sender->getBufferManager(); }

    std::string received(size_t nth = 0) const {
        auto channel = m_collector.waitForChannelOfType(agent::Client::kEventSender, nth, 0);
        return channel ? channel->receivedAfterHandshake() : std::string();
    }
    std::vector<testsupport::EventRecord> records(bool subAgentMode = false, size_t nth = 0) const {
        size_t consumed = 0;
        return testsupport::decodeEventStream(received(nth), subAgentMode, &consumed);
    }
    bool waitForRecords(size_t n, bool subAgentMode = false, size_t nth = 0, int timeoutMs = 30000) const {
        return m_collector.waitFor([&] { return records(subAgentMode, nth).size() >= n; }, timeoutMs);
    }

private:
    testsupport::TempDir m_dir;
    testsupport::FakeCollector m_collector;
    std::unique_ptr<channeltest::OptionAgent> m_agent;
    std::unique_ptr<Sender> m_sender;
};

}  // namespace sendertest
