// The JVMTI agent's negotiation of capabilities and events with the Collector, on the fake JVMTI environment
// and the fake Collector over loopback (all builds): what goes out with requests 12 and 13, what is added and
// enabled, and what a Collector that breaks off leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../../agent/ConfigTestSupport.h"
#include "JvmtiFakeAgentSupport.h"
#include "agent/Client.h"
#include "support/FakeCollector.h"
#include "support/FakeJvmti.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using testsupport::FakeJvmti;

constexpr int32_t kPotentialSet = 12;
constexpr int32_t kActiveSet = 13;

// The agent without the garbage collection callbacks a test takes away.
class GcAgent : public JvmtiAgent {
public:
    void fillEventCallbacks(jvmtiEventCallbacks& table, bool withException) override {
        JvmtiAgent::fillEventCallbacks(table, withException);
        if (!m_gcStart) {
            table.GarbageCollectionStart = nullptr;
        }
        if (!m_gcFinish) {
            table.GarbageCollectionFinish = nullptr;
        }
    }
    bool m_gcStart = true;
    bool m_gcFinish = true;
};

using testsupport::bitsOf;

std::vector<int> bitsOf(const jvmtiCapabilities& capabilities) {
    return bitsOf(util::Bitset(JvmtiAgent::kSetBits, &capabilities));
}

