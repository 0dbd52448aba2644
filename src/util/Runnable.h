#pragma once

#include <apr_thread_proc.h>
#include <stdint.h>

namespace agent {
namespace communication {
class EventSender;
}  // namespace communication
}  // namespace agent

namespace util {

// A periodic task. The event sender's timer threads call run on every tick; the result is ignored.
class Runnable {
public:
    virtual int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) = 0;
    virtual ~Runnable() = default;
};

}  // namespace util
