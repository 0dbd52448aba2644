// Hot sensor placement (control command 7) through the Java controller inside a real VM: the request decoded
// from the fake Collector's payload, classes looked up in their loaders (the system class loader, and loaders
// found by id through the JVMTI loaded-class registry), the answers of an agent that cannot redefine, of one
// that can (a stand-in for the VM interface) and of a request ended by a JVMTI error, and hostile payloads.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "JavaControllerJvmTestSupport.h"
#include "support/HotPlacement.h"
#include "technology/java/jvmti/JvmtiContext.h"
#include "technology/java/jvmti/JvmtiLoadedClasses.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Log.h"

namespace {

using controljvmtest::intsOf;
using technology::java::JavaAgent;
using testsupport::CollectorChannel;
using testsupport::WireWriter;

constexpr const char* kValues = "com.vantorell.diagnostics.agent.testing.Values";

using ClassRecord = testsupport::PlacedClass;
using testsupport::readPlacementAnswer;

std::string placement(int flags, const std::string& apiStrings, const std::vector<ClassRecord>& classes) {
    return testsupport::placementPayload(flags, apiStrings, classes);
}

class JavaControllerRedefineTest : public controljvmtest::JavaControllerJvmTest {
protected:
    void TearDown() override {
        // The agent's loaded-class registry uses the context: the agent goes first.
        m_agent.reset();
        m_context.reset();
        JavaControllerJvmTest::TearDown();
    }

