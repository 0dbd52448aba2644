// The natives of AgentNative and CICSIntrospection inside a real VM, called through the VM as the Java side
// calls them, with good and hostile arguments, against the fake Collector.

#include "technology/java/AgentNatives.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "../../agent/ConfigTestSupport.h"
#include "../../agent/DumpChannelTestSupport.h"
#include "NativesJvmTestSupport.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "metrics/OSPerformanceMetrics.h"
#include "support/DumpStreams.h"
#include "support/FakeJvmti.h"
#include "support/JvmRecorder.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/JniUtil.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace {

using technology::java::AutoJniLocalRef;
using technology::java::JavaAgent;
using technology::java::JniUtil;

constexpr const char* kAgentNative = "com/vantorell/diagnostics/agent/AgentNative";
constexpr const char* kCics = "com/vantorell/diagnostics/agent/introspection/CICSIntrospection";

class AgentNativesJvmTest : public nativestest::NativesJvmTest {
protected:
    // A static native of a class, called through the VM; a Java exception it leaves fails the test.
    jvalue native(const char* className, const char* name, const char* signature, int letter, ...) {
        jclass type = findClass(className);
        jmethodID method = m_env->GetStaticMethodID(type, name, signature);
        EXPECT_NE(nullptr, method) << name;
        jvalue result;
        result.j = 0;
        if (method != nullptr) {
            va_list args;
            va_start(args, letter);
            result = JniUtil::callStaticMethodV(m_agent.get(), m_env, type, method, letter, args);
            va_end(args);
        }
        m_env->DeleteLocalRef(type);
        return result;
    }
    // An AgentNative native returning a Java string, as text ("<null>" for null).
    std::string stringNative(const char* name, const char* signature, ...) {
        jclass type = findClass(kAgentNative);
        jmethodID method = m_env->GetStaticMethodID(type, name, signature);
        va_list args;
        va_start(args, signature);
        jstring value =
            static_cast<jstring>(JniUtil::callStaticMethodV(m_agent.get(), m_env, type, method, 'l', args).l);
        va_end(args);
        m_env->DeleteLocalRef(type);
        const std::string result = text(value);
        if (value != nullptr) {
            m_env->DeleteLocalRef(value);
        }
        return result;
    }
    std::vector<std::string> stringArray(jobjectArray array) {
        std::vector<std::string> out;
        if (array == nullptr) {
            return out;
        }
        for (jsize i = 0; i < m_env->GetArrayLength(array); ++i) {
            jstring element = static_cast<jstring>(m_env->GetObjectArrayElement(array, i));
            out.push_back(text(element));
            m_env->DeleteLocalRef(element);
        }
        m_env->DeleteLocalRef(array);
        return out;
    }
    jobjectArray newStringArray(const std::vector<const char*>& texts) {
        jclass type = findClass("java/lang/String");
        jobjectArray array = m_env->NewObjectArray(static_cast<jsize>(texts.size()), type, nullptr);
        for (size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] != nullptr) {
                jstring element = javaString(texts[i]);
                m_env->SetObjectArrayElement(array, static_cast<jsize>(i), element);
                m_env->DeleteLocalRef(element);
            }
        }
        m_env->DeleteLocalRef(type);
        return array;
    }
    jbyteArray newByteArray(const std::string& bytes) {
        jbyteArray array = m_env->NewByteArray(static_cast<jsize>(bytes.size()));
        m_env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                  reinterpret_cast<const jbyte*>(bytes.data()));
        return array;
    }
    // Runs body with the agent's console at finest and returns what the agent logged.
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
        auto entries = configtest::capture(body);
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return entries;
    }
    std::string property(const char* key) {
        util::String value;
        return m_agent->getAgentProperties()->get(util::String(key), value) ? value.c_str() : "<none>";
    }
};

