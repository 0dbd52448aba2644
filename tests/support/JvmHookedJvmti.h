#pragma once

// A JVMTI environment of a real VM with hooks: every function of JDK 17's table (but the variadic
// SetEventNotificationMode) is forwarded to the VM's environment, after the hook a test set for it, so that a
// real-VM test can look at the agent's state inside a VM call or hold the call back (until a condition
// holds), which a real VM does not do on demand. Functions the table of a later JDK added stay empty.
//
// Hooks run on the calling thread, before the call, outside any lock of this class; set them before the code
// under test runs and clear them (clearHooks) after it ended.

#include <jvmti.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace testsupport {

class HookedJvmti {
public:
    static constexpr const char* kStacksRead = "stacks read";
    static constexpr const char* kSuspensions = "suspensions";
    static constexpr const char* kSuspended = "suspended";

    explicit HookedJvmti(jvmtiEnv* real);
    HookedJvmti(const HookedJvmti&) = delete;
    HookedJvmti& operator=(const HookedJvmti&) = delete;

    // The environment to hand to the code under test.
    jvmtiEnv* env() { return &m_env; }
    jvmtiEnv* real() const { return m_real; }

    // The forwarding table: a test may put a function of its own in a slot, which answers in place of the VM
    // (it reaches the VM through real()), to make the VM's answers what a real VM gives only by chance.
    jvmtiInterface_1_& table() { return m_table; }

    // hook runs before every call of the function (its name in jvmti.h, e.g. "SuspendThread"); an unknown
    // name throws std::invalid_argument. Two names stand for more than one call: kStacksRead runs before a
    // read of threads' frames (GetAllStackTraces, GetThreadListStackTraces with frames, not one that asks for
    // the states alone), kSuspensions before SuspendThread and SuspendThreadList, kSuspended after either
    // returned.
    void onCall(const std::string& function, std::function<void()> hook);
    void clearHooks();

    // ---- used by the forwarding functions
    static HookedJvmti& of(jvmtiEnv* env);
    void before(int slot);

private:
    struct Env : _jvmtiEnv {
        HookedJvmti* owner;
    };

    Env m_env;
    jvmtiInterface_1_ m_table;
    jvmtiEnv* m_real;
    std::mutex m_mutex;
    std::map<int, std::function<void()>> m_hooks;
};

}  // namespace testsupport
