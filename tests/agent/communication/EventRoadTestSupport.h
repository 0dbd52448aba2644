#pragma once

// The lower half of the event road for tests: a fake Collector, an agent whose instrumentation channel is
// connected to it, a test event channel (type 102) with the non-blocking send strategy, and the event buffer
// pool with short waits. Records written into the pool travel through its thread to the Collector, whose
// event-stream decoder (support/EventStream.h) reads them back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/SendStrategy.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/TestEventChannel.h"
#include "support/TestHelpers.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/NonBlockingSendStrategy.h"

namespace eventroad {

using technology::shared::FixedSizeBufferManager;

// Looks at a condition that nothing signals (state of the pool) every millisecond until it holds; false when
// it still does not after timeoutMs.
inline bool pollUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits of the pool for tests: milliseconds instead of tens of milliseconds and seconds.
inline FixedSizeBufferManager::Timing shortTiming() {
    FixedSizeBufferManager::Timing timing;
    timing.m_sendInterval = 5000;
    timing.m_wait = 2000;
    timing.m_increasedSendInterval = 20000;
    timing.m_increasedWait = 8000;
    timing.m_sampleInterval = 1000;
    timing.m_reconnectInterval = 10000;
    timing.m_shutdownFlush = 3000000;
    return timing;
}

struct RoadSettings {
    int32_t saturationPercent = 80;
    int32_t bufferSize = 96;
    int32_t bufferCount = 64;
    FixedSizeBufferManager::Timing timing = shortTiming();
    // Further agent option items.
    std::vector<std::string> options;
};

// The default settings with count blocks of size bytes.
inline RoadSettings blocksOf(int32_t size, int32_t count) {
    RoadSettings settings;
    settings.bufferSize = size;
    settings.bufferCount = count;
    return settings;
}

class EventRoad {
public:
    explicit EventRoad(const RoadSettings& settings = RoadSettings()) {
        std::vector<std::string> items = {"server=127.0.0.1:" + std::to_string(m_collector.port()),
                                          "agentname=eventroad", "collectorlist=" + m_dir.file("peers"),
                                          "sotimeout=60", "loglevelcon=off"};
        items.insert(items.end(), settings.options.begin(), settings.options.end());
        m_agent.reset(new channeltest::OptionAgent(items));
        agent::InstrumentorClient& instrumentation = m_agent->makeInstrumentation();
        EXPECT_EQ(0, instrumentation.connect(agent::Client::kReasonRegister))
            << instrumentation.getLastError().what();
        m_channel.reset(new testsupport::TestEventChannel(&m_agent->agent(), &m_agent->configuration()));
        m_strategy.reset(new technology::shared::NonBlockingSendStrategy(m_channel.get()));
        m_channel->setSendStrategy(m_strategy.get());
        m_pool.reset(new FixedSizeBufferManager(&m_agent->agent(), m_strategy.get(), settings.saturationPercent,
                                                settings.bufferSize, settings.bufferCount));
        m_pool->setTiming(settings.timing);
    }
    ~EventRoad() {
        m_pool.reset();
        if (m_channel) {
            m_channel->logOff(false);
        }
        m_channel.reset();
        m_strategy.reset();
        m_agent.reset();
        m_collector.stop();
    }
    EventRoad(const EventRoad&) = delete;
    EventRoad& operator=(const EventRoad&) = delete;

    // Connects the event channel and starts the pool's thread.
    void start() {
        ASSERT_EQ(0, m_channel->connectChannel()) << m_channel->getLastError().what();
        m_pool->start();
    }

    // What the instrumentation side does when it finds the Collector gone (EventSender::abortEventChannel):
    // the event channel is shut down and the pool's thread, which may sleep with nothing to send, is woken.
    void cutOff() {
        m_channel->cutOff();
        m_pool->wake();
    }

    testsupport::FakeCollector& collector() { return m_collector; }
    FixedSizeBufferManager& pool() { return *m_pool; }
    testsupport::TestEventChannel& channel() { return *m_channel; }
    channeltest::OptionAgent& agent() { return *m_agent; }

    // A head for a record of type with the type written, as the event sender starts every record.
    agent::communication::EventBuffer* begin(int32_t type) {
        agent::communication::EventBuffer* head = m_pool->requestBuffer(type);
        if (head != nullptr) {
            head->putInt(type);
        }
        return head;
    }

