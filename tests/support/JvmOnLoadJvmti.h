#pragma once

// A JVMTI environment made while the test binary's VM loaded, for tests of code that needs capabilities a
// running VM no longer gives (owned and contended monitors). The binary asks for it with the file-scope
//   static testsupport::JvmOptions g_onLoad({testsupport::kOnLoadJvmtiOption});
// and gets it from onLoadJvmti() (null when the VM did not load the agent library or refused its
// capabilities). The environment holds can_suspend, the monitor, local variable, CPU time, line number,
// source file and tagging capabilities the VM offers; its ThreadStart and ThreadEnd events call the hooks of
// setOnLoadThreadHooks (none at first), so that a test can keep per-thread records as an agent does.

#include <dlfcn.h>
#include <jvmti.h>

namespace testsupport {

constexpr const char* kOnLoadJvmtiOption = "-agentpath:" QV_TEST_JVMTI_ENV_LIBRARY;

inline jvmtiEnv* onLoadJvmti() {
    void* library = dlopen(QV_TEST_JVMTI_ENV_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    using Getter = jvmtiEnv* (*)();
    Getter getter = reinterpret_cast<Getter>(dlsym(library, "qvTestOnLoadJvmti"));
    jvmtiEnv* env = getter != nullptr ? getter() : nullptr;
    dlclose(library);
    return env;
}

// The ThreadStart and ThreadEnd hooks of the environment (null: none); a test clears them before it ends.
using OnLoadThreadHook = void(JNICALL*)(jvmtiEnv*, JNIEnv*, jthread);
inline bool setOnLoadThreadHooks(OnLoadThreadHook start, OnLoadThreadHook end) {
    void* library = dlopen(QV_TEST_JVMTI_ENV_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    using Setter = void (*)(OnLoadThreadHook, OnLoadThreadHook);
    Setter setter = reinterpret_cast<Setter>(dlsym(library, "qvTestSetThreadHooks"));
    if (setter != nullptr) {
        setter(start, end);
    }
    dlclose(library);
    return setter != nullptr;
}

}  // namespace testsupport
