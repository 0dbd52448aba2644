// The Java controller inside a real VM: its thread's attachment and handshake properties, the commands the
// Java side sees first (good and hostile), the direct buffer, statistics, live objects, the channel
// notifications, the class exclusions from generic properties and the VM's error logs among the log files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "JavaControllerJvmTestSupport.h"
#include "support/LogFilePeer.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "util/Log.h"

namespace {

using controljvmtest::intsOf;
using controljvmtest::readTextAnswer;
using technology::java::JavaAgent;
using technology::java::JavaController;
using testsupport::CollectorChannel;
using testsupport::JvmRecorder;
using testsupport::WireReader;
using testsupport::WireWriter;

constexpr const char* kHandleCommand = "Controller.handleCommand";

// How the recorder shows a direct buffer whose window holds bytes from position 0.
std::string bufferText(size_t capacity, const std::string& bytes) {
    return "ByteBuffer[direct=true, position=0, limit=" + std::to_string(bytes.size()) +
           ", capacity=" + std::to_string(capacity) + ", bytes=" + testsupport::hexBytes(bytes) + "]";
}

class JavaControllerTest : public controljvmtest::JavaControllerJvmTest {
protected:
    JavaController* controller() { return m_agent->javaController(); }

    // A Java byte array or string for the recorder's answers (local references of the test's frame).
    jbyteArray javaBytes(const std::string& bytes) {
        jbyteArray array = m_env->NewByteArray(static_cast<jsize>(bytes.size()));
        m_env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                  reinterpret_cast<const jbyte*>(bytes.data()));
        return array;
    }

    std::map<std::string, std::string> handshakeProperties() {
        std::map<std::string, std::string> properties;
        auto channel = m_collector.waitForChannelOfType(testsupport::kControlChannelType);
        EXPECT_NE(nullptr, channel);
        if (channel != nullptr) {
            for (const auto& property : channel->handshake().properties) {
                properties[property.first.bytes] = property.second.bytes;
            }
        }
        return properties;
    }
    // The listing of log files needs the agent's log directory: the agent writes a log file there.
    void initAgentWithLogFile() {
        initAgent(JavaAgent::kInterfaceJvmti, "loglevelfile=warning");
        ASSERT_EQ(0, m_agent->openLogFile());
        ASSERT_FALSE(m_agent->getLog()->getDirectory().isEmpty());
    }
    std::string systemProperty(const char* name) {
        char* value = technology::java::JniUtil::getSystemProperty(m_agent.get(), m_env, name);
        std::string text = value != nullptr ? value : "<unset>";
        free(value);
        return text;
    }
};

