#include "technology/java/jvmti/thread/JvmtiThreadSuspender.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/thread/JvmtiThreadData.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {
namespace thread {

namespace {

// The names of the agent's own threads that enter the VM. Those attached before the agent's thread group
// existed carry only their name.
constexpr const char* kAgentThreadNames[] = {"qvcontroller",   "qvmetricstimer",  "qvautosensor",
                                             "qvagentstarter", "qvretransformer", "qvagenthelper"};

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

}  // namespace

JvmtiThreadSuspender::JvmtiThreadSuspender(JavaAgent* agent, jvmtiEnv* jvmti, bool suspend)
    : m_agent(agent), m_jvmti(jvmti), m_suspend(suspend) {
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

bool JvmtiThreadSuspender::isAgentThread(const char* name, const char* groupName) {
    if (textEquals(groupName, JavaAgent::kThreadGroupName)) {
        return true;
    }
    for (const char* agentName : kAgentThreadNames) {
        if (textEquals(name, agentName)) {
            return true;
        }
    }
    return false;
}

JvmtiThreadData* JvmtiThreadSuspender::recordOf(JavaAgent* agent, jvmtiEnv* jvmti, JNIEnv* env,
                                                jthread thread) {
    void* stored = nullptr;
    jvmtiError error = jvmti->GetThreadLocalStorage(thread, &stored);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Error getting ThreadLocalStorage");
    }
    if (stored != nullptr) {
        return static_cast<JvmtiThreadData*>(stored);
    }
    jthread own = thread;
    if (own == nullptr) {
        error = jvmti->GetCurrentThread(&own);
        if (error != JVMTI_ERROR_NONE) {
            throw JvmtiError(jvmti, error, "Error getting ThreadLocalStorage");
        }
    }
    std::unique_ptr<JvmtiThreadData> record(
        new JvmtiThreadData(agent, own, jvmti, env, agent != nullptr ? agent->getStartTicks() : 0));
    if (own != thread) {
        env->DeleteLocalRef(own);
    }
    record->loadThreadInfo();
    error = jvmti->SetThreadLocalStorage(thread, record.get());
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Error setting ThreadLocalStorage");
    }
    return record.release();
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
    if (error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY || vmSuspend == nullptr || getVmResume() == nullptr) {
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

void JvmtiThreadSuspender::suspendAll(Filter filter) {
    if (getSuspendedCount() != kNotSuspended) {
        return;
    }
    util::Log* log = logOf(m_agent);
    JNIEnv* env = currentEnv();
    if (env == nullptr) {
        util::Log::logTo(log, util::Log::kWarning, "%s",
                         "JvmtiThreadSuspender::suspendAll(): the calling thread has no JNI environment, no "
                         "thread suspended");
        return;
    }
    AutoJniLocalFrame frame(env, 16);
    jint count = 0;
    jthread* threads = nullptr;
    const jvmtiError error = m_jvmti->GetAllThreads(&count, &threads);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get all threads");
    }
    // The array goes whatever happens below; its references go with the frame.
    std::unique_ptr<jthread, std::function<void(jthread*)>> owned(
        threads, [this](jthread* block) { m_jvmti->Deallocate(reinterpret_cast<unsigned char*>(block)); });
    AutoJniLocalFrame::ensureCapacity(env, count);

    jthread self = nullptr;
    if (m_jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE) {
        self = nullptr;
    }
    m_suspended.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    setSuspendedCount(0);
    for (jint i = 0; i < count; ++i) {
        jthread thread = threads[i];
        if (self != nullptr && env->IsSameObject(thread, self)) {
            continue;
        }
        const char* name = nullptr;
        try {
            // The references GetThreadInfo hands out while the record loads go with this frame.
            AutoJniLocalFrame threadFrame(env, 16);
            JvmtiThreadData* record = recordOf(m_agent, m_jvmti, env, thread);
            record->loadThreadInfo();
            name = record->getName();
            if (isAgentThread(record->getName(), record->getGroupName())) {
                if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                    log->logFormatted(util::Log::kFine, "Thread '%s' belongs to the agent and keeps running.",
                                      name);
                }
                continue;
            }
            if (filter != nullptr && !filter(m_suspend, record->getName(), record->getGroupName())) {
                continue;
            }
            if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "Thread[%d] '%s' will be suspended.", getSuspendedCount(),
                                  name);
            }
            if (!suspendOne(env, thread)) {
                continue;
            }
            jthread global = static_cast<jthread>(env->NewGlobalRef(thread));
            if (global == nullptr) {
                // Without a reference it could not be resumed: let it run at once.
                env->ExceptionClear();
                m_jvmti->ResumeThread(thread);
                util::Log::logTo(log, util::Log::kWarning, "Error while suspending thread %s: %s", name,
                                 "Not enough memory!");
                continue;
            }
            m_suspended.push_back(Suspended{global, std::string(name)});
            setSuspendedCount(static_cast<int32_t>(m_suspended.size()));
        } catch (const JvmtiError& e) {
            if (e.getErrorCode() == JVMTI_ERROR_THREAD_SUSPENDED) {
                continue;
            }
            if (e.getErrorCode() == JVMTI_ERROR_THREAD_NOT_ALIVE) {
                util::Log::logTo(log, util::Log::kFine, "%s", "Cannot suspend thread that is not alive, skipped.");
                continue;
            }
            util::Log::logTo(log, util::Log::kWarning, "Error while suspending thread%s%s: %s",
                             name != nullptr ? " " : "", name != nullptr ? name : "", e.what());
        } catch (const JniError& e) {
            util::Log::logTo(log, util::Log::kWarning, "Error while suspending thread%s%s: %s",
                             name != nullptr ? " " : "", name != nullptr ? name : "", e.what());
        }
    }
    util::Log::logTo(log, util::Log::kInfo, "%d threads are suspended", getSuspendedCount());
}

