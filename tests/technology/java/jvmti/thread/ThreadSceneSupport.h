#pragma once

// What the JVM tests of thread dumps and sampling share: the Java scene of threads in every state
// (testing/ThreadScene.java) driven from C++, ThreadMXBean's report of it, the thread dump as the Collector
// decodes it, and the output of jcmd Thread.print for the test's own process.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../JavaStartTestSupport.h"
#include "agent/Client.h"
#include "support/DumpStreams.h"
#include "support/JvmFixture.h"
#include "support/JvmHookedJvmti.h"
#include "support/JvmOnLoadJvmti.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/thread/JvmtiSamplingImpl.h"
#include "technology/java/jvmti/thread/JvmtiThread.h"
#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "technology/shared/thread/Sampling.h"
#include "util/Log.h"

namespace scenetest {

constexpr const char* kSceneClass = "com/vantorell/diagnostics/agent/testing/ThreadScene";
// Threads in Object.wait (testing/WaitScene.java), driven the same way.
constexpr const char* kWaitSceneClass = "com/vantorell/diagnostics/agent/testing/WaitScene";
// Pollers, monitors entered several times, waiters, a thread in native code and a virtual owner
// (testing/DumpScene.java), started without an argument.
constexpr const char* kDumpSceneClass = "com/vantorell/diagnostics/agent/testing/DumpScene";

inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// The dump state code of a java.lang.Thread.State name.
inline int32_t stateCode(const std::string& state) {
    static const std::map<std::string, int32_t> kCodes = {{"NEW", 1},     {"RUNNABLE", 2},      {"BLOCKED", 3},
                                                          {"WAITING", 4}, {"TIMED_WAITING", 5}, {"TERMINATED", 6}};
    auto found = kCodes.find(state);
    return found != kCodes.end() ? found->second : 255;
}

// One thread as ThreadMXBean reported it (ThreadScene.report).
struct Reported {
    std::string name;
    int32_t key = 0;
    std::string group;
    std::string state;
    int32_t lockKey = 0;
    int32_t lockOwnerKey = 0;
    std::vector<int32_t> held;
    int32_t depth = 0;
    // "class.method:line", a native frame's line -1.
    std::vector<std::string> frames;
};

// The Java scene (a global reference) with its threads running until stop(): a ThreadScene, or another scene
// class with the same start, stop and report methods.
class Scene {
public:
    explicit Scene(JNIEnv* env, const char* sceneClass = kSceneClass) : m_env(env) {
        jclass type = env->FindClass(sceneClass);
        jobject made =
            type != nullptr ? env->NewObject(type, env->GetMethodID(type, "<init>", "()V")) : nullptr;
        m_scene = made != nullptr ? env->NewGlobalRef(made) : nullptr;
        env->DeleteLocalRef(made);
        env->DeleteLocalRef(type);
    }
    ~Scene() {
        if (m_scene != nullptr) {
            stop();
            m_env->DeleteGlobalRef(m_scene);
        }
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    bool start(int exactFrames) { return callBoolean("start", "(I)Z", exactFrames); }
    // start() of a scene that takes no argument.
    bool start() { return callBoolean("start", "()Z", 0); }
    // The program's threads named like the agent's, or in a group named like the agent's (ThreadScene).
    bool startLookalikes() { return callBoolean("startLookalikes", "()Z", 0); }
    // A running thread "scene-in-group" in group (a ThreadGroup, the agent's own for example).
    bool startInGroup(jobject group) {
        jclass type = m_env->GetObjectClass(m_scene);
        const jboolean started = m_env->CallBooleanMethod(
            m_scene, m_env->GetMethodID(type, "startInGroup", "(Ljava/lang/ThreadGroup;)Z"), group);
        m_env->DeleteLocalRef(type);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            return false;
        }
        return started == JNI_TRUE;
    }
    // An int method of the scene without arguments (0 when it failed).
    int32_t callInt(const char* name) {
        jclass type = m_env->GetObjectClass(m_scene);
        const jint value = m_env->CallIntMethod(m_scene, m_env->GetMethodID(type, name, "()I"));
        m_env->DeleteLocalRef(type);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            ADD_FAILURE() << name << " failed";
            return 0;
        }
        return value;
    }
    bool stop() {
        if (m_stopped) {
            return true;
        }
        m_stopped = true;
        return callBoolean("stop", "()Z", 0);
    }
    jlong spins() {
        jclass type = m_env->GetObjectClass(m_scene);
        const jlong value = m_env->GetLongField(m_scene, m_env->GetFieldID(type, "spins", "J"));
        m_env->DeleteLocalRef(type);
        return value;
    }
    // System.identityHashCode of a field's object.
    int32_t keyOfField(const char* name, const char* signature) {
        jclass type = m_env->GetObjectClass(m_scene);
        jobject value = m_env->GetObjectField(m_scene, m_env->GetFieldID(type, name, signature));
        jclass system = m_env->FindClass("java/lang/System");
        const jint key = m_env->CallStaticIntMethod(
            system, m_env->GetStaticMethodID(system, "identityHashCode", "(Ljava/lang/Object;)I"), value);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
        }
        m_env->DeleteLocalRef(system);
        m_env->DeleteLocalRef(value);
        m_env->DeleteLocalRef(type);
        return key;
    }

    // ThreadMXBean's report of the scene's threads, by name.
    std::map<std::string, Reported> report() {
        std::map<std::string, Reported> threads;
        jclass type = m_env->GetObjectClass(m_scene);
        auto* lines = static_cast<jobjectArray>(
            m_env->CallObjectMethod(m_scene, m_env->GetMethodID(type, "report", "()[Ljava/lang/String;")));
        m_env->DeleteLocalRef(type);
        if (m_env->ExceptionCheck() || lines == nullptr) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            ADD_FAILURE() << "ThreadScene.report failed";
            return threads;
        }
        for (jsize i = 0; i < m_env->GetArrayLength(lines); ++i) {
            auto* line = static_cast<jstring>(m_env->GetObjectArrayElement(lines, i));
            const char* chars = m_env->GetStringUTFChars(line, nullptr);
            const std::vector<std::string> fields = split(chars, '\t');
            m_env->ReleaseStringUTFChars(line, chars);
            m_env->DeleteLocalRef(line);
            Reported r;
            r.name = fields.at(0);
            r.key = std::atoi(fields.at(1).c_str());
            r.group = fields.at(2);
            r.state = fields.at(3);
            r.lockKey = std::atoi(fields.at(4).c_str());
            r.lockOwnerKey = std::atoi(fields.at(5).c_str());
            for (const std::string& held : split(fields.at(6), ',')) {
                r.held.push_back(std::atoi(held.c_str()));
            }
            r.depth = std::atoi(fields.at(7).c_str());
            for (size_t f = 8; f < fields.size(); ++f) {
                std::string frame = fields[f];
                // A native method's line is -2 for ThreadMXBean, -1 in a dump.
                if (frame.size() > 3 && frame.compare(frame.size() - 3, 3, ":-2") == 0) {
                    frame.replace(frame.size() - 2, 2, "-1");
                }
                r.frames.push_back(frame);
            }
            threads[r.name] = r;
        }
        m_env->DeleteLocalRef(lines);
        return threads;
    }

