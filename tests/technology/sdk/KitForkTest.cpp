// A native application that forks while its threads register methods through the kit: the child makes a
// new agent for its inherited table with reinitializeZIZ and keeps every method id. The application's fork
// never waits for the Collector: not for a getZIZ still registering, a registration waiting for its answer
// or a release. Fork handlers and the loaded core are process-wide, hence this binary of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "technology/sdk/KitTestSupport.h"

using kittest::Kit;

namespace {

using testsupport::secondsSince;

// Each child starts a whole agent (about half a second of CPU: TLS context, timer check, registration):
// twelve rounds in the plain build; the sanitizer builds and the emulated 32-bit build, many times slower,
// run three.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__i386__)
constexpr int kForkRounds = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kForkRounds = 3;
#else
constexpr int kForkRounds = 12;
#endif
#else
constexpr int kForkRounds = 12;
#endif

// ThreadSanitizer does not support starting threads in the child of a multi-threaded fork, which the child's
// new agent does.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildMayStartThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif
#else
constexpr bool kChildMayStartThreads = true;
#endif

// The address sanitizer's allocator of this tool chain takes no lock around fork: a child forked while
// another thread allocates can wait for ever on the allocator's lock inside its first allocation.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorForkSafe = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorForkSafe = false;
#else
constexpr bool kAllocatorForkSafe = true;
#endif
#else
constexpr bool kAllocatorForkSafe = true;
#endif

constexpr int kKnownMethods = 4;
constexpr int kNamesPerThread = 32;
// A child that hangs is ended by its alarm (seconds).
constexpr unsigned kChildAlarm = 60;
// The start-up wait of the rounds' agents (seconds). A child's reinitializeZIZ succeeds only when its whole
// start-up ends within it: the registration that sends every method again (some 260 here, one exchange each),
// the controller's wait for its initial set-up and the event channel's connect. The rounds' children start at
// once, against one Collector in this process; a machine shared with other work stretches their start-ups to
// many times the second or so they take alone (13 s seen beside seven more such runs on two cores), so the
// wait leaves them that room, below the children's alarm.
constexpr int kRoundsWaitSeconds = 40;

std::string knownName(int i) {
    return "known" + std::to_string(i);
}

// The child's part: a new agent for the inherited table, the known ids, a path, then the release. The exit
// code tells what failed; a reinitializeZIZ that returns before spentSeconds is 6.
int runChild(Kit& kit, double spentSeconds = 0.0) {
    alarm(kChildAlarm);
    const auto start = std::chrono::steady_clock::now();
    void* table = kit.core().reinitialize(kit.table());
    if (table != kit.table()) {
        return 2;
    }
    if (secondsSince(start) < spentSeconds) {
        return 6;
    }
    QvZIZTable4* t = static_cast<QvZIZTable4*>(table);
    const QvZIZHandle h = t->agent;
    for (int i = 0; i < kKnownMethods; ++i) {
        if (t->getMethodId.artificial(h, knownName(i).c_str(), "k.c", i, "native", 0) != i + 1) {
            return 3;
        }
    }
    const int32_t fresh = t->getMethodId.artificial(h, "child", "k.c", 0, "native", 0);
    if (fresh <= kKnownMethods) {
        return 4;
    }
    const int32_t root = t->getSerialNo(h, fresh, 1);
    if (root < 1 || t->enter(h, fresh, root) != root) {
        return 5;
    }
    t->exit(h, fresh, root);
    kit.core().release(table);
    return 0;
}

TEST(KitForkTest, AChildForkedDuringRegistrationKeepsTheMethodIdsAfterReinitialize) {
    if (!kChildMayStartThreads) {
        GTEST_SKIP() << "the child's agent starts threads, which ThreadSanitizer refuses after a fork";
    }
    if (!kAllocatorForkSafe) {
        GTEST_SKIP()
            << "the sanitizer's allocator can be left locked in a child forked while threads allocate";
    }
    Kit kit(QV_ZIZ_VERSION_60300, {"wait=" + std::to_string(kRoundsWaitSeconds)});
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    for (int i = 0; i < kKnownMethods; ++i) {
        ASSERT_EQ(i + 1, t->getMethodId.artificial(h, knownName(i).c_str(), "k.c", i, "native", 0));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; !stop.load(); ++n) {
                // A bounded set of names: the first rounds register them, later calls find them (a child
                // sends every method again, so an ever-growing registry would slow each round down).
                const std::string name = "t" + std::to_string(i) + "_" + std::to_string(n % kNamesPerThread);
                t->getMethodId.artificial(h, name.c_str(), "k.c", n % kNamesPerThread, "native", 0);
                registered.fetch_add(1);
                std::this_thread::sleep_for(
                    std::chrono::microseconds(200));  // leaves the cores to the children
            }
        });
    }
    kit.peer().collector().waitFor([&] { return registered.load() >= 16; }, 10000);
    // The children run at the same time, each forked while the threads register: the rounds cost about one
    // agent start-up in all.
    std::vector<pid_t> children;
    for (int round = 0; round < kForkRounds; ++round) {
        const int before = registered.load();
        kit.peer().collector().waitFor([&] { return registered.load() > before; }, 10000);
        const pid_t pid = fork();
        ASSERT_NE(-1, pid);
        if (pid == 0) {
            _exit(runChild(kit));
        }
        children.push_back(pid);
    }
    for (size_t round = 0; round < children.size(); ++round) {
        SCOPED_TRACE(round);
        int status = 0;
        ASSERT_EQ(children[round], waitpid(children[round], &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kKnownMethods; ++i) {
        EXPECT_EQ(i + 1, t->getMethodId.artificial(h, knownName(i).c_str(), "k.c", i, "native", 0))
            << "the parent keeps its ids too";
    }
}

// The start-up wait of the test below (seconds): long enough for a child's registration on a loaded machine.
// It is the connect time-out too, so that the controller's wait for its initial set-up ends only with the
// wait (and the event channel's connect after it has as long).
constexpr int kSpentWaitSeconds = 4;

// A child whose start-up spent its wait before the event channel connects: the Collector registers the
// child but answers its control channel's handshake only after the wait, as a loaded machine or a slow
// Collector makes it, and the controller waits for its initial set-up until the wait is spent. The event
// channel still gets its connect (a connect time-out), and the child keeps its agent and every method id.
TEST(KitForkTest, AChildWhoseStartUpSpentItsWaitStillGetsItsAgent) {
    if (!kChildMayStartThreads) {
        GTEST_SKIP() << "the child's agent starts threads, which ThreadSanitizer refuses after a fork";
    }
    if (!kAllocatorForkSafe) {
        GTEST_SKIP()
            << "the sanitizer's allocator can be left locked in a child forked while threads allocate";
    }
    const std::string seconds = std::to_string(kSpentWaitSeconds);
    Kit kit(QV_ZIZ_VERSION_60300, {"wait=" + seconds, "ctimeout=" + seconds});
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    for (int i = 0; i < kKnownMethods; ++i) {
        ASSERT_EQ(i + 1,
                  t->getMethodId.artificial(kit.handle(), knownName(i).c_str(), "k.c", i, "native", 0));
    }
    testsupport::FakeCollector& collector = kit.peer().collector();
    ASSERT_NE(nullptr, collector.waitForChannelOfType(testsupport::kControlChannelType, 0, 20000));
    testsupport::FaultTiming late;
    late.holdMs = 2 * kSpentWaitSeconds * 1000;
    collector.queueHandshakeFor(
        testsupport::kControlChannelType,
        testsupport::HandshakeScript::failing(testsupport::HandshakeStep::kAnswer2,
                                              testsupport::CollectorFault::kHold, late));
    // Exit code 6: the child's start-up did not spend its wait, and the test proved nothing.
    const testsupport::ChildResult child =
        testsupport::runInChild([&] { return runChild(kit, kSpentWaitSeconds); }, 60000);
    EXPECT_TRUE(child.exited && child.exitCode == 0) << child.describe() << "\n" << child.output;
}

}  // namespace

