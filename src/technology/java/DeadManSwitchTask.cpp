#include "technology/java/DeadManSwitchTask.h"

#include "technology/shared/event/DeadManSwitchEventProvider.h"

namespace technology {
namespace java {

int32_t DeadManSwitchTask::run(apr_thread_t*, agent::communication::EventSender*) {
    if (m_provider != nullptr) {
        m_provider->signalAlive();
    }
    return 0;
}

}  // namespace java
}  // namespace technology