// The counters, clocks and build facts come from the agent and the build.
TEST_F(AgentNativesJvmTest, GettersAnswerTheAgentsValues) {
    m_agent->countClassLoad();
    m_agent->countClassLoad();
    m_agent->countClassLoad();
    m_agent->countClassUnload();
    m_agent->addGCCollectionTime(25);
    EXPECT_EQ(2, native(kAgentNative, "getLoadedClassesJVMPI", "()I", 'i').i);
    EXPECT_EQ(1, native(kAgentNative, "getUnloadedClassesJVMPI", "()J", 'j').j);
    EXPECT_EQ(3, native(kAgentNative, "getTotalLoadedClassesJVMPI", "()J", 'j').j);
    EXPECT_EQ(m_agent->getGCActivations(), native(kAgentNative, "getGCActivationsJVMPI", "()J", 'j').j);
    EXPECT_EQ(m_agent->getGCCollectionTime(), native(kAgentNative, "getGCCollectionTimeJVMPI", "()J", 'j').j);
    const jlong before = m_agent->getTimeProvider()->getTicks();
    const jlong ticks = native(kAgentNative, "tickCount", "()J", 'j').j;
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, m_agent->getTimeProvider()->getTicks());
    EXPECT_EQ(m_agent->getTimeProvider()->getFrequency(),
              native(kAgentNative, "getTickFrequency", "()J", 'j').j);
    EXPECT_EQ(m_agent->getConnectTickCount(), native(kAgentNative, "getConnectTickCount", "()J", 'j').j);
    EXPECT_EQ(m_agent->getConnectTimeStamp(), native(kAgentNative, "getConnectTimeStamp", "()J", 'j').j);
    EXPECT_EQ(2, native(kAgentNative, "getLibraryStatus", "()I", 'i').i);
    m_agent->getTimeProvider()->setThreadCpuTimeSource(util::TimeProvider::kCpuTimePosix);
    EXPECT_GT(native(kAgentNative, "getCurrentThreadCpuTime", "()J", 'j').j, 0);
    EXPECT_EQ(-1, native(kAgentNative, "getCurrentThreadCount", "()I", 'i').i) << "no thread support";
    EXPECT_EQ(static_cast<jint>(sizeof(void*) * 8), native(kAgentNative, "getAbiBits", "()I", 'i').i);
    EXPECT_EQ(util::getBuildBits(), native(kAgentNative, "getAbiBits", "()I", 'i').i);
    EXPECT_EQ("Linux", stringNative("getOperatingSystem", "()Ljava/lang/String;"));
    EXPECT_EQ(util::getBuildArchName(), stringNative("getArchitecture", "()Ljava/lang/String;"));
    EXPECT_EQ(JNI_TRUE, native(kAgentNative, "isInstrumentorConnected", "()Z", 'z').z);
    EXPECT_EQ(-1, native(kCics, "endPath", "()I", 'i').i);
    EXPECT_EQ(-1, native(kCics, "startLinkedPath", "([B)I", 'i', nullptr).i);
}

// Whether reading a thread's CPU time is costly follows the VM vendor and the CPU-time source, as long as the
// POSIX thread clock works here.
TEST_F(AgentNativesJvmTest, ThreadCpuTimeIsExpensiveByVendorAndSource) {
    ASSERT_TRUE(m_agent->getTimeProvider()->isPosixThreadCpuTimeUsable());
    const struct {
        const char* vendor;
        int32_t source;
        jboolean expensive;
    } cases[] = {
        {"Sun Microsystems Inc.", util::TimeProvider::kCpuTimePosix, JNI_FALSE},
        {"Sun Microsystems Inc.", util::TimeProvider::kCpuTimeProc, JNI_TRUE},
        {"Sun Microsystems Inc.", util::TimeProvider::kCpuTimeNone, JNI_TRUE},
        {"Eclipse Adoptium", util::TimeProvider::kCpuTimePosix, JNI_FALSE},
        {"Eclipse Adoptium", util::TimeProvider::kCpuTimeProc, JNI_TRUE},
        {"", util::TimeProvider::kCpuTimeNone, JNI_FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.source));
        m_agent->setVmVendor(util::String(c.vendor));
        m_agent->getTimeProvider()->setThreadCpuTimeSource(c.source);
        EXPECT_EQ(c.expensive, native(kAgentNative, "isGettingThreadCpuTimeExpensive", "()Z", 'z').z);
    }
}

