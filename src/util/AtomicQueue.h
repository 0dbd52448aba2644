#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace util {

// A bounded ring of 32-bit entries that any number of threads may put into and take from at the same time
// without a lock: every slot carries a sequence number that tells whether it holds an entry of the current
// round, and a put or a take claims its position with one compare-and-swap. Nobody ever waits for another
// thread: a take that finds no published entry reports the ring empty, a put that finds the next slot not
// yet given back reports it full (a caller sizes the ring so that this cannot happen for long). Entries come
// out in the order their positions were claimed.
//
// The slot count is the smallest power of two above the requested capacity, so that the 32-bit positions
// may wrap. All memory is allocated by the constructor; put and take never allocate.
class AtomicQueue {
public:
    static constexpr uint32_t kMaxCapacity = 1u << 30;

    // Room for at least capacity entries (1 to kMaxCapacity). Throws std::bad_alloc when the slots cannot
    // be allocated.
    explicit AtomicQueue(uint32_t capacity) : m_mask(slotCount(capacity) - 1), m_slots(nullptr) {
        m_slots = new Slot[m_mask + 1];
        for (uint32_t i = 0; i <= m_mask; ++i) {
            m_slots[i].m_sequence.store(i, std::memory_order_relaxed);
            m_slots[i].m_value = 0;
        }
        m_putPosition.store(0, std::memory_order_relaxed);
        m_takePosition.store(0, std::memory_order_relaxed);
    }
    virtual ~AtomicQueue() { delete[] m_slots; }

    AtomicQueue(const AtomicQueue&) = delete;
    AtomicQueue& operator=(const AtomicQueue&) = delete;

    // Appends value; false when the slot of the next position has not been given back yet (full).
    bool put(uint32_t value) {
        uint32_t position = m_putPosition.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = m_slots[position & m_mask];
            const uint32_t sequence = slot.m_sequence.load(std::memory_order_acquire);
            const int32_t difference = static_cast<int32_t>(sequence - position);
            if (difference == 0) {
                // Sequentially consistent, which costs nothing more on x86 (the exchange is a locked
                // instruction either way): see hasNoClaimedEntry.
                if (m_putPosition.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst)) {
                    slot.m_value = value;
                    slot.m_sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = m_putPosition.load(std::memory_order_relaxed);
            }
        }
    }

    // Takes the oldest published entry into value; false when there is none.
    bool take(uint32_t& value) {
        uint32_t position = m_takePosition.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = m_slots[position & m_mask];
            const uint32_t sequence = slot.m_sequence.load(std::memory_order_acquire);
            const int32_t difference = static_cast<int32_t>(sequence - (position + 1));
            if (difference == 0) {
                if (m_takePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    value = slot.m_value;
                    slot.m_sequence.store(position + m_mask + 1, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = m_takePosition.load(std::memory_order_relaxed);
            }
        }
    }

    // Whether the next take would find a published entry (a hint: another taker may be faster).
    bool hasEntry() const {
        const uint32_t position = m_takePosition.load(std::memory_order_relaxed);
        return m_slots[position & m_mask].m_sequence.load(std::memory_order_acquire) == position + 1;
    }

    // Whether every position a put claimed was also claimed by a take. The put position is read in the single
    // total order of the puts' claims: a consumer that announced it goes to sleep (a sequentially consistent
    // store) and then finds no claimed entry here, and a producer that claims a position and then reads the
    // announcement (sequentially consistent), cannot both miss each other. An entry claimed but not yet
    // published counts as claimed.
    bool hasNoClaimedEntry() const {
        return m_putPosition.load(std::memory_order_seq_cst) ==
               m_takePosition.load(std::memory_order_relaxed);
    }

    // Claimed puts minus claimed takes, read without synchronisation: an estimate between 0 and the slot
    // count.
    uint32_t size() const {
        const uint32_t take = m_takePosition.load(std::memory_order_relaxed);
        const uint32_t put = m_putPosition.load(std::memory_order_relaxed);
        const int32_t difference = static_cast<int32_t>(put - take);
        if (difference < 0) {
            return 0;
        }
        return static_cast<uint32_t>(difference) > m_mask + 1 ? m_mask + 1 : static_cast<uint32_t>(difference);
    }

    uint32_t getSlotCount() const { return m_mask + 1; }

    // The smallest power of two above capacity (capacity clamped to 1 .. kMaxCapacity).
    static uint32_t slotCount(uint32_t capacity) {
        if (capacity < 1) {
            capacity = 1;
        }
        if (capacity > kMaxCapacity) {
            capacity = kMaxCapacity;
        }
        uint32_t count = 2;
        while (count <= capacity) {
            count <<= 1;
        }
        return count;
    }

private:
    struct Slot {
        std::atomic<uint32_t> m_sequence;
        uint32_t m_value;
    };

    // Positions of both sides on lines of their own, so that producers and the consumer do not share one.
    alignas(64) std::atomic<uint32_t> m_putPosition;
    alignas(64) std::atomic<uint32_t> m_takePosition;
    alignas(64) const uint32_t m_mask;
    Slot* m_slots;
};

}  // namespace util
