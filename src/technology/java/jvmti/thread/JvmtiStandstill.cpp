/*
 * Times how long a set of suspended threads stands still and resumes them when that lasts too
 * long. begin() starts the clock, stood() fixes the moment the first thread stopped, and either
 * resumed() or giveUp() turns that moment into the held time kept. giveUp() and resumeOnceMore()
 * drop the caller's lock around the VM calls and the logging, and return with it held again. Both
 * work on one shared, counted Resumption, so the thread references outlive whichever of the two
 * finishes first.
 */
#include "technology/java/jvmti/thread/JvmtiStandstill.h"

#include <algorithm>
#include <utility>

#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

long long millisOf(JvmtiStandstill::Clock::duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

JvmtiStandstill::JvmtiStandstill(util::Log* log, ResumeList resume, Forget forget,
                                 std::condition_variable& changed)
    : m_log(log), m_resume(std::move(resume)), m_forget(std::move(forget)), m_changed(changed) {}

void JvmtiStandstill::begin(std::chrono::milliseconds bound) {
    m_inForce = true;
    m_suspending = true;
    m_anyStood = false;
    m_givenUp = false;
    m_began = Clock::now();
    m_firstStood = m_began;
    m_lastHeldMillis = 0;
    // A bound of zero or less becomes 1 ms. With 5000 ms, deadline() lies 2500 ms after m_began
    // while m_suspending is set and 5000 ms after it once suspensionDone() was called.
    m_bound = bound < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : bound;
}

void JvmtiStandstill::resumed() {
    // After a give-up the held time comes from giveUp() or resumedLate(); a later call here must
    // not overwrite it with a longer, wrong span.
    if (!m_givenUp) {
        m_lastHeldMillis = m_anyStood ? millisOf(Clock::now() - m_firstStood) : 0;
    }
}

void JvmtiStandstill::stood() {
    if (!m_anyStood) {
        m_anyStood = true;
        m_firstStood = Clock::now();
    }
}

void JvmtiStandstill::giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock, std::vector<jthread> first,
                             std::vector<jthread> last) {
    if (m_givenUp) {
        return;
    }
    // Both marks are set before the lock is released, so a woken waiter sees them together, and a
    // second giveUp() returns at once.
    m_givenUp = true;
    m_givingUp = true;
    m_changed.notify_all();
    std::shared_ptr<Resumption> resumption = std::make_shared<Resumption>();
    resumption->m_threads = std::move(first);
    resumption->m_firstCount = resumption->m_threads.size();
    resumption->m_threads.insert(resumption->m_threads.end(), last.begin(), last.end());
    resumption->m_users = 1;
    m_resumption = resumption;
    // Copied under the lock, because stood() or begin() may change the members once it is
    // released.
    const Clock::time_point firstStood = m_firstStood;
    const bool anyStood = m_anyStood;
    const bool suspending = m_suspending;
    const std::vector<jthread>& resumed = resumption->m_threads;
    lock.unlock();
    int running = 0;
    const Clock::time_point asked = Clock::now();
    // Each part in one call; the time after each is how long its threads stood still at most.
    const auto resumePart = [&](size_t from, size_t to) {
        // An empty part makes no VM call and just returns the current time.
        if (from < to) {
            std::vector<jthread> part(resumed.begin() + static_cast<std::ptrdiff_t>(from),
                                      resumed.begin() + static_cast<std::ptrdiff_t>(to));
            std::vector<jvmtiError> results;
            if (m_resume(env, part, results)) {
                for (jvmtiError result : results) {
                    running += result == JVMTI_ERROR_NONE ? 1 : 0;
                }
            }
        }
        return Clock::now();
    };
    const Clock::time_point firstDone = resumePart(0, resumption->m_firstCount);
    const Clock::time_point resumedAt = resumePart(resumption->m_firstCount, resumed.size());
    const bool held = !resumed.empty() && anyStood;
    // If the first thread stopped at 0 ms and the two calls ended at 40 and 90 ms, this gives 40
    // and lastHeld 90. With no first part, firstDone says nothing about a thread, so both are 90.
    const long long firstHeld =
        held ? millisOf((resumption->m_firstCount > 0 ? firstDone : resumedAt) - firstStood) : 0;
    const long long lastHeld = held ? millisOf(resumedAt - firstStood) : 0;
    util::Log::logTo(m_log, util::Log::kWarning,
                     "JvmtiThreadSuspender: %d threads were suspended and the dump did not end within %lld ms%s; "
                     "%d of them were resumed and the dump is given up; those resumed first stood still for at "
                     "most %lld ms, the last for at most %lld ms",
                     static_cast<int>(resumed.size()), static_cast<long long>(m_bound.count()),
                     suspending ? " (suspending them alone took half of it)" : "", running, firstHeld, lastHeld);
    if (resumedAt - asked > m_bound) {
        // From JVMTI 21 on the VM lets no thread be resumed while a suspension is under way, and a thread
        // that reaches no safepoint poll keeps its suspension under way.
        util::Log::logTo(m_log, util::Log::kWarning,
                         "JvmtiThreadSuspender: the VM resumed the threads only %lld ms after the watchdog "
                         "asked, once a suspension still under way had ended",
                         millisOf(resumedAt - asked));
    }
    lock.lock();
    // resumedLate() may have stored a longer time while the lock was free; the longer one stays.
    m_lastHeldMillis = std::max<int64_t>(m_lastHeldMillis, lastHeld);
    leave(env, resumption, lock);
    // The lock was free in between, so the member is cleared only if it still holds this call's
    // record.
    if (m_resumption == resumption) {
        m_resumption.reset();
    }
    m_givingUp = false;
    m_changed.notify_all();
}