// The thread attaches as a daemon "qvcontroller" of the group "vantorell", registers with the Java side,
// sends the VM's facts in its handshake and leaves no Java thread behind when the agent shuts down.
TEST_F(JavaControllerTest, TheThreadAttachesWithTheHandshakePropertiesAndDetachesAtShutdown) {
    initAgent();
    m_agent->getJavaConfiguration()->setHotSensorPlacementAvailable(true);
    startAgent(true, true);
    const std::vector<std::string> calls = controllerCalls();
    const std::vector<std::string> expected = {
        "Agent.setCurrentThreadIntrospecting()",          "Agent.getInstance()",
        "JMXIntrospection.setAgentControlStreamThread()", "Agent.controlChannelConnected(false)",
        "Controller.handleCommand(51, 0, null)",
    };
    EXPECT_EQ(expected, calls);
    EXPECT_NE(nullptr, controller()->getJavaController());
    EXPECT_EQ(1, threadsNamed(JavaController::kControllerThreadName));
    technology::java::AutoJniString threadName(m_agent.get(), m_env, JavaController::kControllerThreadName);
    EXPECT_EQ("vantorell", javaText(static_cast<jstring>(
                               technology::java::JniUtil::callStaticMethod(
                                   m_agent.get(), m_env, javatest::kThreads, "groupOf",
                                   "(Ljava/lang/String;)Ljava/lang/String;", 'l', threadName.getJavaString())
                                   .l)));
    EXPECT_TRUE(technology::java::JniUtil::callStaticMethod(m_agent.get(), m_env, javatest::kThreads,
                                                            "isDaemon", "(Ljava/lang/String;)Z", 'z',
                                                            threadName.getJavaString())
                    .z);

    const std::map<std::string, std::string> properties = handshakeProperties();
    for (const char* key : {"os.name", "os.version", "java.vm.version", "java.vm.vendor", "java.vm.name",
                            "java.vm.info", "java.version", "java.vendor"}) {
        ASSERT_EQ(1u, properties.count(key)) << key;
        EXPECT_EQ(systemProperty(key), properties.at(key)) << key;
    }
    jobject runtime = technology::java::JniUtil::callStaticMethod(m_agent.get(), m_env, "java/lang/Runtime",
                                                                  "getRuntime", "()Ljava/lang/Runtime;", 'l')
                          .l;
    const jlong maxMemory =
        technology::java::JniUtil::callMethod(m_agent.get(), m_env, runtime, "maxMemory", "()J", 'j').j;
    m_env->DeleteLocalRef(runtime);
    EXPECT_EQ(std::to_string(maxMemory), properties.at("runtime.maxmemory"));
    EXPECT_EQ("false", properties.at("clock.ishires"));  // hirestimer=os
    EXPECT_EQ("true", properties.at("java.capability.redefineclasses"));

    m_agent->shutdown();
    EXPECT_EQ(0, threadsNamed(JavaController::kControllerThreadName));
    EXPECT_EQ(nullptr, controller()->getJavaController());
}

// A thread that leaves its loop because the channel may no longer retry (not a shut-down) detaches too.
TEST_F(JavaControllerTest, AThreadThatEndsWithoutAShutdownDetachesToo) {
    initAgent();
    startAgent();
    ASSERT_EQ(1, threadsNamed(JavaController::kControllerThreadName));
    controller()->setRetryAllowed(false);
    controller()->logOff(false);
    EXPECT_TRUE(
        channeltest::waitUntil([&] { return threadsNamed(JavaController::kControllerThreadName) == 0; }));
    EXPECT_FALSE(controller()->isShuttingDown());
}

// Every forwarded code reaches Controller.handleCommand first; an answer other than 200 or 400 is the whole
// answer. Codes outside the set never reach the Java side.
TEST_F(JavaControllerTest, ForwardedCommandsReachTheJavaSideFirst) {
    initAgent();
    startAgent();
    JvmRecorder::returnIntOn(m_env, kHandleCommand, 512);
    const int32_t forwarded[] = {1,  14, 19, 20, 24, 25, 26,  28,  29,  31,  33,  34,  35,  37,  38,
                                 39, 40, 42, 49, 51, 52, 54,  55,  56,  57,  58,  59,  63,  64,  65,
                                 78, 90, 95, 96, 97, 99, 100, 101, 103, 104, 106, 107, 111, 113, 114};
    for (int32_t code : forwarded) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(JavaController::isForwardedCommand(code));
        EXPECT_EQ(std::vector<int32_t>{512}, intsOf(exchange(code, 7, std::string(), 4)));
        EXPECT_EQ(std::vector<std::string>{"Controller.handleCommand(" + std::to_string(code) + ", 7, null)"},
                  controllerCalls());
    }
    // Not forwarded: the generic dispatch alone (run GC, no-op, clock values).
    EXPECT_EQ(std::vector<int32_t>{200}, intsOf(exchange(agent::Controller::kRunGc, 0, std::string(), 4)));
    EXPECT_EQ(1, m_agent->m_collections.load());
    EXPECT_EQ(12u, exchange(agent::Controller::kNoop, 0, std::string(), 12).size());
    EXPECT_EQ(20u, exchange(agent::Controller::kClockValues, 0, std::string(), 20).size());
    for (int32_t code : {0, 7, 22, 36, 115, 119, 120, -1}) {
        EXPECT_FALSE(JavaController::isForwardedCommand(code)) << code;
    }
    EXPECT_TRUE(controllerCalls().empty());
}