private:
    bool callBoolean(const char* name, const char* signature, jint argument) {
        jclass type = m_env->GetObjectClass(m_scene);
        jmethodID method = m_env->GetMethodID(type, name, signature);
        const jboolean result = std::string(signature) == "()Z" ? m_env->CallBooleanMethod(m_scene, method)
                                                                 : m_env->CallBooleanMethod(m_scene, method, argument);
        m_env->DeleteLocalRef(type);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            return false;
        }
        return result == JNI_TRUE;
    }

    JNIEnv* m_env;
    jobject m_scene = nullptr;
    bool m_stopped = false;
};

// The two threads of testing/Glyphs (a global reference), running until stop(): their names and the class and
// method they wait in hold characters that the VM hands out in modified UTF-8 only.
class Glyphs {
public:
    static constexpr const char* kClass = "com/vantorell/diagnostics/agent/testing/Glyphs";
    // "zoo-" U+1F600 "-" U+00E9 in standard UTF-8.
    static constexpr const char* kName = "zoo-\xF0\x9F\x98\x80-\xC3\xA9";
    // The first thread waits in Glyphs$<U+1D49C>Holder.wait<U+1D49C>, in standard UTF-8.
    static constexpr const char* kHolderClass =
        "com/vantorell/diagnostics/agent/testing/Glyphs$\xF0\x9D\x92\x9CHolder";
    static constexpr const char* kWaitMethod = "wait\xF0\x9D\x92\x9C";

