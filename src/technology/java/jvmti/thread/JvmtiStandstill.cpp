#include "technology/java/jvmti/thread/JvmtiStandstill.h"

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
    m_bound = bound < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : bound;
}

void JvmtiStandstill::resumed() {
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

void JvmtiStandstill::giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock, std::vector<jthread> threads) {
    if (m_givenUp) {
        return;
    }
    m_givenUp = true;
    m_givingUp = true;
    m_changed.notify_all();
    std::shared_ptr<Resumption> resumption = std::make_shared<Resumption>();
    resumption->m_threads = std::move(threads);
    resumption->m_users = 1;
    m_resumption = resumption;
    const Clock::time_point firstStood = m_firstStood;
    const bool anyStood = m_anyStood;
    const bool suspending = m_suspending;
    const std::vector<jthread>& resumed = resumption->m_threads;
    lock.unlock();
    std::vector<jvmtiError> results;
    const Clock::time_point asked = Clock::now();
    m_resume(env, resumed, results);
    const Clock::time_point resumedAt = Clock::now();
    int running = 0;
    for (jvmtiError result : results) {
        running += result == JVMTI_ERROR_NONE ? 1 : 0;
    }
    const long long held = resumed.empty() || !anyStood ? 0 : millisOf(resumedAt - firstStood);
    m_lastHeldMillis = held;
    util::Log::logTo(m_log, util::Log::kWarning,
                     "JvmtiThreadSuspender: %d threads were suspended and the dump did not end within %lld ms%s; "
                     "%d of them were resumed and the dump is given up; they stood still for %lld ms",
                     static_cast<int>(resumed.size()), static_cast<long long>(m_bound.count()),
                     suspending ? " (suspending them alone took half of it)" : "", running, held);
    if (resumedAt - asked > m_bound) {
        // From JVMTI 21 on the VM lets no thread be resumed while a suspension is under way, and a thread
        // that reaches no safepoint poll keeps its suspension under way.
        util::Log::logTo(m_log, util::Log::kWarning,
                         "JvmtiThreadSuspender: the VM resumed the threads only %lld ms after the watchdog "
                         "asked, once a suspension still under way had ended",
                         millisOf(resumedAt - asked));
    }
    lock.lock();
    leave(env, resumption, lock);
    if (m_resumption == resumption) {
        m_resumption.reset();
    }
    m_givingUp = false;
    m_changed.notify_all();
}

void JvmtiStandstill::resumeOnceMore(JNIEnv* env, std::unique_lock<std::mutex>& lock,
                                     std::chrono::milliseconds wait) {
    std::shared_ptr<Resumption> resumption = m_resumption;
    if (resumption == nullptr) {
        return;
    }
    ++resumption->m_users;
    lock.unlock();
    std::vector<jvmtiError> results;
    const bool done = m_resume(env, resumption->m_threads, results);
    int resumed = 0;
    for (jvmtiError result : results) {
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
    lock.unlock();
    m_forget(env, resumption->m_threads);
    lock.lock();
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