// The Java side's log lines go into the native log with the source "java": a null message as "null", a level
// outside the log's range as the nearest level; the log levels it sets are clamped to the log's range.
TEST_F(AgentNativesJvmTest, LogLinesAndLevelsFromJavaAreKeptInTheLogsRange) {
    const auto entries = logged([&] {
        native(kAgentNative, "logNative", "(ILjava/lang/String;)V", 'v', jint{util::Log::kWarning}, nullptr);
        jstring text = javaString("from java \xc3\xa4");
        native(kAgentNative, "logNative", "(ILjava/lang/String;)V", 'v', jint{99}, text);
        native(kAgentNative, "logNative", "(ILjava/lang/String;)V", 'v', jint{-7}, text);
        m_env->DeleteLocalRef(text);
    });
    const std::vector<configtest::Entry> expected = {
        {"warning", "null"}, {"debug", "from java \xc3\xa4"}, {"finest", "from java \xc3\xa4"}};
    EXPECT_EQ(expected, entries);

    native(kAgentNative, "setNativeLoglevels", "(II)V", 'v', jint{-3}, jint{1000});
    EXPECT_EQ(util::Log::kFinest, m_agent->getLog()->getConsoleLevel());
    EXPECT_EQ(util::Log::kNone, m_agent->getLog()->getFileLevel());
    native(kAgentNative, "setNativeLoglevels", "(II)V", 'v', jint{util::Log::kNone}, jint{util::Log::kInfo});
    EXPECT_EQ(util::Log::kNone, m_agent->getLog()->getConsoleLevel());
    EXPECT_EQ(util::Log::kInfo, m_agent->getLog()->getFileLevel());
}

// Native properties: a known key gives its value (bytes that are not UTF-8 as '?'), an unknown or null key
// null. Properties from Java reach the agent's map only as whole pairs of arrays of one length; a pair with a
// null element is skipped.
TEST_F(AgentNativesJvmTest, NativePropertiesGoBothWays) {
    m_agent->getAgentProperties()->put(util::String("qv.test.key"), util::String("caf\xc3\xa9 \xff!"));
    jstring key = javaString("qv.test.key");
    EXPECT_EQ("caf\xc3\xa9 ?!",
              stringNative("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", key));
    m_env->DeleteLocalRef(key);
    jstring unknown = javaString("qv.test.unknown");
    EXPECT_EQ("<null>", stringNative("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", unknown));
    m_env->DeleteLocalRef(unknown);
    EXPECT_EQ("<null>", stringNative("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", nullptr));

    const char* const signature = "([Ljava/lang/String;[Ljava/lang/String;)V";
    jobjectArray keys = newStringArray({"qv.a", "qv.b", "qv.c", "qv.d"});
    jobjectArray shorter = newStringArray({"1", "2", "3"});
    native(kAgentNative, "setNativePropertiesNative", signature, 'v', keys, shorter);
    native(kAgentNative, "setNativePropertiesNative", signature, 'v', keys, nullptr);
    native(kAgentNative, "setNativePropertiesNative", signature, 'v', nullptr, shorter);
    EXPECT_EQ("<none>", property("qv.a"));
    jobjectArray values = newStringArray({"1", "2", nullptr, "4"});
    native(kAgentNative, "setNativePropertiesNative", signature, 'v', keys, values);
    EXPECT_EQ("1", property("qv.a"));
    EXPECT_EQ("2", property("qv.b"));
    EXPECT_EQ("<none>", property("qv.c"));
    EXPECT_EQ("4", property("qv.d"));
    m_env->DeleteLocalRef(keys);
    m_env->DeleteLocalRef(shorter);
    m_env->DeleteLocalRef(values);

    // The VM hands out Java texts in modified UTF-8 (a character outside the basic plane as a surrogate
    // pair); they reach the property map, and look up a key there, in standard UTF-8.
    const char* const grin = "\xf0\x9f\x98\x80";
    jobjectArray glyphKeys = newStringArray({"qv.grin"});
    jobjectArray glyphValues = newStringArray({"zoo-\xed\xa0\xbd\xed\xb8\x80-\xc3\xa9"});
    native(kAgentNative, "setNativePropertiesNative", signature, 'v', glyphKeys, glyphValues);
    EXPECT_EQ(std::string("zoo-") + grin + "-\xc3\xa9", property("qv.grin"));
    m_agent->getAgentProperties()->put(util::String((std::string("qv.") + grin).c_str()),
                                       util::String("found"));
    jstring glyphKey = javaString("qv.\xed\xa0\xbd\xed\xb8\x80");
    EXPECT_EQ("found", stringNative("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", glyphKey));
    m_env->DeleteLocalRef(glyphKey);
    m_env->DeleteLocalRef(glyphKeys);
    m_env->DeleteLocalRef(glyphValues);

    const char* const gcSignature = "(Ljava/lang/String;)V";
    jstring empty = javaString("");
    native(kAgentNative, "publishGcNames", gcSignature, 'v', empty);
    native(kAgentNative, "publishGcNames", gcSignature, 'v', nullptr);
    EXPECT_EQ("<none>", property("runtime.garbagecollectors"));
    jstring names = javaString("Copy,MarkSweepCompact");
    native(kAgentNative, "publishGcNames", gcSignature, 'v', names);
    EXPECT_EQ("Copy,MarkSweepCompact", property("runtime.garbagecollectors"));
    m_env->DeleteLocalRef(empty);
    m_env->DeleteLocalRef(names);
}

