/*
 * Checks how an event sender ends its channel and how it comes back: shutdown, log-off and
 * end-of-stream disconnect against a live, stalled or dead Collector, and the conditions a
 * reconnect depends on. Each test builds its own SenderRoad and judges the outcome by what the
 * fake Collector received, by the sender's connection state or by the time taken. A live Collector
 * is checked for exact record types, a stalled or dead one for bounded time and a closed channel.
 * Handshake scripts and ping answers have to be set before the call that meets them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/communication/EventSender.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/EventStream.h"
#include "support/InstrumentationPeer.h"
#include "support/WireCodec.h"

namespace {

using agent::communication::EventSender;
using sendertest::SenderRoad;
using sendertest::SenderSettings;
using testsupport::EventRecord;

// The end-of-stream record outside sub-agent mode.
const std::string kEofRecord("\x00\x00\x04\x40", 4);

// Keeps the order of arrival, so comparing the result with a list of types checks the sequence as
// well as the contents.
std::vector<int> typesOf(const std::vector<EventRecord>& records) {
    std::vector<int> types;
    for (const EventRecord& record : records) {
        types.push_back(record.type);
    }
    return types;
}

// Writes events until the socket buffers towards a stalled Collector are full and the pool's thread is held
// in a write: the pool then stays dry.
bool fillUntilHeld(SenderRoad<>& road) {
    // At most 2000 rounds of 5000 events, ten million in all, so that a Collector that keeps
    // reading ends in false instead of an endless loop. The results of the sends are ignored,
    // because events are bound to be refused once the pool is dry.
    for (int round = 0; round < 2000; ++round) {
        for (int i = 0; i < 5000; ++i) {
            road.sender().sendInsertLink(-1, i, 0, 0, 1);
        }
        // A pool that is merely busy gets a block back within the 300 ms; only when none becomes
        // free in that time does the thread count as held.
        if (!eventroad::pollUntil([&] { return road.pool().getFreeCount() > 0; }, 300)) {
            return true;
        }
    }
    return false;
}

TEST(EventSenderShutdownTest, ShutdownSendsAFinalPingAndTheEndOfStreamAndClosesTheChannel) {
    SenderRoad<> road;
    road.connect();
    ASSERT_TRUE(road.sender().addEndPathEvent(-1, 1, 0, 0));
    road.sender().shutdown();
    EXPECT_FALSE(road.sender().isEventChannelConnected());
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel);
    // The records are read only once the channel is closed, when nothing more can arrive on it.
    ASSERT_TRUE(channel->waitForClosed());
    // The event sent beforehand comes first (40), then the ping (29) and the end of stream (64):
    // shutdown delivers what was pending before it closes.
    EXPECT_EQ((std::vector<int>{40, 29, 64}), typesOf(road.records()));
    const std::string received = road.received();
    EXPECT_EQ(kEofRecord, received.substr(received.size() - 4));
    EXPECT_EQ("", channel->failure());
    // No reconnect after shutdown: the instrumentation channel and this one only.
    road.destroySender();
    EXPECT_EQ(2u, road.collector().channelCount());
}

TEST(EventSenderShutdownTest, LogOffWithoutFinalEventsOnlyFlushes) {
    SenderRoad<> road;
    road.connect();
    ASSERT_TRUE(road.sender().sendUnregisterSubAgent(3));
    EXPECT_EQ(0, road.sender().logOff(false, false));
    EXPECT_FALSE(road.sender().isEventChannelConnected());
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel->waitForClosed());
    // Unlike after shutdown there is neither a ping nor an end-of-stream record, but the event
    // sent before the log-off still arrives.
    EXPECT_EQ((std::vector<int>{77}), typesOf(road.records()));
}

TEST(EventSenderShutdownTest, EofAndDisconnectOnALiveCollector) {
    SenderRoad<> road;
    road.connect();
    ASSERT_TRUE(road.sender().sendInsertLink(-1, 1, 2, 3, 4));
    road.sender().sendEofAndDisconnect(5000000);
    EXPECT_FALSE(road.sender().isEventChannelConnected());
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel->waitForClosed());
    // This way out adds the end of stream (64) but no ping (29), unlike shutdown.
    EXPECT_EQ((std::vector<int>{36, 64}), typesOf(road.records()));
    // Not connected any more: only a warning.
    road.sender().sendEofAndDisconnect(5000000);
}

TEST(EventSenderShutdownTest, EofAndDisconnectOnAStalledCollectorCutsTheChannelOffAfterTheTimeOut) {
    SenderRoad<> road;
    road.connect();
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel);
    channel->stall();
    ASSERT_TRUE(fillUntilHeld(road));
    // The channel must still count as connected here, or the call below would only take the path
    // for a channel that is already down and never reach its time-out.
    ASSERT_TRUE(road.sender().isEventChannelConnected());
    const auto start = std::chrono::steady_clock::now();
    road.sender().sendEofAndDisconnect(300000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(road.sender().isEventChannelConnected());
    // The Collector reads again only after the checks, so the disconnect cannot have ended because
    // the data drained.
    channel->resume();
}

TEST(EventSenderShutdownTest, EofAndDisconnectOnADeadCollectorReturnsAtOnce) {
    SenderRoad<> road;
    road.connect();
    // Refusing comes before closing: the other way round, a reconnect could slip in between and
    // the last check would find the channel up again.
    road.collector().refuseConnections();
    road.collector().waitForChannelOfType(agent::Client::kEventSender)->close();
    const auto start = std::chrono::steady_clock::now();
    road.sender().sendEofAndDisconnect(3000000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(road.sender().isEventChannelConnected());
}

TEST(EventSenderShutdownTest, ShutdownWithAStalledOrDeadCollectorEndsInBoundedTime) {
    // Both kinds of failure go through the same checks; the flag printed with them tells which one
    // failed.
    for (const bool dead : {false, true}) {
        SenderSettings settings;
        settings.poolTiming.m_shutdownFlush = 300000;
        SenderRoad<> road(settings);
        road.connect();
        auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
        if (dead) {
            road.collector().refuseConnections();
            channel->close();
            // These events are sent after the Collector has gone, so shutdown starts with traffic
            // that has nowhere to go. Whether each one got a block does not matter.
            for (int i = 0; i < 20000; ++i) {
                road.sender().sendInsertLink(-1, i, 0, 0, 1);
            }
        } else {
            channel->stall();
            ASSERT_TRUE(fillUntilHeld(road));
        }
        const auto start = std::chrono::steady_clock::now();
        road.sender().shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << dead;
        EXPECT_FALSE(road.sender().isEventChannelConnected()) << dead;
        channel->resume();
    }
}

TEST(EventSenderShutdownTest, AFirstConnectThatFailsStillStartsTheThreadsWhichReconnectLater) {
    SenderRoad<> road;
    road.collector().queueHandshake(testsupport::HandshakeScript::failing(
        testsupport::HandshakeStep::kAnswer1, testsupport::CollectorFault::kClose));
    // The instrumentation channel took the first script; the event channel gets this one.
    EXPECT_NE(0, road.sender().connect(agent::Client::kReasonRegister));
    // The failed connect must leave the threads running, since nothing in this test calls connect
    // again: the connection the poll below waits for can only come from them.
    EXPECT_TRUE(road.sender().areThreadsStarted());
    EXPECT_TRUE(road.pool().isThreadRunning());
    ASSERT_TRUE(eventroad::pollUntil([&] { return road.sender().isEventChannelConnected(); }));
    ASSERT_TRUE(road.sender().addEndPathEvent(-1, 5, 0, 0));
    ASSERT_TRUE(road.waitForRecords(1));
}

TEST(EventSenderShutdownTest, AReconnectNeedsTheInstrumentationChannelAndTheRetryFlag) {
    SenderRoad<> road;
    EventSender& sender = road.sender();
    // The retry flag alone holds this first reconnect back; the instrumentation client is still in
    // place.
    sender.setRetryAllowed(false);
    sender.reconnectEventChannel();
    EXPECT_FALSE(sender.isEventChannelConnected());
    // Allowed again, so that the missing instrumentation client is the only obstacle left for the
    // next attempt.
    sender.setRetryAllowed(true);
    road.agent().setInstrumentation(nullptr);
    sender.reconnectEventChannel();
    EXPECT_FALSE(sender.isEventChannelConnected());
    road.agent().setInstrumentation(road.agent()->getInstrumentorClient());
    road.agent().makeInstrumentation();
    // The new client is connected first; with both conditions met the reconnect then succeeds.
    ASSERT_EQ(0, road.agent()->getInstrumentorClient()->connect(agent::Client::kReasonRegister));
    sender.reconnectEventChannel();
    EXPECT_TRUE(sender.isEventChannelConnected());
    // Shutdown is final: the same call that worked a moment ago now leaves the channel down.
    sender.shutdown();
    sender.reconnectEventChannel();
    EXPECT_FALSE(sender.isEventChannelConnected());
}

// The reconnect asks the instrumentation channel first: a ping the Collector refuses or leaves unanswered
// keeps the event channel down (no connection tried); an answered ping lets it reconnect.
TEST(EventSenderShutdownTest, AReconnectFollowsOnlyAnAnsweredPing) {
    SenderRoad<> road;
    EventSender& sender = road.sender();
    testsupport::InstrumentationBehaviour& instrumentation = testsupport::instrumentationOf(road.collector());
    constexpr int32_t kPing = 10;
    // Taken before any reconnect, so that the later comparisons count only the channels made by
    // this test.
    const size_t channels = road.collector().channelCount();
    const std::string refusal = testsupport::WireWriter().int32(500).bytes();
    instrumentation.setAnswer(kPing, refusal);
    sender.reconnectEventChannel();
    EXPECT_EQ(1u, instrumentation.requests(kPing).size());
    EXPECT_FALSE(sender.isEventChannelConnected());
    EXPECT_EQ(channels, road.collector().channelCount());
    // A refused ping leaves the instrumentation channel in a state nobody knows: it is closed and made again.
    EXPECT_FALSE(road.agent()->getInstrumentorClient()->isConnected());
    // Connected again by hand, because the next reconnect has to send its ping over this channel.
    ASSERT_EQ(0, road.agent()->getInstrumentorClient()->connect(agent::Client::kReasonRegister));

    instrumentation.setAnswer(kPing, "");
    sender.reconnectEventChannel();
    EXPECT_EQ(2u, instrumentation.requests(kPing).size());
    EXPECT_TRUE(sender.isEventChannelConnected());
    // One channel is the instrumentation connection made by hand above, the other the event
    // channel the answered ping allowed.
    EXPECT_EQ(channels + 2, road.collector().channelCount()) << "the instrumentation and the event channel";
}

}  // namespace
