// The JVMTI agent's load and attach entry points without a virtual machine (all builds): a JavaVM of the
// test's own hands out the fake JVMTI environment. The agent of a load lives as long as its process, so
// every case runs in a child process of its own (which starts no thread before the load).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "support/ChildProcess.h"
#include "support/FakeJvmti.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "util/Properties.h"

extern "C" {
jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);
void JNICALL Agent_OnUnload(JavaVM* vm);
}

namespace {

using technology::java::jvmti::JvmtiAgent;
using testsupport::FakeJvmti;

// A JavaVM whose GetEnv hands out the fake JVMTI environment (when jvmtiAvailable) and no JNI environment
// (the loading thread of a test is not a Java thread).
struct FakeVm {
    static FakeVm* s_current;

    explicit FakeVm(FakeJvmti& fake) : m_fake(fake) {
        std::memset(&m_functions, 0, sizeof m_functions);
        m_functions.GetEnv = &getEnv;
        m_vm.functions = &m_functions;
        s_current = this;
    }
    ~FakeVm() { s_current = nullptr; }

    static jint JNICALL getEnv(JavaVM*, void** env, jint version) {
        FakeVm* self = s_current;
        ++self->m_getEnvCalls;
        if ((version & JVMTI_VERSION_INTERFACE_JVMTI) != 0 && self->m_jvmtiAvailable) {
            *env = self->m_fake.env();
            return JNI_OK;
        }
        *env = nullptr;
        return JNI_EDETACHED;
    }

    FakeJvmti& m_fake;
    JNIInvokeInterface_ m_functions;
    JavaVM m_vm;
    bool m_jvmtiAvailable = true;
    int m_getEnvCalls = 0;
};
FakeVm* FakeVm::s_current = nullptr;

// Failures inside a child: printed, and counted into its exit status.
class Checks {
public:
    void expect(bool ok, const std::string& what) {
        if (!ok) {
            std::printf("CHECK FAILED: %s\n", what.c_str());
            ++m_failures;
        }
    }
    int result() const { return m_failures; }

private:
    int m_failures = 0;
};

class JvmtiAgentLoadTest : public ::testing::Test {
protected:
    // Runs body in a child; the test fails with the child's output unless it exits with 0.
    void inChild(const std::function<int()>& body) {
        const testsupport::ChildResult result = testsupport::runInChild(body, 60000);
        EXPECT_TRUE(result.finished && result.exited && result.exitCode == 0) << result.describe() << "\n"
                                                                              << result.output;
        m_output = result.output;
    }
    std::string options(const std::string& more = "") const {
        return "server=127.0.0.1:1,wait=0,storage=" + m_dir.path() +
               ",loglevelcon=info,loglevelfile=none,hirestimer=os" + (more.empty() ? "" : "," + more);
    }
    static bool hasCallbacks(FakeJvmti& fake) { return fake.callbacks().VMInit != nullptr; }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::string m_output;
};

TEST_F(JvmtiAgentLoadTest, WithoutAJvmtiEnvironmentTheLoadFailsAndCreatesNoAgent) {
    inChild([] {
        FakeJvmti fake;
        FakeVm vm(fake);
        vm.m_jvmtiAvailable = false;
        Checks checks;
        checks.expect(Agent_OnLoad(&vm.m_vm, nullptr, nullptr) == -1, "the load fails");
        checks.expect(JvmtiAgent::getJvmtiInstance() == nullptr, "no agent");
        return checks.result();
    });
    EXPECT_NE(std::string::npos, m_output.find("Error in obtaining jvmti interface pointer!\n"));
}

// Without a Collector (wait 0) the load installs the callbacks with instrumentation off; the version and
// the VM's properties go into the agent's property map. A second load answers 0 and does nothing; an attach
// answers -1.
TEST_F(JvmtiAgentLoadTest, ALoadWithoutCollectorInstallsTheCallbacksAndASecondLoadDoesNothing) {
    const std::string text = options();
    inChild([&text] {
        FakeJvmti fake;
        fake.setSystemProperty("java.vm.vendor", "Test Vendor");
        fake.setSystemProperty("java.vm.version", "17.0.15+6");
        fake.setSystemProperty("java.vm.info", "mixed mode");
        FakeVm vm(fake);
        Checks checks;
        std::string copy = text;
        checks.expect(Agent_OnLoad(&vm.m_vm, &copy[0], nullptr) == 0, "the load succeeds");
        JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
        checks.expect(agent != nullptr, "the agent exists");
        if (agent == nullptr) {
            return checks.result();
        }
        checks.expect(agent->getInstrumentationState() == JvmtiAgent::kInstrumentationNoCollector, "state 1");
        checks.expect(hasCallbacks(fake), "callbacks set");
        checks.expect(fake.isEventEnabled(JVMTI_EVENT_VM_INIT), "VMInit enabled");
        checks.expect(!fake.isEventEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK), "no class hook");
        util::Properties* properties = agent->getAgentProperties();
        checks.expect(properties->getString("java.version", "").equals("1.7"), "java.version 1.7");
        checks.expect(properties->getString("java.vm.vendor", "").equals("Test Vendor"), "vendor");
        checks.expect(properties->getString("java.vm.info", "").equals("mixed mode"), "vm info");
        const int calls = vm.m_getEnvCalls;
        checks.expect(Agent_OnLoad(&vm.m_vm, &copy[0], nullptr) == 0, "a second load answers 0");
        checks.expect(Agent_OnAttach(&vm.m_vm, &copy[0], nullptr) == -1, "an attach answers -1");
        checks.expect(vm.m_getEnvCalls == calls, "nothing asked of the VM again");
        checks.expect(JvmtiAgent::getJvmtiInstance() == agent, "the same agent");
        Agent_OnUnload(&vm.m_vm);
        delete agent;
        return checks.result();
    });
    EXPECT_NE(std::string::npos, m_output.find("Interface type .............. JVMTI 1.2.1"));
    EXPECT_NE(std::string::npos, m_output.find("CONTINUING WITHOUT INSTRUMENTATION."));
}

