#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include "technology/java/AgentThreads.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmti/JvmtiBlock.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/Log.h"
#include "util/LogHold.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<JvmtiThreadSuspender::VmThreadFunction> g_vmSuspend{nullptr};
std::atomic<JvmtiThreadSuspender::VmThreadFunction> g_vmResume{nullptr};
std::once_flag g_lookup;

void lookUpVmFunctions() {
    std::call_once(g_lookup, [] {
        void* suspend = dlsym(RTLD_DEFAULT, "JVM_SuspendThread");
        void* resume = dlsym(RTLD_DEFAULT, "JVM_ResumeThread");
        if (suspend != nullptr && resume != nullptr) {
            g_vmSuspend.store(reinterpret_cast<JvmtiThreadSuspender::VmThreadFunction>(suspend));
            g_vmResume.store(reinterpret_cast<JvmtiThreadSuspender::VmThreadFunction>(resume));
        }
    });
}

bool textEquals(const char* text, const char* expected) {
    return text != nullptr && std::strcmp(text, expected) == 0;
}

util::Log* logOf(JavaAgent* agent) {
    return agent != nullptr ? agent->getLog() : nullptr;
}

void logSuspendFailure(util::Log* log, const std::string& name, const char* what) {
    util::Log::logTo(log, util::Log::kWarning, "Error while suspending thread%s%s: %s",
                     name.empty() ? "" : " ", name.c_str(), what);
}

}  // namespace

// ---- the suspender

JvmtiThreadSuspender::JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend,
                                           const Settings& settings)
    : m_agent(agent),
      m_jvmti(jvmti),
      m_suspend(suspend),
      m_settings(settings),
      m_listed(0),
      m_standstill(
          logOf(agent),
          [this](JNIEnv* env, const std::vector<jthread>& threads, std::vector<jvmtiError>& results) {
              return resumeList(env, threads, results);
          },
          [this](JNIEnv* env, const std::vector<jthread>& threads) { forget(env, threads); }, m_changed),
      m_watchdogAttached(false),
      m_watchdogFailed(false),
      m_watchdogEnded(true),
      m_stopWatchdog(false),
      m_helpers(agent, kHelperThreadName) {
    lookUpVmFunctions();
}

JvmtiThreadSuspender::~JvmtiThreadSuspender() {
    try {
        resumeAll();
    } catch (const std::exception&) {
        util::Log::logTo(logOf(m_agent), util::Log::kSevere, "%s",
                         "JvmtiThreadSuspender::~JvmtiThreadSuspender() ... an Exception occurred while "
                         "resuming threads!");
    }
    stopCrew();
}

JvmtiThreadSuspender::VmThreadFunction JvmtiThreadSuspender::getVmSuspend() {
    lookUpVmFunctions();
    return g_vmSuspend.load();
}

JvmtiThreadSuspender::VmThreadFunction JvmtiThreadSuspender::getVmResume() {
    lookUpVmFunctions();
    return g_vmResume.load();
}

bool JvmtiThreadSuspender::jitFilter(bool suspend, const char* name, const char* groupName) {
    return suspend && !(textEquals(name, kJitThreadName) && textEquals(groupName, kJitThreadGroup));
}

void JvmtiThreadSuspender::setSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = settings;
}

int64_t JvmtiThreadSuspender::lastStandstillMillis() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_standstill.lastHeldMillis();
}

bool JvmtiThreadSuspender::isGivenUp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_standstill.givenUp();
}

std::string JvmtiThreadSuspender::givenUpText() const {
    char text[192];
    std::snprintf(text, sizeof text,
                  "The threads were resumed: the dump did not end within %lld ms while they were suspended",
                  static_cast<long long>(m_settings.m_watchdogMillis));
    return text;
}

JNIEnv* JvmtiThreadSuspender::currentEnv() const {
    return m_agent != nullptr ? m_agent->findJniEnv() : nullptr;
}

bool JvmtiThreadSuspender::suspendOne(JNIEnv* env, jthread thread) {
    const jvmtiError error = m_jvmti->SuspendThread(thread);
    if (error == JVMTI_ERROR_NONE) {
        return true;
    }
    VmThreadFunction vmSuspend = getVmSuspend();
    if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY || vmSuspend == nullptr || getVmResume() == nullptr ||
        env == nullptr) {
        throw JvmtiError(m_jvmti, error, "Error suspending Thread");
    }
    jint state = 0;
    const jvmtiError stateError = m_jvmti->GetThreadState(thread, &state);
    if (stateError != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, stateError, "Error suspending Thread");
    }
    if ((state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
        // Someone else's suspension: that one resumes it.
        return false;
    }
    vmSuspend(env, thread);
    return true;
}