namespace {

// A fork of the application while another thread is inside the kit and waits for the Collector: the fork
// returns at once and the child runs (it leaves at once: it holds nothing of the parent's exchanges).
double timedFork() {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    const double seconds = secondsSince(start);
    int status = -1;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seconds;
}

constexpr double kForkBound = 2.0;

// The kit's arguments against the collector with the default time-outs and the given start-up wait.
class WaitArguments : public testsupport::AgentArguments {
public:
    WaitArguments(int port, const testsupport::TempDir& dir, int waitSeconds)
        : AgentArguments(port, dir, {"wait=" + std::to_string(waitSeconds)}, TimeOuts::kDefault) {}
};

TEST(KitForkTest, AForkDoesNotWaitForAGetZizStillRegistering) {
    if (!kAllocatorForkSafe) {
        GTEST_SKIP()
            << "the sanitizer's allocator can be left locked in a child forked while threads allocate";
    }
    kittest::Core core;
    ASSERT_TRUE(core.isComplete()) << dlerror();
    core.setWaitConsumed(0);
    kittest::Collector peer;
    testsupport::FakeCollector& collector = peer.collector();
    collector.setReadTimeout(120000);
    // The Collector takes the registration's handshake and never answers it.
    collector.setHandshakeFor(testsupport::kInstrumentationChannelType,
                              testsupport::HandshakeScript::failing(testsupport::HandshakeStep::kAnswer2,
                                                                    testsupport::CollectorFault::kSilent));
    testsupport::TempDir dir;
    WaitArguments arguments(collector.port(), dir, 5);
    std::atomic<void*> table{nullptr};
    std::thread starting(
        [&] { table.store(core.get(QV_ZIZ_VERSION_60300, arguments.count(), arguments.vector())); });
    ASSERT_NE(nullptr, collector.waitForChannelOfType(testsupport::kInstrumentationChannelType, 0, 20000))
        << "getZIZ is registering";
    const double forked = timedFork();
    EXPECT_LT(forked, kForkBound) << "the fork waited for getZIZ";
    starting.join();
    ASSERT_NE(nullptr, table.load());
    core.release(table.load());
}

TEST(KitForkTest, AForkDoesNotWaitForAHeldRegistrationOrARelease) {
    if (!kAllocatorForkSafe) {
        GTEST_SKIP()
            << "the sanitizer's allocator can be left locked in a child forked while threads allocate";
    }
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    ASSERT_EQ(1, t->getMethodId.artificial(h, "known", "k.c", 1, "native", 0));
    testsupport::FakeCollector& collector = kit.peer().collector();
    collector.setReadTimeout(120000);
    kit.peer().instrumentation().holdNext(kittest::kRequestRegisterTransformation, 8000);
    std::thread registering([&] { t->getMethodId.artificial(h, "held", "k.c", 2, "native", 0); });
    ASSERT_TRUE(collector.waitFor([&] { return kit.peer().instrumentation().heldAnswers() >= 1; }, 20000))
        << "a registration waits for its answer";
    EXPECT_LT(timedFork(), kForkBound) << "the fork waited for the registration";

    // The release while the registration still waits: neither holds up a fork.
    std::thread releasing([&] { kit.release(); });
    EXPECT_LT(timedFork(), kForkBound) << "the fork waited for the release";
    releasing.join();
    registering.join();
}

}  // namespace
