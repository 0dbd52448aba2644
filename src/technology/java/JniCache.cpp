/*
 * Chooses the cache for an agent and publishes class references into it without a lock.
 */
#include "technology/java/JniCache.h"

#include "technology/java/JavaAgent.h"

namespace technology {
namespace java {

JniCache& JniCache::of(JavaAgent* agent) {
    if (agent != nullptr) {
        return agent->getJniCache();
    }
    // The first caller creates it; initialisation of a local static is thread-safe in C++.
    static JniCache* processCache = new JniCache();  // its references live as long as the process
    return *processCache;
}

jclass JniCache::ClassEntry::publish(JNIEnv* env, jclass localClass) {
    jclass stored = get();
    if (stored != nullptr || localClass == nullptr) {
        return stored;
    }
    jclass global = static_cast<jclass>(env->NewGlobalRef(localClass));
    if (global == nullptr) {
        return nullptr;
    }
    // A failed exchange writes the winner's reference into stored, so both threads return the same
    // class.
    if (m_class.compare_exchange_strong(stored, global, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        return global;
    }
    env->DeleteGlobalRef(global);
    return stored;
}

}  // namespace java
}  // namespace technology