std::vector<JvmtiThreadSuspender::Candidate> JvmtiThreadSuspender::listCandidates(
    JNIEnv* env, Filter filter, const JvmtiThreadListing& listing) {
    util::Log* log = logOf(m_agent);
    const bool fine = log != nullptr && log->isLoggable(util::Log::kFine);
    std::vector<Candidate> candidates;
    candidates.reserve(listing.threads().size());
    for (const ListedThread& listed : listing.threads()) {
        if (listed.m_self) {
            continue;
        }
        if (listed.m_agent) {
            if (fine) {
                log->logFormatted(util::Log::kFine, "Thread '%s' belongs to the agent and keeps running.",
                                  listed.m_name.c_str());
            }
            continue;
        }
        if ((listed.m_state & JVMTI_THREAD_STATE_ALIVE) == 0) {
            util::Log::logTo(log, util::Log::kFine, "%s",
                             "A thread that is not alive (attaching or ended) keeps running.");
            continue;
        }
        if (filter != nullptr && !filter(m_suspend, listed.m_name.c_str(), listed.m_groupName.c_str())) {
            continue;
        }
        jthread global = static_cast<jthread>(env->NewGlobalRef(listed.m_thread));
        if (global == nullptr) {
            env->ExceptionClear();
            logSuspendFailure(log, listed.m_name, "Not enough memory!");
            continue;
        }
        Candidate candidate;
        candidate.m_thread = global;
        candidate.m_name = listed.m_name;
        candidate.m_busy = isBusy(listed.m_state);
        candidate.m_hashCode = listed.m_hashCode;
        candidate.m_listedState = listed.m_state;
        candidates.push_back(std::move(candidate));
    }
    // The busy threads first, in the order listed.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Candidate& candidate) { return candidate.m_busy; });
    return candidates;
}

jint JvmtiThreadSuspender::stateOf(jthread thread) const {
    jint state = 0;
    return m_jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE ? state : 0;
}

bool JvmtiThreadSuspender::isBusy(jint state) {
    return (state & JVMTI_THREAD_STATE_ALIVE) != 0 && (state & JVMTI_THREAD_STATE_RUNNABLE) != 0 &&
           (state & (JVMTI_THREAD_STATE_IN_NATIVE | JVMTI_THREAD_STATE_SUSPENDED)) == 0;
}

bool JvmtiThreadSuspender::suspendsSideBySide(jint jvmtiVersion) {
    const jint major = (jvmtiVersion & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    return major < kFirstVersionSuspendingOneAtATime;
}

template <typename Done>
void JvmtiThreadSuspender::waitWhileSuspended(JNIEnv* env, std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
        if (!m_changed.wait_for(lock, suspendedWait(), done)) {
            // The watchdog should have acted by now: a helper did not come back, or the watchdog is gone.
            util::Log::logTo(logOf(m_agent), util::Log::kWarning,
                             "JvmtiThreadSuspender: a helper thread did not come back within %lld ms while "
                             "threads were suspended",
                             static_cast<long long>(suspendedWait().count()));
            giveUp(env, lock);
        }
    }
}

