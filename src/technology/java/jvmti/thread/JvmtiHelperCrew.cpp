/*
 * Keeps a group of threads attached to the JVM and hands them work that needs a JNIEnv. ensure
 * starts threads, open publishes a job under a new generation number, close waits for those
 * running it and withdraws it, release lets idle threads end after a linger, and stop ends and
 * joins them. One mutex guards the shared counters and flags, and one condition variable signals
 * their changes in both directions. A helper compares the generation it last took with the current
 * one, so it runs a job at most once.
 */
#include "technology/java/jvmti/thread/JvmtiHelperCrew.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <system_error>

#include "technology/java/AutoJniAttach.h"
#include "technology/java/JavaAgent.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

util::Log* logOf(JavaAgent* agent) {
    return agent != nullptr ? agent->getLog() : nullptr;
}

}  // namespace

JvmtiHelperCrew::JvmtiHelperCrew(JavaAgent* agent, const char* name)
    : m_agent(agent),
      m_name(name),
      m_toStart(0),
      m_alive(0),
      m_attached(0),
      m_stop(false),
      m_lingering(false),
      m_generation(0),
      m_jobOpen(false),
      m_working(0),
      m_finished(0) {}

// Joins the helpers, since their threads use this object's mutex and fields until they end.
JvmtiHelperCrew::~JvmtiHelperCrew() {
    stop();
}

void JvmtiHelperCrew::ensure(int32_t count) {
    std::list<Helper> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_helpers.begin(); it != m_helpers.end();) {
            auto next = std::next(it);
            if (it->m_done) {
                // Splicing moves the list node without copying it, so the Helper address that its
                // thread was given stays valid.
                ended.splice(ended.end(), m_helpers, it);
            }
            it = next;
        }
        // Cleared before spawn, which starts nothing while m_stop is set; helpers that were
        // lingering go back to waiting without an end.
        m_stop = false;
        m_lingering = false;
    }
    for (Helper& helper : ended) {
        helper.m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Helpers alive but not yet attached count too: with count 8 and 3 alive, 5 are to start. A
    // count below the number alive ends none.
    m_toStart = std::max<int32_t>(0, count - m_alive);
    spawn();
}

// Call with m_mutex held. Each call starts at most kStartedPerThread threads; the new ones call it
// again from helperBody until m_toStart is 0, which spreads the starting over the crew.
void JvmtiHelperCrew::spawn() {
    try {
        for (int32_t i = 0; i < kStartedPerThread && m_toStart > 0 && !m_stop; ++i) {
            m_helpers.emplace_back();
            Helper* helper = &m_helpers.back();
            try {
                helper->m_thread = std::thread([this, helper] { helperBody(helper); });
            } catch (...) {
                // Without a thread the entry would never be marked done, so it is taken out before
                // the failure goes on to the outer handler.
                m_helpers.pop_back();
                throw;
            }
            ++m_alive;
            --m_toStart;
        }
    } catch (const std::system_error& e) {
        util::Log::logTo(logOf(m_agent), util::Log::kWarning,
                         "JvmtiHelperCrew: %d helper threads not started: %s", m_toStart, e.what());
        m_toStart = 0;
    }
}

void JvmtiHelperCrew::open(const std::function<void(JNIEnv*)>& work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_work = work;
        m_jobOpen = true;
        ++m_generation;
        // A helper still on earlier work does not count for this one.
        m_working = 0;
        m_finished = 0;
    }
    m_changed.notify_all();
}

// True means that no helper is inside the job, not that one ran it. The lock is held from the last
// check until m_jobOpen is cleared, so none can join in between. After false a helper may still be
// running its copy, so whatever the work refers to must outlive it.
bool JvmtiHelperCrew::close(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool done = m_changed.wait_for(lock, bound, [&] { return m_working == 0; });
    m_jobOpen = false;
    m_work = nullptr;
    return done;
}

// Fails at once when no helper is attached; one still attaching does not count. Other attached
// helpers may take the job as well before it closes, and work that threw counts as finished.
bool JvmtiHelperCrew::runOnOne(const std::function<void(JNIEnv*)>& work, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    open(work);
    bool ran = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ran = m_changed.wait_until(lock, deadline, [&] { return m_finished > 0 || m_attached == 0; }) &&
              m_finished > 0;
    }
    // Both waits share one bound: of 100 ms, if 70 went by before the first finish, close gets 30,
    // and past the deadline 0.
    const bool closed = close(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now())));
    return ran && closed;
}

