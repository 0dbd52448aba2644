// qvfakecollector: the tests' fake Collector as a small program for development. It serves the launcher's
// bootstrap with an agent library and its digest, hands out itself as the Collector list, accepts every
// channel, completes the control channel's set-up (with a process metric pattern) and prints what it decodes
// as readable lines: the bootstrap conversations, the registrations, channels opening and closing, every
// event with its fields and the answers to its commands. It can send commands on a timer, counted from the
// first registration (for example the restart command 109 after 10 seconds) or from the first registration of
// a Java agent, and summarises every heap dump it receives with its top classes. Java agents get the agent's
// Java-side classes of the build (the test stand-ins) as their agent classes. It ends on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/AgentJavaClasses.h"
#include "support/HostAgentCollector.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"

namespace {

// Answered by no int32 on the control channel.
constexpr int32_t kCommandCreateThreadDump = 13;

struct TimedCommand {
    int32_t code = 0;
    double afterSeconds = 0;
    bool sent = false;
    // Counted from the first registration of a Java agent instead of the first of any agent.
    bool java = false;
    // Sent once this file exists (and a Java agent registered) instead of after a time.
    std::string whenFile;
};

struct Settings {
    std::string library = QV_AGENT_CORE_LIBRARY;
    std::vector<int32_t> version = {7, 2, 0, 5};
    std::string pattern = "qvhostagent";
    std::string portFile;
    std::vector<TimedCommand> commands;
#ifdef QV_TEST_JAVA_CLASSES
    std::string javaClasses = QV_TEST_JAVA_CLASSES;
#else
    std::string javaClasses;
#endif
};

void usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s [--library PATH] [--version A.B.C.D] [--pattern TEXT] [--port-file PATH]\n"
        "          [--command CODE@SECONDS]... [--java-command CODE@SECONDS]... [--java-command-when "
        "CODE@FILE]...\n"
        "          [--java-classes DIR]\n"
        "  --library   the agent library served to launchers (default: the built libqvagentcore.so)\n"
        "  --version   the version the library is offered as (default 7.2.0.5)\n"
        "  --pattern   the process metric pattern sent to every agent (default 'qvhostagent',\n"
        "              empty for none)\n"
        "  --port-file the listening port is written there once the collector listens\n"
        "  --command   sends command CODE (for example 109, restart) SECONDS after the first\n"
        "              registration; may be given several times\n"
        "  --java-command the same, counted from the first registration of a Java agent (for example\n"
        "              13, a thread dump, whose records are printed; 22, a full heap dump, goes with a\n"
        "              garbage collection first, without strings and field values, and is summarised)\n"
        "  --java-command-when the same, sent once FILE exists (after a Java agent registered)\n"
        "  --java-classes the class path folder whose agent package is served to Java agents as their\n"
        "              agent classes (default: the build's Java test classes; empty for none)\n",
        program);
}

bool parseVersion(const std::string& text, std::vector<int32_t>& version) {
    std::vector<int32_t> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(start, end - start);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        parts.push_back(static_cast<int32_t>(std::stol(part)));
        start = end + 1;
    }
    if (parts.size() != 4) {
        return false;
    }
    version = parts;
    return true;
}

bool parseCommand(const std::string& text, TimedCommand& command) {
    const size_t at = text.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= text.size()) {
        return false;
    }
    char* end = nullptr;
    const long code = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + at || code < 0 || code > 100000) {
        return false;
    }
    const double seconds = std::strtod(text.c_str() + at + 1, &end);
    if (*end != '\0' || !(seconds >= 0) || seconds > 86400) {
        return false;
    }
    command.code = static_cast<int32_t>(code);
    command.afterSeconds = seconds;
    return true;
}

// 1: parsed, 0: help asked, -1: bad arguments.
int parseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: '%s' needs a value\n", argv[0], name.c_str());
            return -1;
        }
        const std::string value = argv[++i];
        if (name == "--library") {
            settings.library = value;
        } else if (name == "--version") {
            if (!parseVersion(value, settings.version)) {
                std::fprintf(stderr, "%s: bad version '%s'\n", argv[0], value.c_str());
                return -1;
            }
        } else if (name == "--pattern") {
            settings.pattern = value;
        } else if (name == "--java-classes") {
            settings.javaClasses = value;
        } else if (name == "--port-file") {
            settings.portFile = value;
        } else if (name == "--java-command-when") {
            TimedCommand command;
            command.java = true;
            const size_t at = value.find('@');
            char* end = nullptr;
            const long code = at != std::string::npos ? std::strtol(value.c_str(), &end, 10) : -1;
            if (at == std::string::npos || end != value.c_str() + at || code < 0 || code > 100000 ||
                at + 1 >= value.size()) {
                std::fprintf(stderr, "%s: bad command '%s' (CODE@FILE)\n", argv[0], value.c_str());
                return -1;
            }
            command.code = static_cast<int32_t>(code);
            command.whenFile = value.substr(at + 1);
            settings.commands.push_back(command);
        } else if (name == "--command" || name == "--java-command") {
            TimedCommand command;
            command.java = name == "--java-command";
            if (!parseCommand(value, command)) {
                std::fprintf(stderr, "%s: bad command '%s' (CODE@SECONDS)\n", argv[0], value.c_str());
                return -1;
            }
            settings.commands.push_back(command);
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], name.c_str());
            return -1;
        }
    }
    return 1;
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// Prints each line with the seconds since start (the collector's, so that the times in its lines agree).
class Printer {
public:
    explicit Printer(std::chrono::steady_clock::time_point start) : m_start(start) {}
    void print(const std::string& line) const {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        std::printf("[collector %7.2f s] %s\n", seconds, line.c_str());
        std::fflush(stdout);
    }

private:
    const std::chrono::steady_clock::time_point m_start;
};

