/*
 * Exercises the agent core shared by the technologies: its suspension bookkeeping, its one-time
 * check of the average transformation time, its forwarding of sampling calls and its ownership of
 * the class registry. A suspension is either begun and ended directly, which sends the event at
 * once, or noted into a ring and sent by a later report; both ways feed the same activation count
 * and statistics. Subclasses of the agent open up its protected setters and catch its events,
 * while log lines are captured and compared as text. The sampling tests attach a real engine whose
 * thread sleeps, so the recorded back-end calls come from the test's own calls.
 */
#include "technology/shared/SharedAgent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "agent/Configuration.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/ProviderEvents.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/event/SamplingEventProvider.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/SamplingInterface.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"

namespace {

using technology::shared::SharedAgent;

// A suspension event as the agent handed it to its sender.
struct SentSuspension {
    // Both times are raw ticks of the agent's selected timer, not wall-clock values; with the
    // standard timer used here a tick is a microsecond.
    int64_t start;
    int64_t end;
    int32_t reason;
};

// The shared agent with its sender of RuntimeSuspension events recording (or failing).
class RecordingAgent : public SharedAgent {
public:
    // The console starts silent; a test that checks log output raises the level around the code it
    // captures.
    RecordingAgent() : SharedAgent(kJavaAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
    using BaseAgent::setConfiguration;
    using SharedAgent::setLoadedClasses;
    using SharedAgent::setSampling;

    std::vector<SentSuspension> m_sent;
    // While set, sending throws, so a test can check what endSuspension still does after its event
    // is lost.
    bool m_failSending = false;

protected:
    void sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason) override {
        // The throw comes before the recording, so a failed event leaves no entry in m_sent.
        if (m_failSending) {
            throw std::runtime_error("event channel broke");
        }
        // No lock is needed: sending happens on the thread that ends or reports suspensions, which
        // in these tests is the test's own thread, even while another thread is noting.
        m_sent.push_back(SentSuspension{start, end, reason});
    }
};

// The shared agent with its own sending of RuntimeSuspension events, through the event sender it is given.
class SendingAgent : public SharedAgent {
public:
    // sendRuntimeSuspension is left as the base has it, so an ended suspension takes the real path
    // to the event sender.
    SendingAgent() : SharedAgent(kJavaAgent, nullptr) { getLog()->setConsoleLevel(util::Log::kNone); }
    using BaseAgent::setEventSender;
};

// Gives each test a fresh agent with a configuration in a temporary directory and the microsecond
// timer. Tests change the configuration after the agent has received it, so they rely on the agent
// reading the values when it uses them.
class SharedAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent comes first because the configuration is constructed with the agent's log.
        m_agent = std::make_unique<RecordingAgent>();
        m_config = std::make_unique<agent::Configuration>(m_agent->getLog(), "qvagentcore");
        m_config->setStorageOption(m_dir.path().c_str());
        m_config->setConsoleLogLevel(util::Log::kNone);
        m_agent->setConfiguration(m_config.get());
        // The tick arithmetic in the tests, such as 1000 ticks to a millisecond, depends on this
        // timer; a test that needs another one selects it itself.
        m_agent->selectTimer(util::TimeProvider::kStandardTimer, 0);
    }
    void TearDown() override {
        // The configuration was built on the agent's log, so it normally goes first. A test may
        // have destroyed the agent already; resetting an empty pointer then does nothing.
        m_config.reset();
        m_agent.reset();
    }

    // Runs body with the console at finest and returns what the agent logged.
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
        auto entries = configtest::capture(body);
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return entries;
    }

    // Must stay declared before m_trustStore, which is initialised from it; members are destroyed
    // in reverse order, so the directory also outlives the trust store.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<RecordingAgent> m_agent;
    std::unique_ptr<agent::Configuration> m_config;
};

TEST_F(SharedAgentTest, EndWithoutAnOpenSuspensionSendsNothing) {
    EXPECT_EQ(0, m_agent->endSuspension());
    EXPECT_TRUE(m_agent->m_sent.empty());
    EXPECT_EQ(0, m_agent->getGCActivations());
    EXPECT_EQ(0, m_agent->getGCCollectionTime());
    EXPECT_FALSE(m_agent->isSuspended(nullptr));
    // Preset to a value that is not a valid answer here, so the zero below proves that isSuspended
    // writes the reason even when it returns false.
    int32_t reason = 9;
    EXPECT_FALSE(m_agent->isSuspended(&reason));
    EXPECT_EQ(0, reason);
}

