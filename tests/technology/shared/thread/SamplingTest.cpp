#include "technology/shared/thread/Sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/DumpChannelTestSupport.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/SamplingEvents.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/thread/MethodMap.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "technology/shared/thread/Slice.h"
#include "util/Counter.h"

using technology::shared::SharedEventSender;
using technology::shared::thread::Sampling;
using technology::shared::thread::SamplingInterface;
using technology::shared::thread::Slice;
using technology::shared::thread::TransactionEntry;

namespace {

// Method ids of the test's virtual machine: method m of the script is id m * kIdFactor, named "m<m>" in
// class "C<m>".
constexpr int64_t kIdFactor = 1000003;

std::vector<int64_t> idsOf(const std::vector<int>& methods) {
    std::vector<int64_t> ids;
    for (int method : methods) {
        ids.push_back(method * kIdFactor);
    }
    return ids;
}

std::vector<std::string> namesOf(const std::vector<int>& methods) {
    std::vector<std::string> names;
    for (int method : methods) {
        names.push_back("C" + std::to_string(method) + ".m" + std::to_string(method));
    }
    return names;
}

// A back-end of the test: stacks come from a script the test changes at any time; threads and methods are
// announced through the event sender as a virtual-machine back-end does. Everything it sees is recorded.
class ScriptedBackEnd : public SamplingInterface {
public:
    struct ScriptedThread {
        std::string name;
        const char* group = "main";
        std::vector<int> stack;
        int8_t state = 2;
        int32_t cpuMillis = 0;
    };

    ScriptedBackEnd(Sampling* sampling, agent::communication::EventSender* sender, int32_t maxFrames = 64)
        : SamplingInterface(sampling, maxFrames), m_sender(sender) {}

    // ---- the script (test thread)
    void setThread(int32_t key, const ScriptedThread& thread) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads[key] = thread;
    }
    void removeThread(int32_t key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.erase(key);
    }
    // The stack of the thread whose handle is handle (transactions).
    void setHandleStack(intptr_t handle, const std::vector<int>& stack) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handleStacks[handle] = stack;
    }
    // The handle getCurrentThread answers next.
    void setCurrentHandle(intptr_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentHandle = handle;
    }
    void setCaptureNanos(int64_t nanos) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captureNanos = nanos;
    }
    // Runs once, on the sampling thread, in the next transaction capture.
    void onNextCapture(std::function<void()> action) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onCapture = std::move(action);
    }

    // ---- what happened (any thread)
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        // Woken by every change; conditions on the engine's own state are looked at every few milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }
    std::mutex& mutex() { return m_mutex; }
    std::map<intptr_t, int> m_released;
    int m_transactionPasses = 0;
    int m_ambientPasses = 0;
    int64_t m_firstTransactionCycle = -1;
    int64_t m_firstAmbientCycle = -1;
    int m_cacheClears = 0;
    bool m_attached = false;
    bool m_detached = false;

    // ---- SamplingInterface
    bool attachSamplingThread() override {
        notify([&] { m_attached = true; });
        return true;
    }
    void detachSamplingThread() override {
        notify([&] { m_detached = true; });
    }
    intptr_t getCurrentThread(JNIEnv*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_currentHandle;
    }
    void releaseThread(intptr_t thread, JNIEnv*) override {
        notify([&] { ++m_released[thread]; });
    }
    void sampleAllThreads() override {
        std::map<int32_t, ScriptedThread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads = m_threads;
        }
        for (const auto& thread : threads) {
            getSampling()->registerThread(thread.first, thread.first + 0x1000);
            Slice* slice = getSampling()->getThreadSlice(thread.first);
            const std::vector<int64_t> ids = idsOf(thread.second.stack);
            if (!slice->update(ids.data(), 0, static_cast<int32_t>(ids.size()), thread.second.state,
                               getSampling()->getMethodMap())) {
                break;
            }
            slice->setCpuTime(thread.second.cpuMillis);
        }
        const int64_t cycle = getSampling()->getWaitedCycles();
        notify([&] {
            ++m_ambientPasses;
            if (m_firstAmbientCycle < 0) {
                m_firstAmbientCycle = cycle;
            }
        });
    }
    void sampleTransactionThreads(int32_t count, const TransactionEntry* entries) override {
        std::function<void()> action;
        std::map<intptr_t, std::vector<int>> stacks;
        int64_t nanos = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            action.swap(m_onCapture);
            stacks = m_handleStacks;
            nanos = m_captureNanos;
        }
        if (action) {
            action();
        }
        for (int32_t i = 0; i < count; ++i) {
            Slice* slice = getSampling()->getTransactionSlice(entries[i]);
            const std::vector<int64_t> ids = idsOf(stacks[entries[i].m_thread]);
            if (!slice->update(ids.data(), 0, static_cast<int32_t>(ids.size()), 2,
                               getSampling()->getMethodMap())) {
                break;
            }
            getSampling()->recordSampleDuration(nanos);
        }
        const int64_t cycle = getSampling()->getWaitedCycles();
        notify([&] {
            ++m_transactionPasses;
            if (m_firstTransactionCycle < 0) {
                m_firstTransactionCycle = cycle;
            }
        });
    }
    bool sendThreadInfo(int32_t threadKey, intptr_t) override {
        std::string name;
        const char* group = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_threads.find(threadKey);
            if (found != m_threads.end()) {
                name = found->second.name;
                group = found->second.group;
            }
        }
        return m_sender != nullptr && m_sender->sendThreadInfo(-1, threadKey, name.c_str(), group);
    }
    bool getMethodInfo(int64_t methodId, int32_t index, JNIEnv*) override {
        const std::string method = std::to_string(methodId / kIdFactor);
        return m_sender != nullptr &&
               m_sender->sendMethodId(-1, index, 1, ("m" + method).c_str(), "()V", ("C" + method).c_str());
    }
    void clearMethodCache() override {
        notify([&] { ++m_cacheClears; });
    }
    bool isSimpleMode() override { return m_simple; }
    void sampleOnce(agent::BaseAgent*) override {
        notify([&] { ++m_simpleSamples; });
    }

    bool m_simple = false;
    int m_simpleSamples = 0;

