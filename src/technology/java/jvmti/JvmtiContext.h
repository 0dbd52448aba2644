#pragma once

#include <apr_pools.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/HashSet.h"

namespace util {
class Log;
class Mutex;
}  // namespace util

namespace technology {
namespace java {
namespace jvmti {

// Ids of the JVMTI failures that are reported only once per agent (JvmtiContext::logJvmtiErrorOnce). One id
// per message text, agent-wide: add new ones at the end and never reuse a number.
enum JvmtiMessageId : int32_t {
    kMessageClassLoaderToIdGetTag = 1,
    kMessageClassInfoGetClassLoader = 2,
    kMessageClassInfoGetTag = 3,
    kMessageClassInfoGetClassSignature = 4,
    kMessageClassLoaderTagGetClassLoader = 5,
    kMessageClassLoaderTagGetTag = 6,
    kMessageClassLoadSetTag = 7,
};

// The JVMTI agent's environment with the state that belongs to the environment rather than to one
// operation: the set of once-only messages already reported ("MessageIdMutex") and the VM vendor, read once
// and kept. The JVMTI agent owns one for its life; its logJvmtiErrorOnce and readVmVendor are these, and
// everything that needs the agent's environment (the loaded-class registry, the dumps) reaches it here.
//
// The environment is set once at load, before any other thread uses it; null until then.
class JvmtiContext {
public:
    static constexpr const char* kMessageIdMutexName = "MessageIdMutex";
    static constexpr const char* kVmVendorMutexName = "VmVendorMutex";
    static constexpr const char* kVmVendorProperty = "java.vm.vendor";

    // The pool is a child of parent.
    explicit JvmtiContext(apr_pool_t* parent, jvmtiEnv* env = nullptr);
    ~JvmtiContext();
    JvmtiContext(const JvmtiContext&) = delete;
    JvmtiContext& operator=(const JvmtiContext&) = delete;

    jvmtiEnv* getJvmtiEnv() const { return m_env.load(std::memory_order_acquire); }
    void setJvmtiEnv(jvmtiEnv* env) { m_env.store(env, std::memory_order_release); }

    // Code 0 gives false and logs nothing. Otherwise true; the failure is logged (logJvmtiError with this
    // environment) only the first time its message id comes here. The log call runs after "MessageIdMutex"
    // was released. Callers say in their text that the warning is reported only once.
    bool logJvmtiErrorOnce(util::Log* log, int32_t level, jint code, const char* text, int32_t messageId,
                           bool withName);

    // The VM's "java.vm.vendor", read from the environment at the first call that finds a value and kept for
    // the context's life; null when the VM has none (asked again at the next call). A JVMTI failure throws
    // JvmtiError "Error getting System Property java.vendor" (and the next call tries again). Threads that
    // call it together read the property once.
    const char* readVmVendor();

private:
    std::atomic<jvmtiEnv*> m_env;
    util::AprPool m_pool;
    std::unique_ptr<util::Mutex> m_messageIdMutex;
    util::HashSet<int32_t> m_messageIds;
    std::unique_ptr<util::Mutex> m_vmVendorMutex;
    // Heap copy (free), set once.
    std::atomic<char*> m_vmVendor;
};

}  // namespace jvmti
}  // namespace java
}  // namespace technology
