// The launcher's wait already spent counts against the Java agent's wait budget (process-wide state: a
// binary of its own).

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "JavaStartTestSupport.h"
#include "agent/Client.h"
#include "support/FakeCollector.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"
#include "util/Version.h"

namespace {

using technology::java::JavaAgent;

// A wait of 20 s with 25 s already spent by the launcher: a budget of 0, exactly one attempt at a Collector
// that is busy, no pause.
TEST(JavaAgentWaitConsumedTest, AWaitSpentByTheLauncherLeavesOneAttempt) {
    util::storeWaitConsumed(25000000);
    testsupport::TempDir dir;
    testsupport::EmptyTrustStore trustStore(dir);
    javastart::StartCollector start;
    start.collector().setHandshake(
        testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kAnswer2, 400));
    JavaAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    const std::string text = javastart::optionText(dir.path(), "server=" + start.endPoint() + ",wait=20");
    ASSERT_EQ(0, agent.init(JavaAgent::kInterfaceJvmti, nullptr, text.c_str()));
    agent.getLog()->setConsoleLevel(util::Log::kInfo);
    bool connected = true;
    const auto entries = configtest::capture([&] { connected = agent.connectToCollector(); });
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    EXPECT_FALSE(connected);
    const std::vector<std::string> info = configtest::textsAt(entries, "info");
    EXPECT_NE(
        std::find(info.begin(), info.end(), "Trying to connect to Server/Collector for up to 0 seconds"),
        info.end());
    EXPECT_EQ(1u, start.channelsOfType(agent::Client::kInstrumentation));
}

}  // namespace
