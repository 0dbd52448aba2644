/*
 * Runs the Java agent's periodic work on a second thread that is attached to the VM. The native
 * timer thread drives it through three hooks: one starts the thread, one signals it at each tick,
 * one stops and joins it. Each signal wakes runMetricsTimer for one pass over the task list. The
 * threads share the condition, the running flag and the task list, and only the list needs the
 * lock. Tasks are appended and never removed before destruction, so a task pointer stays usable
 * after the lock is gone.
 */
#include "technology/java/JavaEventSender.h"

#include <cstdarg>
#include <exception>

#include "metrics/CpuConsumption.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaTask.h"
#include "technology/java/JniError.h"
#include "technology/java/JniUtil.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology {
namespace java {

// The target only stores the reference to this half-built object; nothing runs on it before
// onTimerThreadStart.
JavaEventSender::JavaEventSender(JavaAgent* agent, agent::Configuration* configuration)
    : SharedEventSender(agent, configuration),
      m_javaAgent(agent),
      m_javaPool(agent->getPool(), kPoolName),
      m_timerCondition(m_javaPool.get()),
      m_taskListLock(m_javaPool.get(), kTaskListLockName),
      m_running(true),
      m_passes(0),
      m_metricsTarget(*this) {}

JavaEventSender::~JavaEventSender() {
    // The threads stop first: the metrics timer runs the tasks deleted below.
    try {
        shutdown();
    } catch (...) {
        // A destructor never throws; shutdown logs its own failures.
    }
    if (m_metricsThread != nullptr) {
        // The native timer thread never ran its exit hook (it failed to start): stop the metrics timer here.
        onTimerThreadExit();
    }
}

void JavaEventSender::addJavaTask(JavaTask* task) {
    if (task == nullptr) {
        return;
    }
    // Ownership is taken before the lock, so a failing push_back still deletes the task, and does
    // so after the lock is released.
    std::unique_ptr<JavaTask> owned(task);
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_taskListLock);
    m_tasks.push_back(std::move(owned));
}

int32_t JavaEventSender::getJavaTaskCount() const {
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_taskListLock);
    return static_cast<int32_t>(m_tasks.size());
}

JavaTask* JavaEventSender::taskAt(size_t index) const {
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_taskListLock);
    // The raw pointer outlives the lock: a growing vector moves its unique_ptrs, not the tasks
    // they point to.
    return index < m_tasks.size() ? m_tasks[index].get() : nullptr;
}

void JavaEventSender::onTimerThreadStart() {
    std::unique_ptr<util::AprThread> thread(new util::AprThread(&m_metricsTarget, nullptr, m_javaPool.get()));
    thread->start(util::AprThread::kAgentThreadStackSize);
    // The member is set only after a successful start. If start throws, the local pointer frees
    // the thread object and the exit hook finds nothing to join.
    m_metricsThread = std::move(thread);
}

void JavaEventSender::onTimerTick() {
    // The garbage collections the VM's callbacks noted since the last pass become RuntimeSuspension events
    // here, on an agent thread.
    m_javaAgent->reportNotedSuspensions();
    m_timerCondition.signal();
}

void JavaEventSender::onTimerThreadExit() {
    // The flag must fall before the signal, or the woken thread could still read true and go back
    // to waiting, and the join would hang.
    m_running.store(false, std::memory_order_release);
    m_timerCondition.signal();
    if (m_metricsThread == nullptr) {
        return;
    }
    try {
        m_metricsThread->join();
    } catch (const std::exception& e) {
        log(util::Log::kWarning, "JavaEventSender: the Java metrics timer could not be joined: %s", e.what());
    }
    m_metricsThread.reset();
}

void* JavaEventSender::MetricsTimer::run(apr_thread_t* thread, void*) {
    try {
        m_sender.runMetricsTimer(thread);
    } catch (const std::exception& e) {
        m_sender.log(util::Log::kWarning, "Exception occurred in Java metrics timer thread: %s", e.what());
    } catch (...) {
        m_sender.log(util::Log::kWarning, "Unexpected exception occurred in Java metrics timer thread.");
    }
    return nullptr;
}

void JavaEventSender::runMetricsTimer(apr_thread_t* thread) {
    std::unique_ptr<AutoJniAttach> attachment;
    jint refusal = JNI_ERR;
    try {
        attachment.reset(new AutoJniAttach(m_javaAgent->getJavaVM(), kMetricsTimerThreadName,
                                           m_javaAgent->getThreadGroup()));
    } catch (const JniError& e) {
        refusal = e.getCode();
    } catch (const std::exception&) {
        refusal = JNI_ERR;
    }
    // Without an attachment the thread ends here: no task ever runs and the pass count stays 0. A
    // JniError carries its own code into the message, so JNI_EVERSION is logged as -3.
    if (attachment == nullptr) {
        log(util::Log::kWarning, "Could not attach to VM (error: %d). JMX Metrics will not work!",
            static_cast<int>(refusal));
        return;
    }
    // From here on the attachment's destructor detaches the thread, whichever way the body ends.
    JNIEnv* env = attachment->getEnv();
    if (m_javaAgent->areAgentClassesDefined()) {
        try {
            JniUtil::callStaticMethod(m_javaAgent, env, kAgentClassName, "setCurrentThreadIntrospecting",
                                      "()V", 'v');
        } catch (const std::exception& e) {
            log(util::Log::kWarning, "JavaEventSender: Agent.setCurrentThreadIntrospecting() failed: %s",
                e.what());
        }
    }
    util::CpuConsumption* cpu = getAgent()->getCpuConsumption();
    if (cpu != nullptr) {
        cpu->registerCurrentThread(util::String(kCpuDescription));
    }
    for (;;) {
        m_timerCondition.wait();
        // Tested right after waking, so ticks still pending at the stop are dropped: with three of
        // them left, the first wake-up already ends the loop.
        if (!m_running.load(std::memory_order_acquire)) {
            break;
        }
        if (cpu != nullptr) {
            cpu->updateCurrentThread();
        }
        runTasks(thread);
        // Counted after the tasks return, so a count of n means n finished passes.
        m_passes.fetch_add(1, std::memory_order_acq_rel);
    }
    // Must come before the return, while the attachment still keeps env valid for the tasks.
    releaseTasks(env);
}

// A task appended during a pass is still reached by it: with tasks 0 to 2, one added while task 1
// runs is found at index 3.
void JavaEventSender::runTasks(apr_thread_t* thread) {
    // The list is read at every pass, one entry at a time: the lock is never held while a task runs.
    for (size_t i = 0;; ++i) {
        JavaTask* task = taskAt(i);
        if (task == nullptr) {
            break;
        }
        try {
            task->run(thread, this);
        } catch (const std::exception& e) {
            log(util::Log::kWarning, "Exception occurred in Java task: %s", e.what());
        }
    }
}

void JavaEventSender::releaseTasks(JNIEnv* env) {
    for (size_t i = 0;; ++i) {
        JavaTask* task = taskAt(i);
        if (task == nullptr) {
            break;
        }
        try {
            task->releaseJavaReferences(env);
        } catch (const std::exception& e) {
            log(util::Log::kWarning, "Exception occurred in Java task: %s", e.what());
        }
    }
}

void JavaEventSender::log(int32_t level, const char* format, ...) const {
    util::Log* log = getAgent()->getLog();
    // The level is tested first, so a suppressed message costs no formatting.
    if (log == nullptr || !log->isLoggable(level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(level, format, args);
    va_end(args);
}

}  // namespace java
}  // namespace technology