TEST_F(SharedAgentTest, SecondBeginKeepsTheFirstAndEndReportsAndSums) {
    // Starting in the past gives the duration a known lower bound without sleeping.
    const int64_t start = m_agent->getTimeProvider()->getTicks() - 250000;  // 250 ms ago (microsecond ticks)
    m_agent->beginSuspensionAt(SharedAgent::kSuspensionGarbageCollection, start);
    // A begin while a suspension is open must change nothing: neither the reason, nor the start,
    // nor the activation count, which stays at 1.
    m_agent->beginSuspensionAt(7, start + 1000);
    EXPECT_EQ(1, m_agent->getGCActivations());
    int32_t reason = 0;
    EXPECT_TRUE(m_agent->isSuspended(&reason));
    EXPECT_EQ(SharedAgent::kSuspensionGarbageCollection, reason);
    EXPECT_TRUE(m_agent->isSuspended(nullptr));

    const int64_t duration = m_agent->endSuspension();
    ASSERT_EQ(1u, m_agent->m_sent.size());
    EXPECT_EQ(start, m_agent->m_sent[0].start);
    // The event's end and the returned duration must come from one reading of the clock; two
    // readings could differ by some ticks and break this equality.
    EXPECT_EQ(start + duration, m_agent->m_sent[0].end);
    EXPECT_EQ(SharedAgent::kSuspensionGarbageCollection, m_agent->m_sent[0].reason);
    EXPECT_GE(duration, 250000);
    // The collection time is kept in milliseconds while the duration is in microsecond ticks, so
    // 250000 ticks add 250.
    EXPECT_EQ(duration / 1000, m_agent->getGCCollectionTime());
    // The variable still holds the reason of the closed suspension, so this shows that it is
    // cleared and not just left alone.
    EXPECT_FALSE(m_agent->isSuspended(&reason));
    EXPECT_EQ(0, reason);
    // Closed: a further end does nothing, a new begin opens again.
    EXPECT_EQ(0, m_agent->endSuspension());
    m_agent->beginSuspension(3);
    // The activation count rises with each begin that opens a suspension, whatever its reason: 3
    // counts here, although the suspension statistics leave that reason out.
    EXPECT_EQ(2, m_agent->getGCActivations());
    EXPECT_TRUE(m_agent->isSuspended(&reason));
    EXPECT_EQ(3, reason);
}

TEST_F(SharedAgentTest, FailedEventKeepsTheBookkeeping) {
    m_agent->m_failSending = true;
    m_agent->beginSuspensionAt(2, m_agent->getTimeProvider()->getTicks() - 5000);
    int64_t duration = 0;
    // The exception from sending must not leave endSuspension: the duration is still returned, the
    // suspension is closed and the time is added, and the failure shows up as one severe log line.
    const auto entries = logged([&] { duration = m_agent->endSuspension(); });
    EXPECT_GE(duration, 5000);
    EXPECT_FALSE(m_agent->isSuspended(nullptr));
    EXPECT_EQ(duration / 1000, m_agent->getGCCollectionTime());
    const auto severe = configtest::textsAt(entries, "severe");
    ASSERT_EQ(1u, severe.size());
    EXPECT_EQ(0u, severe[0].find("Caught exception at src/technology/shared/SharedAgent:")) << severe[0];
    EXPECT_NE(std::string::npos, severe[0].find(" - event channel broke")) << severe[0];
}

TEST_F(SharedAgentTest, NotedSuspensionsAreReportedLaterWithTheirOwnTicks) {
    // Nothing is noted before the ring exists.
    m_agent->noteSuspensionBegin(2, 100);
    m_agent->noteSuspensionEnd(150);
    EXPECT_EQ(0, m_agent->reportNotedSuspensions());
    // Creates the ring with room for 4 ended suspensions; from here on noting takes effect.
    m_agent->prepareNotedSuspensions(4);
    m_agent->noteSuspensionBegin(2, 1000);
    m_agent->noteSuspensionBegin(7, 1100);
    int32_t reason = 0;
    EXPECT_TRUE(m_agent->isSuspended(&reason));
    EXPECT_EQ(2, reason) << "the first begin holds";
    m_agent->noteSuspensionEnd(3000);
    EXPECT_FALSE(m_agent->isSuspended(nullptr));
    // An end with no open suspension is ignored; otherwise the report below would return 3 instead
    // of 2.
    m_agent->noteSuspensionEnd(3500);
    m_agent->noteSuspensionBegin(2, 5000);
    m_agent->noteSuspensionEnd(5400);
    EXPECT_TRUE(m_agent->m_sent.empty()) << "nothing is sent where it is noted";
    // Noting leaves the counters alone too; activations and statistics are brought up to date by
    // the report.
    EXPECT_EQ(0, m_agent->getGCActivations());

    EXPECT_EQ(2, m_agent->reportNotedSuspensions());
    ASSERT_EQ(2u, m_agent->m_sent.size());
    EXPECT_EQ(1000, m_agent->m_sent[0].start);
    EXPECT_EQ(3000, m_agent->m_sent[0].end);
    EXPECT_EQ(5000, m_agent->m_sent[1].start);
    EXPECT_EQ(5400, m_agent->m_sent[1].end);
    EXPECT_EQ(2, m_agent->getGCActivations());
    int32_t count = 0;
    int64_t ticks = 0;
    m_agent->takeSuspensionStatistics(count, ticks);
    EXPECT_EQ(2, count);
    // The sum uses the noted ticks and not the time of the report: (3000 - 1000) + (5400 - 5000) =
    // 2400.
    EXPECT_EQ(2400, ticks);
    // A report empties the ring, so the same suspension is not sent twice.
    EXPECT_EQ(0, m_agent->reportNotedSuspensions());
}

TEST_F(SharedAgentTest, NotedSuspensionsBeyondTheRingAreCountedAndReportedAsDropped) {
    m_agent->prepareNotedSuspensions(4);
    // Seven pairs meet a ring of 4. The oldest are kept and later ones are dropped: starts 100 to
    // 400 are reported, 500 to 700 are lost, and the warning names 7 - 4 = 3.
    for (int i = 1; i <= 7; ++i) {
        m_agent->noteSuspensionBegin(2, i * 100);
        m_agent->noteSuspensionEnd(i * 100 + 10);
    }
    int32_t reported = 0;
    const auto entries = logged([&] { reported = m_agent->reportNotedSuspensions(); });
    EXPECT_EQ(4, reported);
    EXPECT_EQ(400, m_agent->m_sent.back().start);
    const auto warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(0u, warnings[0].find("3 runtime suspensions were not reported")) << warnings[0];
}

