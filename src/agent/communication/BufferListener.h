#pragma once

#include <cstdint>

namespace agent {
namespace communication {

class EventBuffer;

// Offered every block the event buffer pool's thread frees, so that records waiting for a block (the
// event sender's queued periodic events) are written on that thread.
class BufferListener {
public:
    // block is fresh (reset) and belongs to the caller's pool. True when the listener used it for a record of
    // its own (committed or reverted through the pool); false when the pool may put it back on its free ring.
    virtual bool sendQueuedEvent(EventBuffer* block) = 0;
    // Whether records wait for a block: the pool offers blocks (and makes them fresh for it) only then. True
    // by default.
    virtual bool hasQueuedEvents() { return true; }
    // Told (on the taker's thread) of records that were committed and will never reach the Collector: a
    // failed send, records dropped on reconnect or at the pool's end. Nothing by default.
    virtual void recordsLost(uint64_t count) { (void)count; }

protected:
    virtual ~BufferListener() = default;
};

}  // namespace communication
}  // namespace agent