// The OS performance subscriptions come from a Java BitSet; a null set is a warning and changes nothing.
TEST_F(AgentNativesJvmTest, PerformanceSubscriptionsComeFromABitSet) {
    const char* const signature = "(Ljava/util/BitSet;)V";
    const auto entries =
        logged([&] { native(kAgentNative, "setProcessPerformanceSubscriptions", signature, 'v', nullptr); });
    ASSERT_EQ(1u, configtest::textsAt(entries, "warning").size());
    EXPECT_EQ(0u,
              configtest::textsAt(entries, "warning")[0].find("Error setting subscribed process performance "
                                                              "measures: "));
    jclass type = findClass("java/util/BitSet");
    jobject bits = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "()V"));
    JniUtil::callMethod(m_agent.get(), m_env, bits, "set", "(I)V", 'v', jint{3});
    native(kAgentNative, "setProcessPerformanceSubscriptions", signature, 'v', bits);
    EXPECT_TRUE(m_agent->getOSPerformanceMetrics()->isSubscribed(3));
    EXPECT_FALSE(m_agent->getOSPerformanceMetrics()->isSubscribed(2));
    m_env->DeleteLocalRef(bits);
    m_env->DeleteLocalRef(type);
}

// A stack trace element: the frame the agent's stack reader gives, described through JVMTI in the live
// phase; null without a frame, for a hostile depth and without a stack reader. On JVMPI the agent describes
// the frame; what it does not know stays "---" and "-1".
TEST_F(AgentNativesJvmTest, AStackTraceElementDescribesTheFrameTheAgentReads) {
    const char* const signature = "(I)[Ljava/lang/String;";
    auto element = [&](jint depth) {
        return stringArray(static_cast<jobjectArray>(
            native(kAgentNative, "getSudStackTraceElement", signature, 'l', depth).l));
    };
    EXPECT_TRUE(element(0).empty()) << "an agent without a stack reader";

    jvmtiEnv* jvmti = nullptr;
    ASSERT_EQ(JNI_OK,
              testsupport::Jvm::get().vm()->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2));
    jvmtiCapabilities capabilities = {};
    capabilities.can_get_source_file_name = 1;
    jvmti->AddCapabilities(&capabilities);
    m_agent->setJvmtiEnv(jvmti);
    m_agent->m_hooked = true;
    m_agent->m_stackReader = jvmti;
    // Depth 0 of this thread: the native itself, whose location is -1.
    EXPECT_EQ((std::vector<std::string>{"Lcom/vantorell/diagnostics/agent/AgentNative;",
                                        "getSudStackTraceElement", "AgentNative.java", "-1"}),
              element(0));
    EXPECT_TRUE(element(1).empty()) << "nothing called the native from Java";
    EXPECT_TRUE(element(-1).empty());
    EXPECT_TRUE(element(INT_MAX).empty());
    EXPECT_EQ((std::vector<std::string>{"createStackTrace(1, 1, 0)", "createStackTrace(1, 1, 1)"}),
              m_agent->takeCalls());

    // Outside the live phase, or when the phase cannot be read, there is no element.
    testsupport::FakeJvmti fake;
    m_agent->setJvmtiEnv(fake.env());
    fake.setPhase(JVMTI_PHASE_START);
    auto entries = logged([&] { EXPECT_TRUE(element(0).empty()); });
    EXPECT_EQ(std::vector<std::string>{"GetStackTrace valid only during live-phase - skipping"},
              configtest::textsAt(entries, "fine"));
    fake.setPhase(JVMTI_PHASE_LIVE);
    fake.fail("GetPhase", JVMTI_ERROR_INTERNAL);
    entries = logged([&] { EXPECT_TRUE(element(0).empty()); });
    EXPECT_EQ(std::vector<std::string>{"Error during GetPhase JVMTI_ERROR_INTERNAL"},
              configtest::textsAt(entries, "warning"));
    m_agent->takeCalls();

    m_agent->setInterfaceKind(JavaAgent::kInterfaceJvmpi);
    m_agent->m_jvmpiTexts.m_methodName = util::String("run");
    EXPECT_EQ((std::vector<std::string>{"---", "run", "---", "-1"}), element(0));
    m_agent->setJvmtiEnv(nullptr);
    jvmti->DisposeEnvironment();
}

