// A mounted file system that never answers: a FUSE file system of the test's own whose statfs sleeps until
// the end of the test, mounted in a private mount namespace of the test's process (the agent reads the mount
// table of that namespace). With it mounted, the host agent's timer events keep their period, the mount is
// reported as not answering, the Collector's rule change is answered and the stop is prompt. Skipped with a
// message where FUSE cannot be mounted. The host service, loading the core and the mount namespace are
// process-wide, hence this binary of its own.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#endif

#include "support/AgentCollector.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/MetricRecords.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/host/HostServiceTestSupport.h"

namespace {

using testsupport::secondsSince;

constexpr int32_t kEventChannelType = 102;
constexpr int32_t kGenericProperties = 105;
constexpr int32_t kProcessConfigProperties = 117;
constexpr int kTimerPeriodMs = 1000;
constexpr double kStopBound = 5.0;

int threadCount() {
    return static_cast<int>(testsupport::listDir("/proc/self/task").size());
}

// The process gets a mount namespace of its own, whose mounts are private: what the test mounts is seen
// by this process only and goes with it. Only while the process has one thread (unshare refuses otherwise).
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

#ifdef QV_HAVE_FUSE3

// A FUSE file system with an empty root directory whose statfs answers only once the test lets it: until
// then every statfs of the file system waits in the kernel, as on a hard NFS mount whose server went away.
class HungFileSystem {
public:
    HungFileSystem() = default;
    ~HungFileSystem() { unmount(); }
    HungFileSystem(const HungFileSystem&) = delete;
    HungFileSystem& operator=(const HungFileSystem&) = delete;

    // Mounts it on the directory; "" or why it could not.
    std::string mount(const std::string& directory) {
        fuse_lowlevel_ops operations{};
        operations.getattr = &getattr;
        operations.lookup = &lookup;
        operations.statfs = &statfs;
        char name[] = "qvhungfs";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        m_session = fuse_session_new(&args, &operations, sizeof operations, this);
        fuse_opt_free_args(&args);
        if (m_session == nullptr) {
            return "fuse_session_new failed";
        }
        if (fuse_session_mount(m_session, directory.c_str()) != 0) {
            fuse_session_destroy(m_session);
            m_session = nullptr;
            return "fuse_session_mount failed (no /dev/fuse, or no right to mount)";
        }
        m_directory = directory;
        m_loop = std::thread([this] { fuse_session_loop(m_session); });
        return std::string();
    }

    // statfs calls waiting so far and answered.
    int waitingCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    // From now on statfs answers (also the calls that wait).
    void answer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answering = true;
        m_changed.notify_all();
    }

    void unmount() {
        if (m_session == nullptr) {
            return;
        }
        answer();
        // The kernel ends the connection when the file system goes (after the calls still in it are answered):
        // the loop's read then fails and the loop returns, so that the session's descriptor is closed only
        // once its thread is gone. A thread of the process left in a call to a file system whose loop no
        // longer runs would wait for ever, and with it the process's exit.
        if (umount2(m_directory.c_str(), MNT_DETACH) != 0) {
            fuse_session_exit(m_session);
            fuse_session_unmount(m_session);
        }
        if (m_loop.joinable()) {
            m_loop.join();
        }
        fuse_session_unmount(m_session);
        fuse_session_destroy(m_session);
        m_session = nullptr;
    }

private:
    static HungFileSystem& of(fuse_req_t request) { return *static_cast<HungFileSystem*>(fuse_req_userdata(request)); }

    static void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
        if (inode != FUSE_ROOT_ID) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        struct stat status{};
        status.st_ino = FUSE_ROOT_ID;
        status.st_mode = S_IFDIR | 0755;
        status.st_nlink = 2;
        fuse_reply_attr(request, &status, 1.0);
    }

    static void lookup(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, ENOENT); }

    static void statfs(fuse_req_t request, fuse_ino_t) {
        HungFileSystem& fs = of(request);
        {
            std::unique_lock<std::mutex> lock(fs.m_mutex);
            ++fs.m_waiting;
            fs.m_changed.wait(lock, [&] { return fs.m_answering; });
        }
        struct statvfs figures{};
        figures.f_bsize = 4096;
        figures.f_frsize = 4096;
        figures.f_blocks = 1000;
        figures.f_bfree = 600;
        figures.f_bavail = 500;
        figures.f_namemax = 255;
        fuse_reply_statfs(request, &figures);
    }

    fuse_session* m_session = nullptr;
    std::string m_directory;
    std::thread m_loop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answering = false;
    int m_waiting = 0;
};

#endif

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

TEST(HostAgentHungMountTest, AMountThatNeverAnswersHoldsUpNoTimerEventRuleChangeOrStop) {
#ifndef QV_HAVE_FUSE3
    GTEST_SKIP() << "built without libfuse3 (scripts/setup.sh installs libfuse3-dev): no FUSE file system to hang";
#else
    const std::string why = enterPrivateMountNamespace();
    if (!why.empty()) {
        GTEST_SKIP() << "no private mount namespace for the test's FUSE file system: " << why;
    }
    testsupport::TempDir dir;
    const std::string mountPoint = dir.file("hung");
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    HungFileSystem fs;
    const std::string mounted = fs.mount(mountPoint);
    if (!mounted.empty()) {
        GTEST_SKIP() << "FUSE cannot mount here: " << mounted;
    }

    testsupport::AgentCollector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    // After the initial set-up, a process pattern: the process metric events come with the host ones.
    peer.control().queue(testsupport::ControlStep::command(
        kProcessConfigProperties, 0, propertiesPayload({{"processmetrics.pattern", "technology_host*"}}), 4));
    hosttest::Launcher launcher(collector.port(), dir, {"timerperiod=" + std::to_string(kTimerPeriodMs)});
    // Whatever fails below, the file system answers before the launcher goes: an agent stuck in it could
    // not be released.
    struct AnswerBeforeTheLauncherGoes {
        HungFileSystem& fs;
        ~AnswerBeforeTheLauncherGoes() { fs.answer(); }
    } answerAtTheEnd{fs};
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
    EXPECT_GE(fs.waitingCalls(), 1) << "the agent did look at the mount";
    std::cout << "[ seconds    ] " << kEvents << " host and process events in " << seconds << std::endl;

    // The mount is reported, as not answering, every time.
    const MetricEvents events = metricEvents(collector);
    const testsupport::HostMetricRecord& last = events.host.back();
    bool reported = false;
    for (const auto& fileSystem : last.fileSystems) {
        if (fileSystem.mountPoint == mountPoint) {
            reported = true;
            EXPECT_EQ("file system not answering", fileSystem.total.error);
            EXPECT_EQ("file system not answering", fileSystem.used.error);
        }
    }
    EXPECT_TRUE(reported) << "the mount is an entry of the host metric event";
    EXPECT_EQ(1, fs.waitingCalls()) << "and not looked at again while its look has not come back";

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
    fs.unmount();
#endif
}

}  // namespace
