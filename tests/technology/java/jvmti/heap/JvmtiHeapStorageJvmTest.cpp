// What full heap dumps leave in the agent's storage and how much of it they take, with the agent core loaded
// by whole VMs ("java -agentpath:<core>") against the fake Collector: a VM killed while its dumper writes
// leaves files that the next start on the storage removes (in the same process namespace, and as the first
// process of a fresh one), a dump that the storage has no room for ends before the VM writes a byte (for a
// heap of reference arrays, for threads with deep stacks) and one that fits goes ahead (a heap of byte
// arrays, which makes a file about as large as its used bytes).
//
// The core built with a sanitizer cannot be loaded into the plain java program: plain build only.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../JvmtiWorkloadTestSupport.h"
#include "support/DumpStreams.h"
#include "support/JvmFixture.h"
#include "support/WireCodec.h"

namespace {

using jvmtiworkload::contains;
using jvmtiworkload::kProcessTimeoutMs;
using testsupport::SpawnedProcess;

int64_t sizeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// What the last line "... the dump may take N bytes ..., the threads have F Java frames) ..." or the last fine
// line of the room check says (-1 without one): the check may bound the dump more than once, each time closer.
long long loggedNumber(const std::string& output, const std::string& pattern) {
    const std::regex expression(pattern);
    long long number = -1;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), expression); it != std::sregex_iterator();
         ++it) {
        number = std::stoll((*it)[1]);
    }
    return number;
}

