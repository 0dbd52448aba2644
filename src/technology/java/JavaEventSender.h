#pragma once

#include <apr_thread_proc.h>
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "technology/shared/SharedEventSender.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Condition.h"
#include "util/NonReentrantAtomicLock.h"

namespace technology {
namespace java {

class JavaAgent;
class JavaTask;

// The event sender of the Java agent. Its native timer thread ("nativeTimer") is not attached to the VM, so
// the periodic work that must run inside the VM - pulling the events the Java side queued, telling the dead
// man's switch that Java code still runs, the clean-up after unloaded classes - runs on a second thread, the
// Java metrics timer "qvmetricstimer": it attaches to the VM as a daemon of the agent's thread group,
// and runs the Java task list once for every pass of the native timer (also while the event channel is
// down). It detaches from the VM before it ends, on every path.
//
// Threads: the native timer thread starts the metrics timer (onTimerThreadStart), rings it once per pass
// (onTimerTick) and stops and joins it when it ends itself (onTimerThreadExit). Each tick is counted by the
// condition: a tick rung before the metrics timer waits is not lost, and several ticks during a slow pass
// are each consumed by one later pass. The task list has its own leaf lock ("JavaTaskListLock"), which is
// never held while a task runs.
class JavaEventSender : public technology::shared::SharedEventSender {
public:
    static constexpr const char* kMetricsTimerThreadName = "qvmetricstimer";
    static constexpr const char* kCpuDescription = "javaTimer";
    static constexpr const char* kTaskListLockName = "JavaTaskListLock";
    static constexpr const char* kPoolName = "JavaEventSender_pool";
    static constexpr const char* kAgentClassName = "com/vantorell/diagnostics/agent/Agent";

    // Neither the agent nor the configuration is owned; both outlive the sender.
    JavaEventSender(JavaAgent* agent, agent::Configuration* configuration);
    // Stops the threads (shutdown), then deletes the Java tasks.
    ~JavaEventSender() override;
    JavaEventSender(const JavaEventSender&) = delete;
    JavaEventSender& operator=(const JavaEventSender&) = delete;

    // Appends a task (owned from now on; null is ignored). Tasks added while the metrics timer runs are run
    // from its next pass on.
    void addJavaTask(JavaTask* task);
    int32_t getJavaTaskCount() const;

    // ---- timer hooks of the native timer thread
    // Starts the metrics timer thread (the agent thread stack size); util::AprException when it cannot.
    void onTimerThreadStart() override;
    // Reports the runtime suspensions the agent noted (SharedAgent::reportNotedSuspensions), then rings the
    // metrics timer for one pass.
    void onTimerTick() override;
    // Stops the metrics timer and waits for it.
    void onTimerThreadExit() override;

    // Passes the metrics timer has run so far.
    uint64_t getJavaPassCount() const { return m_passes.load(std::memory_order_acquire); }

private:
    class MetricsTimer : public util::AprThreadTarget {
    public:
        explicit MetricsTimer(JavaEventSender& sender) : m_sender(sender) {}
        void* run(apr_thread_t* thread, void* argument) override;

    private:
        JavaEventSender& m_sender;
    };

    // The body of the metrics timer thread.
    void runMetricsTimer(apr_thread_t* thread);
    // One pass over the task list; every task runs, whatever the others did.
    void runTasks(apr_thread_t* thread);
    void releaseTasks(JNIEnv* env);
    // The task at index, or null past the end.
    JavaTask* taskAt(size_t index) const;
    void log(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    JavaAgent* m_javaAgent;
    util::AprPool m_javaPool;
    util::Condition m_timerCondition;
    mutable util::NonReentrantAtomicLock m_taskListLock;
    std::vector<std::unique_ptr<JavaTask>> m_tasks;
    std::atomic<bool> m_running;
    std::atomic<uint64_t> m_passes;
    MetricsTimer m_metricsTarget;
    std::unique_ptr<util::AprThread> m_metricsThread;
};

}  // namespace java
}  // namespace technology
