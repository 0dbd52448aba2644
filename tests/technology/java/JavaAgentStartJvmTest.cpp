// The Java agent's start and shut-down inside a real VM, with the fake Collector on the event, control and
// thread-dump channels. The agent's Java-side test classes come from the class path here (the binary that
// downloads them from the Collector is JavaAgentConnectJvmTest).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "../../agent/ConfigTestSupport.h"
#include "JavaAgentJvmTestSupport.h"
#include "JavaStartTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "agent/thread/Thread.h"
#include "support/FakeCollector.h"
#include "support/JvmRecorder.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaController.h"
#include "technology/java/JavaEventSender.h"
#include "technology/java/JniUtil.h"
#include "technology/shared/event/HostMetricEventProvider.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JavaEventSender;
using technology::java::JniUtil;
using technology::java::NativeClass;
using technology::java::NativeMethod;
using technology::java::NativeMethodTable;

constexpr const char* kBootstrapAgent = "com/vantorell/diagnostics/agent/BootstrapAgent";
constexpr const char* kCics = "com/vantorell/diagnostics/agent/introspection/CICSIntrospection";

using javastart::NativeTestAgent;

// A thread support whose thread collection waits until the test lets it go, and notes what the agent said
// about its suspension meanwhile.
class BlockingThreads : public agent::thread::Thread {
public:
    BlockingThreads() = default;
    void collectThreads(JNIEnv*, bool leaveRunning) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_leftRunning = leaveRunning;
        m_collecting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_release; });
    }
    agent::thread::ThreadData* getThreadData(JNIEnv*) override { return nullptr; }

    bool waitUntilCollecting() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_collecting; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_release = true;
        m_changed.notify_all();
    }
    bool leftRunning() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_leftRunning;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_collecting = false;
    bool m_release = false;
    bool m_leftRunning = false;
};

class JavaAgentStartJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_agent = std::make_unique<NativeTestAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        agent::communication::EventSender::Timing timing;
        timing.m_period = 50000;
        m_agent->setEventSenderTiming(timing);
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }

    void initAgent(const std::string& options = "") {
        const std::string text = javastart::optionText(
            m_dir.path(), "server=" + m_collector.endPoint() + (options.empty() ? "" : "," + options));
        ASSERT_EQ(0, m_agent->init(JavaAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), text.c_str()));
        // Every other channel connects only while the instrumentation channel is up.
        ASSERT_TRUE(m_agent->connectToCollector());
    }

    JavaEventSender* sender() { return dynamic_cast<JavaEventSender*>(m_agent->getEventSender()); }

    jint threadsNamed(const char* name) { return javatest::threadsNamed(m_env, name); }
    jint groupActiveCount() {
        return JniUtil::callMethod(m_agent.get(), m_env, m_agent->getThreadGroup(), "activeCount", "()I", 'i')
            .i;
    }
    std::string groupName() {
        jstring name =
            static_cast<jstring>(JniUtil::callMethod(m_agent.get(), m_env, m_agent->getThreadGroup(),
                                                     "getName", "()Ljava/lang/String;", 'l')
                                     .l);
        std::string result = text(name);
        m_env->DeleteLocalRef(name);
        return result;
    }
    // A static field of a class: 'i' int, 'j' long, 'z' boolean.
    jvalue staticField(const char* className, const char* name, const char* signature) {
        jclass type = findClass(className);
        jfieldID field = m_env->GetStaticFieldID(type, name, signature);
        jvalue value;
        value.j = 0;
        switch (signature[0]) {
            case 'I':
                value.i = m_env->GetStaticIntField(type, field);
                break;
            case 'J':
                value.j = m_env->GetStaticLongField(type, field);
                break;
            default:
                value.z = m_env->GetStaticBooleanField(type, field);
                break;
        }
        m_env->DeleteLocalRef(type);
        return value;
    }

    // After the shut-down no thread of the agent is left, in the VM or in the thread group.
    void expectEveryAgentThreadGone() {
        EXPECT_EQ(0, threadsNamed(JavaEventSender::kMetricsTimerThreadName));
        EXPECT_EQ(0, threadsNamed(technology::java::JavaController::kControllerThreadName));
        EXPECT_EQ(0, threadsNamed(JavaAgent::kShortAttachThreadName));
        EXPECT_EQ(0, groupActiveCount());
        auto events = m_collector.collector().waitForChannelOfType(agent::Client::kEventSender, 0, 1);
        if (events != nullptr) {
            EXPECT_TRUE(events->waitForClosed());
        }
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_collector;
    std::unique_ptr<NativeTestAgent> m_agent;
};

