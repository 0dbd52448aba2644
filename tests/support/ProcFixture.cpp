/*
 * Builds the files of made-up processes and writes them through the helpers inherited from the
 * base class. addProcess makes both contents with statLine and commandLineBytes and passes them to
 * writeStat and writeCommandLine, which a test can also call directly with content of its own.
 */
#include "support/ProcFixture.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <stdexcept>

namespace testsupport {

std::string ProcFixture::statLine(int pid, const std::string& name, char state) {
    Process process;
    process.pid = pid;
    process.name = name;
    process.state = state;
    return statLine(process);
}

std::string ProcFixture::statLine(const Process& process) {
    const std::string pid = std::to_string(process.pid);
    // 4194560 is 0x00400100, which lacks the kernel thread bit 0x00200000.
    const long long flags = process.kernelThread ? 0x00200040 : 4194560;
    // The constants keep the flags in field 9 and the start time in field 22; one more or fewer
    // would shift all fields after it.
    std::string line = pid + " (" + process.name + ") " + process.state + " 1 " + pid + " " + pid + " 0 -1 " +
                       std::to_string(flags) + " 1120 0 0 0 3 1 0 0 20 0 1 0 " + std::to_string(process.startTime);
    // Fields 23 to 52; 48 and 49 are the argument area.
    for (int i = 0; i < 30; ++i) {
        const int field = 23 + i;
        // The filler in field 23 + i is i * 7, so the default argument area of 175 and 182 equals
        // the filler of fields 48 and 49 (25 * 7 and 26 * 7).
        const long long value =
            field == 48 ? process.argumentStart : field == 49 ? process.argumentEnd : static_cast<long long>(i * 7);
        line += " " + std::to_string(value);
    }
    return line + "\n";
}

std::string ProcFixture::commandLineBytes(const std::vector<std::string>& arguments) {
    std::string bytes;
    for (const std::string& argument : arguments) {
        bytes += argument;
        // An empty argument still leaves its zero byte; an empty list gives no bytes.
        bytes += '\0';
    }
    return bytes;
}

void ProcFixture::addProcess(const Process& process) const {
    writeStat(process.pid, statLine(process));
    // A kernel thread gets no cmdline file, and its arguments are ignored.
    if (!process.kernelThread) {
        writeCommandLine(process.pid, commandLineBytes(process.arguments));
    }
}

void ProcFixture::writeStat(int pid, const std::string& content) const {
    write("/proc/" + std::to_string(pid) + "/stat", content);
}

void ProcFixture::writeCommandLine(int pid, const std::string& bytes) const {
    write("/proc/" + std::to_string(pid) + "/cmdline", bytes);
}

void ProcFixture::makeFifo(const std::string& absolutePath) const {
    makeDirectory(absolutePath.substr(0, absolutePath.rfind('/')));
    const std::string full = path(absolutePath);
    if (mkfifo(full.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo " + full + ": " + strerror(errno));
    }
}

void ProcFixture::addNonProcessEntries() const {
    link("/proc/self", "1");
    link("/proc/thread-self", "1/task/1");
    for (const char* directory : {"/proc/sys/kernel", "/proc/net", "/proc/tty", "/proc/1x2"}) {
        makeDirectory(directory);
    }
    write("/proc/uptime", "12345.67 54321.00\n");
    write("/proc/version", "Linux version 6.1.0\n");
}

}  // namespace testsupport
