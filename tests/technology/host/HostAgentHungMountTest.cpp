// A mounted file system that never answers: a FUSE file system of the test's own whose statfs sleeps until
// the end of the test, mounted in a private mount namespace of the test's process (the agent reads the mount
// table of that namespace, and so does every child process). With it mounted, the host agent's timer events
// keep their period, the mount is reported as not answering, the Collector's rule change is answered and the
// stop is prompt; and the launcher's process, with the agent core and the file system probe program installed
// beside it, ends at once on SIGTERM (the look left in the mount waits in a process of its own). Skipped with
// a message where FUSE cannot be mounted. The host service, loading the core and the mount namespace are
// process-wide, hence this binary of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef QV_HAVE_FUSE3
#include "support/HungFileSystem.h"
#endif
#include "support/AgentCollector.h"
#include "support/ChildProcess.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/MetricRecords.h"
#include "support/SpawnedProcess.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/host/HostServiceTestSupport.h"
#include "util/PlatformInfo.h"

namespace {

using testsupport::secondsSince;
#ifdef QV_HAVE_FUSE3
using testsupport::HungFileSystem;
#endif

constexpr int32_t kEventChannelType = 102;
constexpr int32_t kGenericProperties = 105;
constexpr int32_t kProcessConfigProperties = 117;
constexpr int kTimerPeriodMs = 1000;
constexpr double kStopBound = 5.0;

int threadCount() {
    return static_cast<int>(testsupport::listDir("/proc/self/task").size());
}

// The process gets a mount namespace of its own, whose mounts are private: what the test mounts is seen
// by this process (and its children) only and goes with it. Only while the process has one thread (unshare
// refuses otherwise).
std::string enterPrivateMountNamespace() {
    if (threadCount() != 1) {
        return "the process already runs other threads";
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making the mounts private: ") + std::strerror(errno);
    }
    return std::string();
}

// enterPrivateMountNamespace, once for the process (the first test enters it while the process has one
// thread; the later tests of the binary are in it already). "" or why not.
std::string inPrivateMountNamespace() {
    static const std::string why = enterPrivateMountNamespace();
    return why;
}

// The Collector's reading of the host metric events (48) and the count of the process metric events (50) on
// the agent's first event channel.
struct MetricEvents {
    std::vector<testsupport::HostMetricRecord> host;
    size_t process = 0;
};

MetricEvents metricEvents(const testsupport::FakeCollector& collector) {
    MetricEvents events;
    auto channel = collector.waitForChannelOfType(kEventChannelType, 0, 0);
    if (!channel) {
        return events;
    }
    size_t consumed = 0;
    testsupport::CachedTextTable texts;
    for (const testsupport::EventRecord& record :
         testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)) {
        if (record.type == testsupport::kHostMetricEventType) {
            events.host.push_back(testsupport::decodeHostMetricRecord(record, texts));
        } else if (record.type == testsupport::kProcessMetricEventType) {
            ++events.process;
        }
    }
    return events;
}

std::string propertiesPayload(const std::vector<std::pair<std::string, std::string>>& pairs) {
    testsupport::WireWriter writer;
    writer.int16(static_cast<int16_t>(pairs.size()));
    for (const auto& pair : pairs) {
        writer.shortText(pair.first).shortText(pair.second);
    }
    return writer.bytes();
}

// The hung file system mounted on "hung" in a temporary folder of the test, in the process's private mount
// namespace; the test is skipped where that cannot be.
class HostAgentHungMountTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef QV_HAVE_FUSE3
        GTEST_SKIP()
            << "built without libfuse3 (scripts/setup.sh installs libfuse3-dev): no FUSE file system to hang";
#else
        const std::string why = inPrivateMountNamespace();
        if (!why.empty()) {
            GTEST_SKIP() << "no private mount namespace for the test's FUSE file system: " << why;
        }
        ASSERT_EQ(0, mkdir(m_mountPoint.c_str(), 0700));
        const std::string mounted = m_fs.mount(m_mountPoint);
        if (!mounted.empty()) {
            GTEST_SKIP() << "FUSE cannot mount here: " << mounted;
        }
#endif
    }

    testsupport::TempDir m_dir;
    const std::string m_mountPoint = m_dir.file("hung");
#ifdef QV_HAVE_FUSE3
    HungFileSystem m_fs;
#endif
};