// The thread group, thread renames, agent classes, class files and transaction stacks go to the agent's
// operations; null arguments, empty arrays, a thread rename under JVMPI and transaction stacks asked for
// outside the sampling engine's capture do not reach them.
TEST_F(AgentNativesJvmTest, VirtualMachineOperationsGetOnlyUsableArguments) {
    m_agent->m_hooked = true;
    EXPECT_EQ(nullptr, native(kAgentNative, "getVantOrellThreadGroup", "()Ljava/lang/ThreadGroup;", 'l').l);
    jclass groupType = findClass("java/lang/ThreadGroup");
    jstring groupName = javaString("vantorell");
    jobject group = m_env->NewObject(
        groupType, m_env->GetMethodID(groupType, "<init>", "(Ljava/lang/String;)V"), groupName);
    m_agent->setThreadGroup(m_env->NewGlobalRef(group));
    jobject answered = native(kAgentNative, "getVantOrellThreadGroup", "()Ljava/lang/ThreadGroup;", 'l').l;
    EXPECT_TRUE(m_env->IsSameObject(group, answered));
    m_env->DeleteLocalRef(answered);
    m_env->DeleteLocalRef(group);
    m_env->DeleteLocalRef(groupName);
    m_env->DeleteLocalRef(groupType);

    jclass threadType = findClass("java/lang/Thread");
    jobject thread = JniUtil::callStaticMethod(m_agent.get(), m_env, "java/lang/Thread", "currentThread",
                                               "()Ljava/lang/Thread;", 'l')
                         .l;
    const char* const renameSignature = "(Ljava/lang/Thread;Ljava/lang/String;)V";
    native(kAgentNative, "setThreadName", renameSignature, 'v', thread, nullptr);
    native(kAgentNative, "setThreadName", renameSignature, 'v', nullptr, nullptr);
    m_agent->setInterfaceKind(JavaAgent::kInterfaceJvmpi);
    native(kAgentNative, "setThreadName", renameSignature, 'v', thread, nullptr);
    m_agent->setInterfaceKind(JavaAgent::kInterfaceJvmti);
    m_env->DeleteLocalRef(thread);
    m_env->DeleteLocalRef(threadType);

    const char* const defineSignature = "(Ljava/lang/ClassLoader;Ljava/lang/String;)V";
    native(kAgentNative, "defineAdditionalAgentClass", defineSignature, 'v', nullptr, nullptr);

    jbyteArray classBytes = newByteArray("\xca\xfe\xba\xbe");
    jbyteArray noBytes = newByteArray("");
    native(kAgentNative, "fakeLoadClass", "([B)V", 'v', classBytes);
    native(kAgentNative, "fakeLoadClass", "([B)V", 'v', noBytes);
    native(kAgentNative, "fakeLoadClass", "([B)V", 'v', nullptr);
    m_env->DeleteLocalRef(classBytes);
    m_env->DeleteLocalRef(noBytes);

    // Addresses and counts from Java: never used to reach memory.
    native(kAgentNative, "updateTransactionStacks", "(IJJ)V", 'v', jint{INT_MAX}, jlong{0x10}, jlong{-1});
    native(kAgentNative, "updateTransactionStacks", "(IJJ)V", 'v', jint{-5}, jlong{0}, jlong{0});

    EXPECT_EQ((std::vector<std::string>{"invalidateThreadInfo", "fakeLoadClass(\xca\xfe\xba\xbe)"}),
              m_agent->takeCalls());

    // An agent class the agent never downloaded: the agent says so.
    jstring other = javaString("Other");
    const auto entries = logged(
        [&] { native(kAgentNative, "defineAdditionalAgentClass", defineSignature, 'v', nullptr, other); });
    m_env->DeleteLocalRef(other);
    EXPECT_EQ(std::vector<std::string>{"Agent class 'Other' cannot be found"},
              configtest::textsAt(entries, "warning"));
}

