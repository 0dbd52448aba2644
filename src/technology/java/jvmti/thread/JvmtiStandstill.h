#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/LogHold.h"

namespace util {
class Log;
}

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

// The time a dump holds the VM's threads still: from the moment its suspension goes in force until the
// threads run again, bounded as a whole. The suspending thread and the watchdog share it, so that one clock
// and one place end it: the watchdog gives it up at its deadline (began + bound), whatever the dump does
// meanwhile (one VM call that does not return, or thousands of short ones that add up), resuming every thread
// that stands still; the dumping thread ends it when it resumes them itself.
//
// Nothing the threads of the suspension do in between may wait outside the bound, and writing a log line can
// (a standard error nobody drains, a log file on a storage that hangs): they log into lines() (installed with
// util::LogHold::Scope), which the dumping thread writes once the threads run again (writeLines).
//
// A give-up resumes its threads through the owner's resume function with the owner's lock released; a thread
// that waits in vain for it to end resumes them once more (resumeOnceMore); the last of the two deletes the
// threads' references (the owner's forget function).
//
// Threads: everything but lines() and writeLines() under the owner's lock (the lock given to the calls that
// take one), which the owner also waits on with changed.
class JvmtiStandstill {
public:
    using Clock = std::chrono::steady_clock;
    // Resumes the threads, one result per thread; false (nothing resumed) without the environment it needs.
    using ResumeList = std::function<bool(JNIEnv*, const std::vector<jthread>&, std::vector<jvmtiError>&)>;
    // Deletes the threads' global references.
    using Forget = std::function<void(JNIEnv*, const std::vector<jthread>&)>;

    // changed is notified whenever a give-up begins or ends.
    JvmtiStandstill(util::Log* log, ResumeList resume, Forget forget, std::condition_variable& changed);
    JvmtiStandstill(const JvmtiStandstill&) = delete;
    JvmtiStandstill& operator=(const JvmtiStandstill&) = delete;

    // The suspension goes in force now, bounded by bound from now on; not given up. The threads are being
    // suspended until suspensionDone.
    void begin(std::chrono::milliseconds bound);
    // Every thread of the suspension stands still (or was left running).
    void suspensionDone() { m_suspending = false; }
    // A thread stands still now (the first one's moment is how long they stood still is counted from).
    void stood();
    // The threads run again: no longer in force.
    void end() { m_inForce = false; }

    bool inForce() const { return m_inForce; }
    bool givenUp() const { return m_givenUp; }
    // A give-up is resuming its threads now.
    bool givingUp() const { return m_givingUp; }
    // Whether a thread stood still yet.
    bool anyStood() const { return m_anyStood; }
    // When the watchdog gives the standstill up: at the bound, or at half of it while the threads are still
    // being suspended. A resumption waits for the suspensions under way (the VM lets none run beside them, on
    // 17 when a busy thread is not scheduled, from JVMTI 21 on always), so a suspension that takes half the
    // bound leaves the other half for that wait; and a dump whose suspension alone took that long would not
    // read its threads within the bound either.
    Clock::time_point deadline() const { return m_began + (m_suspending ? m_bound / 2 : m_bound); }
    std::chrono::milliseconds bound() const { return m_bound; }
    // Clears the given-up mark for the next suspension.
    void clearGivenUp() { m_givenUp = false; }
    // The threads were resumed (by the dumping thread): how long they stood still is kept.
    void resumed();
    // How long the threads of the last standstill stood still, from the first one's stop to their resumption
    // (by the dumping thread or by a give-up); 0 when none stood still.
    int64_t lastHeldMillis() const { return m_lastHeldMillis; }

    // Gives the standstill up: marks it given up, resumes threads (the lock released meanwhile), first then
    // last (the busy ones), each in one call, and logs how long the first and the last stood still at most
    // (from the first thread's stop to the end of their call); nothing when it was given up already. The
    // threads' references are deleted by the last one done with them.
    void giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock, std::vector<jthread> first,
                std::vector<jthread> last);
    // Threads whose suspension, asked for at asked, was under way when the standstill was given up were resumed
    // once it had ended (by the suspending thread): how long they stood still at most is logged and kept.
    void resumedLate(int count, Clock::time_point asked);
    // A give-up that did not end in time: its threads resumed once more here (the lock released meanwhile);
    // wait is how long was waited for it.
    void resumeOnceMore(JNIEnv* env, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);

    // The lines of the threads of the suspension, kept while the threads stand still.
    util::LogHold& lines() { return m_lines; }
    // Writes them (no lock held; may wait for the log's console or file).
    void writeLines() { m_lines.write(); }

private:
    // The threads a give-up resumes, shared by the watchdog and a thread that resumes them once more; the
    // last one deletes the references. m_users under the owner's lock.
    struct Resumption {
        // The first m_firstCount are resumed first.
        std::vector<jthread> m_threads;
        size_t m_firstCount = 0;
        int32_t m_users = 0;
    };
    void leave(JNIEnv* env, const std::shared_ptr<Resumption>& resumption, std::unique_lock<std::mutex>& lock);

    util::Log* m_log;
    ResumeList m_resume;
    Forget m_forget;
    std::condition_variable& m_changed;
    util::LogHold m_lines;

    // ---- under the owner's lock
    bool m_inForce = false;
    bool m_suspending = false;
    bool m_anyStood = false;
    bool m_givenUp = false;
    bool m_givingUp = false;
    Clock::time_point m_began;
    Clock::time_point m_firstStood;
    std::chrono::milliseconds m_bound{5000};
    int64_t m_lastHeldMillis = 0;
    std::shared_ptr<Resumption> m_resumption;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
