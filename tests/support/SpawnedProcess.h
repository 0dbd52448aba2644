#pragma once

// A program run as a child process of a test (for example a Java VM with the agent loaded): its standard
// output and error go, interleaved, into a file the test reads while the program runs. Every wait is bounded;
// a program still running when the object ends is killed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class SpawnedProcess {
public:
    // Starts arguments[0] (a path) with the arguments and the environment of the test plus the entries of
    // environment ("NAME=value", replacing a variable of that name); the output goes to outputFile.
    SpawnedProcess(const std::vector<std::string>& arguments, const std::string& outputFile,
                   const std::vector<std::string>& environment = {});
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Everything the program wrote so far.
    std::string output() const;
    // Waits until the output contains text; false when the time ran out or the program ended without it.
    bool waitForOutput(const std::string& text, int timeoutMs = 60000);
    // Waits until the program ended; true with its exit status (or 128 + the signal), false (still
    // running) when the time ran out.
    bool waitForExit(int& status, int timeoutMs = 60000);
    // Ends the program with SIGKILL and reaps it.
    void kill();

private:
    bool reap(int options);

    pid_t m_pid = -1;
    std::string m_outputFile;
    bool m_exited = false;
    int m_status = -1;
};

}  // namespace testsupport
