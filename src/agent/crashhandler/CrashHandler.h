#pragma once

namespace agent {
namespace crashhandler {

// The base of the process's crash handlers; a handler is active from its construction to its destruction.
class CrashHandler {
public:
    CrashHandler() = default;
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;
    virtual ~CrashHandler() = default;
};

}  // namespace crashhandler
}  // namespace agent
