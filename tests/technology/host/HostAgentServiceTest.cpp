// The host agent service as a launcher drives it: the built agent core loaded with dlopen, the set-up
// exports, the service table's start, run and stop against the fake Collector, the release and the unload.
// Signal handlers and loading the core are process-wide, hence this binary of its own.
#include "technology/host/HostAgentService.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentCollector.h"
#include "support/ControlPeer.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/TestHelpers.h"
#include "technology/host/HostServiceTestSupport.h"

using testsupport::ControlStep;
using testsupport::InstrumentationBehaviour;
using hosttest::Core;
using hosttest::startService;

namespace {

constexpr int32_t kRestartAgent = 109;
constexpr int32_t kRequestLogOff = 5;

// A host agent's arguments and the Collector it starts against.
using Arguments = testsupport::AgentArguments;
using Collector = testsupport::AgentCollector;

size_t countEntries(const char* directory) {
    size_t count = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        return 0;
    }
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

bool isCoreMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libqvagentcore") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A service started against a Collector of its own; the core goes (releasing the service) before the
// Collector.
class StartedHostAgentServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(core.isComplete()) << dlerror();
        table = startService(core, arguments);
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(0, table->context);
        ASSERT_EQ(1, table->start(table->context));
    }

    Collector peer;
    testsupport::TempDir dir;
    Arguments arguments{peer.collector().port(), dir};
    Core core;
    QvHostAgentService* table = nullptr;
};

TEST_F(StartedHostAgentServiceTest, TheServiceRegistersAsHostAgentOpensItsChannelsAndLogsOffCleanly) {

    InstrumentationBehaviour& instrumentation = peer.instrumentation();
    ASSERT_TRUE(instrumentation.waitForHandshakes(peer.collector(), 1));
    const testsupport::InstrumentationHandshake handshake = instrumentation.handshakes().at(0);
    EXPECT_EQ("host", handshake.properties.at("agent.subtechtype"));
    EXPECT_EQ("false", handshake.properties.at("java.capability.redefineclasses"));
    EXPECT_EQ("7.2.0.1697", handshake.properties.at("agent.bootstrap"));
    ASSERT_TRUE(peer.control().waitForExchanges(peer.collector(), 1)) << "the control channel is open";
    EXPECT_EQ(0, table->start(table->context)) << "a second start keeps the agent that runs";
    EXPECT_EQ(1u, instrumentation.handshakes().size());
    EXPECT_NE(nullptr, peer.collector().waitForChannelOfType(102)) << "the event channel is open";

    EXPECT_EQ(1, table->stop(table->context));
    EXPECT_EQ(0, table->run(table->context));
    EXPECT_EQ(1u, instrumentation.requests(kRequestLogOff).size()) << "logged off";
    EXPECT_EQ(1, table->stop(table->context)) << "a stop after run is harmless";
    core.release(table);
    EXPECT_TRUE(peer.collector().errors().empty());
}

TEST_F(StartedHostAgentServiceTest, RestartCommandMakesRunReturnTheRestartCode) {
    ASSERT_TRUE(peer.control().waitForExchanges(peer.collector(), 1));
    peer.control().queue(ControlStep::command(kRestartAgent, 0, std::string(), 0));
    EXPECT_EQ(QV_HOST_SERVICE_RESTART, table->run(table->context));
    EXPECT_EQ(1u, peer.instrumentation().requests(kRequestLogOff).size()) << "the agent was shut down";
    core.release(table);
    EXPECT_TRUE(peer.collector().errors().empty());
}

std::atomic<QvHostAgentService*> g_signalledTable{nullptr};

void stopOnSignal(int) {
    QvHostAgentService* table = g_signalledTable.load();
    if (table != nullptr) {
        table->stop(table->context);
    }
}

// Makes stopOnSignal the handler of signal for the table until the end of the scope.
class StopHandler {
public:
    StopHandler(int signal, QvHostAgentService* table) : m_signal(signal) {
        g_signalledTable.store(table);
        struct sigaction action = {};
        action.sa_handler = stopOnSignal;
        sigemptyset(&action.sa_mask);
        m_installed = sigaction(signal, &action, &m_previous) == 0;
    }
    ~StopHandler() {
        if (m_installed) {
            sigaction(m_signal, &m_previous, nullptr);
        }
        g_signalledTable.store(nullptr);
    }
    StopHandler(const StopHandler&) = delete;
    StopHandler& operator=(const StopHandler&) = delete;
    bool isInstalled() const { return m_installed; }

private:
    int m_signal;
    struct sigaction m_previous = {};
    bool m_installed = false;
};