// 200 and 400 from the Java side let the generic dispatch handle the command as well.
TEST_F(JavaControllerTest, TheGenericDispatchGoesOnAfter200Or400) {
    initAgent();
    startAgent();
    for (int32_t javaAnswer : {200, 400}) {
        JvmRecorder::returnIntOn(m_env, kHandleCommand, javaAnswer);
        const int32_t capture = javaAnswer == 200 ? 0 : 1;
        EXPECT_EQ(std::vector<int32_t>{200}, intsOf(exchange(agent::Controller::kCapture, capture, "", 4)));
        EXPECT_EQ(capture != 0, controller()->getAgentParameters()->m_capture.load());
        EXPECT_EQ(
            std::vector<std::string>{"Controller.handleCommand(1, " + std::to_string(capture) + ", null)"},
            controllerCalls());
    }
}

// The payload reaches Java through one direct buffer from the payload's first byte: it grows for a large
// payload and is reused with a smaller window for a smaller one; an empty payload passes null.
TEST_F(JavaControllerTest, TheDirectBufferIsReusedAndOnlyGrows) {
    initAgent();
    startAgent();
    const std::string small = "\x01\x02\x03";
    const std::string large = testsupport::letterPattern(5000);
    std::string next = testsupport::letterPattern(100);
    std::reverse(next.begin(), next.end());
    const int32_t serverId = agent::Controller::kServerId;
    commandWithoutAnswer(serverId, 1, small);
    EXPECT_EQ(1024, controller()->getDirectBufferCapacity());
    commandWithoutAnswer(serverId, 2, large);
    commandWithoutAnswer(serverId, 3, next);
    commandWithoutAnswer(serverId, 4);
    EXPECT_EQ(5000, controller()->getDirectBufferCapacity());
    const std::vector<std::string> expected = {
        "Controller.handleCommand(63, 1, " + bufferText(1024, small) + ")",
        "Controller.handleCommand(63, 2, " + bufferText(5000, large) + ")",
        "Controller.handleCommand(63, 3, " + bufferText(5000, next) + ")",
        "Controller.handleCommand(63, 4, null)",
    };
    EXPECT_EQ(expected, controllerCalls());
}

// A Java exception leaves the command: answered 500 when its answer starts with a status, unanswered when it
// has none; the channel goes on and nothing stays pending.
TEST_F(JavaControllerTest, AJavaExceptionFailsTheCommandAndTheChannelGoesOn) {
    initAgent();
    startAgent();
    JvmRecorder::throwOn(m_env, kHandleCommand, "java.lang.IllegalStateException", "refused");
    m_agent->getLog()->setConsoleLevel(util::Log::kSevere);
    const auto entries = configtest::capture([&] {
        EXPECT_EQ(std::vector<int32_t>{500}, intsOf(exchange(agent::Controller::kCapture, 1, "\x05", 4)));
        commandWithoutAnswer(agent::Controller::kServerId, 9);
    });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    const std::vector<std::string> severe = configtest::textsAt(entries, "severe");
    ASSERT_EQ(2u, severe.size());
    EXPECT_EQ(0u, severe[0].find("Controller: command 1 COMMAND_CAPTURE failed: Exception "));
    EXPECT_NE(std::string::npos, severe[0].find("refused"));
    EXPECT_EQ(2u, controllerCalls().size());
}