void JvmtiThreadSuspender::suspendShare(JNIEnv* env, Round& round) {
    // Threads stand still while this runs: its lines wait until they run again.
    util::LogHold::Scope held(&m_standstill.lines());
    util::Log* log = logOf(m_agent);
    std::vector<jvmtiError> results;
    // A thread that suspended itself would wait for good: the worker never takes its own thread.
    jthread self = nullptr;
    if (env != nullptr && m_jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE) {
        self = nullptr;
    }
    struct Self {
        JNIEnv* env;
        jthread thread;
        ~Self() {
            if (thread != nullptr) {
                env->DeleteLocalRef(thread);
            }
        }
    } own{env, self};
    std::vector<Candidate>& candidates = round.m_candidates;
    for (;;) {
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The others only once every busy thread stands still.
            waitWhileSuspended(env, lock, [&] {
                return m_standstill.givenUp() || round.m_closed || round.m_next >= candidates.size() ||
                       candidates[round.m_next].m_busy || round.m_busyLeft == 0;
            });
            if (m_standstill.givenUp() || round.m_closed || round.m_next >= candidates.size()) {
                return;
            }
            index = round.m_next++;
            candidates[index].m_state = Candidate::kTaken;
        }
        Candidate& candidate = candidates[index];
        // Counts a busy thread done on every path.
        struct BusyDone {
            JvmtiThreadSuspender& owner;
            Round& round;
            bool busy;
            ~BusyDone() {
                if (busy) {
                    std::lock_guard<std::mutex> lock(owner.m_mutex);
                    if (--round.m_busyLeft == 0) {
                        owner.m_changed.notify_all();
                    }
                }
            }
        } busyDone{*this, round, candidate.m_busy};
        bool suspended = false;
        jint before = 0;
        jint after = 0;
        jint hashCode = 0;
        if (self == nullptr || !env->IsSameObject(candidate.m_thread, self)) {
            if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "Thread[%d] '%s' will be suspended.",
                                  static_cast<int>(index), candidate.m_name.c_str());
            }
            // The state just before and just after the suspension: a wait the thread leaves while it stands
            // still (a sleep that ends, a park that is released) is the state it had when it was stopped.
            try {
                before = stateOf(candidate.m_thread);
                suspended = suspendOne(env, candidate.m_thread);
                if (suspended) {
                    after = stateOf(candidate.m_thread);
                    if (m_jvmti->GetObjectHashCode(candidate.m_thread, &hashCode) != JVMTI_ERROR_NONE) {
                        hashCode = 0;
                    }
                }
            } catch (const JvmtiError& e) {
                if (e.getErrorCode() == JVMTI_ERROR_THREAD_NOT_ALIVE) {
                    util::Log::logTo(log, util::Log::kFine, "%s",
                                     "Cannot suspend thread that is not alive, skipped.");
                } else if (e.getErrorCode() != JVMTI_ERROR_THREAD_SUSPENDED) {
                    logSuspendFailure(log, candidate.m_name, e.what());
                }
            }
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (suspended && !m_standstill.givenUp() && !round.m_closed) {
            const auto waiting = [](jint state) { return (state & JVMTI_THREAD_STATE_WAITING) != 0; };
            const jint waited = waiting(after) ? after : waiting(before) ? before : 0;
            m_standstill.stood();
            m_suspended.push_back(
                Suspended{candidate.m_thread, candidate.m_name, candidate.m_busy, hashCode, waited});
            candidate.m_state = Candidate::kKept;
            continue;
        }
        // Not suspended, or the suspension was given up or went on without this thread meanwhile: it runs
        // again at once; once the suspension went on, its reference is this thread's to delete.
        const bool owned = round.m_closed;
        candidate.m_state = Candidate::kDone;
        lock.unlock();
        if (suspended) {
            resumeList(env, {candidate.m_thread}, results);
        }
        if (owned) {
            forget(env, {candidate.m_thread});
        }
    }
}

bool JvmtiThreadSuspender::suspendInLists(JNIEnv* env, Round& round) {
    // Threads stand still while this runs: its lines wait until they run again.
    util::LogHold::Scope held(&m_standstill.lines());
    util::Log* log = logOf(m_agent);
    const bool fine = log != nullptr && log->isLoggable(util::Log::kFine);
    const auto waiting = [](jint state) { return (state & JVMTI_THREAD_STATE_WAITING) != 0; };
    std::vector<Candidate>& candidates = round.m_candidates;
    std::vector<jthread> threads;
    std::vector<jvmtiError> results;
    for (;;) {
        size_t first = 0;
        size_t end = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_standstill.givenUp() || round.m_closed || round.m_next >= candidates.size()) {
                return true;
            }
            first = round.m_next;
            end = std::min(candidates.size(), first + kListLength);
            // The busy threads in lists of their own: theirs are the suspensions that take a while.
            for (size_t i = first + 1; i < end; ++i) {
                if (candidates[i].m_busy != candidates[first].m_busy) {
                    end = i;
                    break;
                }
            }
            for (size_t i = first; i < end; ++i) {
                candidates[i].m_state = Candidate::kTaken;
            }
            round.m_next = end;
        }
        threads.clear();
        for (size_t i = first; i < end; ++i) {
            threads.push_back(candidates[i].m_thread);
            if (fine) {
                log->logFormatted(util::Log::kFine, "Thread[%d] '%s' will be suspended.", static_cast<int>(i),
                                  candidates[i].m_name.c_str());
            }
        }
        results.assign(threads.size(), JVMTI_ERROR_NONE);
        const Clock::time_point asked = Clock::now();
        const jvmtiError error =
            m_jvmti->SuspendThreadList(static_cast<jint>(threads.size()), threads.data(), results.data());
        if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY && first == 0) {
            // Only the VM's own function can suspend: one by one, from the first.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = first; i < end; ++i) {
                candidates[i].m_state = Candidate::kWaiting;
            }
            round.m_next = first;
            return false;
        }
        if (error != JVMTI_ERROR_NONE) {
            results.assign(threads.size(), error);
        }
        std::vector<jthread> letGo;
        std::vector<jthread> owned;
        bool late = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const bool going = !m_standstill.givenUp() && !round.m_closed;
            late = m_standstill.givenUp();
            for (size_t i = first; i < end; ++i) {
                Candidate& candidate = candidates[i];
                const bool suspended = results[i - first] == JVMTI_ERROR_NONE;
                if (suspended && going) {
                    m_standstill.stood();
                    // The state it had when listed is the one before its stop: a wait it left while it stood
                    // still is the one it was stopped in.
                    const jint waited = waiting(candidate.m_listedState) ? candidate.m_listedState : 0;
                    m_suspended.push_back(Suspended{candidate.m_thread, candidate.m_name, candidate.m_busy,
                                                    candidate.m_hashCode, waited});
                    candidate.m_state = Candidate::kKept;
                    continue;
                }
                // Not suspended, or the suspension was given up meanwhile: it runs again at once.
                candidate.m_state = Candidate::kDone;
                if (suspended) {
                    letGo.push_back(candidate.m_thread);
                }
                if (round.m_closed) {
                    owned.push_back(candidate.m_thread);
                }
            }
        }
        for (size_t i = first; i < end; ++i) {
            const jvmtiError result = results[i - first];
            if (result == JVMTI_ERROR_THREAD_NOT_ALIVE) {
                util::Log::logTo(log, util::Log::kFine, "%s", "Cannot suspend thread that is not alive, skipped.");
            } else if (result != JVMTI_ERROR_NONE && result != JVMTI_ERROR_THREAD_SUSPENDED) {
                logSuspendFailure(log, candidates[i].m_name,
                                  JvmtiError(m_jvmti, result, "Error suspending Thread").what());
            }
        }
        if (!letGo.empty()) {
            resumeList(env, letGo, results);
            if (late) {
                // Their suspension was under way when the standstill was given up: the give-up could not
                // name them.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_standstill.resumedLate(static_cast<int>(letGo.size()), asked);
            }
        }
        forget(env, owned);
    }
}

