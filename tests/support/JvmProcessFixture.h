#pragma once

// Tests that run a whole Java VM with the agent core in a process of its own against the fake Collector,
// which serves the Java test classes as the agent classes.
//
// The core built with a sanitizer cannot be loaded into the plain java program: these tests are skipped in
// the sanitizer builds (and, as JVM tests, not built in the others without a JVM).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AgentJavaClasses.h"
#include "support/HostAgentCollector.h"
#include "support/JvmFixture.h"
#include "support/SanitizerBuild.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"

namespace testsupport {

// The java option that loads the built agent core with the fake Collector's port and the storage, logging at
// info to the console only.
inline std::string agentPathOption(int port, const std::string& storage) {
    return std::string("-agentpath:") + QV_AGENT_CORE_LIBRARY + "=server=127.0.0.1:" + std::to_string(port) +
           ",storage=" + storage + ",loglevelcon=info,loglevelfile=none,wait=60";
}

class JvmProcessTest : public ::testing::Test {
protected:
    JvmProcessTest() : m_collector("", {7, 2, 0, 5}, "") {}

    // A fixture that derives from this one returns at once when this skipped or failed.
    void SetUp() override {
        if (isSanitizerBuild()) {
            GTEST_SKIP() << "a sanitizer build of the core cannot be loaded into the java program";
        }
        AgentClassesAnswer answer;
        answer.listA = collectAgentJavaClasses(Jvm::classPath());
        ASSERT_GE(answer.listA.size(), 10u);
        m_collector.instrumentation().setAgentClasses(answer);
    }
    bool setUpEnded() const { return IsSkipped() || HasFatalFailure(); }

    // The start of a java command: a small heap, the serial collector and the testing package on the boot
    // class path (so that the classes the agent defines reach the same classes) and the class path.
    static std::vector<std::string> javaCommandStart() {
        return {QV_JAVA_PROGRAM,
                "-Xmx64m",
                "-XX:+UseSerialGC",
                std::string("-Xbootclasspath/a:") + Jvm::testingClassPath(),
                "-cp",
                Jvm::testingClassPath()};
    }

    TempDir m_dir;
    EmptyTrustStore m_trustStore{m_dir};
    HostAgentCollector m_collector;
};

}  // namespace testsupport
