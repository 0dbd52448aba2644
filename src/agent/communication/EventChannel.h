#pragma once

namespace util {
class SocketConnection;
}

namespace agent {
namespace communication {

// What the event buffer pool and its send strategy need of the event channel (the event sender, channel
// type 102). The pool's "eventSender" thread is the channel's only writer while it runs.
class EventChannel {
public:
    // The channel is up: connected and handshaken, and not logged off.
    virtual bool isEventChannelConnected() = 0;
    // The channel's connection (the same object across reconnects); null when there is none.
    virtual util::SocketConnection* getEventConnection() = 0;
    // Around every write of the pool's thread; the event sender does nothing here.
    virtual void lockSocket() = 0;
    virtual void unlockSocket() = 0;
    // One reconnect attempt, made by the pool's thread once per reconnect interval (1 s) while the channel
    // is down. The event sender tries only while the instrumentation channel is connected and answers a
    // ping and the retry flag is set; it logs its own failures. Must not throw for a failed attempt.
    virtual void reconnectEventChannel() = 0;
    // After a flush the event sender asked for (FixedSizeBufferManager::requestFlush): logs the channel off
    // without final events (the event sender's logOff with both flags false).
    virtual void logOffEventChannel() = 0;
    // Shuts the connection down from another thread so that a blocked write or connect of the pool's thread
    // returns at once (agent::Client::shutdownConnection).
    virtual void abortEventChannel() = 0;

protected:
    virtual ~EventChannel() = default;
};

}  // namespace communication
}  // namespace agent
