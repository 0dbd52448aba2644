/*
 * Exercises the providers that report at intervals: the dead man's switch, the ping, and the
 * statistics on suspensions, buffers, transformations, sampling and sub-agent counters. Providers
 * write through the EventSender of a SenderRoad, and the tests wait for the records at the
 * collector end and compare them as text. Clocks, agents and counters under the tests' control
 * supply the values, so the expected numbers can be worked out by hand. Several tests first make a
 * write fail in a CrampedPool and then check that the next report still holds the values. Agents
 * and clocks must outlive the providers that point to them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/ConfigTestSupport.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/SubAgentInfo.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/EventStream.h"
#include "support/ProviderEvents.h"
#include "support/SamplingEvents.h"
#include "support/TestHelpers.h"
#include "support/TestAgent.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/SharedAgent.h"
#include "technology/shared/event/DeadManSwitchEventProvider.h"
#include "technology/shared/event/PingEventProvider.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/event/StatisticsEventProvider.h"
#include "technology/shared/event/StatisticsEventProviders.h"
#include "util/Counter.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using sendertest::SenderRoad;
using sendertest::SenderSettings;
using testsupport::EventRecord;
namespace sev = technology::shared::event;

// A clock the test moves: 1000 ticks per second.
class StepClock : public sev::DeadManSwitchEventProvider::Clock {
public:
    static constexpr int64_t kFrequency = 1000;
    int64_t ticks() override { return m_ticks.load(); }
    int64_t frequency() override { return kFrequency; }
    // Fractions down to a tick survive: 59.5 seconds become 59500 ticks, which makes the times in
    // the expected records read as milliseconds.
    void setSeconds(double seconds) { m_ticks.store(static_cast<int64_t>(seconds * kFrequency)); }

private:
    // Atomic because a provider on a timer thread may read the clock while the test thread owns
    // it.
    std::atomic<int64_t> m_ticks{0};
};

// An agent whose runtime the test suspends.
class SuspendableAgent : public testsupport::TestAgent {
public:
    bool isSuspended(int32_t* reason) override {
        // Loaded once, so that the reason handed out and the result agree even if suspend() runs
        // in between. Reason 0 stands for a running runtime.
        const int32_t current = m_reason.load();
        if (reason != nullptr) {
            *reason = current;
        }
        return current != 0;
    }
    void suspend(int32_t reason) { m_reason.store(reason); }

private:
    std::atomic<int32_t> m_reason{0};
};

// The records of type so far, as the Collector reads them.
std::vector<std::string> fieldsOfType(const std::vector<EventRecord>& records, uint8_t type) {
    std::vector<std::string> fields;
    for (const EventRecord& record : records) {
        if (record.type == type) {
            // Arrival order is kept; tests rely on it when they take index 0 for the first report
            // of a type and index 1 for the second.
            fields.push_back(testsupport::describeEventFields(record));
        }
    }
    return fields;
}

// A shared agent whose runtime the test suspends for given reasons.
class RuntimeAgent : public technology::shared::SharedAgent {
public:
    using BaseAgent::setConfiguration;
    RuntimeAgent() : SharedAgent(kJavaAgent, nullptr) {
        getLog()->setConsoleLevel(util::Log::kNone);
        selectTimer(util::TimeProvider::kStandardTimer, 0);
    }
    // One suspension of at least the given ticks; returns its length.
    int64_t suspend(int32_t reason, int64_t ticks) {
        // The start is put back by the wanted ticks instead of sleeping. Time goes on until
        // endSuspension(), so the length can exceed ticks; tests must expect the returned value
        // and not the one they passed in.
        beginSuspensionAt(reason, getTimeProvider()->getTicks() - ticks);
        return endSuspension();
    }
};

// A record of type 71 without its time stamp, which the test checks apart.
std::string suspensionStatistics(const EventRecord& record, int64_t after, int64_t before) {
    const std::string fields = testsupport::describeEventFields(record);
    const size_t blank = fields.find(' ');
    // The text starts with "time=", five characters, and the number runs to the first blank. What
    // follows that blank is returned for an exact comparison, while the time itself can only be
    // bounded.
    const int64_t time = std::stoll(fields.substr(5, blank - 5));
    EXPECT_LE(after, time);
    EXPECT_GE(before, time);
    return fields.substr(blank + 1);
}

// A kit agent with sub-agents: each id in ids gets a record (the agent itself, -1, has one already).
class KitAgent {
public:
    explicit KitAgent(const std::vector<int32_t>& ids)
        : m_agent("kit", agent::BaseAgent::kNativeAgent, "", nullptr) {
        m_agent.getLog()->setConsoleLevel(util::Log::kNone);
        for (int32_t id : ids) {
            m_agent.getSubAgentMap()->put(id, new agent::SubAgentInfo(&m_agent, id));
        }
    }
    agent::Agent& operator*() { return m_agent; }
    agent::Agent* operator->() { return &m_agent; }

private:
    agent::Agent m_agent;
};

// The records of type 79 by the sub-agent id in their head.
std::map<int32_t, std::string> countersBySubAgent(const std::vector<EventRecord>& records) {
    std::map<int32_t, std::string> fields;
    for (const EventRecord& record : records) {
        if (record.type == 79) {
            // A second record of the same id is joined with " | ", in order of arrival. The
            // separator depends on count() being asked before operator[] creates the entry; since
            // C++17 the right side of += is evaluated first.
            fields[record.subAgentId] +=
                (fields.count(record.subAgentId) ? " | " : "") + testsupport::describeEventFields(record);
        }
    }
    return fields;
}

// One look of the dead man's switch: the time since start, whether the runtime showed signs of life just
// before, whether it is suspended, and the record expected ("" for none).
struct Look {
    // The sign of life, if there is one, happens at this time; the look itself follows half a
    // second later.
    double seconds;
    bool alive;
    // The reason given to SuspendableAgent; 0 means not suspended.
    int32_t suspension;
    std::string record;
};

// Plays the looks in order against one switch, so that each builds on the state the earlier ones
// left. The clock and the agent are declared before the switch and therefore outlive it. The
// expected list grows with the looks and is compared as a whole each time, which also shows up a
// record that should not have come.
void runLooks(const std::vector<Look>& looks) {
    SenderRoad<> road;
    road.connect();
    SuspendableAgent runtime;
    StepClock clock;
    sev::DeadManSwitchEventProvider deadManSwitch(&runtime, &clock);
    std::vector<std::string> expected;
    for (const Look& look : looks) {
        clock.setSeconds(look.seconds);
        if (look.alive) {
            deadManSwitch.signalAlive();
        }
        runtime.suspend(look.suspension);
        // The half second separates the sign of life from the look. A recovery at 120 is thus seen
        // at 120.5 and reports time=120500 with period=500.
        clock.setSeconds(look.seconds + 0.5);
        deadManSwitch.run(nullptr, &road.sender());
        if (!look.record.empty()) {
            expected.push_back(look.record);
        }
        // Every look's record (if any) has arrived before the next look.
        ASSERT_TRUE(road.waitForRecords(expected.size())) << look.seconds;
        ASSERT_EQ(expected, fieldsOfType(road.records(), 51)) << look.seconds;
    }
    // A dropped event would also look like silence; this rules that out.
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
}

// The looks fall at 30, 59, 100, 119, 120.5, 121.5, 177.5 and 179 seconds. At 59 the silence since
// 0 is long enough for a first record; at 100 only 41 seconds have passed since that one, at 119
// it is 60, so a second follows. The sign of life at 120 ends the series with a recovery that
// still counts as its third event. From there 57.5 seconds are too short and 59 are enough, and
// the count starts again at 1.
TEST(PeriodicEventProvidersTest, TheDeadMansSwitchReportsASilentRuntimeAndItsRecovery) {
    runLooks({
        {29.5, false, 0, ""},
        {58.5, false, 0, "time=59000 recovery=0 period=59000 count=1"},
        {99.5, false, 0, ""},
        {118.5, false, 0, "time=119000 recovery=0 period=119000 count=2"},
        {120, true, 0, "time=120500 recovery=1 period=500 count=3"},
        {121, false, 0, ""},
        {177, false, 0, ""},
        {178.5, false, 0, "time=179000 recovery=0 period=59000 count=1"},
    });
}

// While suspended, even 500.5 seconds of silence start no series. Once the runtime runs again, the
// period is still counted from the start, suspension included: 600500. With the series begun,
// reason 2 at 700 no longer holds back the second event, nor the recovery after it.
TEST(PeriodicEventProvidersTest, ASuspensionStartsNoStuckSeriesButHoldsNoneBack) {
    runLooks({
        {59, false, 2, ""},
        {500, false, 9, ""},
        {600, false, 0, "time=600500 recovery=0 period=600500 count=1"},
        {700, false, 2, "time=700500 recovery=0 period=700500 count=2"},
        {701, true, 2, "time=701500 recovery=1 period=500 count=3"},
    });
}

TEST(PeriodicEventProvidersTest, TheDeadMansSwitchWithoutAnAgentSendsNothing) {
    SenderRoad<> road;
    road.connect();
    StepClock clock;
    sev::DeadManSwitchEventProvider deadManSwitch(nullptr, &clock);
    // Far beyond the silence that gets reported elsewhere, so the missing agent is the one thing
    // that can keep the event from being sent. addEvent() still returns true: having nothing to
    // send is not a failure.
    clock.setSeconds(1000);
    EXPECT_TRUE(road.sender().addEvent(deadManSwitch, -1, EventArguments::none()));
    EXPECT_EQ(0, deadManSwitch.getSubsequentStuckEventsSent());
}

// Holds every block of the pool but one, which is nearly full, so that the next record that needs a second
// block fails; gives them back on release.
class CrampedPool {
public:
    explicit CrampedPool(technology::shared::FixedSizeBufferManager& pool) : m_pool(pool) {
        // The blocks of records sent before come back first: else one coming back later would give the
        // pool room again.
        EXPECT_TRUE(eventroad::pollUntil([&] { return pool.getFreeCount() == pool.getBufferCount(); }));
        // Takes blocks until the pool has none left. No other thread may be sending meanwhile, or
        // blocks would return after this loop and the write would succeed.
        while (EventBuffer* block = pool.requestBuffer(EventBuffer::kChainRequest)) {
            m_held.push_back(block);
        }
        // The last block leaves the held list because the test passes it to writeEvent().
        // release() does not give it back itself.
        m_last = m_held.back();
        m_held.pop_back();
        // Leaves six bytes. A record that needs more asks the empty pool for a second block and
        // fails after part of it was written, which is the moment when a provider has already
        // taken its values.
        m_last->skip(pool.getBufferSize() - 6);
    }
    // The end of the scope gives the pool its room back, so the sends after the inner braces can
    // succeed.
    ~CrampedPool() { release(); }
    EventBuffer* block() { return m_last; }
    // Every block is back in the pool when it returns.
    void release() {
        for (EventBuffer* block : m_held) {
            m_pool.revertBuffer(block);
        }
        // Makes a further release() harmless: the destructor runs it again after an explicit call
        // and must not return a block twice.
        m_held.clear();
        // The full count includes the block from block(), so that one must have gone through
        // writeEvent() before. Otherwise the wait runs out and the test fails.
        EXPECT_TRUE(eventroad::pollUntil([&] { return m_pool.getFreeCount() == m_pool.getBufferCount(); }));
    }

private:
    technology::shared::FixedSizeBufferManager& m_pool;
    std::vector<EventBuffer*> m_held;
    EventBuffer* m_last = nullptr;
};

TEST(PeriodicEventProvidersTest, AStuckEventThatCannotBeWrittenIsSentOnTheNextLook) {
    SenderRoad<> road;
    road.connect();
    SuspendableAgent runtime;
    StepClock clock;
    sev::DeadManSwitchEventProvider deadManSwitch(&runtime, &clock);
    clock.setSeconds(60);
    {
        CrampedPool cramped(road.pool());
        // writeEvent() is called directly so that the cramped block can be handed in; run() would
        // leave the choice of block to the sender.
        EXPECT_FALSE(road.sender().writeEvent(deadManSwitch, cramped.block(), -1, EventArguments::none()));
    }
    // The number of the event counts only once it is written. Had the failed attempt counted, the
    // retry below would say count=2. As the clock has not moved, time and period stay at 60000.
    EXPECT_EQ(0, deadManSwitch.getSubsequentStuckEventsSent());
    EXPECT_EQ(1, road.sender().takeSkippedEventCount());
    deadManSwitch.run(nullptr, &road.sender());
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ(std::vector<std::string>{"time=60000 recovery=0 period=60000 count=1"},
              fieldsOfType(road.records(), 51));
}

TEST(PeriodicEventProvidersTest, RuntimeSuspensionStatisticsReportTheIntervalAndLoseNothingToAFailedReport) {
    SenderRoad<> road;
    road.connect();
    EventSender& sender = road.sender();
    RuntimeAgent runtime;
    sev::RuntimeSuspensionStatisticsEventProvider statistics(&runtime);
    std::vector<std::string> expected;

    // Two garbage collections (reasons 2 and 7) and a suspension of another kind; notifications.
    const int64_t first = runtime.suspend(2, 3000) + runtime.suspend(7, 1000);
    // Reason 10 is not among the garbage collections, so neither its count nor its 5000 ticks may
    // appear in the report.
    runtime.suspend(10, 5000);
    // setCurrent() takes running totals, and a report shows their growth since the last one that
    // went out. The first report starts from zero and gives the values as they are.
    statistics.setCurrent(2, 1, 0);
    // Taken before the first report, as the lower bound for all three time stamps.
    const int64_t before = runtime.getTimeProvider()->getTicks();
    statistics.run(nullptr, &sender);
    expected.push_back("suspensions=2 suspensionTime=" + std::to_string(first) + " oom=2 heap=1 threads=0");

    // A report that cannot be written; meanwhile more of both.
    const int64_t lost = runtime.suspend(2, 2000);
    // These totals go into the report that fails, so they must not become the base for the next
    // difference.
    statistics.setCurrent(5, 1, 4);
    {
        CrampedPool cramped(road.pool());
        EXPECT_FALSE(sender.writeEvent(statistics, cramped.block(), -1, EventArguments::none()));
    }
    EXPECT_EQ(1, sender.takeSkippedEventCount());
    const int64_t later = runtime.suspend(7, 4000);
    // The next report compares with the last one written, (2, 1, 0): 6-2=4, 1-1=0 and 4-0=4.
    // Measured against the failed (5, 1, 4) it would be 1, 0, 0. The suspension of the failed
    // interval is added in the same way, hence suspensions=2.
    statistics.setCurrent(6, 1, 4);
    statistics.run(nullptr, &sender);
    expected.push_back("suspensions=2 suspensionTime=" + std::to_string(lost + later) +
                       " oom=4 heap=0 threads=4");
    // An interval without anything.
    statistics.run(nullptr, &sender);
    expected.push_back("suspensions=0 suspensionTime=0 oom=0 heap=0 threads=0");

    ASSERT_TRUE(road.waitForRecords(expected.size()));
    // Read after the records have arrived, so no time stamp can be later.
    const int64_t after = runtime.getTimeProvider()->getTicks();
    std::vector<std::string> received;
    for (const EventRecord& record : road.records()) {
        ASSERT_EQ(71, record.type);
        received.push_back(suspensionStatistics(record, before, after));
    }
    EXPECT_EQ(expected, received);
    // The count was emptied by the take after the failed report; zero here speaks for the reports
    // since then.
    EXPECT_EQ(0, sender.takeSkippedEventCount());
}

TEST(PeriodicEventProvidersTest, RuntimeSuspensionStatisticsWriteTheIntervalAndTheTotalsAsDebugLines) {
    testsupport::TempDir dir;
    testsupport::EmptyTrustStore trustStore(dir);
    SenderRoad<> road;
    road.connect();
    RuntimeAgent runtime;
    agent::Configuration configuration(runtime.getLog(), util::String("qvagentcore"));
    configuration.setStorageOption(util::String(dir.path().c_str()));
    configuration.setConsoleLogLevel(util::Log::kNone);
    runtime.setConfiguration(&configuration);
    sev::RuntimeSuspensionStatisticsEventProvider statistics(&runtime);
    // Reported by the first call below, where the flag is still off. This makes (3, 0, 1) the base
    // of the second report: its difference is (7-3, 2-0, 1-1) = (4, 2, 0), its total (7, 2, 1).
    statistics.setCurrent(3, 0, 1);
    const auto report = [&] {
        // The level is raised for the capture alone, so the missing lines of the first report are
        // due to the flag and not to the log level.
        runtime.getLog()->setConsoleLevel(util::Log::kFinest);
        const std::vector<configtest::Entry> entries =
            configtest::capture([&] { statistics.run(nullptr, &road.sender()); });
        runtime.getLog()->setConsoleLevel(util::Log::kNone);
        return configtest::textsAt(entries, "debug");
    };
    EXPECT_TRUE(report().empty()) << "the flag is off";
    configuration.getDebugFlags()->debugSuspensionAndExhaustionNative = true;
    statistics.setCurrent(7, 2, 1);
    EXPECT_EQ((std::vector<std::string>{"RuntimeSuspensionStatisticsEventProvider: current = (4, 2, 0)",
                                        "RuntimeSuspensionStatisticsEventProvider: total = (7, 2, 1)"}),
              report());
    // Both reports send their record; the flag decides about the lines only.
    ASSERT_TRUE(road.waitForRecords(2));
    // The configuration is declared after the agent and so destroyed before it. Without this reset
    // the agent would be left with a dangling pointer.
    runtime.setConfiguration(nullptr);
}

TEST(PeriodicEventProvidersTest, RuntimeSuspensionStatisticsWithoutAnAgentSendNothing) {
    SenderRoad<> road;
    road.connect();
    sev::RuntimeSuspensionStatisticsEventProvider statistics(nullptr);
    // Totals other than zero, so that there would be something to report if an agent were there.
    statistics.setCurrent(1, 2, 3);
    EXPECT_EQ(0, statistics.run(nullptr, &road.sender()));
    EXPECT_TRUE(road.sender().addEvent(statistics, -1, EventArguments::none()));
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
    EXPECT_TRUE(road.records().empty());
}

TEST(PeriodicEventProvidersTest, StatisticsReportTheIntervalAndGiveBackWhatAFailedReportTook) {
    SenderSettings settings;
    settings.poolTiming.m_sampleInterval = INT64_MAX / 2;  // the pool samples no blocks in use
    SenderRoad<> road(settings);
    road.connect();
    agent::BaseAgent& agent = road.agent().agent();
    EventSender& sender = road.sender();
    sev::BufferStatisticsEventProvider buffers(&agent);
    sev::TransformationStatisticsEventProvider transformations(&agent);

    // Nothing gathered yet.
    buffers.run(nullptr, &sender);
    transformations.run(nullptr, &sender);
    // Samples, then reports that cannot be completed: the samples stay for the next reports.
    agent.getTransformationStatistics().add(5);
    agent.getTransformationStatistics().add(-2);
    agent.getTransformationStatistics().add(9);
    agent.getCallStatistics().add(100);
    // The pool's own sampling is put out of reach by the interval above, so these values are the
    // whole content of the second buffer report.
    util::Counter::Values planted;
    planted.m_minimum = 3;
    planted.m_maximum = 9;
    planted.m_count = 2;
    planted.m_sum = 12;
    road.pool().restoreStatistics(planted);
    {
        CrampedPool cramped(road.pool());
        EXPECT_FALSE(sender.writeEvent(transformations, cramped.block(), -1, EventArguments::none()));
    }
    {
        // A second cramped pool, since the block of the first was used up by the failed write.
        // Each provider has to fail for itself to show that it gives back what it took.
        CrampedPool cramped(road.pool());
        EXPECT_FALSE(sender.writeEvent(buffers, cramped.block(), -1, EventArguments::none()));
    }
    EXPECT_EQ(2, sender.takeSkippedEventCount());
    // Added to the three samples given back: 5-2+9+1 gives 4 samples with sum 13, minimum -2 and
    // maximum 9.
    agent.getTransformationStatistics().add(1);
    transformations.run(nullptr, &sender);
    buffers.run(nullptr, &sender);
    // Nothing was added since the last report, so this one must be empty: a successful report
    // clears the counters.
    transformations.run(nullptr, &sender);

    ASSERT_TRUE(road.waitForRecords(5));
    const std::vector<EventRecord> records = road.records();
    // An empty counter holds the extremes of int64 the wrong way round, the largest as minimum and
    // the smallest as maximum, so that the first sample replaces both.
    EXPECT_EQ((std::vector<std::string>{"count=0 sum=0 min=9223372036854775807 max=-9223372036854775808",
                                        "count=2 sum=12 min=3 max=9"}),
              fieldsOfType(records, 61));
    EXPECT_EQ((std::vector<std::string>{"transformations=0 calls=0",
                                        "transformations=4(13,-2,9) calls=1(100,100,100)",
                                        "transformations=0 calls=0"}),
              fieldsOfType(records, 62));
}

TEST(PeriodicEventProvidersTest, SamplingStatisticsGiveBackWhatAFailedReportTook) {
    SenderRoad<> road;
    road.connect();
    agent::BaseAgent& agent = road.agent().agent();
    EventSender& sender = road.sender();
    sev::SamplingStatisticsEventProvider statistics(&agent);
    util::Counter passTime(agent.getPool());
    util::Counter captureTime(agent.getPool());
    sev::SamplingStatisticsArguments args;
    args.m_cpuTime = 77;
    // The arguments hold pointers, so the provider reads and empties the test's own counters.
    // Positions 0 and 4 are set; the others must come out as empty groups.
    args.m_counters[0] = &passTime;
    args.m_counters[4] = &captureTime;
    passTime.add(4);
    passTime.add(8);
    captureTime.add(3000);
    {
        CrampedPool cramped(road.pool());
        EXPECT_FALSE(sender.writeEvent(statistics, cramped.block(), -1, args));
    }
    EXPECT_EQ(1, sender.takeSkippedEventCount());
    // Joins the samples given back by the failed write: 4+8+6=18 over 3 samples, with minimum 4
    // and maximum 8.
    passTime.add(6);
    ASSERT_TRUE(sender.addEvent(statistics, -1, args));
    // The same arguments once more: the first event has emptied both counters, so each group of
    // this one is zero.
    ASSERT_TRUE(sender.addEvent(statistics, -1, args));
    ASSERT_TRUE(road.waitForRecords(2));
    std::vector<testsupport::SamplingStatisticsEvent> events;
    for (const EventRecord& record : road.records()) {
        if (record.type == sev::SamplingStatisticsEventProvider::kType) {
            events.push_back(testsupport::readSamplingStatisticsEvent(record));
        }
    }
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(77, events[0].cpuTime);
    EXPECT_EQ(3, events[0].counters[0].count);
    EXPECT_EQ(18, events[0].counters[0].total);
    EXPECT_EQ(4, events[0].counters[0].minimum);
    EXPECT_EQ(8, events[0].counters[0].maximum);
    EXPECT_EQ(1, events[0].counters[4].count);
    EXPECT_EQ(3000, events[0].counters[4].total);
    EXPECT_EQ(0, events[0].counters[1].count);
    EXPECT_EQ(INT64_MAX, events[0].counters[1].minimum);
    for (const testsupport::CounterGroup& group : events[1].counters) {
        EXPECT_EQ(0, group.count);
        EXPECT_EQ(0, group.total);
    }
}

// The timer threads drive the providers with an injected short period: each kind reaches the Collector.
TEST(PeriodicEventProvidersTest, TheTimerThreadsRunTheProvidersEveryTick) {
    KitAgent kit({5});  // outlives the sender's threads
    RuntimeAgent runtime;  // likewise
    const int64_t suspended = runtime.suspend(2, 500);
    SenderSettings settings;
    settings.timing.m_period = 20000;
    SenderRoad<> road(settings);
    agent::BaseAgent& agent = road.agent().agent();
    StepClock clock;
    auto* deadManSwitch = new sev::DeadManSwitchEventProvider(&agent, &clock);
    clock.setSeconds(100);  // the runtime has been silent since the switch was made at 0
    agent.getTransformationStatistics().add(42);
    EventSender& sender = road.sender();
    // Three skipped events for path 77 come back in the first ping as paths=[77:3].
    sender.getSkippedEventsBuffer().add(77, 3);
    ASSERT_TRUE(sender.addPingRunnable(new sev::PingEventProvider(&agent)));
    ASSERT_TRUE(sender.addTimerRunnable(deadManSwitch));
    ASSERT_TRUE(sender.addTimerRunnable(new sev::BufferStatisticsEventProvider(&agent)));
    ASSERT_TRUE(sender.addTimerRunnable(new sev::TransformationStatisticsEventProvider(&agent)));
    kit->registerCounter(5, 1)->add(3);
    ASSERT_TRUE(sender.addTimerRunnable(new sev::StatisticsEventProvider(&*kit)));
    auto* suspensions = new sev::RuntimeSuspensionStatisticsEventProvider(&runtime);
    // Set before the timer gets the provider, so that the first report already contains it.
    suspensions->setCurrent(0, 0, 1);
    ASSERT_TRUE(sender.addTimerRunnable(suspensions));
    // Connected last, when the values for the first reports are in place.
    road.connect();
    ASSERT_TRUE(road.collector().waitFor(
        [&] {
            // One snapshot per check. Two records are awaited of each kind whose second report
            // must show emptied values; the dead man's switch will send just one.
            const std::vector<EventRecord> records = road.records();
            return fieldsOfType(records, 29).size() >= 2 && fieldsOfType(records, 61).size() >= 2 &&
                   fieldsOfType(records, 62).size() >= 2 && !fieldsOfType(records, 51).empty() &&
                   fieldsOfType(records, 79).size() >= 2 && fieldsOfType(records, 71).size() >= 2;
        },
        10000));
    const std::vector<EventRecord> records = road.records();
    EXPECT_NE(std::string::npos, fieldsOfType(records, 29)[0].find("paths=[77:3]"));
    EXPECT_EQ("transformations=1(42,42,42) calls=0", fieldsOfType(records, 62)[0]);
    EXPECT_EQ("transformations=0 calls=0", fieldsOfType(records, 62)[1]);
    EXPECT_EQ("time=100000 recovery=0 period=100000 count=1", fieldsOfType(records, 51)[0]);
    // The clock stands still at 100 seconds, so no time passes after the first stuck event and no
    // second one becomes due, however often the timer runs.
    EXPECT_EQ(1u, fieldsOfType(records, 51).size());
    EXPECT_EQ("counters=[1:1(3,3,3)]", fieldsOfType(records, 79)[0]);
    EXPECT_EQ("counters=[1:0]", fieldsOfType(records, 79)[1]);
    std::vector<std::string> suspensionReports;
    for (const EventRecord& record : records) {
        if (record.type == 71) {
            // The widest bounds: the time stamp is not under test here.
            suspensionReports.push_back(suspensionStatistics(record, 0, INT64_MAX));
        }
    }
    EXPECT_EQ("suspensions=1 suspensionTime=" + std::to_string(suspended) + " oom=0 heap=0 threads=1",
              suspensionReports[0]);
    EXPECT_EQ("suspensions=0 suspensionTime=0 oom=0 heap=0 threads=0", suspensionReports[1]);
}

TEST(PeriodicEventProvidersTest, SubAgentCountersAreReportedPerSubAgentAndGivenBackWhenAReportFails) {
    SenderSettings settings;
    // Puts the sender into sub-agent mode, in which the head of a record carries the sub-agent id
    // that countersBySubAgent() sorts by.
    settings.properties = {{"agent.type", "master"}};
    SenderRoad<> road(settings);
    road.connect();
    EventSender& sender = road.sender();
    KitAgent kit({0x10, 0x20, 0x30});
    // 0x10: one counter with samples; 0x20: one without; 0x30 and the agent itself: none (no record).
    util::Counter* timings = kit->registerCounter(0x10, 7);
    ASSERT_NE(nullptr, timings);
    timings->add(5);
    timings->add(-7);
    ASSERT_NE(nullptr, kit->registerCounter(0x20, 300));
    ASSERT_NE(nullptr, kit->registerCounter(0x30, 1));
    // Sub-agent 0x30 had a counter and lost it again, which must count the same as never having
    // had one.
    kit->unregisterCounter(0x30, 1);
    EXPECT_EQ(nullptr, kit->registerCounter(0x99, 1));  // no such sub-agent
    EXPECT_EQ(timings, kit->getCounter(0x10, 7));

    sev::StatisticsEventProvider statistics(&*kit);
    // A record that cannot be completed gives the values back.
    {
        CrampedPool cramped(road.pool());
        EXPECT_FALSE(sender.writeEvent(statistics, cramped.block(), 0x10, EventArguments::none()));
    }
    EXPECT_EQ(1, sender.takeSkippedEventCount());
    // With 5 and -7 given back this makes 3 samples, sum 98, minimum -7 and maximum 100.
    timings->add(100);
    statistics.run(nullptr, &sender);
    // Each run sends two records, for 0x10 and 0x20. Waiting between the runs keeps the joined
    // texts in order. A counter without samples is still listed, as 300:0, and so is 7 after its
    // values were sent.
    ASSERT_TRUE(road.waitForRecords(2, true));
    statistics.run(nullptr, &sender);
    ASSERT_TRUE(road.waitForRecords(4, true));
    const std::map<int32_t, std::string> expected = {
        {0x10, "counters=[7:3(98,-7,100)] | counters=[7:0]"},
        {0x20, "counters=[300:0] | counters=[300:0]"},
    };
    EXPECT_EQ(expected, countersBySubAgent(road.records(true)));
    EXPECT_EQ(0, sender.takeSkippedEventCount());
}

TEST(PeriodicEventProvidersTest, WithoutAKitAgentTheSubAgentCountersSendNothing) {
    SenderRoad<> road;
    road.connect();
    sev::StatisticsEventProvider statistics(nullptr);
    EXPECT_EQ(0, statistics.run(nullptr, &road.sender()));
    // Written directly, the provider still makes a record, with an empty list; run() has no
    // sub-agents to make records for. This differs from the suspension statistics, which without
    // an agent leave out the record here too.
    EXPECT_TRUE(road.sender().addEvent(statistics, -1, EventArguments::none()));
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ("counters=[]", testsupport::describeEventFields(road.records()[0]));
}

}  // namespace