// The drops are reported in the log only, where a run of identical warnings (two reports that dropped as
// many) is folded into "... last message repeated N times ...", written before the next different line: the
// test counts the folded ones too, ends a fold still open with a line of its own, and joins the noting thread
// on every way out of the test.
TEST_F(SharedAgentTest, ANotingThreadAndAReportingThreadLoseNothing) {
    // The ring is tiny against the 20000 suspensions, so it can overflow whenever the reporting
    // side falls behind; the test therefore has to account for drops as well as for sent events.
    m_agent->prepareNotedSuspensions(64);
    constexpr int kSuspensions = 20000;
    std::atomic<bool> done{false};
    std::thread noting([&] {
        for (int i = 1; i <= kSuspensions; ++i) {
            // Starts rise by 10 and each end lies 3 after its start, so the checks at the end can
            // recognise a mixed-up, repeated or reordered entry by its numbers.
            m_agent->noteSuspensionBegin(2, i * 10);
            m_agent->noteSuspensionEnd(i * 10 + 3);
        }
        // Set after the last end was noted, so a report made after seeing the flag finds
        // everything that is left in the ring.
        done.store(true);
    });
    // Destroying a std::thread that is still joinable terminates the process, which an early
    // return or an exception would cause. Being declared after the thread, this guard is destroyed
    // before it and joins it first.
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joiner{noting};
    int64_t reported = 0;
    int64_t dropped = 0;
    // Kept outside the lambda because a fold line can turn up in a later capture than the warning
    // it repeats.
    int64_t lastDropped = 0;
    // Collects warnings that match neither known form, so an unexpected text fails the test
    // instead of silently spoiling the sum.
    std::vector<std::string> odd;
    const auto account = [&](const std::vector<configtest::Entry>& entries) {
        for (const std::string& text : configtest::textsAt(entries, "warning")) {
            long long count = 0;
            int folded = 0;
            // Takes the word after "reported"; the width of 63 in the format leaves room for the
            // terminating zero.
            char rest[64] = "";
            if (std::sscanf(text.c_str(), "... last message repeated %d time", &folded) == 1) {
                // Each folded repetition stands for as many drops as the last warning spelled out:
                // a warning of 5 followed by a fold of 2 gives 5 + 2 * 5 = 15.
                dropped += static_cast<int64_t>(folded) * lastDropped;
            } else if (std::sscanf(text.c_str(), "%lld runtime suspensions were not reported%63s", &count,
                                   rest) == 2) {
                lastDropped = count;
                dropped += count;
            } else {
                odd.push_back(text);
            }
        }
    };
    // Each pass captures its own log output and accounts for it at once, so sent events and drops
    // are added up from the same report.
    const auto report = [&] { account(logged([&] { reported += m_agent->reportNotedSuspensions(); })); };
    while (!done.load()) {
        report();
    }
    // What ended after the last pass, and a different line that ends a fold still open.
    report();
    // The line has info level, and account reads warnings only, so it closes the fold without
    // landing in odd.
    account(logged([&] { m_agent->getLog()->log(util::Log::kInfo, "reports ended"); }));
    noting.join();
    EXPECT_TRUE(odd.empty()) << testing::PrintToString(odd);
    // Every noted suspension must end up on exactly one side, either sent or counted as dropped.
    EXPECT_EQ(kSuspensions, reported + dropped);
    ASSERT_EQ(static_cast<size_t>(reported), m_agent->m_sent.size());
    // Starts must rise strictly but may leave gaps where suspensions were dropped; an equal or
    // smaller start would mean a duplicate or a wrong order.
    for (size_t i = 1; i < m_agent->m_sent.size(); ++i) {
        EXPECT_LT(m_agent->m_sent[i - 1].start, m_agent->m_sent[i].start);
        EXPECT_EQ(m_agent->m_sent[i].start + 3, m_agent->m_sent[i].end);
    }
}

// Which ended suspensions the garbage-collection suspension statistics count, and a take that is given back.
TEST_F(SharedAgentTest, SuspensionStatisticsCountGarbageCollectionsUntilTakenAndTakeBackWhatIsRestored) {
    struct Row {
        int32_t reason;
        bool counted;
    };
    // Reasons 2 and 7 count as garbage collections, 3 and 10 do not. The constant in the last row
    // is 2 as well, so three of the five rows are counted.
    const Row rows[] = {{2, true}, {3, false}, {7, true}, {10, false}, {SharedAgent::kSuspensionGarbageCollection, true}};
    int32_t expectedCount = 0;
    int64_t expectedTicks = 0;
    for (const Row& row : rows) {
        m_agent->beginSuspensionAt(row.reason, m_agent->getTimeProvider()->getTicks() - 1000);
        const int64_t duration = m_agent->endSuspension();
        if (row.counted) {
            ++expectedCount;
            expectedTicks += duration;
        }
    }
    // The reason filters the statistics but not the events: one was sent for each row.
    EXPECT_EQ(5u, m_agent->m_sent.size());
    // Values no take can produce, so the comparison proves that both outputs were written.
    int32_t count = -1;
    int64_t ticks = -1;
    m_agent->takeSuspensionStatistics(count, ticks);
    EXPECT_EQ(expectedCount, count);
    EXPECT_EQ(expectedTicks, ticks);
    // Three counted suspensions of at least 1000 ticks each.
    EXPECT_GE(ticks, 3000);
    // Taken means zero until the next suspension.
    int32_t again = -1;
    int64_t againTicks = -1;
    m_agent->takeSuspensionStatistics(again, againTicks);
    EXPECT_EQ(0, again);
    EXPECT_EQ(0, againTicks);
    // A report that failed gives its values back; they add to what came meanwhile.
    m_agent->beginSuspensionAt(7, m_agent->getTimeProvider()->getTicks() - 1000);
    const int64_t meanwhile = m_agent->endSuspension();
    // Restoring must add and not overwrite: the 3 taken before and the 1 ended meanwhile make 4,
    // and the ticks add up the same way.
    m_agent->restoreSuspensionStatistics(count, ticks);
    m_agent->takeSuspensionStatistics(again, againTicks);
    EXPECT_EQ(expectedCount + 1, again);
    EXPECT_EQ(expectedTicks + meanwhile, againTicks);
}

