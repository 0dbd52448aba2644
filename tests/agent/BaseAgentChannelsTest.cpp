// What the agent does to all of its channels at once: the retry flag, shutdown and the instrumentation
// channel's cutting off of the event and control channels while it is down, against the fake Collector.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentChannelsTestSupport.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Controller.h"
#include "agent/ControllerClient.h"
#include "agent/InstrumentorClient.h"
#include "support/ControlPeer.h"
#include "support/WireCodec.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

using agent::Controller;
using agentchannels::AgentWithChannels;

const std::string kOk = testsupport::WireWriter().int32(200).bytes();

TEST(BaseAgentChannelsTest, TheRetryFlagReachesEveryChannel) {
    AgentWithChannels channels;
    for (bool allowed : {false, true}) {
        channels.agent().setRetryAllowed(allowed);
        EXPECT_EQ(allowed, channels.instrumentation().isRetryAllowed());
        EXPECT_EQ(allowed, channels.sender().isRetryAllowed());
        EXPECT_EQ(allowed, channels.session().controller().isRetryAllowed());
    }
}

// Shutdown stops the event sender: its threads end and its stream ends with the final ping and the end of
// stream, after the records committed before; the channel is closed and not opened again.
TEST(BaseAgentChannelsTest, ShutdownEndsTheEventStreamAndStopsTheSender) {
    AgentWithChannels channels;
    ASSERT_TRUE(channels.sender().addEndPathEvent(-1, 77, 0, 0));
    channels.agent().shutdown(false);
    EXPECT_TRUE(channels.sender().isShuttingDown());
    EXPECT_FALSE(channels.sender().getBufferManager()->isThreadRunning());
    EXPECT_FALSE(channels.sender().isEventChannelConnected());
    auto channel = channels.eventChannel(0);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->waitForClosed());
    size_t consumed = 0;
    const std::vector<testsupport::EventRecord> records = channels.records(0, &consumed);
    EXPECT_EQ(channel->receivedAfterHandshake().size(), consumed) << "whole records only";
    ASSERT_GE(records.size(), 3u);
    EXPECT_TRUE(channels.waitForEndPath(0, 77)) << "the record committed before";
    EXPECT_EQ(29, records[records.size() - 2].type);
    EXPECT_EQ(64, records.back().type);
    EXPECT_EQ(nullptr, channels.eventChannel(1, 200)) << "no reconnect after shutdown";
}

