#pragma once

#include <cstdint>

#include "technology/java/JavaTask.h"

namespace technology {
namespace java {

class JavaAgent;

// The clean-up after unloaded classes. Every pass first has the agent send the unload notices of the
// classes the VM freed since the last pass (processUnloadedClasses). Then, with the option guardmethods on, once the agent's count of unloaded
// classes (its low 32 bits) has grown by more than kThreshold since the last clean-up, the agent's
// cleanupUnloadedMethods runs; when it reports success, the count at that time becomes the count of the last
// clean-up (a clean-up that fails is tried again at the next pass). The count is kept unguarded: only the
// Java metrics timer thread runs the task.
class ClassUnloadCleanupTask : public JavaTask {
public:
    static constexpr int32_t kThreshold = 999;

    // agent is not owned and outlives the task.
    explicit ClassUnloadCleanupTask(JavaAgent* agent);
    ~ClassUnloadCleanupTask() override = default;
    ClassUnloadCleanupTask(const ClassUnloadCleanupTask&) = delete;
    ClassUnloadCleanupTask& operator=(const ClassUnloadCleanupTask&) = delete;

    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

    // The unloaded-class count of the last clean-up.
    uint32_t getLastCleanupCount() const { return m_lastCleanupCount; }
    // Whether a clean-up is due at count, after one at last: the signed 32-bit difference is above
    // kThreshold.
    static bool isCleanupDue(uint32_t count, uint32_t last);

private:
    JavaAgent* m_agent;
    uint32_t m_lastCleanupCount;
};

}  // namespace java
}  // namespace technology
