/*
 * Holds the state tied to one JVMTI environment: which once-only messages have been reported and
 * the VM vendor text. The message ids and the vendor each have their own mutex, so a slow property
 * read does not hold up error reporting. Both methods fetch the environment through getJvmtiEnv at
 * the moment they need it.
 */
#include "technology/java/jvmti/JvmtiContext.h"

#include <cstdlib>

#include "technology/java/jvmti/JvmtiError.h"
#include "util/AutoLock.h"
#include "util/Mutex.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

constexpr const char* kPoolName = "JvmtiContext_memoryPool";
constexpr const char* kMessageIdPoolName = "JvmtiContext_messageIds";

}  // namespace

JvmtiContext::JvmtiContext(apr_pool_t* parent, jvmtiEnv* env)
    : m_env(env),
      m_pool(parent, kPoolName),
      m_messageIdMutex(new util::Mutex(m_pool.get(), kMessageIdMutexName)),
      m_messageIds(m_pool.get(), kMessageIdPoolName),
      m_vmVendorMutex(new util::Mutex(m_pool.get(), kVmVendorMutexName)),
      m_vmVendor(nullptr) {}

JvmtiContext::~JvmtiContext() {
    // The text is a malloc copy from getSystemPropertyJvmti, so it goes back with free, which
    // accepts null. Pointers returned by readVmVendor end here.
    std::free(m_vmVendor.load(std::memory_order_acquire));
}

bool JvmtiContext::logJvmtiErrorOnce(util::Log* log, int32_t level, jint code, const char* text,
                                     int32_t messageId, bool withName) {
    if (code == JVMTI_ERROR_NONE) {
        return false;
    }
    bool first = false;
    {
        util::AutoLock<util::Mutex> lock(m_messageIdMutex.get());
        first = m_messageIds.add(messageId);
    }
    if (first) {
        logJvmtiError(getJvmtiEnv(), log, level, code, text, withName);
    }
    return true;
}

const char* JvmtiContext::readVmVendor() {
    char* vendor = m_vmVendor.load(std::memory_order_acquire);
    if (vendor != nullptr) {
        return vendor;
    }
    util::AutoLock<util::Mutex> lock(m_vmVendorMutex.get());
    // Another thread may have stored the vendor while this one waited for the mutex; without this
    // second look its copy would be overwritten and leaked.
    vendor = m_vmVendor.load(std::memory_order_acquire);
    if (vendor != nullptr) {
        return vendor;
    }
    jvmtiEnv* env = getJvmtiEnv();
    try {
        vendor = getSystemPropertyJvmti(env, kVmVendorProperty);
    } catch (const JvmtiError& e) {
        throw JvmtiError(env, e.getErrorCode(), "Error getting System Property java.vendor");
    }
    // The release store pairs with the acquire load above, so a reader that skips the mutex sees
    // the finished text.
    m_vmVendor.store(vendor, std::memory_order_release);
    return vendor;
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
