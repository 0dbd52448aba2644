#include "technology/java/jvmti/thread/JvmtiThreadData.h"

#include <cstdio>

#include "agent/BaseAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

util::Log* logOf(agent::BaseAgent* agent) {
    return agent != nullptr ? agent->getLog() : nullptr;
}

void deallocate(jvmtiEnv* jvmti, char* text) {
    if (text != nullptr) {
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    }
}

}  // namespace

JvmtiThreadData::JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env,
                                 int64_t startTicks)
    : agent::thread::ThreadData(agent, env, startTicks), m_thread(nullptr), m_jvmti(jvmti), m_stale(false) {
    if (env == nullptr || thread == nullptr) {
        return;
    }
    m_thread = static_cast<jthread>(env->NewGlobalRef(thread));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        util::Log::logTo(logOf(agent), util::Log::kWarning, "%s",
                         "An exception occurred while allocating memory for a new Thread");
    } else if (m_thread == nullptr) {
        util::Log::logTo(logOf(agent), util::Log::kWarning, "%s", "Not enough memory!");
    }
}

JvmtiThreadData::~JvmtiThreadData() {
    JNIEnv* env = getJniEnv();
    if (m_thread != nullptr && env != nullptr) {
        env->DeleteGlobalRef(m_thread);
    }
}

void JvmtiThreadData::loadThreadInfo() {
    util::Log* log = logOf(getAgent());
    const bool stale = m_stale.exchange(false, std::memory_order_relaxed);
    // The local references GetThreadInfo hands out (group, context loader) belong to the calling thread's
    // frame, which may be another thread's than the record's: the caller's local frame releases them.
    jvmtiThreadInfo info = {};
    const jvmtiError error = m_jvmti->GetThreadInfo(m_thread, &info);
    if (error != JVMTI_ERROR_NONE) {
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->log(util::Log::kWarning,
                     JvmtiError(m_jvmti, error, "Getting thread information failed").what());
        }
        setName(nullptr);
        setGroupName(nullptr);
        setPriority(-1);
        return;
    }
    setPriority(info.priority);
    setName(info.name);
    if (!isGroupKnown() || stale) {
        setGroupKnown(true);
        jvmtiThreadGroupInfo group = {};
        const jvmtiError groupError = info.thread_group != nullptr
                                          ? m_jvmti->GetThreadGroupInfo(info.thread_group, &group)
                                          : JVMTI_ERROR_INVALID_THREAD_GROUP;
        if (groupError != JVMTI_ERROR_NONE) {
            if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                jint state = 0;
                m_jvmti->GetThreadState(m_thread, &state);
                char message[512];
                std::snprintf(message, sizeof message,
                              "Getting thread group information for thread %s failed. (%d)",
                              info.name != nullptr ? info.name : "-", static_cast<int>(state));
                log->log(util::Log::kFine, JvmtiError(m_jvmti, groupError, message).what());
            }
            setGroupName(nullptr);
        } else {
            setGroupName(group.name);
            deallocate(m_jvmti, group.name);
        }
    }
    deallocate(m_jvmti, info.name);
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