// A weak-reference dump of the Java side: start, the bytes it writes (never more than its array holds), the
// end with the heap usage; a second start while one is open is refused, a second end only warns.
TEST_F(AgentNativesJvmTest, AWeakReferenceDumpFramesWhatJavaWrites) {
    m_agent->setJavaVersionClass(JavaAgent::kJavaVersion5);
    EXPECT_EQ(JNI_TRUE, native(kAgentNative, "startWeakRefDump", "()Z", 'z').z);
    EXPECT_EQ(JNI_FALSE, native(kAgentNative, "startWeakRefDump", "()Z", 'z').z);
    const std::string statistics("\x05\x00\x00\x00\x2a", 5);
    jbyteArray bytes = newByteArray(statistics);
    native(kAgentNative, "writeWeakRefDump", "([BJ)V", 'v', bytes, jlong{1000});
    native(kAgentNative, "writeWeakRefDump", "([BJ)V", 'v', bytes, jlong{-5});
    native(kAgentNative, "writeWeakRefDump", "([BJ)V", 'v', bytes, LLONG_MIN);
    native(kAgentNative, "writeWeakRefDump", "([BJ)V", 'v', nullptr, jlong{5});
    m_env->DeleteLocalRef(bytes);
    native(kAgentNative, "finishWeakRefDump", "()V", 'v');
    EXPECT_FALSE(m_agent->isWeakRefDumpOpen());
    const auto entries = logged([&] { native(kAgentNative, "finishWeakRefDump", "()V", 'v'); });
    EXPECT_EQ(std::vector<std::string>{"WeakRefDump tried to finish already closed WeakRefHeap"},
              configtest::textsAt(entries, "warning"));

    auto channel = dumptest::closedChannel(m_collector, agent::Client::kHeapDump);
    const testsupport::DumpStream stream = testsupport::readHeapDump(*channel);
    ASSERT_EQ(3u, stream.records.size()) << stream.error;
    EXPECT_EQ(0u, stream.records[0].line.find("start kind=35 time="));
    EXPECT_NE(std::string::npos, stream.records[0].line.find(" objects=-1"));
    EXPECT_EQ("statistics objects=42", stream.records[1].line);
    const jlong maxMemory =
        JniUtil::callMethod(m_agent.get(), m_env,
                            AutoJniLocalRef<jobject>(
                                m_env, JniUtil::callStaticMethod(m_agent.get(), m_env, "java/lang/Runtime",
                                                                 "getRuntime", "()Ljava/lang/Runtime;", 'l')
                                           .l)
                                .get(),
                            "maxMemory", "()J", 'j')
            .j;
    EXPECT_NE(std::string::npos, stream.records[2].line.find(" max=" + std::to_string(maxMemory) + " "))
        << stream.records[2].line;
    EXPECT_EQ(std::string::npos, stream.records[2].line.find(" process=-1")) << "the process memory is known";
}

// A dump whose channel cannot connect is refused at its start, so the Java side writes nothing into it.
TEST_F(AgentNativesJvmTest, AWeakReferenceDumpWithoutItsChannelDoesNotStart) {
    m_collector.queueHandshakeFor(agent::Client::kHeapDump,
                                  testsupport::HandshakeScript::answering(
                                      testsupport::HandshakeStep::kFinalAnswer, testsupport::kResponseError));
    EXPECT_EQ(JNI_FALSE, native(kAgentNative, "startWeakRefDump", "()Z", 'z').z);
    EXPECT_FALSE(m_agent->isWeakRefDumpOpen());
    EXPECT_EQ(JNI_TRUE, native(kAgentNative, "startWeakRefDump", "()Z", 'z').z) << "the next dump connects";
    native(kAgentNative, "finishWeakRefDump", "()V", 'v');
}