private:
    template <typename F>
    void notify(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    agent::communication::EventSender* m_sender;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int32_t, ScriptedThread> m_threads;
    std::map<intptr_t, std::vector<int>> m_handleStacks;
    intptr_t m_currentHandle = 0;
    int64_t m_captureNanos = 0;
    std::function<void()> m_onCapture;
};

// An engine with its scripted back-end against the fake Collector (through the shared event sender); a base
// wait of one millisecond keeps every countdown short.
class SamplingTest : public ::testing::Test {
protected:
    static constexpr int64_t kBaseWait = 1000;

    void start(std::vector<std::string> options = {}, bool connect = true) {
        sendertest::SenderSettings settings;
        settings.options = std::move(options);
        m_road.reset(new sendertest::SenderRoad<SharedEventSender>(settings));
        if (connect) {
            m_road->agent()->setEventSender(&m_road->sender());
            m_road->connect();
        }
        m_sampling.reset(new Sampling(&m_road->agent().agent(), [this] { return m_initialized.load(); }));
        Sampling::Timing timing;
        timing.m_baseWait = kBaseWait;
        timing.m_clearRetryWait = 1000;
        m_sampling->setTiming(timing);
        m_backEnd.reset(new ScriptedBackEnd(m_sampling.get(), connect ? &m_road->sender() : nullptr));
        m_sampling->setSamplingInterface(m_backEnd.get());
    }
    void TearDown() override {
        m_sampling.reset();
        m_backEnd.reset();
        if (m_road) {
            m_road->agent()->setEventSender(nullptr);
        }
        m_road.reset();
    }

    // The Collector's view of everything received so far.
    testsupport::SamplingReplay replay() {
        testsupport::SamplingReplay replay;
        replay.play(m_road->records());
        return replay;
    }
    bool waitForReplay(const std::function<bool(const testsupport::SamplingReplay&)>& condition) {
        return m_road->collector().waitFor([&] { return condition(replay()); }, 10000);
    }
    bool addTransaction(int32_t tagId, intptr_t handle) {
        m_backEnd->setCurrentHandle(handle);
        return m_sampling->addTransaction(tagId, nullptr);
    }
    int released(intptr_t handle) {
        std::lock_guard<std::mutex> lock(m_backEnd->mutex());
        return m_backEnd->m_released[handle];
    }

