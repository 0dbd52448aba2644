#pragma once

// The Java controller inside a real VM against the fake Collector's control channel: a Java agent started
// with startAgent (its controller thread attaches as "qvcontroller" into the group "vantorell"), steps
// queued on the Collector's side, answers read with the fake Collector's own codec, and the Java side's
// calls read from the recorder.

#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "JavaAgentJvmTestSupport.h"
#include "JavaStartTestSupport.h"
#include "agent/Client.h"
#include "agent/Controller.h"
#include "agent/InstrumentorClient.h"
#include "support/ControlPeer.h"
#include "support/FakeCollector.h"
#include "support/JvmRecorder.h"
#include "support/WireCodec.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/ClassRedefinition.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaController.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiError.h"

namespace controljvmtest {

using technology::java::ClassRedefinition;
using technology::java::JavaAgent;
using technology::java::JavaController;
using technology::java::RedefinitionRequest;

// The Java agent of these tests: its instrumentation channel is connected by the test, its controller
// reconnects within milliseconds, its garbage collection is counted, and it can stand for a VM interface
// that redefines classes (a double that notes what it is handed and fails the classes it is told to).
class ControlTestAgent : public javatest::SelfConnectingAgent<JavaAgent>, public ClassRedefinition {
public:
    ~ControlTestAgent() override { shutdown(); }

    agent::Controller* createJavaController() override {
        auto* controller = new JavaController(this, getJavaConfiguration());
        controller->setReconnectPeriod(20000);
        return controller;
    }
    JavaController* javaController() const { return dynamic_cast<JavaController*>(getController()); }
    bool runGarbageCollector() override {
        ++m_collections;
        return true;
    }
    using technology::shared::SharedAgent::setLoadedClasses;

    // ---- ClassRedefinition (the controller thread)
    ClassRedefinition* getClassRedefinition() override { return m_redefines ? this : nullptr; }
    void clearRedefinedClasses() override { note("clear"); }
    void rememberRedefinedClass(JNIEnv* env, jclass clazz) override {
        if (m_rememberFails != 0) {
            throw technology::java::jvmti::JvmtiError(nullptr, m_rememberFails, "Error getting tag");
        }
        note("remember " + className(env, clazz));
    }
    int32_t redefineClassesInSteps(JNIEnv* env, RedefinitionRequest& request, int32_t offset,
                                   int32_t count) override {
        note("redefine " + std::to_string(offset) + " " + std::to_string(count));
        for (int32_t i = offset; i < offset + count; ++i) {
            const RedefinitionRequest::Accepted& accepted = request.getAccepted()[static_cast<size_t>(i)];
            const technology::java::RedefinitionClass& record = *accepted.m_record;
            std::string line = "class " + std::to_string(i) + " " + className(env, accepted.m_class) +
                               " bytes " + std::to_string(record.m_bytes.getLength()) + " loader " +
                               std::to_string(record.m_loaderId) + " recovery " +
                               std::to_string(record.m_recoveryBytes.getLength()) + " agent classes";
            for (const util::String& name : record.m_agentClasses) {
                line += std::string(" ") + name.c_str();
            }
            note(line);
            const auto failing = m_failing.find(record.m_name.c_str());
            if (failing != m_failing.end()) {
                request.putError(i, failing->second);
            }
        }
        return m_steps;
    }

    std::vector<std::string> redefinitionNotes() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_notes;
    }

