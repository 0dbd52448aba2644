// The Java agent's load phase, shut-down and Java tasks without a virtual machine (all builds); the JVM tests
// run the start inside a real VM.

#include "technology/java/JavaAgent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "metrics/HostMetrics.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/ClassUnloadCleanupTask.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaEventSender.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/Environment.h"
#include "technology/shared/LoadedClasses.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/ReadWriteLock.h"
#include "util/StringCache.h"

namespace {

using technology::java::ClassUnloadCleanupTask;
using technology::java::JavaAgent;
using technology::java::JavaEventSender;

// A Java agent whose clean-up of unloaded methods is counted and answers as the test says, and whose
// loaded-class registry the test can give it.
class TestJavaAgent : public JavaAgent {
public:
    // Each call is counted before the answer is read, so m_cleanups holds attempts, failed ones
    // included. The base clean-up is not called.
    bool cleanupUnloadedMethods() override {
        m_cleanups.fetch_add(1);
        return m_cleanupSucceeds.load();
    }
    using JavaAgent::setLoadedClasses;

    std::atomic<int> m_cleanups{0};
    std::atomic<bool> m_cleanupSucceeds{true};
};

// The agent is constructed for each test but not initialised: a test that needs a configuration
// calls initAgent itself, and one that does not can use the agent as constructed.
class JavaAgentStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<TestJavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }

    // init with the storage in the test's directory, quiet logs and the given options.
    void initAgent(const std::string& options = "") {
        // The caller's options go last, and for a repeated key the later one wins: with
        // "loglevelcon=warning" the text holds loglevelcon twice and the agent ends at warning,
        // not at the quiet default.
        const std::string text = "storage=" + m_dir.path() +
                                 ",loglevelcon=none,loglevelfile=none,hirestimer=os" +
                                 (options.empty() ? "" : "," + options);
        // The null argument is the Java VM: init has to succeed without one. A failed ASSERT here
        // leaves only this helper, so the calling test would still run on.
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, nullptr, text.c_str()));
    }

    // Afterwards the console level is none, whatever it was before, so a level that a test set
    // through its options does not outlive this call.
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
        auto entries = configtest::capture(body);
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return entries;
    }

    // The order of these members matters: the trust store is built from the directory, and
    // destruction runs backwards, so the agent goes first while its storage directory still
    // exists.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<TestJavaAgent> m_agent;
};

TEST_F(JavaAgentStartTest, InitMakesTheConfigurationTheTimerAndTheLocks) {
    initAgent("agentname=shop,loglevelcon=warning");
    EXPECT_EQ(JavaAgent::kInterfaceJvmti, m_agent->getInterfaceKind());
    ASSERT_NE(nullptr, m_agent->getJavaConfiguration());
    // Both accessors have to give the same object; otherwise a setting changed through one would
    // not be seen through the other.
    EXPECT_EQ(m_agent->getJavaConfiguration(), m_agent->getConfiguration());
    EXPECT_EQ("shop", std::string(m_agent->getJavaConfiguration()->getAgentName().c_str()));
    EXPECT_EQ(util::Log::kWarning, m_agent->getLog()->getConsoleLevel());
    EXPECT_GT(m_agent->getStartTicks(), 0);
    EXPECT_NE(nullptr, m_agent->getThreadLock());
    EXPECT_NE(nullptr, m_agent->getAgentDataLock());
    EXPECT_FALSE(m_agent->getAgentProperty("runtime.processors").isEmpty());
    EXPECT_FALSE(m_agent->getAgentProperty("agent.version").isEmpty());
    EXPECT_TRUE(m_agent->getAgentProperty("no.such.property").isEmpty());
    // The host metrics were made anew on the Java time provider: a pass stamps its ticks.
    m_agent->getHostMetrics()->collect();
    EXPECT_GT(m_agent->getHostMetrics()->getTimestamp(), 0);
}