    std::atomic<bool> m_initialized{true};
    std::unique_ptr<sendertest::SenderRoad<SharedEventSender>> m_road;
    std::unique_ptr<Sampling> m_sampling;
    std::unique_ptr<ScriptedBackEnd> m_backEnd;
};

TEST_F(SamplingTest, TransactionStacksTravelAsDeltasOfAnnouncedIndices) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    m_backEnd->setHandleStack(11, {1, 2, 3, 4});
    m_backEnd->setHandleStack(12, {1, 5});
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(addTransaction(102, 12));
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) {
        return r.stack(false, 101).size() == 4 && r.stack(false, 102).size() == 2;
    }));
    // Only the leaf changes: the next capture keeps three frames and sends one.
    m_backEnd->setHandleStack(11, {1, 2, 3, 6});
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) {
        return r.stack(false, 101) == namesOf({1, 2, 3, 6});
    }));
    testsupport::SamplingReplay r = replay();
    EXPECT_EQ(std::vector<std::string>(), r.errors());
    EXPECT_EQ(namesOf({1, 5}), r.stack(false, 102));
    // Each capture is one event: the first one carries the whole stack, an unchanged one no frame at all,
    // the changed one the leaf only.
    std::vector<std::pair<int, int>> shapes;  // unchanged and new frames of the events of transaction 101
    for (const testsupport::SamplingEvent& event : r.events()) {
        EXPECT_EQ(2, event.state);
        if (event.id == 101) {
            shapes.push_back({event.unchangedFrames, static_cast<int>(event.newFrames.size())});
        }
    }
    ASSERT_FALSE(shapes.empty());
    EXPECT_EQ(std::make_pair(0, 4), shapes.front());
    EXPECT_EQ(1, std::count(shapes.begin(), shapes.end(), std::make_pair(3, 1)));
    EXPECT_EQ(shapes.size() - 2,
              static_cast<size_t>(std::count(shapes.begin(), shapes.end(), std::make_pair(4, 0))));
    for (size_t i = 1; i < r.events().size(); ++i) {
        EXPECT_GE(r.events()[i].tick, r.events()[i - 1].tick);
    }
    // Every method announced once, with its name.
    EXPECT_EQ(6u, r.methodIds().size());
}

// With room for six indices, a stack of four new methods runs the map full: the reset goes out, the capture
// is dropped, and the next capture re-announces what it uses. The Collector never meets an unknown index and
// rebuilds every stack.
TEST_F(SamplingTest, EveryIndexIsAnnouncedBeforeUseAlsoAcrossMapResets) {
    start({"maxsamplingmethodtablesize=6"});
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    m_backEnd->setHandleStack(11, {1, 2, 3, 4});
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(
        waitForReplay([](const testsupport::SamplingReplay& r) { return r.stack(false, 101).size() == 4; }));
    m_backEnd->setHandleStack(11, {1, 2, 7, 8, 9});
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) {
        return r.resets() >= 1 && r.stack(false, 101) == namesOf({1, 2, 7, 8, 9});
    }));
    // The Collector's request to clear the cache: another reset, and the same stack is announced and sent
    // whole again.
    const size_t events = replay().events().size();
    m_sampling->clearTransactionSamplingCache();
    m_backEnd->setHandleStack(11, {1, 2, 7, 8, 10});
    ASSERT_TRUE(waitForReplay([&](const testsupport::SamplingReplay& r) {
        return r.resets() >= 2 && r.events().size() > events &&
               r.stack(false, 101) == namesOf({1, 2, 7, 8, 10});
    }));
    testsupport::SamplingReplay r = replay();
    EXPECT_EQ(std::vector<std::string>(), r.errors());
    {
        std::lock_guard<std::mutex> lock(m_backEnd->mutex());
        EXPECT_GE(m_backEnd->m_cacheClears, 2);
    }
}

