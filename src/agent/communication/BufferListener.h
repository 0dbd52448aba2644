#pragma once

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

protected:
    virtual ~BufferListener() = default;
};

}  // namespace communication
}  // namespace agent
