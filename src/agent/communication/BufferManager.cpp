#include "agent/communication/BufferManager.h"

#include <algorithm>
#include <functional>

namespace agent {
namespace communication {

BufferManager::~BufferManager() = default;

bool BufferManager::watchChain(EventBuffer* head, ChainObserver* observer) {
    if (head == nullptr || observer == nullptr) {
        return false;
    }
    for (WatchedChain& watched : m_watched) {
        EventBuffer* expected = nullptr;
        if (watched.m_head.load(std::memory_order_relaxed) == nullptr &&
            watched.m_head.compare_exchange_strong(expected, head, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
            // Only the thread that writes head reads this entry's observer, and only after this store.
            watched.m_observer = observer;
            m_watchCount.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

int32_t BufferManager::takeObservers(EventBuffer* head, ChainObserver** out) {
    int32_t count = 0;
    for (WatchedChain& watched : m_watched) {
        if (watched.m_head.load(std::memory_order_relaxed) == head) {
            out[count++] = watched.m_observer;
            watched.m_observer = nullptr;
            watched.m_head.store(nullptr, std::memory_order_release);
            m_watchCount.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // One observer watching the chain twice is told once; the locks are taken in address order.
    std::sort(out, out + count, std::less<ChainObserver*>());
    count = static_cast<int32_t>(std::unique(out, out + count) - out);
    return count;
}

}  // namespace communication
}  // namespace agent
