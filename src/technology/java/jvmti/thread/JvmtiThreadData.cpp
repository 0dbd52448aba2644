#include "technology/java/jvmti/thread/JvmtiThreadData.h"

#include <cstdio>

#include "agent/BaseAgent.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

// Threads renamed in the process since it began.
std::atomic<uint64_t> g_renames{0};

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
    : agent::thread::ThreadData(agent, env, startTicks),
      m_thread(nullptr),
      m_jvmti(jvmti),
      m_ownsReference(true),
      m_renamesSeen(g_renames.load(std::memory_order_relaxed)) {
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

JvmtiThreadData::JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, int64_t startTicks,
                                 Borrowed)
    : agent::thread::ThreadData(agent, nullptr, startTicks),
      m_thread(thread),
      m_jvmti(jvmti),
      m_ownsReference(false),
      m_renamesSeen(g_renames.load(std::memory_order_relaxed)) {}

void JvmtiThreadData::threadRenamed() {
    g_renames.fetch_add(1, std::memory_order_relaxed);
}

bool JvmtiThreadData::isStale() const {
    return m_renamesSeen.load(std::memory_order_relaxed) != g_renames.load(std::memory_order_relaxed);
}

JvmtiThreadData::~JvmtiThreadData() {
    JNIEnv* env = getJniEnv();
    if (m_ownsReference && m_thread != nullptr && env != nullptr) {
        env->DeleteGlobalRef(m_thread);
    }
}

void JvmtiThreadData::copyTo(Facts& facts) const {
    facts.m_name = getName();
    facts.m_groupName = getGroupName();
    facts.m_priority = getPriority();
    facts.m_startTicks = getStartTicks();
}

JvmtiThreadData::Facts JvmtiThreadData::describe(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env,
                                                 jthread thread) {
    Facts facts;
    AutoJniLocalFrame frame(env, 16);
    {
        struct Registry {
            JavaAgent* agent;
            explicit Registry(JavaAgent* owner) : agent(owner) {
                if (agent != nullptr) {
                    agent->lockThreads();
                }
            }
            ~Registry() {
                if (agent != nullptr) {
                    agent->unlockThreads();
                }
            }
        } registry(agent);
        void* stored = nullptr;
        const jvmtiError error = jvmti->GetThreadLocalStorage(thread, &stored);
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(jvmti, error, "Error getting ThreadLocalStorage");
        }
        if (stored != nullptr) {
            JvmtiThreadData* record = static_cast<JvmtiThreadData*>(stored);
            record->loadThreadInfo();
            record->copyTo(facts);
            return facts;
        }
    }
    JvmtiThreadData own(agent, thread, jvmti, agent != nullptr ? agent->getStartTicks() : 0, Borrowed{});
    own.loadThreadInfo();
    own.copyTo(facts);
    return facts;
}

void JvmtiThreadData::loadThreadInfo() {
    util::Log* log = logOf(getAgent());
    const uint64_t renames = g_renames.load(std::memory_order_relaxed);
    const bool stale = m_renamesSeen.exchange(renames, std::memory_order_relaxed) != renames;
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
    setName(StandardUtf8Text(info.name).get());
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
            setGroupName(StandardUtf8Text(group.name).get());
            deallocate(m_jvmti, group.name);
        }
    }
    deallocate(m_jvmti, info.name);
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
