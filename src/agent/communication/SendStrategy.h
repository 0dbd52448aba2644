#pragma once

#include <cstdint>

namespace agent {
namespace communication {

class AbstractByteBuffer;
class EventChannel;

// How the event buffer pool's bytes leave for the Collector: the staging buffer is handed to send on the
// pool's thread.
class SendStrategy {
public:
    // channel is not owned and outlives the strategy.
    explicit SendStrategy(EventChannel* channel) : m_channel(channel) {}
    virtual ~SendStrategy() = default;
    SendStrategy(const SendStrategy&) = delete;
    SendStrategy& operator=(const SendStrategy&) = delete;

    // The event channel's own test.
    virtual bool isConnected();
    // Called by the event channel after every successful connect; the base does nothing.
    virtual void attachConnection() {}
    virtual EventChannel* getEventChannel() { return m_channel; }
    // Writes the bytes between the buffer's position and limit; returns the number of bytes sent (0 when
    // there is nothing to send or no connection). util::ConnectionError and other std::exception pass to
    // the caller.
    virtual int32_t send(AbstractByteBuffer& buffer) = 0;

private:
    EventChannel* m_channel;
};

}  // namespace communication
}  // namespace agent
