#pragma once

#include <string>
#include <vector>

#include "support/HostFixture.h"

namespace testsupport {

// A made-up host's /proc with processes: process directories with their stat and cmdline files, and the
// entries of a real /proc that are not processes. Needs neither GoogleTest nor the agent (benchmarks use it).
class ProcFixture : public HostFixture {
public:
    struct Process {
        int pid = 1;
        std::string name;  // the command name between the parentheses of stat
        char state = 'S';
        std::vector<std::string> arguments;  // cmdline: each argument followed by a zero byte
        // Fields of stat: the start time (22), where the arguments lie in the process's memory (48, 49) and
        // whether it is a kernel thread (flag 0x00200000 in field 9).
        long long startTime = 4242;
        long long argumentStart = 175;
        long long argumentEnd = 182;
        bool kernelThread = false;
    };

    // /proc/<pid>/stat and /proc/<pid>/cmdline.
    void addProcess(const Process& process) const;
    void writeStat(int pid, const std::string& content) const;
    void writeCommandLine(int pid, const std::string& bytes) const;

    // A FIFO at absolutePath below the root.
    void makeFifo(const std::string& absolutePath) const;

    // What a real /proc holds besides processes: the links self and thread-self, directories with names
    // that are not numbers (sys, net, tty, 1x2), and regular files (uptime, version).
    void addNonProcessEntries() const;

    // A stat line as the kernel writes it: "<pid> (<name>) <state> " and 49 more numeric fields.
    static std::string statLine(int pid, const std::string& name, char state);
    static std::string statLine(const Process& process);
    // The arguments, each followed by a zero byte.
    static std::string commandLineBytes(const std::vector<std::string>& arguments);
};

}  // namespace testsupport