// A suspension ended while the agent has an event sender reaches the Collector as a RuntimeSuspension
// event.
TEST(SharedAgentEventTest, AnEndedSuspensionIsSentAsARuntimeSuspensionEvent) {
    // Declared before the agent, so the sender it provides outlives the agent that uses it.
    sendertest::SenderRoad<> road;
    road.connect();
    SendingAgent agent;
    agent.selectTimer(util::TimeProvider::kStandardTimer, 0);
    // Without a sender nothing is sent and the end goes on.
    agent.beginSuspensionAt(SharedAgent::kSuspensionGarbageCollection, agent.getTimeProvider()->getTicks() - 10);
    EXPECT_GE(agent.endSuspension(), 10);
    agent.setEventSender(&road.sender());
    const int64_t start = agent.getTimeProvider()->getTicks() - 2000;
    agent.beginSuspensionAt(SharedAgent::kSuspensionGarbageCollection, start);
    const int64_t duration = agent.endSuspension();
    // Reuses the earlier start, which is allowed once the first suspension is closed. The two
    // events then differ in their end and reason, and each must carry its own.
    agent.beginSuspensionAt(10, start);
    const int64_t second = agent.endSuspension();
    // Detaches the sender once both events were handed over; the records are then waited for on
    // the receiving side before they are compared.
    agent.setEventSender(nullptr);
    ASSERT_TRUE(road.waitForRecords(2));
    const std::vector<testsupport::EventRecord> records = road.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(55, records[0].type);
    EXPECT_EQ("start=" + std::to_string(start) + " end=" + std::to_string(start + duration) + " reason=2",
              testsupport::describeEventFields(records[0]));
    EXPECT_EQ("start=" + std::to_string(start) + " end=" + std::to_string(start + second) + " reason=10",
              testsupport::describeEventFields(records[1]));
    // Neither event may have been skipped on the way, which would otherwise show as a count here.
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
}

// Both counters can also be fed directly, without a suspension; the collection time is then given
// in the milliseconds the getter returns.
TEST_F(SharedAgentTest, CountersAddUp) {
    m_agent->countGCActivation();
    m_agent->countGCActivation();
    m_agent->addGCCollectionTime(40);
    m_agent->addGCCollectionTime(2);
    EXPECT_EQ(2, m_agent->getGCActivations());
    EXPECT_EQ(42, m_agent->getGCCollectionTime());
}

// One setting of the transformation check, the durations fed to it and the log lines it must
// cause.
struct CheckCase {
    const char* name;
    // How many transformations the check averages; zero or a negative value switches it off.
    int64_t samples;
    int64_t maxAverageMillis;
    // Durations in ticks of the standard timer, while the limit above is in milliseconds.
    std::vector<int64_t> durationsMicros;
    // The lines expected after the last transformation ("" for none).
    const char* warning;
    const char* info;
};

