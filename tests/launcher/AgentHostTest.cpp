// The service host: choice of the agent kind, help arguments, the start/run/restart loop with its limit on
// quick restarts (on an injected clock), failed starts and stops from another thread.
#include "launcher/AgentHost.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LauncherTestSupport.h"

namespace {

using launcher::AgentHost;
using launcher::AgentKind;
using launcher::ReleaseMode;
using launcher::ServiceTable;
using launcher::StopToken;

// The scripted service of the fake kind; one test at a time.
struct FakeService {
    std::mutex mutex;
    std::condition_variable changed;
    // Script.
    std::deque<int64_t> clockSteps;  // microseconds the clock moves at each creation (last one repeats)
    std::deque<int32_t> runResults;  // 23 restart, 0 done, -1 block until stop (last one repeats)
    int32_t startResult = 1;
    int nullTableAt = -1;  // the creation (1 first) that yields no table
    std::function<void()> duringStart;
    // Record.
    int creations = 0;
    int starts = 0;
    int runs = 0;
    int stops = 0;
    std::vector<ReleaseMode> releases;
    std::vector<std::vector<std::string>> arguments;
    bool running = false;
    bool stopped = false;
    int64_t now = 1000000000;
};

FakeService* g_service = nullptr;
ServiceTable g_table;

int64_t fakeClock() {
    return g_service->now;
}

template <typename T>
T next(std::deque<T>& script, T fallback) {
    if (script.empty()) {
        return fallback;
    }
    const T value = script.front();
    if (script.size() > 1) {
        script.pop_front();
    }
    return value;
}

int32_t fakeStart(intptr_t) {
    if (g_service->duringStart) {
        g_service->duringStart();
    }
    std::lock_guard<std::mutex> lock(g_service->mutex);
    ++g_service->starts;
    g_service->running = !g_service->stopped;
    return g_service->startResult;
}

int32_t fakeRun(intptr_t) {
    std::unique_lock<std::mutex> lock(g_service->mutex);
    ++g_service->runs;
    g_service->changed.notify_all();
    const int32_t result = next(g_service->runResults, 0);
    if (result >= 0) {
        return result;
    }
    g_service->changed.wait(lock, [] { return !g_service->running; });
    return 0;
}

int32_t fakeStop(intptr_t) {
    std::lock_guard<std::mutex> lock(g_service->mutex);
    ++g_service->stops;
    g_service->running = false;
    g_service->stopped = true;
    g_service->changed.notify_all();
    return 1;
}

ServiceTable* fakeFactory(int argc, char** argv, StopToken&) {
    FakeService& service = *g_service;
    std::lock_guard<std::mutex> lock(service.mutex);
    ++service.creations;
    service.now += next(service.clockSteps, int64_t(0));
    service.arguments.emplace_back(argv, argv + argc);
    service.stopped = false;
    if (service.creations == service.nullTableAt) {
        return nullptr;
    }
    g_table = ServiceTable{0, fakeStart, fakeRun, fakeStop};
    return &g_table;
}

void fakeRelease(ServiceTable* table, ReleaseMode mode) {
    table->stop(table->context);
    std::lock_guard<std::mutex> lock(g_service->mutex);
    g_service->releases.push_back(mode);
}

// This test program's own name selects the fake kind.
const std::string kProgram = "launcher_agenthosttest";

class AgentHostTest : public ::testing::Test {
protected:
    void SetUp() override { g_service = &m_service; }
    void TearDown() override { g_service = nullptr; }

    std::unique_ptr<AgentHost> makeHost(ServiceTable* (*factory)(int, char**, StopToken&) = fakeFactory) {
        m_kinds = {AgentKind{"qvhostagent", "Vantorell Host Agent", nullptr, nullptr},
                   AgentKind{m_kindName.c_str(), "Test Agent", factory, fakeRelease}};
        return std::make_unique<AgentHost>(m_kinds.data(), m_kinds.size(), fakeClock);
    }

