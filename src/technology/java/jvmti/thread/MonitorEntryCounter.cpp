/*
 * Counts how often each thread entered each monitor it holds, by adding up the lock records that
 * the platform's thread bean returns over JNI. prepare must succeed before count can give numbers:
 * it resolves the bean and its method IDs, keeps two global references and runs tally once on the
 * calling thread. count then passes its batch to the same tally and replaces a partial result with
 * empty maps. m_state ties them together: a failed prepare is final, a failed count is not, and
 * release takes a ready object back to its unprepared state.
 */
#include "technology/java/jvmti/thread/MonitorEntryCounter.h"

#include <algorithm>

#include "technology/java/AutoJniLocalFrame.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// Touches no JNI. A count before prepare returns empty maps, sets counted to false and logs
// nothing.
MonitorEntryCounter::MonitorEntryCounter(util::Log* log)
    : m_log(log),
      m_state(0),
      m_countFailureLogged(false),
      m_bean(nullptr),
      m_threadClass(nullptr),
      m_getId(nullptr),
      m_getThreadInfo(nullptr),
      m_getLockedMonitors(nullptr),
      m_getIdentityHashCode(nullptr) {}

// Consumes the exception, so a second call in a row answers false. Most JNI functions may not run
// until it is cleared.
bool MonitorEntryCounter::thrown(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionClear();
    return true;
}

// Clears first, since prepare can arrive here with the exception of a null result still pending.
void MonitorEntryCounter::fail(JNIEnv* env, const char* what) {
    thrown(env);
    if (m_state >= 0) {
        util::Log::logTo(m_log, util::Log::kWarning,
                         "Thread dumps send the entry count 1 for every owned monitor: the VM's thread bean "
                         "cannot count them (%s)",
                         what);
    }
    // release resets only a ready state, so -1 lasts and prepare does not try again.
    m_state = -1;
    release(env);
}

bool MonitorEntryCounter::prepare(JNIEnv* env) {
    if (m_state != 0) {
        return m_state == 1;
    }
    AutoJniLocalFrame frame(env, 16);
    jclass factory = env->FindClass("java/lang/management/ManagementFactory");
    if (factory == nullptr || thrown(env)) {
        fail(env, "no java.lang.management.ManagementFactory");
        return false;
    }
    jmethodID getBean =
        env->GetStaticMethodID(factory, "getThreadMXBean", "()Ljava/lang/management/ThreadMXBean;");
    // Each lookup depends on the one before and yields null once the chain is broken, so the test
    // of threadClass below stands for all of them.
    jobject bean = getBean != nullptr && !thrown(env) ? env->CallStaticObjectMethod(factory, getBean) : nullptr;
    jclass beanClass = bean != nullptr && !thrown(env) ? env->FindClass("java/lang/management/ThreadMXBean")
                                                        : nullptr;
    jclass infoClass = beanClass != nullptr && !thrown(env) ? env->FindClass("java/lang/management/ThreadInfo")
                                                             : nullptr;
    jclass lockClass = infoClass != nullptr && !thrown(env) ? env->FindClass("java/lang/management/LockInfo")
                                                             : nullptr;
    jclass threadClass = lockClass != nullptr && !thrown(env) ? env->FindClass("java/lang/Thread") : nullptr;
    if (threadClass == nullptr || thrown(env)) {
        fail(env, "no thread bean");
        return false;
    }
    // Chained like the classes: m_getIdentityHashCode comes last and is null if an earlier method
    // was not found.
    m_getId = env->GetMethodID(threadClass, "getId", "()J");
    m_getThreadInfo =
        m_getId != nullptr && !thrown(env)
            ? env->GetMethodID(beanClass, "getThreadInfo", "([JZZ)[Ljava/lang/management/ThreadInfo;")
            : nullptr;
    m_getLockedMonitors = m_getThreadInfo != nullptr && !thrown(env)
                              ? env->GetMethodID(infoClass, "getLockedMonitors",
                                                 "()[Ljava/lang/management/MonitorInfo;")
                              : nullptr;
    m_getIdentityHashCode = m_getLockedMonitors != nullptr && !thrown(env)
                                ? env->GetMethodID(lockClass, "getIdentityHashCode", "()I")
                                : nullptr;
    if (m_getIdentityHashCode == nullptr || thrown(env)) {
        fail(env, "the thread bean lacks a method");
        return false;
    }
    // The local references do not outlive the native call, but tally needs both objects in later
    // dumps.
    m_bean = env->NewGlobalRef(bean);
    m_threadClass = static_cast<jclass>(env->NewGlobalRef(threadClass));
    if (m_bean == nullptr || m_threadClass == nullptr) {
        fail(env, "no memory");
        return false;
    }
    // The lookup is complete, but a failure in the trial below still turns this into -1 through
    // fail, which also deletes the global references.
    m_state = 1;
    // Once for the calling thread, so that what the bean's answer needs is loaded and initialized now.
    jmethodID currentThread = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    jobject self = currentThread != nullptr && !thrown(env) ? env->CallStaticObjectMethod(threadClass, currentThread)
                                                             : nullptr;
    if (self == nullptr || thrown(env)) {
        fail(env, "no current thread");
        return false;
    }
    // One map for the one thread, because tally writes by index and does not resize. The numbers
    // are thrown away.
    std::vector<std::unordered_map<int32_t, int32_t>> counts(1);
    // Needs m_bean, m_threadClass and all the method IDs, so it can only come after they are set.
    if (!tally(env, {self}, counts)) {
        fail(env, "the thread bean failed");
        return false;
    }
    return true;
}