TEST_F(SamplingTest, AmbientSamplingAnnouncesThreadsAndStopsWithOneMarker) {
    start();
    m_backEnd->setThread(7, {"worker-7", "pool", {1, 2}, 2, 15});
    m_backEnd->setThread(8, {"worker-8", nullptr, {1, 3, 4}, -1, 0});
    m_sampling->startAmbientSampling(static_cast<int32_t>(2 * kBaseWait));
    m_sampling->startSamplingThread();
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) {
        return r.stack(true, 7).size() == 2 && r.stack(true, 8).size() == 3;
    }));
    m_backEnd->setThread(7, {"worker-7", "pool", {1, 2, 5}, 2, 25});
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) {
        return r.stack(true, 7) == namesOf({1, 2, 5});
    }));
    testsupport::SamplingReplay r = replay();
    EXPECT_EQ(std::vector<std::string>(), r.errors());
    EXPECT_EQ(namesOf({1, 3, 4}), r.stack(true, 8));
    bool sawStateFF = false;
    for (const auto& event : r.events()) {
        if (event.id == 8) {
            sawStateFF = sawStateFF || event.state == 0xff;
        }
        if (event.id == 7 && event.newFrames.size() == 1) {
            EXPECT_EQ(2, event.unchangedFrames);
            EXPECT_EQ(25, event.cpuTime);
        }
    }
    EXPECT_TRUE(sawStateFF);
    ASSERT_GE(r.threadInfos().size(), 2u);
    EXPECT_EQ("worker-7", r.threadInfos()[0].name.bytes);
    EXPECT_EQ("pool", r.threadInfos()[0].group.bytes);
    EXPECT_TRUE(r.threadInfos()[1].group.isNull);

    m_sampling->stopAmbientSampling();
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) { return r.ambientStopped() == 1; }));
    const size_t infos = replay().threadInfos().size();
    // Switched on again: every thread is announced again and sends its whole stack.
    m_sampling->startAmbientSampling(static_cast<int32_t>(2 * kBaseWait));
    ASSERT_TRUE(waitForReplay(
        [&](const testsupport::SamplingReplay& r) { return r.threadInfos().size() >= infos + 2; }));
    m_sampling->stopSamplingThread();
    r = replay();
    EXPECT_EQ(1, r.ambientStopped());
    EXPECT_EQ(std::vector<std::string>(), r.errors());
}

TEST_F(SamplingTest, TheFirstPassesComeAfterThreeAndFifteenBaseWaits) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startAmbientSampling(static_cast<int32_t>(1000 * kBaseWait));
    m_backEnd->setHandleStack(11, {1});
    m_sampling->startSamplingThread();
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_ambientPasses > 0; }));
    std::lock_guard<std::mutex> lock(m_backEnd->mutex());
    EXPECT_EQ(15, m_backEnd->m_firstAmbientCycle);
    // The transaction was registered right after the start: it is met at the first transaction pass at the
    // latest, which follows after 3 waits, then after 5 without a recorded capture time.
    EXPECT_GE(m_backEnd->m_firstTransactionCycle, 3);
    EXPECT_EQ(0, (m_backEnd->m_firstTransactionCycle - 3) % 5);
}

TEST_F(SamplingTest, NothingIsCapturedBeforeTheAgentIsInitialized) {
    m_initialized = false;
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startAmbientSampling(static_cast<int32_t>(kBaseWait));
    m_backEnd->setThread(7, {"worker-7", "pool", {1}, 2, 0});
    m_sampling->startSamplingThread();
    EXPECT_FALSE(addTransaction(101, 11));
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_sampling->getWaitedCycles() > 200; }));
    {
        std::lock_guard<std::mutex> lock(m_backEnd->mutex());
        EXPECT_EQ(0, m_backEnd->m_ambientPasses);
    }
    m_initialized = true;
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_ambientPasses > 0; }));
}

TEST_F(SamplingTest, TheTableHoldsFiveHundredElevenTransactionsAndReleasesEveryHandleOnce) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    for (int32_t i = 0; i < Sampling::kMaxTransactions; ++i) {
        ASSERT_TRUE(addTransaction(1000 + i, 5000 + i)) << i;
    }
    EXPECT_FALSE(addTransaction(9999, 9999));
    EXPECT_EQ(1, released(9999));
    EXPECT_EQ(Sampling::kMaxTransactions, m_sampling->getTransactionCount());
    m_sampling->stopSamplingThread();
    // Stopped: the table is kept, and a removal still takes its entry out and hands its thread back once,
    // also one the stopped sampling thread had taken into its passes.
    m_sampling->removeTransaction(1000, nullptr);
    EXPECT_EQ(Sampling::kMaxTransactions - 1, m_sampling->getTransactionCount());
    EXPECT_EQ(1, released(5000));
    for (int32_t i = 1; i < Sampling::kMaxTransactions; ++i) {
        m_sampling->removeTransaction(1000 + i, nullptr);
    }
    EXPECT_EQ(0, m_sampling->getTransactionCount());
    for (int32_t i = 0; i < Sampling::kMaxTransactions; ++i) {
        ASSERT_EQ(1, released(5000 + i)) << i;
    }
}