jvmtiCapabilities capabilitiesOf(const std::vector<int>& bits) {
    util::Bitset set(JvmtiAgent::kSetBits);
    for (int bit : bits) {
        set.set(bit);
    }
    jvmtiCapabilities capabilities;
    std::memcpy(&capabilities, set.getData(), sizeof capabilities);
    return capabilities;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Every capability the agent asks for, without the debug-only ones.
const std::vector<int> kHandled = {0, 5, 6, 7, 9, 11, 12, 14, 20, 21, 22, 23, 26, 31, 32, 39, 40};
// The events with callbacks that need no instrumentation: VMInit, VMDeath, ThreadStart, ThreadEnd, VMStart,
// DataDumpRequest and ResourceExhausted.
const std::vector<int> kLifecycleEvents = {50, 51, 52, 53, 57, 71, 80};
// With instrumentation on, also the class road's: ClassFileLoadHook, ClassLoad, ClassPrepare, ObjectFree.
const std::vector<int> kInstrumentedEvents = {50, 51, 52, 53, 54, 55, 56, 57, 71, 80, 83};
// And the garbage collection events, when the Collector allows them too.
const std::vector<int> kInstrumentedWithGcEvents = {50, 51, 52, 53, 54, 55, 56, 57, 71, 80, 81, 82, 83};

class JvmtiNegotiationTest : public ::testing::Test {
protected:
    JvmtiNegotiationTest() { jvmtifake::prepare(m_collector, m_fake); }
    void TearDown() override { m_agent.reset(); }

    // The agent on the fake environment, initialised with the options (the Collector's address first).
    void makeAgent(const std::string& options = "") {
        m_agent.reset(new GcAgent());
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->attachEnvironment(nullptr, m_fake.env());
        const std::string text = jvmtifake::agentOptions(m_collector, m_dir.path(), options);
        ASSERT_EQ(0, m_agent->init(JvmtiAgent::kInterfaceJvmti, nullptr, text.c_str()));
    }
    // Registers with the fake Collector, as the load does.
    void connect() {
        m_agent->setCollectorConnected(m_agent->connectToCollector());
        ASSERT_TRUE(m_agent->isCollectorConnected());
    }
    // Runs both negotiations with the log captured from fine on.
    std::vector<configtest::Entry> negotiate() {
        m_agent->getLog()->setConsoleLevel(util::Log::kFine);
        auto entries = configtest::capture([this] {
            m_agent->negotiateCapabilities();
            m_agent->negotiateEvents();
        });
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return entries;
    }
    testsupport::InstrumentationBehaviour& instrumentation() {
        return testsupport::instrumentationOf(m_collector);
    }
    // The sets of requests 12 or 13 in order, as (kind, bits), once at least expected of them arrived.
    std::vector<std::pair<int64_t, std::vector<int>>> sets(int32_t code, size_t expected = 0) {
        if (expected > 0) {
            EXPECT_TRUE(instrumentation().waitForRequests(m_collector, code, expected));
        }
        std::vector<std::pair<int64_t, std::vector<int>>> out;
        for (const auto& request : instrumentation().requests(code)) {
            out.emplace_back(request.numbers.empty() ? -1 : request.numbers[0], request.set.setBits);
        }
        return out;
    }
    std::vector<int> enabledEvents() {
        std::vector<int> events;
        for (int event = JvmtiAgent::kFirstEvent; event <= JvmtiAgent::kLastEvent; ++event) {
            if (m_fake.isEventEnabled(static_cast<jvmtiEvent>(event))) {
                events.push_back(event);
            }
        }
        return events;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    FakeJvmti m_fake;
    std::unique_ptr<GcAgent> m_agent;
};

// Without a Collector (state 1) nothing goes out: everything the VM can give counts as allowed, the
// lifecycle events are enabled and the class events stay off.
TEST_F(JvmtiNegotiationTest, WithoutACollectorEverythingTheVmCanGiveIsAllowedAndNothingIsSent) {
    makeAgent();
    m_agent->setInstrumentationState(JvmtiAgent::kInstrumentationNoCollector);
    const auto entries = negotiate();
    const auto fine = configtest::textsAt(entries, "fine");
    EXPECT_TRUE(contains(fine, "No connection to server; setting default allowed capabilities"));
    EXPECT_TRUE(contains(fine, "No connection to server; setting default allowed event notifications"));
    EXPECT_EQ(0u, m_collector.channelCount());
    // Redefinition, object free and garbage collection events need instrumentation.
    std::vector<int> expected;
    for (int bit : kHandled) {
        if (bit != 9 && bit != 31 && bit != 32) {
            expected.push_back(bit);
        }
    }
    EXPECT_EQ(expected, bitsOf(m_fake.heldCapabilities()));
    EXPECT_EQ(kLifecycleEvents, enabledEvents());
    EXPECT_EQ(kLifecycleEvents, bitsOf(m_agent->getActiveEvents()));
    const auto recovered = m_agent->getRecoveryInformation()->getEventNotifications();
    ASSERT_NE(nullptr, recovered);
    EXPECT_EQ(kLifecycleEvents, bitsOf(*recovered));
    // The callbacks are in place.
    EXPECT_EQ(&technology::java::jvmti::VMInit, m_fake.callbacks().VMInit);
    EXPECT_EQ(&technology::java::jvmti::ThreadStart, m_fake.callbacks().ThreadStart);
}

// The Collector allows more than the VM can give now (as on attach, where bits 5, 6, 14 and 17 are missing):
// what both agree on is added, and what is held is what the agent reports and warns about.
TEST_F(JvmtiNegotiationTest, WhatIsAddedIsWhatTheCollectorAllowsOfWhatTheVmCanGive) {
    makeAgent();
    std::vector<int> potential;
    for (int bit = 0; bit < 44; ++bit) {
        if (bit != 5 && bit != 6 && bit != 14 && bit != 17) {
            potential.push_back(bit);
        }
    }
    m_fake.setPotentialCapabilities(capabilitiesOf(potential));
    connect();
    const auto entries = negotiate();

    const auto offers = sets(kPotentialSet, 2);
    ASSERT_EQ(2u, offers.size());
    EXPECT_EQ(1, offers[0].first);
    EXPECT_EQ(potential, offers[0].second);
    EXPECT_EQ(3, offers[1].first);
    // The default Collector allows what it was offered.
    std::vector<int> expected;
    for (int bit : kHandled) {
        if (bit != 5 && bit != 6 && bit != 14) {
            expected.push_back(bit);
        }
    }
    EXPECT_EQ(expected, bitsOf(m_fake.heldCapabilities()));
    const auto reports = sets(kActiveSet, 2);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(std::make_pair(int64_t{1}, expected), reports[0]);
    EXPECT_EQ(std::make_pair(int64_t{3}, kInstrumentedWithGcEvents), reports[1]);

    const auto warnings = configtest::textsAt(entries, "warning");
    EXPECT_EQ(
        (std::vector<std::string>{"Capability can_get_owned_monitor_info not available.",
                                  "Capability can_get_current_contended_monitor not available.",
                                  "Capability can_access_local_variables not available. Thread dumps will "
                                  "not show the monitor a thread waits on in Object.wait."}),
        warnings);
    EXPECT_TRUE(m_agent->getJavaConfiguration()->isHotSensorPlacementAvailable());
    const auto recovered = m_agent->getRecoveryInformation()->getCapabilities();
    ASSERT_NE(nullptr, recovered);
    EXPECT_EQ(expected, bitsOf(*recovered));
}

// The Collector's set may be shorter than the 16 bytes of the capability structure: the missing bytes are
// clear. What the environment holds after the addition decides the settings: without object tags class
// unload tracking goes off, without the VM's CPU time the POSIX clock serves.
TEST_F(JvmtiNegotiationTest, AShortAllowedSetIsZeroExtendedAndTheSettingsFollowWhatIsHeld) {
    makeAgent();
    connect();
    // 8 bytes: redefinition (9), the CPU times (22, 23) and the class hook (26); nothing above bit 63.
    instrumentation().setAnswer(kPotentialSet, testsupport::WireWriter().bitset(64, {9, 22, 23, 26}).bytes());
    const auto entries = negotiate();
    EXPECT_EQ((std::vector<int>{9, 22, 23, 26}), bitsOf(m_fake.heldCapabilities()));
    EXPECT_EQ(0, m_agent->getJavaConfiguration()->getClassUnloading());
    EXPECT_EQ(util::TimeProvider::kCpuTimeAutomaticAlt, m_agent->getTimeProvider()->getThreadCpuTimeSource());
    const auto warnings = configtest::textsAt(entries, "warning");
    EXPECT_TRUE(contains(warnings, "Capability can_tag_objects not available."));
    EXPECT_FALSE(contains(warnings,
                          "Capability can_redefine_classes not available. Hot Sensor placement is not "
                          "available in this virtual machine."));
    // The events are the Collector's as well: it allowed none of them here.
    EXPECT_TRUE(enabledEvents().empty());
    EXPECT_TRUE(contains(warnings, "JVMTI VMInit event not available"));
}

// An AddCapabilities that fails leaves what was held before: that is what is reported and what the
// warnings and settings follow.
TEST_F(JvmtiNegotiationTest, WhenTheAdditionFailsWhatWasHeldBeforeIsReported) {
    makeAgent();
    connect();
    m_fake.fail("AddCapabilities", JVMTI_ERROR_NOT_AVAILABLE);
    const auto entries = negotiate();
    const auto reports = sets(kActiveSet, 2);
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(std::make_pair(int64_t{1}, std::vector<int>{}), reports[0]);
    const auto warnings = configtest::textsAt(entries, "warning");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(0u, warnings[0].find("Could not set capabilities."));
    EXPECT_TRUE(contains(warnings, "Capability can_tag_objects not available."));
    EXPECT_FALSE(m_agent->getJavaConfiguration()->isHotSensorPlacementAvailable());
    EXPECT_EQ(util::TimeProvider::kCpuTimePosix, m_agent->getTimeProvider()->getThreadCpuTimeSource());
    EXPECT_TRUE(contains(configtest::textsAt(entries, "info"),
                         "Capability can_get_current_thread_cpu_time not available. Using pthread workaround "
                         "instead."));
}

// A Collector that breaks the exchange off (here with a set of a negative size) does not leave the agent
// without callbacks: it goes on as without a Collector (state 1) and reports nothing.
TEST_F(JvmtiNegotiationTest, AConnectionErrorDuringTheNegotiationGoesOnAsWithoutACollector) {
    makeAgent();
    connect();
    instrumentation().setAnswer(kPotentialSet, testsupport::WireWriter().int32(-8).bytes());
    const auto entries = negotiate();
    const auto severe = configtest::textsAt(entries, "severe");
    ASSERT_EQ(1u, severe.size());
    EXPECT_EQ(0u, severe[0].find("Error getting capabilities from server: "));
    EXPECT_EQ(JvmtiAgent::kInstrumentationNoCollector, m_agent->getInstrumentationState());
    EXPECT_FALSE(m_agent->isCollectorConnected());
    EXPECT_EQ(1u, sets(kPotentialSet, 1).size());
    EXPECT_TRUE(sets(kActiveSet).empty());
    EXPECT_EQ(kLifecycleEvents, enabledEvents());
    EXPECT_TRUE(m_fake.heldCapabilities().can_tag_objects);
}

// Events that belong together are enabled together or not at all: garbage collection start suspends what its
// finish resumes, and a thread's start makes the record its end deletes (ThreadEnd is enabled first, so that
// no record is made without its end; the agent knows when the thread events are off).
TEST_F(JvmtiNegotiationTest, EventsThatBelongTogetherAreEnabledOnlyAsAPair) {
    struct Case {
        const char* name;
        std::vector<int> pair;
        bool startCallback;
        std::vector<int> allowedOfPair;
        // SetEventNotificationMode fails at this call (0: never).
        int failingCall;
        std::vector<int> expectedOfPair;
        std::string expectedWarning;
    };
    const std::vector<int> gc = {81, 82};
    const std::vector<int> threads = {52, 53};
    const std::vector<Case> cases = {
        {"gc both", gc, true, {81, 82}, 0, {81, 82}, ""},
        {"gc finish not allowed", gc, true, {81}, 0, {}, "JVMTI GarbageCollectionFinish event not available"},
        {"gc start not allowed", gc, true, {82}, 0, {}, "JVMTI GarbageCollectionStart event not available"},
        {"gc finish fails", gc, true, {81, 82}, 12, {}, "JVMTI GarbageCollectionFinish event *FAILED*"},
        {"gc no start handler", gc, false, {81, 82}, 0, {}, ""},
        {"threads both", threads, true, {52, 53}, 0, {52, 53}, ""},
        {"thread end not allowed", threads, true, {52}, 0, {}, "JVMTI ThreadEnd event not available"},
        {"thread start not allowed", threads, true, {53}, 0, {}, "JVMTI ThreadStart event not available"},
        {"thread end fails", threads, true, {52, 53}, 5, {}, "JVMTI ThreadEnd event *FAILED*"},
        {"thread start fails", threads, true, {52, 53}, 6, {}, "JVMTI ThreadStart event *FAILED*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.clearFaults();
        const size_t reportsBefore = instrumentation().requests(kActiveSet).size();
        makeAgent();
        m_agent->m_gcStart = c.startCallback;
        m_agent->m_gcFinish = true;
        // Everything else of the instrumented events, and of the pair what the case allows.
        std::vector<int> others;
        for (int event : kInstrumentedWithGcEvents) {
            if (std::find(c.pair.begin(), c.pair.end(), event) == c.pair.end()) {
                others.push_back(event);
            }
        }
        std::vector<int> allowed = others;
        allowed.insert(allowed.end(), c.allowedOfPair.begin(), c.allowedOfPair.end());
        // The allowed events come from the Collector: without one all would be allowed.
        connect();
        const std::string capabilities = testsupport::WireWriter().bitset(128, kHandled).bytes();
        const std::string events = testsupport::WireWriter().bitset(128, allowed).bytes();
        instrumentation().setAnswer(kPotentialSet, capabilities);
        m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
        auto entries = configtest::capture([this] { m_agent->negotiateCapabilities(); });
        instrumentation().setAnswer(kPotentialSet, events);
        if (c.failingCall > 0) {
            m_fake.fail("SetEventNotificationMode", JVMTI_ERROR_INTERNAL, 1, c.failingCall - 1);
        }
        entries = configtest::capture([this] { m_agent->negotiateEvents(); });
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        std::vector<int> ofPair;
        for (int event : enabledEvents()) {
            if (std::find(c.pair.begin(), c.pair.end(), event) != c.pair.end()) {
                ofPair.push_back(event);
            }
        }
        EXPECT_EQ(c.expectedOfPair, ofPair);
        const auto warnings = configtest::textsAt(entries, "warning");
        if (c.expectedWarning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.size();
        } else {
            EXPECT_TRUE(contains(warnings, c.expectedWarning)) << testing::PrintToString(warnings);
        }
        const bool threadEvents =
            std::find(ofPair.begin(), ofPair.end(), 52) != ofPair.end() || c.pair != threads;
        EXPECT_EQ(!threadEvents, m_agent->areThreadEventsOff());
        const auto reports = sets(kActiveSet, reportsBefore + 2);
        ASSERT_EQ(reportsBefore + 2, reports.size());
        std::vector<int> expectedActive = others;
        expectedActive.insert(expectedActive.end(), c.expectedOfPair.begin(), c.expectedOfPair.end());
        std::sort(expectedActive.begin(), expectedActive.end());
        EXPECT_EQ(std::make_pair(int64_t{3}, expectedActive), reports.back());
        m_agent->withdrawEvents();
        m_agent.reset();
    }
}

// Instrumentation off for another reason (a Java 9 or later VM: state 17) still talks to the Collector, but
// redefinition, object free and garbage collection events are neither asked for nor enabled.
TEST_F(JvmtiNegotiationTest, WithInstrumentationOffTheClassCapabilitiesAreNotAskedFor) {
    makeAgent();
    connect();
    m_agent->storeInstrumentationState(JvmtiAgent::kStateUnsupportedJava);
    const auto entries = negotiate();
    const auto held = bitsOf(m_fake.heldCapabilities());
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), 9));
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), 31));
    EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), 32));
    EXPECT_EQ(2u, sets(kActiveSet, 2).size());
    EXPECT_TRUE(configtest::textsAt(entries, "warning").empty());
    // A later switch to state 1 is refused: the state that explains more stays.
    auto refused = configtest::capture([this] {
        m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
        m_agent->setInstrumentationState(JvmtiAgent::kInstrumentationNoCollector);
    });
    EXPECT_EQ(JvmtiAgent::kStateUnsupportedJava, m_agent->getInstrumentationState());
    EXPECT_EQ(
        std::vector<std::string>{
            "Instrumentation already disabled (state 17), ignoring request to change it"},
        configtest::textsAt(refused, "warning"));
}