    explicit Glyphs(JNIEnv* env) : m_env(env) {
        jclass type = env->FindClass(kClass);
        jobject made =
            type != nullptr ? env->NewObject(type, env->GetMethodID(type, "<init>", "()V")) : nullptr;
        m_glyphs = made != nullptr ? env->NewGlobalRef(made) : nullptr;
        env->DeleteLocalRef(made);
        env->DeleteLocalRef(type);
    }
    ~Glyphs() {
        if (m_glyphs != nullptr) {
            stop();
            m_env->DeleteGlobalRef(m_glyphs);
        }
    }
    Glyphs(const Glyphs&) = delete;
    Glyphs& operator=(const Glyphs&) = delete;

    bool start() { return call("start", "()V") == 0; }
    void stop() {
        if (!m_stopped) {
            m_stopped = true;
            call("stop", "()V");
        }
    }
    // The identity hash codes of the thread named kName and of the one whose name holds a NUL.
    int32_t key() { return call("key", "()I"); }
    int32_t nulKey() { return call("nulKey", "()I"); }

    // Whether a text holds what only modified UTF-8 has: C0 80 (a NUL) or a surrogate half (ED A0..BF).
    static bool hasModifiedUtf8(const std::string& text) {
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if ((byte == 0xC0 && next == 0x80) || (byte == 0xED && next >= 0xA0 && next <= 0xBF)) {
                return true;
            }
        }
        return false;
    }

private:
    jint call(const char* name, const char* signature) {
        if (m_glyphs == nullptr) {
            ADD_FAILURE() << "no Glyphs";
            return -1;
        }
        jclass type = m_env->GetObjectClass(m_glyphs);
        jmethodID method = m_env->GetMethodID(type, name, signature);
        jint result = 0;
        if (signature[2] == 'I') {
            result = m_env->CallIntMethod(m_glyphs, method);
        } else {
            m_env->CallVoidMethod(m_glyphs, method);
        }
        m_env->DeleteLocalRef(type);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            ADD_FAILURE() << "Glyphs." << name << " failed";
            return -1;
        }
        return result;
    }

    JNIEnv* m_env;
    jobject m_glyphs = nullptr;
    bool m_stopped = false;
};

// A thread dump as the Collector decoded it.
struct DumpedThread {
    int32_t key = 0;
    std::string name;
    std::string group;
    int32_t state = 0;
    int32_t frameCount = 0;
    // "class.method:line" with the class in Java's dotted form.
    std::vector<std::string> frames;
};

struct DumpedMonitor {
    int32_t key = 0;
    std::string className;
    bool owned = false;
    int32_t owner = 0;
    int32_t entries = 0;
    std::vector<int32_t> waiters;
    std::vector<int32_t> notifyWaiters;
};

struct Dump {
    std::map<int32_t, DumpedThread> threads;
    std::vector<DumpedMonitor> monitors;
    bool complete = false;
};