TEST_F(HostAgentHungMountTest, AMountThatNeverAnswersHoldsUpNoTimerEventRuleChangeOrStop) {
#ifdef QV_HAVE_FUSE3

    testsupport::AgentCollector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    // After the initial set-up, a process pattern: the process metric events come with the host ones.
    peer.control().queue(testsupport::ControlStep::command(
        kProcessConfigProperties, 0, propertiesPayload({{"processmetrics.pattern", "technology_host*"}}), 4));
    hosttest::Launcher launcher(collector.port(), m_dir, {"timerperiod=" + std::to_string(kTimerPeriodMs)});
    // Whatever fails below, the file system answers before the launcher goes: an agent stuck in it could
    // not be released.
    struct AnswerBeforeTheLauncherGoes {
        HungFileSystem& fs;
        ~AnswerBeforeTheLauncherGoes() { fs.answer(); }
    } answerAtTheEnd{m_fs};
    ASSERT_TRUE(launcher.load()) << dlerror();
    ASSERT_EQ(1, launcher.start());

    // The timer's events come every period although a look at the mount never comes back.
    const auto firstWait = std::chrono::steady_clock::now();
    constexpr size_t kEvents = 6;
    ASSERT_TRUE(collector.waitFor(
        [&] {
            const MetricEvents events = metricEvents(collector);
            return events.host.size() >= kEvents && events.process >= kEvents;
        },
        60000))
        << "host events " << metricEvents(collector).host.size() << ", process events "
        << metricEvents(collector).process;
    const double seconds = secondsSince(firstWait);
    EXPECT_LT(seconds, kEvents * kTimerPeriodMs / 1000.0 + 5.0) << "the timer fell behind its period";
    EXPECT_GE(m_fs.waitingCalls(), 1) << "the agent did look at the mount";
    std::cout << "[ seconds    ] " << kEvents << " host and process events in " << seconds << std::endl;

    // The mount is reported, as not answering, every time.
    const MetricEvents events = metricEvents(collector);
    const testsupport::HostMetricRecord& last = events.host.back();
    bool reported = false;
    for (const auto& fileSystem : last.fileSystems) {
        if (fileSystem.mountPoint == m_mountPoint) {
            reported = true;
            EXPECT_EQ("file system not answering", fileSystem.total.error);
            EXPECT_EQ("file system not answering", fileSystem.used.error);
        }
    }
    EXPECT_TRUE(reported) << "the mount is an entry of the host metric event";
    EXPECT_EQ(1, m_fs.waitingCalls()) << "and not looked at again while its look has not come back";

    // A rule change of the Collector is answered at once.
    const auto change = std::chrono::steady_clock::now();
    peer.control().queue(testsupport::ControlStep::command(
        kGenericProperties, 0, propertiesPayload({{"hostmetrics.exclusions", "disk(linux,nfs,*)"}}), 4));
    ASSERT_TRUE(peer.control().waitForExchanges(collector, 3, 30000));
    const std::string answer = peer.control().exchanges().back().answer;
    EXPECT_EQ(200, testsupport::WireReader(answer).int32()) << "the rule change was refused";
    EXPECT_LT(secondsSince(change), 5.0);

    // And the stop is prompt.
    const auto stop = std::chrono::steady_clock::now();
    launcher.stop();
    EXPECT_EQ(0, launcher.run());
    launcher.release();
    const double stopped = secondsSince(stop);
    EXPECT_LT(stopped, kStopBound) << "the stop waited for the mount";
    std::cout << "[ seconds    ] from the stop to the release " << stopped << std::endl;
    // The look left in the mount returns now and ends its thread.
    m_fs.unmount();
#endif
}

// A hard link of the file at path (a copy where no link can be made), with the mode; false on failure.
bool installFile(const std::string& from, const std::string& path, mode_t mode) {
    if (link(from.c_str(), path.c_str()) == 0) {
        return true;
    }
    const std::string bytes = testsupport::readFile(from);
    return !bytes.empty() && testsupport::writeFile(path, bytes) && chmod(path.c_str(), mode) == 0;
}

