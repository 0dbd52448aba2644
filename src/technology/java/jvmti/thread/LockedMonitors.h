#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

namespace util {
class Log;
}

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// The monitors threads have locked as the VM's own lock records list them: the platform thread bean's locked
// monitors (java.lang.management.ThreadMXBean.getThreadInfo with lockedMonitors), one per monitorenter not
// left yet, which is what jcmd Thread.print prints as "locked" lines. The VM reads them at a safepoint and
// reallocates nothing, unlike JVMTI's GetOwnedMonitorInfo, whose escape barrier stops the thread at its next
// call into the VM while it may need a garbage collection: for a thread that may be inside a JNI critical
// region that stops the VM for good. A thread dump takes from here the monitors of such threads, and the
// entries of every owned monitor where it does not ask the VM for a monitor's usage (JVMTI 23 on, see
// JvmtiThread::asksMonitorUsage): JVMTI hands out the monitors a thread owns only once each.
//
// The bean is looked up and tried once (prepare) on the dump's thread before any thread is suspended, so that
// no class of it is loaded or initialized, and no lock of its factory taken, while a thread that may hold
// such a lock stands still. Its call makes objects, so a dump calls it only once the threads that may be
// inside a JNI critical region run again. A VM without the bean (a runtime image without java.management) or
// one whose bean fails cannot tell: that is logged once.
//
// Threads: used by the dump's thread only.
class LockedMonitors {
public:
    // A monitor a thread holds: its identity hash code, how many times the thread entered it, the class name of
    // its object (Class.getName, modified UTF-8).
    struct Monitor {
        int32_t m_hashCode = 0;
        int32_t m_entries = 0;
        std::string m_className;
    };

    // log is not owned (null: nothing is logged).
    explicit LockedMonitors(util::Log* log);
    // The global references stay unless release deleted them (a destructor has no JNI environment).
    ~LockedMonitors() = default;
    LockedMonitors(const LockedMonitors&) = delete;
    LockedMonitors& operator=(const LockedMonitors&) = delete;

    // Looks the bean up and reads the calling thread's monitors once; false when the VM cannot tell (then and
    // for good: it is not tried again).
    bool prepare(JNIEnv* env);
    // What a thread holds and waits for.
    struct Locks {
        // The monitors it holds, the most recently entered first.
        std::vector<Monitor> m_held;
        // The object it waits for (to enter its monitor, in Object.wait, or parked on it), when it waits for
        // one (m_entries 0).
        bool m_waits = false;
        Monitor m_waitedFor;
    };

    // For each thread (in that order) the monitors it holds, the most recently entered first: one call of the
    // bean for all of them. Empty lists when the VM cannot tell (read, when given, says whether it could; the
    // first failure is logged), or for a thread that ended.
    std::vector<std::vector<Monitor>> read(JNIEnv* env, const std::vector<jobject>& threads, bool* read = nullptr);
    // The same with what each waits for, the bean asked for at most maxDepth frames of each thread (its
    // monitors locked in deeper frames are left out).
    std::vector<Locks> readLocks(JNIEnv* env, const std::vector<jobject>& threads, jint maxDepth,
                                 bool* read = nullptr);
    // Deletes the global references.
    void release(JNIEnv* env);

    // The JVM signature of a class of that name ("java.lang.Object" is "Ljava/lang/Object;", an array's name is
    // its signature with slashes).
    static std::string signatureOf(const std::string& className);

private:
    // Logs the reason once and reads no more.
    void fail(JNIEnv* env, const char* what);
    // The locks of the threads into locks (one each); false when the bean failed. maxDepth 0: every frame.
    bool tally(JNIEnv* env, const std::vector<jobject>& threads, jint maxDepth, std::vector<Locks>& locks);
    // The hash code and class name of a LockInfo; false when the bean failed.
    bool describe(JNIEnv* env, jobject lock, Monitor& monitor);
    // Whether a Java exception is pending; it is cleared.
    bool thrown(JNIEnv* env);

    util::Log* m_log;
    // -1 failed, 0 not prepared, 1 ready.
    int m_state;
    bool m_readFailureLogged;
    jobject m_bean;
    jclass m_threadClass;
    jmethodID m_getId;
    jmethodID m_getThreadInfo;
    // getThreadInfo with a depth (null where the bean lacks it).
    jmethodID m_getThreadInfoToDepth;
    jmethodID m_getLockInfo;
    jmethodID m_getLockedMonitors;
    jmethodID m_getIdentityHashCode;
    jmethodID m_getClassName;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
