/*
 * Asks the platform's thread bean over JNI which monitors each thread holds, how often it entered
 * them and what it waits for, and copies the Java answer into plain C++ structures. prepare has to
 * succeed first: it resolves the bean and its method IDs, makes a trial call and leaves m_state
 * ready, the only state in which readLocks touches the bean. Data then flows through tally, which
 * makes one bean call for the whole batch and has describe copy out each lock; read keeps just the
 * held monitors. A failure in prepare is final, while a failed read leaves the state ready.
 */
#include "technology/java/jvmti/thread/LockedMonitors.h"

#include <algorithm>

#include "technology/java/AutoJniLocalFrame.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// Makes no JNI call. Until prepare has run, readLocks answers with empty entries and logs nothing.
LockedMonitors::LockedMonitors(util::Log* log)
    : m_log(log),
      m_state(0),
      m_readFailureLogged(false),
      m_bean(nullptr),
      m_threadClass(nullptr),
      m_getId(nullptr),
      m_getThreadInfo(nullptr),
      m_getThreadInfoToDepth(nullptr),
      m_getLockInfo(nullptr),
      m_getLockedMonitors(nullptr),
      m_getIdentityHashCode(nullptr),
      m_getClassName(nullptr) {}

// "java.util.Map$Entry" becomes "Ljava/util/Map$Entry;". Array names already carry their own
// markers, so "[Ljava.lang.String;" only has its dots replaced and "[I" comes back unchanged. An
// empty name gives "L;".
std::string LockedMonitors::signatureOf(const std::string& className) {
    std::string signature = className;
    std::replace(signature.begin(), signature.end(), '.', '/');
    return !signature.empty() && signature[0] == '[' ? signature : "L" + signature + ";";
}

// The exception is gone afterwards, so a caller must act on the result at once: asking again
// answers false. Clearing matters because most JNI functions may not be called while an exception
// is pending.
bool LockedMonitors::thrown(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return false;
    }
    env->ExceptionClear();
    return true;
}

// An exception may still be pending here, because a null result in prepare short-circuits the
// thrown test beside it; it is therefore cleared first.
void LockedMonitors::fail(JNIEnv* env, const char* what) {
    thrown(env);
    if (m_state >= 0) {
        util::Log::logTo(m_log, util::Log::kWarning,
                         "Thread dumps cannot count the entries of owned monitors (they send 1) nor name the "
                         "monitors of threads in native code: the VM's thread bean cannot tell them (%s)",
                         what);
    }
    // This value survives release, which resets only a ready state, so prepare answers false from
    // now on without another lookup.
    m_state = -1;
    release(env);
}