void JvmtiThreadSuspender::suspendAll(Filter filter) {
    suspendAll(filter, nullptr);
}

void JvmtiThreadSuspender::suspendAll(Filter filter, JvmtiThreadListing* given) {
    if (getSuspendedCount() != kNotSuspended) {
        return;
    }
    // The lines held back are written at the end when no thread stands still after all.
    LinesOnceRunning lines{*this};
    util::Log* log = logOf(m_agent);
    JNIEnv* env = currentEnv();
    if (env == nullptr) {
        util::Log::logTo(log, util::Log::kWarning, "%s",
                         "JvmtiThreadSuspender::suspendAll(): the calling thread has no JNI environment, no "
                         "thread suspended");
        return;
    }
    // In force from here on, also when nothing gets suspended.
    setSuspendedCount(0);
    const std::chrono::milliseconds preparation(kPreparationMillis);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, preparation, [&] { return !m_standstill.givingUp(); })) {
            util::Log::logTo(log, util::Log::kWarning,
                             "JvmtiThreadSuspender::suspendAll(): the threads of a suspension given up are "
                             "still being resumed after %lld ms, no thread suspended",
                             static_cast<long long>(preparation.count()));
            return;
        }
        m_standstill.clearGivenUp();
    }
    // Shared with the helpers, which may come back after this returns.
    std::shared_ptr<Round> round = std::make_shared<Round>();
    // The suspension goes on without the candidates that are not suspended: they lose their references on
    // every path (one a helper still holds, by that helper); the helpers linger after a suspension that never
    // began as after any other.
    struct Leftovers {
        JvmtiThreadSuspender& owner;
        JNIEnv* env;
        Round& round;
        ~Leftovers() {
            std::vector<jthread> unused;
            bool none = false;
            {
                std::lock_guard<std::mutex> lock(owner.m_mutex);
                round.m_closed = true;
                for (const Candidate& candidate : round.m_candidates) {
                    if (candidate.m_state == Candidate::kWaiting || candidate.m_state == Candidate::kDone) {
                        unused.push_back(candidate.m_thread);
                    }
                }
                none = owner.m_suspended.empty();
            }
            owner.forget(env, unused);
            if (none) {
                owner.releaseCrew();
            }
        }
    } leftovers{*this, env, *round};
    // The watchdog attaches before the threads are listed (like the helpers it is one of the agent's threads,
    // which are never suspended); a suspension whose filter admits no thread at all starts none.
    if (m_suspend && !(startWatchdog() && awaitWatchdog())) {
        util::Log::logTo(log, util::Log::kWarning, "%s",
                         "JvmtiThreadSuspender::suspendAll(): no watchdog thread could attach to the VM, no "
                         "thread suspended");
        return;
    }
    {
        // The threads listed with what a dump sends of them; the candidates hold references of their own.
        JvmtiThreadListing own(m_agent, m_jvmti);
        JvmtiThreadListing& listing = given != nullptr ? *given : own;
        struct OwnReleased {
            JvmtiThreadListing& own;
            JNIEnv* env;
            ~OwnReleased() { own.release(env); }
        } ownReleased{own, env};
        const JvmtiThreadListing::Outcome listed = listing.list(env, preparation, kHelperThreadName);
        m_listed = listing.vmCount();
        if (listed == JvmtiThreadListing::Outcome::kAgentsUnderWay) {
            util::Log::logTo(
                log, util::Log::kWarning,
                "JvmtiThreadSuspender::suspendAll(): %d threads of the agent were still attaching "
                "or detaching after %lld ms, no thread suspended",
                listing.underWay(), static_cast<long long>(preparation.count()));
            return;
        }
        if (listed == JvmtiThreadListing::Outcome::kAgentsChanged) {
            util::Log::logTo(log, util::Log::kWarning, "%s",
                             "JvmtiThreadSuspender::suspendAll(): a thread of the agent attached or detached "
                             "while the threads were listed, no thread suspended");
            return;
        }
        round->m_candidates = listCandidates(env, filter, listing);
    }
    std::vector<Candidate>& candidates = round->m_candidates;
    if (!candidates.empty()) {
        // A helper joins in once it attached: an attach makes the thread's Java object, which can need a
        // collection, and a collection waits for any suspended thread inside a JNI critical region (or its
        // Java code for a lock that a suspended thread holds), so a helper's attach is never waited for.
        const bool watched = m_suspend || (startWatchdog() && awaitWatchdog());
        if (!watched) {
            util::Log::logTo(
                log, util::Log::kWarning, "%s",
                "JvmtiThreadSuspender::suspendAll(): no watchdog thread could attach to the VM, no "
                "thread suspended");
        } else {
            const bool oneAtATime = !sideBySide();
            m_helpers.ensure(helperCount(candidates));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_standstill.begin(std::chrono::milliseconds(m_settings.m_watchdogMillis));
                m_watchChanged.notify_all();
                round->m_busyLeft =
                    std::count_if(candidates.begin(), candidates.end(),
                                  [](const Candidate& candidate) { return candidate.m_busy; });
            }
            m_helpers.open([this, round](JNIEnv* workerEnv) { suspendShare(workerEnv, *round); });
            // A VM that suspends one thread at a time is asked for lists; one that cannot take lists (no
            // capability: the VM's own function) gets the rest one by one.
            if (!oneAtATime || !suspendInLists(env, *round)) {
                suspendShare(env, *round);
            }
            // What is left are the helpers' suspensions under way, within the standstill's bound.
            const bool closed = m_helpers.close(suspendedWait());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_standstill.suspensionDone();
            }
            if (!closed) {
                util::Log::logTo(
                    log, util::Log::kWarning,
                    "JvmtiThreadSuspender: a helper thread did not come back within %lld ms while "
                    "threads were suspended",
                    static_cast<long long>(suspendedWait().count()));
                std::unique_lock<std::mutex> lock(m_mutex);
                giveUp(env, lock);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        setSuspendedCount(static_cast<int32_t>(m_suspended.size()));
        m_index.clear();
        for (size_t i = 0; i < m_suspended.size(); ++i) {
            m_index.emplace(m_suspended[i].m_hashCode, i);
        }
    }
    util::Log::logTo(log, util::Log::kInfo, "%d threads are suspended", getSuspendedCount());
}