    std::atomic<int> m_collections{0};
    // Set before the start (the controller thread reads them).
    bool m_redefines = false;
    int32_t m_rememberFails = 0;
    int32_t m_steps = 1;
    std::map<std::string, int32_t> m_failing;

private:
    void note(const std::string& line) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_notes.push_back(line);
    }
    // Class.getName of the class object.
    std::string className(JNIEnv* env, jclass clazz) {
        auto name = static_cast<jstring>(
            technology::java::JniUtil::callMethod(this, env, clazz, "getName", "()Ljava/lang/String;", 'l')
                .l);
        const std::string text = testsupport::javaText(env, name);
        env->DeleteLocalRef(name);
        return text;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

// Reads an agent text frame and hands it back re-encoded (the test decodes it with WireReader::text).
inline std::string readTextAnswer(testsupport::CollectorChannel& channel) {
    const testsupport::WireText text = channel.readText();
    testsupport::WireWriter writer;
    if (text.isNull) {
        writer.nullText(text.ccsid);
    } else {
        writer.text(text.ccsid, text.bytes);
    }
    return writer.bytes();
}

// The int32 values of an answer.
inline std::vector<int32_t> intsOf(const std::string& answer) {
    testsupport::WireReader reader(answer);
    std::vector<int32_t> values;
    while (!reader.atEnd()) {
        values.push_back(reader.int32());
    }
    return values;
}

class JavaControllerJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_control = std::make_shared<testsupport::ControlBehaviour>();
        m_collector.setBehaviour(testsupport::kControlChannelType, m_control);
        m_agent = std::make_unique<ControlTestAgent>();
        m_agent->getLog()->setConsoleLevel(util::Log::kNone);
    }
    void TearDown() override {
        m_agent.reset();
        testsupport::JvmTest::TearDown();
    }

    // init with the fake Collector and a connected instrumentation channel; the agent is not started. The
    // options come after the test's own (a later value of a key wins).
    void initAgent(int32_t interfaceKind = JavaAgent::kInterfaceJvmti, const std::string& options = "") {
        const std::string text =
            javastart::optionText(m_dir.path(), "server=127.0.0.1:" + std::to_string(m_collector.port()) +
                                                    (options.empty() ? "" : "," + options));
        ASSERT_EQ(0, m_agent->init(interfaceKind, testsupport::Jvm::get().vm(), text.c_str()));
        ASSERT_TRUE(m_agent->connectInstrumentation());
    }
    // The start: the controller answers the Collector's initial set-up before startAgent returns. The
    // recorder is emptied afterwards unless keepCalls is set.
    void startAgent(bool classesDefined = true, bool keepCalls = false) {
        m_agent->setAgentClassesDefined(classesDefined);
        m_control->queue(testsupport::ControlStep::command(agent::Controller::kInitialSetupCompleted, 0,
                                                           std::string(), 4));
        m_agent->startAgent(m_env);
        ASSERT_NE(nullptr, m_agent->javaController());
        ASSERT_TRUE(m_control->waitForExchanges(m_collector, 1));
        if (!keepCalls) {
            controllerCalls();
        }
    }

    // One command and its answer (read by reader, or answerBytes raw bytes).
    std::string exchange(int32_t code, int32_t value, const std::string& payload,
                         std::function<std::string(testsupport::CollectorChannel&)> reader) {
        const size_t before = m_control->exchangeCount();
        m_control->queue(testsupport::ControlStep::command(code, value, payload, std::move(reader)));
        EXPECT_TRUE(m_control->waitForExchanges(m_collector, before + 1)) << "command " << code;
        const std::vector<testsupport::ControlExchange> exchanges = m_control->exchanges();
        return exchanges.size() > before ? exchanges[before].answer : std::string();
    }
    std::string exchange(int32_t code, int32_t value, const std::string& payload, size_t answerBytes) {
        return exchange(code, value, payload, [answerBytes](testsupport::CollectorChannel& channel) {
            return answerBytes > 0 ? channel.readRaw(answerBytes) : std::string();
        });
    }
    // A command without an answer, then a no-op command whose answer shows that the first was handled.
    void commandWithoutAnswer(int32_t code, int32_t value, const std::string& payload = std::string()) {
        exchange(code, value, payload, 0);
        exchange(agent::Controller::kNoop, 0, std::string(), 12);
    }

    // The Java side's calls made on the controller thread since the last drain (the thread's name cut
    // off); calls of other threads are dropped.
    std::vector<std::string> controllerCalls() {
        const std::string suffix = std::string(" @ ") + JavaController::kControllerThreadName;
        std::vector<std::string> calls;
        for (const std::string& call : testsupport::JvmRecorder::drainWithThreads(m_env)) {
            if (call.size() > suffix.size() &&
                call.compare(call.size() - suffix.size(), suffix.size(), suffix) == 0) {
                calls.push_back(call.substr(0, call.size() - suffix.size()));
            }
        }
        return calls;
    }

    jint threadsNamed(const char* name) { return javatest::threadsNamed(m_env, name); }
    std::string javaText(jstring value) {
        std::string result = text(value);
        m_env->DeleteLocalRef(value);
        return result;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    testsupport::FakeCollector m_collector;
    std::shared_ptr<testsupport::ControlBehaviour> m_control;
    std::unique_ptr<ControlTestAgent> m_agent;
};

}  // namespace controljvmtest
