// The Java agent from its registration to its shut-down inside a real VM, as a JVM front-end drives it: the
// fake Collector serves the agent's Java-side test classes as the agent classes (request 4), the agent
// defines them into the bootstrap loader and starts. The VM of this binary has only the testing package on
// its boot class path, so the classes the agent defines reach the same recorder as the test; nothing in this
// binary may touch an agent class before the first test defined them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "../../agent/ConfigTestSupport.h"
#include "JavaAgentJvmTestSupport.h"
#include "JavaStartTestSupport.h"
#include "agent/Client.h"
#include "agent/DebugFlags.h"
#include "support/AgentJavaClasses.h"
#include "support/ClassFileBuilder.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/JvmFixture.h"
#include "support/JvmRecorder.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/JniUtil.h"
#include "technology/shared/event/HostMetricEventProvider.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaEventSender;
using technology::java::JniUtil;
using technology::java::NativeClass;
using technology::java::NativeMethod;
using technology::java::NativeMethodTable;

const std::string kBootOption = std::string("-Xbootclasspath/a:") + testsupport::Jvm::testingClassPath();
testsupport::JvmOptions g_options({kBootOption.c_str()});

constexpr const char* kPackage = "com/vantorell/diagnostics/agent/";

std::string classFile(const std::string& name, const std::string& superName = "java/lang/Object") {
    return testsupport::ClassFileBuilder::simple(name, superName).tail(std::string(6, '\0')).build();
}

class JavaAgentConnectJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_agent = std::make_unique<javastart::NativeTestAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        agent::communication::EventSender::Timing timing;
        timing.m_period = 50000;
        m_agent->setEventSenderTiming(timing);
        const std::string text =
            javastart::optionText(m_dir.path(), "server=" + m_collector.endPoint() + ",wait=20");
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), text.c_str()));
        m_agent->getJavaConfiguration()->getDebugFlags()->debugJavaAgentNative.set(true);
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }

    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        return javastart::logged(*m_agent, body);
    }
    static size_t countStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
        return static_cast<size_t>(std::count_if(
            texts.begin(), texts.end(), [&](const std::string& text) { return text.find(prefix) == 0; }));
    }
    static bool contains(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // The index of the first text that starts with prefix; the count of texts when none does.
    static size_t positionOf(const std::vector<std::string>& texts, const std::string& prefix) {
        return static_cast<size_t>(
            std::find_if(texts.begin(), texts.end(),
                         [&](const std::string& text) { return text.find(prefix) == 0; }) -
            texts.begin());
    }

    jint threadsNamed(const char* name) { return javatest::threadsNamed(m_env, name); }
    // Whether the class of the name is defined by the bootstrap loader.
    bool isBootstrapClass(const char* name) {
        jclass type = findClass(name);
        if (type == nullptr) {
            return false;
        }
        jobject loader = JniUtil::callMethod(m_agent.get(), m_env, type, "getClassLoader",
                                             "()Ljava/lang/ClassLoader;", 'l')
                             .l;
        const bool boot = loader == nullptr;
        m_env->DeleteLocalRef(loader);
        m_env->DeleteLocalRef(type);
        return boot;
    }
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_collector;
    std::unique_ptr<javastart::NativeTestAgent> m_agent;
};

// The whole way with the Collector up: registered, the classes downloaded and defined into the bootstrap
// loader (the agent interface served after the agent class that implements it, and defined before it: each
// class once, none fails), natives
// registered, the Java side started, the metrics timer in "vantorell", metric events at the Collector; the
// shut-down leaves no agent thread, in the VM or in the group.
TEST_F(JavaAgentConnectJvmTest, StartsWithTheCollectorUpAndShutsDownCleanly) {
    std::vector<testsupport::AgentClassEntry> classes =
        testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    ASSERT_GE(classes.size(), 10u);
    const auto interface =
        std::find_if(classes.begin(), classes.end(), [](const testsupport::AgentClassEntry& entry) {
            return entry.name == "com.vantorell.diagnostics.agent.AgentInterface";
        });
    ASSERT_NE(classes.end(), interface);
    std::rotate(interface, interface + 1, classes.end());
    testsupport::AgentClassesAnswer answer;
    answer.listA = classes;
    testsupport::instrumentationOf(m_collector.collector()).setAgentClasses(answer);

    ASSERT_TRUE(m_agent->connectToCollector());
    const auto defining =
        logged([&] { m_agent->setAgentClassesDefined(m_agent->defineAgentClasses(m_env)); });
    ASSERT_TRUE(m_agent->areAgentClassesDefined());
    const std::vector<std::string> debug = configtest::textsAt(defining, "debug");
    // Every class once, in one pass: no definition fails and runs the class-load hook for nothing.
    EXPECT_EQ(classes.size(), countStartingWith(debug, "Defining agent class '"));
    EXPECT_EQ(0u, countStartingWith(debug, "Agent class '"));
    const size_t interfaceAt =
        positionOf(debug, std::string("Defining agent class '") + kPackage + "AgentInterface'");
    const size_t agentAt = positionOf(debug, std::string("Defining agent class '") + kPackage + "Agent'");
    EXPECT_LT(interfaceAt, agentAt);
    EXPECT_NE(debug.size(), agentAt);
    EXPECT_TRUE(contains(configtest::textsAt(defining, "info"), "Agent classes defined successfully"));
    EXPECT_TRUE(isBootstrapClass("com/vantorell/diagnostics/agent/Agent"));
    EXPECT_TRUE(isBootstrapClass("com/vantorell/diagnostics/agent/introspection/Introspection"));
    EXPECT_EQ(0, m_agent->getJavaInstrumentorClient()->getAgentClassCache()->getCount());

    m_agent->startAgent(m_env);
    ASSERT_TRUE(m_agent->isStarted());
    jclass cics = findClass("com/vantorell/diagnostics/agent/introspection/CICSIntrospection");
    EXPECT_EQ(javastart::kEndPathAnswer,
              m_env->CallStaticIntMethod(cics, m_env->GetStaticMethodID(cics, "endPath", "()I")));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(cics);
    JavaEventSender* sender = dynamic_cast<JavaEventSender*>(m_agent->getEventSender());
    ASSERT_NE(nullptr, sender);
    ASSERT_TRUE(channeltest::waitUntil([&] { return sender->getJavaPassCount() >= 2; }));
    EXPECT_EQ(1, threadsNamed(JavaEventSender::kMetricsTimerThreadName));
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] { return m_collector.hasEvent(technology::shared::event::HostMetricEventProvider::kType); }));

    m_agent->shutdown();
    EXPECT_EQ(0, threadsNamed(JavaEventSender::kMetricsTimerThreadName));
    EXPECT_EQ(
        0, JniUtil::callMethod(m_agent.get(), m_env, m_agent->getThreadGroup(), "activeCount", "()I", 'i').i);
    const std::vector<std::string> calls = testsupport::JvmRecorder::drainWithThreads(m_env);
    EXPECT_TRUE(contains(calls, "Introspection.startAgent() @ main"));
    EXPECT_TRUE(contains(calls, "Agent.setCurrentThreadIntrospecting() @ qvmetricstimer"));
    EXPECT_TRUE(contains(calls, "EventSender.addEvents() @ qvmetricstimer"));
}