JvmtiThreadSuspender::LinesOnceRunning::~LinesOnceRunning() {
    bool standing = false;
    {
        std::lock_guard<std::mutex> lock(m_owner.m_mutex);
        standing = !m_owner.m_suspended.empty();
    }
    if (!standing) {
        m_owner.m_standstill.writeLines();
    }
}

bool JvmtiThreadSuspender::resumeList(JNIEnv* env, const std::vector<jthread>& threads,
                                      std::vector<jvmtiError>& results) {
    results.assign(threads.size(), JVMTI_ERROR_NONE);
    if (threads.empty()) {
        return true;
    }
    const jvmtiError error =
        m_jvmti->ResumeThreadList(static_cast<jint>(threads.size()), threads.data(), results.data());
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY && getVmResume() != nullptr) {
        if (env == nullptr) {
            return false;
        }
        VmThreadFunction vmResume = getVmResume();
        for (jthread thread : threads) {
            vmResume(env, thread);
        }
        std::fill(results.begin(), results.end(), JVMTI_ERROR_NONE);
    } else if (error != JVMTI_ERROR_NONE) {
        // Nothing was resumed; a thread that cannot be resumed by the list is tried on its own.
        for (size_t i = 0; i < threads.size(); ++i) {
            results[i] = m_jvmti->ResumeThread(threads[i]);
        }
        util::Log* log = logOf(m_agent);
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->log(util::Log::kWarning, JvmtiError(m_jvmti, error, "Error resuming Threads").what());
        }
    }
    return true;
}

