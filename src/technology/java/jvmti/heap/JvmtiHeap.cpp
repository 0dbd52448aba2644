/*
 * Common ground of the JVMTI heap dumps, built around two JVMTI environments: the agent's, used
 * for memory blocks, collections and error names, and a second one opened per dump just for object
 * tags. A derived dump opens the tag environment, walks the heap through it and disposes of it
 * before sending. Pool, class array and client are released together by one cleanup routine, which
 * the destructor runs once more without an array.
 */
#include "technology/java/jvmti/heap/JvmtiHeap.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>

#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// An empty opener is replaced by one bound to the agent's JavaVM. With a null agent that opener
// holds a null VM and yields no environment, which openTags() reports as a failure.
JvmtiHeap::JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, EnvironmentOpener opener)
    : JavaHeap(agent, env),
      m_jvmti(jvmti),
      m_jni(env),
      m_classIdCounter(1),
      m_opener(opener ? std::move(opener) : vmEnvironments(agent != nullptr ? agent->getJavaVM() : nullptr)),
      m_tags(nullptr) {}

JvmtiHeap::~JvmtiHeap() {
    // disposeTags() still needs m_jvmti to name an error, so the pointer is cleared after it. From
    // then on deallocate() does nothing, so a derived class has to free its class array in its own
    // destructor, which runs before this one.
    disposeTags("JvmtiHeap::~JvmtiHeap()");
    m_jvmti = nullptr;
    cleanup(m_jni, nullptr, 0);
}

JvmtiHeap::EnvironmentOpener JvmtiHeap::vmEnvironments(JavaVM* vm) {
    return [vm]() -> jvmtiEnv* {
        void* env = nullptr;
        // GetEnv with a JVMTI version creates a new environment on each call, so tags set in one
        // are not seen in another.
        if (vm == nullptr || vm->GetEnv(&env, JVMTI_VERSION_1_0) != JNI_OK) {
            return nullptr;
        }
        return static_cast<jvmtiEnv*>(env);
    };
}

util::Log* JvmtiHeap::log() const {
    return getJavaAgent()->getLog();
}

int64_t JvmtiHeap::ticks() const {
    util::TimeProvider* provider = getJavaAgent()->getTimeProvider();
    return provider != nullptr ? provider->getTicks() : 0;
}

void JvmtiHeap::deallocate(void* block) {
    if (block == nullptr || m_jvmti == nullptr) {
        return;
    }
    const jvmtiError error = m_jvmti->Deallocate(static_cast<unsigned char*>(block));
    logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, "JvmtiHeap::deallocate(): Heap deallocate",
                  true);
}

void JvmtiHeap::deleteLocalRefs(JNIEnv* env, jobject* references, jint count) {
    if (env == nullptr || references == nullptr) {
        return;
    }
    for (jint i = 0; i < count; ++i) {
        if (references[i] != nullptr) {
            env->DeleteLocalRef(references[i]);
        }
    }
}

void JvmtiHeap::cleanup(JNIEnv* env, jclass* classes, jint count) {
    apr_pool_clear(getPool());
    if (classes != nullptr) {
        // The references go first, as they are read out of the array that the next call frees.
        deleteLocalRefs(env, reinterpret_cast<jobject*>(classes), count);
        deallocate(classes);
    }
    releaseClient();
}

void JvmtiHeap::runGarbageCollector(const char* owner) {
    log()->logFormatted(util::Log::kInfo, "Run Garbage Collector");
    const jvmtiError error = m_jvmti->ForceGarbageCollection();
    if (error != JVMTI_ERROR_NONE) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: Could not run the garbage collector", owner);
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, text, true);
    }
}

bool JvmtiHeap::openTags(const char* owner) {
    // m_tags holds one environment; overwriting one left from an earlier call would leak it.
    disposeTags(owner);
    jvmtiEnv* opened = nullptr;
    try {
        opened = m_opener ? m_opener() : nullptr;
    } catch (const std::exception& e) {
        log()->logFormatted(util::Log::kWarning, "%s: no JVMTI environment for the dump's tags: %s", owner,
                            e.what());
        return false;
    }
    if (opened == nullptr) {
        log()->logFormatted(util::Log::kWarning, "%s: no JVMTI environment for the dump's tags", owner);
        return false;
    }
    jvmtiCapabilities tagging;
    // Zeroed so that can_tag_objects is the only capability asked for.
    std::memset(&tagging, 0, sizeof tagging);
    tagging.can_tag_objects = 1;
    const jvmtiError error = opened->AddCapabilities(&tagging);
    if (error != JVMTI_ERROR_NONE) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: the dump's JVMTI environment cannot tag objects", owner);
        logJvmtiError(opened, log(), util::Log::kWarning, error, text, true);
        opened->DisposeEnvironment();
        return false;
    }
    m_tags = opened;
    return true;
}

void JvmtiHeap::disposeTags(const char* owner) {
    jvmtiEnv* tags = m_tags;
    if (tags == nullptr) {
        return;
    }
    // Cleared before the call, so a failed disposal is not tried again on the same environment.
    m_tags = nullptr;
    const jvmtiError error = tags->DisposeEnvironment();
    if (error != JVMTI_ERROR_NONE) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: the dump's JVMTI environment could not be disposed of", owner);
        // Named through the agent's environment: the dump's may be gone.
        logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, text, true);
    }
}

void JvmtiHeap::reserveLocalReferences(jint count) {
    if (m_jni == nullptr || count <= 0) {
        return;
    }
    // A failed call leaves an OutOfMemoryError pending, and most JNI functions must not be called
    // until it is cleared.
    if (m_jni->EnsureLocalCapacity(count) != JNI_OK) {
        // Only a hint to the VM: the references exist already.
        m_jni->ExceptionClear();
    }
}

JavaHeap::MemoryValues JvmtiHeap::readMemoryValues() {
    if (m_jni == nullptr) {
        return MemoryValues();
    }
    return getMemoryValues(m_jni);
}

void JvmtiHeap::warnOfJvmtiHeapWalk(util::Log* log, const char* owner) {
    static std::atomic<bool> warned{false};
    // exchange() returns the previous value, so just one caller logs, even when two threads arrive
    // together.
    if (!warned.exchange(true)) {
        log->logFormatted(
            util::Log::kWarning,
            "%s: the heap is dumped through JVMTI's heap functions, which can stop the VM for good "
            "while a thread is inside a JNI critical region",
            owner);
    }
}

int64_t JvmtiHeap::usedHeapBytes() {
    if (m_jni == nullptr) {
        return 0;
    }
    int64_t maxHeap = 0;
    int64_t totalHeap = 0;
    int64_t freeHeap = 0;
    getHeapUsageValues(m_jni, maxHeap, totalHeap, freeHeap);
    // A total of 512 with 200 free gives 312; a free value at or above the total gives 0 instead
    // of a negative size.
    return totalHeap > freeHeap ? totalHeap - freeHeap : 0;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
