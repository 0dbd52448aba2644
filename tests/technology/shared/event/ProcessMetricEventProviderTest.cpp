/*
 * Checks the event that lists the processes matching a pattern, from the scan to the bytes the
 * collector reads. The fixture sets up a made-up process tree and a ProcessMetrics that reads it;
 * a provider combines that with the agent of a MetricRoad and sends one record per run. The tests
 * decode() such records field by field, through a TextReader that keeps the texts already defined,
 * because a repeated text is sent as an id. A record is sent only with a pattern set, a controller
 * attached and the disable flag off, so tests arrange these before they run the provider.
 */
#include "technology/shared/event/ProcessMetricEventProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/DumpChannelTestSupport.h"
#include "metrics/ProcessMetricsTestSupport.h"
#include "support/EventStream.h"
#include "support/ProcFixture.h"
#include "technology/shared/event/MetricEventTestSupport.h"
#include "util/Log.h"
#include "util/SimpleStringCacheWriter.h"

namespace {

using metricevent::MetricRoad;
using metricevent::TextReader;
using technology::shared::event::ProcessMetricEventProvider;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::ProcFixture;

constexpr uint8_t kType = 50;
// Type of the record that recordsBeforeMarker() waits for. Absence cannot be awaited; once the
// marker has arrived, a record sent before it would have arrived as well.
constexpr uint8_t kMarkerType = 77;

struct ProcessEntry {
    int32_t pid = 0;
    // The parts of the configured pattern that this process matched, which can be more than one.
    std::vector<std::string> patterns;
    std::string name, commandLine;
    uint8_t state = 0;
};

// The Collector's reading of one type 50 record.
struct ProcessRecord {
    int64_t timestamp = 0;
    std::string pattern;
    // Zero means that nothing matched, -1 that the pass failed; in that case error holds the
    // reason and there are no processes.
    int32_t count = 0;
    std::string error;
    std::vector<ProcessEntry> processes;
};

// Reads the fields in exactly the order they are written, so a change to the event's layout must
// be made here too. The reader of texts belongs to the caller: a later record can refer to texts
// defined in an earlier one and then needs the same TextReader.
ProcessRecord decode(const EventRecord& record, TextReader& texts, bool subAgentMode = false) {
    EXPECT_EQ(kType, record.type);
    EXPECT_EQ(subAgentMode, record.hasSubAgentId);
    EventFieldReader reader(record);
    ProcessRecord result;
    result.timestamp = reader.int64();
    result.pattern = texts.read(reader).text;
    result.count = reader.int32();
    if (result.count == -1) {
        result.error = texts.read(reader).text;
    }
    // With a count of -1 the loop does not run, and the record ends after the error text.
    for (int32_t i = 0; i < result.count; ++i) {
        ProcessEntry entry;
        entry.pid = reader.int32();
        const int16_t patterns = reader.int16();
        for (int16_t p = 0; p < patterns; ++p) {
            entry.patterns.push_back(texts.read(reader).text);
        }
        entry.name = texts.read(reader).text;
        entry.commandLine = texts.read(reader).text;
        entry.state = reader.int8();
        result.processes.push_back(entry);
    }
    // Fields added at the end or read with too small a width would otherwise go unnoticed.
    EXPECT_TRUE(reader.atEnd()) << reader.remaining() << " bytes after the record's fields";
    return result;
}

class ProcessMetricEventProviderTest : public processmetricstest::ProcessMetricsFixture {
protected:
    void SetUp() override {
        ProcessMetricsFixture::SetUp();
        m_proc.addNonProcessEntries();
        m_proc.addProcess({101, "httpd", 'S', {"/usr/sbin/httpd", "-k", "start"}});
        // A zombie without arguments, for the case of an empty command line.
        m_proc.addProcess({202, "worker", 'Z', {}});
        m_proc.addProcess({303, "db", 'R', {"/opt/db/bin/db", "--port=5432"}});
        // Created once the tree is filled; tests may still change the tree afterwards, as the scan
        // happens when the provider runs.
        m_metrics.reset(util::ProcessMetrics::create(services(m_proc.root())));
    }
    void TearDown() override {
        // The metrics go before the base class clears up, in the reverse order of SetUp().
        m_metrics.reset();
        ProcessMetricsFixture::TearDown();
    }