// The measure commands: texts as text frames (null as the null frame), byte arrays raw and then the generic
// 200; the payload goes along as for handleCommand.
TEST_F(JavaControllerTest, TheMeasureCommandsAnswerWithTheJavaSidesTextsAndBytes) {
    initAgent();
    startAgent();
    JvmRecorder::returnObjectOn(m_env, "Agent.probeMeasure", javaString("42 ms"));
    JvmRecorder::returnObjectOn(m_env, "Agent.getAllMeasureTags", javaBytes("\x01\x02\x03"));
    JvmRecorder::returnObjectOn(m_env, "Agent.getBaseMeasureTags", javaBytes(std::string(70000, '\x09')));
    JvmRecorder::returnObjectOn(m_env, "Agent.getSubMeasureTags", nullptr);
    JvmRecorder::returnObjectOn(m_env, "Agent.getMeasureTagValue", javaString("v"));

    WireReader probe(exchange(agent::Controller::kTestMetricJmx, 0, "ab", readTextAnswer));
    EXPECT_EQ("42 ms", probe.text().bytes);
    JvmRecorder::returnObjectOn(m_env, "Agent.probeMeasure", nullptr);
    WireReader none(exchange(agent::Controller::kTestMetricPmi, 0, "", readTextAnswer));
    EXPECT_TRUE(none.text().isNull);

    EXPECT_EQ(std::string("\x01\x02\x03") + std::string("\0\0\0\xc8", 4), exchange(91, 0, "", 7));
    EXPECT_EQ(std::string(70000, '\x09') + std::string("\0\0\0\xc8", 4), exchange(92, 0, "x", 70004));
    EXPECT_EQ(std::vector<int32_t>{200}, intsOf(exchange(93, 0, "yz", 4)));
    WireReader value(
        exchange(agent::Controller::kRequestMeasurementTagValue, 0, "", [](CollectorChannel& channel) {
            std::string answer = readTextAnswer(channel);
            return answer + channel.readRaw(4);
        }));
    EXPECT_EQ("v", value.text().bytes);
    EXPECT_EQ(200, value.int32());

    const std::vector<std::string> expected = {
        "Agent.probeMeasure(" + bufferText(1024, "ab") + ")",
        "Agent.probeMeasure(null)",
        "Agent.getAllMeasureTags()",
        "Agent.getBaseMeasureTags(" + bufferText(1024, "x") + ")",
        "Agent.getSubMeasureTags(" + bufferText(1024, "yz") + ")",
        "Agent.getMeasureTagValue(null)",
    };
    EXPECT_EQ(expected, controllerCalls());
}