// Without the agent's Java classes the start skips the Java side but still makes the thread group and runs
// the controller, the event sender with its metric events and the Java metrics timer (with no task); the
// shut-down stops every thread: none is left in the VM or in the group.
TEST_F(JavaAgentStartJvmTest, StartsWithoutTheJavaSideAndLeavesNoThreadBehind) {
    initAgent();
    m_agent->startAgent(m_env);
    ASSERT_TRUE(m_agent->isStarted());
    ASSERT_NE(nullptr, m_agent->getThreadGroup());
    EXPECT_EQ("vantorell", groupName());
    ASSERT_NE(nullptr, m_agent->getController());
    ASSERT_NE(nullptr, sender());
    EXPECT_EQ(0, sender()->getJavaTaskCount());
    EXPECT_NE(nullptr, m_agent->getRuntimeSuspensionStatisticsProvider());

    ASSERT_TRUE(channeltest::waitUntil([&] { return sender()->getJavaPassCount() >= 2; }));
    EXPECT_EQ(1, threadsNamed(JavaEventSender::kMetricsTimerThreadName));
    EXPECT_EQ(1, threadsNamed(technology::java::JavaController::kControllerThreadName));
    // The metrics timer and the controller thread.
    EXPECT_EQ(2, groupActiveCount());
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] { return m_collector.hasEvent(technology::shared::event::HostMetricEventProvider::kType); }));
    EXPECT_TRUE(testsupport::JvmRecorder::drain(m_env).empty());

    m_agent->shutdown();
    EXPECT_TRUE(m_agent->isShuttingDown());
    expectEveryAgentThreadGone();
}

// With the Java classes the start registers the natives, sets the bootstrap fields, publishes the options,
// starts the Java side, and the metrics timer runs the Java tasks.
TEST_F(JavaAgentStartJvmTest, StartsTheJavaSideWhenTheAgentClassesAreDefined) {
    initAgent("disableorbinterceptor=true,guardmethods=true");
    m_agent->setAgentClassesDefined(true);
    m_agent->startAgent(m_env);
    ASSERT_TRUE(m_agent->isStarted());
    ASSERT_NE(nullptr, sender());
    EXPECT_EQ(3, sender()->getJavaTaskCount());

    // The natives: the test's CICSIntrospection.endPath answers.
    jclass cics = findClass(kCics);
    EXPECT_EQ(javastart::kEndPathAnswer,
              m_env->CallStaticIntMethod(cics, m_env->GetStaticMethodID(cics, "endPath", "()I")));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(cics);

    EXPECT_EQ(m_agent->getLog()->getConsoleLevel(),
              staticField(kBootstrapAgent, "agentConsoleLogLevel", "I").i);
    EXPECT_EQ(m_agent->getLog()->getFileLevel(), staticField(kBootstrapAgent, "agentLogfileLogLevel", "I").i);
    EXPECT_EQ(m_agent->getTimeProvider()->getFrequency(),
              staticField(kBootstrapAgent, "tickFrequency", "J").j);
    EXPECT_EQ(JNI_FALSE, staticField(kBootstrapAgent, "enforcepci", "Z").z);
    EXPECT_EQ(util::getVersionMajor(), staticField(kBootstrapAgent, "nativeAgentVersionMajor", "I").i);
    EXPECT_EQ(util::getVersionBuild(), staticField(kBootstrapAgent, "nativeAgentVersionBuild", "I").i);

    ASSERT_TRUE(channeltest::waitUntil([&] { return sender()->getJavaPassCount() >= 2; }));
    m_agent->shutdown();
    expectEveryAgentThreadGone();

    std::vector<std::string> calls = testsupport::JvmRecorder::drainWithThreads(m_env);
    const std::vector<std::string> start(calls.begin(), calls.begin() + std::min<size_t>(calls.size(), 3));
    const std::vector<std::string> expectedStart = {
        "AgentOptions.initAgentOptionsWithDeprecatedSystemProperties() @ main",
        "AgentOptions.publishAgentOption(\"optionDisableOrbInterceptorJava\", \"true\") @ main",
        "Introspection.startAgent() @ main",
    };
    EXPECT_EQ(expectedStart, start);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Agent.setCurrentThreadIntrospecting() @ qvmetricstimer"),
              calls.end());
    EXPECT_GE(std::count(calls.begin(), calls.end(), "EventSender.addEvents() @ qvmetricstimer"), 2);
}