    // Runs provider once and returns the Collector's reading of the one record that arrived on road; raw
    // (when given) receives the record itself.
    static ProcessRecord sendOne(MetricRoad& road, ProcessMetricEventProvider& provider,
                                 bool subAgentMode = false, EventRecord* raw = nullptr) {
        provider.run(nullptr, &road.sender());
        const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 1);
        EXPECT_EQ(1u, records.size());
        // EXPECT_EQ does not leave the function, and ASSERT_EQ cannot be used in one that returns
        // a value; without this check records[0] could be read from an empty vector.
        if (records.size() != 1) {
            return ProcessRecord();
        }
        if (raw != nullptr) {
            *raw = records[0];
        }
        // Starts without known texts, so it can read just a first record, in which the texts are
        // defined. For later records a test has to keep its own TextReader.
        TextReader texts;
        return decode(records[0], texts, subAgentMode);
    }

    ProcFixture m_proc;
    std::unique_ptr<util::ProcessMetrics> m_metrics;
};

TEST_F(ProcessMetricEventProviderTest, WithoutAPatternNoEventIsSent) {
    MetricRoad road;
    road.attachController();
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());
    ProcessMetricEventProvider withoutMetrics(&road.agent(), nullptr);

    EXPECT_EQ(0, provider.run(nullptr, &road.sender()));
    withoutMetrics.run(nullptr, &road.sender());
    // One marker covers both runs above. The skipped count in addition shows that nothing was
    // tried and dropped.
    EXPECT_TRUE(road.recordsBeforeMarker(kType, kMarkerType).empty());
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
}