// Transactions end whatever the Collector switched: while transaction sampling is off their removals take
// them out of the table, and each thread is handed back once (by the sampling thread for those it had taken
// into its passes). Toggling with transactions in flight never fills the table.
TEST_F(SamplingTest, TransactionsThatEndWhileSamplingIsOffLeaveTheTable) {
    start();
    m_sampling->startSamplingThread();
    constexpr int32_t kInFlight = 100;
    intptr_t next = 1;
    std::vector<intptr_t> handles;
    for (int toggle = 0; toggle < 6; ++toggle) {
        SCOPED_TRACE(toggle);
        m_sampling->startTransactionSampling(10, 600000000);
        int passes = 0;
        {
            std::lock_guard<std::mutex> lock(m_backEnd->mutex());
            passes = m_backEnd->m_transactionPasses;
        }
        for (int32_t i = 0; i < kInFlight; ++i) {
            handles.push_back(next);
            ASSERT_TRUE(addTransaction(static_cast<int32_t>(next), next));
            ++next;
        }
        // Two passes after the last registration: the sampling thread holds every one of them.
        ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_transactionPasses >= passes + 2; }));
        m_sampling->stopTransactionSampling();
        for (intptr_t handle = next - kInFlight; handle < next; ++handle) {
            m_sampling->removeTransaction(static_cast<int32_t>(handle), nullptr);
        }
        EXPECT_EQ(0, m_sampling->getTransactionCount());
    }
    m_sampling->startTransactionSampling(10, 600000000);
    ASSERT_TRUE(m_backEnd->waitFor([&] {
        for (intptr_t handle : handles) {
            if (m_backEnd->m_released[handle] != 1) {
                return false;
            }
        }
        return true;
    }));
    m_sampling->stopSamplingThread();
    for (intptr_t handle : handles) {
        ASSERT_EQ(1, released(handle)) << handle;
    }
}

// A tag id that ends and is registered again on another thread before the sampling thread looked is a new
// transaction: the old thread is handed back, and the captures are those of the new thread.
TEST_F(SamplingTest, ATagIdRegisteredAgainOnAnotherThreadIsANewTransaction) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_backEnd->setHandleStack(11, {1, 2});
    m_backEnd->setHandleStack(21, {3});
    // The re-registration runs on the sampling thread inside the first capture (of 101 on thread 11):
    // between two snapshots for sure.
    m_backEnd->onNextCapture([&] {
        m_sampling->removeTransaction(101, nullptr);
        addTransaction(101, 21);
    });
    m_sampling->startSamplingThread();
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(waitForReplay([](const testsupport::SamplingReplay& r) { return r.stack(false, 101) == namesOf({3}); }));
    EXPECT_EQ(1, released(11));
    EXPECT_EQ(0, released(21));
    m_sampling->removeTransaction(101, nullptr);
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_released[21] == 1; }));
    m_sampling->stopSamplingThread();
    EXPECT_EQ(1, released(11));
    EXPECT_EQ(1, released(21));
}

TEST_F(SamplingTest, RemovalsReleaseThreadsOnceWhetherTheSamplingThreadHoldsThemOrNot) {
    start({}, false);  // no event channel: no pass ever runs, the snapshot is what matters
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(addTransaction(101, 12));  // the same tag twice: two entries
    ASSERT_TRUE(addTransaction(102, 13));
    m_sampling->removeTransaction(101, nullptr);  // the first of the two
    EXPECT_EQ(1, released(11));
    EXPECT_EQ(0, released(12));
    m_sampling->removeTransaction(555, nullptr);  // not registered: nothing released
    EXPECT_EQ(2, m_sampling->getTransactionCount());
    m_sampling->removeTransaction(101, nullptr);
    m_sampling->removeTransaction(102, nullptr);
    EXPECT_EQ(1, released(12));
    EXPECT_EQ(1, released(13));
    EXPECT_EQ(0, m_sampling->getTransactionCount());
}

