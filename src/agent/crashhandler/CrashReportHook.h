#pragma once

namespace util {
class Log;
}

namespace agent {
namespace crashhandler {

// Adds to every crash report; implemented by the creator of the handler. writeReport runs inside the signal
// handler of the crashing thread, after the stack trace and the memory map: only async-signal-safe calls
// (no allocation, no stdio, no lock another thread may hold; write(2) to a descriptor opened before).
class CrashReportHook {
public:
    virtual ~CrashReportHook() = default;
    // log: the handler's log, possibly null.
    virtual void writeReport(util::Log* log) = 0;
};

}  // namespace crashhandler
}  // namespace agent
