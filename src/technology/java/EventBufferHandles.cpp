#include "technology/java/EventBufferHandles.h"

#include <algorithm>

#include "agent/communication/EventBuffer.h"
#include "technology/shared/FixedSizeBufferManager.h"

namespace technology {
namespace java {

using agent::communication::EventBuffer;

EventBufferHandles::EventBufferHandles(shared::FixedSizeBufferManager* pool, uint32_t tag)
    : m_pool(pool),
      m_base(reinterpret_cast<uint8_t*>(pool->getBlock(0))),
      m_stride(pool->getBlockStride()),
      m_strideShift(0),
      m_strideInverse(1),
      m_count(std::min(pool->getBufferCount(), kMaxBlocks)),
      m_dataSize(pool->getBufferSize()),
      m_tagBits(((tag & kTagMask) != 0 ? (tag & kTagMask) : 1u) << kNumberBits),
      m_loans(new std::atomic<uint64_t>[std::max<uint32_t>(m_count, 1)]),
      m_slots(new SlotNote[std::max<uint32_t>(m_count, 1)]) {
    for (uint32_t i = 0; i < std::max<uint32_t>(m_count, 1); ++i) {
        m_loans[i].store(kNoBorrower, std::memory_order_relaxed);
    }
    if (m_base == nullptr || m_stride == 0) {
        m_count = 0;
        return;
    }
    uint64_t odd = static_cast<uint64_t>(m_stride);
    while ((odd & 1u) == 0) {
        odd >>= 1;
        ++m_strideShift;
    }
    // Newton's iteration doubles the correct low bits of the inverse each round: 3, 6, 12, 24, 48, 96.
    uint64_t inverse = odd;
    for (int i = 0; i < 5; ++i) {
        inverse *= 2 - odd * inverse;
    }
    m_strideInverse = inverse;
}

EventBufferHandles::~EventBufferHandles() = default;

int64_t EventBufferHandles::markSlot(int64_t handle, const uint8_t* slot) {
    const uint32_t headNumber = numberOfHandle(handle);
    if (headNumber >= m_count) {
        return 0;
    }
    EventBuffer* current = block(headNumber)->current();
    const uint32_t number = numberOf(current);
    if (number >= m_count || slot < current->data()) {
        return 0;
    }
    const size_t offset = static_cast<size_t>(slot - current->data());
    if (offset + 4 > m_dataSize || offset >= kMaxOffset) {
        return 0;
    }
    const uint32_t generation =
        static_cast<uint32_t>((static_cast<uint64_t>(handle) >> 32) & kGenerationMask);
    SlotNote& note = m_slots[number];
    note.m_head.store(headNumber, std::memory_order_relaxed);
    note.m_generation.store(generation | kMarked, std::memory_order_relaxed);
    return static_cast<int64_t>(
        (static_cast<uint64_t>(generation & kSlotGenerationMask) << (kNumberBits + kOffsetBits)) |
        (static_cast<uint64_t>(offset) << kNumberBits) | number);
}

uint8_t* EventBufferHandles::findSlot(int64_t slotHandle, const void* owner) const {
    const uint64_t bits = static_cast<uint64_t>(slotHandle);
    const uint32_t number = static_cast<uint32_t>(bits) & kNumberMask;
    if (number >= m_count) {
        return nullptr;
    }
    const SlotNote& note = m_slots[number];
    const uint32_t marked = note.m_generation.load(std::memory_order_relaxed);
    const uint32_t generation = marked & ~kMarked;
    if ((marked & kMarked) == 0 ||
        (generation & kSlotGenerationMask) != static_cast<uint32_t>(bits >> (kNumberBits + kOffsetBits))) {
        return nullptr;
    }
    const uint32_t headNumber = note.m_head.load(std::memory_order_relaxed);
    if (headNumber >= m_count ||
        m_loans[headNumber].load(std::memory_order_relaxed) != loanWord(generation, owner)) {
        return nullptr;
    }
    // The block is part of the owner's chain now: its fill level is the owner's to read.
    EventBuffer* holder = block(number);
    const uint32_t offset = static_cast<uint32_t>(bits >> kNumberBits) & kOffsetMask;
    if (static_cast<uint64_t>(offset) + 4 > holder->used()) {
        return nullptr;
    }
    return holder->data() + offset;
}

}  // namespace java
}  // namespace technology
