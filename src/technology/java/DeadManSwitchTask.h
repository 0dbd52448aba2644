#pragma once

#include <cstdint>

#include "technology/java/JavaTask.h"

namespace technology {
namespace shared {
namespace event {
class DeadManSwitchEventProvider;
}
}  // namespace shared

namespace java {

// Tells the dead man's switch that the VM still runs Java code: every pass of the Java metrics timer (a
// thread attached to the VM) is a sign of life.
class DeadManSwitchTask : public JavaTask {
public:
    // provider is not owned (the event sender's timer list owns it) and may be null (nothing to tell).
    explicit DeadManSwitchTask(technology::shared::event::DeadManSwitchEventProvider* provider)
        : m_provider(provider) {}
    ~DeadManSwitchTask() override = default;
    DeadManSwitchTask(const DeadManSwitchTask&) = delete;
    DeadManSwitchTask& operator=(const DeadManSwitchTask&) = delete;

    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

private:
    technology::shared::event::DeadManSwitchEventProvider* m_provider;
};

}  // namespace java
}  // namespace technology
