#pragma once

#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace technology {
namespace java {

class JavaAgent;

namespace jvmti {
namespace thread {

// Threads of the agent, attached to the VM as daemons of the agent's thread group, that take part in work the
// calling thread hands out: open lets every helper that is or becomes attached before close call the work,
// beside the caller, and the work takes its items until none is left. JvmtiThreadSuspender suspends the busy
// threads of a dump with them, each waiting for one thread.
//
// Starting many threads costs on a loaded machine (a thread that starts many one after the other is preempted
// between them; a new thread waits for a processor longer than one that wakes up): each helper starts a few
// more before it attaches, and after the work the helpers stay attached, idle, for a while (release), so that
// the next work of a series finds them ready; then they end and detach on their own. An attach makes the
// thread's Java object (which can need a collection), so no caller waits for a helper's attach: a helper that
// attaches late joins the work under way, or the next.
//
// No caller waits for a helper without a bound: close gives up on a helper that does not come back in time,
// which then finishes the work on its own later. So the work keeps alive what it uses (it holds it, not the
// caller's frame), and a helper that comes back late after the next work opened does not count for that one.
//
// Threads: ensure, open, close, runOnOne, release and stop on one thread at a time; the helpers are the
// crew's own.
class JvmtiHelperCrew {
public:
    // Helpers each helper starts before it attaches.
    static constexpr int32_t kStartedPerThread = 4;

    // agent is not owned; name is the helpers' thread name (a literal).
    JvmtiHelperCrew(JavaAgent* agent, const char* name);
    // stop.
    ~JvmtiHelperCrew();
    JvmtiHelperCrew(const JvmtiHelperCrew&) = delete;
    JvmtiHelperCrew& operator=(const JvmtiHelperCrew&) = delete;

    // Joins the helpers that ended and brings those alive up to count; the new ones start and attach
    // meanwhile. Lingering helpers serve again.
    void ensure(int32_t count);
    // Opens work: every helper that is or becomes attached before close calls it once, with its environment.
    void open(const std::function<void(JNIEnv*)>& work);
    // Waits up to bound until no helper works on the open work any more and closes it: false when one still
    // did then (it goes on with its own copy of the work).
    bool close(std::chrono::milliseconds bound);
    // Runs work on one of the attached helpers (a helper that comes after the first does nothing with it):
    // true once one has run it within bound; false at once without an attached helper, or when none ended
    // it in time.
    bool runOnOne(const std::function<void(JNIEnv*)>& work, std::chrono::milliseconds bound);
    // The helpers stay attached, idle, for linger, then end and detach on their own.
    void release(std::chrono::milliseconds linger);
    // Ends and joins every helper.
    void stop();
    int32_t attached() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Helper {
        std::thread m_thread;
        // Ended and detached: it may be joined.
        bool m_done = false;
    };

    // Starts up to kStartedPerThread of the helpers still to start (m_mutex held).
    void spawn();
    void helperBody(Helper* helper);
    // Attaches and works on the jobs until it is told to end or lingered.
    void serve();

    JavaAgent* m_agent;
    const char* m_name;

    // ---- under m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Helper> m_helpers;
    // Helpers still to start; started and not ended; attached and not ended.
    int32_t m_toStart;
    int32_t m_alive;
    int32_t m_attached;
    // The helpers end now.
    bool m_stop;
    // After the work: idle helpers end at m_lingerUntil.
    bool m_lingering;
    Clock::time_point m_lingerUntil;
    // The work under way: its generation, whether it is open, the helpers on it, the helpers done with it.
    uint64_t m_generation;
    bool m_jobOpen;
    int32_t m_working;
    int32_t m_finished;
    std::function<void(JNIEnv*)> m_work;
};

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
