#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace agent {
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace technology {
namespace shared {
class FixedSizeBufferManager;
}

namespace java {

// The handles under which the event buffer natives lend record chains of the event buffer pool to the Java
// side, and the handles of the 4-byte slots reserved in them. Java passes handles back as plain longs that
// it may have kept too long, used on another thread or made up: each one is checked in O(1) before anything
// is read or written through it, and a handle that does not name a chain the calling thread holds now is
// refused (never dereferenced).
//
// A chain is named by the number of its first block in the pool and a generation. Every block number has a
// loan word here: the borrowing thread (its JNIEnv; none while the block is not lent) in the low bits and the
// generation, counted up at every loan, in the bits above the address. A handle is valid while its block's
// loan word is exactly its generation and the caller: once the chain was committed or reverted the word has
// no borrower, the next loan has the next generation, and a handle of another table (an earlier pool)
// carries another table tag. One 64-bit comparison checks both, and the words take 8 bytes per block, so
// that the hot path touches little memory besides the blocks.
//
// Buffer handle (never 0):  generation (32 bits) | table tag (11 bits, never 0) | block number (21 bits)
// Slot handle (never 0):    low 23 bits of the generation | offset in the block's data (20) | block number
// (21) A slot handle names the block that holds the slot; that block's slot note names the chain (head number
// and generation) that reserved it, so the slot is valid exactly as long as that loan.
//
// A block without a loan has the borrower bits 1, which no borrower has (lend refuses null and odd
// addresses), so that no caller matches it.
//
// Generations have kGenerationBits bits (17 on 64-bit builds, where addresses take 47; 32 on 32-bit builds):
// after that many loans of the same block a generation comes back, so a handle kept that long by the thread
// that now holds the block again names the thread's own record. No thread ever reaches a chain it does not
// hold. A borrower whose address does not fit its bits gets no handle (requests of such a thread get no
// buffer).
//
// Hot path: no lock, no allocation; the words are relaxed atomics. Only the borrower writes a word while the
// loan runs, and a block reaches its next borrower through the pool's own hand-off; other threads only read
// (and are refused).
class EventBufferHandles {
public:
    static constexpr uint32_t kNumberBits = 21;
    static constexpr uint32_t kTagBits = 11;
    static constexpr uint32_t kOffsetBits = 20;
    static constexpr uint32_t kSlotGenerationBits = 23;
    static constexpr uint32_t kMaxBlocks = 1u << kNumberBits;
    static constexpr uint32_t kMaxOffset = 1u << kOffsetBits;
    static constexpr uint32_t kOwnerBits = sizeof(void*) == 8 ? 47 : 32;
    static constexpr uint32_t kGenerationBits = 64 - kOwnerBits;

    // A table for the blocks of pool (not owned; it must hold at most kMaxBlocks blocks whose data areas are
    // below kMaxOffset bytes); tag tells its handles from those of other tables (its low kTagBits bits count;
    // 0 counts as 1). std::bad_alloc when the words cannot be had.
    EventBufferHandles(shared::FixedSizeBufferManager* pool, uint32_t tag);
    EventBufferHandles(const EventBufferHandles&) = delete;
    EventBufferHandles& operator=(const EventBufferHandles&) = delete;
    ~EventBufferHandles();

    shared::FixedSizeBufferManager* getPool() const { return m_pool; }

    // Lends the chain of head (a block of the pool that owner just requested) to owner: its new handle; 0
    // when head is not a block of the pool, or owner is null, odd or beyond kOwnerBits bits.
    int64_t lend(agent::communication::EventBuffer* head, const void* owner) {
        const uint32_t number = numberOf(head);
        const uint64_t ownerBits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
        if (number >= m_count || ownerBits == 0 || (ownerBits & 1u) != 0 || (ownerBits & ~kOwnerMask) != 0) {
            return 0;
        }
        std::atomic<uint64_t>& loan = m_loans[number];
        // The next generation, also when an earlier loan never ended.
        const uint64_t generation =
            ((loan.load(std::memory_order_relaxed) >> kOwnerBits) + 1) & kGenerationMask;
        loan.store(loanWord(generation, owner), std::memory_order_relaxed);
        return static_cast<int64_t>((generation << 32) | m_tagBits | number);
    }

    // The head of the chain that handle names when owner holds it now; null otherwise.
    agent::communication::EventBuffer* find(int64_t handle, const void* owner) const {
        const uint32_t number = numberOfHandle(handle);
        return number < m_count && isLent(number, handle, owner) ? block(number) : nullptr;
    }
    // Ends the loan of a valid handle and returns its head, which the caller then commits or reverts; null
    // (nothing changed) for a handle find refuses.
    agent::communication::EventBuffer* giveBack(int64_t handle, const void* owner) {
        const uint32_t number = numberOfHandle(handle);
        if (number >= m_count || !isLent(number, handle, owner)) {
            return nullptr;
        }
        // No borrower: no handle of this loan is valid any more, before the pool may hand the block to anyone
        // else.
        m_loans[number].store(loanWord(static_cast<uint64_t>(handle) >> 32, nullptr) | kNoBorrower,
                              std::memory_order_relaxed);
        return block(number);
    }

    // The handle of a 4-byte slot that the chain of handle (checked by the caller) just reserved at slot,
    // inside the chain's current block; 0 when slot is not inside that block.
    int64_t markSlot(int64_t handle, const uint8_t* slot);
    // The address of the 4 bytes that a slot handle names, when the chain that reserved them is still lent
    // to owner under the same loan; null otherwise.
    uint8_t* findSlot(int64_t slotHandle, const void* owner) const;

private:
    // Which chain reserved a slot in a block: its head's number and its generation (kMarked set once noted).
    struct SlotNote {
        std::atomic<uint32_t> m_head{0};
        std::atomic<uint32_t> m_generation{0};
    };

    static constexpr uint32_t kNumberMask = kMaxBlocks - 1;
    static constexpr uint32_t kTagMask = (1u << kTagBits) - 1;
    static constexpr uint32_t kOffsetMask = kMaxOffset - 1;
    static constexpr uint32_t kSlotGenerationMask = (1u << kSlotGenerationBits) - 1;
    static constexpr uint64_t kGenerationMask = (uint64_t{1} << kGenerationBits) - 1;
    static constexpr uint64_t kOwnerMask = (uint64_t{1} << kOwnerBits) - 1;
    static constexpr uint32_t kMarked = 0x80000000u;
    // The borrower bits of a block without a loan.
    static constexpr uint64_t kNoBorrower = 1;

    static uint64_t loanWord(uint64_t generation, const void* owner) {
        return ((generation & kGenerationMask) << kOwnerBits) |
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
    }
    // The block number of a handle of this table; m_count or more for any other handle (a handle's low half
    // less this table's tag bits is its number, so one comparison refuses another tag and a number past the
    // pool).
    uint32_t numberOfHandle(int64_t handle) const { return static_cast<uint32_t>(handle) - m_tagBits; }
    bool isLent(uint32_t number, int64_t handle, const void* owner) const {
        return m_loans[number].load(std::memory_order_relaxed) ==
               loanWord(static_cast<uint64_t>(handle) >> 32, owner);
    }
    agent::communication::EventBuffer* block(uint32_t number) const {
        return reinterpret_cast<agent::communication::EventBuffer*>(m_base +
                                                                    static_cast<size_t>(number) * m_stride);
    }
    // The number of a block of the pool, or kMaxBlocks for an address that is none.
    uint32_t numberOf(const void* address) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(address);
        const uintptr_t base = reinterpret_cast<uintptr_t>(m_base);
        const uint64_t offset = static_cast<uint64_t>(at - base);
        const uint64_t number = (offset >> m_strideShift) * m_strideInverse;
        if (at < base || number >= m_count || number * static_cast<uint64_t>(m_stride) != offset) {
            return kMaxBlocks;
        }
        return static_cast<uint32_t>(number);
    }

    shared::FixedSizeBufferManager* m_pool;
    uint8_t* m_base;
    size_t m_stride;
    // The stride is odd << m_strideShift; m_strideInverse is odd's inverse modulo 2^64, so that the number of
    // a block is an exact division done as a shift and a multiplication.
    uint32_t m_strideShift;
    uint64_t m_strideInverse;
    uint32_t m_count;
    uint32_t m_dataSize;
    // The tag << kNumberBits: a valid handle's low half is these bits plus its block number.
    uint32_t m_tagBits;
    std::unique_ptr<std::atomic<uint64_t>[]> m_loans;
    std::unique_ptr<SlotNote[]> m_slots;
};

}  // namespace java
}  // namespace technology