// What the Java side sees without the agent's classes (nothing), without the agent interface (only
// handleCommand, which is static) and with instrumentation off for out-of-memory (no forwarded command and no
// live objects, but the statistics); the generic dispatch answers the rest.
TEST_F(JavaControllerTest, WithoutAJavaSideTheGenericDispatchAnswersAlone) {
    const std::string buffer = bufferText(1024, "\x01");
    struct Case {
        const char* name;
        bool classesDefined;
        bool noInstance;
        int32_t state;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no agent classes", false, false, 0, {}},
        {"no agent interface", true, true, 0, {"Controller.handleCommand(1, 1, " + buffer + ")"}},
        {"out of memory",
         true,
         false,
         technology::java::JavaInstrumentorClient::kStateOutOfMemory,
         {"Agent.getFreeMemory()", "Agent.getTotalMemory()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        initAgent();
        if (c.noInstance) {
            JvmRecorder::returnObjectOn(m_env, "Agent.getInstance", nullptr);
        }
        startAgent(c.classesDefined);
        EXPECT_EQ(c.classesDefined && !c.noInstance, controller()->getJavaController() != nullptr);
        m_agent->storeInstrumentationState(c.state);
        JvmRecorder::returnLongOn(m_env, "Agent.getFreeMemory", 1);
        JvmRecorder::returnLongOn(m_env, "Agent.getTotalMemory", 2);
        EXPECT_EQ(std::vector<int32_t>{200}, intsOf(exchange(agent::Controller::kCapture, 1, "\x01", 4)));
        EXPECT_EQ(std::vector<int32_t>{200}, intsOf(exchange(91, 0, "", 4)));
        const std::vector<int32_t> statistics =
            intsOf(exchange(agent::Controller::kGetStatistics, 0, "", 32));
        const bool fromJava = !c.calls.empty() && !c.noInstance;
        EXPECT_EQ(fromJava ? (std::vector<int32_t>{-1, -1, -1, -1, 0, 1, 0, 2})
                           : (std::vector<int32_t>{-1, -1, -1, -1, -1, -1, -1, -1}),
                  statistics);
        commandWithoutAnswer(agent::Controller::kWeakRefHeapDump, 0);
        EXPECT_EQ(c.calls, controllerCalls());
    }
}

// Statistics: free and total memory from the agent interface; -1 when the Java side fails.
TEST_F(JavaControllerTest, StatisticsComeFromTheAgentInterface) {
    initAgent();
    startAgent();
    JvmRecorder::returnLongOn(m_env, "Agent.getFreeMemory", 1234);
    JvmRecorder::returnLongOn(m_env, "Agent.getTotalMemory", int64_t{5} << 32);
    WireReader answer(exchange(agent::Controller::kGetStatistics, 0, "", 32));
    EXPECT_EQ(-1, answer.int32());
    EXPECT_EQ(-1, answer.int32());
    EXPECT_EQ(-1, answer.int64());
    EXPECT_EQ(1234, answer.int64());
    EXPECT_EQ(int64_t{5} << 32, answer.int64());
    JvmRecorder::throwOn(m_env, "Agent.getTotalMemory", "java.lang.IllegalStateException", "gone");
    EXPECT_EQ((std::vector<int32_t>{-1, -1, -1, -1, -1, -1, -1, -1}),
              intsOf(exchange(agent::Controller::kGetStatistics, 0, "", 32)));
    EXPECT_EQ((std::vector<std::string>{"Agent.getFreeMemory()", "Agent.getTotalMemory()",
                                        "Agent.getFreeMemory()", "Agent.getTotalMemory()"}),
              controllerCalls());
}

// Live objects: the garbage collector first only for value 1; nothing while instrumentation is off.
TEST_F(JavaControllerTest, LiveObjectsAreWrittenWhileInstrumentationIsOn) {
    initAgent();
    startAgent();
    m_agent->storeInstrumentationState(JavaAgent::kInstrumentationEnabled);
    commandWithoutAnswer(agent::Controller::kWeakRefHeapDump, 1);
    EXPECT_EQ(1, m_agent->m_collections.load());
    commandWithoutAnswer(agent::Controller::kWeakRefHeapDump, 2);
    EXPECT_EQ(1, m_agent->m_collections.load());
    EXPECT_EQ((std::vector<std::string>{"Agent.writeLiveObjects()", "Agent.writeLiveObjects()"}),
              controllerCalls());

    m_agent->storeInstrumentationState(1);
    m_agent->getLog()->setConsoleLevel(util::Log::kWarning);
    const auto entries =
        configtest::capture([&] { commandWithoutAnswer(agent::Controller::kWeakRefHeapDump, 1); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_EQ(std::vector<std::string>{"Writing live objects is not available (instrumentation is disabled)"},
              configtest::textsAt(entries, "warning"));
    EXPECT_EQ(1, m_agent->m_collections.load());
    EXPECT_TRUE(controllerCalls().empty());
}

// A lost connection reaches the Java side as disconnected, the next one as connected; not in state 7.
TEST_F(JavaControllerTest, TheJavaSideHearsOfLostAndNewConnections) {
    initAgent();
    startAgent();
    const int32_t states[] = {0, technology::java::JavaInstrumentorClient::kStateOutOfMemory};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(states[i]);
        m_agent->storeInstrumentationState(states[i]);
        auto current = m_collector.waitForChannelOfType(testsupport::kControlChannelType, i);
        ASSERT_NE(nullptr, current);
        current->close();
        ASSERT_NE(nullptr, m_collector.waitForChannelOfType(testsupport::kControlChannelType, i + 1));
        exchange(agent::Controller::kNoop, 0, "", 12);
        const std::vector<std::string> expected =
            i == 0 ? std::vector<std::string>{"Agent.controlChannelDisconnected()",
                                              "Agent.controlChannelConnected(false)"}
                   : std::vector<std::string>{};
        EXPECT_EQ(expected, controllerCalls());
    }
}

// Generic properties hand "agent.exclude" to the agent's class exclusions.
TEST_F(JavaControllerTest, GenericPropertiesAddClassExclusions) {
    initAgent();
    startAgent();
    const std::string payload =
        WireWriter().int16(1).shortText("agent.exclude").shortText("starts:com.acme.;ends:Proxy").bytes();
    EXPECT_EQ(std::vector<int32_t>{200},
              intsOf(exchange(agent::Controller::kGenericProperties, 0, payload, 4)));
    const auto rules = m_agent->getClassExclusions()->getRules();
    ASSERT_EQ(2u, rules.size());
    EXPECT_STREQ("com/acme/", rules[0].m_pattern.c_str());
    EXPECT_STREQ("Proxy", rules[1].m_pattern.c_str());
}

// The VM's error logs named by the Java side join the log file listing when they exist (an element that is
// null or names no file is left out) and can be fetched.
TEST_F(JavaControllerTest, TheVmsErrorLogsAreListedAndServed) {
    initAgentWithLogFile();
    startAgent();
    const std::string crashLog = m_dir.path() + "/hs_err_pid4242.log";
    const std::string content = "# A fatal error has been detected by the Java Runtime Environment\n";
    std::ofstream(crashLog) << content;
    jclass stringClass = findClass("java/lang/String");
    jobjectArray names = m_env->NewObjectArray(3, stringClass, nullptr);
    m_env->SetObjectArrayElement(names, 0, javaString((m_dir.path() + "/hs_err_pid1.log").c_str()));
    m_env->SetObjectArrayElement(names, 2, javaString(crashLog.c_str()));
    JvmRecorder::returnObjectOn(m_env, "JvmErrorLogHarvester.getErrorLogFilenames", names);

    const auto listing = testsupport::parseLogFileListing(
        exchange(agent::Controller::kListLogFiles, 0, "", testsupport::readLogFileListing));
    int found = 0;
    for (const auto& entry : listing) {
        EXPECT_EQ(std::string::npos, entry.path.bytes.find("hs_err_pid1.log"));
        if (entry.path.bytes == crashLog) {
            ++found;
            EXPECT_EQ(static_cast<int64_t>(content.size()), entry.size);
        }
    }
    EXPECT_EQ(1, found);
    const auto file = testsupport::parseLogFile(exchange(agent::Controller::kRequestLogFile, 0,
                                                         WireWriter().shortText(crashLog).bytes(),
                                                         testsupport::readLogFile));
    EXPECT_TRUE(file.found);
    EXPECT_EQ(content, file.content);
    const std::vector<std::string> calls = controllerCalls();
    EXPECT_FALSE(calls.empty());
    for (const std::string& call : calls) {
        EXPECT_EQ("JvmErrorLogHarvester.getErrorLogFilenames()", call);
    }
}

// A failing Java side and a missing one leave the listing to the base, with an info line.
TEST_F(JavaControllerTest, WithoutTheJavaSideTheListingHasNoErrorLogs) {
    for (bool classesDefined : {true, false}) {
        SCOPED_TRACE(classesDefined);
        TearDown();
        SetUp();
        initAgentWithLogFile();
        startAgent(classesDefined);
        JvmRecorder::throwOn(m_env, "JvmErrorLogHarvester.getErrorLogFilenames",
                             "java.lang.SecurityException", "no access");
        m_agent->getLog()->setConsoleLevel(util::Log::kInfo);
        const auto entries = configtest::capture(
            [&] { exchange(agent::Controller::kListLogFiles, 0, "", testsupport::readLogFileListing); });
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        const std::string expected =
            classesDefined ? "Exception occurred while listing special logfiles: Exception "
                             "java.lang.SecurityException: no access"
                           : "No special logfiles are harvested because the java agent is not present.";
        const std::vector<std::string> info = configtest::textsAt(entries, "info");
        EXPECT_EQ(1, std::count(info.begin(), info.end(), expected));
    }
}

// The status report tells whether hot sensor placement is available.
TEST_F(JavaControllerTest, TheStatusReportTellsAboutHotSensorPlacement) {
    initAgent();
    m_agent->getLog()->setConsoleLevel(util::Log::kInfo);
    const auto entries = configtest::capture([&] { startAgent(); });
    m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    int rows = 0;
    for (const std::string& text : configtest::textsAt(entries, "info")) {
        if (text.find("Hot Sensor Placement") == 0) {
            ++rows;
            EXPECT_NE(std::string::npos, text.find("not available")) << text;
        }
    }
    EXPECT_EQ(1, rows);
}

}  // namespace