TEST_F(SharedAgentTest, TransformationCheckRunsOnceAfterTheSamples) {
    // The averages are 9000 / 3 = 3000 µs or 3 ms, 63000 / 3 = 21 ms, and 10000 / 2 = 5 ms. The
    // limit itself is still allowed, so the last case logs no warning. The two cases that are
    // switched off stay silent although their 50 ms lie well above the limit of 10 ms.
    const std::vector<CheckCase> cases = {
        {"off", 0, 10, {50000, 50000, 50000, 50000}, "", ""},
        {"negative samples", -1, 10, {50000}, "", ""},
        {"within the limit",
         3,
         10,
         {1000, 2000, 6000},
         "",
         "Average transformation time for 3 classes/modules was 3ms - maximum set to 10ms"},
        {"above the limit",
         3,
         10,
         {1000, 2000, 60000},
         "Average transformation time for 3 classes/modules "
         "expected to be 10ms maximum, but was 21ms",
         "The expected transformation time can be set via the Agent option: transformationmaxavgwait=<ms>. "
         "Please consult the documentation for further information."},
        {"equal to the limit",
         2,
         5,
         {5000, 5000},
         "",
         "Average transformation time for 2 classes/modules was 5ms - maximum set to 5ms"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The check is made once per agent, so each case needs a new one; the configuration is
        // shared and gets its values anew for each case.
        RecordingAgent agent;
        agent.setConfiguration(m_config.get());
        agent.selectTimer(util::TimeProvider::kStandardTimer, 0);
        m_config->setTransformationSamples(c.samples);
        m_config->setTransformationMaxAvgWait(c.maxAverageMillis);
        agent.getLog()->setConsoleLevel(util::Log::kFinest);
        std::vector<configtest::Entry> entries;
        for (size_t i = 0; i < c.durationsMicros.size(); ++i) {
            // Starting at 100 and not at 0 makes sure the duration is taken as end minus start.
            auto step =
                configtest::capture([&] { agent.recordTransformationTime(100, 100 + c.durationsMicros[i]); });
            // Only the transformation that completes the sample may log anything; the ones before
            // it must stay silent.
            if (i + 1 < c.durationsMicros.size()) {
                EXPECT_TRUE(step.empty()) << "after transformation " << i + 1;
            }
            entries.insert(entries.end(), step.begin(), step.end());
        }
        const auto warnings = configtest::textsAt(entries, "warning");
        const auto infos = configtest::textsAt(entries, "info");
        // Above the limit both lines are expected, the warning and an info line with the option to
        // change; within it there is just the info line with the average.
        EXPECT_EQ(std::string(c.warning).empty() ? 0u : 1u, warnings.size());
        if (!warnings.empty()) {
            EXPECT_EQ(c.warning, warnings[0]);
        }
        EXPECT_EQ(std::string(c.info).empty() ? 0u : 1u, infos.size());
        if (!infos.empty()) {
            EXPECT_EQ(c.info, infos[0]);
        }
        // Never again, and every transformation counts in the statistics.
        EXPECT_TRUE(configtest::capture([&] { agent.recordTransformationTime(0, 900000); }).empty());
        EXPECT_EQ(static_cast<int64_t>(c.durationsMicros.size()) + 1,
                  agent.getTransformationStatistics().getCount());
        agent.getLog()->setConsoleLevel(util::Log::kNone);
    }
}

TEST_F(SharedAgentTest, EndBeforeStartCountsNothing) {
    m_config->setTransformationSamples(1);
    // An end before its start would give a negative duration; it is discarded and neither enters
    // the statistics nor uses up the single sample.
    const auto entries = logged([&] { m_agent->recordTransformationTime(200, 100); });
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(0, m_agent->getTransformationStatistics().getCount());
    // The check still waits for its first class.
    EXPECT_EQ(
        1u, configtest::textsAt(logged([&] { m_agent->recordTransformationTime(100, 200); }), "info").size());
}

// Values collected before the timer changed are carried over into the new timer's units.
TEST_F(SharedAgentTest, TimerSelectionRescalesTheCollectedValues) {
    // The timer changes after two of the three samples, so the check has to combine values
    // measured with both timers.
    m_config->setTransformationSamples(3);
    m_config->setTransformationMaxAvgWait(1);
    m_agent->recordTransformationTime(0, 1000);  // 1 ms in microsecond ticks
    m_agent->recordTransformationTime(0, 3000);  // 3 ms
    m_agent->selectTimer(util::TimeProvider::kPosixTimer, 0);
    // Without a clock of 1000000000 ticks per second the nanosecond values below would mean
    // something else, so the test is skipped.
    if (m_agent->getTimeProvider()->getFrequency() != 1000000000) {
        GTEST_SKIP() << "no POSIX clock with nanosecond ticks on this machine";
    }
    // 2 ms in nanosecond ticks: the average is 2 ms (unscaled values would give 0 ms).
    const auto entries = logged([&] { m_agent->recordTransformationTime(0, 2000000); });
    const auto warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Average transformation time for 3 classes/modules expected to be 1ms maximum, but was 2ms",
              warnings[0]);
}

// Classes load on many threads at once: every transformation is counted, the check is made exactly once.
TEST_F(SharedAgentTest, ConcurrentTransformationsMakeTheCheckOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    // Half of the 16000 calls, so the sample fills up at 8000 while the threads are still
    // recording and several of them can reach the check together.
    m_config->setTransformationSamples(kThreads * kPerThread / 2);
    // Far above the 10 ticks recorded each time, so the check ends in its single info line and
    // counting those lines counts the checks.
    m_config->setTransformationMaxAvgWait(1000);
    m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
    const auto entries = configtest::capture([&] {
        std::vector<std::thread> threads;
        std::atomic<bool> go(false);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                // Spins until go is set, so the threads start recording close together instead of
                // one after the other as they are created.
                while (!go.load()) {
                }
                for (int i = 0; i < kPerThread; ++i) {
                    m_agent->recordTransformationTime(0, 10);
                }
            });
        }
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(1u, configtest::textsAt(entries, "info").size());
    EXPECT_EQ(kThreads * kPerThread, m_agent->getTransformationStatistics().getCount());
}

TEST_F(SharedAgentTest, SamplingOperationsWithoutAnEngineAreNeutralAndQuiet) {
    // Without an engine each operation returns its neutral result, false or -1 or nothing, and
    // logs nothing. Callers therefore need not ask first whether sampling is available.
    const auto entries = logged([&] {
        m_agent->startSampling();
        m_agent->startTransactionSampling(10, 5000);
        m_agent->startAmbientSampling(1000000);
        m_agent->clearTransactionSamplingCache();
        EXPECT_FALSE(m_agent->addSamplingTransaction(4, nullptr));
        m_agent->removeSamplingTransaction(4, nullptr);
        EXPECT_EQ(-1, m_agent->getSamplingMethodIndex(1, 2, 3, 4, 5));
        m_agent->cleanupSamplingTransactions(1, 2);
        m_agent->addThreadSample(1, 2, 3, 4, 5);
        m_agent->addTransactionSample(1);
        EXPECT_FALSE(m_agent->registerSamplingThread(1, 2));
        m_agent->stopAmbientSampling();
        m_agent->stopTransactionSampling();
        m_agent->stopSampling();
    });
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(nullptr, m_agent->getSampling());
    EXPECT_EQ(nullptr, m_agent->getLoadedClasses());
    EXPECT_FALSE(m_agent->isStarted());
    m_agent->setStarted(true);
    EXPECT_TRUE(m_agent->isStarted());
}

