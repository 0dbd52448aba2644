#include "technology/java/jvmti/heap/JvmtiHeap.h"

#include <exception>

#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

JvmtiHeap::JvmtiHeap(JavaAgent* agent, JNIEnv* env, jvmtiEnv* jvmti, agent::thread::ThreadSuspender* suspender,
                     agent::thread::ThreadSuspender::Filter filter)
    : JavaHeap(agent, env),
      m_jvmti(jvmti),
      m_jni(env),
      m_classIdCounter(1),
      m_suspender(suspender),
      m_filter(filter),
      m_threadsSuspended(false) {}

JvmtiHeap::~JvmtiHeap() {
    resumeThreads("JvmtiHeap::~JvmtiHeap()");
    m_jvmti = nullptr;
    cleanup(m_jni, nullptr, 0);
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
    logJvmtiError(m_jvmti, log(), util::Log::kWarning, error, "JvmtiHeap::deallocate(): Heap deallocate", true);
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

void JvmtiHeap::suspendThreads() {
    if (m_suspender == nullptr || m_threadsSuspended) {
        return;
    }
    // Marked first: a suspender that fails halfway has suspended some threads, and its resumeAll knows them.
    m_threadsSuspended = true;
    m_suspender->suspendAll(m_filter);
}

void JvmtiHeap::resumeThreads(const char* owner) {
    if (!m_threadsSuspended) {
        return;
    }
    m_threadsSuspended = false;
    try {
        m_suspender->resumeAll();
    } catch (const std::exception& e) {
        log()->logFormatted(util::Log::kWarning, "%s: resuming the threads failed: %s", owner, e.what());
    }
}

int32_t JvmtiHeap::clearClassDumpIds(jclass* classes, jint count, int32_t level, const char* text) {
    int32_t failed = 0;
    if (classes == nullptr || m_jvmti == nullptr) {
        return failed;
    }
    for (jint i = 0; i < count; ++i) {
        jlong tag = 0;
        if (classes[i] == nullptr || m_jvmti->GetTag(classes[i], &tag) != JVMTI_ERROR_NONE ||
            getTagSecondField(tag) == 0) {
            continue;
        }
        const jvmtiError error = m_jvmti->SetTag(classes[i], withTagSecondField(tag, 0));
        if (error != JVMTI_ERROR_NONE) {
            ++failed;
            logJvmtiError(m_jvmti, log(), level, error, text, true);
        }
    }
    return failed;
}

void JvmtiHeap::reserveLocalReferences(jint count) {
    if (m_jni == nullptr || count <= 0) {
        return;
    }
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

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