// A class that can never be defined ends the passes once a pass defined nothing: C extends nothing of the
// download, A extends C (served first, defined after it), and Broken is no class file.
TEST_F(JavaAgentConnectJvmTest, ThePassesEndWhenOneDefinesNothing) {
    const std::string base = std::string(kPackage) + "gen/passes/";
    testsupport::AgentClassesAnswer answer;
    answer.listA = {{"com.vantorell.diagnostics.agent.gen.passes.A", classFile(base + "A", base + "C")},
                    {"com.vantorell.diagnostics.agent.gen.passes.Broken", "not a class file"},
                    {"com.vantorell.diagnostics.agent.gen.passes.B", classFile(base + "B")},
                    {"com.vantorell.diagnostics.agent.gen.passes.C", classFile(base + "C")}};
    testsupport::instrumentationOf(m_collector.collector()).setAgentClasses(answer);
    ASSERT_TRUE(m_agent->connectToCollector());
    bool defined = true;
    const auto entries = logged([&] { defined = m_agent->defineAgentClasses(m_env); });
    EXPECT_FALSE(defined);
    const std::vector<std::string> debug = configtest::textsAt(entries, "debug");
    // Pass 1: all four, C before A (C, A and B defined); pass 2: Broken alone, no progress.
    EXPECT_EQ(5u, countStartingWith(debug, "Defining agent class '"));
    EXPECT_EQ(2u, countStartingWith(debug, "Defining agent class '" + base + "Broken'"));
    EXPECT_EQ(1u, countStartingWith(debug, "Defining agent class '" + base + "A'"));
    EXPECT_LT(positionOf(debug, "Defining agent class '" + base + "C'"),
              positionOf(debug, "Defining agent class '" + base + "A'"));
    const std::vector<std::string> severe = configtest::textsAt(entries, "severe");
    const std::vector<std::string> expected = {"Agent class '" + base + "Broken' cannot be defined.",
                                               "There have been errors while defining the agent classes."};
    EXPECT_EQ(expected, severe);
}

// A class kept by name (list B) is defined on demand into another loader; a name never downloaded is a
// warning.
TEST_F(JavaAgentConnectJvmTest, AClassKeptByNameIsDefinedOnDemand) {
    const std::string later = std::string(kPackage) + "gen/byname/Later";
    testsupport::AgentClassesAnswer answer;
    answer.listB = {{"com.vantorell.diagnostics.agent.gen.byname.Later", classFile(later)}};
    testsupport::instrumentationOf(m_collector.collector()).setAgentClasses(answer);
    ASSERT_TRUE(m_agent->connectToCollector());
    jclass loaderType = findClass("java/lang/ClassLoader");
    jobject system = m_env->CallStaticObjectMethod(
        loaderType,
        m_env->GetStaticMethodID(loaderType, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
    ASSERT_FALSE(m_env->ExceptionCheck());
    const auto entries = logged([&] {
        m_agent->defineAgentClassByName(m_env, system, later.c_str());
        m_agent->defineAgentClassByName(m_env, system, (std::string(kPackage) + "gen/byname/Never").c_str());
    });
    EXPECT_EQ(std::vector<std::string>{"Agent class '" + std::string(kPackage) +
                                       "gen/byname/Never' cannot be found"},
              configtest::textsAt(entries, "warning"));
    jclass found = m_env->FindClass(later.c_str());
    EXPECT_NE(nullptr, found);
    m_env->ExceptionClear();
    m_env->DeleteLocalRef(found);
    m_env->DeleteLocalRef(system);
    m_env->DeleteLocalRef(loaderType);
}

}  // namespace
