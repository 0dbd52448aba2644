#pragma once

namespace agent {
namespace communication {

class EventBuffer;

// Puts a watched chain on its way once its observers have seen its end (see ChainObserver).
class ChainPublisher {
public:
    virtual void publish() = 0;

protected:
    ~ChainPublisher() = default;
};

// Told when a chain it watches (EventBuffer::watch) is committed or reverted, on the thread that ends the
// chain. The observer calls publisher.publish() exactly once, while it holds its own lock, so that what it
// records about the chain becomes visible to other writers together with the chain's record: a record
// written after that sees it only if it also comes after the chain on the wire. head must not be used after
// publish (the pool may hand the block out again).
class ChainObserver {
public:
    virtual void chainEnded(EventBuffer* head, bool committed, ChainPublisher& publisher) = 0;

protected:
    ~ChainObserver() = default;
};

}  // namespace communication
}  // namespace agent