int run(const Settings& settings) {
    const std::string library = testsupport::readFile(settings.library);
    if (library.empty()) {
        std::fprintf(stderr, "cannot read the agent library '%s'\n", settings.library.c_str());
        return 1;
    }
    testsupport::HostAgentCollector collector(library, settings.version, settings.pattern);
    const Printer printer(collector.startedAt());
    if (!settings.javaClasses.empty()) {
        testsupport::AgentClassesAnswer answer;
        answer.listA = testsupport::collectAgentJavaClasses(settings.javaClasses);
        collector.instrumentation().setAgentClasses(answer);
        printer.print("serving " + std::to_string(answer.listA.size()) +
                      " agent classes to Java agents from " + settings.javaClasses);
    }
    std::string version;
    for (size_t i = 0; i < settings.version.size(); ++i) {
        version += (i > 0 ? "." : "") + std::to_string(settings.version[i]);
    }
    printer.print("listening on 127.0.0.1:" + std::to_string(collector.port()));
    printer.print("serving " + settings.library + " (" + std::to_string(library.size()) +
                  " bytes) as version " + version + ", digest " +
                  hex(testsupport::BootstrapScript::md5(library)));
    if (!settings.portFile.empty()) {
        const std::string temporary = settings.portFile + ".tmp";
        if (!testsupport::writeFile(temporary, std::to_string(collector.port()) + "\n") ||
            std::rename(temporary.c_str(), settings.portFile.c_str()) != 0) {
            std::fprintf(stderr, "cannot write the port file '%s'\n", settings.portFile.c_str());
            std::remove(temporary.c_str());
            return 1;
        }
    }
    // The port file goes when the collector ends, so that whoever waits for it next never reads a port
    // nothing listens on.
    struct PortFile {
        const std::string& path;
        ~PortFile() {
            if (!path.empty()) {
                std::remove(path.c_str());
            }
        }
    } portFile{settings.portFile};

    std::vector<TimedCommand> commands = settings.commands;
    bool registered = false;
    bool javaRegistered = false;
    std::chrono::steady_clock::time_point firstRegistration;
    std::chrono::steady_clock::time_point firstJavaRegistration;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    const timespec slice = {0, 100 * 1000 * 1000};
    for (;;) {
        for (const std::string& line : collector.poll()) {
            printer.print(line);
        }
        if (!registered && collector.registrations() > 0) {
            registered = true;
            firstRegistration = std::chrono::steady_clock::now();
        }
        if (!javaRegistered && collector.javaRegistrations() > 0) {
            javaRegistered = true;
            firstJavaRegistration = std::chrono::steady_clock::now();
        }
        for (TimedCommand& command : commands) {
            const bool counting = command.java ? javaRegistered : registered;
            const auto since = command.java ? firstJavaRegistration : firstRegistration;
            const bool due = command.whenFile.empty()
                                 ? std::chrono::steady_clock::now() - since >=
                                       std::chrono::duration<double>(command.afterSeconds)
                                 : ::access(command.whenFile.c_str(), F_OK) == 0;
            if (counting && !command.sent && due) {
                printer.print("control: sending command " + std::to_string(command.code));
                if (command.code == testsupport::kCommandCreateExtendedMemoryDump) {
                    // Run the collector first; neither string contents nor primitive field values.
                    collector.sendCommand(command.code, 1,
                                          testsupport::WireWriter().int32(0).int32(0).bytes());
                } else if (command.code == kCommandCreateThreadDump) {
                    // The agent answers the thread dump command with the dump's channel only; the next
                    // command must not wait for an int32.
                    collector.sendCommand(command.code, 0, std::string(),
                                          [](testsupport::CollectorChannel&) { return std::string(); });
                } else {
                    collector.sendCommand(command.code);
                }
                command.sent = true;
            }
        }
        const int signo = sigtimedwait(&stopSignals, nullptr, &slice);
        if (signo == SIGTERM || signo == SIGINT) {
            printer.print(std::string("stopping on ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT"));
            break;
        }
    }
    collector.collector().stop();
    for (const std::string& line : collector.poll()) {
        printer.print(line);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int parsed = parseArguments(argc, argv, settings);
    if (parsed <= 0) {
        usage(argv[0]);
        return parsed == 0 ? 0 : 2;
    }
    // The stop signals are taken by the main loop only: blocked before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvfakecollector: %s\n", e.what());
        return 1;
    }
}
