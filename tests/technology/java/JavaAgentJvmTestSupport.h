#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

namespace javatest {

// A Java agent (Agent: JavaAgent or a subclass) whose instrumentation channel the test connects itself, as the
// start would: every other channel connects only while it is up.
template <typename Agent>
class SelfConnectingAgent : public Agent {
public:
    bool connectInstrumentation() {
        m_instrumentation.reset(this->createInstrumentorClient());
        this->setInstrumentorClient(m_instrumentation.get());
        return m_instrumentation->connect(agent::Client::kReasonRegister) == 0;
    }

protected:
    std::unique_ptr<agent::InstrumentorClient> m_instrumentation;
};

constexpr const char* kValues = "com/vantorell/diagnostics/agent/testing/Values";
constexpr const char* kThrowables = "com/vantorell/diagnostics/agent/testing/Throwables";
constexpr const char* kThreads = "com/vantorell/diagnostics/agent/testing/Threads";

// Threads.countNamed(name): the live Java threads of the name.
inline jint threadsNamed(JNIEnv* env, const char* name) {
    jclass type = env->FindClass(kThreads);
    jmethodID method =
        type != nullptr ? env->GetStaticMethodID(type, "countNamed", "(Ljava/lang/String;)I") : nullptr;
    jstring text = method != nullptr ? env->NewStringUTF(name) : nullptr;
    const jint count = text != nullptr ? env->CallStaticIntMethod(type, method, text) : -1;
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "Threads.countNamed failed";
    }
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(type);
    return count;
}

// A JVM test with a Java agent on the test binary's VM (its log quiet unless a test captures it).
class JavaAgentJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_agent = std::make_unique<technology::java::JavaAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        m_agent->setJavaVM(testsupport::Jvm::get().vm());
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }

    // Runs body with the agent's console at finest and returns what the agent logged.
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        m_agent->getLog()->setConsoleLevel(util::Log::kFinest);
        auto entries = configtest::capture(body);
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
        return entries;
    }

    // A static method of a test class returning an object, called with plain JNI (a new local reference;
    // a Java exception fails the test).
    jobject callStaticObject(const char* className, const char* name, const char* signature, ...) {
        jclass type = findClass(className);
        jmethodID method = type != nullptr ? m_env->GetStaticMethodID(type, name, signature) : nullptr;
        EXPECT_NE(method, nullptr) << name;
        if (method == nullptr) {
            m_env->ExceptionClear();
            m_env->DeleteLocalRef(type);
            return nullptr;
        }
        va_list args;
        va_start(args, signature);
        jobject result = m_env->CallStaticObjectMethodV(type, method, args);
        va_end(args);
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            ADD_FAILURE() << name << " threw";
        }
        m_env->DeleteLocalRef(type);
        return result;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<technology::java::JavaAgent> m_agent;
};

}  // namespace javatest
