// A kit application against a Collector that accepts and then never lets an exchange finish: it stays silent,
// drips its answers one byte every 1.5 s, or holds an answer back for 40 s, on each exchange of the agent's
// start (the load-balancing request, the handshakes of the instrumentation, event and control channels). The
// agent keeps its own time-outs at their defaults (30 s socket time-out, 10 s connect time-out); only its
// start-up wait is the application's. getZIZ gives up within that wait, application threads calling the kit
// meanwhile return at once, and releaseZIZ ends within 5 seconds whatever the channels are doing. Loading the
// core is process-wide, hence this binary of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "technology/sdk/KitTestSupport.h"

using testsupport::CollectorFault;
using testsupport::FaultTiming;

namespace {

using testsupport::secondsSince;

// The application's start-up wait (the kit's "wait" argument), and the bounds the test holds the agent to:
// a start that gives up after its wait, kit calls that do not wait for the network, and a release within the
// 5 seconds every stop has. Every fault of the Collector lasts beyond the 30 s socket time-out that ends an
// exchange at the latest, and a held registration lasts 8 s: each bound lies well below what waiting for the
// network would take, and leaves a loaded machine, which may keep the agent's threads from running for many
// seconds, room above what the agent itself allows.
constexpr int kWaitSeconds = 2;
constexpr int kFaultHoldMs = 40000;
constexpr double kStartBound = kWaitSeconds + 18.0;
constexpr double kCallBound = 5.0;
constexpr double kStopBound = 5.0 + 10.0;
constexpr int kCallers = 4;

const char* faultName(CollectorFault fault) {
    switch (fault) {
        case CollectorFault::kSilent:
            return "silent";
        case CollectorFault::kDrip:
            return "dripping";
        case CollectorFault::kHold:
            return "holding an answer";
        default:
            return "?";
    }
}

const char* exchangeName(int32_t type) {
    switch (type) {
        case testsupport::kLoadBalancingChannelType:
            return "load balancing";
        case 101:
            return "instrumentation handshake";
        case 102:
            return "event channel handshake";
        case 103:
            return "control channel handshake";
        default:
            return "?";
    }
}

// The kit's arguments with the defaults of every time-out: only the start-up wait is set.
class DefaultArguments : public testsupport::AgentArguments {
public:
    DefaultArguments(int port, const testsupport::TempDir& dir)
        : AgentArguments(port, dir, {"wait=" + std::to_string(kWaitSeconds)}, TimeOuts::kDefault) {}
};

// Application threads calling the kit until stopped: a known method (and new ones when asked to) and a path
// around it. Keeps the longest call.
class Callers {
public:
    Callers(QvZIZTable4* table, int32_t knownId, bool newMethods = true) : m_newMethods(newMethods) {
        for (int i = 0; i < kCallers; ++i) {
            m_threads.emplace_back([this, table, knownId, i] { run(table, knownId, i); });
        }
    }
    ~Callers() { stop(); }
    void stop() {
        m_stop.store(true);
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    double longest() const { return m_longestMicros.load() / 1e6; }
    // Waits until the threads made n calls in all; false after timeoutMs.
    bool waitForCalls(int n, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_called.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_calls.load() >= n; });
    }

private:
    template <typename Call>
    void timed(Call call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const int64_t micros =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        int64_t seen = m_longestMicros.load();
        while (micros > seen && !m_longestMicros.compare_exchange_weak(seen, micros)) {
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.fetch_add(1);
        }
        m_called.notify_all();
    }

