// A whole agent against a misbehaving Collector: the kit agent registers with the fake Collector, opens its
// control and event channels, several producer threads stream link events while the Collector answers badly,
// goes away, comes back, stalls or talks through a refused certificate. For every case the agent must not
// crash or hang, must come back when the Collector does, and its accounting must be exact: every event a
// producer handed over is decoded by the Collector, reported as skipped by the agent's pings, or provably in
// transit when the Collector went away (the bytes the agent wrote into the socket that the Collector never
// read; the agent's send strategy here keeps a copy of everything it wrote, per connection, and the
// Collector's stream must be a byte-exact prefix of it). No event arrives twice.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/Controller.h"
#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/EventSender.h"
#include "support/CollectorFleet.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/LoopbackServer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKInstrumentorClient.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"
#include "util/Log.h"

using agent::communication::EventSender;
using technology::shared::FixedSizeBufferManager;
using testsupport::CollectorChannel;
using testsupport::CollectorTransport;
using testsupport::ControlBehaviour;
using testsupport::ControlStep;
using testsupport::FakeCollector;
using testsupport::HandshakeScript;
using testsupport::HandshakeStep;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SLOW_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SLOW_BUILD 1
#endif
#endif
#if defined(__i386__) || defined(QV_SLOW_BUILD)
// The emulator and the sanitizers are several times slower: fewer rounds of the reconnect series and a
// thinner stream. Their resident memory is no measure of the agent's (shadow memory, quarantine).
constexpr int kReconnectRounds = 6;
constexpr int kBurst = 10;
#else
constexpr int kReconnectRounds = 50;
// Events a producer hands over between two pauses of a millisecond: a steady stream, not a flood.
constexpr int kBurst = 40;
#endif
#if defined(QV_SLOW_BUILD)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
constexpr int kProducers = 4;
// Periods of the monitor, the controller and the registration retries (microseconds).
constexpr int64_t kPeriod = 10000;
constexpr int kWaitMs = 20000;
constexpr int32_t kLinkType = 36;
constexpr int32_t kPingType = 29;
constexpr int32_t kEndOfStreamType = 64;
// A Collector's receive buffer that holds a little of the stream only, and a tail of events larger than it
// (link records are 25 bytes) that fits in the agent's socket.
constexpr int kSmallReceiveBuffer = 4096;
constexpr int kTail = 400;
constexpr int32_t kInitialSetupCompleted = 51;
constexpr int32_t kNoop = 36;
constexpr size_t kNoopAnswerBytes = 12;
constexpr int8_t kSensor = 5;

// A link event's fields carry its identity: tag = producer << 20 | sequence, the entry hop count the
// producer, and the tick count a function of the tag, so that a damaged record shows.
int64_t tickOf(int32_t tag) {
    return static_cast<int64_t>(tag) * 7 + 3;
}

// What the agent's event channel wrote (or tried to), per connection, and what its pool lost. Connection 0
// holds what was tried before the first connect. Shared by the agent's strategy and sender and the test, so
// that it outlives the sender (the final ping is written while it shuts down).
class Recording {
public:
    struct Batch {
        std::string bytes;
        bool sent = false;
    };

    Recording() : m_connections(1) {}
    void connected() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.emplace_back();
    }
    void add(Batch batch) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.back().push_back(std::move(batch));
    }
    std::vector<std::vector<Batch>> connections() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    // The heap bytes the recording holds (capacities), counted in place: a copy would itself move the heap.
    size_t heapBytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t bytes = m_connections.capacity() * sizeof(m_connections[0]);
        for (const auto& batches : m_connections) {
            bytes += batches.capacity() * sizeof(Batch);
            for (const auto& batch : batches) {
                bytes += batch.bytes.capacity();
            }
        }
        return bytes;
    }
    void addLost(uint64_t count) { m_lost.fetch_add(count); }
    uint64_t lost() const { return m_lost.load(); }
    // The sender shut down (its last connection closed) and went.
    void senderGone() { m_senderGone.store(true); }
    bool isSenderGone() const { return m_senderGone.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<std::vector<Batch>> m_connections;
    std::atomic<uint64_t> m_lost{0};
    std::atomic<bool> m_senderGone{false};
};

// The agent's non-blocking strategy, keeping a copy of every batch.
class RecordingStrategy : public technology::shared::NonBlockingSendStrategy {
public:
    explicit RecordingStrategy(std::shared_ptr<Recording> recording)
        : NonBlockingSendStrategy(nullptr), m_channel(nullptr), m_recording(std::move(recording)) {}
    void bind(agent::communication::EventChannel* channel) { m_channel.store(channel); }

    agent::communication::EventChannel* getEventChannel() override { return m_channel.load(); }
    bool isConnected() override {
        agent::communication::EventChannel* channel = getEventChannel();
        return channel != nullptr && channel->isEventChannelConnected();
    }
    void attachConnection() override {
        m_recording->connected();
        NonBlockingSendStrategy::attachConnection();
    }
    int32_t send(agent::communication::AbstractByteBuffer& buffer) override {
        Recording::Batch batch;
        batch.bytes.assign(reinterpret_cast<const char*>(buffer.array() + buffer.position()), buffer.remaining());
        try {
            const int32_t sent = NonBlockingSendStrategy::send(buffer);
            batch.sent = sent >= 0 && static_cast<size_t>(sent) == batch.bytes.size();
            m_recording->add(std::move(batch));
            return sent;
        } catch (...) {
            m_recording->add(std::move(batch));
            throw;
        }
    }

private:
    std::atomic<agent::communication::EventChannel*> m_channel;
    std::shared_ptr<Recording> m_recording;
};