// While the instrumentation channel is down its monitor cuts the event channel off: the sender's thread
// leaves its connection and reconnects (once the instrumentation channel answers a ping again), and events
// go on over the new connection. Producers keep sending while the connection is cut, several times over: a
// close racing the sends loses at most what was on its way, never corrupts a record of the new connection.
TEST(BaseAgentChannelsTest, InterruptingTheEventChannelRacesTheSendsAndTheSenderReconnects) {
    constexpr int kProducers = 3;
    constexpr size_t kCuts = 4;
    AgentWithChannels channels;
    ASSERT_TRUE(channels.sender().addEndPathEvent(-1, 1, 0, 0));
    ASSERT_TRUE(channels.waitForEndPath(0, 1));

    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int32_t i = 0; !stop.load(); ++i) {
                channels.sender().sendInsertLink(-1, 1000 * p + i % 1000, 0, 0, 1);
                if (i % 64 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (size_t cut = 0; cut < kCuts; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        auto before = channels.eventChannel(cut);
        ASSERT_TRUE(before);
        ASSERT_TRUE(before->waitForBytes(before->receivedSize() + 64));
        channels.agent().interruptEventChannel();
        EXPECT_TRUE(before->waitForClosed());
        auto after = channels.eventChannel(cut + 1);
        ASSERT_TRUE(after) << "the sender reconnects";
        ASSERT_TRUE(after->waitForHandshake());
    }
    stop.store(true);
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(channels.sender().addEndPathEvent(-1, 2, 0, 0));
    ASSERT_TRUE(channels.waitForEndPath(kCuts, 2));
    EXPECT_TRUE(channels.sender().isEventChannelConnected());
    EXPECT_TRUE(channels.instrumentation().isConnected()) << "the instrumentation channel is left alone";
    // Records of the producers' buffers may still be on their way after the end path: the stream is judged
    // once the sender has ended it.
    channels.agent().shutdown(false);
    auto last = channels.eventChannel(kCuts);
    ASSERT_TRUE(last->waitForClosed());
    size_t consumed = 0;
    const std::vector<testsupport::EventRecord> records = channels.records(kCuts, &consumed);
    EXPECT_EQ(last->receivedAfterHandshake().size(), consumed) << "whole records only";
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(64, records.back().type) << "the end of stream";
}

// The control channel is cut off by aborting its I/O: the controller thread, blocked in its read, closes the
// connection itself and connects again; commands work over the new connection.
TEST(BaseAgentChannelsTest, InterruptingTheControlChannelMakesTheControllerConnectAgain) {
    AgentWithChannels channels;
    auto first = channels.collector().waitForChannelOfType(agent::Client::kController, 0);
    ASSERT_TRUE(first);
    channels.agent().interruptControlChannel();
    EXPECT_TRUE(
        channels.session().calls().waitForAll({"controlChannelDisconnected", "controlChannelConnected(0)"}));
    auto second = channels.collector().waitForChannelOfType(agent::Client::kController, 1);
    ASSERT_TRUE(second) << "the controller connects again";
    ASSERT_TRUE(second->waitForHandshake());
    // The old channel's peer would otherwise wait for commands too.
    first->close();
    const size_t before = channels.session().control().exchangeCount();
    EXPECT_EQ(kOk, channels.session().exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    const std::vector<testsupport::ControlExchange> exchanges = channels.session().control().exchanges();
    ASSERT_GT(exchanges.size(), before);
    EXPECT_EQ(second->index(), exchanges[before].channel);
    EXPECT_TRUE(channels.sender().isEventChannelConnected()) << "the event channel is left alone";
    // The agent's own abort is no error of the controller.
    const std::string log = channels.session().logText();
    EXPECT_EQ(std::string::npos, log.find("Exception in controller")) << log;
    EXPECT_NE(std::string::npos, log.find("Control channel closed by the agent")) << log;
}

// How often a text occurs in another.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// After a restart of the Collector the controller notices its lost channel at once, the instrumentation
// channel only at its next ping. The control channel connects again only after the instrumentation channel
// registered again (it asks that channel first), so that channel's reconnect never cuts the new control
// channel off: commands work over the first control channel after the restart, and the log tells of the
// one connection the Collector closed.
TEST(BaseAgentChannelsTest, AfterACollectorRestartTheControlChannelWaitsForTheInstrumentationChannel) {
    controltest::ControlSession session;
    session.start();
    agent::InstrumentorClient& instrumentation = *session.agent().getInstrumentorClient();
    // A ping every three seconds: far later than the controller's attempt to connect again.
    instrumentation.setMonitorPeriod(1000000);
    ASSERT_EQ(0, instrumentation.startMonitor());
    session.collector().restart();

    // The second channel of each type is the first one after the restart.
    const auto registered = session.collector().waitForChannelOfType(agent::Client::kInstrumentation, 1);
    const auto control = session.collector().waitForChannelOfType(agent::Client::kController, 1);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(control);
    EXPECT_GT(control->index(), registered->index())
        << "the control channel connects after the instrumentation channel registered again";
    ASSERT_TRUE(control->waitForHandshake());
    const size_t before = session.control().exchangeCount();
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    const std::vector<testsupport::ControlExchange> exchanges = session.control().exchanges();
    ASSERT_GT(exchanges.size(), before);
    EXPECT_EQ(control->index(), exchanges[before].channel);
    EXPECT_FALSE(control->closed());
    EXPECT_EQ(0, instrumentation.stopMonitor());
    const std::string log = session.logText();
    EXPECT_EQ(1u, occurrences(log, "Exception in controller")) << log;
}

// A switch of Collectors ends the event stream first: the Collector reads the records committed before, then
// the end of stream, and the agent closes the channel before the instrumentation channel logs off.
TEST(BaseAgentChannelsTest, ASwitchOfCollectorsEndsTheEventStreamFirst) {
    AgentWithChannels channels;
    ASSERT_TRUE(channels.sender().addEndPathEvent(-1, 78, 0, 0));
    ASSERT_TRUE(channels.waitForEndPath(0, 78));
    EXPECT_TRUE(channels.agent().reconnectToCollector(false, false));
    auto channel = channels.eventChannel(0);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->waitForClosed());
    size_t consumed = 0;
    const std::vector<testsupport::EventRecord> records = channels.records(0, &consumed);
    EXPECT_EQ(channel->receivedAfterHandshake().size(), consumed) << "whole records only";
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(64, records.back().type) << "the end of stream is the last record";
}

// Without an event sender or a controller the hooks do nothing.
TEST(BaseAgentChannelsTest, TheInterruptHooksWithoutChannelsDoNothing) {
    controltest::CallLog calls;
    controltest::RecordingAgent agent(calls);
    agent.interruptEventChannel();
    agent.interruptControlChannel();
    agent.setRetryAllowed(false);
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    agent.shutdown(false);
}

}  // namespace