// A Java side that cannot take its natives ends the start with one line, and the agent that could not start
// shuts down and says so: no controller, no event sender.
TEST_F(JavaAgentStartJvmTest, ANativeTheJavaSideDoesNotDeclareStopsTheStart) {
    class WrongNativeAgent : public JavaAgent {
    public:
        NativeMethodTable getNativeMethodTable(NativeClass nativeClass) override {
            static const NativeMethod kWrong[] = {
                {"noSuchNative", "()I", reinterpret_cast<void*>(&javastart::endPathOfTest)},
            };
            if (nativeClass == NativeClass::kBufferManager) {
                return NativeMethodTable{kWrong, 1};
            }
            return JavaAgent::getNativeMethodTable(nativeClass);
        }
    };
    m_agent.reset();
    WrongNativeAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    const std::string text = javastart::optionText(m_dir.path());
    ASSERT_EQ(0, agent.init(JavaAgent::kInterfaceJvmti, testsupport::Jvm::get().vm(), text.c_str()));
    agent.setAgentClassesDefined(true);
    agent.getLog()->setConsoleLevel(util::Log::kWarning);
    const auto entries = configtest::capture([&] { agent.startAgent(m_env); });
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    const std::vector<std::string> warnings = configtest::textsAt(entries, "warning");
    ASSERT_EQ(2u, warnings.size());
    EXPECT_EQ("Could not register native methods of BufferManager (-1)", warnings[0]);
    EXPECT_EQ(0u, warnings[1].find("Could not register native methods: "));
    EXPECT_NE(std::string::npos, warnings[1].find("NoSuchMethodError"));
    EXPECT_EQ(3u, warnings[1].size() - warnings[1].rfind("(3)"));
    const std::vector<std::string> severe = configtest::textsAt(entries, "severe");
    ASSERT_EQ(2u, severe.size());
    EXPECT_EQ(0u, severe[0].find("Could not start agent! "));
    EXPECT_EQ("The agent could not start: it logs off from the Collector and stays inactive.", severe[1]);
    EXPECT_FALSE(agent.isStarted());
    EXPECT_TRUE(agent.isShuttingDown());
    EXPECT_EQ(nullptr, agent.getController());
    EXPECT_EQ(nullptr, agent.getEventSender());
    EXPECT_TRUE(testsupport::JvmRecorder::drain(m_env).empty());
}

// A thread-dump channel the Collector declines is reported as declined, with the Collector's answer.
TEST_F(JavaAgentStartJvmTest, ADeclinedThreadDumpChannelIsReportedWithTheCollectorsAnswer) {
    initAgent();
    for (int32_t answer : {500, 400}) {
        SCOPED_TRACE(answer);
        m_collector.collector().queueHandshakeFor(
            agent::Client::kThreadDump,
            testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kAnswer2, answer));
        m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
        const auto entries = configtest::capture([&] { m_agent->createThreadDump(true); });
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        EXPECT_EQ((std::vector<std::string>{"createThreadDump() ... The Collector declined the Thread Dump "
                                            "channel with code " +
                                            std::to_string(answer)}),
                  configtest::textsAt(entries, "warning"));
        EXPECT_TRUE(configtest::textsAt(entries, "severe").empty());
        EXPECT_FALSE(m_agent->isSuspended(nullptr));
    }
}

// While a thread dump runs every caller sees the agent suspended (reason 9); the dump goes to the Collector's
// thread-dump channel.
TEST_F(JavaAgentStartJvmTest, AThreadDumpCountsAsASuspensionWhileItRuns) {
    initAgent();
    BlockingThreads threads;
    m_agent->setThread(&threads);
    std::thread dump([&] {
        // An agent thread the VM does not know: the dump attaches it for its run.
        m_agent->createThreadDump(true);
    });
    const bool collecting = threads.waitUntilCollecting();
    EXPECT_TRUE(collecting);
    int32_t reason = 0;
    EXPECT_TRUE(m_agent->isSuspended(&reason));
    EXPECT_EQ(JavaAgent::kSuspendedByThreadDump, reason);
    threads.release();
    dump.join();
    EXPECT_FALSE(threads.leftRunning());
    EXPECT_FALSE(m_agent->isSuspended(&reason));
    auto channel = m_collector.collector().waitForChannelOfType(agent::Client::kThreadDump);
    ASSERT_NE(nullptr, channel);
    EXPECT_TRUE(channel->waitForClosed());
    const std::string stream = channel->receivedAfterHandshake();
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(1, stream[0]);  // the dump's start record
    EXPECT_EQ(0, threadsNamed(JavaAgent::kShortAttachThreadName));
    m_agent->setThread(nullptr);
}