using technology::shared::thread::Sampling;

// A back-end that records the calls the agent's sampling operations reach, or throws from each of them
// while failing is set.
class RecordingBackEnd : public technology::shared::thread::SamplingInterface {
public:
    explicit RecordingBackEnd(Sampling* sampling) : SamplingInterface(sampling, 16) {}

    // The handle 0x100 comes back in releaseThread as 256, which shows that the engine releases
    // the very thread it obtained.
    intptr_t getCurrentThread(JNIEnv*) override { return act("getCurrentThread", 0x100); }
    void releaseThread(intptr_t thread, JNIEnv*) override {
        act("releaseThread(" + std::to_string(thread) + ")");
    }
    // Sampling passes are left empty, because the engine's thread sleeps through the tests and the
    // checks concern direct calls.
    void sampleAllThreads() override {}
    void sampleTransactionThreads(int32_t, const technology::shared::thread::TransactionEntry*) override {}
    bool sendThreadInfo(int32_t key, intptr_t thread) override {
        // Reports success as 1, so registering a thread through the agent returns true unless act
        // throws.
        return act("sendThreadInfo(" + std::to_string(key) + "," + std::to_string(thread) + ")", 1) != 0;
    }
    bool getMethodInfo(int64_t, int32_t, JNIEnv*) override { return true; }
    int32_t getMethodIndex(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) override {
        return static_cast<int32_t>(act("getMethodIndex(" + words({a, b, c, d, e}) + ")", 77));
    }
    void addThreadSample(intptr_t a, intptr_t b, intptr_t c, intptr_t d, intptr_t e) override {
        act("addThreadSample(" + words({a, b, c, d, e}) + ")");
    }
    void addTransactionSample(intptr_t word) override { act("addTransactionSample(" + words({word}) + ")"); }
    void cleanupTransactions(intptr_t a, intptr_t b) override {
        act("cleanupTransactions(" + words({a, b}) + ")");
    }
    void clearMethodCache() override { act("clearMethodCache"); }

    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Atomic because the test thread switches it while the engine's own thread exists.
    std::atomic<bool> m_failing{false};

private:
    // Joins the values with commas and none in front, so {1, 2} becomes "1,2"; the expected call
    // lists depend on this form.
    static std::string words(std::initializer_list<intptr_t> values) {
        std::string text;
        for (intptr_t value : values) {
            text += (text.empty() ? "" : ",") + std::to_string(value);
        }
        return text;
    }
    // The common path of the recorded calls: throws while failing is set, and otherwise notes the
    // call and returns the given result. The throw comes first, so failed calls do not appear in
    // the list.
    intptr_t act(const std::string& call, intptr_t result = 0) {
        if (m_failing.load()) {
            throw std::runtime_error("back-end broke");
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        return result;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// An engine with the recording back-end, named to the agent, its thread running (transactions are taken
// only then) but asleep for the whole test.
class SharedAgentSamplingTest : public SharedAgentTest {
protected:
    void SetUp() override {
        SharedAgentTest::SetUp();
        // The engine is built on the agent and the back-end on the engine, which fixes this order;
        // the engine then gets the back-end before its thread starts.
        m_engine.reset(new Sampling(m_agent.get()));
        m_backEnd.reset(new RecordingBackEnd(m_engine.get()));
        m_engine->setSamplingInterface(m_backEnd.get());
        Sampling::Timing timing;
        timing.m_baseWait = 100000000;  // 100 s: no pass while the test runs
        // Has to come before the thread starts, so that its first wait is already the long one.
        m_engine->setTiming(timing);
        m_engine->startSamplingThread();
        m_agent->setSampling(m_engine.get());
    }
    void TearDown() override {
        // Switched off first, so that releasing what a test left behind cannot throw during the
        // shutdown.
        m_backEnd->m_failing.store(false);
        // The thread is stopped before the agent lets go of the engine and before the back-end it
        // could call is destroyed. A test may have stopped it already, so this can be a second
        // call.
        m_engine->stopSamplingThread();
        m_agent->setSampling(nullptr);
        // The engine still points to the back-end, so it goes first.
        m_engine.reset();
        m_backEnd.reset();
        SharedAgentTest::TearDown();
    }

    // Owned by the fixture: the agent is merely lent the engine, unlike the class registry, which
    // it deletes itself.
    std::unique_ptr<Sampling> m_engine;
    std::unique_ptr<RecordingBackEnd> m_backEnd;
};

TEST_F(SharedAgentSamplingTest, SamplingOperationsReachTheEngine) {
    const auto entries = logged([&] {
        // The overhead is passed on as it is, but the age is given in milliseconds and kept in
        // microseconds: 5000 becomes 5000000. The ambient interval below reaches the engine
        // unchanged.
        m_agent->startTransactionSampling(10, 5000);
        EXPECT_TRUE(m_engine->isTransactionSamplingEnabled());
        EXPECT_EQ(10, m_engine->getMaximumOverhead());
        EXPECT_EQ(5000000, m_engine->getMaximumAge());
        m_agent->startAmbientSampling(250000);
        EXPECT_TRUE(m_engine->isAmbientEnabled());
        EXPECT_EQ(250000, m_engine->getAmbientInterval());

        EXPECT_TRUE(m_agent->addSamplingTransaction(4, nullptr));
        EXPECT_EQ(1, m_engine->getTransactionCount());
        m_agent->removeSamplingTransaction(4, nullptr);
        EXPECT_EQ(0, m_engine->getTransactionCount());
        EXPECT_EQ(77, m_agent->getSamplingMethodIndex(1, 2, 3, 4, 5));
        m_agent->cleanupSamplingTransactions(6, 7);
        m_agent->addThreadSample(8, 9, 10, 11, 12);
        m_agent->addTransactionSample(13);
        EXPECT_TRUE(m_agent->registerSamplingThread(9, 0x900));
        // The second registration succeeds without asking the back-end again, which is why the
        // list below holds a single sendThreadInfo, with 0x900 written as 2304.
        EXPECT_TRUE(m_agent->registerSamplingThread(9, 0x900)) << "known already";
        m_agent->clearTransactionSamplingCache();

        m_agent->stopAmbientSampling();
        EXPECT_FALSE(m_engine->isAmbientEnabled());
        m_agent->stopTransactionSampling();
        EXPECT_FALSE(m_engine->isTransactionSamplingEnabled());
    });
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    // The order is that of the calls above: adding a transaction fetches the current thread and
    // removing it releases that handle. Starting and stopping the two kinds of sampling does not
    // reach the back-end.
    const std::vector<std::string> expected = {"getCurrentThread",
                                               "releaseThread(256)",
                                               "getMethodIndex(1,2,3,4,5)",
                                               "cleanupTransactions(6,7)",
                                               "addThreadSample(8,9,10,11,12)",
                                               "addTransactionSample(13)",
                                               "sendThreadInfo(9,2304)",
                                               "clearMethodCache"};
    EXPECT_EQ(expected, m_backEnd->calls());
}

TEST_F(SharedAgentSamplingTest, AFailingEngineIsLoggedAndGivesTheNeutralResult) {
    m_agent->startTransactionSampling(10, 5000);
    // Added while the back-end still works, so that the later removal of transaction 4 has a
    // thread to release and fails there.
    ASSERT_TRUE(m_agent->addSamplingTransaction(4, nullptr));
    // From here on a back-end call throws, and the agent has to turn that into one warning and the
    // neutral result instead of passing the exception on.
    m_backEnd->m_failing.store(true);
    static const char kClass[] = "com/example/Shop";
    static const char kMethod[] = "checkout";
    const auto entries = logged([&] {
        EXPECT_FALSE(m_agent->addSamplingTransaction(7, nullptr));
        m_agent->removeSamplingTransaction(4, nullptr);
        // The third and fifth words are read as pointers to the method and class names for the
        // message; here they are real strings, so the warning can name com/example/Shop.checkout.
        EXPECT_EQ(-1, m_agent->getSamplingMethodIndex(1, 2, reinterpret_cast<intptr_t>(kMethod), 4,
                                                      reinterpret_cast<intptr_t>(kClass)));
        // Zero for both names must not be dereferenced; they appear as empty text, which leaves
        // just the dot.
        EXPECT_EQ(-1, m_agent->getSamplingMethodIndex(1, 2, 0, 4, 0));
        m_agent->cleanupSamplingTransactions(1, 2);
        m_agent->addThreadSample(1, 2, 3, 4, 5);
        m_agent->addTransactionSample(1);
        EXPECT_FALSE(m_agent->registerSamplingThread(3, 0x300));
    });
    const std::vector<std::string> expected = {
        "Could not add transaction 7 to sampling: back-end broke",
        "Could not remove transaction 4 from sampling: back-end broke",
        "Cound not get method index for method com/example/Shop.checkout: back-end broke",
        "Cound not get method index for method .: back-end broke",
        "Could not cleanup transactions: back-end broke",
        "Could not add thread sample: back-end broke",
        "Could not add transaction sample: back-end broke",
        "Could not register thread: back-end broke",
    };
    EXPECT_EQ(expected, configtest::textsAt(entries, "warning"));
    // Eight failing calls, eight lines: no failure is logged twice or at another level.
    EXPECT_EQ(entries.size(), expected.size()) << "nothing else is logged";
}

// An event sender that only records the sampling statistics it is asked to send.
class StatisticsSender : public agent::communication::EventSender {
public:
    StatisticsSender(agent::BaseAgent* agent, agent::Configuration* configuration)
        : EventSender(agent, configuration) {}
    bool sendSamplingStatistics(int32_t subAgentId, int64_t cpuTime, util::Counter* transactionPassTime,
                                util::Counter* ambientPassTime, util::Counter* transactionsPerPass,
                                util::Counter* reserved, util::Counter* captureTime) override {
        // Keeps the counter pointers and not their values, so the test can check by address that
        // the engine's own counters were passed.
        m_calls.push_back({subAgentId, {transactionPassTime, ambientPassTime, transactionsPerPass, reserved,
                                        captureTime}});
        (void)cpuTime;
        return true;
    }
    struct Call {
        int32_t subAgentId;
        // In the order of the parameters: transaction pass time, ambient pass time, transactions
        // per pass, reserved, capture time.
        util::Counter* counters[5];
    };
    std::vector<Call> m_calls;
};

// The statistics task reports the agent's own engine, and only while its thread runs.
TEST_F(SharedAgentSamplingTest, TheStatisticsTaskReportsTheAgentsRunningEngine) {
    StatisticsSender sender(m_agent.get(), m_config.get());
    technology::shared::event::SamplingStatisticsEventProvider task(m_agent.get());
    EXPECT_EQ(0, task.run(nullptr, &sender));
    ASSERT_EQ(1u, sender.m_calls.size());
    // The agent's own engine is reported under the id -1.
    EXPECT_EQ(-1, sender.m_calls[0].subAgentId);
    util::Counter* const expected[5] = {&m_engine->getTransactionPassTime(), &m_engine->getAmbientPassTime(),
                                        &m_engine->getTransactionsPerPass(), &m_engine->getReservedCounter(),
                                        &m_engine->getCaptureTime()};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(expected[i], sender.m_calls[0].counters[i]) << i;
    }
    // The engine stays attached but its thread is stopped; the second run below has no engine at
    // all. Both return 0 and send nothing, so the count of calls remains 1.
    m_engine->stopSamplingThread();
    EXPECT_EQ(0, task.run(nullptr, &sender));
    m_agent->setSampling(nullptr);
    EXPECT_EQ(0, task.run(nullptr, &sender));
    EXPECT_EQ(1u, sender.m_calls.size()) << "nothing without a running engine";
    m_agent->setSampling(m_engine.get());
}

TEST_F(SharedAgentTest, AgentInformationEndsWithTheAgentLibrary) {
    const auto entries = logged([&] { m_agent->logAgentInfo("Test"); });
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(0u, entries.back().text.find("Agent library ...")) << entries.back().text;
    // A test binary is no agent library: the path search fails unless the environment names one.
    std::string expected = "unknown";
    // Asks for the path the same way the test environment would give it to the agent; if the
    // search throws, "unknown" stays as the expected text.
    try {
        expected = m_config->getAgentPath(m_agent->getPool()).c_str();
    } catch (const std::exception&) {
    }
    // Compares from the last space to the end of the line, which is where the path or its
    // replacement stands.
    EXPECT_EQ(" " + expected, entries.back().text.substr(entries.back().text.rfind(' ')));

    // Has no configuration, so there is nothing to ask for a path; the last line must still be
    // logged, ending in "unknown".
    RecordingAgent bare;
    bare.getLog()->setConsoleLevel(util::Log::kFinest);
    const auto bareEntries = configtest::capture([&] { bare.logAgentInfo("Test"); });
    ASSERT_FALSE(bareEntries.empty());
    EXPECT_EQ(0u, bareEntries.back().text.find("Agent library ...")) << bareEntries.back().text;
    EXPECT_EQ(" unknown", bareEntries.back().text.substr(bareEntries.back().text.rfind(' ')));
}

// A registry that says when it goes (its base then gives its records' names back to the agent's cache).
class WatchedRegistry : public technology::shared::LoadedClasses {
public:
    WatchedRegistry(agent::BaseAgent* agent, bool* gone) : LoadedClasses(agent), m_gone(gone) {}
    // Runs before the base destructor, so the flag must still exist when the registry is deleted.
    ~WatchedRegistry() override { *m_gone = true; }

private:
    // Points to a flag of the test, which has to outlive the registry.
    bool* m_gone;
};

// Builds a class record whose names are interned in the agent's cache. Interning takes a reference
// that the registry gives back, so the names must come from the cache of the same agent that owns
// the registry.
technology::shared::ClassInfo* namedRecord(agent::BaseAgent& agent, const char* name) {
    util::StringCache& cache = *agent.getStringCache();
    return new technology::shared::ClassInfo(cache.internCString(name), nullptr, 1,
                                             cache.internCString("java/lang/Object"), nullptr, 0);
}

TEST_F(SharedAgentTest, TheAgentOwnsItsLoadedClassRegistry) {
    EXPECT_EQ(nullptr, m_agent->getLoadedClasses());
    bool firstGone = false;
    WatchedRegistry* first = new WatchedRegistry(m_agent.get(), &firstGone);
    m_agent->setLoadedClasses(first);
    ASSERT_EQ(first, m_agent->getLoadedClasses());
    ASSERT_EQ(1, first->addClass(namedRecord(*m_agent, "a/First")));
    util::StringCache& cache = *m_agent->getStringCache();
    // The one reference is that of the record, which makes it possible to see below whether the
    // registry gave it back.
    EXPECT_EQ(1, cache.getReferences("a/First", -1));

    // Setting the same registry again keeps it; another one replaces it and the first goes with its names.
    m_agent->setLoadedClasses(first);
    EXPECT_FALSE(firstGone);
    bool secondGone = false;
    WatchedRegistry* second = new WatchedRegistry(m_agent.get(), &secondGone);
    m_agent->setLoadedClasses(second);
    EXPECT_TRUE(firstGone);
    // Zero references show that the replaced registry was destroyed completely, including its
    // records' names, and not just dropped.
    EXPECT_EQ(0, cache.getReferences("a/First", -1));
    ASSERT_EQ(1, second->addClass(namedRecord(*m_agent, "a/Second")));

    // The agent deletes its registry while the pool, log and string cache it uses are still there.
    m_agent.reset();
    EXPECT_TRUE(secondGone);
}

}  // namespace