void JvmtiThreadSuspender::forget(JNIEnv* env) {
    if (env != nullptr) {
        for (const Suspended& entry : m_suspended) {
            env->DeleteGlobalRef(entry.m_thread);
        }
    } else if (!m_suspended.empty()) {
        util::Log::logTo(logOf(m_agent), util::Log::kWarning,
                         "JvmtiThreadSuspender::resumeAll(): %d thread references kept, no JNI environment",
                         static_cast<int32_t>(m_suspended.size()));
    }
    m_suspended.clear();
    m_suspended.shrink_to_fit();
}

void JvmtiThreadSuspender::resumeAll() {
    if (getSuspendedCount() == kNotSuspended) {
        return;
    }
    util::Log* log = logOf(m_agent);
    JNIEnv* env = currentEnv();
    if (m_suspended.empty()) {
        setSuspendedCount(kNotSuspended);
        return;
    }
    const jint count = static_cast<jint>(m_suspended.size());
    std::vector<jthread> threads(m_suspended.size());
    for (size_t i = 0; i < m_suspended.size(); ++i) {
        threads[i] = m_suspended[i].m_thread;
    }
    std::vector<jvmtiError> results(m_suspended.size(), JVMTI_ERROR_NONE);
    const jvmtiError error = m_jvmti->ResumeThreadList(count, threads.data(), results.data());
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY && getVmResume() != nullptr) {
        if (env == nullptr) {
            // Only the VM's own function needs an environment: the suspension stays for a caller with one.
            util::Log::logTo(log, util::Log::kSevere, "%s",
                             "JvmtiThreadSuspender::resumeAll(): no JNI environment to resume the threads");
            return;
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
        if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->log(util::Log::kWarning, JvmtiError(m_jvmti, error, "Error resuming Threads").what());
        }
    }
    int32_t failed = -1;
    for (jint i = 0; i < count; ++i) {
        const char* name = m_suspended[i].m_name.c_str();
        if (results[i] == JVMTI_ERROR_NONE) {
            if (log != nullptr && log->isLoggable(util::Log::kFine)) {
                log->logFormatted(util::Log::kFine, "Thread[%d] '%s' successfully resumed.", i, name);
            }
        } else if (failed < 0) {
            failed = i;
        } else if (log != nullptr && log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning,
                              "Thread[%d] '%s' could not be resumed, behavior of the SUD might be compromised.", i,
                              name);
        }
    }
    char message[512] = "";
    jvmtiError failure = JVMTI_ERROR_NONE;
    if (failed >= 0) {
        failure = results[failed];
        std::snprintf(message, sizeof message,
                      "Thread[%d] '%.256s' could not be resumed, behavior of the SUD might be compromised.", failed,
                      m_suspended[failed].m_name.c_str());
    }
    forget(env);
    setSuspendedCount(kNotSuspended);
    if (failed >= 0) {
        throw JvmtiError(m_jvmti, failure, message);
    }
    util::Log::logTo(log, util::Log::kInfo, "%s", "All threads resumed");
}

}  // namespace thread
}  // namespace jvmti
}  // namespace java
}  // namespace technology