    // Runs createService and, when it gives a service, run, with the arguments (program first).
    int32_t runHost(AgentHost& host, std::vector<std::string> arguments, std::string* err = nullptr) {
        m_arguments = std::move(arguments);
        m_vector.clear();
        for (std::string& argument : m_arguments) {
            m_vector.push_back(&argument[0]);
        }
        m_vector.push_back(nullptr);
        int32_t result = -1;
        testing::internal::CaptureStderr();
        if (host.createService(static_cast<int>(m_arguments.size()), m_vector.data())) {
            result = host.run();
        }
        const std::string text = testing::internal::GetCapturedStderr();
        if (err != nullptr) {
            *err = text;
        }
        return result;
    }

    FakeService m_service;
    std::string m_kindName = kProgram;
    std::vector<AgentKind> m_kinds;
    std::vector<std::string> m_arguments;
    std::vector<char*> m_vector;
};

TEST_F(AgentHostTest, QuickRestartsAreLimited) {
    struct Case {
        const char* name;
        std::deque<int64_t> steps;
        std::deque<int32_t> results;
        int32_t expected;
        int creations;
        bool tooMany;
    };
    const Case cases[] = {
        // The creation before run is not timed; the first re-creation is never quick, the next ones within
        // 10 s are; the third quick one still runs.
        {"every 5 s", {5000000}, {23}, 1, 5, true},
        {"every 11 s", {11000000}, {23, 23, 23, 23, 23, 23, 0}, 0, 7, false},
        {"exactly 10 s counts as quick", {10000000}, {23}, 1, 5, true},
        {"a slow one resets the count", {0, 5000000, 5000000, 5000000, 11000000, 5000000, 5000000},
         {23, 23, 23, 23, 23, 23, 0}, 0, 7, false},
        {"the limit acts whatever run returns", {5000000}, {23, 23, 23, 23, 0}, 1, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.clockSteps = c.steps;
        m_service.runResults = c.results;
        m_service.creations = 0;
        m_service.releases.clear();
        auto host = makeHost();
        std::string err;
        EXPECT_EQ(c.expected, runHost(*host, {"/opt/agent/qvhostagent-copy", "server=x"}, &err));
        EXPECT_EQ(c.creations, m_service.creations);
        EXPECT_EQ(static_cast<size_t>(c.creations), m_service.releases.size());
        EXPECT_FALSE(host->hasService());
        const std::string message =
            "Too many restart tries during last 30 seconds. Terminating /opt/agent/qvhostagent-copy.\n";
        EXPECT_EQ(c.tooMany, err.find(message) != std::string::npos) << err;
    }
}

TEST_F(AgentHostTest, ReCreationsGetCopiesOfTheArguments) {
    m_service.runResults = {23, 0};
    m_service.clockSteps = {20000000};
    auto host = makeHost();
    m_arguments = {"prog", "a=1", "b=2"};
    std::vector<char*> vector;
    for (std::string& argument : m_arguments) {
        vector.push_back(&argument[0]);
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(host->createService(3, vector.data()));
    m_arguments[1][0] = 'X';
    EXPECT_EQ(0, host->run());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(2u, m_service.arguments.size());
    EXPECT_EQ((std::vector<std::string>{"prog", "a=1", "b=2"}), m_service.arguments[1]);
}

TEST_F(AgentHostTest, FailuresEndTheLoopWithOne) {
    // A start that fails: the service is stopped and released, its library kept.
    m_service.startResult = 0;
    auto host = makeHost();
    EXPECT_EQ(1, runHost(*host, {"prog"}));
    EXPECT_EQ(1, m_service.starts);
    EXPECT_EQ(0, m_service.runs);
    EXPECT_EQ(1, m_service.stops);
    EXPECT_EQ(std::vector<ReleaseMode>{ReleaseMode::kKeepLoaded}, m_service.releases);

    // No service on a re-creation.
    FakeService second;
    g_service = &second;
    second.runResults = {23};
    second.clockSteps = {20000000};
    second.nullTableAt = 2;
    host = makeHost();
    EXPECT_EQ(1, runHost(*host, {"prog"}));
    EXPECT_EQ(2, second.creations);
    EXPECT_EQ(1u, second.releases.size());

    // No service at all: createService says so and run is never reached.
    FakeService third;
    g_service = &third;
    third.nullTableAt = 1;
    host = makeHost();
    EXPECT_EQ(-1, runHost(*host, {"prog"}));
    EXPECT_EQ(0, host->getExitStatus());
    EXPECT_FALSE(host->isHelp());
}

TEST_F(AgentHostTest, TerminateStopsTheRunningServiceOnce) {
    m_service.runResults = {-1};
    auto host = makeHost();
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(m_service.mutex);
        m_service.changed.wait(lock, [&] { return m_service.runs == 1; });
        lock.unlock();
        host->terminate();
    });
    EXPECT_EQ(0, runHost(*host, {"prog"}));
    stopper.join();
    // Once by terminate, once more by the release.
    EXPECT_EQ(2, m_service.stops);
    EXPECT_EQ(1, m_service.creations);
    EXPECT_EQ(std::vector<ReleaseMode>{ReleaseMode::kUnload}, m_service.releases);
    EXPECT_TRUE(host->isStopRequested());
    EXPECT_STREQ("Test Agent", host->getTitle().c_str());
    // Without a service terminate only records the request.
    host->terminate();
    EXPECT_EQ(2, m_service.stops);
}

TEST_F(AgentHostTest, StopBeforeOrDuringStart) {
    // Before run: the service made goes back without being started.
    auto host = makeHost();
    m_arguments = {"prog"};
    char* vector[] = {&m_arguments[0][0], nullptr};
    ASSERT_TRUE(host->createService(1, vector));
    host->terminate();
    EXPECT_EQ(0, host->run());
    EXPECT_EQ(0, m_service.starts);
    EXPECT_EQ(1u, m_service.releases.size());

    // While start runs (before the service listens for stop): run still ends.
    FakeService second;
    g_service = &second;
    second.runResults = {-1};
    host = makeHost();
    AgentHost* raw = host.get();
    second.duringStart = [raw] { raw->terminate(); };
    EXPECT_EQ(0, runHost(*host, {"prog"}));
    EXPECT_EQ(1, second.runs);
    EXPECT_EQ(1, second.creations);

    // A start that gives up because of the stop: the launcher ends as a stopped one does, not as a failure.
    FakeService third;
    g_service = &third;
    third.startResult = 0;
    host = makeHost();
    raw = host.get();
    third.duringStart = [raw] { raw->terminate(); };
    EXPECT_EQ(0, runHost(*host, {"prog"}));
    EXPECT_EQ(0, third.runs);
    EXPECT_EQ(1u, third.releases.size());
}

TEST_F(AgentHostTest, ProgramNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/agent/QVHostAgent.bin", "qvhostagent"},
        {"/opt/agent/qvhostagent.sh.old", "qvhostagent.sh"},
        {"/opt/agent/qvzagent", "qvzagent"},
        {"qvwsagent", "qvwsagent"},
        {"/opt/agent/.qvhostagent", ".qvhostagent"},
        {"/opt//agent/./qvhostagent.", "qvhostagent"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.second, AgentHost::getProgramName(c.first).c_str()) << c.first;
    }
}

