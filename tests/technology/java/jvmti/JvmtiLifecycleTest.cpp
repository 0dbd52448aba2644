// The lifecycle callbacks on the fake JVMTI environment (all builds), where the VM's answers that a real VM
// gives only by chance can be had on demand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../agent/ConfigTestSupport.h"
#include "JvmtiFakeAgentSupport.h"
#include "support/FakeCollector.h"
#include "support/FakeJvmti.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
namespace jvmti = technology::java::jvmti;

// A thread that ends after the VM's death finds its storage out of reach (the VM is in its dead phase): that
// is the VM's shut-down, no fault, and not worth a warning; any other failure is.
TEST(JvmtiLifecycleTest, AThreadThatEndsAfterTheVmsDeathIsNoWarning) {
    testsupport::TempDir dir;
    testsupport::EmptyTrustStore trustStore{dir};
    testsupport::FakeCollector collector;
    testsupport::FakeJvmti fake;
    jvmtifake::prepare(collector, fake);
    JvmtiAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    agent.attachEnvironment(nullptr, fake.env());
    ASSERT_EQ(0, agent.init(JvmtiAgent::kInterfaceJvmti, nullptr,
                            jvmtifake::agentOptions(collector, dir.path()).c_str()));
    jthread thread = fake.addThread("ending");
    struct Case {
        jvmtiError error;
        size_t warnings;
    };
    for (const Case& c : {Case{JVMTI_ERROR_WRONG_PHASE, 0}, Case{JVMTI_ERROR_INVALID_THREAD, 1}}) {
        SCOPED_TRACE(c.error);
        fake.fail("GetThreadLocalStorage", c.error, 1);
        agent.getLog()->setConsoleLevel(util::Log::kInfo);
        const std::vector<configtest::Entry> entries =
            configtest::capture([&] { jvmti::ThreadEnd(fake.env(), nullptr, thread); });
        agent.getLog()->setConsoleLevel(util::Log::kNone);
        size_t warnings = 0;
        for (const configtest::Entry& entry : entries) {
            warnings += entry.level == "warning" &&
                        entry.text.find("Getting thread local storage failed.") != std::string::npos;
        }
        EXPECT_EQ(c.warnings, warnings);
    }
}

}  // namespace
