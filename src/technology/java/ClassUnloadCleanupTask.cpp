#include "technology/java/ClassUnloadCleanupTask.h"

#include "technology/java/JavaAgent.h"
#include "technology/java/JavaConfiguration.h"

namespace technology {
namespace java {

ClassUnloadCleanupTask::ClassUnloadCleanupTask(JavaAgent* agent) : m_agent(agent), m_lastCleanupCount(0) {}

bool ClassUnloadCleanupTask::isCleanupDue(uint32_t count, uint32_t last) {
    return static_cast<int32_t>(count - last) > kThreshold;
}

int32_t ClassUnloadCleanupTask::run(apr_thread_t*, agent::communication::EventSender*) {
    // The notices of the classes freed since the last pass go out first, whatever the clean-up does.
    m_agent->processUnloadedClasses();
    const uint32_t count = static_cast<uint32_t>(m_agent->getUnloadedClassCount());
    const JavaConfiguration* configuration = m_agent->getJavaConfiguration();
    if (configuration == nullptr || !configuration->getGuardMethods()) {
        return 0;
    }
    if (isCleanupDue(count, m_lastCleanupCount) && m_agent->cleanupUnloadedMethods()) {
        m_lastCleanupCount = count;
    }
    return 0;
}

}  // namespace java
}  // namespace technology