void JvmtiThreadSuspender::forget(JNIEnv* env, const std::vector<jthread>& threads) {
    if (env != nullptr) {
        for (jthread thread : threads) {
            env->DeleteGlobalRef(thread);
        }
    } else if (!threads.empty()) {
        util::Log::logTo(logOf(m_agent), util::Log::kWarning,
                         "JvmtiThreadSuspender::resumeAll(): %d thread references kept, no JNI environment",
                         static_cast<int32_t>(threads.size()));
    }
}

void JvmtiThreadSuspender::resumeSome(JNIEnv* env, const std::function<bool(jthread, jint)>& pick) {
    std::vector<Suspended> chosen;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_standstill.inForce() || m_standstill.givenUp()) {
            return;
        }
        std::vector<Suspended> kept;
        kept.reserve(m_suspended.size());
        for (Suspended& entry : m_suspended) {
            (pick(entry.m_thread, entry.m_hashCode) ? chosen : kept).push_back(std::move(entry));
        }
        m_suspended.swap(kept);
        m_index.clear();
        setSuspendedCount(static_cast<int32_t>(m_suspended.size()));
    }
    if (chosen.empty()) {
        return;
    }
    std::vector<jthread> threads;
    threads.reserve(chosen.size());
    for (const Suspended& entry : chosen) {
        threads.push_back(entry.m_thread);
    }
    std::vector<jvmtiError> results(threads.size(), JVMTI_ERROR_NONE);
    util::Log* log = logOf(m_agent);
    if (!resumeList(env, threads, results)) {
        // Only the VM's own function needs an environment: they stay suspended for resumeAll.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Suspended& entry : chosen) {
            m_suspended.push_back(std::move(entry));
        }
        setSuspendedCount(static_cast<int32_t>(m_suspended.size()));
        return;
    }
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (results[i] != JVMTI_ERROR_NONE) {
            util::Log::logTo(log, util::Log::kWarning,
                             "Thread '%s' could not be resumed, behavior of the SUD might be compromised.",
                             chosen[i].m_name.c_str());
        }
    }
    forget(env, threads);
}