// The event sender, also counting what its pool lost into the recording.
class RecordingSender : public EventSender {
public:
    RecordingSender(agent::BaseAgent* agent, agent::Configuration* configuration,
                    std::shared_ptr<Recording> recording)
        : EventSender(agent, configuration, new RecordingStrategy(recording)), m_recording(recording) {
        static_cast<RecordingStrategy*>(getSendStrategy())->bind(this);
    }
    // The pool's thread calls recordsLost: it is stopped before this class goes.
    ~RecordingSender() override {
        shutdown();
        m_recording->senderGone();
    }

    void recordsLost(uint64_t count) override {
        m_recording->addLost(count);
        EventSender::recordsLost(count);
    }

private:
    std::shared_ptr<Recording> m_recording;
};

// The kit agent with the waits of a test: short monitor, controller and registration periods, the event
// sender's pool with short waits, and timer ticks longer than any case (the only ping is the final one at
// shut-down, which carries every skipped count).
class FaultAgent : public technology::sdk::SDKAgent {
public:
    FaultAgent() : SDKAgent(nullptr) { setRegistrationRetryDelay(kPeriod); }
    ~FaultAgent() override { shutdownChannels(); }

    technology::sdk::SDKInstrumentorClient* createSDKInstrumentorClient() override {
        technology::sdk::SDKInstrumentorClient* client = SDKAgent::createSDKInstrumentorClient();
        client->setMonitorPeriod(kPeriod);
        return client;
    }
    agent::Controller* createSDKController() override {
        agent::Controller* controller = SDKAgent::createSDKController();
        controller->setReconnectPeriod(kPeriod);
        return controller;
    }
    EventSender* createEventSender() override {
        EventSender* sender = new RecordingSender(this, getSDKConfiguration(), m_recording);
        EventSender::Timing timing;
        timing.m_period = 600000000;
        timing.m_socketTimeout = 2000000;
        timing.m_logOffFlush = 2000000;
        timing.m_disconnectPoll = 5000;
        sender->setTiming(timing);
        FixedSizeBufferManager::Timing poolTiming;
        poolTiming.m_sendInterval = 5000;
        poolTiming.m_wait = 2000;
        poolTiming.m_increasedSendInterval = 20000;
        poolTiming.m_increasedWait = 8000;
        poolTiming.m_sampleInterval = 1000;
        poolTiming.m_reconnectInterval = kPeriod;
        poolTiming.m_shutdownFlush = 3000000;
        sender->getBufferManager()->setTiming(poolTiming);
        return sender;
    }
    const Recording& recording() const { return *m_recording; }

private:
    std::shared_ptr<Recording> m_recording = std::make_shared<Recording>();
};

// Producer threads handing link events to the agent's event sender until stopped.
class Producers {
public:
    explicit Producers(EventSender* sender) : m_sender(sender) {
        for (int p = 0; p < kProducers; ++p) {
            m_threads.emplace_back([this, p] { produce(p); });
        }
    }
    ~Producers() { stop(); }