TEST_F(JavaAgentStartTest, TheAgentNameTakesTheDetectedServerAndKeepsOnlyAllowedCharacters) {
    // Server id 1 is the one the detected cases put into their properties below. The name is
    // copied into a string here because the loop destroys this agent.
    const std::string server = m_agent->getEnvironment()->getAppServerName(1);
    struct Case {
        std::string configured;
        bool detected;
        std::string expected;
    };
    // The rows cover, in order: a space and a slash that become underscores; brackets, dot and
    // dash that survive; an empty name that takes the detected server; and a configured name that
    // is kept but still gains the "[cell-node]" suffix.
    const std::vector<Case> cases = {
        {"my app/1", false, "my_app_1"},
        {"svc[1].a-b", false, "svc[1].a-b"},
        {"", true, server + "[cell-node]"},
        {"shop", true, "shop[cell-node]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // The old agent is destroyed before SetUp builds the next one; the assignment in SetUp
        // alone would construct the new agent while the old one was still alive.
        m_agent.reset();
        SetUp();
        initAgent();
        // The option text cleans names on its own; the name detection sees what the configuration holds.
        m_agent->getJavaConfiguration()->setAgentName(util::String(c.configured.c_str()));
        util::Properties properties;
        // Cases without detection pass an empty property set, not null. Every detected value is
        // paired with its own "has" flag.
        if (c.detected) {
            properties.put(util::String(technology::shared::Environment::kHasDetectedAppServer),
                           util::String("true"));
            properties.put(util::String(technology::shared::Environment::kDetectedAppServer),
                           util::String("1"));
            properties.put(util::String(technology::shared::Environment::kHasDetectedCellName),
                           util::String("true"));
            properties.put(util::String(technology::shared::Environment::kDetectedCellName),
                           util::String("cell"));
            properties.put(util::String(technology::shared::Environment::kHasDetectedNodeName),
                           util::String("true"));
            properties.put(util::String(technology::shared::Environment::kDetectedNodeName),
                           util::String("node"));
        }
        // The expected name goes through the same replacement because the server's name comes from
        // the environment table and may hold characters that are not allowed. Names that are
        // already clean come out unchanged, and an underscore stays an underscore either way.
        std::string cleaned = c.expected;
        for (char& ch : cleaned) {
            // The cast matters: isalnum is undefined for a negative char.
            const bool allowed = std::isalnum(static_cast<unsigned char>(ch)) != 0 ||
                                 std::string(JavaAgent::kAgentNameCharacters).find(ch) != std::string::npos;
            if (!allowed) {
                ch = '_';
            }
        }
        // The call with null properties comes first, so the final comparison also shows that it
        // neither fails nor spoils the result of the second call.
        m_agent->initAgentName(nullptr);
        m_agent->initAgentName(&properties);
        EXPECT_EQ(cleaned, std::string(m_agent->getJavaConfiguration()->getAgentName().c_str()));
    }
}

TEST(JavaAgentVersionTest, TheVersionClassFollowsVendorAndVersion) {
    struct Case {
        const char* vendor;
        const char* version;
        int32_t expected;
    };
    // The version text is read differently by vendor: "1.4.2" from SAP gives kJavaVersion5, while
    // "1.4.2_19" from Sun gives kJavaVersion14. kJavaVersion5 also stands for later releases such
    // as 1.8 and 17. A null vendor is accepted, and the last row has its 1.4.2 behind a prefix.
    const Case cases[] = {
        {"Sun Microsystems Inc.", "1.4.2_19", JavaAgent::kJavaVersion14},
        {"Oracle Corporation", "1.8.0_181", JavaAgent::kJavaVersion5},
        {"Eclipse Adoptium", "17.0.12+7", JavaAgent::kJavaVersion5},
        {"SAP AG", "4.1.07", JavaAgent::kJavaVersion14},
        {"SAP AG", "1.4.2", JavaAgent::kJavaVersion5},
        {nullptr, "R27.6.0-50_o-1.4.2_12", JavaAgent::kJavaVersion14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, JavaAgent::classifyJavaVersion(c.vendor, c.version)) << c.version;
    }
}

// Vendor and VM name must both fit: the vendor without ", Inc." is not enough, nor is the right
// vendor with an OpenJDK name. A null in either place answers false.
TEST(JavaAgentVendorTest, OnlyAzulsZingVmIsZing) {
    EXPECT_TRUE(JavaAgent::isAzulZingVm("Azul Systems, Inc.", "Zing 64-Bit Tiered VM"));
    EXPECT_FALSE(JavaAgent::isAzulZingVm("Azul Systems, Inc.", "OpenJDK 64-Bit Server VM"));
    EXPECT_FALSE(JavaAgent::isAzulZingVm("Azul Systems", "Zing 64-Bit Tiered VM"));
    EXPECT_FALSE(JavaAgent::isAzulZingVm(nullptr, "Zing"));
    EXPECT_FALSE(JavaAgent::isAzulZingVm("Azul Systems, Inc.", nullptr));
}

TEST_F(JavaAgentStartTest, WithoutAVirtualMachineAMemoryDumpIsAllowedAndTheVersionCannotBeTold) {
    initAgent();
    EXPECT_FALSE(m_agent->isAzulZing());
    EXPECT_EQ(JavaAgent::kMemoryDumpAllowed, m_agent->checkMemoryDumpAllowed());
    // Unlike the other questions here, which fall back to a default or null, the version check
    // throws when there is no VM to ask.
    EXPECT_THROW(m_agent->checkJavaVersion(nullptr), util::UnsupportedVMVersionError);
    EXPECT_EQ(nullptr, m_agent->getSystemProperty(nullptr, nullptr, "java.vm.version"));
}

TEST_F(JavaAgentStartTest, ASecondShutdownReturnsAtOnceAndLogsNothing) {
    initAgent();
    const auto first = logged([&] { m_agent->shutdown(); });
    EXPECT_NE(std::find(first.begin(), first.end(), configtest::Entry{"info", "Shutdown successful"}),
              first.end());
    EXPECT_TRUE(m_agent->isShuttingDown());
    const auto second = logged([&] { m_agent->shutdown(); });
    // The capture runs at the finest level, so an empty result means the second call logged
    // nothing at any level.
    EXPECT_TRUE(second.empty());
    // A start after the shut-down starts nothing.
    m_agent->startAgent(nullptr);
    EXPECT_FALSE(m_agent->isStarted());
    EXPECT_EQ(nullptr, m_agent->getEventSender());
}

TEST_F(JavaAgentStartTest,
       SwitchingInstrumentationOffBeforeTheJavaSideExistsChangesTheNativeStateAndTheRegistry) {
    initAgent();
    technology::shared::LoadedClasses* registry = new technology::shared::LoadedClasses(m_agent.get());
    m_agent->setLoadedClasses(registry);
    // The enabled state is stored directly because setInstrumentationState refuses to switch to
    // it, as the check below shows.
    m_agent->storeInstrumentationState(JavaAgent::kInstrumentationEnabled);
    util::StringCache& cache = *m_agent->getStringCache();
    ASSERT_EQ(
        1, registry->addClass(new technology::shared::ClassInfo(
               cache.internCString("a/B"), nullptr, 1, cache.internCString("java/lang/Object"), nullptr, 0)));
    ASSERT_EQ(1, registry->getClassCount());

    // Re-enabling is refused: nothing changes.
    m_agent->setInstrumentationState(JavaAgent::kInstrumentationEnabled);
    EXPECT_EQ(1, registry->getClassCount());

    // Leaving the enabled state also empties the registry: its class count drops from 1 to 0.
    m_agent->setInstrumentationState(JavaAgent::kInstrumentationNoCollector);
    EXPECT_EQ(JavaAgent::kInstrumentationNoCollector, m_agent->getInstrumentationState());
    EXPECT_EQ(0, registry->getClassCount());
}

// No initAgent here: the suspension state has to work on an agent that is only constructed. The
// reason pointer is optional.
TEST_F(JavaAgentStartTest, WhileAThreadDumpRunsTheAgentCountsAsSuspended) {
    int32_t reason = -1;
    EXPECT_FALSE(m_agent->isSuspended(&reason));
    m_agent->setThreadDumpRunning(true);
    EXPECT_TRUE(m_agent->isSuspended(&reason));
    EXPECT_EQ(JavaAgent::kSuspendedByThreadDump, reason);
    EXPECT_TRUE(m_agent->isSuspended(nullptr));
    m_agent->setThreadDumpRunning(false);
    EXPECT_FALSE(m_agent->isSuspended(&reason));
}

// Without a VM the metrics timer cannot attach: one warning, and the thread ends (its stop still returns).
TEST_F(JavaAgentStartTest, AMetricsTimerThatCannotAttachWarnsOnceAndEnds) {
    initAgent();
    const auto entries = logged([&] {
        // The timer callbacks are called by hand in the order of a timer thread's life, on the
        // test's own thread. The tick after the failed attach must not count as a pass.
        JavaEventSender sender(m_agent.get(), m_agent->getConfiguration());
        sender.onTimerThreadStart();
        sender.onTimerTick();
        sender.onTimerThreadExit();
        EXPECT_EQ(0u, sender.getJavaPassCount());
    });
    // The whole list is compared, so a second warning from the tick or the exit would fail the
    // test.
    EXPECT_EQ(std::vector<std::string>{"Could not attach to VM (error: -1). JMX Metrics will not work!"},
              configtest::textsAt(entries, "warning"));
}

TEST_F(JavaAgentStartTest, TheUnloadCleanupRunsAfterMoreThan999UnloadsAndIsRetriedUntilItSucceeds) {
    initAgent("guardmethods=true");
    ClassUnloadCleanupTask task(m_agent.get());
    // With no clean-up so far the difference is 999, which is still not more than 999; the next
    // unload makes it 1000.
    for (int i = 0; i < 999; ++i) {
        m_agent->countClassUnload();
    }
    task.run(nullptr, nullptr);
    EXPECT_EQ(0, m_agent->m_cleanups.load());

    m_agent->countClassUnload();
    m_agent->m_cleanupSucceeds = false;
    task.run(nullptr, nullptr);
    EXPECT_EQ(1, m_agent->m_cleanups.load());
    // A failed clean-up leaves the remembered count at 0, so the difference stays 1000 and the
    // next run tries again.
    EXPECT_EQ(0u, task.getLastCleanupCount());

    m_agent->m_cleanupSucceeds = true;
    task.run(nullptr, nullptr);
    EXPECT_EQ(2, m_agent->m_cleanups.load());
    // Success remembers the current count, 1000. The run that follows sees a difference of 0 and
    // does nothing.
    EXPECT_EQ(1000u, task.getLastCleanupCount());
    task.run(nullptr, nullptr);
    EXPECT_EQ(2, m_agent->m_cleanups.load());
}

TEST_F(JavaAgentStartTest, WithoutGuardMethodsTheUnloadCleanupNeverRuns) {
    initAgent();
    ClassUnloadCleanupTask task(m_agent.get());
    // 5000 unloads are far beyond the threshold, so only the missing guardmethods option can keep
    // the count of clean-ups at 0.
    for (int i = 0; i < 5000; ++i) {
        m_agent->countClassUnload();
    }
    task.run(nullptr, nullptr);
    EXPECT_EQ(0, m_agent->m_cleanups.load());
}

// The arguments are the current count and the count at the last clean-up. 0xFFFFFE00 lies 512
// below the wrap, so a current count of 500 means 512 + 500 = 1012 unloads and a clean-up is due.
// In the last check the current count is 1000 behind; the difference counts as negative, not as a
// huge unsigned number, so nothing is due.
TEST(ClassUnloadCleanupTaskTest, TheDifferenceIsTakenOver32BitsAcrossTheWrap) {
    EXPECT_FALSE(ClassUnloadCleanupTask::isCleanupDue(999, 0));
    EXPECT_TRUE(ClassUnloadCleanupTask::isCleanupDue(1000, 0));
    EXPECT_TRUE(ClassUnloadCleanupTask::isCleanupDue(500, 0xFFFFFE00u));
    EXPECT_FALSE(ClassUnloadCleanupTask::isCleanupDue(0, 1000));
}

}  // namespace
