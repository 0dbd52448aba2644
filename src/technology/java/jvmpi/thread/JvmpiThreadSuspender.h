#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "agent/thread/ThreadSuspender.h"
#include "util/LogHold.h"

namespace technology {
namespace java {
namespace jvmpi {

class JvmpiAgent;

namespace thread {

// Stops the other Java threads of a JVMPI virtual machine for a thread dump or a heap dump and lets them run
// again: one SuspendThreadList over the threads of the agent's thread list that the filter admits, one
// ResumeThreadList over those whose suspension succeeded. The thread of the caller's environment is never
// suspended. Threads whose suspension failed are neither recorded nor resumed.
//
// While the threads stand still, every line the dumping thread logs (the suspender's own and the dump's) is
// kept in memory and written once they run again: a standard error or a log file that takes no line then
// never holds the program's threads still.
//
// Threads: used by the dumping thread only, which holds "AgentThreadLock" exclusively, so the thread list
// does not change between suspendAll and resumeAll; both are called on that thread.
class JvmpiThreadSuspender : public agent::thread::ThreadSuspender {
public:
    // Threads of the group "system" that a dump leaves running: the collector's helpers (the beginning of the
    // name is compared) and the event writer.
    static constexpr const char* kSystemGroup = "system";
    static constexpr const char* kGcHelperPrefix = "GC Helper";
    static constexpr const char* kEventWriterName = "DG event write thread";

    // agent is not owned; caller is the environment of the calling thread; suspend is the flag the filter
    // gets.
    JvmpiThreadSuspender(JvmpiAgent* agent, JNIEnv* caller, bool suspend);
    // resumeAll; a failure is the severe line "JvmpiThreadSuspender::~JvmpiThreadSuspender() ... an
    // Exception occurred while resuming threads!".
    ~JvmpiThreadSuspender() override;

    // Suspends the listed threads but the caller's that the filter (null: every one) admits; nothing while a
    // suspension is in force. Without a thread admitted the count stays -1.
    void suspendAll(Filter filter) override;
    // Resumes what suspendAll suspended; the suspender is idle afterwards, also when it throws: a thread that
    // could not be resumed throws JvmpiError "Thread[%d] '%s' couldn't be resumed, behaviour of the SUD
    // might be compromised." (the first such thread) after the others were resumed.
    void resumeAll() override;

    bool getSuspendFlag() const { return m_suspend; }

    // The filter of the JVMPI dumps: with suspend clear no thread; with it set every thread but those of the
    // group "system" whose name begins with "GC Helper" or is "DG event write thread".
    static bool suspensionFilter(bool suspend, const char* name, const char* groupName);

private:
    // Ends the hold of the lines logged while the threads stood still and writes them.
    void writeHeldLines();

    JvmpiAgent* m_agent;
    JNIEnv* m_caller;
    bool m_suspend;
    // The environments suspended (room for the whole thread list) and a result per environment.
    std::vector<JNIEnv*> m_suspended;
    std::vector<jint> m_results;
    // The lines logged on the dumping thread from the suspension until the resumption, and their hold's
    // installation on that thread.
    util::LogHold m_heldLines;
    std::optional<util::LogHold::Scope> m_held;
};

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
