/*
 * Keeps one record per Java thread, holding a global reference of the thread, and a process-wide
 * registry that finds the records by hash code. A record enters the registry at the end of its
 * construction and leaves it at the start of its destruction, before its reference is deleted, so
 * startTicksOf can compare references under the lock alone. Renames touch no record: they raise a
 * shared counter, and a record whose own count differs reads its thread's group again at the next
 * loadThreadInfo.
 */
#include "technology/java/jvmti/thread/JvmtiThreadData.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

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

// The records that own a reference of their thread, by the thread's hash code. Never destroyed: records go
// on the VM's threads while the process ends.
struct Registry {
    std::mutex mutex;
    // A multimap, because two threads may have the same identity hash code; a match on the key
    // alone never identifies a thread.
    std::unordered_multimap<jint, JvmtiThreadData*> records;
};

Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

util::Log* logOf(agent::BaseAgent* agent) {
    return agent != nullptr ? agent->getLog() : nullptr;
}

void deallocate(jvmtiEnv* jvmti, char* text) {
    if (text != nullptr) {
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(text));
    }
}

}  // namespace

// The rename count is taken at construction, so a new record is not stale; its first group read is
// caused by isGroupKnown instead.
JvmtiThreadData::JvmtiThreadData(agent::BaseAgent* agent, jthread thread, jvmtiEnv* jvmti, JNIEnv* env,
                                 int64_t startTicks)
    : agent::thread::ThreadData(agent, env, startTicks),
      m_thread(nullptr),
      m_jvmti(jvmti),
      m_registered(false),
      m_hashCode(0),
      m_renamesSeen(g_renames.load(std::memory_order_relaxed)) {
    // Such a record has a null thread and is not registered, so the destructor has nothing to
    // undo.
    if (env == nullptr || thread == nullptr) {
        return;
    }
    // The reference passed in may be local to the calling frame, while the record outlives that
    // frame.
    m_thread = static_cast<jthread>(env->NewGlobalRef(thread));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        util::Log::logTo(logOf(agent), util::Log::kWarning, "%s",
                         "An exception occurred while allocating memory for a new Thread");
    } else if (m_thread == nullptr) {
        util::Log::logTo(logOf(agent), util::Log::kWarning, "%s", "Not enough memory!");
    } else if (jvmti != nullptr && jvmti->GetObjectHashCode(m_thread, &m_hashCode) == JVMTI_ERROR_NONE) {
        // The hash code was asked before the lock: a call into the VM may stop this thread.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.records.emplace(m_hashCode, this);
        m_registered = true;
    }
}

// Relaxed order is enough, since the counter publishes no other data. When it goes from 4 to 5,
// every record that saw 4 becomes stale at once.
void JvmtiThreadData::threadRenamed() {
    g_renames.fetch_add(1, std::memory_order_relaxed);
}

bool JvmtiThreadData::isStale() const {
    return m_renamesSeen.load(std::memory_order_relaxed) != g_renames.load(std::memory_order_relaxed);
}

JvmtiThreadData::~JvmtiThreadData() {
    if (m_registered) {
        // Out of the registry before the reference goes (and no call into the VM under its lock).
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto range = r.records.equal_range(m_hashCode);
        for (auto it = range.first; it != range.second; ++it) {
            // Compares the record itself, as the range may also hold records of other threads with
            // the same hash code.
            if (it->second == this) {
                r.records.erase(it);
                break;
            }
        }
    }
    JNIEnv* env = getJniEnv();
    if (m_thread != nullptr && env != nullptr) {
        env->DeleteGlobalRef(m_thread);
    }
}

void JvmtiThreadData::startTicksOf(JNIEnv* env, const std::vector<Lookup>& threads, int64_t fallback,
                                   std::vector<int64_t>& ticks) {
    // ticks[i] answers for threads[i]; a thread for which no record matches keeps the fallback.
    ticks.assign(threads.size(), fallback);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (size_t i = 0; i < threads.size(); ++i) {
        const auto range = r.records.equal_range(threads[i].m_hashCode);
        for (auto it = range.first; it != range.second; ++it) {
            // The record's reference is still valid here: its destructor must take this lock to
            // unregister before it deletes the reference.
            if (env->IsSameObject(it->second->m_thread, threads[i].m_thread)) {
                ticks[i] = it->second->getStartTicks();
                break;
            }
        }
    }
}

void JvmtiThreadData::loadThreadInfo() {
    util::Log* log = logOf(getAgent());
    // The count is read before the VM is asked, so a rename during the queries leaves the record
    // stale for the next call. With 4 seen and 5 counted, exchange returns 4 and stale is true.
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
        // Set before the query, so a group the VM could not give is not asked for again until a
        // thread is renamed.
        setGroupKnown(true);
        jvmtiThreadGroupInfo group = {};
        // With no group to ask about, an error code is put in its place and the failure branch
        // below handles both cases.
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
    // Freed only now, because the group failure message above still prints the name.
    deallocate(m_jvmti, info.name);
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