TEST_F(AgentHostTest, KindsAndHelp) {
    // The name of the running executable decides, not argv[0].
    m_kindName = "something-else";
    auto host = makeHost();
    std::string err;
    EXPECT_EQ(-1, runHost(*host, {"qvhostagent"}, &err));
    EXPECT_EQ(1, host->getExitStatus());
    EXPECT_NE(std::string::npos, err.find(kProgram + " is an unknown Agent Launcher\n")) << err;

    m_kindName = kProgram;
    m_kinds.clear();
    AgentKind unavailable[] = {{kProgram.c_str(), "Test Agent", nullptr, nullptr}};
    AgentHost withoutLoader(unavailable, 1, fakeClock);
    EXPECT_EQ(-1, runHost(withoutLoader, {"prog"}, &err));
    EXPECT_EQ(1, withoutLoader.getExitStatus());
    EXPECT_NE(std::string::npos, err.find(kProgram + " is not available in this Agent Launcher")) << err;

    for (const char* help : {"-?", "/?", "-h", "--help", "-service", "-instance"}) {
        SCOPED_TRACE(help);
        auto helped = makeHost();
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, runHost(*helped, {"prog", "server=x", help, "name"}));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(helped->isHelp());
        EXPECT_EQ(0, helped->getExitStatus());
        EXPECT_EQ("Usage: " + kProgram +
                      " [options]\n\nAvailable options:\n   -?                 Print this help message\n"
                      "   -instance <name>   Instance name\n",
                  out);
    }
    EXPECT_EQ(0, m_service.creations);
}

}  // namespace