    void stop() {
        m_stop.store(true);
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    uint64_t handedOver() const { return m_handedOver.load(); }
    uint64_t refused() const { return m_refused.load(); }
    // After stop: count more events from the calling thread, as one more producer; returns the last tag.
    int32_t handOver(int count) {
        int32_t tag = 0;
        for (int i = 0; i < count; ++i) {
            tag = handOver(kProducers, i);
        }
        return tag;
    }

private:
    int32_t handOver(int producer, int32_t sequence) {
        const int32_t tag = producer << 20 | sequence;
        if (!m_sender->sendInsertLink(-1, tag, producer, kSensor, tickOf(tag))) {
            m_refused.fetch_add(1);
        }
        m_handedOver.fetch_add(1);
        return tag;
    }

    void produce(int producer) {
        int32_t sequence = 0;
        while (!m_stop.load(std::memory_order_relaxed) && sequence < (1 << 20) - kBurst) {
            for (int i = 0; i < kBurst; ++i) {
                handOver(producer, sequence++);
            }
            // Pacing only: the stream goes on at a steady rate while the Collector misbehaves.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    EventSender* m_sender;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_handedOver{0};
    std::atomic<uint64_t> m_refused{0};
    std::vector<std::thread> m_threads;
};

// What the Collector and the agent's copy say about the events of one case.
struct Accounting {
    uint64_t handedOver = 0;    // link events the producers handed to the sender
    uint64_t refused = 0;       // ... that the sender refused at once (it counts them as skipped)
    uint64_t decoded = 0;       // distinct link events the Collector decoded
    uint64_t duplicates = 0;    // link events the Collector decoded more than once
    uint64_t damaged = 0;       // link records whose fields do not fit their identity
    uint64_t reported = 0;      // skipped events in the pings the Collector decoded
    uint64_t pings = 0;
    uint64_t inTransit = 0;     // link events written into a socket whose Collector never read them
    uint64_t reportedButDelivered = 0;  // records of a failed write that the Collector did read
    uint64_t lostOthers = 0;    // other records of failed writes the Collector did not read
    uint64_t poolLost = 0;      // what the pool counted as lost
    uint64_t unmatchedStreams = 0;  // Collector event streams that are no prefix of what the agent wrote
    uint64_t eventChannels = 0;
};

bool isPrefix(const std::string& prefix, const std::string& whole) {
    return prefix.size() <= whole.size() && whole.compare(0, prefix.size(), prefix) == 0;
}

// The Collector's reading of all event channels of the collectors, checked against the agent's copy.
Accounting account(const std::vector<FakeCollector*>& collectors, const Recording& recording,
                   const Producers& producers) {
    Accounting result;
    result.handedOver = producers.handedOver();
    result.refused = producers.refused();
    result.poolLost = recording.lost();
    std::vector<std::string> streams;
    for (FakeCollector* collector : collectors) {
        for (const auto& channel : collector->channels()) {
            if (channel->type() == agent::Client::kEventSender && channel->handshakeDone()) {
                streams.push_back(channel->receivedAfterHandshake());
            }
        }
    }
    result.eventChannels = streams.size();
    std::set<int32_t> seen;
    for (const std::string& stream : streams) {
        size_t consumed = 0;
        for (const testsupport::EventRecord& record : testsupport::decodeEventStream(stream, false, &consumed)) {
            testsupport::EventFieldReader fields(record);
            if (record.type == kLinkType) {
                const int32_t tag = fields.int32();
                const int32_t entryHops = fields.int32();
                const int32_t exitHops = fields.int32();
                const int8_t sensor = static_cast<int8_t>(fields.int8());
                const int64_t ticks = fields.int64();
                if (!fields.atEnd() || entryHops != (tag >> 20) || exitHops != -1 || sensor != kSensor ||
                    ticks != tickOf(tag)) {
                    ++result.damaged;
                } else if (!seen.insert(tag).second) {
                    ++result.duplicates;
                }
            } else if (record.type == kPingType) {
                fields.int64();
                result.reported += static_cast<uint32_t>(fields.int32());
                result.reported += static_cast<uint32_t>(fields.int32());
                ++result.pings;
            }
        }
    }
    result.decoded = seen.size();

    // Every record the agent wrote, by connection: read by the Collector, in transit, or lost with a failed
    // write (and reported).
    std::vector<bool> matched(streams.size(), false);
    for (const auto& batches : recording.connections()) {
        std::string written;
        std::vector<std::pair<size_t, bool>> batchEnds;
        for (const Recording::Batch& batch : batches) {
            written += batch.bytes;
            batchEnds.emplace_back(written.size(), batch.sent);
        }
        size_t read = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (!matched[i] && !streams[i].empty() && isPrefix(streams[i], written)) {
                matched[i] = true;
                read = streams[i].size();
                break;
            }
        }
        // The records the agent wrote, walked by their heads (int32: length << 8 | type).
        size_t offset = 0;
        size_t batch = 0;
        while (written.size() - offset >= 4) {
            const uint8_t* head = reinterpret_cast<const uint8_t*>(written.data() + offset);
            const uint32_t length = static_cast<uint32_t>(head[0]) << 16 | static_cast<uint32_t>(head[1]) << 8 | head[2];
            const uint8_t type = head[3];
            if (length < 4 || written.size() - offset < length) {
                break;
            }
            offset += length;
            while (batch < batchEnds.size() && batchEnds[batch].first < offset) {
                ++batch;
            }
            const bool sent = batch < batchEnds.size() && batchEnds[batch].second;
            const bool delivered = offset <= read;
            if (sent && !delivered) {
                result.inTransit += type == kLinkType ? 1 : 0;
            } else if (!sent && delivered) {
                ++result.reportedButDelivered;
            } else if (!sent && !delivered && type != kLinkType) {
                ++result.lostOthers;
            }
        }
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        result.unmatchedStreams += !matched[i] && !streams[i].empty() ? 1 : 0;
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const Accounting& a) {
    return out << "handed over " << a.handedOver << ", refused " << a.refused << ", decoded " << a.decoded
               << ", duplicates " << a.duplicates << ", damaged " << a.damaged << ", reported skipped "
               << a.reported << " in " << a.pings << " pings, in transit " << a.inTransit
               << ", reported but delivered " << a.reportedButDelivered << ", other lost " << a.lostOthers
               << ", pool lost " << a.poolLost << ", event channels " << a.eventChannels << ", unmatched "
               << a.unmatchedStreams;
}

// The checks every case shares. cut: the Collector went away while the stream ran (records may be in
// transit and lost with failed writes).
void expectExactAccounting(const Accounting& a, bool cut) {
    SCOPED_TRACE(testing::Message() << a);
    std::cout << "[ accounting ] " << a << std::endl;
    EXPECT_EQ(0u, a.duplicates) << "nothing is delivered twice";
    EXPECT_EQ(0u, a.damaged) << "nothing arrives damaged";
    EXPECT_EQ(0u, a.unmatchedStreams) << "the Collector reads exactly the bytes the agent wrote";
    EXPECT_GE(a.pings, 1u) << "the final ping arrived";
    EXPECT_EQ(a.refused + a.poolLost, a.reported) << "every refused or lost record is reported";
    // Produced = decoded + reported skipped + in transit, less what was reported and yet arrived, less
    // other records among the reported ones.
    EXPECT_EQ(a.handedOver + a.reportedButDelivered + a.lostOthers, a.decoded + a.reported + a.inTransit);
    if (!cut) {
        EXPECT_EQ(0u, a.inTransit);
        EXPECT_EQ(0u, a.poolLost);
    }
}

std::string endpoint(const FakeCollector& collector) {
    return "127.0.0.1:" + std::to_string(collector.port());
}

// Bytes the Collector read on the event channels of collector accepted from `from` on (handshakes included:
// the thresholds below are well above a handshake's size).
size_t streamBytes(const FakeCollector& collector, size_t from = 0) {
    size_t bytes = 0;
    const auto channels = collector.channels();
    for (size_t i = from; i < channels.size(); ++i) {
        if (channels[i]->type() == agent::Client::kEventSender && channels[i]->handshakeDone()) {
            bytes += channels[i]->receivedSize();
        }
    }
    return bytes;
}

// Waits until the stream flows into collector on a channel accepted from `from` on.
bool waitForStream(const FakeCollector& collector, size_t from = 0, size_t bytes = 2000) {
    return collector.waitFor([&] { return streamBytes(collector, from) >= bytes; }, kWaitMs);
}

// The kit agent started against the Collector `server` (which hands out `groups` as its Collector list); every
// collector of `collectors` serves the control channel with the same scripted behaviour.
class Rig {
public:
    Rig(const std::vector<FakeCollector*>& collectors, const std::string& server,
        const std::vector<std::string>& groups, const std::vector<std::string>& extra = {})
        : m_collectors(collectors), m_trustStore(m_dir), m_control(std::make_shared<ControlBehaviour>()) {
        for (FakeCollector* collector : collectors) {
            collector->setBehaviour(testsupport::kLoadBalancingChannelType,
                                    std::make_shared<testsupport::LoadBalancingBehaviour>(
                                        std::vector<testsupport::LoadBalancingAnswer>{
                                            testsupport::LoadBalancingAnswer::list(groups)}));
            collector->setBehaviour(testsupport::kControlChannelType, m_control);
        }
        m_control->queue(ControlStep::command(kInitialSetupCompleted, 0, std::string(), 4));
        std::vector<std::string> texts = {"server=" + server,
                                          "agentname=faults",
                                          "storage=" + m_dir.path(),
                                          "collectorlist=" + m_dir.file("peers"),
                                          "loglevelcon=none",
                                          "ctimeout=5",
                                          "sotimeout=2",
                                          "buffers=4096"};
        texts.insert(texts.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& text : texts) {
            argv.push_back(&text[0]);
        }
        argv.push_back(nullptr);
        m_agent.reset(new FaultAgent());
        m_started = m_agent->init(static_cast<int>(texts.size()), argv.data(), SDKAgentKind);
    }
    // One Collector that hands out itself.
    explicit Rig(FakeCollector& collector, const std::vector<std::string>& extra = {})
        : Rig({&collector}, endpoint(collector), {endpoint(collector)}, extra) {}
    ~Rig() {
        m_producers.reset();
        m_agent.reset();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    static constexpr int32_t SDKAgentKind = technology::sdk::SDKAgent::kKindDevelopmentKit;

    bool started() const { return m_started; }
    FaultAgent& agent() { return *m_agent; }
    ControlBehaviour& control() { return *m_control; }
    void startProducers() { m_producers.reset(new Producers(m_agent->getEventSender())); }
    uint64_t refusedSoFar() const { return m_producers != nullptr ? m_producers->refused() : 0; }
    void stopProducers() { m_producers->stop(); }
    // After stopProducers: hands count more events over from this thread; returns the last one's tag.
    int32_t handOver(int count) { return m_producers->handOver(count); }
    // Records committed into the pool and not taken out yet (one block each).
    uint64_t pendingInPool() {
        FixedSizeBufferManager* pool = m_agent->getEventSender()->getBufferManager();
        return pool->getBufferCount() - pool->getFreeCount();
    }

    // A NOOP command queued for the control channel and answered by the agent.
    // The agent cuts its control channel off whenever the instrumentation channel goes down, and the fake
    // Collector's side of a channel the agent closed keeps waiting for commands: a command it takes is lost.
    // So the older control channels are closed on this side first, and a command no channel answered is
    // sent again (the controller may still be connecting).
    bool answersCommand(const FakeCollector& collector) {
        constexpr int kAttempts = 5;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            closeOlderControlChannels(collector);
            const size_t before = m_control->exchangeCount();
            m_control->queue(ControlStep::command(kNoop, 0, std::string(), kNoopAnswerBytes));
            if (m_control->waitForExchanges(collector, before + 1, kWaitMs / kAttempts)) {
                return true;
            }
        }
        return false;
    }
    static void closeOlderControlChannels(const FakeCollector& collector) {
        std::vector<std::shared_ptr<CollectorChannel>> control;
        for (const auto& channel : collector.channels()) {
            if (channel->type() == testsupport::kControlChannelType && !channel->closed()) {
                control.push_back(channel);
            }
        }
        for (size_t i = 0; i + 1 < control.size(); ++i) {
            control[i]->close();
        }
    }
    // Stops the producers, shuts the agent's channels down (final ping and end of stream) and reads the
    // accounting.
    Accounting finish() {
        m_producers->stop();
        m_agent->shutdownChannels();
        for (FakeCollector* collector : m_collectors) {
            // The event channel ends with the agent's log-off: wait for it, so that the reading is complete.
            for (const auto& channel : collector->channels()) {
                if (channel->type() == agent::Client::kEventSender) {
                    EXPECT_TRUE(channel->waitForClosed(kWaitMs)) << "event channel " << channel->index();
                }
            }
        }
        return account(m_collectors, m_agent->recording(), *m_producers);
    }

private:
    std::vector<FakeCollector*> m_collectors;
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore;
    std::shared_ptr<ControlBehaviour> m_control;
    std::unique_ptr<FaultAgent> m_agent;
    std::unique_ptr<Producers> m_producers;
    bool m_started = false;
};

// The agent registered, its producers stream into collector and it answers a command.
void startStreaming(Rig& rig, const FakeCollector& collector) {
    ASSERT_TRUE(rig.started());
    rig.startProducers();
    ASSERT_TRUE(waitForStream(collector));
    ASSERT_TRUE(rig.answersCommand(collector));
}

}  // namespace

namespace {

// Waits for a condition nothing signals (the producers' counts), looking every millisecond.
bool pollUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t handshakeCount(FakeCollector& collector) {
    return testsupport::instrumentationOf(collector).handshakes().size();
}

// The completed instrumentation handshakes of a collector.
size_t completedHandshakes(FakeCollector& collector) {
    size_t n = 0;
    for (const auto& handshake : testsupport::instrumentationOf(collector).handshakes()) {
        n += handshake.completed ? 1 : 0;
    }
    return n;
}

std::shared_ptr<CollectorChannel> lastChannelOfType(const FakeCollector& collector, int32_t type) {
    std::shared_ptr<CollectorChannel> last;
    for (const auto& channel : collector.channels()) {
        if (channel->type() == type) {
            last = channel;
        }
    }
    return last;
}

// The channels of a type from `from` on, for failure messages.
std::string describeChannels(const FakeCollector& collector, int32_t type, size_t from) {
    std::string text;
    const auto channels = collector.channels();
    for (size_t i = from; i < channels.size(); ++i) {
        if (channels[i]->type() == type) {
            text += "channel " + std::to_string(i) + (channels[i]->closed() ? " closed" : " open") +
                    (channels[i]->handshakeDone() ? ", handshake done" : ", no handshake") + " (" +
                    channels[i]->failure() + ")\n";
        }
    }
    return text;
}

// The first channel of a type accepted from `from` on, once its type is known; null on time-out.
std::shared_ptr<CollectorChannel> waitForChannelOfTypeFrom(const FakeCollector& collector, int32_t type,
                                                           size_t from) {
    std::shared_ptr<CollectorChannel> found;
    collector.waitFor(
        [&] {
            const auto channels = collector.channels();
            for (size_t i = from; i < channels.size() && found == nullptr; ++i) {
                if (channels[i]->type() == type) {
                    found = channels[i];
                }
            }
            return found != nullptr;
        },
        kWaitMs);
    return found;
}

// The bytes the agent wrote (sentOnly) or tried to write into its last connection.
std::string writtenOnLastConnection(const Recording& recording, bool sentOnly) {
    const std::vector<std::vector<Recording::Batch>> connections = recording.connections();
    std::string written;
    for (const Recording::Batch& batch : connections.back()) {
        if (batch.sent || !sentOnly) {
            written += batch.bytes;
        }
    }
    return written;
}

// The event channel the agent logged off from received everything the agent wrote on its connection, and
// the stream ends with the final ping and the end-of-stream event.
void expectWholeLastStream(const FakeCollector& collector, const Recording& recording) {
    std::shared_ptr<CollectorChannel> last = lastChannelOfType(collector, agent::Client::kEventSender);
    ASSERT_NE(nullptr, last);
    const std::string stream = last->receivedAfterHandshake();
    const std::string written = writtenOnLastConnection(recording, false);
    EXPECT_EQ(written.size(), stream.size()) << "the Collector read all the agent wrote on its last channel";
    EXPECT_TRUE(stream == written) << "byte for byte";
    size_t consumed = 0;
    const std::vector<testsupport::EventRecord> records =
        testsupport::decodeEventStream(stream, false, &consumed);
    EXPECT_EQ(stream.size(), consumed) << "the stream ends with a whole record";
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(kPingType, records[records.size() - 2].type);
    EXPECT_EQ(kEndOfStreamType, records.back().type);
}

// The link event tag is among what the agent wrote into its last connection.
bool wroteTag(const Recording& recording, int32_t tag) {
    for (const testsupport::EventRecord& record : testsupport::decodeEventStream(
             writtenOnLastConnection(recording, true), false)) {
        if (record.type == kLinkType && testsupport::EventFieldReader(record).int32() == tag) {
            return true;
        }
    }
    return false;
}

// Kill the Collector while the stream runs, bring it back on the same port: every channel comes back, the
// stream goes on, commands are answered.
TEST(CollectorFaultTest, CollectorKilledMidStreamAndRestartedOnTheSamePort) {
    FakeCollector collector;
    Rig rig(collector);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    const size_t handshakes = completedHandshakes(collector);
    const size_t from = collector.channelCount();
    collector.restart();
    ASSERT_TRUE(collector.waitFor([&] { return completedHandshakes(collector) > handshakes; }, kWaitMs));
    ASSERT_TRUE(waitForStream(collector, from)) << "the event channel is back";
    ASSERT_TRUE(rig.answersCommand(collector)) << "the control channel is back";

    expectExactAccounting(rig.finish(), true);
    EXPECT_TRUE(collector.errors().empty());
}

// The Collector the agent is on goes away for good: another Collector of its group takes over every channel.
TEST(CollectorFaultTest, CollectorKilledAndAnotherOfTheGroupTakesOver) {
    testsupport::CollectorFleet fleet({2});
    FakeCollector& a = fleet.at(0, 0);
    FakeCollector& b = fleet.at(0, 1);
    FakeCollector& configured = fleet.configured();
    Rig rig({&a, &b, &configured}, fleet.server(), {endpoint(a) + "|" + endpoint(b)});
    ASSERT_TRUE(rig.started());
    rig.startProducers();
    FakeCollector* on = nullptr;
    ASSERT_TRUE(pollUntil([&] {
        for (FakeCollector* c : {&a, &b, &configured}) {
            if (streamBytes(*c) > 2000) {
                on = c;
            }
        }
        return on != nullptr;
    }));
    ASSERT_TRUE(rig.answersCommand(*on));

    on->refuseConnections();
    for (const auto& channel : on->channels()) {
        channel->close();
    }
    FakeCollector* next = nullptr;
    ASSERT_TRUE(pollUntil([&] {
        for (FakeCollector* c : {&a, &b, &configured}) {
            if (c != on && streamBytes(*c) > 2000) {
                next = c;
            }
        }
        return next != nullptr;
    })) << "another Collector receives the stream";
    ASSERT_TRUE(rig.answersCommand(*next)) << "and answers on the control channel";

    expectExactAccounting(rig.finish(), true);
    for (FakeCollector* c : {&a, &b, &configured}) {
        EXPECT_TRUE(c->errors().empty());
    }
}

// The Collector stops reading the event channel until the pool is full and the producers are refused, then
// reads on: nothing is lost, the refused events are reported.
TEST(CollectorFaultTest, CollectorStallsLongerThanThePoolCanBufferThenResumes) {
    FakeCollector collector;
    Rig rig(collector, {"buffers=64"});
    ASSERT_TRUE(rig.started());
    rig.startProducers();
    ASSERT_TRUE(waitForStream(collector));
    std::shared_ptr<CollectorChannel> events = lastChannelOfType(collector, agent::Client::kEventSender);
    ASSERT_NE(nullptr, events);

    events->stall();
    const size_t stalledAt = events->receivedSize();
    ASSERT_TRUE(pollUntil([&] { return rig.refusedSoFar() > 1000; })) << "the pool ran full";
    events->resume();
    ASSERT_TRUE(collector.waitFor([&] { return events->receivedSize() > stalledAt + 100000; }, kWaitMs));
    ASSERT_TRUE(rig.answersCommand(collector));

    const Accounting result = rig.finish();
    EXPECT_GT(result.refused, 1000u);
    expectExactAccounting(result, false);
    EXPECT_TRUE(collector.errors().empty());
}

// Control frames no agent may act on: garbage, a negative payload size, a size of 2 GiB, a frame cut short
// by the Collector closing. Each ends the control connection; the controller comes back and answers.
TEST(CollectorFaultTest, GarbageAndImpossibleLengthsOnTheControlChannel) {
    FakeCollector collector;
    Rig rig(collector);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    const struct {
        const char* name;
        std::string bytes;
        bool truncated;
    } frames[] = {
        {"garbage", std::string(12, '\xff'), false},
        {"negative size", testsupport::controlFrameHeader(kNoop, 0, -1), false},
        {"2 GiB size", testsupport::controlFrameHeader(kNoop, 0, INT32_MAX), false},
        {"truncated frame", testsupport::controlFrameHeader(kNoop, 0, 0).substr(0, 6), true},
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.name);
        std::shared_ptr<CollectorChannel> control = lastChannelOfType(collector, testsupport::kControlChannelType);
        ASSERT_NE(nullptr, control);
        const size_t exchanges = rig.control().exchangeCount();
        if (frame.truncated) {
            ControlStep step;
            step.bytes = frame.bytes;
            rig.control().queue(step);
            ASSERT_TRUE(rig.control().waitForExchanges(collector, exchanges + 1, kWaitMs));
            control->close();
        } else {
            rig.control().queue(ControlStep::closing(-1, frame.bytes));
            ASSERT_TRUE(rig.control().waitForExchanges(collector, exchanges + 1, kWaitMs));
            EXPECT_TRUE(rig.control().exchanges().back().closedByAgent);
        }
        ASSERT_TRUE(control->waitForClosed(kWaitMs));
        ASSERT_TRUE(rig.answersCommand(collector)) << "the controller reconnected";
    }
    ASSERT_TRUE(waitForStream(collector, 0, streamBytes(collector) + 2000)) << "the stream went on";

    expectExactAccounting(rig.finish(), false);
    EXPECT_TRUE(collector.errors().empty());
}

// The Collector writes on the event channel, which the agent never reads after the handshake: garbage,
// frames with a negative size or one of 2 GiB, a frame cut short, and garbage or a cut frame followed by the
// Collector closing the channel. The agent streams on where the channel stays open, connects again where it
// closed, and logs off from a channel with such unread input without losing the end of its stream.
TEST(CollectorFaultTest, GarbageAndImpossibleLengthsOnTheEventChannel) {
    FakeCollector collector;
    Rig rig(collector);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    const std::string garbage = testsupport::LoopbackServer::garbageBytes(4096, 11);
    const std::string truncated = testsupport::controlFrameHeader(kNoop, 0, 0).substr(0, 6);
    const struct {
        const char* name;
        std::string bytes;
        bool close;
    } writes[] = {
        {"garbage", garbage, false},
        {"negative size", testsupport::controlFrameHeader(kNoop, 0, -1), false},
        {"2 GiB size", testsupport::controlFrameHeader(kNoop, 0, INT32_MAX), false},
        {"garbage, then closed", garbage, true},
        {"truncated frame, then closed", truncated, true},
        // Last: the agent logs off from this channel.
        {"truncated frame", truncated, false},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        if (&write == &writes[sizeof writes / sizeof writes[0] - 1]) {
            // What the Collector does not read of the last channel stays in the agent's socket (below).
            collector.setReceiveBuffer(kSmallReceiveBuffer);
        }
        std::shared_ptr<CollectorChannel> current = lastChannelOfType(collector, agent::Client::kEventSender);
        ASSERT_NE(nullptr, current);
        collector.queueHandshakeFor(agent::Client::kEventSender,
                                    HandshakeScript::sendingAfterHandshake(write.bytes, write.close));
        const size_t from = collector.channelCount();
        current->close();
        std::shared_ptr<CollectorChannel> faulty =
            waitForChannelOfTypeFrom(collector, agent::Client::kEventSender, from);
        ASSERT_NE(nullptr, faulty);
        ASSERT_TRUE(faulty->waitForHandshake(kWaitMs))
            << describeChannels(collector, agent::Client::kEventSender, from);
        if (write.close) {
            ASSERT_TRUE(faulty->waitForClosed(kWaitMs));
            ASSERT_TRUE(waitForStream(collector, faulty->index() + 1)) << "the agent connected again";
        } else {
            ASSERT_TRUE(collector.waitFor(
                [&] { return faulty->receivedAfterHandshake().size() >= 2000; }, kWaitMs))
                << "the stream flows on the channel";
            EXPECT_FALSE(faulty->closed());
            EXPECT_EQ(faulty, lastChannelOfType(collector, agent::Client::kEventSender))
                << "the agent stayed on it";
        }
    }
    ASSERT_TRUE(rig.answersCommand(collector));

    // The agent logs off while the end of its stream is still in its socket, the Collector not reading: a
    // close that the unread input turned into a reset would take that end with it.
    std::shared_ptr<CollectorChannel> last = lastChannelOfType(collector, agent::Client::kEventSender);
    const Recording& recording = rig.agent().recording();
    rig.stopProducers();
    ASSERT_TRUE(collector.waitFor([&] {
        return rig.pendingInPool() == 0 &&
               last->receivedAfterHandshake().size() == writtenOnLastConnection(recording, true).size();
    }));
    last->stall();
    const int32_t tail = rig.handOver(kTail);
    ASSERT_TRUE(pollUntil([&] { return wroteTag(recording, tail); })) << "the tail is in the agent's socket";
    std::thread resumer([&] {
        pollUntil([&] { return recording.isSenderGone(); });
        last->resume();
    });
    const Accounting result = rig.finish();
    resumer.join();
    expectExactAccounting(result, true);
    expectWholeLastStream(collector, recording);
    EXPECT_EQ("", last->failure());
    EXPECT_TRUE(collector.errors().empty());
}

// Instrumentation answers no agent may act on: a garbage ping answer, and in the handshake a Collector
// property list with a negative count, a count of 2^31 - 1, and one cut short. The agent drops each
// connection and registers again once the Collector answers properly.
TEST(CollectorFaultTest, GarbageAndImpossibleLengthsOnTheInstrumentationChannel) {
    FakeCollector collector;
    // The list cut short ends with the agent's socket time-out.
    Rig rig(collector, {"sotimeout=1"});
    ASSERT_TRUE(rig.started());
    rig.startProducers();
    ASSERT_TRUE(waitForStream(collector));
    testsupport::InstrumentationBehaviour& instrumentation = testsupport::instrumentationOf(collector);

    // Garbage in place of the ping's status: the agent drops the connection and registers again.
    {
        std::shared_ptr<CollectorChannel> channel =
            lastChannelOfType(collector, testsupport::kInstrumentationChannelType);
        ASSERT_NE(nullptr, channel);
        const size_t handshakes = completedHandshakes(collector);
        instrumentation.setAnswer(agent::InstrumentorClient::kRequestPing, "\xde\xad\xbe\xef");
        ASSERT_TRUE(channel->waitForClosed(kWaitMs)) << "the agent dropped the connection";
        instrumentation.setAnswer(agent::InstrumentorClient::kRequestPing, std::string());
        ASSERT_TRUE(collector.waitFor([&] { return completedHandshakes(collector) > handshakes; }, kWaitMs));
    }

    const struct {
        const char* name;
        std::string list;
    } lists[] = {
        {"negative count", testsupport::WireWriter().int32(-1).bytes()},
        {"2^31 - 1 entries", testsupport::WireWriter().int32(INT32_MAX).bytes()},
        {"list cut short", testsupport::WireWriter().int32(3).shortText("key").bytes()},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        testsupport::InstrumentationScript bad = instrumentation.script();
        const testsupport::InstrumentationScript good = bad;
        bad.useRawProperties = true;
        bad.rawProperties = list.list;
        instrumentation.setScript(bad);
        const size_t attempts = handshakeCount(collector);
        const size_t completed = completedHandshakes(collector);
        lastChannelOfType(collector, testsupport::kInstrumentationChannelType)->close();
        ASSERT_TRUE(collector.waitFor([&] { return handshakeCount(collector) > attempts; }, kWaitMs));
        std::shared_ptr<CollectorChannel> refused =
            lastChannelOfType(collector, testsupport::kInstrumentationChannelType);
        ASSERT_TRUE(refused->waitForClosed(kWaitMs)) << "the agent dropped the connection";
        instrumentation.setScript(good);
        ASSERT_TRUE(collector.waitFor([&] { return completedHandshakes(collector) > completed; }, kWaitMs));
    }
    ASSERT_TRUE(rig.answersCommand(collector));
    ASSERT_TRUE(waitForStream(collector, 0, streamBytes(collector) + 2000)) << "the stream went on";

    expectExactAccounting(rig.finish(), true);
}

// A TLS Collector whose certificate the agent does not trust: nothing of the agent's handshake reaches it,
// the agent neither crashes nor hangs, and every event is accounted for on the agent's side.
TEST(CollectorFaultTest, TlsCollectorWithACertificateTheAgentRefuses) {
    testsupport::TempDir dir;
    testsupport::TestPki trusted;
    testsupport::TestPki other("other CA");
    const std::string caFile = dir.file("ca.pem");
    ASSERT_TRUE(trusted.writeCaFile(caFile));
    FakeCollector collector(CollectorTransport::kTls, other.serverContext({"localhost"}));
    const std::string server = "localhost:" + std::to_string(collector.port());
    Rig rig({&collector}, server, {server}, {"usessl=true", "sslcafile=" + caFile, "ctimeout=1", "wait=1"});
    ASSERT_NE(nullptr, rig.agent().getEventSender());
    rig.startProducers();
    ASSERT_TRUE(pollUntil([&] { return rig.refusedSoFar() > 1000; })) << "the pool ran full";
    ASSERT_TRUE(collector.waitFor([&] { return collector.channelCount() >= 2; }, kWaitMs)) << "it tried again";
    rig.stopProducers();
    // Without a Collector nothing leaves the pool: what it holds goes with it at shut-down.
    const uint64_t pending = rig.pendingInPool();

    const Accounting result = rig.finish();
    std::cout << "[ accounting ] " << result << ", pending in the pool " << pending << std::endl;
    EXPECT_EQ(0u, result.decoded);
    EXPECT_EQ(result.handedOver, result.refused + result.poolLost + pending)
        << "refused at once, lost in the pool or still in it";
    for (const auto& channel : collector.channels()) {
        // The agent is gone: each channel ends, a refused one after the Collector recorded why.
        ASSERT_TRUE(channel->waitForClosed(kWaitMs));
        EXPECT_EQ(0, channel->handshake().partsReceived) << "nothing of a handshake went to that Collector";
        ASSERT_NE(nullptr, channel->tls());
        EXPECT_FALSE(channel->tls()->handshakeError().empty());
    }
}

// The HTTP tunnel drops while the agent posts its stream: the agent tunnels in again and goes on.
TEST(CollectorFaultTest, HttpTunnelDropsMidPost) {
    FakeCollector collector(CollectorTransport::kHttpTunnel);
    Rig rig(collector, {"usehttp=true"});
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    const size_t handshakes = completedHandshakes(collector);
    const size_t from = collector.channelCount();
    collector.restart();
    ASSERT_TRUE(collector.waitFor([&] { return completedHandshakes(collector) > handshakes; }, kWaitMs));
    ASSERT_TRUE(waitForStream(collector, from)) << "the event channel is back";
    ASSERT_TRUE(rig.answersCommand(collector));

    expectExactAccounting(rig.finish(), true);
    EXPECT_TRUE(collector.errors().empty());
}

// Bytes the process's allocator has handed out and not taken back (all arenas and mapped chunks): unlike the
// resident size, it does not move with pages the allocator keeps after a free or with the first touch of memory
// that was reserved at start.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap bytes the fake Collector holds for what it received.
size_t collectorHeapBytes(const FakeCollector& collector) {
    size_t bytes = 0;
    for (const auto& channel : collector.channels()) {
        bytes += channel->receivedCapacity();
    }
    return bytes;
}

// Reconnect after reconnect while the stream runs: every round brings every channel back, the accounting
// over all rounds is exact and the agent's heap stays flat (the heap that the test and the fake Collector hold
// for their copies of the stream aside).
TEST(CollectorFaultTest, ManyReconnectsInARow) {
    FakeCollector collector;
    Rig rig(collector);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    size_t before = 0;
    size_t keptBefore = 0;
    for (int round = 0; round < kReconnectRounds; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) {
            before = heapInUse();
            keptBefore = rig.agent().recording().heapBytes() + collectorHeapBytes(collector);
        }
        const size_t handshakes = completedHandshakes(collector);
        const size_t from = collector.channelCount();
        collector.restart();
        ASSERT_TRUE(collector.waitFor([&] { return completedHandshakes(collector) > handshakes; }, kWaitMs));
        ASSERT_TRUE(waitForStream(collector, from));
        if (round % 10 == 9) {
            ASSERT_TRUE(rig.answersCommand(collector));
        }
    }
    ASSERT_TRUE(rig.answersCommand(collector));
    const size_t after = heapInUse();
    const size_t kept = rig.agent().recording().heapBytes() + collectorHeapBytes(collector);
    const long growthKiB = (static_cast<long>(after) - static_cast<long>(before)) / 1024;
    const long keptKiB = (static_cast<long>(kept) - static_cast<long>(keptBefore)) / 1024;
    std::cout << "[ memory     ] " << kReconnectRounds << " reconnects: heap in use grew by " << growthKiB
              << " KiB, of which the test's and the Collector's copies of the stream hold " << keptKiB << " KiB"
              << std::endl;
    if (kMeasureMemory) {
        EXPECT_LT(growthKiB - keptKiB, 4 * 1024) << "the agent's heap stays flat across the reconnects";
    }

    expectExactAccounting(rig.finish(), true);
    EXPECT_TRUE(collector.errors().empty());
}

// Each channel type meets a Collector that answers its handshake with garbage, a negative status, a status
// of 2^31 - 1, or ends it half-way. Every channel comes back once the Collector answers properly. Every
// event channel that completes its handshake also gets garbage the agent never reads.
TEST(CollectorFaultTest, BadHandshakeAnswersOnEachChannelType) {
    FakeCollector collector;
    collector.setBehaviour(agent::Client::kEventSender,
                           std::make_shared<testsupport::ServeBehaviour>([](CollectorChannel& channel) {
                               channel.sendGarbage(512, 5);
                               channel.readUntilClosed();
                           }));
    Rig rig(collector);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, collector));

    const struct {
        const char* name;
        HandshakeScript script;
    } faults[] = {
        {"garbage", HandshakeScript::failing(HandshakeStep::kAnswer2, testsupport::CollectorFault::kGarbage)},
        {"negative answer", HandshakeScript::answering(HandshakeStep::kAnswer2, -1)},
        {"answer 2^31 - 1", HandshakeScript::answering(HandshakeStep::kFinalAnswer, INT32_MAX)},
        {"cut short", HandshakeScript::failing(HandshakeStep::kFinalAnswer, testsupport::CollectorFault::kClose)},
    };
    const int32_t types[] = {testsupport::kInstrumentationChannelType, testsupport::kControlChannelType,
                             agent::Client::kEventSender};
    for (int32_t type : types) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(testing::Message() << "channel type " << type << ", " << fault.name);
            std::shared_ptr<CollectorChannel> current = lastChannelOfType(collector, type);
            ASSERT_NE(nullptr, current);
            collector.queueHandshakeFor(type, fault.script);
            const size_t from = collector.channelCount();
            current->close();
            // The agent gives the faulty channel up and opens another that completes its handshake (the
            // Collector's side of a refused channel may still wait for work: it is closed here).
            ASSERT_TRUE(collector.waitFor(
                [&] {
                    std::vector<std::shared_ptr<CollectorChannel>> ofType;
                    for (const auto& channel : collector.channels()) {
                        if (channel->index() >= from && channel->type() == type) {
                            ofType.push_back(channel);
                        }
                    }
                    return ofType.size() >= 2 && ofType.back()->handshakeDone();
                },
                kWaitMs))
                << describeChannels(collector, type, from);
            std::shared_ptr<CollectorChannel> last = lastChannelOfType(collector, type);
            for (const auto& channel : collector.channels()) {
                if (channel->index() >= from && channel->type() == type && channel != last) {
                    channel->close();
                }
            }
        }
        ASSERT_TRUE(rig.answersCommand(collector));
        ASSERT_TRUE(waitForStream(collector, 0, streamBytes(collector) + 2000)) << "the stream goes on";
    }

    expectExactAccounting(rig.finish(), true);
    expectWholeLastStream(collector, rig.agent().recording());
    EXPECT_TRUE(collector.errors().empty()) << collector.errors().front();
}

}  // namespace