void JvmtiHelperCrew::release(std::chrono::milliseconds linger) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lingering = true;
        m_lingerUntil = Clock::now() + std::max(linger, std::chrono::milliseconds(0));
    }
    m_changed.notify_all();
}

void JvmtiHelperCrew::stop() {
    std::list<Helper> helpers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // With m_stop set under the same lock, spawn adds no entry after the swap. The joins come
        // after unlocking because a helper needs the mutex to end, and they wait for running work
        // without a bound.
        helpers.swap(m_helpers);
    }
    m_changed.notify_all();
    for (Helper& helper : helpers) {
        if (helper.m_thread.joinable()) {
            helper.m_thread.join();
        }
    }
}

int32_t JvmtiHelperCrew::attached() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attached;
}

void JvmtiHelperCrew::helperBody(Helper* helper) {
    util::Log* log = logOf(m_agent);
    try {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Done before attaching, so that further threads start without waiting for this one's
            // attach.
            spawn();
        }
        serve();
    } catch (const std::exception& e) {
        util::Log::logTo(log, util::Log::kSevere, "JvmtiHelperCrew: helper thread: %s", e.what());
    } catch (...) {
        util::Log::logTo(log, util::Log::kSevere, "%s", "JvmtiHelperCrew: helper thread: unknown exception");
    }
    // Detached by now: the thread may be joined.
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_alive;
    helper->m_done = true;
    m_changed.notify_all();
}

void JvmtiHelperCrew::serve() {
    util::Log* log = logOf(m_agent);
    // Declared before the lock and leave, so it is destroyed last: the count drops under the
    // mutex, then the mutex is released, then the thread detaches.
    std::unique_ptr<AutoJniAttach> attachment;
    try {
        JavaVM* vm = m_agent != nullptr ? m_agent->getJavaVM() : nullptr;
        attachment.reset(
            new AutoJniAttach(vm, m_name, m_agent != nullptr ? m_agent->getThreadGroup() : nullptr));
    } catch (const std::exception& e) {
        util::Log::logTo(log, util::Log::kWarning, "JvmtiHelperCrew: a helper thread did not attach: %s",
                         e.what());
        return;
    }
    JNIEnv* env = attachment->getEnv();
    std::unique_lock<std::mutex> lock(m_mutex);
    // A job open already (it began before this helper attached) is joined.
    uint64_t seen = m_jobOpen ? m_generation - 1 : m_generation;
    ++m_attached;
    m_changed.notify_all();
    // Attached: it ends (and detaches) when told to, or once it lingered idle after the last work.
    struct Leave {
        JvmtiHelperCrew& owner;
        ~Leave() {
            --owner.m_attached;
            owner.m_changed.notify_all();
        }
    } leave{*this};
    for (;;) {
        const auto lingered = [&] { return m_lingering && Clock::now() >= m_lingerUntil; };
        const auto ready = [&] { return m_stop || (m_jobOpen && m_generation != seen) || lingered(); };
        // Whether the wait has an end is decided anew at every wake-up: a helper that went idle during the
        // work waits without one until the release, which sets the linger.
        while (!ready()) {
            if (m_lingering) {
                m_changed.wait_until(lock, m_lingerUntil);
            } else {
                m_changed.wait(lock);
            }
        }
        if (m_stop) {
            return;
        }
        // A new job goes before an expired linger, so a helper leaves for idleness only when there
        // is nothing to take.
        if (!(m_jobOpen && m_generation != seen)) {
            if (lingered()) {
                return;
            }
            continue;
        }
        seen = m_generation;
        const uint64_t generation = m_generation;
        ++m_working;
        // Copied under the lock, because close clears m_work and open replaces it while this
        // helper runs unlocked.
        const std::function<void(JNIEnv*)> work = m_work;
        lock.unlock();
        try {
            work(env);
        } catch (const std::exception& e) {
            util::Log::logTo(log, util::Log::kWarning, "JvmtiHelperCrew: %s", e.what());
        } catch (...) {
            util::Log::logTo(log, util::Log::kWarning, "%s", "JvmtiHelperCrew: a helper's work failed");
        }
        lock.lock();
        // If open began another job meanwhile, it set the counts to 0; a late helper would take
        // m_working to -1 and pass for a finisher of the new job.
        if (generation == m_generation) {
            --m_working;
            ++m_finished;
        }
        m_changed.notify_all();
    }
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