// A metric browse: the Collector's command opens the channel and asks the Java side; the Java side's start,
// data (never more than its direct buffer holds; not from a heap buffer) and end reach the Collector and
// close the browse. A second browse while one is open is refused and leaves it alone.
TEST_F(AgentNativesJvmTest, AMetricBrowseCarriesWhatJavaSends) {
    m_agent->browseMetrics(1);
    EXPECT_EQ((std::vector<std::string>{"Agent.getInstance()", "Agent.browseMetrics(1)"}),
              testsupport::JvmRecorder::drain(m_env));
    ASSERT_TRUE(m_agent->isMetricBrowseOpen());
    const auto refused = logged([&] { m_agent->browseMetrics(0); });
    EXPECT_EQ(std::vector<std::string>{"Only one browse session is allowed but browseclient already exists, "
                                       "aborting call."},
              configtest::textsAt(refused, "severe"));
    EXPECT_TRUE(testsupport::JvmRecorder::drain(m_env).empty());

    native(kAgentNative, "sendStartMetricBrowse", "(II)V", 'v', jint{7}, jint{2});
    char data[4] = {'a', 'b', 'c', 'd'};
    jobject direct = m_env->NewDirectByteBuffer(data, sizeof data);
    native(kAgentNative, "sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", 'v', direct, jint{1000});
    native(kAgentNative, "sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", 'v', direct, jint{-1});
    m_env->DeleteLocalRef(direct);
    jobject heap = JniUtil::callStaticMethod(m_agent.get(), m_env, "java/nio/ByteBuffer", "allocate",
                                             "(I)Ljava/nio/ByteBuffer;", 'l', jint{16})
                       .l;
    native(kAgentNative, "sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", 'v', heap, jint{16});
    native(kAgentNative, "sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", 'v', nullptr, jint{16});
    m_env->DeleteLocalRef(heap);
    native(kAgentNative, "sendEndMetricBrowse", "()V", 'v');
    EXPECT_FALSE(m_agent->isMetricBrowseOpen());

    auto channel = dumptest::closedChannel(m_collector, agent::Client::kMetricBrowser);
    const testsupport::DumpStream stream = testsupport::readMetricBrowse(*channel, 4);
    EXPECT_EQ((std::vector<std::string>{"startBrowse value=7 items=2", "data bytes=4", "endBrowse"}),
              stream.lines())
        << stream.error;
    EXPECT_EQ("abcd", channel->receivedAfterHandshake().substr(9, 4));

    // Without an open browse the messages only warn.
    const auto closed = logged([&] {
        native(kAgentNative, "sendEndMetricBrowse", "()V", 'v');
        native(kAgentNative, "sendAbortMetricBrowse", "(B)V", 'v', jbyte{1});
    });
    EXPECT_EQ(2u, configtest::textsAt(closed, "warning").size());
}

