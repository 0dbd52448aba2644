#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "util/ArrayList.h"

namespace util {
class NonReentrantAtomicLock;
}

namespace agent {
namespace communication {

// One transaction path whose end event could not be written: its tag id and the number of its events that
// were skipped, both as given to the end event.
struct TrellwaySkippedEvents {
    int32_t m_tagId = 0;
    int32_t m_skippedEvents = 0;

    TrellwaySkippedEvents() = default;
    TrellwaySkippedEvents(int32_t tagId, int32_t skippedEvents)
        : m_tagId(tagId), m_skippedEvents(skippedEvents) {}
};

// The paths whose end event was lost, kept until the next ping event reports them to the Collector. Producer
// threads add pairs when an end event fails; the ping takes them all (and gives them back when its own record
// could not be completed).
//
// Threads: every operation holds "skippedEventsLock" for its whole duration.
class SkippedEventsBuffer {
public:
    static constexpr uint32_t kInitialCapacity = 16;
    static constexpr const char* kLockName = "skippedEventsLock";

    typedef util::ArrayList<TrellwaySkippedEvents> List;

    // The lock is made on pool; throws util::AprException when it cannot be.
    explicit SkippedEventsBuffer(apr_pool_t* pool);
    virtual ~SkippedEventsBuffer();
    SkippedEventsBuffer(const SkippedEventsBuffer&) = delete;
    SkippedEventsBuffer& operator=(const SkippedEventsBuffer&) = delete;

    // Appends one pair.
    void add(int32_t tagId, int32_t skippedEvents);
    // Appends the pairs of list from index first to its end, in order (nothing for a first outside it).
    void addAll(const List& list, int32_t first);
    // Moves every pair out, in insertion order; the buffer is empty afterwards.
    List takeAll();
    // Pairs now held.
    int32_t size() const;

private:
    util::NonReentrantAtomicLock* m_lock;
    List m_entries;
};

}  // namespace communication
}  // namespace agent