    // The answer of one request; the request's log lines (written after the answer) are complete when this
    // returns, as the next command's answer shows.
    std::vector<int32_t> place(int32_t count, const std::string& payload) {
        const std::vector<int32_t> answer =
            intsOf(exchange(agent::Controller::kRedefineClasses, count, payload, readPlacementAnswer));
        exchange(agent::Controller::kNoop, 0, "", 12);
        return answer;
    }
    std::vector<configtest::Entry> logged(const std::function<void()>& body) {
        return javastart::logged(*m_agent, body);
    }
    static bool has(const std::vector<configtest::Entry>& entries, const std::string& level,
                    const std::string& text) {
        for (const configtest::Entry& entry : entries) {
            if (entry.level == level && entry.text == text) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<technology::java::jvmti::JvmtiContext> m_context;
};

// A VM interface without JVMTI answers 400 and leaves the payload alone.
TEST_F(JavaControllerRedefineTest, WithoutJvmtiTheAnswerIs400) {
    initAgent(JavaAgent::kInterfaceJvmpi);
    startAgent();
    EXPECT_EQ(std::vector<int32_t>{400}, intsOf(exchange(agent::Controller::kRedefineClasses, 3, "\xff", 4)));
    EXPECT_EQ(12u, exchange(agent::Controller::kNoop, 0, "", 12).size());
}

// An agent that cannot redefine: the classes that were found fail with 98 (not available), counted among the
// accepted ones only; a class that cannot be found is skipped. A request with no class succeeds.
TEST_F(JavaControllerRedefineTest, AnAgentThatCannotRedefineFailsEveryAcceptedClassWith98) {
    initAgent();
    startAgent();
    EXPECT_EQ((std::vector<int32_t>{0, 200}), place(0, placement(0, "", {})));
    const std::vector<ClassRecord> classes = {
        {"java.lang.String", "CAFE", {}, 0, ""},
        {"no.such.Clazz", "CAFE", {}, 0, ""},
        {kValues, "BABE", {}, 0, ""},
    };
    std::vector<int32_t> answer;
    const auto entries = logged([&] { answer = place(3, placement(0, "", classes)); });
    EXPECT_EQ((std::vector<int32_t>{0, 500, 2, 0, 98, 1, 98}), answer);
    EXPECT_TRUE(
        has(entries, "fine",
            "Skipping Class no.such.Clazz for Hot Sensor Placement, because the class could not be found!"));
    EXPECT_TRUE(has(entries, "info", "  2 error(s) occurred, 0/3 class(es) redefined in 1 step(s)."));
    bool timing = false;
    for (const std::string& text : configtest::textsAt(entries, "info")) {
        timing = timing || text.find("Hot sensor placement request for 3 class(es) (0 KiB) took ") == 0;
    }
    EXPECT_TRUE(timing);
    // Nothing was redefined: the API strings are not kept.
    EXPECT_TRUE(m_agent->getRecoveryInformation()->getApiStringData().isEmpty());
}

// An agent that can redefine gets the accepted classes in request order with their bytes, agent classes,
// loader ids and recovery bytes; the errors it reports are answered by accepted index, and the API strings
// are kept because not every class failed.
TEST_F(JavaControllerRedefineTest, TheVmInterfaceRedefinesTheAcceptedClasses) {
    initAgent();
    m_agent->m_redefines = true;
    m_agent->m_steps = 3;
    m_agent->m_failing[kValues] = JVMTI_ERROR_UNSUPPORTED_VERSION;
    m_agent->getJavaConfiguration()->setHotSensorPlacementAvailable(true);
    startAgent();
    const std::vector<ClassRecord> classes = {
        {"java.lang.String", "CAFE", {"a/B", "c/D"}, 0, "rec"},
        {"no.such.Clazz", "CAFE", {}, 0, ""},
        {kValues, "BABEBABE", {}, 0, ""},
    };
    std::vector<int32_t> answer;
    const auto entries = logged([&] { answer = place(3, placement(3, "api", classes)); });
    EXPECT_EQ((std::vector<int32_t>{0, 500, 1, 1, JVMTI_ERROR_UNSUPPORTED_VERSION}), answer);
    const std::vector<std::string> expected = {
        "clear",
        "remember java.lang.String",
        "remember " + std::string(kValues),
        "redefine 0 2",
        "class 0 java.lang.String bytes 4 loader 0 recovery 3 agent classes a/B c/D",
        "class 1 " + std::string(kValues) + " bytes 8 loader 0 recovery 0 agent classes",
    };
    EXPECT_EQ(expected, m_agent->redefinitionNotes());
    EXPECT_TRUE(has(entries, "info", "  1 error(s) occurred, 1/3 class(es) redefined in 3 step(s)."));
    const util::Bin apiStrings = m_agent->getRecoveryInformation()->getApiStringData();
    EXPECT_EQ("api",
              std::string(reinterpret_cast<const char*>(apiStrings.getData()), apiStrings.getLength()));

    m_agent->m_failing.clear();
    EXPECT_EQ((std::vector<int32_t>{0, 200}), place(1, placement(0, "", {classes[0]})));
}

// Loaders other than the system class loader come from the loaded-class registry by id, once per request; a
// loader it does not know is answered as freed, once, and its later classes are skipped on the black list.
TEST_F(JavaControllerRedefineTest, LoadersAreFoundByIdAndVanishedOnesAreAnsweredAsFreed) {
    jvmtiEnv* jvmti = testsupport::taggingJvmtiEnv();
    ASSERT_NE(nullptr, jvmti);
    initAgent();
    m_context = std::make_unique<technology::java::jvmti::JvmtiContext>(nullptr, jvmti);
    auto* registry = new technology::java::jvmti::JvmtiLoadedClasses(m_agent.get(), m_context.get());
    m_agent->setLoadedClasses(registry);
    startAgent();
    jobject systemLoader =
        technology::java::JniUtil::callStaticMethod(m_agent.get(), m_env, "java/lang/ClassLoader",
                                                    "getSystemClassLoader", "()Ljava/lang/ClassLoader;", 'l')
            .l;
    const int32_t id = registry->classLoaderToId(systemLoader);
    m_env->DeleteLocalRef(systemLoader);
    ASSERT_GT(id, 0);
    const int32_t vanished = id + 1000;
    const std::vector<ClassRecord> classes = {
        {"java.lang.String", "CAFE", {}, id, ""},
        {"a.Gone", "CAFE", {}, vanished, ""},
        {kValues, "CAFE", {}, id, ""},
        {"b.Gone", "CAFE", {}, vanished, ""},
    };
    std::vector<int32_t> answer;
    const auto entries = logged([&] { answer = place(4, placement(0, "", classes)); });
    EXPECT_EQ((std::vector<int32_t>{1, vanished, 500, 2, 0, 98, 1, 98}), answer);
    const std::string freed = "Skipping Class a.Gone for Hot Sensor Placement, because classloader with id " +
                              std::to_string(vanished) + " has been freed!";
    const std::string blackList =
        "Skipping Class b.Gone for Hot Sensor Placement, because classloader with id " +
        std::to_string(vanished) + " has been freed! (black list)";
    EXPECT_TRUE(has(entries, "fine", freed));
    EXPECT_TRUE(has(entries, "fine", blackList));
}

// A JVMTI error anywhere in the request ends it with the failure answer.
TEST_F(JavaControllerRedefineTest, AJvmtiErrorEndsTheRequestWithTheFailureAnswer) {
    initAgent();
    m_agent->m_redefines = true;
    m_agent->m_rememberFails = JVMTI_ERROR_INVALID_CLASS;
    startAgent();
    std::vector<int32_t> answer;
    const auto entries = logged([&] {
        answer = place(1, placement(0, "", {{"java.lang.String", "CAFE", {}, 0, ""}}));
    });
    EXPECT_EQ((std::vector<int32_t>{0, 500, -1, JVMTI_ERROR_INVALID_CLASS}), answer);
    EXPECT_TRUE(has(entries, "warning",
                    "Hot sensor placement failed (" + std::to_string(JVMTI_ERROR_INVALID_CLASS) + ")."));
}

// Names the VM cannot take are classes that cannot be found; hostile counts and truncated records end the
// connection unanswered (nothing is allocated for them), and the agent connects again.
TEST_F(JavaControllerRedefineTest, HostilePayloadsAreRefusedBeforeAnythingIsAllocated) {
    initAgent();
    startAgent();
    const std::string badName = std::string("java.lang.\xff\xfeString");
    EXPECT_EQ((std::vector<int32_t>{0, 200}), place(1, placement(0, "", {{badName, "CAFE", {}, 0, ""}})));
    EXPECT_EQ((std::vector<int32_t>{0, 200}),
              place(1, placement(0, "", {{std::string("java.lang.\xf0\x9f\x98\x80", 14), "", {}, 0, ""}})));

    struct Case {
        const char* name;
        int32_t count;
        std::string payload;
    };
    const std::string oneClass = placement(0, "", {{"java.lang.String", "CAFE", {}, 0, ""}});
    const Case cases[] = {
        {"negative class count", -1, oneClass},
        {"class count past the payload", 1000000, oneClass},
        {"class count past the cap", 70000, placement(0, "", std::vector<ClassRecord>(70000))},
        {"no flags byte", 0, ""},
        {"negative agent class count", 1,
         WireWriter().int8(0).shortText("a.B").blob("x").int16(-1).int32(0).bytes()},
        {"agent class count past the payload", 1,
         WireWriter().int8(0).shortText("a.B").blob("x").int16(30000).shortText("c").int32(0).bytes()},
        {"blob past the payload", 1,
         WireWriter().int8(0).shortText("a.B").blobHeader(1 << 30, (1 << 30) ^ 0xAAAAAAAAu).bytes()},
        {"recovery blob missing", 1,
         WireWriter().int8(2).shortText("a.B").blob("x").int16(0).int32(0).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_control->exchangeCount();
        m_control->queue(testsupport::ControlStep::closing(
            agent::Controller::kRedefineClasses,
            testsupport::controlFrame(agent::Controller::kRedefineClasses, c.count, c.payload)));
        ASSERT_TRUE(m_control->waitForExchanges(m_collector, before + 1));
        const testsupport::ControlExchange closed = m_control->exchanges()[before];
        EXPECT_TRUE(closed.closedByAgent);
        EXPECT_TRUE(closed.answer.empty());
        EXPECT_EQ(12u, exchange(agent::Controller::kNoop, 0, "", 12).size());
    }
}

}  // namespace