// A browse that cannot start is closed at once, whether its channel was refused or the Java side failed, so
// that the next browse works; an abort carries its reason as an unsigned byte.
TEST_F(AgentNativesJvmTest, AFailedBrowseLeavesTheWayFreeForTheNext) {
    m_collector.queueHandshakeFor(agent::Client::kMetricBrowser,
                                  testsupport::HandshakeScript::answering(
                                      testsupport::HandshakeStep::kFinalAnswer, testsupport::kResponseError));
    const auto refused = logged([&] { m_agent->browseMetrics(0); });
    ASSERT_EQ(1u, configtest::textsAt(refused, "severe").size());
    EXPECT_EQ(0u,
              configtest::textsAt(refused, "severe")[0].find("Error while sending metric browse ... info:<"));
    EXPECT_FALSE(m_agent->isMetricBrowseOpen());
    EXPECT_TRUE(testsupport::JvmRecorder::drain(m_env).empty());

    testsupport::JvmRecorder::throwOn(m_env, "Agent.browseMetrics", "java.lang.IllegalStateException",
                                      "busy");
    const auto failed = logged([&] { m_agent->browseMetrics(0); });
    ASSERT_EQ(1u, configtest::textsAt(failed, "warning").size());
    EXPECT_EQ(0u, configtest::textsAt(failed, "warning")[0].find("metricBrowse() ... "));
    EXPECT_FALSE(m_agent->isMetricBrowseOpen());
    testsupport::JvmRecorder::reset(m_env);

    m_agent->browseMetrics(0);
    ASSERT_TRUE(m_agent->isMetricBrowseOpen());
    EXPECT_EQ((std::vector<std::string>{"Agent.getInstance()", "Agent.browseMetrics(0)"}),
              testsupport::JvmRecorder::drain(m_env));
    native(kAgentNative, "sendStartMetricBrowse", "(II)V", 'v', jint{1}, jint{0});
    native(kAgentNative, "sendAbortMetricBrowse", "(B)V", 'v', jbyte{-1});
    EXPECT_FALSE(m_agent->isMetricBrowseOpen());
    auto channel = dumptest::closedChannel(m_collector, agent::Client::kMetricBrowser, 2);
    EXPECT_EQ((std::vector<std::string>{"startBrowse value=1 items=0", "cancelBrowse reason=255"}),
              testsupport::readMetricBrowse(*channel, 0).lines());

    m_agent->cancelBrowseMetrics();
    EXPECT_EQ((std::vector<std::string>{"Agent.getInstance()", "Agent.cancelBrowseMetrics()"}),
              testsupport::JvmRecorder::drain(m_env));
    const auto other = logged([&] { m_agent->browseMetrics(2); });
    EXPECT_EQ(std::vector<std::string>{"BaseAgent::browseMetrics()."}, configtest::textsAt(other, "info"));
}

// The CICS path natives only log, with debugJCICSNative, at debug level.
TEST_F(AgentNativesJvmTest, TheCicsNativesLogWithTheirDebugFlag) {
    m_agent->getConfiguration()->getDebugFlags()->debugJCICSNative.set(true);
    jbyteArray link = newByteArray("xyz");
    const auto entries = logged([&] {
        EXPECT_EQ(-1, native(kCics, "endPath", "()I", 'i').i);
        EXPECT_EQ(-1, native(kCics, "startLinkedPath", "([B)I", 'i', link).i);
    });
    m_env->DeleteLocalRef(link);
    EXPECT_EQ((std::vector<std::string>{"JCICS endPath called from unsupported platform",
                                        "JCICS startLinkedPath called from unsupported platform"}),
              configtest::textsAt(entries, "debug"));
}

// Without a Java agent every native answers its neutral value and leaves nothing pending.
TEST_F(AgentNativesJvmTest, WithoutAnAgentEveryNativeAnswersNeutrally) {
    m_agent.reset();
    EXPECT_EQ(0, native(kAgentNative, "getLoadedClassesJVMPI", "()I", 'i').i);
    EXPECT_EQ(0, native(kAgentNative, "tickCount", "()J", 'j').j);
    EXPECT_EQ(0, native(kAgentNative, "getLibraryStatus", "()I", 'i').i);
    EXPECT_EQ(-1, native(kAgentNative, "getCurrentThreadCpuTime", "()J", 'j').j);
    EXPECT_EQ(-1, native(kAgentNative, "getCurrentThreadCount", "()I", 'i').i);
    EXPECT_EQ(0, native(kAgentNative, "getAbiBits", "()I", 'i').i);
    EXPECT_EQ(nullptr, native(kAgentNative, "getOperatingSystem", "()Ljava/lang/String;", 'l').l);
    EXPECT_EQ(JNI_FALSE, native(kAgentNative, "isInstrumentorConnected", "()Z", 'z').z);
    EXPECT_EQ(JNI_FALSE, native(kAgentNative, "startWeakRefDump", "()Z", 'z').z);
    EXPECT_EQ(nullptr,
              native(kAgentNative, "getSudStackTraceElement", "(I)[Ljava/lang/String;", 'l', jint{0}).l);
    native(kAgentNative, "logNative", "(ILjava/lang/String;)V", 'v', jint{4}, nullptr);
    native(kAgentNative, "sendEndMetricBrowse", "()V", 'v');
    native(kAgentNative, "logOff", "()V", 'v');
    EXPECT_EQ(-1, native(kCics, "endPath", "()I", 'i').i);
    EXPECT_FALSE(m_env->ExceptionCheck());
}

}  // namespace