TEST_F(SamplingTest, TransactionsTakenIntoAPassAreReleasedByTheSamplingThread) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    m_backEnd->setHandleStack(11, {1, 2});
    m_backEnd->setHandleStack(12, {3});
    m_backEnd->setHandleStack(13, {4});
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(addTransaction(102, 12));
    ASSERT_TRUE(addTransaction(103, 13));
    ASSERT_TRUE(
        waitForReplay([](const testsupport::SamplingReplay& r) { return r.transactions().size() == 3; }));
    // Held by the sampling thread now: the removal leaves the release to it (at its next merge).
    m_sampling->removeTransaction(102, nullptr);
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_released[12] == 1; }));
    // One removed just before the stop is released when the thread ends.
    m_sampling->removeTransaction(103, nullptr);
    m_sampling->stopSamplingThread();
    EXPECT_EQ(1, released(13));
    EXPECT_EQ(0, released(11));
    EXPECT_EQ(1, released(12));
}

// The capture a back-end works on is visible to code it calls on the sampling thread (natives of the Java
// side) and to no other thread, and only while the back-end captures.
TEST_F(SamplingTest, TheCurrentCaptureIsSeenOnlyOnTheSamplingThreadWhileItCaptures) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    m_backEnd->setHandleStack(11, {1});
    m_backEnd->setHandleStack(12, {2});
    std::atomic<bool> captured{false};
    std::atomic<int32_t> ownCount{-1};
    std::atomic<int32_t> otherCount{-1};
    std::atomic<intptr_t> firstThread{0};
    m_backEnd->onNextCapture([&] {
        const TransactionEntry* entries = nullptr;
        ownCount = m_sampling->getCurrentCapture(&entries);
        firstThread = entries != nullptr ? entries[0].m_thread : 0;
        std::thread other([&] { otherCount = m_sampling->getCurrentCapture(nullptr); });
        other.join();
        captured = true;
    });
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(addTransaction(102, 12));
    ASSERT_TRUE(m_backEnd->waitFor([&] { return captured.load(); }));
    EXPECT_GE(ownCount.load(), 1);
    EXPECT_TRUE(firstThread == 11 || firstThread == 12) << firstThread;
    EXPECT_EQ(0, otherCount.load());
    const TransactionEntry* entries = reinterpret_cast<const TransactionEntry*>(1);
    EXPECT_EQ(0, m_sampling->getCurrentCapture(&entries));
    EXPECT_EQ(nullptr, entries);
}

// The reset of the method indices waits for the event channel, but not past the engine's stop.
TEST_F(SamplingTest, AWaitToAnnounceAResetEndsWhenSamplingStops) {
    start({}, false);
    m_sampling->startSamplingThread();
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_attached; }));
    auto clearing = std::async(std::launch::async, [&] { m_sampling->getMethodMap().clear(); });
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_cacheClears > 0; }));
    EXPECT_EQ(std::future_status::timeout, clearing.wait_for(std::chrono::milliseconds(20)));
    m_sampling->stopSamplingThread();
    EXPECT_EQ(std::future_status::ready, clearing.wait_for(std::chrono::seconds(5)));
    EXPECT_TRUE(m_backEnd->m_detached);
}

// A stop asked for without a join wakes the idle thread, which ends by itself; the stop that follows only
// joins it, and a second request or a request without a thread does nothing.
TEST_F(SamplingTest, ARequestedStopEndsTheIdleThreadBeforeTheJoin) {
    start();
    m_sampling->requestStop();
    Sampling::Timing timing;
    timing.m_baseWait = 1000000;  // an idle cycle would wait 100 s
    m_sampling->setTiming(timing);
    m_sampling->startSamplingThread();
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_attached; }));
    m_sampling->requestStop();
    EXPECT_FALSE(m_sampling->isRunning());
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_detached; }));
    m_sampling->requestStop();
    m_sampling->stopSamplingThread();
    EXPECT_FALSE(m_sampling->isThreadActive());
    // A thread started afterwards runs as usual.
    m_sampling->startSamplingThread();
    EXPECT_TRUE(m_sampling->isRunning());
    m_sampling->stopSamplingThread();
    EXPECT_FALSE(m_sampling->isRunning());
}