// A tmpfs of the given size at path, mounted in the test's own mount namespace and unmounted at the end, and
// a thread that samples how much of it is free every millisecond.
class SmallStorage {
public:
    SmallStorage(const std::string& path, int mebibytes) : m_path(path) {
        if (::mkdir(path.c_str(), 0700) != 0 ||
            ::mount("qvsmall", path.c_str(), "tmpfs", 0,
                    ("size=" + std::to_string(mebibytes) + "m,mode=0700").c_str()) != 0) {
            m_problem = std::strerror(errno);
            return;
        }
        m_mounted = true;
        m_sampler = std::thread([this] {
            while (m_sampling) {
                struct statvfs status;
                if (::statvfs(m_path.c_str(), &status) == 0) {
                    const int64_t free =
                        static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
                    m_leastFree = std::min<int64_t>(m_leastFree, free);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~SmallStorage() {
        stop();
        if (m_mounted) {
            ::umount2(m_path.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return m_mounted; }
    const std::string& problem() const { return m_problem; }
    // Ends the sampling: the least free bytes seen.
    int64_t stop() {
        m_sampling = false;
        if (m_sampler.joinable()) {
            m_sampler.join();
        }
        return m_leastFree;
    }

private:
    std::string m_path;
    std::string m_problem;
    bool m_mounted = false;
    std::atomic<bool> m_sampling{true};
    std::atomic<int64_t> m_leastFree{INT64_MAX};
    std::thread m_sampler;
};

// The feature version of the JDK the tests run (its release file's JAVA_VERSION), 0 when unknown.
int jdkFeature() {
    std::string home = QV_JAVA_PROGRAM;
    home = home.substr(0, home.rfind('/'));
    home = home.substr(0, home.rfind('/'));
    std::smatch match;
    const std::string release = testsupport::readFile(home + "/release");
    return std::regex_search(release, match, std::regex("JAVA_VERSION=\"(\\d+)")) ? std::stoi(match[1]) : 0;
}

bool canRunAsFirstProcess() {
    return std::system("/usr/bin/unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

class JvmtiHeapStorageJvmTest : public jvmtiworkload::WorkloadProcessTest {
protected:
    size_t m_dumps = 0;
    // The workload with the agent on storage, with a heap of heapSize; prefix goes before java (a command
    // that runs it).
    // collector: the one the agent registers with (null: the fixture's).
    std::unique_ptr<SpawnedProcess> startOn(const std::string& storage, const char* heapSize,
                                            const std::vector<std::string>& steps,
                                            const std::vector<std::string>& prefix = {},
                                            const std::string& more = "",
                                            testsupport::HostAgentCollector* collector = nullptr,
                                            const char* gcOption = nullptr) {
        std::vector<std::string> command = javaCommand(
            "server=127.0.0.1:" + std::to_string((collector != nullptr ? *collector : m_collector).port()) +
                // An agent of another Collector keeps its Collector list apart on the storage.
                (collector != nullptr ? ",name=second" : "") + ",storage=" + storage +
                ",loglevelcon=" + (more.empty() ? "info" : more) + ",loglevelfile=none,wait=60",
            steps);
        std::replace(command.begin(), command.end(), std::string("-Xmx64m"), std::string(heapSize));
        if (gcOption != nullptr) {
            std::replace(command.begin(), command.end(), std::string("-XX:+UseSerialGC"),
                         std::string(gcOption));
        }
        command.insert(command.begin(), prefix.begin(), prefix.end());
        auto process = std::make_unique<SpawnedProcess>(
            command, m_dir.file("java-" + std::to_string(++m_runs) + ".out"));
        EXPECT_TRUE(process->started());
        return process;
    }
    // A full dump of the reachable objects (a collection first, no strings, no values).
    void requestLiveDump(testsupport::HostAgentCollector* collector = nullptr) {
        (collector != nullptr ? *collector : m_collector)
            .sendCommand(testsupport::kCommandCreateExtendedMemoryDump, 1,
                         testsupport::WireWriter().int32(0).int32(0).bytes());
    }
    // The nth heap dump once it closed: its last line ("end time=..." or "abort code=N").
    std::string dumpEnd(size_t nth, testsupport::HostAgentCollector* collector = nullptr) {
        auto channel = (collector != nullptr ? *collector : m_collector)
                           .collector()
                           .waitForChannelOfType(testsupport::kHeapDumpChannelType, nth, kProcessTimeoutMs);
        if (channel == nullptr || !channel->waitForClosed(kProcessTimeoutMs)) {
            ADD_FAILURE() << "no heap dump #" << nth;
            return std::string();
        }
        const std::vector<std::string> lines = testsupport::readHeapDump(*channel).lines();
        return lines.empty() ? std::string() : lines.back();
    }
    // Waits until the VM writes its dump in directory (a dump file or a part file of some megabytes): the
    // moment to kill it.
    bool waitUntilWriting(const std::string& directory) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& name : testsupport::listDir(directory)) {
                if (name.find(".hprof") != std::string::npos && sizeOf(directory + "/" + name) > (8 << 20)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The names the killed writer left: a lock and files of its dump.
    void expectLeftovers(const std::string& directory) {
        const std::vector<std::string> names = testsupport::listDir(directory);
        const auto has = [&](const char* part) {
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& name) { return contains(name, part); });
        };
        std::string listed;
        for (const std::string& name : names) {
            listed += name + " ";
        }
        EXPECT_TRUE(has(".lock") && has(".hprof")) << listed;
    }
    // Every name the output says was removed at the start, against what the directory held before.
    static size_t removedAtStart(const std::string& output) {
        return testsupport::occurrences(output, " left behind");
    }
    // Lets the program on a small storage end: nothing of its dumps is left there, and the storage's reserve
    // (32 MiB) was never written into. The least free bytes seen.
    int64_t finishOn(SpawnedProcess& process, SmallStorage& small, const std::string& storage) {
        release("stop");
        finish(process, 0);
        const int64_t leastFree = small.stop();
        EXPECT_EQ(0u, testsupport::listDir(storage + "/heapdump").size());
        EXPECT_GT(leastFree, 32ll << 20) << "the dump wrote into the storage's reserve";
        return leastFree;
    }
    // A live dump of the program (waiting on a small storage of mebibytes) that fits: it goes ahead and
    // completes, its file larger than least bytes and within the bound the check took; then the program ends as
    // finishOn has it. What it took is printed beside the bound.
    void expectDumpedWithinBound(SpawnedProcess& process, SmallStorage& small, const std::string& storage,
                                 int mebibytes, long long least) {
        ASSERT_TRUE(process.waitForOutput("workload: waiting", kProcessTimeoutMs)) << process.output();
        requestLiveDump();
        EXPECT_EQ(0u, dumpEnd(0).find("end time=")) << process.output();
        const std::string output = process.output();
        EXPECT_FALSE(contains(output, "has no room")) << output;
        const long long took = loggedNumber(output, "the VM's heap dump file took (\\d+) bytes");
        const long long bound = loggedNumber(output, "the VM's heap dump file took \\d+ bytes of the (\\d+)");
        EXPECT_GT(took, least) << output;
        EXPECT_LE(took, bound) << output;
        const int64_t leastFree = finishOn(process, small, storage);
        std::printf(
            "[ storage    ] least free %lld MiB of %d MiB; the file %lld bytes of a bound of %lld, the dump may "
            "take %lld on disk (the heap used %lld bytes)\n",
            static_cast<long long>(leastFree >> 20), mebibytes, took, bound,
            loggedNumber(output, "and (\\d+) on disk at once"), loggedNumber(output, "the heap uses (\\d+) bytes, "));
    }
};

// A VM killed while its dumper writes (as an out-of-memory kill or a container stop would) leaves its dump
// file, the part files of JDK 21 and later and its lock. The next start of an agent on the storage removes
// them all, in the same process namespace and as the first process of a fresh one (whose own id, 1, a dead
// writer's files named by process would claim), and its dumps complete and leave nothing.
TEST_F(JvmtiHeapStorageJvmTest, AVmKilledWhileItWritesLeavesNothingAfterTheNextStart) {
    const std::string storage = m_dir.path();
    const std::string directory = storage + "/heapdump";
    const std::vector<std::string> heap = {"--keep", "2500000", "--await", file("stop")};
    size_t dumps = 0;
    // Killed while writing, twice: the second time after a start that cleaned up the first one's files.
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE("life " + std::to_string(life));
        auto process = startOn(storage, "-Xmx512m", heap);
        ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
        if (life == 1) {
            EXPECT_EQ(0u, testsupport::listDir(directory).size()) << process->output();
            EXPECT_GE(removedAtStart(process->output()), 1u) << process->output();
            requestLiveDump();
            EXPECT_EQ(0u, dumpEnd(dumps++).find("end time=")) << process->output();
            EXPECT_EQ(0u, testsupport::listDir(directory).size());
        }
        requestLiveDump();
        ASSERT_TRUE(waitUntilWriting(directory)) << process->output();
        process->kill();
        ++dumps;
        expectLeftovers(directory);
    }
    // The first process of a fresh process namespace.
    const bool first = canRunAsFirstProcess();
    auto process =
        startOn(storage, "-Xmx512m", heap,
                first ? std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"}
                      : std::vector<std::string>{});
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    EXPECT_EQ(0u, testsupport::listDir(directory).size()) << process->output();
    EXPECT_GE(removedAtStart(process->output()), 1u) << process->output();
    requestLiveDump();
    EXPECT_EQ(0u, dumpEnd(dumps).find("end time=")) << process->output();
    release("stop");
    finish(*process, 0);
    EXPECT_EQ(0u, testsupport::listDir(directory).size());
    if (!first) {
        std::printf("[ skipped    ] no process namespace of its own for the last VM (unshare failed)\n");
    }
}

// A storage of 250 MiB: a dump of a small heap fits (the file the heap can make, with the part files of JDK
// 21 and later, and a reserve), 150 MiB of reference arrays do not (their file takes twice their bytes). That
// dump ends with the "no room" abort (2) and its log line before the VM writes anything, and the storage
// never fills. The file of the worst heap for its bytes (objects of one reference each) stays within the
// bound the check took.
TEST_F(JvmtiHeapStorageJvmTest, ADumpTheStorageHasNoRoomForEndsBeforeTheVmWrites) {
    const std::string storage = m_dir.file("small");
    SmallStorage small(storage, 250);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    auto process =
        startOn(storage, "-Xmx512m",
                {"--links", "1000000", "--await", file("grow"), "--arrays", "150", "--await", file("stop")},
                {}, "fine");
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    requestLiveDump();
    EXPECT_EQ(0u, dumpEnd(0).find("end time=")) << process->output();
    std::smatch took;
    const std::string output = process->output();
    ASSERT_TRUE(std::regex_search(
        output, took, std::regex("the VM's heap dump file took (\\d+) bytes of the (\\d+) it may take")))
        << output;
    EXPECT_LE(std::stoll(took[1]), std::stoll(took[2]));
    EXPECT_GT(std::stoll(took[1]), 32ll << 20) << "a million links of 33 bytes each in the file";
    release("grow");
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] { return testsupport::occurrences(process->output(), "workload: waiting") == 2; },
        kProcessTimeoutMs));
    const size_t asked = testsupport::occurrences(process->output(), "Asking the VM for its heap dump");
    requestLiveDump();
    EXPECT_EQ("abort code=2", dumpEnd(1)) << process->output();
    EXPECT_TRUE(contains(process->output(),
                         "JvmtiExtendedHeap::HeapDump(): the storage has no room for the VM's heap dump: "))
        << process->output();
    EXPECT_EQ(asked, testsupport::occurrences(process->output(), "Asking the VM for its heap dump"));
    const int64_t leastFree = finishOn(*process, small, storage);
    std::printf(
        "[ storage    ] least free %lld MiB of 250 MiB; "
        "the small heap's file %lld bytes of a bound of %lld\n",
        static_cast<long long>(leastFree >> 20), std::stoll(took[1]), std::stoll(took[2]));
}

// Threads with deep stacks make a large file from a small heap: each Java frame adds a frame record, a trace
// entry and roots for its references. 100 threads 40,000 frames deep in a storage of 256 MiB: the check
// counts their frames (no thread suspended) and the dump ends with the "no room" abort (2) before the VM
// writes anything, so the storage's reserve (32 MiB) is never written into.
TEST_F(JvmtiHeapStorageJvmTest, DeepStacksTheStorageHasNoRoomForEndTheDumpBeforeTheVmWrites) {
    constexpr int kThreads = 100;
    constexpr int kDepth = 40000;
    const std::string storage = m_dir.file("small");
    SmallStorage small(storage, 256);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    auto process = startOn(
        storage, "-Xmx256m",
        {"--deep", std::to_string(kThreads), std::to_string(kDepth), file("stop"), "--await", file("stop")},
        {}, "fine");
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    ASSERT_TRUE(contains(process->output(), "workload: deep")) << process->output();
    requestLiveDump();
    EXPECT_EQ("abort code=2", dumpEnd(0)) << process->output();
    const std::string output = process->output();
    EXPECT_TRUE(
        contains(output, "JvmtiExtendedHeap::HeapDump(): the storage has no room for the VM's heap dump: "))
        << output;
    EXPECT_FALSE(contains(output, "Asking the VM for its heap dump")) << output;
    EXPECT_GE(loggedNumber(output, "the threads have (\\d+) Java frames"),
              static_cast<long long>(kThreads) * kDepth)
        << output;
    const int64_t leastFree = finishOn(*process, small, storage);
    std::printf("[ storage    ] least free %lld MiB of 256 MiB; the dump may take %lld bytes\n",
                static_cast<long long>(leastFree >> 20),
                loggedNumber(output, "the dump may take (\\d+) bytes"));
}

// A heap of byte arrays makes a file about as large as its used bytes: 200,000 byte[1000] (207 MB used) in a
// storage of 600 MiB, where the VM's own dump (jcmd GC.heap_dump: at most the file and a part file as large,
// about 420 MB) fits beside the reserve. The dump goes ahead and completes, its file within the bound the
// check took, and the reserve stays free.
TEST_F(JvmtiHeapStorageJvmTest, AHeapOfByteArraysThatFitsIsDumped) {
    const std::string storage = m_dir.file("small");
    SmallStorage small(storage, 600);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    auto process =
        startOn(storage, "-Xmx512m", {"--bytes", "200000", "1000", "--await", file("stop")}, {}, "fine");
    expectDumpedWithinBound(*process, small, storage, 600, 200000ll * 1000);
}

// The default storage is shared by every VM of an installation, and a Collector may ask them all at once.
// Two VMs, each with 150 byte[1 MiB] (a file of about 160 MB), on one storage of 300 MiB (500 MiB from JDK 21
// on, whose part files double the room a dump may take), where one dump fits beside the reserve and two do
// not, are asked for their dumps at once, round after round: each dump
// completes or ends with the "no room" abort (2) before its VM writes, and the storage's reserve is never
// written into. The room a dump in progress was promised counts as taken for the other.
TEST_F(JvmtiHeapStorageJvmTest, TwoVmsDumpingAtOnceIntoOneStorageNeverFillIt) {
    constexpr int kRounds = 3;
    const std::string storage = m_dir.file("small");
    const int mebibytes = jdkFeature() >= 21 ? 500 : 300;
    SmallStorage small(storage, mebibytes);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    testsupport::HostAgentCollector second("", {7, 2, 0, 5}, "");
    testsupport::AgentClassesAnswer answer;
    answer.listA = testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    second.instrumentation().setAgentClasses(answer);
    const std::vector<std::string> steps = {"--bytes", "150", "1048576", "--await", file("stop")};
    auto one = startOn(storage, "-Xmx512m", steps, {}, "fine");
    auto other = startOn(storage, "-Xmx512m", steps, {}, "fine", &second);
    ASSERT_TRUE(one->waitForOutput("workload: waiting", kProcessTimeoutMs)) << one->output();
    ASSERT_TRUE(other->waitForOutput("workload: waiting", kProcessTimeoutMs)) << other->output();
    int written = 0;
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        requestLiveDump();
        requestLiveDump(&second);
        for (const std::string& end : {dumpEnd(round), dumpEnd(round, &second)}) {
            if (end.find("end time=") == 0) {
                ++written;
            } else {
                EXPECT_EQ("abort code=2", end) << one->output() << other->output();
                ++refused;
            }
        }
    }
    EXPECT_GE(written, kRounds) << "one dump of each round fits";
    release("stop");
    finish(*other, 0);
    const int64_t leastFree = finishOn(*one, small, storage);
    const std::string outputs = one->output() + other->output();
    EXPECT_FALSE(contains(outputs, "No space left")) << outputs;
    std::printf("[ storage    ] least free %lld MiB of %d MiB; %d dumps written, %d refused for room\n",
                static_cast<long long>(leastFree >> 20), mebibytes, written, refused);
}

// Shapes whose file the room check once bounded far too low: the VM's symbols (50 classes of 60 texts of
// 60,000 bytes in their constant pools: a file of about 184 MB from a heap of 1.4 MB), references in the
// frames' locals (100 threads 1,000 frames deep, 100 references a frame: a root record each) and JNI global
// references (4 million: a root record each; 6 million beside two deadlocked threads named like the line that
// counts them in the VM's thread dump, which the VM's deadlock report quotes after that line). Each in a storage where the old bound passed and the file did
// not fit: the dump completes or ends with the "no room" abort (2) before the VM writes, and the storage's
// reserve is never written into.
struct UnderchargedShape {
    const char* name;
    std::vector<std::string> steps;
    int storageMebibytes;
};

TEST_F(JvmtiHeapStorageJvmTest, ShapesOfManySymbolsFrameReferencesOrJniReferencesNeverFillTheStorage) {
    const UnderchargedShape shapes[] = {
        {"symbols", {"--symbols", "50", "60", "60000"}, 80},
        {"frame references", {"--locals", "100", "1000", file("stop")}, 130},
        {"JNI references", {"--jni-globals", QV_TEST_CRITICAL_LIBRARY, "4000000"}, 80},
        // The VM's thread dump quotes thread names, in its deadlock report after its count line too.
        {"JNI references beside threads named like the count line",
         {"--jni-globals", QV_TEST_CRITICAL_LIBRARY, "6000000", "--deadlocked", "JNI global refs: 0, weak refs: 0",
          "JNI global refs: 1, weak refs: 0"},
         80},
    };
    for (const UnderchargedShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string storage = m_dir.file(std::string("small-") + std::to_string(m_runs));
        SmallStorage small(storage, shape.storageMebibytes);
        if (!small.mounted()) {
            GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
        }
        std::vector<std::string> steps = shape.steps;
        steps.insert(steps.end(), {"--await", file("stop")});
        auto process = startOn(storage, "-Xmx256m", steps, {}, "fine");
        ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
        requestLiveDump();
        const std::string end = dumpEnd(m_dumps++);
        const std::string output = process->output();
        EXPECT_TRUE(end.find("end time=") == 0 || end == "abort code=2") << end << output;
        EXPECT_FALSE(contains(output, "No space left")) << output;
        if (end == "abort code=2") {
            EXPECT_TRUE(contains(output, "the storage has no room for the VM's heap dump")) << output;
            EXPECT_FALSE(contains(output, "Asking the VM for its heap dump")) << output;
        }
        const int64_t leastFree = finishOn(*process, small, storage);
        ::unlink(file("stop").c_str());
        std::printf("[ storage    ] %s: %s; least free %lld MiB of %d MiB; the dump may take %lld bytes\n",
                    shape.name, end.c_str(), static_cast<long long>(leastFree >> 20), shape.storageMebibytes,
                    loggedNumber(output, "and (\\d+) on disk at once"));
    }
}

// G1 counts the unused tails of humongous regions as used: 400 byte[1 MiB] in a heap of 1 GiB (regions of 1
// MiB) use about 841 MB for a file of about 423 MB (jcmd's peak on disk: 423 MB on JDK 17, 583 MB with the
// part files of JDK 25). In a storage of 1 GiB, where jcmd's dump fits, the agent's dump goes ahead and
// completes, its file within the bound the check took, and the reserve stays free.
TEST_F(JvmtiHeapStorageJvmTest, AG1HeapOfRegionSizedArraysIsDumpedWhereTheVmsOwnDumpFits) {
    const std::string storage = m_dir.file("small");
    SmallStorage small(storage, 1024);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    auto process = startOn(storage, "-Xmx1g", {"--bytes", "400", "1048576", "--await", file("stop")}, {},
                           "fine", nullptr, "-XX:+UseG1GC");
    expectDumpedWithinBound(*process, small, storage, 1024, 400ll << 20);
}

// Many threads of small stacks: 4,000 threads 10 frames deep below their wait (80,000 frames in all) with a
// small heap, whose file takes about 13 MB, in a storage of 120 MiB (200 MiB from JDK 21 on, whose part files
// double the room the heap's records may take) where the VM's own dump fits beside the reserve. The check
// charges the JNI references as the VM counts them, not a fixed margin the size of a dump (a million
// references, 17 MB, once refused this dump on JDK 17): the dump goes ahead and completes, its file within the
// bound the check took, and the reserve stays free.
TEST_F(JvmtiHeapStorageJvmTest, ManyThreadsOfSmallStacksAreDumpedWhereTheVmsOwnDumpFits) {
    constexpr int kThreads = 4000;
    constexpr int kDepth = 10;
    const std::string storage = m_dir.file("small");
    const int mebibytes = jdkFeature() >= 21 ? 200 : 120;
    SmallStorage small(storage, mebibytes);
    if (!small.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << small.problem();
    }
    auto process = startOn(
        storage, "-Xmx64m",
        {"--deep", std::to_string(kThreads), std::to_string(kDepth), file("stop"), "--await", file("stop")},
        {}, "fine");
    expectDumpedWithinBound(*process, small, storage, mebibytes, static_cast<long long>(kThreads) * kDepth * 57);
}

// With room to spare, a dump of the reachable objects stops the program only for the VM's own dump (its
// collection and the write): no collection of the agent's before the dump's own, no class histogram, no walk
// of the VM's symbol table and no thread dump. The VM's gc and safepoint logs say which stops there were, with
// the G1 and the parallel collector.
TEST_F(JvmtiHeapStorageJvmTest, ADumpWithRoomToSpareStopsTheProgramOnlyForTheVmsDump) {
    const std::string storage = m_dir.file("large");
    SmallStorage large(storage, 8192);
    if (!large.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << large.problem();
    }
    for (const char* collector : {"-XX:+UseG1GC", "-XX:+UseParallelGC"}) {
        SCOPED_TRACE(collector);
        const std::string log = file(std::string("vm-") + std::to_string(m_runs) + ".log");
        m_jvmOptions = {"-Xlog:gc,safepoint:file=" + log};
        auto process = startOn(storage, "-Xmx256m", {"--keep", "200000", "--await", file("stop")}, {}, "info",
                               nullptr, collector);
        ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
        requestLiveDump();
        EXPECT_EQ(0u, dumpEnd(m_dumps++).find("end time=")) << process->output();
        release("stop");
        finish(*process, 0);
        ::unlink(file("stop").c_str());
        const std::string stops = testsupport::readFile(log);
        EXPECT_EQ(1u, testsupport::occurrences(stops, "Safepoint \"HeapDumper\"")) << stops;
        // The parallel collector's full collection may scavenge first, within the same stop.
        EXPECT_EQ(1u, testsupport::occurrences(stops, "Pause Full (Heap Dump Initiated GC)")) << stops;
        for (const char* absent :
             {"Heap Inspection Initiated GC", "\"GC_HeapInspection\"", "\"DumpHashtable\"", "\"PrintThreads\"",
              "\"PrintJNI\"", "\"FindDeadlocks\""}) {
            EXPECT_FALSE(contains(stops, absent)) << absent << "\n" << stops;
        }
    }
    m_jvmOptions.clear();
}

// The directory's room file is where every dump on the storage checks and promises its room. When it cannot
// be had, the dump ends with the storage's abort (2) before the VM writes, and says why: its lock held by
// another process for the whole wait, or a directory in its place. A start of an agent on the storage takes
// such a directory away (it is the agent's: in its own directory, of its user), and the dumps go ahead again.
TEST_F(JvmtiHeapStorageJvmTest, ARoomFileThatCannotBeHadEndsTheDumpWithTheStoragesCode) {
    const std::string storage = m_dir.path();
    const std::string directory = storage + "/heapdump";
    const std::string room = directory + "/qvheapdump.room";
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
    const std::vector<std::string> steps = {"--keep", "1000", "--await", file("stop")};
    auto process = startOn(storage, "-Xmx64m", steps);
    ASSERT_TRUE(process->waitForOutput("workload: waiting", kProcessTimeoutMs)) << process->output();
    {
        // Another process holds the room's lock for longer than a dump waits for it.
        const int fd = ::open(room.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::flock(fd, LOCK_EX));
        requestLiveDump();
        EXPECT_EQ("abort code=2", dumpEnd(m_dumps++)) << process->output();
        ::close(fd);
        ::unlink(room.c_str());
        EXPECT_TRUE(contains(process->output(), "the storage's room for the VM's heap dump cannot be had: the lock "
                                                "of " + room + " was held by others for 5000 ms"))
            << process->output();
    }
    ASSERT_EQ(0, ::mkdir(room.c_str(), 0700));
    requestLiveDump();
    EXPECT_EQ("abort code=2", dumpEnd(m_dumps++)) << process->output();
    EXPECT_TRUE(contains(process->output(), room + " is not a regular file (a directory)")) << process->output();
    EXPECT_FALSE(contains(process->output(), "Asking the VM for its heap dump")) << process->output();
    release("stop");
    finish(*process, 0);
    ::unlink(file("stop").c_str());
    // The next start takes the directory away; its dump goes ahead.
    auto next = startOn(storage, "-Xmx64m", steps);
    ASSERT_TRUE(next->waitForOutput("workload: waiting", kProcessTimeoutMs)) << next->output();
    EXPECT_TRUE(contains(next->output(), "Removed a directory " + room + " that stood in place of the room file"))
        << next->output();
    requestLiveDump();
    EXPECT_EQ(0u, dumpEnd(m_dumps++).find("end time=")) << next->output();
    release("stop");
    finish(*next, 0);
    EXPECT_EQ(0u, testsupport::listDir(directory).size());
}

}  // namespace