TEST_F(ProcessMetricEventProviderTest, NoEventWithoutAControllerOrWithTheDisableFlag) {
    MetricRoad road;
    ASSERT_TRUE(m_metrics->setProcessPattern("*"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    // First without a controller, then with one but the flag set. The last run, with neither
    // obstacle, proves that the setup is able to send at all.
    provider.run(nullptr, &road.sender());
    road.attachController();
    road.configuration().getDebugFlags()->debugDisableProcessMetricsNative = true;
    provider.run(nullptr, &road.sender());
    EXPECT_TRUE(road.recordsBeforeMarker(kType, kMarkerType).empty());

    road.configuration().getDebugFlags()->debugDisableProcessMetricsNative = false;
    provider.run(nullptr, &road.sender());
    EXPECT_EQ(1u, road.waitForRecordsOf(kType, 1).size());
}

TEST_F(ProcessMetricEventProviderTest, MatchingProcessesWithTheirPatternsNamesAndStates) {
    MetricRoad road;
    road.attachController();
    enableDebug();
    // Process 101 matches twice, by its name "httpd" and by "start" in its command line, but must
    // be listed once with both patterns. Process 303 matches none of the three.
    ASSERT_TRUE(m_metrics->setProcessPattern("httpd;*start*;worker"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    const ProcessRecord record = sendOne(road, provider);

    EXPECT_EQ(static_cast<int64_t>(provider.getSnapshot().m_timestamp), record.timestamp);
    EXPECT_EQ("httpd;*start*;worker", record.pattern);
    ASSERT_EQ(2, record.count);
    const ProcessEntry* httpd = nullptr;
    const ProcessEntry* worker = nullptr;
    for (const ProcessEntry& entry : record.processes) {
        (entry.pid == 101 ? httpd : worker) = &entry;
    }
    ASSERT_NE(nullptr, httpd);
    ASSERT_NE(nullptr, worker);
    // The loop takes every process other than 101 for the worker, so its pid has to be checked.
    EXPECT_EQ(202, worker->pid);
    std::vector<std::string> patterns = httpd->patterns;
    // Sorted because the order of the matched patterns within a process is not part of what is
    // tested.
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ((std::vector<std::string>{"*start*", "httpd"}), patterns);
    EXPECT_EQ("httpd", httpd->name);
    EXPECT_EQ("/usr/sbin/httpd -k start", httpd->commandLine);
    EXPECT_EQ(3, httpd->state);  // sleeping
    EXPECT_EQ((std::vector<std::string>{"worker"}), worker->patterns);
    EXPECT_EQ("", worker->commandLine);
    EXPECT_EQ(6, worker->state);  // zombie
}

TEST_F(ProcessMetricEventProviderTest, APatternWithoutMatchesSendsACountOfZero) {
    MetricRoad road;
    road.attachController();
    ASSERT_TRUE(m_metrics->setProcessPattern("nothing-like-this"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    const ProcessRecord record = sendOne(road, provider);
    EXPECT_EQ("nothing-like-this", record.pattern);
    EXPECT_EQ(0, record.count);
}

TEST_F(ProcessMetricEventProviderTest, AFailedPassSendsMinusOneAndTheReason) {
    MetricRoad road;
    road.attachController();
    // Removed after the metrics were created, so the failure occurs in the pass itself and must be
    // reported in the event instead of suppressing it.
    m_proc.remove("/proc");
    ASSERT_TRUE(m_metrics->setProcessPattern("*"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    const ProcessRecord record = sendOne(road, provider);
    EXPECT_EQ(-1, record.count);
    EXPECT_FALSE(record.error.empty());
    EXPECT_TRUE(record.processes.empty());
}

TEST_F(ProcessMetricEventProviderTest, TheSecondEventCarriesOnlyIds) {
    MetricRoad road;
    road.attachController();
    ASSERT_TRUE(m_metrics->setProcessPattern("httpd;db"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    provider.run(nullptr, &road.sender());
    provider.run(nullptr, &road.sender());
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 2);
    ASSERT_EQ(2u, records.size());

    TextReader texts;
    // The records must be decoded in the order sent, with one TextReader, as the second refers to
    // ids from the first.
    const ProcessRecord first = decode(records[0], texts);
    ASSERT_EQ(2, first.count);
    // pattern, then per process its pattern, name and command line
    // Each text is defined by its first use (the name "httpd" reuses the id of the pattern "httpd").
    ASSERT_EQ(7u, texts.all().size());
    // insert() returns true for a text not seen before, which must be exactly when it is defined.
    // The seven texts are 1 pattern and 2 times 3 per process; "httpd" and "db" each occur as
    // pattern and as name, so five are defined and two refer back.
    std::set<std::string> seen;
    for (const metricevent::CachedText& text : texts.all()) {
        EXPECT_EQ(seen.insert(text.text).second, text.defined) << text.text;
    }
    // Clears the list of texts read but keeps the known ids, which the second record needs.
    texts.forgetRead();
    EXPECT_EQ(first.processes.size(), decode(records[1], texts).processes.size());
    ASSERT_EQ(7u, texts.all().size());
    for (const metricevent::CachedText& text : texts.all()) {
        EXPECT_FALSE(text.defined) << text.text;
    }
}

TEST_F(ProcessMetricEventProviderTest, AfterTheControllerEmptiedTheCacheTheTextsAreSentInFull) {
    MetricRoad road;
    road.attachController();
    // The agent's own metrics are used instead of the fixture's, because the controller's reset
    // has to reach their cache.
    util::ProcessMetrics* metrics = road.agent().getProcessMetrics();
    ASSERT_NE(nullptr, metrics);
    ProcessMetricEventProvider provider(&road.agent(), metrics);
    // The agent's own metrics look at the real host, where this test program runs.
    ASSERT_TRUE(metrics->setProcessPattern("*ProcessMetricEventProviderTest*"));

    provider.run(nullptr, &road.sender());
    ASSERT_EQ(1u, road.waitForRecordsOf(kType, 1).size());
    EXPECT_GT(metrics->getStringCache().size(), 0u);
    road.controller().resetMetricStringCaches();
    EXPECT_EQ(0u, metrics->getStringCache().size());
    provider.run(nullptr, &road.sender());
    const std::vector<EventRecord> records = road.waitForRecordsOf(kType, 2);
    ASSERT_EQ(2u, records.size());

    // A Collector that knows none of the earlier texts reads the second record whole.
    TextReader fresh;
    ProcessRecord second;
    EXPECT_NO_THROW(second = decode(records[1], fresh));
    // The test program itself matches the pattern, so at least one process is found on the real
    // host.
    EXPECT_GE(second.count, 1);
    ASSERT_FALSE(fresh.all().empty());
    // The first text is the pattern, already sent with the first event. It is defined anew only
    // because the cache was emptied.
    EXPECT_TRUE(fresh.all()[0].defined);
}

// A record the event buffers cannot hold is dropped every period: the first drop is a warning that names
// what helps, the drops after it are not logged again until a record went out in between.
TEST_F(ProcessMetricEventProviderTest, ARecordTheEventBuffersCannotHoldIsAWarningOncePerChange) {
    MetricRoad road;  // 64 buffers
    road.attachController();
    for (int pid = 1000; pid < 1060; ++pid) {
        // Command lines of their own: the text cache cannot shorten them.
        m_proc.addProcess({pid, "big" + std::to_string(pid), 'S', {"/opt/big/bin/server", std::to_string(pid) + std::string(200, 'x')}});
    }
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());
    util::Log& log = *road.agent().getLog();
    const std::string warning = "Process metrics of 60 processes dropped: the event does not fit into the event "
                                "buffers; raise the agent option buffers (now 64) or narrow the process pattern";
    // Sets the pattern, runs the provider n times and returns what the agent's log wrote to the
    // console meanwhile.
    auto periods = [&](const char* pattern, int n) {
        EXPECT_TRUE(m_metrics->setProcessPattern(pattern));
        return dumptest::consoleOf(log, [&] {
            for (int i = 0; i < n; ++i) {
                provider.run(nullptr, &road.sender());
            }
        });
    };
    // Three drops in a row must yield one warning.
    std::string console = periods("big*", 3);
    EXPECT_EQ(1u, dumptest::countOf(console, warning)) << console;
    const size_t at = console.find(warning);
    ASSERT_NE(std::string::npos, at);
    // If the warning is in the first line, rfind() gives npos and lineStart + 1 wraps to 0, so the
    // search for the level still begins at the start of the line.
    const size_t lineStart = console.rfind('\n', at);
    EXPECT_NE(std::string::npos, console.substr(lineStart + 1, at - lineStart).find(" warning ")) << console;
    // It fits again, then not: one warning more. (The blocks of the dropped events come back to the pool
    // through its thread: until they did, the small event may be dropped too, without a further warning.)
    EXPECT_TRUE(m_metrics->setProcessPattern("db"));
    console = dumptest::consoleOf(log, [&] {
        // Tries again until a record has arrived, at most 100 times. That record is what arms the
        // warning again for the pattern after it.
        for (int attempt = 0; attempt < 100 && road.recordsOf(kType).empty(); ++attempt) {
            provider.run(nullptr, &road.sender());
            road.collector().waitFor([&] { return !road.recordsOf(kType).empty(); }, 100);
        }
    });
    EXPECT_EQ(0u, dumptest::countOf(console, "dropped")) << console;
    ASSERT_FALSE(road.recordsOf(kType).empty());
    // Two more drops after a success: the first warns again, the second does not.
    console = periods("big*", 2);
    EXPECT_EQ(1u, dumptest::countOf(console, warning)) << console;
}

TEST_F(ProcessMetricEventProviderTest, InSubAgentModeTheRecordCarriesMinusOneAfterTheHead) {
    sendertest::SenderSettings settings;
    settings.properties.push_back({"agent.type", "master"});
    MetricRoad road(settings);
    road.attachController();
    ASSERT_TRUE(road.sender().isSubAgentMode());
    ASSERT_TRUE(m_metrics->setProcessPattern("db"));
    ProcessMetricEventProvider provider(&road.agent(), m_metrics.get());

    EventRecord raw;
    // With true, decode() expects a sub-agent id in the head. The raw record is fetched as well,
    // because ProcessRecord does not keep that id.
    const ProcessRecord record = sendOne(road, provider, true, &raw);
    // The process list belongs to the agent itself and not to one of its sub-agents, hence -1.
    EXPECT_EQ(-1, raw.subAgentId);
    ASSERT_EQ(1, record.count);
    EXPECT_EQ(303, record.processes[0].pid);
}

}  // namespace