void JvmtiThreadSuspender::resumeAll() {
    if (getSuspendedCount() == kNotSuspended) {
        return;
    }
    // The lines held back while the threads stood still are written once they run again.
    LinesOnceRunning lines{*this};
    util::Log* log = logOf(m_agent);
    JNIEnv* env = currentEnv();
    std::vector<Suspended> suspended;
    {
        // A watchdog that gave the suspension up has resumed the threads once it is done; one that is not
        // done in time gets them resumed here once more.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, suspendedWait(), [&] { return !m_standstill.givingUp(); })) {
            m_standstill.resumeOnceMore(env, lock, suspendedWait());
        }
        suspended.swap(m_suspended);
        m_index.clear();
        m_standstill.end();
    }
    // The helpers and the watchdog end once the threads run again (never before: a thread that detaches
    // may need what a suspended thread holds), also when resuming fails; they detach on their own.
    struct Crew {
        JvmtiThreadSuspender* owner;
        ~Crew() {
            if (owner != nullptr) {
                owner->releaseCrew();
            }
        }
    } crew{this};
    if (suspended.empty()) {
        setSuspendedCount(kNotSuspended);
        return;
    }
    // One list, the busy threads last: a busy thread let go takes a processor from the thread that lets the
    // others go. The results are told in the order of the suspension.
    std::vector<size_t> order(suspended.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return !suspended[i].m_busy; });
    std::vector<jthread> threads;
    threads.reserve(suspended.size());
    for (size_t i : order) {
        threads.push_back(suspended[i].m_thread);
    }
    std::vector<jvmtiError> listed(threads.size(), JVMTI_ERROR_NONE);
    bool resumed = resumeList(env, threads, listed);
    if (!resumed && m_helpers.attached() > 0) {
        // Only the VM's own function needs an environment: a helper has one. One that comes too late leaves
        // the threads alone; one that began lets them all go and deletes their references itself.
        struct ByHelper {
            std::mutex mutex;
            bool taken = false;
            bool late = false;
            bool done = false;
            std::vector<jthread> threads;
            std::vector<jvmtiError> results;
        };
        std::shared_ptr<ByHelper> byHelper = std::make_shared<ByHelper>();
        byHelper->threads = threads;
        m_helpers.runOnOne(
            [this, byHelper](JNIEnv* workerEnv) {
                {
                    std::lock_guard<std::mutex> lock(byHelper->mutex);
                    if (byHelper->taken || byHelper->late) {
                        return;
                    }
                    byHelper->taken = true;
                }
                std::vector<jvmtiError> results;
                const bool done = resumeList(workerEnv, byHelper->threads, results);
                std::lock_guard<std::mutex> lock(byHelper->mutex);
                byHelper->done = done;
                byHelper->results = results;
                if (byHelper->late) {
                    forget(workerEnv, byHelper->threads);
                }
            },
            suspendedWait());
        std::lock_guard<std::mutex> lock(byHelper->mutex);
        byHelper->late = true;
        if (byHelper->taken && byHelper->results.empty()) {
            // Still at work: the helper finishes it.
            util::Log::logTo(log, util::Log::kWarning,
                             "JvmtiThreadSuspender::resumeAll(): a helper thread resumes %d threads",
                             static_cast<int32_t>(threads.size()));
            setSuspendedCount(kNotSuspended);
            return;
        }
        resumed = byHelper->done;
        listed = byHelper->results;
        listed.resize(threads.size(), JVMTI_ERROR_NONE);
    }
    if (!resumed) {
        // The suspension stays for a caller with an environment.
        util::Log::logTo(log, util::Log::kSevere, "%s",
                         "JvmtiThreadSuspender::resumeAll(): no JNI environment to resume the threads");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_suspended.swap(suspended);
        m_standstill.begin(std::chrono::milliseconds(m_settings.m_watchdogMillis));
        crew.owner = nullptr;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_standstill.resumed();
    }
    std::vector<jvmtiError> results(suspended.size(), JVMTI_ERROR_NONE);
    for (size_t i = 0; i < order.size(); ++i) {
        results[order[i]] = listed[i];
    }
    int32_t failed = -1;
    for (size_t i = 0; i < suspended.size(); ++i) {
        const char* name = suspended[i].m_name.c_str();
        if (results[i] == JVMTI_ERROR_NONE) {
            if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "Thread[%d] '%s' successfully resumed.",
                                  static_cast<int>(i), name);
            }
        } else if (failed < 0) {
            failed = static_cast<int32_t>(i);
        } else if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(
                util::Log::kWarning,
                "Thread[%d] '%s' could not be resumed, behavior of the SUD might be compromised.",
                static_cast<int>(i), name);
        }
    }
    char message[512] = "";
    jvmtiError failure = JVMTI_ERROR_NONE;
    if (failed >= 0) {
        failure = results[failed];
        std::snprintf(message, sizeof message,
                      "Thread[%d] '%.256s' could not be resumed, behavior of the SUD might be compromised.",
                      failed, suspended[failed].m_name.c_str());
    }
    forget(env, threads);
    setSuspendedCount(kNotSuspended);
    if (failed >= 0) {
        throw JvmtiError(m_jvmti, failure, message);
    }
    util::Log::logTo(log, util::Log::kInfo, "%s", "All threads resumed");
}

bool JvmtiThreadSuspender::waitedWhenStopped(JNIEnv* env, jthread thread, jint hashCode, jint* state) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto range = m_index.equal_range(hashCode);
    for (auto it = range.first; it != range.second; ++it) {
        const Suspended& entry = m_suspended[it->second];
        if (env->IsSameObject(entry.m_thread, thread)) {
            *state = entry.m_waited;
            return entry.m_waited != 0;
        }
    }
    return false;
}

// ---- helpers and watchdog

bool JvmtiThreadSuspender::startWatchdog() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_watchdog.joinable() && !m_watchdogFailed && !m_stopWatchdog) {
        // Still attached from an earlier suspension.
        return true;
    }
    // One that failed or was let go ends first (it may not have seen that it is to end yet).
    m_stopWatchdog = true;
    m_watchChanged.notify_all();
    if (!m_changed.wait_for(lock, std::chrono::milliseconds(kPreparationMillis),
                            [&] { return m_watchdogEnded; })) {
        util::Log::logTo(logOf(m_agent), util::Log::kWarning, "%s",
                         "JvmtiThreadSuspender: the last watchdog thread has not ended");
        return false;
    }
    std::thread ended;
    ended.swap(m_watchdog);
    m_watchdogAttached = false;
    m_watchdogFailed = false;
    m_stopWatchdog = false;
    lock.unlock();
    if (ended.joinable()) {
        // It ended: this does not wait.
        ended.join();
    }
    lock.lock();
    try {
        m_watchdogEnded = false;
        m_watchdog = std::thread([this] { watchdogBody(); });
    } catch (const std::system_error& e) {
        m_watchdogEnded = true;
        util::Log::logTo(logOf(m_agent), util::Log::kWarning, "JvmtiThreadSuspender: no watchdog thread: %s",
                         e.what());
    }
    return true;
}

std::chrono::milliseconds JvmtiThreadSuspender::suspendedWait() const {
    return std::chrono::milliseconds(std::max<int64_t>(1, m_settings.m_watchdogMillis) + kOwnActionMillis);
}