    void run(QvZIZTable4* t, int32_t knownId, int index) {
        const QvZIZHandle h = t->agent;
        for (int n = 0; !m_stop.load(); ++n) {
            if (m_newMethods) {
                const std::string name = "fresh" + std::to_string(index) + "_" + std::to_string(n);
                timed([&] { t->getMethodId.artificial(h, name.c_str(), "hang.c", n, "native", 0); });
            }
            timed([&] { t->getMethodId.artificial(h, "known", "hang.c", 1, "native", 0); });
            int32_t serial = -1;
            timed([&] { serial = t->getSerialNo(h, knownId, 1); });
            timed([&] { t->enter(h, knownId, serial); });
            timed([&] { t->exit(h, knownId, serial); });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const bool m_newMethods;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_longestMicros{0};
    std::atomic<int> m_calls{0};
    std::mutex m_mutex;
    std::condition_variable m_called;
    std::vector<std::thread> m_threads;
};

struct Case {
    int32_t exchange;
    CollectorFault fault;
};

class KitHangTest : public ::testing::TestWithParam<Case> {};

TEST_P(KitHangTest, StartGivesUpWithinItsWaitCallsDoNotWaitAndReleaseIsPrompt) {
    const Case c = GetParam();
    SCOPED_TRACE(std::string(exchangeName(c.exchange)) + ", " + faultName(c.fault));
    static kittest::Core core;
    ASSERT_TRUE(core.isComplete()) << dlerror();
    core.setWaitConsumed(0);

    kittest::Collector peer;
    testsupport::FakeCollector& collector = peer.collector();
    // The Collector's own reads wait longer than anything the agent may do here.
    collector.setReadTimeout(120000);
    FaultTiming timing;  // a byte every 1.5 s
    timing.holdMs = kFaultHoldMs;
    testsupport::failStartExchange(collector, c.exchange, c.fault, timing);
    testsupport::TempDir dir;
    DefaultArguments arguments(collector.port(), dir);

    const auto start = std::chrono::steady_clock::now();
    void* table = core.get(QV_ZIZ_VERSION_60300, arguments.count(), arguments.vector());
    const double started = secondsSince(start);
    EXPECT_LT(started, kStartBound) << "getZIZ waited longer than its start-up wait";
    ASSERT_NE(nullptr, table) << "a start that could not reach the Collector still gives a table";
    ASSERT_NE(nullptr, collector.waitForChannelOfType(c.exchange, 0, 30000)) << "the faulty exchange was reached";

    QvZIZTable4* t = static_cast<QvZIZTable4*>(table);
    const int32_t known = t->getMethodId.artificial(t->agent, "known", "hang.c", 1, "native", 0);
    double callersLongest = 0;
    {
        Callers callers(t, known);
        ASSERT_TRUE(callers.waitForCalls(200, 20000))
            << "the application's threads got through their calls";
        callers.stop();
        EXPECT_LT(callers.longest(), kCallBound) << "a kit call waited for the network";
        callersLongest = callers.longest();
    }

    const auto stop = std::chrono::steady_clock::now();
    core.release(table);
    const double stopped = secondsSince(stop);
    EXPECT_LT(stopped, kStopBound) << "releaseZIZ waited for the Collector";
    std::cout << "[ seconds    ] start " << started << ", longest kit call " << callersLongest << ", release "
              << stopped << std::endl;
}

// The Collector holds back its answer to one method registration (request 24) for 8 s: the registering thread
// waits for its own exchange, and no longer; threads asking for methods known before, entering and leaving
// them, do not wait at all; the method reaches the Collector once.
TEST(KitHangTest, AHeldRegistrationHoldsUpOnlyTheRegisteringThread) {
    static kittest::Core core;
    ASSERT_TRUE(core.isComplete()) << dlerror();
    core.setWaitConsumed(0);
    kittest::Collector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    testsupport::TempDir dir;
    DefaultArguments arguments(collector.port(), dir);
    void* table = core.get(QV_ZIZ_VERSION_60300, arguments.count(), arguments.vector());
    ASSERT_NE(nullptr, table);
    QvZIZTable4* t = static_cast<QvZIZTable4*>(table);
    const int32_t known = t->getMethodId.artificial(t->agent, "known", "hang.c", 1, "native", 0);
    ASSERT_EQ(1, known) << "the agent is active";
    // A first path through the known method registers its return type: from here on it is known whole.
    const int32_t serial = t->getSerialNo(t->agent, known, 1);
    t->enter(t->agent, known, serial);
    t->exit(t->agent, known, serial);
    ASSERT_TRUE(peer.instrumentation().waitForRequests(collector, kittest::kRequestRegisterReturnType, 1));

    constexpr int kHoldMs = 8000;
    peer.instrumentation().holdNext(kittest::kRequestRegisterTransformation, kHoldMs);
    std::atomic<int32_t> freshId{0};
    double registered = 0;
    std::thread registering([&] {
        const auto start = std::chrono::steady_clock::now();
        freshId.store(t->getMethodId.artificial(t->agent, "fresh", "hang.c", 2, "native", 0));
        registered = secondsSince(start);
    });
    ASSERT_TRUE(collector.waitFor([&] { return peer.instrumentation().heldAnswers() >= 1; }, 20000))
        << "the registration waits for its answer";
    {
        Callers callers(t, known, false);
        EXPECT_TRUE(callers.waitForCalls(200, 20000)) << "the other threads got through their calls";
        EXPECT_EQ(0, freshId.load()) << "while the registration still waited";
        callers.stop();
        EXPECT_LT(callers.longest(), kCallBound) << "a kit call waited for the held registration";
        std::cout << "[ seconds    ] longest call of the other threads " << callers.longest() << std::endl;
    }
    registering.join();
    EXPECT_EQ(known + 1, freshId.load());
    EXPECT_GE(registered, kHoldMs / 1000.0 - 1.0) << "the registering thread waited for its exchange";
    EXPECT_LT(registered, kHoldMs / 1000.0 + 15.0) << "and for nothing else";
    size_t freshRequests = 0;
    for (const auto& request : peer.instrumentation().requests(kittest::kRequestRegisterTransformation)) {
        if (!request.texts.empty() && request.texts[0].bytes == "fresh") {
            ++freshRequests;
        }
    }
    EXPECT_EQ(1u, freshRequests);
    const auto stop = std::chrono::steady_clock::now();
    core.release(table);
    EXPECT_LT(secondsSince(stop), kStopBound);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (int32_t exchange : {testsupport::kLoadBalancingChannelType, 101, 102, 103}) {
        for (CollectorFault fault : {CollectorFault::kSilent, CollectorFault::kDrip, CollectorFault::kHold}) {
            cases.push_back({exchange, fault});
        }
    }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::string(exchangeName(info.param.exchange)) + "_" + faultName(info.param.fault);
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(EveryStartExchange, KitHangTest, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