bool LockedMonitors::prepare(JNIEnv* env) {
    // The outcome is remembered. Only a release after a success makes the next call look
    // everything up again.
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
    // From here each lookup runs only if the one before gave a result and left no exception, and
    // yields null otherwise. A break anywhere runs down to threadClass, so one test covers the
    // chain: without the ThreadInfo class, lockClass and threadClass are null too.
    jobject bean = getBean != nullptr && !thrown(env) ? env->CallStaticObjectMethod(factory, getBean) : nullptr;
    jclass beanClass =
        bean != nullptr && !thrown(env) ? env->FindClass("java/lang/management/ThreadMXBean") : nullptr;
    jclass infoClass =
        beanClass != nullptr && !thrown(env) ? env->FindClass("java/lang/management/ThreadInfo") : nullptr;
    jclass lockClass =
        infoClass != nullptr && !thrown(env) ? env->FindClass("java/lang/management/LockInfo") : nullptr;
    jclass threadClass = lockClass != nullptr && !thrown(env) ? env->FindClass("java/lang/Thread") : nullptr;
    if (threadClass == nullptr || thrown(env)) {
        fail(env, "no thread bean");
        return false;
    }
    // The method IDs are chained the same way, which makes m_getLockInfo, the last one, null if an
    // earlier lookup failed. IDs are not references: they need no deletion and stay valid while
    // their class is loaded.
    m_getId = env->GetMethodID(threadClass, "getId", "()J");
    m_getThreadInfo = m_getId != nullptr && !thrown(env)
                          ? env->GetMethodID(beanClass, "getThreadInfo", "([JZZ)[Ljava/lang/management/ThreadInfo;")
                          : nullptr;
    m_getLockedMonitors =
        m_getThreadInfo != nullptr && !thrown(env)
            ? env->GetMethodID(infoClass, "getLockedMonitors", "()[Ljava/lang/management/MonitorInfo;")
            : nullptr;
    m_getIdentityHashCode = m_getLockedMonitors != nullptr && !thrown(env)
                                ? env->GetMethodID(lockClass, "getIdentityHashCode", "()I")
                                : nullptr;
    m_getClassName = m_getIdentityHashCode != nullptr && !thrown(env)
                         ? env->GetMethodID(lockClass, "getClassName", "()Ljava/lang/String;")
                         : nullptr;
    m_getLockInfo = m_getClassName != nullptr && !thrown(env)
                        ? env->GetMethodID(infoClass, "getLockInfo", "()Ljava/lang/management/LockInfo;")
                        : nullptr;
    if (m_getLockInfo == nullptr || thrown(env)) {
        fail(env, "the thread bean lacks a method");
        return false;
    }
    // Only from Java 10 on.
    m_getThreadInfoToDepth =
        env->GetMethodID(beanClass, "getThreadInfo", "([JZZI)[Ljava/lang/management/ThreadInfo;");
    // A missing overload raises NoSuchMethodError, which has to be cleared before the next JNI
    // call. It is no failure here, since tally falls back to m_getThreadInfo.
    if (thrown(env)) {
        m_getThreadInfoToDepth = nullptr;
    }
    // bean and threadClass are local references, which end with the native call at the latest,
    // while later dumps still need both objects. If only one global reference can be made, fail
    // deletes it again.
    m_bean = env->NewGlobalRef(bean);
    m_threadClass = static_cast<jclass>(env->NewGlobalRef(threadClass));
    if (m_bean == nullptr || m_threadClass == nullptr) {
        fail(env, "no memory");
        return false;
    }
    m_state = 1;
    // Once now, while no thread stands still: the bean's answer runs Java code that is loaded, initialized and
    // linked at its first use (the records of a monitor a thread holds, and of the lock it waits for), which
    // takes locks that a suspended thread may hold. For this thread alone, holding a monitor: a call for every
    // thread is a stop of the VM as long as a dump's (seconds for ten thousand threads).
    jlong self = 0;
    jobject current = nullptr;
    jmethodID currentThread = env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    if (currentThread != nullptr && !thrown(env)) {
        current = env->CallStaticObjectMethod(threadClass, currentThread);
    }
    if (current == nullptr || thrown(env)) {
        fail(env, "no current thread");
        return false;
    }
    self = env->CallNonvirtualLongMethod(current, threadClass, m_getId);
    // When getId threw, no array is requested and the null takes the same failure path.
    jlongArray ids = !thrown(env) ? env->NewLongArray(1) : nullptr;
    if (ids == nullptr || thrown(env)) {
        fail(env, "the thread bean failed");
        return false;
    }
    env->SetLongArrayRegion(ids, 0, 1, &self);
    // A monitor of its own, which no other thread can hold.
    jclass objectClass = env->FindClass("java/lang/Object");
    jobject held = objectClass != nullptr && !thrown(env) ? env->AllocObject(objectClass) : nullptr;
    // Entering the monitor is the last condition tested, so the failure paths up to here have no
    // monitor to leave.
    if (held == nullptr || thrown(env) || env->MonitorEnter(held) != JNI_OK) {
        fail(env, "no monitor");
        return false;
    }
    // The flags ask for locked monitors but not for ownable synchronizers such as ReentrantLock.
    // The answer itself is dropped; what counts is that one came.
    jobject infos = env->CallObjectMethod(m_bean, m_getThreadInfo, ids, JNI_TRUE, JNI_FALSE);
    bool failed = infos == nullptr || thrown(env);
    // tally may choose either overload, so the one with a depth is tried as well where it exists.
    if (!failed && m_getThreadInfoToDepth != nullptr) {
        infos = env->CallObjectMethod(m_bean, m_getThreadInfoToDepth, ids, JNI_TRUE, JNI_FALSE, 1);
        failed = infos == nullptr || thrown(env);
    }
    // Left before the result is examined, so that success and failure both give the monitor back.
    // MonitorExit is one of the JNI functions allowed while an exception is pending, as it may be
    // when infos is null.
    env->MonitorExit(held);
    if (failed) {
        fail(env, "the thread bean failed");
        return false;
    }
    return true;
}