void JvmtiStandstill::resumedLate(int count, Clock::time_point asked) {
    // With the first stop at 100 ms, asked at 250 and now at 400, the result is 300 ms; if no
    // thread had stood before asked, it is 150.
    const Clock::time_point from = m_anyStood && m_firstStood < asked ? m_firstStood : asked;
    const long long held = millisOf(Clock::now() - from);
    m_lastHeldMillis = std::max<int64_t>(m_lastHeldMillis, held);
    util::Log::logTo(m_log, util::Log::kWarning,
                     "JvmtiThreadSuspender: %d threads whose suspension was under way when the dump was given up "
                     "were resumed once it had ended; they stood still for at most %lld ms",
                     count, held);
}

void JvmtiStandstill::resumeOnceMore(JNIEnv* env, std::unique_lock<std::mutex>& lock,
                                     std::chrono::milliseconds wait) {
    std::shared_ptr<Resumption> resumption = m_resumption;
    if (resumption == nullptr) {
        return;
    }
    // Counted before the lock is released: m_users goes from 1 to 2, so a giveUp() that finishes
    // meanwhile brings it to 1 and leaves the references valid for the call below.
    ++resumption->m_users;
    lock.unlock();
    std::vector<jvmtiError> results;
    const bool done = m_resume(env, resumption->m_threads, results);
    int resumed = 0;
    for (jvmtiError result : results) {
        // A thread that already runs again reports an error instead of JVMTI_ERROR_NONE, so only
        // those this call resumed are counted.
        resumed += done && result == JVMTI_ERROR_NONE ? 1 : 0;
    }
    util::Log::logTo(m_log, util::Log::kWarning,
                     "JvmtiThreadSuspender: the resumption of a suspension given up did not end within %lld ms; "
                     "its %d threads were resumed once more, %d of them only now",
                     static_cast<long long>(wait.count()), static_cast<int>(resumption->m_threads.size()),
                     resumed);
    lock.lock();
    leave(env, resumption, lock);
}

void JvmtiStandstill::leave(JNIEnv* env, const std::shared_ptr<Resumption>& resumption,
                            std::unique_lock<std::mutex>& lock) {
    if (--resumption->m_users > 0) {
        return;
    }
    // The owner's forget function runs without the lock, which is taken again because the callers
    // go on to rely on it.
    lock.unlock();
    m_forget(env, resumption->m_threads);
    lock.lock();
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
