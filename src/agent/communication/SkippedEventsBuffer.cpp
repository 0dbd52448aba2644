/*
 * Collects lost end events under one lock until a caller takes them all. The lock is not
 * reentrant, so the methods work on m_entries directly and must not call one another while holding
 * it.
 */
#include "agent/communication/SkippedEventsBuffer.h"

#include <utility>

#include "util/AutoLock.h"
#include "util/NonReentrantAtomicLock.h"

namespace agent {
namespace communication {

SkippedEventsBuffer::SkippedEventsBuffer(apr_pool_t* pool)
    : m_lock(new util::NonReentrantAtomicLock(pool, kLockName)), m_entries(kInitialCapacity) {}

SkippedEventsBuffer::~SkippedEventsBuffer() {
    delete m_lock;
}

void SkippedEventsBuffer::add(int32_t tagId, int32_t skippedEvents) {
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_lock);
    m_entries.add(TrellwaySkippedEvents(tagId, skippedEvents));
}

void SkippedEventsBuffer::addAll(const List& list, int32_t first) {
    // A negative first means the whole list; one at or past size() adds nothing.
    if (first < 0) {
        first = 0;
    }
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_lock);
    for (int32_t i = first; i < list.size(); ++i) {
        m_entries.add(list.get(i));
    }
}

SkippedEventsBuffer::List SkippedEventsBuffer::takeAll() {
    List taken(kInitialCapacity);
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_lock);
    // The swap leaves the new empty list behind, so no pair is copied one by one under the lock.
    std::swap(taken, m_entries);
    return taken;
}

int32_t SkippedEventsBuffer::size() const {
    util::AutoLock<util::NonReentrantAtomicLock> lock(m_lock);
    return m_entries.size();
}

}  // namespace communication
}  // namespace agent