std::vector<std::vector<LockedMonitors::Monitor>> LockedMonitors::read(JNIEnv* env,
                                                                     const std::vector<jobject>& threads,
                                                                     bool* read) {
    std::vector<Locks> locks = readLocks(env, threads, 0, read);
    std::vector<std::vector<Monitor>> monitors(locks.size());
    for (size_t i = 0; i < locks.size(); ++i) {
        // Swapping hands the list over without copying its class names; locks is discarded
        // afterwards.
        monitors[i].swap(locks[i].m_held);
    }
    return monitors;
}

std::vector<LockedMonitors::Locks> LockedMonitors::readLocks(JNIEnv* env, const std::vector<jobject>& threads,
                                                             jint maxDepth, bool* read) {
    std::vector<Locks> locks(threads.size());
    // The state is tested first because tally uses m_bean and the method IDs unchecked. An empty
    // thread list is a success without a bean call.
    const bool done = m_state == 1 && (threads.empty() || tally(env, threads, maxDepth, locks));
    if (!done) {
        // tally may have filled some threads before it failed. If the third of five fails, all
        // five are returned empty, not two of them filled.
        locks.assign(threads.size(), Locks());
        // A failed prepare has already logged its reason. The state stays 1 here, so the next read
        // tries the bean again, but silently.
        if (m_state == 1 && !m_readFailureLogged) {
            m_readFailureLogged = true;
            util::Log::logTo(m_log, util::Log::kWarning, "%s",
                             "Thread dump: the VM's thread bean did not tell the monitors threads hold; the "
                             "entries of owned monitors are sent as 1 and the monitors of threads in native code "
                             "are left out");
        }
    }
    if (read != nullptr) {
        *read = done;
    }
    return locks;
}

// Leaves a pending exception for tally to clear. On false the hash code may be set without its
// name; m_entries is left to the caller.
bool LockedMonitors::describe(JNIEnv* env, jobject lock, Monitor& monitor) {
    monitor.m_hashCode = env->CallIntMethod(lock, m_getIdentityHashCode);
    if (env->ExceptionCheck()) {
        return false;
    }
    auto* name = static_cast<jstring>(env->CallObjectMethod(lock, m_getClassName));
    if (env->ExceptionCheck()) {
        return false;
    }
    // tally passes the same Monitor repeatedly, so without this a null name would keep the class
    // name of the previous lock.
    monitor.m_className.clear();
    if (name != nullptr) {
        const char* chars = env->GetStringUTFChars(name, nullptr);
        if (chars == nullptr) {
            env->DeleteLocalRef(name);
            return false;
        }
        monitor.m_className = chars;
        env->ReleaseStringUTFChars(name, chars);
        env->DeleteLocalRef(name);
    }
    return true;
}