TEST_F(StartedHostAgentServiceTest, AStopFromASignalHandlerEndsRunWithZero) {
    {
        StopHandler handler(SIGTERM, table);
        ASSERT_TRUE(handler.isInstalled());
        // The handler runs on this thread before raise returns: run then finds the service stopped.
        ASSERT_EQ(0, raise(SIGTERM));
        EXPECT_EQ(0, table->run(table->context));
    }
    core.release(table);
}

// The state letter of a thread of this process ('S' while it sleeps in a wait), or 0.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : 0;
}

// run sleeps until it is woken, not in steps: a stop from a signal handler that interrupts its sleep on its
// own thread ends it, and so does a stop from another thread.
void expectRunWokenByStop(QvHostAgentService* table, bool fromSignalHandler) {
    StopHandler handler(SIGUSR2, table);
    ASSERT_TRUE(handler.isInstalled());
    std::atomic<pid_t> runTid{0};
    std::promise<int32_t> result;
    std::future<int32_t> done = result.get_future();
    std::thread runner([&] {
        runTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        result.set_value(table->run(table->context));
    });
    // Until the run thread sleeps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((runTid.load() == 0 || threadState(runTid.load()) != 'S') &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (fromSignalHandler) {
        EXPECT_EQ(0, pthread_kill(runner.native_handle(), SIGUSR2));
    } else {
        table->stop(table->context);
    }
    const bool woken = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(woken) << "run was not woken";
    if (!woken) {
        table->stop(table->context);
    }
    runner.join();
    EXPECT_EQ(0, done.get());
}

TEST_F(StartedHostAgentServiceTest, AStopFromASignalHandlerWakesARunThatSleepsOnItsThread) {
    expectRunWokenByStop(table, true);
    core.release(table);
}

TEST_F(StartedHostAgentServiceTest, AStopFromAnotherThreadWakesARunThatSleeps) {
    expectRunWokenByStop(table, false);
    core.release(table);
}

TEST(HostAgentServiceTest, RunWithoutStartAndReleaseOfNullReturnAtOnce) {
    Core core;
    ASSERT_TRUE(core.isComplete());
    QvHostAgentService* table = core.get(-1, nullptr);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(0, table->run(table->context));
    EXPECT_EQ(1, table->stop(table->context));
    core.release(table);
    core.release(nullptr);
}

// One round of a launcher: load, set up, start, stop, run, release and unload, each with a Collector of its
// own that is gone (with its threads) at the end of the round.
void runOneRound(const testsupport::TempDir& dir) {
    Collector peer;
    Arguments arguments(peer.collector().port(), dir);
    Core core;
    ASSERT_TRUE(core.isComplete());
    QvHostAgentService* table = startService(core, arguments);
    ASSERT_NE(nullptr, table);
    ASSERT_EQ(1, table->start(table->context));
    ASSERT_TRUE(peer.instrumentation().waitForHandshakes(peer.collector(), 1));
    table->stop(table->context);
    ASSERT_EQ(0, table->run(table->context));
    core.release(table);
    ASSERT_EQ(0, core.unload());
    EXPECT_FALSE(isCoreMapped()) << "the core was unloaded";
}

// Twenty rounds in the plain build; the sanitizer builds and the emulated 32-bit build, many times slower per
// round, run five.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__i386__)
constexpr int kReloadRounds = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kReloadRounds = 5;
#else
constexpr int kReloadRounds = 20;
#endif
#else
constexpr int kReloadRounds = 20;
#endif

// The process's thread count once it held for 200 ms (up to 5 s): a thread joined a moment ago can still be
// listed while the kernel ends it (seen under qemu on a busy machine).
size_t settledThreadCount() {
    size_t count = countEntries("/proc/self/task");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto heldSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - heldSince < std::chrono::milliseconds(200) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = countEntries("/proc/self/task");
        if (now != count) {
            count = now;
            heldSince = std::chrono::steady_clock::now();
        }
    }
    return count;
}

TEST(HostAgentServiceTest, UnloadAndReloadTwentyTimesLeaveNoThreadOrDescriptor) {
    testsupport::TempDir dir;
    // The first round loads the system libraries the core depends on for good.
    runOneRound(dir);
    const size_t threads = settledThreadCount();
    const size_t descriptors = countEntries("/proc/self/fd");
    for (int round = 0; round < kReloadRounds && !HasFatalFailure(); ++round) {
        SCOPED_TRACE(round);
        runOneRound(dir);
    }
    // A thread left behind keeps the count up for good; one still ending lets it come back.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countEntries("/proc/self/task") > threads && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(descriptors, countEntries("/proc/self/fd"));
}

}  // namespace