// Instrumentation switched off on a thread the VM does not know (the instrumentation channel's monitor)
// still reaches the Java side: the thread attaches for the call and leaves no Java thread behind.
TEST_F(JavaAgentStartJvmTest, SwitchingInstrumentationOffFromAnUnattachedThreadReachesTheJavaSide) {
    initAgent();
    m_agent->setAgentClassesDefined(true);
    m_agent->storeInstrumentationState(JavaAgent::kInstrumentationEnabled);
    std::thread monitor([&] { m_agent->setInstrumentationState(7); });
    monitor.join();
    EXPECT_EQ(7, m_agent->getInstrumentationState());
    EXPECT_EQ(JNI_FALSE, staticField(JavaAgent::kAgentClass, "instrumentationEnabled", "Z").z);
    EXPECT_EQ(0, threadsNamed(JavaAgent::kShortAttachThreadName));
    jclass type = findClass(JavaAgent::kAgentClass);
    m_env->SetStaticBooleanField(type, m_env->GetStaticFieldID(type, "instrumentationEnabled", "Z"),
                                 JNI_TRUE);
    m_env->DeleteLocalRef(type);
}

// The load phase's questions to a real VM: its version class through a JVMTI environment made for the
// question (and disposed of), its properties through JVMTI or JNI, and whether it is Azul Zing.
TEST_F(JavaAgentStartJvmTest, TheVmTellsItsVersionAndVendor) {
    initAgent();
    JavaVM* vm = testsupport::Jvm::get().vm();
    EXPECT_EQ(JavaAgent::kJavaVersion5, m_agent->checkJavaVersion(vm));
    void* raw = nullptr;
    ASSERT_EQ(JNI_OK, vm->GetEnv(&raw, JVMTI_VERSION_1_0));
    jvmtiEnv* jvmti = static_cast<jvmtiEnv*>(raw);
    char* throughJvmti = m_agent->getSystemProperty(nullptr, jvmti, "java.vm.version");
    char* throughJni = m_agent->getSystemProperty(m_env, nullptr, "java.vm.version");
    ASSERT_NE(nullptr, throughJvmti);
    ASSERT_NE(nullptr, throughJni);
    EXPECT_STREQ(throughJvmti, throughJni);
    std::free(throughJvmti);
    std::free(throughJni);
    EXPECT_EQ(nullptr, m_agent->getSystemProperty(m_env, jvmti, "qv.no.such.property"));
    EXPECT_FALSE(m_agent->isAzulZing());
    EXPECT_EQ(JavaAgent::kMemoryDumpAllowed, m_agent->checkMemoryDumpAllowed());

    m_agent->setJvmtiEnv(jvmti);
    m_agent->getLog()->setConsoleLevel(util::Log::kInfo);
    const auto entries = configtest::capture([&] {
        m_agent->logJvmInfo();
        m_agent->logPlatform();
    });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    m_agent->setJvmtiEnv(nullptr);
    jvmti->DisposeEnvironment();
    const std::vector<std::string> info = configtest::textsAt(entries, "info");
    ASSERT_EQ(4u, info.size());
    EXPECT_EQ(0u, info[0].find("JVM name"));
    EXPECT_EQ(std::string::npos, info[0].find("N/A"));
    EXPECT_NE(std::string::npos, info[1].find("JVM vendor"));
    // The VM's JVMTI properties do not hold the operating system's since Java 9: "N/A" then.
    EXPECT_EQ(0u, info[3].find("Platform"));
}

// A Collector that stays silent in the first handshake of the control or the event channel holds the start
// (on the VM's thread) no longer than the agent's wait, and the shut-down no longer than its budget.
TEST_F(JavaAgentStartJvmTest, ASilentChannelHoldsTheStartNoLongerThanTheWait) {
    for (const int32_t channel : {agent::Client::kController, agent::Client::kEventSender}) {
        SCOPED_TRACE(channel);
        m_agent.reset();
        SetUp();
        initAgent("wait=2");
        m_collector.collector().setReadTimeout(120000);
        m_collector.collector().setHandshakeFor(
            channel, testsupport::HandshakeScript::failing(testsupport::HandshakeStep::kAnswer2,
                                                           testsupport::CollectorFault::kSilent));
        const auto start = std::chrono::steady_clock::now();
        m_agent->startAgent(m_env);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        EXPECT_TRUE(m_collector.collector().waitFor([&] { return m_collector.channelsOfType(channel) > 0; }));
        const auto stop = std::chrono::steady_clock::now();
        m_agent->shutdown();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count(), 5.0);
        expectEveryAgentThreadGone();
        m_collector.collector().setHandshakeFor(channel, testsupport::HandshakeScript::accept());
    }
}

}  // namespace