// A VM the agent cannot serve (here one without java.vm.version) fails the load before anything is
// installed; the agent stays, so a later attach answers -1 at once.
TEST_F(JvmtiAgentLoadTest, AnUnsupportedVmFailsTheLoadAndLaterAttachesAnswerMinusOne) {
    const std::string text = options();
    inChild([&text] {
        FakeJvmti fake;
        fake.removeSystemProperty("java.vm.version");
        FakeVm vm(fake);
        Checks checks;
        std::string copy = text;
        checks.expect(Agent_OnLoad(&vm.m_vm, &copy[0], nullptr) == -1, "the load fails");
        checks.expect(!hasCallbacks(fake), "no callbacks");
        checks.expect(JvmtiAgent::getJvmtiInstance() != nullptr, "the agent stays");
        checks.expect(Agent_OnAttach(&vm.m_vm, &copy[0], nullptr) == -1, "a later attach answers -1");
        delete JvmtiAgent::getJvmtiInstance();
        return checks.result();
    });
    EXPECT_NE(std::string::npos, m_output.find("Couldn't get java.vm.version system property!"));
}

// An attach whose load succeeded but that cannot go on (the attaching thread has no JNI environment here)
// takes the callbacks and events away again before the VM unloads the library.
TEST_F(JvmtiAgentLoadTest, AnAttachThatFailsAfterTheLoadTakesItsCallbacksBack) {
    const std::string text = options();
    inChild([&text] {
        FakeJvmti fake;
        fake.setSystemProperty("java.vm.version", "17.0.15+6");
        FakeVm vm(fake);
        Checks checks;
        std::string copy = text;
        checks.expect(Agent_OnAttach(&vm.m_vm, &copy[0], nullptr) == JNI_EDETACHED, "the attach fails");
        checks.expect(!hasCallbacks(fake), "the callbacks are cleared");
        for (int event = JVMTI_MIN_EVENT_TYPE_VAL; event <= JVMTI_MAX_EVENT_TYPE_VAL; ++event) {
            checks.expect(!fake.isEventEnabled(static_cast<jvmtiEvent>(event)),
                          "event " + std::to_string(event) + " disabled");
        }
        checks.expect(Agent_OnAttach(&vm.m_vm, &copy[0], nullptr) == -1, "a second attach answers -1");
        delete JvmtiAgent::getJvmtiInstance();
        return checks.result();
    });
}

// A Java 9 or later VM: the warning, and instrumentation state 17 from the start (also when no Collector is
// found, which would otherwise be state 1).
TEST_F(JvmtiAgentLoadTest, AJava9OrLaterVmRunsWithInstrumentationState17) {
    const std::string text = options("environmentdetection=false");
    inChild([&text] {
        FakeJvmti fake;
        fake.setSystemProperty("java.vm.version", "17.0.15+6");
        fake.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (17 << 16));
        FakeVm vm(fake);
        Checks checks;
        std::string copy = text;
        checks.expect(Agent_OnLoad(&vm.m_vm, &copy[0], nullptr) == 0, "the load succeeds");
        JvmtiAgent* agent = JvmtiAgent::getJvmtiInstance();
        checks.expect(
            agent != nullptr && agent->getInstrumentationState() == JvmtiAgent::kStateUnsupportedJava,
            "state 17");
        checks.expect(!fake.heldCapabilities().can_redefine_classes, "no redefinition");
        delete agent;
        return checks.result();
    });
    EXPECT_NE(std::string::npos, m_output.find("Java 9 is not supported by this Agent!"));
    EXPECT_NE(std::string::npos, m_output.find("It's recommended to switch to Brisquel."));
    EXPECT_NE(std::string::npos, m_output.find("Skipping environment detection as requested"));
    EXPECT_NE(std::string::npos,
              m_output.find("Instrumentation already disabled (state 17), ignoring request to change it"));
    EXPECT_NE(std::string::npos, m_output.find("Interface type .............. JVMTI 17.0.0"));
}

}  // namespace