    // Everything the Collector received on the nth event channel (0: the first) after its handshake.
    std::string received(size_t nth = 0) const {
        auto channel = m_collector.waitForChannelOfType(agent::Client::kEventSender, nth, 0);
        return channel ? channel->receivedAfterHandshake() : std::string();
    }
    // Everything received on all event channels so far, in channel order.
    std::string receivedOnAll() const {
        std::string all;
        for (size_t nth = 0;; ++nth) {
            auto channel = m_collector.waitForChannelOfType(agent::Client::kEventSender, nth, 0);
            if (!channel) {
                return all;
            }
            all += channel->receivedAfterHandshake();
        }
    }
    // The complete records received so far on the nth event channel.
    std::vector<testsupport::EventRecord> records(size_t nth = 0) const {
        size_t consumed = 0;
        return testsupport::decodeEventStream(received(nth), false, &consumed);
    }
    // Waits until the nth event channel carries at least n complete records.
    bool waitForRecords(size_t n, size_t nth = 0, int timeoutMs = 30000) const {
        return m_collector.waitFor([&] { return records(nth).size() >= n; }, timeoutMs);
    }
    // Waits until the pool's free ring holds every block again.
    bool waitForAllBlocksFree(int timeoutMs = 30000) const {
        return pollUntil([&] { return m_pool->getFreeCount() == m_pool->getBufferCount(); }, timeoutMs);
    }

private:
    testsupport::TempDir m_dir;
    testsupport::FakeCollector m_collector;
    std::unique_ptr<channeltest::OptionAgent> m_agent;
    std::unique_ptr<testsupport::TestEventChannel> m_channel;
    std::unique_ptr<technology::shared::NonBlockingSendStrategy> m_strategy;
    std::unique_ptr<FixedSizeBufferManager> m_pool;
};

// A send strategy without a network: keeps every byte the pool sends; connected until told otherwise.
class KeepingStrategy : public agent::communication::SendStrategy {
public:
    KeepingStrategy() : SendStrategy(nullptr) {}
    bool isConnected() override { return m_connected.load(); }
    int32_t send(agent::communication::AbstractByteBuffer& buffer) override {
        const uint32_t n = buffer.remaining();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes.append(reinterpret_cast<const char*>(buffer.array() + buffer.position()), n);
        }
        buffer.clear();
        return static_cast<int32_t>(n);
    }
    void setConnected(bool connected) { m_connected.store(connected); }
    // Makes room for bytes up front: sends up to them allocate nothing, so that a child forked while the
    // pool's thread sends never finds the allocator held by a thread it does not have.
    void reserve(size_t bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.reserve(bytes);
    }
    // In a forked child: the lock may have been held by a thread of the parent.
    void makeLockAnewInChild() { new (&m_mutex) std::mutex(); }
    std::string bytes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_bytes;
    std::atomic<bool> m_connected{true};
};

// The pool with its thread and a keeping strategy, no Collector: for tests that drive many producer threads.
class LocalRoad {
public:
    explicit LocalRoad(const RoadSettings& settings = RoadSettings())
        : m_agent({"agentname=localroad", "loglevelcon=off"}),
          m_pool(new FixedSizeBufferManager(&m_agent.agent(), &m_strategy, settings.saturationPercent,
                                            settings.bufferSize, settings.bufferCount)) {
        m_pool->setTiming(settings.timing);
    }
    ~LocalRoad() { m_pool.reset(); }
    LocalRoad(const LocalRoad&) = delete;
    LocalRoad& operator=(const LocalRoad&) = delete;

    void start() { m_pool->start(); }
    FixedSizeBufferManager& pool() { return *m_pool; }
    KeepingStrategy& strategy() { return m_strategy; }
    channeltest::OptionAgent& agent() { return m_agent; }
    // A head for a record of type with the type written.
    agent::communication::EventBuffer* begin(int32_t type) {
        agent::communication::EventBuffer* head = m_pool->requestBuffer(type);
        if (head != nullptr) {
            head->putInt(type);
        }
        return head;
    }
    std::vector<testsupport::EventRecord> records() const {
        size_t consumed = 0;
        return testsupport::decodeEventStream(m_strategy.bytes(), false, &consumed);
    }
    bool waitForRecords(size_t n, int timeoutMs = 20000) const {
        return pollUntil([&] { return records().size() >= n; }, timeoutMs);
    }
    bool waitForAllBlocksFree(int timeoutMs = 20000) const {
        return pollUntil([&] { return m_pool->getFreeCount() == m_pool->getBufferCount(); }, timeoutMs);
    }
    // Waits until every block is free and the pool's thread sleeps with nothing left to do, so that the
    // blocks it freed are where a request finds them: the thread counts blocks as free a moment before it
    // puts them back (on their producer's stack or the stock), and a request in between takes another block.
    bool waitUntilAtRest(int timeoutMs = 20000) const {
        return pollUntil(
            [&] { return m_pool->getFreeCount() == m_pool->getBufferCount() && m_pool->isSleeping(); },
            timeoutMs);
    }
    // Takes blocks on the calling thread until the pool refuses one, reverts them all and returns how many
    // it got: every free block is within reach when this is the count.
    uint32_t takeEveryBlock() {
        std::vector<agent::communication::EventBuffer*> taken;
        for (;;) {
            agent::communication::EventBuffer* head = m_pool->requestBuffer(1);
            if (head == nullptr) {
                break;
            }
            taken.push_back(head);
        }
        for (agent::communication::EventBuffer* head : taken) {
            m_pool->revertBuffer(head);
        }
        return static_cast<uint32_t>(taken.size());
    }

private:
    channeltest::OptionAgent m_agent;
    KeepingStrategy m_strategy;
    std::unique_ptr<FixedSizeBufferManager> m_pool;
};

}  // namespace eventroad
