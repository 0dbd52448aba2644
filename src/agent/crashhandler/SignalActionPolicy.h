#pragma once

#include <cstdint>

namespace agent {
namespace crashhandler {

// What the crash handler does with each of its signals; implemented by the creator of the handler.
class SignalActionPolicy {
public:
    // Action codes.
    // The signal is not installed: its disposition stays as it is.
    static constexpr int32_t kActionNone = 0;
    // Report, then go on (a fault that would only recur ends the process instead).
    static constexpr int32_t kActionContinue = 2;
    // Report, then _exit(128 + signal).
    static constexpr int32_t kActionExit = 3;
    // Report, then the signal's default action (a core dump for the core-dumping signals) in the dump
    // directory.
    static constexpr int32_t kActionCoreDump = 4;
    // handleCustomAction, no report.
    static constexpr int32_t kActionCustom = 5;
    // Any other non-zero code catches the signal and drops it.

    virtual ~SignalActionPolicy() = default;
    // The action code of a signal, asked once when the handler installs it.
    virtual int32_t getSignalAction(int32_t signal) = 0;
    // Called inside the signal handler for a signal with kActionCustom: only async-signal-safe calls.
    virtual void handleCustomAction() = 0;
};

}  // namespace crashhandler
}  // namespace agent
