/*
 * Drives the two timer threads of an EventSender and checks when they tick, what they run and how
 * they end. The tick arithmetic is tested alone through nextTick; the other tests run real
 * threads, either on a ScriptedClock that turns waits into jumps of time or on the real clock with
 * a period of 2 ms or one hour. With the scripted clock, the timer thread and its runnables share
 * one time value, so a slow runnable shows up as lateness at the following tick. Clock and
 * runnables have to be set before connect() or startThreads(), because a started sender refuses
 * new runnables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "agent/communication/EventSender.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "util/Condition.h"
#include "util/Runnable.h"

namespace {

using agent::communication::EventSender;
using sendertest::SenderRoad;
using sendertest::SenderSettings;

// Times are in microseconds, the unit that the clock's wait() takes, so kPeriod is 10,000,000.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kPeriod = 10 * kSecond;

TEST(EventSenderTimerTest, TicksComeBackToTheGrid) {
    struct Case {
        const char* name;
        int64_t nextRun;
        int64_t now;
        int64_t drift;
        int64_t wait;
    };
    // The drift is the lateness brought into the range of half a period either way. At 23 s with a
    // run due at 20 s the drift is 3 s and the wait 10 - 3 = 7 s. At 26 s the 6 s exceed half a
    // period, so they count as 6 - 10 = -4 s and the wait is 14 s. At 41 s the whole periods drop
    // out of the 21 s, which leaves 1 s. Exactly 5 s stays positive.
    const std::vector<Case> cases = {
        {"first tick", 0, 10 * kSecond, 0, kPeriod},
        {"on the grid", 20 * kSecond, 20 * kSecond, 0, kPeriod},
        {"3 s late", 20 * kSecond, 23 * kSecond, 3 * kSecond, 7 * kSecond},
        {"0.2 s late", 20 * kSecond, 20200000, 200000, 9800000},
        {"0.1 s late", 30 * kSecond, 30100000, 100000, 9900000},
        {"6 s late is 4 s early", 20 * kSecond, 26 * kSecond, -4 * kSecond, 14 * kSecond},
        {"6 s early is 4 s late", 20 * kSecond, 14 * kSecond, 4 * kSecond, 6 * kSecond},
        {"two periods and 1 s late", 20 * kSecond, 41 * kSecond, kSecond, 9 * kSecond},
        {"exactly half a period late", 20 * kSecond, 25 * kSecond, 5 * kSecond, 5 * kSecond},
    };
    for (const Case& c : cases) {
        const EventSender::TickState state = {kPeriod, c.nextRun, 0};
        const EventSender::TickState next = EventSender::nextTick(state, c.now, kPeriod);
        EXPECT_EQ(c.drift, next.m_drift) << c.name;
        EXPECT_EQ(c.wait, next.m_wait) << c.name;
        // The next run lands on a multiple of the period in each case, for example 26 + 14 = 40 s
        // and 41 + 9 = 50 s, so lateness does not add up over the ticks.
        EXPECT_EQ(c.now + c.wait, next.m_nextRun) << c.name;
    }
    // Without a new measurement (first tick) the previous drift stays.
    const EventSender::TickState first = EventSender::nextTick({kPeriod, 0, 2 * kSecond}, 5, kPeriod);
    // A next run of 0 means that nothing was due yet, so the time 5 is not measured against it.
    // The wait comes from the drift passed in: 10 - 2 = 8 s.
    EXPECT_EQ(8 * kSecond, first.m_wait);
}

// A clock for the "nativeTimer" thread (thread 1): every wait passes at once and moves the time on by the
// wait, until the scripted number of ticks ran; from then on it waits for the thread's condition. The
// "pingTimer" thread (0) runs on the real clock.
class ScriptedClock : public EventSender::TimerClock {
public:
    explicit ScriptedClock(int ticks) : m_ticksLeft(ticks) {}

    int64_t now(int32_t thread) override {
        if (thread != 1) {
            return TimerClock::now(thread);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_time;
    }
    // Answers false when the scripted time passed and true when the condition ended the wait,
    // which lets the timer thread tell a tick from a wake-up.
    bool wait(int32_t thread, util::Condition& condition, int64_t micros) override {
        if (thread != 1) {
            return TimerClock::wait(thread, condition, micros);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The wait is recorded before the remaining ticks are checked, so the one that blocks
            // is in the list too: a script of 3 ticks yields 4 waits.
            m_waits.push_back(micros);
            if (m_ticksLeft > 0) {
                --m_ticksLeft;
                m_time += micros;
                return false;
            }
            m_done = true;
        }
        m_changed.notify_all();
        // The mutex is released by now. Holding it here would block the test's calls of waits()
        // and time() until the shutdown.
        condition.wait();
        return true;
    }
    // Lets a runnable pretend to take time; the timer thread sees the later time at its next call
    // of now().
    void advance(int64_t micros) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_time += micros;
    }
    int64_t time() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_time;
    }
    bool waitUntilDone() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The limit is in real time: a timer thread that never uses up the script fails the test
        // after 10 s instead of hanging it.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; });
    }
    std::vector<int64_t> waits() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_ticksLeft;
    int64_t m_time = 0;
    bool m_done = false;
    std::vector<int64_t> m_waits;
};

// A runnable that records the clock at each run and may take time or fail on given runs.
class RecordingRunnable : public util::Runnable {
public:
    RecordingRunnable(ScriptedClock* clock, std::vector<int64_t>* starts)
        : m_clock(clock), m_starts(starts) {}
    int32_t run(apr_thread_t*, EventSender*) override {
        // Counted first, so runs are numbered from 1 and the default 0 of m_slowRun and
        // m_failingRun matches no run.
        ++m_runs;
        // A null list means that this runnable's start times are not wanted.
        if (m_starts != nullptr) {
            m_starts->push_back(m_clock->time());
        }
        if (m_runs == m_slowRun) {
            m_clock->advance(3 * kSecond);
        }
        if (m_runs == m_failingRun) {
            throw std::runtime_error("runnable failed");
        }
        return 0;
    }
    int m_slowRun = 0;
    int m_failingRun = 0;
    std::atomic<int> m_runs{0};

private:
    ScriptedClock* m_clock;
    std::vector<int64_t>* m_starts;
};

class CountingRunnable : public util::Runnable {
public:
    explicit CountingRunnable(std::atomic<int>* runs) : m_runs(runs) {}
    int32_t run(apr_thread_t*, EventSender*) override {
        ++*m_runs;
        return 0;
    }

private:
    std::atomic<int>* m_runs;
};

// Counts the hooks of the "nativeTimer" thread.
class HookSender : public EventSender {
public:
    using EventSender::EventSender;
    // The threads call the hooks below: they stop before this object goes.
    ~HookSender() override { shutdown(); }
    void onTimerThreadStart() override { ++m_starts; }
    void onTimerTick() override { ++m_ticks; }
    void onTimerThreadExit() override { ++m_exits; }
    // The counters are atomic because the timer thread raises them while the test thread polls
    // them.
    std::atomic<int> m_starts{0};
    std::atomic<int> m_ticks{0};
    std::atomic<int> m_exits{0};
};

TEST(EventSenderTimerTest, ASlowRunnableDelaysOneTickAndTheNextIsBackOnTheGrid) {
    // Declared before the road, so it is destroyed after the sender whose thread calls it.
    ScriptedClock clock(5);
    SenderRoad<HookSender> road;
    road.sender().setTimerClock(&clock);
    std::vector<int64_t> starts;
    auto* slow = new RecordingRunnable(&clock, &starts);
    slow->m_slowRun = 2;
    auto* failing = new RecordingRunnable(&clock, nullptr);
    failing->m_failingRun = 5;
    std::atomic<int> afterFailing{0};
    // The order of adding matters: the counting runnable has to come after the failing one to show
    // that a failure skips the rest of that tick.
    ASSERT_TRUE(road.sender().addTimerRunnable(slow));
    ASSERT_TRUE(road.sender().addTimerRunnable(failing));
    ASSERT_TRUE(road.sender().addTimerRunnable(new CountingRunnable(&afterFailing)));
    road.connect();
    ASSERT_TRUE(clock.waitUntilDone());

    // Ticks at 10, 20 (takes 3 s), 33 (3 s late: waits 7 s), 40 and 50 s.
    EXPECT_EQ((std::vector<int64_t>{10 * kSecond, 20 * kSecond, 33 * kSecond, 40 * kSecond, 50 * kSecond}),
              starts);
    // The slow run moves the clock from 20 to 23 s, but the wait after it is still a full period,
    // which gives 33 s. The lateness is measured there and taken off the next wait: 33 + 7 = 40 s.
    // The sixth wait is the one that blocks after the fifth tick.
    EXPECT_EQ((std::vector<int64_t>{kPeriod, kPeriod, kPeriod, 7 * kSecond, kPeriod, kPeriod}),
              clock.waits());
    // The failing runnable skipped the one after it for its tick only.
    EXPECT_EQ(4, afterFailing.load());
    EXPECT_EQ(1, road.sender().m_starts.load());
    EXPECT_EQ(5, road.sender().m_ticks.load());
    road.sender().shutdown();
    // The thread was still blocked in the clock's wait, so its exit hook can be counted reliably
    // only once shutdown() has woken and joined it.
    EXPECT_EQ(1, road.sender().m_exits.load());
}

TEST(EventSenderTimerTest, WhileTheChannelIsDownTicksGoOnWithoutRunnables) {
    ScriptedClock clock(3);
    SenderRoad<HookSender> road;
    road.sender().setTimerClock(&clock);
    std::atomic<int> runs{0};
    ASSERT_TRUE(road.sender().addTimerRunnable(new CountingRunnable(&runs)));
    road.agent().setInstrumentation(nullptr);  // the pool's thread does not reconnect either
    road.sender().startThreads();              // never connected
    ASSERT_TRUE(clock.waitUntilDone());
    EXPECT_EQ(3, road.sender().m_ticks.load());
    EXPECT_EQ(0, runs.load());
    EXPECT_EQ((std::vector<int64_t>{kPeriod, kPeriod, kPeriod, kPeriod}), clock.waits());
}

TEST(EventSenderTimerTest, RunnablesAddedAfterTheStartAreRefusedAndNeverRun) {
    SenderSettings settings;
    settings.timing.m_period = 2000;
    SenderRoad<> road(settings);
    std::atomic<int> pingRuns{0};
    std::atomic<int> lateRuns{0};
    ASSERT_TRUE(road.sender().addPingRunnable(new CountingRunnable(&pingRuns)));
    road.connect();
    EXPECT_TRUE(road.sender().areThreadsStarted());
    EXPECT_FALSE(road.sender().addTimerRunnable(new CountingRunnable(&lateRuns)));
    EXPECT_FALSE(road.sender().addPingRunnable(new CountingRunnable(&lateRuns)));
    EXPECT_FALSE(road.sender().addTimerRunnable(nullptr));
    // Three ping runs show that the threads are going round, so a wrongly accepted late runnable
    // would have had its chance to run before the count is checked.
    ASSERT_TRUE(eventroad::pollUntil([&] { return pingRuns.load() >= 3; }));
    road.sender().shutdown();
    EXPECT_EQ(0, lateRuns.load());
}

TEST(EventSenderTimerTest, ShutdownWakesBothTimerThreadsAtOnce) {
    SenderSettings settings;
    // With an hour to wait, no tick can fall into the test, and the threads can end in time only
    // by being woken.
    settings.timing.m_period = 3600 * kSecond;
    SenderRoad<HookSender> road(settings);
    road.connect();
    const auto start = std::chrono::steady_clock::now();
    road.sender().shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(1, road.sender().m_exits.load());
    // A wait ended by the shutdown is not a tick.
    EXPECT_EQ(0, road.sender().m_ticks.load());
    road.sender().shutdown();  // a second time does nothing
}

// Told to stop, both timer threads end within their hour-long wait, before any shutdown joins them; the
// channel stays up and the shutdown that follows still sends the final ping and the end of stream.
TEST(EventSenderTimerTest, AStopRequestEndsBothTimerThreadsWithoutJoiningThem) {
    SenderSettings settings;
    settings.timing.m_period = 3600 * kSecond;
    SenderRoad<HookSender> road(settings);
    road.connect();
    road.sender().requestTimerStop();
    ASSERT_TRUE(eventroad::pollUntil([&] { return road.sender().m_exits.load() == 1; }));
    EXPECT_EQ(0, road.sender().m_ticks.load());
    EXPECT_FALSE(road.sender().isShuttingDown());
    EXPECT_TRUE(road.sender().isEventChannelConnected());
    road.sender().requestTimerStop();  // a second time does nothing
    // An event added after the timer threads ended shows that sending does not depend on them; its
    // record is among the three expected below.
    ASSERT_TRUE(road.sender().addEndPathEvent(-1, 1, 0, 0));
    road.sender().shutdown();
    EXPECT_EQ(1, road.sender().m_exits.load());
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->waitForClosed());
    std::vector<int> types;
    for (const auto& record : road.records()) {
        types.push_back(record.type);
    }
    EXPECT_EQ((std::vector<int>{40, 29, 64}), types);
}

// A start that comes after the shutdown (another thread's register) makes no thread the shutdown would
// never join.
TEST(EventSenderTimerTest, AStartAfterTheShutdownStartsNoThread) {
    SenderRoad<HookSender> road;
    road.sender().shutdown();
    road.sender().startThreads();
    EXPECT_FALSE(road.sender().areThreadsStarted());
    EXPECT_EQ(0, road.sender().m_starts.load());
}

TEST(EventSenderTimerTest, ClearingTheRetryFlagEndsTheThreadsAfterTheirWait) {
    SenderSettings settings;
    // The flag does not cut a wait short, so the period is 2 ms to let the threads notice it soon.
    settings.timing.m_period = 2000;
    SenderRoad<HookSender> road(settings);
    road.connect();
    ASSERT_TRUE(eventroad::pollUntil([&] { return road.sender().m_ticks.load() >= 2; }));
    road.sender().setRetryAllowed(false);
    ASSERT_TRUE(eventroad::pollUntil([&] { return road.sender().m_exits.load() == 1; }));
}

}  // namespace
