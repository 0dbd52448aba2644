#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {
class Log;
}

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// How many times threads entered the monitors they own, as the VM's own lock records count them: the platform
// thread bean's locked monitors (java.lang.management.ThreadMXBean.getThreadInfo with lockedMonitors), one
// per monitorenter that has not been left, which is what jcmd Thread.print prints as "locked" lines. A thread
// dump needs it where it does not ask the VM for a monitor's usage (JVMTI 23 on, see
// JvmtiThread::asksMonitorUsage): JVMTI hands out the monitors a thread owns only once each.
//
// The bean is looked up and tried once (prepare) on the dump's thread before any thread is suspended, so that
// no class of it is loaded or initialized, and no lock of its factory taken, while a thread that may hold
// such a lock stands still. Its call makes objects, so a dump counts only once the threads that may be inside
// a JNI critical region run again. A VM without the bean (a runtime image without java.management) or one
// whose bean fails cannot count: that is logged once and the dump sends 1 for every owned monitor.
//
// Threads: used by the dump's thread only.
class MonitorEntryCounter {
public:
    // log is not owned (null: nothing is logged).
    explicit MonitorEntryCounter(util::Log* log);
    // The global references stay unless release deleted them (a destructor has no JNI environment).
    ~MonitorEntryCounter() = default;
    MonitorEntryCounter(const MonitorEntryCounter&) = delete;
    MonitorEntryCounter& operator=(const MonitorEntryCounter&) = delete;

    // Looks the bean up and counts the calling thread's monitors once; false when the VM cannot count (then
    // and for good: it is not tried again).
    bool prepare(JNIEnv* env);
    // For each thread (in that order) its entries per monitor, by the monitor's identity hash code: one call
    // of the bean for all of them. Empty maps when the VM cannot count (counted, when given, says whether it
    // could; the first failure is logged), or for a thread that ended.
    std::vector<std::unordered_map<int32_t, int32_t>> count(JNIEnv* env, const std::vector<jobject>& threads,
                                                            bool* counted = nullptr);
    // Deletes the global references.
    void release(JNIEnv* env);

private:
    // Logs the reason once and counts no more.
    void fail(JNIEnv* env, const char* what);
    // The counts of the threads into counts (one map each); false when the bean failed.
    bool tally(JNIEnv* env, const std::vector<jobject>& threads,
               std::vector<std::unordered_map<int32_t, int32_t>>& counts);
    // Whether a Java exception is pending; it is cleared.
    bool thrown(JNIEnv* env);

    util::Log* m_log;
    // -1 failed, 0 not prepared, 1 ready.
    int m_state;
    bool m_countFailureLogged;
    jobject m_bean;
    jclass m_threadClass;
    jmethodID m_getId;
    jmethodID m_getThreadInfo;
    jmethodID m_getLockedMonitors;
    jmethodID m_getIdentityHashCode;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
