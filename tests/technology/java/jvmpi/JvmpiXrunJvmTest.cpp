// The built agent core under a real JDK 17 loaded the JVMPI way (java -Xrun<library>): the VM calls
// JVM_OnLoad, which finds no JVMPI there and refuses the load, and the VM reports the failed library.

#include <gtest/gtest.h>

#include <string>

#include "support/JdkClassCorpus.h"
#include "support/SanitizerBuild.h"
#include "support/TestHelpers.h"

namespace {

TEST(JvmpiXrunJvmTest, AJdk17WithoutJvmpiRefusesTheLoad) {
    if (testsupport::isSanitizerBuild()) {
        GTEST_SKIP() << "a sanitizer build of the core needs the sanitizer's run time in the java program";
    }
    const std::string core = QV_AGENT_CORE_LIBRARY;
    const std::string folder = core.substr(0, core.rfind('/'));
    testsupport::TempDir dir;
    const std::string output = dir.file("java.out");
    std::string error;
    const int status = testsupport::runProgram(
        {"/usr/bin/env", "LD_LIBRARY_PATH=" + folder, testsupport::jdkHome() + "/bin/java",
         "-Xrunqvagentcore:server=127.0.0.1:9,wait=0", "-version"},
        std::string(), output, 120000, error);
    const std::string printed = testsupport::readFile(output);
    EXPECT_EQ(1, status) << error << "\n" << printed;
    EXPECT_NE(std::string::npos, printed.find("Error in obtaining jvmpi interface pointer!")) << printed;
    EXPECT_NE(std::string::npos, printed.find("-Xrun library failed to init: qvagentcore")) << printed;
    // The VM never ran the program.
    EXPECT_EQ(std::string::npos, printed.find("openjdk version")) << printed;
}

}  // namespace