TEST_F(SamplingTest, StopEndsALongIdleWaitAtOnce) {
    start();
    Sampling::Timing timing;
    timing.m_baseWait = 1000000;  // an idle cycle would wait 100 s
    m_sampling->setTiming(timing);
    m_sampling->startSamplingThread();
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_attached; }));
    const auto begin = std::chrono::steady_clock::now();
    m_sampling->stopSamplingThread();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_TRUE(m_backEnd->m_detached);
    EXPECT_FALSE(m_sampling->isRunning());
    EXPECT_FALSE(m_sampling->isThreadActive());
    // A second start runs a new thread.
    m_sampling->startSamplingThread();
    EXPECT_TRUE(m_sampling->isRunning());
}

TEST_F(SamplingTest, IncreasedTimeoutsMultiplyEachEnginesBaseWaitOnce) {
    start({"debugIncreasedTimeoutsNative=true"}, false);
    Sampling second(&m_road->agent().agent());
    Sampling third(&m_road->agent().agent());
    EXPECT_EQ(4 * Sampling::kBaseWait, second.getBaseWait());
    EXPECT_EQ(4 * Sampling::kBaseWait, third.getBaseWait());
    EXPECT_EQ(4 * kBaseWait, m_sampling->getBaseWait());
}

TEST_F(SamplingTest, StatisticsReportTheCountersOnceAndThenTheirResetState) {
    start();
    m_sampling->startTransactionSampling(10, 600000000);
    m_backEnd->setCaptureNanos(3000);
    m_backEnd->setHandleStack(11, {1});
    m_sampling->startSamplingThread();
    ASSERT_TRUE(addTransaction(101, 11));
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_transactionPasses >= 2; }));
    m_sampling->stopSamplingThread();
    // The counters as the statistics task writes them, twice in a row.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(m_road->sender().sendSamplingStatistics(
            -1, m_sampling->getSamplingThreadCpuTime(), &m_sampling->getTransactionPassTime(),
            &m_sampling->getAmbientPassTime(), &m_sampling->getTransactionsPerPass(),
            &m_sampling->getReservedCounter(), &m_sampling->getCaptureTime()));
    }
    std::vector<testsupport::SamplingStatisticsEvent> stats;
    ASSERT_TRUE(m_road->collector().waitFor(
        [&] {
            stats.clear();
            for (const auto& record : m_road->records()) {
                if (record.type == 67) {
                    stats.push_back(testsupport::readSamplingStatisticsEvent(record));
                }
            }
            return stats.size() >= 2;
        },
        10000));
    ASSERT_EQ(2u, stats.size());
    // Transaction pass time, ambient pass time, per pass, reserved, capture time.
    EXPECT_GE(stats[0].counters[0].count, 2);
    EXPECT_EQ(0, stats[0].counters[1].count);
    EXPECT_GE(stats[0].counters[2].count, 2);
    EXPECT_EQ(1, stats[0].counters[2].minimum);
    EXPECT_EQ(0, stats[0].counters[3].count);
    EXPECT_EQ(3000, stats[0].counters[4].minimum);
    EXPECT_EQ(3000, stats[0].counters[4].maximum);
    EXPECT_EQ(3000 * stats[0].counters[4].count, stats[0].counters[4].total);
    for (const testsupport::CounterGroup& group : stats[1].counters) {
        EXPECT_EQ(0, group.count);
        EXPECT_EQ(0, group.total);
        EXPECT_EQ(INT64_MAX, group.minimum);
        EXPECT_EQ(INT64_MIN, group.maximum);
    }
    EXPECT_EQ(INT64_MAX, stats[0].counters[3].minimum);
}

TEST_F(SamplingTest, SimpleModeSamplesOncePerBaseWaitUntilStopped) {
    start();
    m_backEnd->m_simple = true;
    m_sampling->startTransactionSampling(10, 600000000);
    m_sampling->startSamplingThread();
    ASSERT_TRUE(m_backEnd->waitFor([&] { return m_backEnd->m_simpleSamples >= 3; }));
    m_sampling->stopSamplingThread();
    std::lock_guard<std::mutex> lock(m_backEnd->mutex());
    EXPECT_EQ(0, m_backEnd->m_transactionPasses);
    EXPECT_EQ(0, m_backEnd->m_ambientPasses);
    EXPECT_FALSE(m_backEnd->m_detached);  // simple mode keeps the thread attached
}

