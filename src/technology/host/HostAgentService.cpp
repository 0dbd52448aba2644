#include "technology/host/HostAgentService.h"

#include "util/Version.h"

extern "C" {

QV_CORE_EXPORT int setBootstrapped(int a, int b, int c, int d) {
    util::setBootstrapVersion(a, b, c, d);
    return 0;
}

QV_CORE_EXPORT void setWaitConsumed(int64_t microseconds) {
    util::storeWaitConsumed(microseconds);
}

QV_CORE_EXPORT void setAgentCorePath(const char* path) {
    if (path == nullptr) {
        return;
    }
    try {
        util::storeAgentCorePath(path);
    } catch (...) {
        // Out of memory: the core path stays as it was and the other sources find the library.
    }
}

}  // extern "C"