// The value of "name=..." in a decoded line (up to the next " key=" of a known field).
inline std::string fieldOf(const std::string& line, const std::string& name, const std::string& next) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t begin = at + name.size() + 2;
    const size_t end = next.empty() ? line.size() : line.find(" " + next + "=", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

inline std::vector<int32_t> keysOf(const std::string& list) {
    std::vector<int32_t> keys;
    for (const std::string& key : split(list.substr(1, list.size() >= 2 ? list.size() - 2 : 0), ',')) {
        keys.push_back(std::atoi(key.c_str()));
    }
    return keys;
}

inline std::string javaClassName(std::string signature) {
    if (signature.size() >= 2 && signature.front() == 'L' && signature.back() == ';') {
        signature = signature.substr(1, signature.size() - 2);
    }
    for (char& c : signature) {
        c = c == '/' ? '.' : c;
    }
    return signature;
}

inline Dump parseDump(const testsupport::DumpStream& stream) {
    Dump dump;
    DumpedThread* current = nullptr;
    for (const std::string& line : stream.lines()) {
        if (line.rfind("thread ", 0) == 0) {
            DumpedThread t;
            t.key = std::atoi(fieldOf(line, "key", "name").c_str());
            t.name = fieldOf(line, "name", "group");
            t.group = fieldOf(line, "group", "id");
            t.state = std::atoi(fieldOf(line, "state", "priority").c_str());
            current = &(dump.threads[t.key] = t);
        } else if (line.rfind("stack ", 0) == 0 && current != nullptr) {
            current->frameCount = std::atoi(fieldOf(line, "frames", "").c_str());
        } else if (line.rfind("frame ", 0) == 0 && current != nullptr) {
            current->frames.push_back(javaClassName(fieldOf(line, "class", "method")) + "." +
                                      fieldOf(line, "method", "signature") + ":" + fieldOf(line, "line", ""));
        } else if (line.rfind("monitor ", 0) == 0) {
            DumpedMonitor m;
            m.key = std::atoi(fieldOf(line, "key", "class").c_str());
            m.className = javaClassName(fieldOf(line, "class", "owned"));
            m.owned = fieldOf(line, "owned", "owner").rfind("1", 0) == 0;
            if (m.owned) {
                m.owner = std::atoi(fieldOf(line, "owner", "second").c_str());
            }
            m.entries = std::atoi(fieldOf(line, "entries", "waiters").c_str());
            m.waiters = keysOf(fieldOf(line, "waiters", "notifyWaiters"));
            m.notifyWaiters = keysOf(fieldOf(line, "notifyWaiters", ""));
            dump.monitors.push_back(m);
        } else if (line.rfind("dumpEnd", 0) == 0) {
            dump.complete = true;
        }
    }
    return dump;
}

// One thread of jcmd's Thread.print: its state line and its lock lines ("locked <class>", "waiting to lock
// <class>", "waiting on <class>", "waiting to re-lock in wait() <class>").
struct Printed {
    std::string state;
    std::vector<std::string> locks;
};

// jcmd <process> Thread.print (this process by default), by thread name; empty when jcmd could not attach.
inline std::map<std::string, Printed> jcmdThreadPrint(std::string* raw = nullptr, pid_t pid = getpid()) {
    std::map<std::string, Printed> threads;
    const std::string command =
        std::string(QV_JCMD_PROGRAM) + " " + std::to_string(pid) + " Thread.print 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return threads;
    }
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    pclose(pipe);
    if (raw != nullptr) {
        *raw = output;
    }
    Printed* current = nullptr;
    for (const std::string& line : split(output, '\n')) {
        if (!line.empty() && line[0] == '"') {
            const size_t end = line.find('"', 1);
            current = end != std::string::npos ? &threads[line.substr(1, end - 1)] : nullptr;
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        const std::string stateTag = "java.lang.Thread.State: ";
        const size_t state = line.find(stateTag);
        if (state != std::string::npos) {
            current->state = split(line.substr(state + stateTag.size()), ' ').at(0);
            continue;
        }
        for (const char* kind :
             {"- locked <", "- waiting to lock <", "- waiting on <", "- waiting to re-lock in wait() <"}) {
            const size_t at = line.find(kind);
            const size_t a = line.find("(a ");
            if (at != std::string::npos && a != std::string::npos) {
                std::string what = std::string(kind).substr(2);
                what = what.substr(0, what.size() - 2) + " " + line.substr(a + 3, line.find(')', a) - a - 3);
                current->locks.push_back(what);
            }
        }
    }
    return threads;
}

// Room for the local references a JVMTI call handed out (one per thread): the VM's JNI check counts every
// reference beyond the room asked for at the next JNI call.
inline void roomFor(JNIEnv* env, jint references) {
    EXPECT_EQ(0, env->EnsureLocalCapacity(references + 16));
}

// Deletes the per-thread records a JVMTI environment's thread-local storage holds: without the agent's
// ThreadEnd callback nothing else would.
inline void dropRecords(jvmtiEnv* jvmti, JNIEnv* env) {
    jint count = 0;
    jthread* threads = nullptr;
    ASSERT_EQ(JVMTI_ERROR_NONE, jvmti->GetAllThreads(&count, &threads));
    roomFor(env, count);
    for (jint i = 0; i < count; ++i) {
        void* stored = nullptr;
        if (jvmti->GetThreadLocalStorage(threads[i], &stored) == JVMTI_ERROR_NONE && stored != nullptr) {
            jvmti->SetThreadLocalStorage(threads[i], nullptr);
            auto* record = static_cast<technology::java::jvmti::thread::JvmtiThreadData*>(stored);
            record->setJniEnv(env);
            delete record;
        }
        env->DeleteLocalRef(threads[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
}

// Whether any thread of the VM is suspended.
inline bool anySuspended(jvmtiEnv* jvmti, JNIEnv* env) {
    jint count = 0;
    jthread* threads = nullptr;
    EXPECT_EQ(JVMTI_ERROR_NONE, jvmti->GetAllThreads(&count, &threads));
    roomFor(env, count);
    bool suspended = false;
    for (jint i = 0; i < count; ++i) {
        jint state = 0;
        jvmti->GetThreadState(threads[i], &state);
        suspended = suspended || (state & JVMTI_THREAD_STATE_SUSPENDED) != 0;
        env->DeleteLocalRef(threads[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
    return suspended;
}

// The Java agent of these tests, which may own a sampling engine of the test's making.
class SceneAgent : public technology::java::JavaAgent {
public:
    using JavaAgent::setSampling;
};

// A JVM test with a Java agent registered with the fake Collector on the environment the VM made at its load
// (the binary asks for it with testsupport::kOnLoadJvmtiOption); start() runs the agent's start.
class SceneAgentTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_jvmti = testsupport::onLoadJvmti();
        ASSERT_NE(nullptr, m_jvmti) << "the VM did not load " << QV_TEST_JVMTI_ENV_LIBRARY;
        m_agent = std::make_unique<SceneAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        // A start-up wait that a loaded machine does not outlast (20 s by default).
        const std::string text = javastart::optionText(
            m_dir.path(),
            "server=" + m_collector.endPoint() + ",wait=120" + (m_options.empty() ? "" : "," + m_options));
        ASSERT_EQ(0, m_agent->init(technology::java::JavaAgent::kInterfaceJvmti,
                                   m_agentVm != nullptr ? m_agentVm : testsupport::Jvm::get().vm(), text.c_str()));
        ASSERT_TRUE(m_agent->connectToCollector());
        m_agent->setJvmtiEnv(m_jvmti);
    }
    void TearDown() override {
        removeSampling();
        if (m_agent) {
            dropRecords(m_jvmti, m_env);
            m_agent->shutdown();
            m_agent->setThread(nullptr);
            m_agent->setSampling(nullptr);
            m_agent.reset();
        }
        testsupport::JvmTest::TearDown();
    }

    void start() {
        m_agent->startAgent(m_env);
        ASSERT_TRUE(m_agent->isStarted());
    }
    bool anySuspended() { return scenetest::anySuspended(m_jvmti, m_env); }
    // Gives the agent a sampling engine with the JVMTI back end (stacks of up to maxFrames frames), which the
    // test drives through m_engine.
    void installSampling(int32_t maxFrames) {
        m_engine = std::make_unique<technology::shared::thread::Sampling>(m_agent.get());
        m_backEnd = std::make_unique<technology::java::jvmti::thread::JvmtiSamplingImpl>(
            m_engine.get(), maxFrames, m_agent.get(), m_jvmti);
        m_engine->setSamplingInterface(m_backEnd.get());
        m_agent->setSampling(m_engine.get());
    }
    // Stops the engine's thread and takes the engine from the agent (nothing without one).
    void removeSampling() {
        if (m_engine) {
            m_engine->stopSamplingThread();
            m_agent->setSampling(nullptr);
        }
        m_engine.reset();
        m_backEnd.reset();
    }

    // Further agent option items, set before SetUp.
    std::string m_options;
    // The VM as the agent sees it, when not the binary's VM itself; set before SetUp.
    JavaVM* m_agentVm = nullptr;
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    javastart::StartCollector m_collector;
    jvmtiEnv* m_jvmti = nullptr;
    std::unique_ptr<SceneAgent> m_agent;
    std::unique_ptr<technology::shared::thread::Sampling> m_engine;
    std::unique_ptr<technology::java::jvmti::thread::JvmtiSamplingImpl> m_backEnd;
};

// A scene test whose agent has the JVMTI thread support the test makes (m_threads), maybe on an environment
// whose calls it hooks (hookedThreadSupport), and global references of threads the test keeps in m_globals,
// deleted at the end.
class ThreadSupportSceneTest : public SceneAgentTest {
protected:
    void TearDown() override {
        if (m_agent) {
            m_agent->setThread(nullptr);
        }
        m_threads.reset();
        if (m_hooked) {
            m_hooked->clearHooks();
        }
        for (jthread thread : m_globals) {
            m_env->DeleteGlobalRef(thread);
        }
        SceneAgentTest::TearDown();
    }

    // The agent's thread support on a JVMTI environment whose calls the test can hook; its suspensions are
    // bounded by the watchdog after watchdogMillis.
    testsupport::HookedJvmti& hookedThreadSupport(int64_t watchdogMillis = 5000) {
        m_hooked = std::make_unique<testsupport::HookedJvmti>(m_jvmti);
        m_agent->setThread(nullptr);
        m_threads = std::make_unique<technology::java::jvmti::thread::JvmtiThread>(m_agent.get(), m_hooked->env());
        technology::java::jvmti::thread::JvmtiThreadSuspender::Settings settings;
        settings.m_watchdogMillis = watchdogMillis;
        m_threads->setSuspenderSettings(settings);
        m_agent->setThread(m_threads.get());
        return *m_hooked;
    }

    // The agent's thread-dump command; what the Collector received.
    scenetest::Dump threadDump(bool suspend, testsupport::DumpStream* raw = nullptr) {
        m_agent->createThreadDump(suspend);
        auto channel = m_collector.collector().waitForChannelOfType(agent::Client::kThreadDump, m_dumps++);
        EXPECT_NE(nullptr, channel);
        if (channel == nullptr) {
            return scenetest::Dump();
        }
        EXPECT_TRUE(channel->waitForClosed());
        const testsupport::DumpStream stream = testsupport::readThreadDump(*channel);
        EXPECT_EQ("", stream.error);
        if (raw != nullptr) {
            *raw = stream;
        }
        return scenetest::parseDump(stream);
    }

    std::unique_ptr<testsupport::HookedJvmti> m_hooked;
    std::unique_ptr<technology::java::jvmti::thread::JvmtiThread> m_threads;
    std::vector<jthread> m_globals;
    size_t m_dumps = 0;
};

}  // namespace scenetest