bool JvmtiThreadSuspender::sideBySide() const {
    jint version = 0;
    return m_jvmti->GetVersionNumber(&version) == JVMTI_ERROR_NONE && suspendsSideBySide(version);
}

int32_t JvmtiThreadSuspender::helperCount(const std::vector<Candidate>& candidates) const {
    if (!sideBySide()) {
        return 0;
    }
    const int64_t busy = std::count_if(candidates.begin(), candidates.end(),
                                       [](const Candidate& candidate) { return candidate.m_busy; });
    return static_cast<int32_t>(std::min<int64_t>(std::max<int32_t>(0, m_settings.m_maxHelpers), busy));
}

bool JvmtiThreadSuspender::awaitWatchdog() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // It attached, or it failed, or it never started.
    m_changed.wait_for(lock, std::chrono::milliseconds(kPreparationMillis),
                       [&] { return m_watchdogEnded || m_watchdogAttached || m_watchdogFailed; });
    return m_watchdogAttached && !m_stopWatchdog;
}

void JvmtiThreadSuspender::releaseCrew() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_standstill.end();
    }
    m_watchChanged.notify_all();
    m_helpers.release(std::chrono::milliseconds(m_settings.m_helperLingerMillis));
}

void JvmtiThreadSuspender::letCrewGo() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_standstill.inForce()) {
            return;
        }
        m_stopWatchdog = true;
    }
    m_watchChanged.notify_all();
    m_helpers.release(std::chrono::milliseconds(0));
}

void JvmtiThreadSuspender::stopCrew() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_standstill.end();
    }
    m_helpers.stop();
    std::thread watchdog;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopWatchdog = true;
        watchdog.swap(m_watchdog);
    }
    m_watchChanged.notify_all();
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

void JvmtiThreadSuspender::watchdogBody() {
    // It acts while threads stand still: its lines are written by the dumping thread once they run again.
    util::LogHold::Scope held(&m_standstill.lines());
    util::Log* log = logOf(m_agent);
    // Ended and detached, on every path: the next one may start.
    struct Ended {
        JvmtiThreadSuspender& owner;
        ~Ended() {
            std::lock_guard<std::mutex> lock(owner.m_mutex);
            owner.m_watchdogAttached = false;
            owner.m_watchdogEnded = true;
            owner.m_changed.notify_all();
        }
    } ended{*this};
    try {
        std::unique_ptr<AutoJniAttach> attachment;
        try {
            JavaVM* vm = m_agent != nullptr ? m_agent->getJavaVM() : nullptr;
            attachment.reset(new AutoJniAttach(vm, kHelperThreadName,
                                               m_agent != nullptr ? m_agent->getThreadGroup() : nullptr));
        } catch (const std::exception& e) {
            util::Log::logTo(log, util::Log::kWarning,
                             "JvmtiThreadSuspender: a helper thread did not attach: %s", e.what());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_watchdogFailed = true;
            m_changed.notify_all();
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_watchdogAttached = true;
        m_changed.notify_all();
        watch(attachment->getEnv(), lock);
    } catch (const std::exception& e) {
        util::Log::logTo(log, util::Log::kSevere, "JvmtiThreadSuspender: watchdog thread: %s", e.what());
    } catch (...) {
        util::Log::logTo(log, util::Log::kSevere, "%s",
                         "JvmtiThreadSuspender: watchdog thread: unknown exception");
    }
}

void JvmtiThreadSuspender::watch(JNIEnv* env, std::unique_lock<std::mutex>& lock) {
    while (!m_stopWatchdog) {
        if (!m_standstill.inForce() || m_standstill.givenUp()) {
            m_watchChanged.wait(lock);
            continue;
        }
        // The standstill as a whole is bounded, not each VM call of the dump.
        const Clock::time_point deadline = m_standstill.deadline();
        if (Clock::now() >= deadline) {
            giveUp(env, lock);
            continue;
        }
        m_watchChanged.wait_until(lock, deadline);
    }
}

void JvmtiThreadSuspender::giveUp(JNIEnv* env, std::unique_lock<std::mutex>& lock) {
    if (m_standstill.givenUp()) {
        return;
    }
    // The busy threads last, as resumeAll lets them go: a busy thread let go takes a processor from the thread
    // that lets the others go.
    std::vector<jthread> waiting;
    std::vector<jthread> busy;
    waiting.reserve(m_suspended.size());
    for (const Suspended& entry : m_suspended) {
        (entry.m_busy ? busy : waiting).push_back(entry.m_thread);
    }
    m_suspended.clear();
    m_index.clear();
    m_standstill.giveUp(env, lock, std::move(waiting), std::move(busy));
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
