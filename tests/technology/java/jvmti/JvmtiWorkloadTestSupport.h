#pragma once

// Tests of the whole Java agent as a user runs it: "java -Xcheck:jni -agentpath:<core>=<options>" runs a
// workload (testing/Workload: threads writing records of type 201 through the agent's event natives as a
// sensor does, a thread defining, running and dropping classes in loaders of their own, allocation) in a VM of
// its own against the fake Collector on loopback, while the Collector misbehaves.
//
// The fixture keeps the accounting: each record the workload committed either reached the Collector, was
// counted by the agent as skipped (the skipped counts of its pings), or went with a connection the Collector
// closed (what the kernel held or took after the close, which the agent's successful writes cannot tell it);
// each record the workload could not write was counted too. The VM must end with the program's own exit status, print no JNI warning and
// report no fatal error.
//
// The core built with a sanitizer cannot be loaded into the plain java program: these tests run in the plain
// build only (testsupport::JvmProcessTest skips them in the others).

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/EventStream.h"
#include "support/HostAgentCollector.h"
#include "support/JvmProcessFixture.h"
#include "support/SpawnedProcess.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"

namespace jvmtiworkload {

using testsupport::SpawnedProcess;

constexpr const char* kWorkloadClass = "com.vantorell.diagnostics.agent.testing.Workload";
// Bound on every wait for the VM; never what a row measures.
constexpr int kProcessTimeoutMs = 120000;
constexpr int kRecordType = 201;
// A record of the workload: the head and four int32.
constexpr long long kRecordBytes = 20;
// What a connection takes from the agent after the Collector closed it, before the agent's next write meets the
// Collector's reset: the agent's socket send buffer (it asks for 128 KiB, the kernel doubles it). The agent's
// writes succeeded; it cannot know.
constexpr long long kSwallowedAtCloseBytes = 2 * 128 * 1024;
constexpr int kPingEvent = 29;
constexpr int kEndOfStreamEvent = 64;
constexpr int32_t kControlChannelType = 103;
constexpr int32_t kCommandCreateThreadDump = 13;
constexpr int32_t kCommandStartAmbientSampling = 87;
constexpr int kAmbientSamplingEvent = 70;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The totals line of the workload.
struct WorkloadTotals {
    bool found = false;
    long long committed = 0;
    long long dropped = 0;
    long long unlinked = 0;
    long long slowestMillis = 0;
    long long classes = 0;
    long long slowestClassMillis = 0;  // the longest class definition, the class-load hook included
};

inline WorkloadTotals totalsOf(const std::string& output) {
    WorkloadTotals totals;
    std::smatch match;
    const std::regex line(
        "workload: records committed=(\\d+) dropped=(\\d+) unlinked=(\\d+) slowestMillis=(\\d+) classes=(\\d+) "
        "slowestClassMillis=(\\d+)");
    if (std::regex_search(output, match, line)) {
        totals.found = true;
        totals.committed = std::stoll(match[1]);
        totals.dropped = std::stoll(match[2]);
        totals.unlinked = std::stoll(match[3]);
        totals.slowestMillis = std::stoll(match[4]);
        totals.classes = std::stoll(match[5]);
        totals.slowestClassMillis = std::stoll(match[6]);
    }
    return totals;
}

// What the Collector received on all event channels, read with its own codec.
struct CollectorTally {
    long long records = 0;        // of type 201, each (writer, sequence) once
    long long duplicates = 0;     // of type 201 seen a second time
    long long malformed = 0;      // of type 201 whose fields do not agree
    long long skippedReported = 0;  // the skipped counts of every ping
    long long pings = 0;
    long long endsOfStream = 0;
    size_t eventChannels = 0;
    size_t discardedBytes = 0;  // thrown away by the Collector's closes
    size_t closedByCollector = 0;  // event channels the Collector closed
};

// Takes a dump channel's first bytes and then stops reading: the agent's writes fill the connection and
// block in the middle of the dump.
class StallAfterFirstBytes : public testsupport::ChannelBehaviour {
public:
    void serve(testsupport::CollectorChannel& channel) override {
        if (channel.waitForData()) {
            channel.stall();
            channel.readUntilClosed();
        }
    }
};

class WorkloadProcessTest : public testsupport::JvmProcessTest {
protected:
    std::string options(const std::string& more = "") const {
        return "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
               ",loglevelcon=info,loglevelfile=none,wait=60" + (more.empty() ? "" : "," + more);
    }
    // java with -Xcheck:jni, the testing package on the boot class path, the agent core (unless agentOptions
    // is empty) and the workload with its steps.
    std::vector<std::string> javaCommand(const std::string& agentOptions, const std::vector<std::string>& steps,
                                         const char* core = QV_AGENT_CORE_LIBRARY) const {
        std::vector<std::string> command = javaCommandStart();
        command.insert(command.begin() + 1, {"-Xcheck:jni", "-XX:ErrorFile=" + m_dir.file("hs_err_%p.log")});
        command.insert(command.begin() + 1, m_jvmOptions.begin(), m_jvmOptions.end());
        if (!agentOptions.empty()) {
            command.push_back(std::string("-agentpath:") + core + "=" + agentOptions);
        }
        command.push_back(kWorkloadClass);
        command.insert(command.end(), steps.begin(), steps.end());
        return command;
    }
    std::unique_ptr<SpawnedProcess> start(const std::string& agentOptions, const std::vector<std::string>& steps) {
        auto process = std::make_unique<SpawnedProcess>(javaCommand(agentOptions, steps),
                                                        m_dir.file("java-" + std::to_string(++m_runs) + ".out"));
        EXPECT_TRUE(process->started());
        return process;
    }
    // The same with the core built for tests reporting JVMTI 1.2, so that instrumentation stays on in this
    // Java 17 VM: the class-load hook offers the classes the workload defines to the Collector.
    std::unique_ptr<SpawnedProcess> startInstrumented(const std::string& agentOptions,
                                                      const std::vector<std::string>& steps) {
        auto process = std::make_unique<SpawnedProcess>(javaCommand(agentOptions, steps, QV_TESTING_CORE_LIBRARY),
                                                        m_dir.file("java-" + std::to_string(++m_runs) + ".out"),
                                                        std::vector<std::string>{"QV_TEST_JVMTI_VERSION=0x30010200"});
        EXPECT_TRUE(process->started());
        return process;
    }
    // Waits for the program's end (up to timeoutMs): its exit status is expected, and its output carries no JNI
    // warning and no report of a fatal error. Its output.
    std::string finish(SpawnedProcess& process, int expectedStatus, int timeoutMs = kProcessTimeoutMs) {
        int status = -1;
        EXPECT_TRUE(process.waitForExit(status, timeoutMs)) << process.output();
        const std::string output = process.output();
        EXPECT_EQ(expectedStatus, status) << output;
        EXPECT_FALSE(contains(output, "WARNING in native method")) << output;
        EXPECT_FALSE(contains(output, "WARNING: JNI local refs")) << output;
        EXPECT_FALSE(contains(output, "A fatal error has been detected")) << output;
        return output;
    }
    // jcmd's output for an agent load into the process (the option text quoted: jcmd splits its arguments at
    // blanks and '=').
    std::string attach(pid_t pid, const std::string& agentOptions) {
        SpawnedProcess jcmd(
            {QV_JCMD_PROGRAM, std::to_string(pid), "JVMTI.agent_load", QV_AGENT_CORE_LIBRARY, "\"" + agentOptions + "\""},
            m_dir.file("jcmd-" + std::to_string(++m_runs) + ".out"));
        int status = -1;
        EXPECT_TRUE(jcmd.waitForExit(status, kProcessTimeoutMs)) << jcmd.output();
        return jcmd.output();
    }
    // The Collector's commands for work the agent does on its control channel's thread. A thread dump of the
    // threads suspended while they are read (answered by the dump's channel only, no int32).
    void requestThreadDump() {
        m_collector.sendCommand(kCommandCreateThreadDump, 0, std::string(),
                                [](testsupport::CollectorChannel&) { return std::string(); });
    }
    // A full heap dump, no garbage collection first, no strings, the primitive field values.
    void requestHeapDump() {
        m_collector.sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 0,
                                testsupport::WireWriter().int32(0).int32(1).bytes());
    }
    void startAmbientSampling(int32_t intervalMicros) {
        m_collector.sendCommand(kCommandStartAmbientSampling, 0,
                                testsupport::WireWriter().int32(intervalMicros).bytes());
    }
    void release(const std::string& name) { ASSERT_TRUE(testsupport::writeFile(m_dir.file(name), "")); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

    std::vector<std::shared_ptr<testsupport::CollectorChannel>> channelsOfType(int32_t type) {
        std::vector<std::shared_ptr<testsupport::CollectorChannel>> found;
        for (const auto& channel : m_collector.collector().channels()) {
            if (channel->type() == type) {
                found.push_back(channel);
            }
        }
        return found;
    }
    // Records of type 201 arrived on event channels accepted from the index-th channel on.
    long long recordsSince(size_t firstChannel) { return eventsSince(firstChannel, kRecordType); }
    // Events of a type arrived on event channels accepted from the index-th channel on.
    long long eventsSince(size_t firstChannel, int type) {
        long long count = 0;
        for (const auto& channel : m_collector.collector().channels()) {
            if (channel->index() >= firstChannel && channel->type() == testsupport::kEventChannelType) {
                size_t consumed = 0;
                for (const auto& record :
                     testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)) {
                    count += record.type == type ? 1 : 0;
                }
            }
        }
        return count;
    }
    bool awaitRecordsSince(size_t firstChannel) {
        return m_collector.collector().waitFor([&] { return recordsSince(firstChannel) > 0; }, kProcessTimeoutMs);
    }
    CollectorTally tally() {
        CollectorTally tally;
        std::set<std::pair<int32_t, int32_t>> seen;
        for (const auto& channel : channelsOfType(testsupport::kEventChannelType)) {
            ++tally.eventChannels;
            tally.discardedBytes += channel->discardedAtClose();
            tally.closedByCollector += channel->closeRequested() ? 1 : 0;
            size_t consumed = 0;
            const std::string stream = channel->receivedAfterHandshake();
            const auto records = testsupport::decodeEventStream(stream, false, &consumed);
            // A record cut by the end of the connection is not one the Collector received.
            for (const auto& record : records) {
                testsupport::EventFieldReader in(record);
                if (record.type == kRecordType) {
                    const int32_t writer = in.int32();
                    const int32_t sequence = in.int32();
                    if (in.int32() != ~writer || in.int32() != ~sequence) {
                        ++tally.malformed;
                    } else if (!seen.insert({writer, sequence}).second) {
                        ++tally.duplicates;
                    } else {
                        ++tally.records;
                    }
                } else if (record.type == kPingEvent) {
                    in.int64();
                    tally.skippedReported += in.int32();
                    ++tally.pings;
                } else if (record.type == kEndOfStreamEvent) {
                    ++tally.endsOfStream;
                }
            }
        }
        return tally;
    }
    // The tally once the VM ended: every event channel closed and read to its end (and, when expected, the
    // end of the event stream arrived).
    CollectorTally settledTally(bool withEndOfStream = true) {
        EXPECT_TRUE(m_collector.collector().waitFor(
            [&] {
                for (const auto& channel : channelsOfType(testsupport::kEventChannelType)) {
                    if (!channel->closed()) {
                        return false;
                    }
                }
                return true;
            },
            kProcessTimeoutMs));
        const CollectorTally got = tally();
        if (withEndOfStream) {
            EXPECT_EQ(1, got.endsOfStream);
        }
        return got;
    }
    // Every record the workload committed reached the Collector, was counted as skipped or was among the bytes
    // the Collector threw away at a close; every record it could not write was counted. Exact (a run without
    // a close): nothing was lost and the skipped counts are the workload's drops.
    void expectAccounted(const WorkloadTotals& totals, const CollectorTally& got, bool exact) {
        ASSERT_TRUE(totals.found);
        EXPECT_EQ(0, got.duplicates);
        EXPECT_EQ(0, got.malformed);
        EXPECT_LE(got.records, totals.committed);
        EXPECT_GE(got.skippedReported, totals.dropped);
        const long long lost = totals.committed - got.records;
        const long long uncounted = lost - (got.skippedReported - totals.dropped);
        if (exact) {
            EXPECT_EQ(0, lost);
            EXPECT_EQ(totals.dropped, got.skippedReported);
            EXPECT_EQ(0u, got.discardedBytes);
        } else {
            // Per connection the Collector closed: what the connection swallowed, and a record cut by the close.
            const long long unknowable = static_cast<long long>(got.discardedBytes) +
                                         (kSwallowedAtCloseBytes + kRecordBytes) *
                                             static_cast<long long>(got.closedByCollector);
            EXPECT_LE(uncounted * kRecordBytes, unknowable) << "records lost without being counted";
        }
        std::printf("[ accounts   ] committed %lld received %lld dropped %lld skipped reported %lld, lost uncounted "
                    "%lld (thrown away by the Collector %zu bytes; %zu event channels, %zu closed by the "
                    "Collector, %lld pings), slowest record %lld ms, %lld classes\n",
                    totals.committed, got.records, totals.dropped, got.skippedReported, uncounted,
                    got.discardedBytes, got.eventChannels, got.closedByCollector, got.pings, totals.slowestMillis,
                    totals.classes);
    }

    int m_runs = 0;
    // More options for the VMs the row starts.
    std::vector<std::string> m_jvmOptions;
};

}  // namespace jvmtiworkload