// locks must already have one element per thread, as results are stored by index. On false the
// elements written so far stay, and readLocks discards them.
bool LockedMonitors::tally(JNIEnv* env, const std::vector<jobject>& threads, jint maxDepth,
                           std::vector<Locks>& locks) {
    AutoJniLocalFrame frame(env, 16);
    // A failure (a Java exception of the bean, no memory) leaves the monitors unknown.
    const auto failed = [&] {
        thrown(env);
        return false;
    };
    const jsize size = static_cast<jsize>(threads.size());
    std::vector<jlong> ids(threads.size());
    for (size_t i = 0; i < threads.size(); ++i) {
        // Thread's own getId: the bean knows a thread by it, whatever a subclass answers.
        ids[i] = env->CallNonvirtualLongMethod(threads[i], m_threadClass, m_getId);
        // Tested for each thread, because the next getId may not be called with an exception
        // pending.
        if (env->ExceptionCheck()) {
            return failed();
        }
    }
    jlongArray idArray = env->NewLongArray(size);
    if (idArray == nullptr || env->ExceptionCheck()) {
        return failed();
    }
    env->SetLongArrayRegion(idArray, 0, size, ids.data());
    // The depth applies only where the bean has that overload. Otherwise every frame is read, so a
    // maxDepth of 1 can then also bring monitors locked in deeper frames.
    auto* infos = static_cast<jobjectArray>(
        maxDepth > 0 && m_getThreadInfoToDepth != nullptr
            ? env->CallObjectMethod(m_bean, m_getThreadInfoToDepth, idArray, JNI_TRUE, JNI_FALSE, maxDepth)
            : env->CallObjectMethod(m_bean, m_getThreadInfo, idArray, JNI_TRUE, JNI_FALSE));
    if (infos == nullptr || env->ExceptionCheck()) {
        return failed();
    }
    // Answer i belongs to ids[i]; the smaller length keeps i inside both infos and locks.
    const jsize answered = std::min(env->GetArrayLength(infos), size);
    Monitor described;
    for (jsize i = 0; i < answered; ++i) {
        jobject info = env->GetObjectArrayElement(infos, i);
        // The bean gives null for a thread that is not alive; its Locks keep their defaults,
        // nothing held and not waiting.
        if (info == nullptr) {
            continue;
        }
        Locks& thread = locks[static_cast<size_t>(i)];
        jobject waitedFor = env->CallObjectMethod(info, m_getLockInfo);
        if (env->ExceptionCheck()) {
            return failed();
        }
        // Null means the thread waits for no object. m_waits is set only once the description is
        // complete.
        if (waitedFor != nullptr) {
            if (!describe(env, waitedFor, thread.m_waitedFor)) {
                return failed();
            }
            thread.m_waits = true;
            env->DeleteLocalRef(waitedFor);
        }
        auto* locked = static_cast<jobjectArray>(env->CallObjectMethod(info, m_getLockedMonitors));
        if (env->ExceptionCheck()) {
            return failed();
        }
        std::vector<Monitor>& held = thread.m_held;
        const jsize length = locked != nullptr ? env->GetArrayLength(locked) : 0;
        // The array has one element per entry, so repeats are folded by hash code in order of
        // first appearance: 7, 9, 7 gives 7 with 2 entries, then 9 with 1.
        for (jsize m = 0; m < length; ++m) {
            jobject monitor = env->GetObjectArrayElement(locked, m);
            if (monitor == nullptr) {
                continue;
            }
            const bool told = describe(env, monitor, described);
            env->DeleteLocalRef(monitor);
            if (!told) {
                return failed();
            }
            auto known = std::find_if(held.begin(), held.end(), [&described](const Monitor& other) {
                return other.m_hashCode == described.m_hashCode;
            });
            if (known == held.end()) {
                // Starts at 0 because the increment below serves new and known monitors alike.
                // push_back may move the storage, so known is taken afresh from the vector.
                held.push_back(described);
                held.back().m_entries = 0;
                known = held.end() - 1;
            }
            ++known->m_entries;
        }
        // Deleted for each thread, so that live local references do not grow with the number of
        // threads.
        env->DeleteLocalRef(locked);
        env->DeleteLocalRef(info);
    }
    return true;
}

// Without an environment nothing can be deleted, so the references and the state stay as they are.
void LockedMonitors::release(JNIEnv* env) {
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
    // A later prepare can then start over with new references; a failed state is kept.
    if (m_state == 1) {
        m_state = 0;
    }
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
