#pragma once

#include <atomic>
#include <cstdint>

#include "agent/communication/ChainObserver.h"

namespace util {
class Counter;
}

namespace agent {
namespace communication {

class BufferListener;
class EventBuffer;
class SendStrategy;

// The event buffer pool as the event road sees it: blocks for new records, commit and revert, the sending
// thread with its flush and shut-down, and the usage statistics. FixedSizeBufferManager is the pool of the
// system.
//
// Besides its slots the base keeps the watches of chains (EventBuffer::watch): a small fixed table that the
// subclass consults when a chain ends. While no chain is watched the consultation costs one relaxed load.
class BufferManager {
public:
    // Chains watched at the same time at most (only writers of cached texts watch chains).
    static constexpr int32_t kMaxWatchedChains = 32;

    BufferManager(const BufferManager&) = delete;
    BufferManager& operator=(const BufferManager&) = delete;

    // ---- virtual operations, in slot order
    virtual ~BufferManager();
    // Starts the pool's thread; nothing in the base.
    virtual void start() {}
    // A fresh block for a new record of eventType (EventBuffer::kChainRequest for chaining), or null.
    virtual EventBuffer* requestBuffer(int32_t eventType) = 0;
    // Commits the record: true when it is on its way, false when it was discarded (too long).
    virtual bool releaseBuffer(EventBuffer* head) = 0;
    // Discards the record: its blocks come back without a byte sent.
    virtual void revertBuffer(EventBuffer* head) = 0;
    // Sends what is committed, for at most timeoutMicros.
    virtual void flush(int64_t timeoutMicros) = 0;
    // Stops the thread after a bounded final flush.
    virtual void shutdown() = 0;
    // Copies the usage statistics into out and resets them.
    virtual void getStatistics(util::Counter& out) = 0;
    // Whether committed records are dropped after the next reconnect of the event channel.
    virtual void setReconnectFlag(bool dropOnReconnect) = 0;
    // Stores the listener (not owned).
    virtual void setBufferListener(BufferListener* listener) {
        m_listener.store(listener, std::memory_order_release);
    }

    // ---- operations
    SendStrategy* getSendStrategy() const { return m_sendStrategy; }
    // Bytes in the data area of each block.
    uint32_t getBufferSize() const { return m_bufferSize; }
    BufferListener* getBufferListener() const { return m_listener.load(std::memory_order_acquire); }

    // Registers observer for the chain of head (called on the chain's writing thread); false when the table
    // is full. One chain may have several observers.
    bool watchChain(EventBuffer* head, ChainObserver* observer);

protected:
    // sendStrategy is not owned; bufferSize is the (validated) data size of the blocks.
    BufferManager(SendStrategy* sendStrategy, uint32_t bufferSize)
        : m_sendStrategy(sendStrategy), m_bufferSize(bufferSize), m_listener(nullptr), m_watchCount(0) {
        for (WatchedChain& watched : m_watched) {
            watched.m_head.store(nullptr, std::memory_order_relaxed);
            watched.m_observer = nullptr;
        }
    }

    // The chain of head ends: committed or reverted. publish(observed) puts it on its way; it runs exactly
    // once, after the chain's observers (if any) updated their state and while they hold their locks;
    // observed tells whether the chain had observers.
    template <typename Publish>
    void endChain(EventBuffer* head, bool committed, Publish publish);

private:
    struct WatchedChain {
        std::atomic<EventBuffer*> m_head;
        ChainObserver* m_observer;
    };

    // Takes the observers of head out of the table into out (sorted by address); returns their number.
    int32_t takeObservers(EventBuffer* head, ChainObserver** out);

    SendStrategy* m_sendStrategy;
    const uint32_t m_bufferSize;
    std::atomic<BufferListener*> m_listener;
    std::atomic<int32_t> m_watchCount;
    WatchedChain m_watched[kMaxWatchedChains];
};

template <typename Publish>
void BufferManager::endChain(EventBuffer* head, bool committed, Publish publish) {
    if (m_watchCount.load(std::memory_order_relaxed) == 0) {
        publish(false);
        return;
    }
    ChainObserver* observers[kMaxWatchedChains];
    const int32_t count = takeObservers(head, observers);
    // Each observer publishes through the next one, the last one through publish: all of them hold their
    // locks (taken in address order) when the chain goes on its way.
    struct Nested : ChainPublisher {
        EventBuffer* m_head;
        bool m_committed;
        ChainObserver** m_observers;
        int32_t m_count;
        Publish* m_publish;
        bool m_observed;
        bool* m_done;

        void publish() override {
            if (*m_done) {
                return;
            }
            if (m_count == 0) {
                *m_done = true;
                (*m_publish)(m_observed);
                return;
            }
            Nested next;
            next.m_head = m_head;
            next.m_committed = m_committed;
            next.m_observers = m_observers + 1;
            next.m_count = m_count - 1;
            next.m_publish = m_publish;
            next.m_observed = m_observed;
            next.m_done = m_done;
            m_observers[0]->chainEnded(m_head, m_committed, next);
        }
    };
    Nested first;
    first.m_head = head;
    first.m_committed = committed;
    first.m_observers = observers;
    first.m_count = count;
    first.m_publish = &publish;
    first.m_observed = count > 0;
    bool done = false;
    first.m_done = &done;
    try {
        first.publish();
    } catch (...) {
        // An observer failed: the chain still goes on its way below.
    }
    if (!done) {
        publish(count > 0);
    }
}

}  // namespace communication
}  // namespace agent
