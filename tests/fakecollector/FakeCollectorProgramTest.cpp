// The development Collector as a program (qvfakecollector), as the README's commands run it: it writes its
// port into the port file once it listens, and removes that file when it ends, so that a second run that
// waits for the file never reads the port of a Collector that is gone.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/SpawnedProcess.h"
#include "support/TestHelpers.h"

namespace {

// The program's command: under the emulator of a cross build when there is one ("|"-separated, its program
// last).
std::vector<std::string> command(const std::vector<std::string>& arguments) {
    const std::string emulator = QV_TEST_EMULATOR;
    std::vector<std::string> line;
    if (!emulator.empty()) {
        line = {emulator.substr(emulator.rfind('|') + 1), "-L", "/"};
    }
    line.push_back(QV_FAKE_COLLECTOR_PROGRAM);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

TEST(FakeCollectorProgramTest, ThePortFileGoesWhenTheCollectorEnds) {
    testsupport::TempDir dir;
    const std::string portFile = dir.file("port");
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        testsupport::SpawnedProcess collector(command({"--port-file", portFile}), dir.file("collector.log"));
        ASSERT_TRUE(collector.started());
        ASSERT_TRUE(collector.waitForOutput("listening on 127.0.0.1:", 60000)) << collector.output();
        std::string port;
        for (int i = 0; i < 6000 && port.empty(); ++i) {
            port = testsupport::readFile(portFile);
            if (port.empty()) {
                usleep(10000);
            }
        }
        EXPECT_NE(std::string::npos,
                  collector.output().find("listening on 127.0.0.1:" + port.substr(0, port.find('\n'))))
            << port;
        ASSERT_EQ(0, ::kill(collector.pid(), signal));
        int status = -1;
        ASSERT_TRUE(collector.waitForExit(status, 60000)) << collector.output();
        EXPECT_EQ(0, status) << collector.output();
        EXPECT_NE(0, ::access(portFile.c_str(), F_OK)) << "the port file stayed";
    }
}

}  // namespace