TEST_F(HostAgentHungMountTest, TheLaunchersProcessEndsAtOnceOnSigtermWhileAMountDoesNotAnswer) {
#ifdef QV_HAVE_FUSE3
    // The probe process left in the mount outlives the launcher: it comes to this process, which reaps it.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));

    // The installation: the launcher as qvhostagent with the probe program beside it, the built core as its
    // local module.
    const std::string bin = m_dir.file("bin");
    const std::string platform = util::PlatformInfo::formatPlatformString(
                                     util::PlatformInfo::getOsType(), util::PlatformInfo::getArchitecture(),
                                     util::PlatformInfo::getPointerBits())
                                     .c_str();
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    ASSERT_EQ(0, mkdir((bin + "/" + platform).c_str(), 0700));
    ASSERT_TRUE(installFile(QV_LAUNCHER_PROGRAM, bin + "/qvhostagent", 0700));
    ASSERT_TRUE(installFile(QV_FS_PROBE_PROGRAM, bin + "/qvfsprobe", 0700));
    ASSERT_TRUE(installFile(QV_AGENT_CORE_LIBRARY, bin + "/" + platform + "/libqvagentcore.so", 0700));
    const std::string storage = m_dir.file("storage");
    ASSERT_EQ(0, mkdir(storage.c_str(), 0700));

    testsupport::AgentCollector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    testsupport::SpawnedProcess launcher(
        {bin + "/qvhostagent", "nobootstrap=true", "server=127.0.0.1:" + std::to_string(collector.port()),
         "storage=" + storage, "collectorlist=" + m_dir.file("peers"), "loglevelcon=info",
         "timerperiod=" + std::to_string(kTimerPeriodMs)},
        m_dir.file("launcher.out"), {"QV_STORAGE=" + storage});
    ASSERT_TRUE(launcher.started());
    // Whatever fails below, the file system answers before the launcher's process is killed and reaped: a
    // process with a thread in the file system could not end.
    struct AnswerBeforeTheLauncherGoes {
        HungFileSystem& fs;
        ~AnswerBeforeTheLauncherGoes() { fs.answer(); }
    } answerAtTheEnd{m_fs};

    // The agent reports the mount as not answering.
    ASSERT_TRUE(collector.waitFor(
        [&] {
            const MetricEvents events = metricEvents(collector);
            if (events.host.empty()) {
                return false;
            }
            for (const auto& fileSystem : events.host.back().fileSystems) {
                if (fileSystem.mountPoint == m_mountPoint) {
                    return fileSystem.total.error == "file system not answering";
                }
            }
            return false;
        },
        60000))
        << launcher.output();
    EXPECT_EQ(1, m_fs.waitingCalls()) << "the agent looked at the mount once";
    // Through the probe program beside the launcher (the core lies elsewhere).
    EXPECT_NE(std::string::npos,
              launcher.output().find("file systems are looked at by the probe program " + bin + "/qvfsprobe"))
        << launcher.output();

    // SIGTERM: the launcher's process ends although the look at the mount has not come back.
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(0, kill(launcher.pid(), SIGTERM));
    int status = -1;
    const bool ended = launcher.waitForExit(status, 10000);
    const double stopped = secondsSince(stop);
    EXPECT_TRUE(ended) << "the launcher's process did not end while the mount does not answer\n"
                       << launcher.output();
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, launcher.output().find("Shutdown successful")) << launcher.output();
    std::cout << "[ seconds    ] from SIGTERM to the end of the process " << stopped << std::endl;
    EXPECT_EQ(1, m_fs.waitingCalls());

    // Once the file system answers, the probe process left in it ends too.
    m_fs.answer();
    EXPECT_TRUE(testsupport::reapAllChildren(10000)) << "a probe process outlived the look it was left in";
    m_fs.unmount();
#endif
}

// A hung mount of the machine does not reach a test: a test process (here the host metrics' live test, which
// looks at every mount of its table, with the collector's probe and with statvfs of its own) run while the
// machine - this process's mount namespace - has the hung file system mounted has a mount table of its own
// without it, passes and never looks at it.
TEST_F(HostAgentHungMountTest, AHungMountOfTheMachineIsNotInATestsMountTable) {
#ifdef QV_HAVE_FUSE3
    struct AnswerBeforeTheTestGoes {
        HungFileSystem& fs;
        ~AnswerBeforeTheTestGoes() { fs.answer(); }
    } answerAtTheEnd{m_fs};
    testsupport::SpawnedProcess test({QV_LIVE_TEST_PROGRAM, "--gtest_brief=1"}, m_dir.file("live.out"));
    ASSERT_TRUE(test.started());
    int status = -1;
    const bool ended = test.waitForExit(status, 120000);
    EXPECT_TRUE(ended) << "the test process hung in the machine's mount\n" << test.output();
    if (!ended) {
        // Its looks return once the file system answers.
        m_fs.answer();
        test.kill();
    }
    EXPECT_EQ(0, status) << test.output();
    EXPECT_EQ(0, m_fs.waitingCalls()) << "the test looked at the machine's mount";
#endif
}

}  // namespace