std::vector<std::unordered_map<int32_t, int32_t>> MonitorEntryCounter::count(JNIEnv* env,
                                                                             const std::vector<jobject>& threads,
                                                                             bool* counted) {
    std::vector<std::unordered_map<int32_t, int32_t>> counts(threads.size());
    // Testing the state first keeps tally from using a null bean. No threads counts as done
    // without a bean call.
    bool done = m_state == 1 && (threads.empty() || tally(env, threads, counts));
    if (!done) {
        // Drops the maps filled before the failure, so a caller gets either the whole answer or
        // only empty maps.
        counts.assign(threads.size(), {});
        // The state stays ready, so a later count tries again; the flag keeps repeated failures
        // from logging each time.
        if (m_state == 1 && !m_countFailureLogged) {
            m_countFailureLogged = true;
            util::Log::logTo(m_log, util::Log::kWarning, "%s",
                             "Thread dump: the VM's thread bean did not count the entries of the owned monitors; "
                             "they are sent as 1");
        }
    }
    if (counted != nullptr) {
        *counted = done;
    }
    return counts;
}

// counts must hold a map for each thread on entry. Entries are added to what the maps contain, so
// they have to start empty for the totals to be right.
bool MonitorEntryCounter::tally(JNIEnv* env, const std::vector<jobject>& threads,
                                std::vector<std::unordered_map<int32_t, int32_t>>& counts) {
    AutoJniLocalFrame frame(env, 16);
    // A failure (a Java exception of the bean, no memory) leaves the counts unknown.
    const auto failed = [&] {
        thrown(env);
        return false;
    };
    const jsize size = static_cast<jsize>(threads.size());
    std::vector<jlong> ids(threads.size());
    for (size_t i = 0; i < threads.size(); ++i) {
        // Thread's own getId: the bean knows a thread by it, whatever a subclass answers.
        ids[i] = env->CallNonvirtualLongMethod(threads[i], m_threadClass, m_getId);
        // Has to be tested before the next thread's getId, which may not be called with an
        // exception pending.
        if (env->ExceptionCheck()) {
            return failed();
        }
    }
    jlongArray idArray = env->NewLongArray(size);
    if (idArray == nullptr || env->ExceptionCheck()) {
        return failed();
    }
    env->SetLongArrayRegion(idArray, 0, size, ids.data());
    // One call covers the whole batch. It asks for locked monitors and leaves out ownable
    // synchronizers such as ReentrantLock.
    auto* infos = static_cast<jobjectArray>(env->CallObjectMethod(m_bean, m_getThreadInfo, idArray, JNI_TRUE,
                                                                  JNI_FALSE));
    if (infos == nullptr || env->ExceptionCheck()) {
        return failed();
    }
    // Limits i to what both the answer and counts can be indexed with; position i stands for the
    // same thread in each.
    const jsize answered = std::min(env->GetArrayLength(infos), size);
    for (jsize i = 0; i < answered; ++i) {
        jobject info = env->GetObjectArrayElement(infos, i);
        // A thread that is not alive has a null entry, and its map stays empty.
        if (info == nullptr) {
            continue;
        }
        auto* monitors = static_cast<jobjectArray>(env->CallObjectMethod(info, m_getLockedMonitors));
        if (env->ExceptionCheck()) {
            return failed();
        }
        const jsize length = monitors != nullptr ? env->GetArrayLength(monitors) : 0;
        for (jsize m = 0; m < length; ++m) {
            jobject monitor = env->GetObjectArrayElement(monitors, m);
            if (monitor == nullptr) {
                continue;
            }
            const jint hashCode = env->CallIntMethod(monitor, m_getIdentityHashCode);
            // Deleted before the exception test, which JNI allows, so the reference is dropped on
            // both paths.
            env->DeleteLocalRef(monitor);
            if (env->ExceptionCheck()) {
                return failed();
            }
            // A missing key starts at 0, so a monitor with hash code 5 that is listed three times
            // ends as 5 with count 3.
            ++counts[static_cast<size_t>(i)][hashCode];
        }
        // Freed on each pass, so a dump of many threads does not pile up local references.
        env->DeleteLocalRef(monitors);
        env->DeleteLocalRef(info);
    }
    return true;
}

// A null environment leaves the references and the state untouched, as deleting needs JNI.
void MonitorEntryCounter::release(JNIEnv* env) {
    if (env == nullptr) {
        return;
    }
    if (m_bean != nullptr) {
        env->DeleteGlobalRef(m_bean);
        m_bean = nullptr;
    }
    if (m_threadClass != nullptr) {
        env->DeleteGlobalRef(m_threadClass);
        m_threadClass = nullptr;
    }
    // Allows a new prepare after a success, while -1 remains final.
    if (m_state == 1) {
        m_state = 0;
    }
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