// The options and debug flags that change what is asked for, and the VMs with known problems.
TEST_F(JvmtiNegotiationTest, OptionsDebugFlagsAndKnownVmProblemsChangeWhatIsAskedFor) {
    struct Case {
        const char* name;
        std::string options;
        const char* vmVersion;
        std::vector<int> added;
        std::vector<int> missing;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"class unloading off", "classunloading=false", "17.0.15+6", {}, {32}, nullptr},
        {"exception debugging", "debugExceptionNative=true", "17.0.15+6", {17}, {}, nullptr},
        {"retransformation debugging", "debugRetransformNative=true", "17.0.15+6", {37, 38}, {}, nullptr},
        {"Sun 1.6.0_14",
         "",
         "14.0-b16-01",
         {},
         {9},
         "The capability can_redefine_classes was disabled because of a bug in Sun 1.6.0_14 / 1.6.0_15 JVM."},
        {"short version", "", "14.0-b1", {9}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_fake.setSystemProperty("java.vm.version", c.vmVersion);
        makeAgent(c.options);
        connect();
        const auto entries = negotiate();
        const auto held = bitsOf(m_fake.heldCapabilities());
        for (int bit : c.added) {
            EXPECT_NE(held.end(), std::find(held.begin(), held.end(), bit)) << bit;
        }
        for (int bit : c.missing) {
            EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), bit)) << bit;
        }
        if (c.warning != nullptr) {
            EXPECT_TRUE(contains(configtest::textsAt(entries, "warning"), c.warning));
        }
        m_agent.reset();
        jvmtiCapabilities all = m_fake.heldCapabilities();
        m_fake.env()->RelinquishCapabilities(&all);
    }
}

TEST(JvmtiVersionTest, KernelReleasesWithPosixThreadClocksForSunVms) {
    EXPECT_TRUE(JvmtiAgent::isPosixCpuTimeKernel("2.6.18-194.el5"));
    EXPECT_TRUE(JvmtiAgent::isPosixCpuTimeKernel("2.6.16"));
    EXPECT_FALSE(JvmtiAgent::isPosixCpuTimeKernel("2.6.9-89.ELsmp"));
    EXPECT_FALSE(JvmtiAgent::isPosixCpuTimeKernel("3.10.0-1160"));
    EXPECT_FALSE(JvmtiAgent::isPosixCpuTimeKernel("2.6."));
    EXPECT_FALSE(JvmtiAgent::isPosixCpuTimeKernel(nullptr));
}

}  // namespace