TEST_F(SamplingTest, RefusedRegistrationsSayWhyUnderTheDebugFlag) {
    start({"debugSamplingNative=true"});
    util::Log& log = *m_road->agent()->getLog();
    std::string console = dumptest::consoleOf(log, [&] {
        EXPECT_FALSE(addTransaction(101, 11));
        m_sampling->removeTransaction(101, nullptr);
        m_sampling->startTransactionSampling(10, 600000000);
        m_sampling->startSamplingThread();
        EXPECT_FALSE(addTransaction(102, 0));
        ASSERT_TRUE(addTransaction(103, 13));
        m_sampling->removeTransaction(555, nullptr);
        m_sampling->stopSamplingThread();
    });
    for (const char* line :
         {"Not adding transaction 101: enabled? false, agent initialized? true, in progress? false",
          "Not removing transaction 101: no transaction exist",
          "Running Normal Mode Sampling", "Not adding transaction 102: could not get current thread",
          "Added transaction 103 to autosensors.", "Removed transaction 555: found? false, released? false",
          "Sampling::stopSamplingThread() sampling thread shutdown complete"}) {
        EXPECT_NE(std::string::npos, console.find(line)) << line << "\n" << console;
    }
}

// ---- the engine's arithmetic

TEST(SamplingArithmeticTest, TransactionsAreDueYoungThenEverySecondThenByTheirAge) {
    constexpr int64_t s = 1000000000LL;
    struct Case {
        const char* name;
        int64_t registeredAt, lastSampledAt, now, maximumAge;
        int32_t skipBefore;
        bool due;
        int32_t skipAfter;
    };
    const std::vector<Case> cases = {
        {"young, past its maximum age", 0, 0, 30 * s, 10 * s, 0, true, 0},
        {"exactly 60 s", 0, 60 * s - 1, 60 * s, 10 * s, 0, true, 0},
        {"old, past its maximum age", 0, 0, 100 * s, 90 * s, 0, false, 0},
        {"old, a second since its last capture", 0, 89 * s, 90 * s + 1, 1000 * s, 7, true, 3},
        {"old, recently captured, skipping", 0, 90 * s, 90 * s + 1, 1000 * s, 2, false, 1},
        {"old, recently captured, skip run out", 0, 90 * s, 90 * s + 1, 1000 * s, 0, true, 3},
        {"old, no age limit", 1000 * s, 1000 * s, 1100 * s, INT64_MAX, 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransactionEntry entry;
        entry.m_registeredAt = c.registeredAt;
        entry.m_lastSampledAt = c.lastSampledAt;
        entry.m_skipCycles = c.skipBefore;
        EXPECT_EQ(c.due, Sampling::isTransactionDue(entry, c.now, c.maximumAge));
        EXPECT_EQ(c.skipAfter, entry.m_skipCycles);
    }
}

TEST(SamplingArithmeticTest, TheTransactionCountdownFollowsTheCaptureCost) {
    struct Case {
        int64_t total, count;
        int32_t overhead;
        int64_t baseWait, countdown;
        bool capped;
    };
    const std::vector<Case> cases = {
        {0, 0, 10, 10000, 5, false},         // nothing recorded
        {999, 1, 10, 10000, 5, false},       // below a microsecond
        {2000000, 2, 10, 10000, 2, false},   // 1 ms at 10 %: 10 ms between captures
        {73000000, 1, 1, 10000, 500, true},  // 73 ms at 1 %: 731 cycles, capped
        {1000000, 1, 0, 10000, 11, false},   // overhead 0 counts as 1 %
        {1000000, 1, -5, 10000, 11, false}, {1000000, 1, 10, 40000, 1, false},  // increased base wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << "/" << c.count << " at " << c.overhead);
        bool capped = false;
        int64_t uncapped = 0;
        EXPECT_EQ(c.countdown, Sampling::nextTransactionCountdown(c.total, c.count, c.overhead, c.baseWait,
                                                                  &capped, &uncapped));
        EXPECT_EQ(c.capped, capped);
    }
    bool capped = false;
    int64_t uncapped = 0;
    Sampling::nextTransactionCountdown(73000000, 1, 1, 10000, &capped, &uncapped);
    EXPECT_EQ(731, uncapped);
}

}  // namespace
