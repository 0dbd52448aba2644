#pragma once

#include <cstdint>
#include <cstring>

#include "agent/communication/Buffer.h"
#include "agent/communication/BufferManager.h"
#include "agent/communication/ChainObserver.h"

namespace util {
class TextRef;
}

namespace agent {
namespace communication {

// The encoder of event records. An EventBuffer is the header of one block of the event buffer pool, followed
// in memory by the block's data area (BufferManager::getBufferSize bytes). A record is written into a chain of
// blocks addressed by its first block, the head: every operation below is called on the head and appends at
// the end of the chain, chaining a further block from the pool when the current one is full.
//
// Record on the wire (big-endian): int32 (record length << 8) | event type, the length counting the whole
// record (at most kMaxRecordLength); then the fields. The sender writes the type as the first int32 and the
// pool seals the length into it at commit (sealRecord).
//
// A fixed-width field (1 to 24 bytes, and the groups put2, putInt2, putLong3, putVarInt2 and the like) never
// straddles two blocks: it goes into a new block when the current one has too little room, and the tail left
// in the old block is not counted. Only raw byte runs (texts, putBytes) are split across blocks. The record's
// bytes are therefore the used bytes of its blocks in chain order.
//
// Hot path: a chain belongs to the one thread that writes it until it is committed or reverted; no operation
// takes a lock or allocates. A block missing while chaining raises Buffer::BufferOverflowException "no buffer
// available"; malformed UTF-8 raises Buffer::UTFDataFormatException. The caller then reverts the chain.
class EventBuffer {
public:
    static constexpr uint32_t kMaxRecordLength = 0xFFFFFF;
    // Event type of the requests that chain a block: refused only when no block is free.
    static constexpr int32_t kChainRequest = -1;
    // The longest text the cached-text and bridge writers send, in characters.
    static constexpr int32_t kMaxTextCharacters = 0x7FFF;

    // The observer types of watch (ChainObserver.h), as the cached-text writer names them.
    using ChainObserver = communication::ChainObserver;
    using ChainPublisher = communication::ChainPublisher;

    // ---- set-up by the pool

    // A fresh block of manager: no link, nothing used, current = itself.
    void initBlock(BufferManager* manager) {
        m_link = 0;
        m_used = 0;
        m_manager = manager;
        m_current = this;
    }
    // Back to a fresh block (the manager stays).
    void resetBlock() {
        m_link = 0;
        m_used = 0;
        m_current = this;
    }

    // ---- the pool's bookkeeping
    // The head of a chain that was committed or reverted is no longer written: the pool links it into a
    // queue through the writer's position (a link that the queue's threads exchange, hence atomic) and marks
    // it in place of its manager. initBlock makes the block fresh again.
    EventBuffer* queueNext() const { return __atomic_load_n(&m_current, __ATOMIC_ACQUIRE); }
    void setQueueNext(EventBuffer* next) { __atomic_store_n(&m_current, next, __ATOMIC_RELEASE); }
    uint32_t poolMark() const { return m_poolMark; }
    void setPoolMark(uint32_t mark) { m_poolMark = mark; }

    // Every block of the chain counts nothing (a reverted record puts no byte on the wire).
    void clearChain();

    // ---- fixed-width fields
    void put(uint8_t byte) { *reserve(1) = byte; }
    void put2(uint8_t b0, uint8_t b1) {
        uint8_t* p = reserve(2);
        p[0] = b0;
        p[1] = b1;
    }
    void put3(uint8_t b0, uint8_t b1, uint8_t b2) {
        uint8_t* p = reserve(3);
        p[0] = b0;
        p[1] = b1;
        p[2] = b2;
    }
    void putShort(int16_t value) { store16(reserve(2), static_cast<uint16_t>(value)); }
    void putInt(int32_t value) { store32(reserve(4), static_cast<uint32_t>(value)); }
    void putInt2(int32_t first, int32_t second) {
        uint8_t* p = reserve(8);
        store32(p, static_cast<uint32_t>(first));
        store32(p + 4, static_cast<uint32_t>(second));
    }
    void putIntPair(int32_t first, int32_t second) { putInt2(first, second); }
    void putInt3(int32_t first, int32_t second, int32_t third) {
        uint8_t* p = reserve(12);
        store32(p, static_cast<uint32_t>(first));
        store32(p + 4, static_cast<uint32_t>(second));
        store32(p + 8, static_cast<uint32_t>(third));
    }
    void putLong(int64_t value) { store64(reserve(8), static_cast<uint64_t>(value)); }
    void putLong2(int64_t first, int64_t second) {
        uint8_t* p = reserve(16);
        store64(p, static_cast<uint64_t>(first));
        store64(p + 8, static_cast<uint64_t>(second));
    }
    void putLong3(int64_t first, int64_t second, int64_t third) {
        uint8_t* p = reserve(24);
        store64(p, static_cast<uint64_t>(first));
        store64(p + 8, static_cast<uint64_t>(second));
        store64(p + 16, static_cast<uint64_t>(third));
    }
    void putFloat(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        putInt(static_cast<int32_t>(bits));
    }
    void putDouble(double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        putLong(static_cast<int64_t>(bits));
    }

    // ---- varints (Protocol Buffers encoding: seven bits per byte, least significant group first, 0x80 on
    // every byte but the last; the signed forms ZigZag-mapped first)
    void putVarUInt(uint32_t value) {
        const uint32_t n = varSize32(value);
        storeVar(reserve(n), value, n);
    }
    void putVarInt(int32_t value) { putVarUInt(zigZag32(value)); }
    void putVarInt2(int32_t first, int32_t second) {
        const uint32_t a = zigZag32(first);
        const uint32_t b = zigZag32(second);
        const uint32_t na = varSize32(a);
        const uint32_t nb = varSize32(b);
        uint8_t* p = reserve(na + nb);
        storeVar(storeVar(p, a, na), b, nb);
    }
    void putVarLong(int64_t value) {
        const uint64_t v = zigZag64(value);
        const uint32_t n = varSize64(v);
        storeVar(reserve(n), v, n);
    }
    void putVarLong2(int64_t first, int64_t second) {
        const uint64_t a = zigZag64(first);
        const uint64_t b = zigZag64(second);
        const uint32_t na = varSize64(a);
        const uint32_t nb = varSize64(b);
        uint8_t* p = reserve(na + nb);
        storeVar(storeVar(p, a, na), b, nb);
    }

    // ---- byte runs and texts
    // The bytes, filling the current block and going on in new ones. Null bytes with a length raise
    // util::NullPointerException before anything is written.
    void putBytes(const void* bytes, uint32_t length);
    // int16 CCSID; int32 -1 for null bytes, 0 for a length of 0 or less, else the length and the bytes.
    void putText(const void* bytes, int32_t length, int16_t ccsid);
    // putText of the counted text; a null pointer writes CCSID 367 and -1.
    void putString(const util::TextRef* text);
    // UTF-8 frame (CCSID 1209) of at most maxCharacters characters of a NUL-terminated text; the text is
    // checked before anything is written (UTFDataFormatException on a bad lead byte or a NUL inside a
    // character).
    void putUTF8(const char* text, int32_t maxCharacters);
    // UTF-8 frame (CCSID 1209) converted from at most maxUnits UTF-16 code units (each unit on its own: a
    // surrogate pair becomes two 3-byte sequences).
    void putUTF16(const uint16_t* text, int32_t maxUnits);
    // ASCII frame (CCSID 367) of at most maxLength bytes, every byte >= 0x80 sent as '?'.
    void putAscii(const char* text, int32_t maxLength);
    // A frame with the given CCSID whose bytes >= 0x80 are sent as '?'; null bytes give the length -1.
    void putLenientText(const void* bytes, uint32_t length, int16_t ccsid);

    // ---- reservations
    // n bytes counted as written, left as they are; at most one block's data area.
    void skip(uint32_t n);
    // Reserves 4 bytes for a later fixupInt and returns their address.
    uint8_t* skipInt() { return reserve(4); }
    // Writes value big-endian at an address skipInt returned.
    static void fixupInt(uint8_t* address, int32_t value) { store32(address, static_cast<uint32_t>(value)); }

    // ---- the chain
    // Bytes used in the head block.
    uint32_t position() const { return m_used; }
    // Bytes left in the current block.
    uint32_t remaining() const { return m_manager->getBufferSize() - m_current->m_used; }
    // Bytes written into the whole chain.
    uint32_t recordLength() const;
    // Chains a new block from the pool and makes it current; BufferOverflowException "no buffer available"
    // when the pool has none.
    EventBuffer* nextBuffer();
    // The block after this one in its chain, or null.
    EventBuffer* next() const {
        return m_link == 0 ? nullptr
                           : reinterpret_cast<EventBuffer*>(reinterpret_cast<uintptr_t>(this) -
                                                            static_cast<uintptr_t>(static_cast<intptr_t>(m_link)));
    }
    // Merges the record length into the first int32; false (nothing changed) when the record is longer than
    // kMaxRecordLength or shorter than its 4-byte head.
    bool sealRecord();
    // Asks the pool to tell observer when this chain ends (see ChainObserver); raises
    // BufferOverflowException "no chain watch available" when the pool watches too many chains at once.
    void watch(ChainObserver* observer);

    // ---- block access
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(EventBuffer); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(EventBuffer); }
    uint32_t used() const { return m_used; }
    BufferManager* getManager() const { return m_manager; }
    EventBuffer* current() const { return m_current; }
    // The first int32 of the record as written (the event type until the record is sealed).
    int32_t firstInt() const;

    // ---- the encodings, for code that sizes fields
    static uint32_t varSize32(uint32_t value) {
        return value < 0x80u ? 1 : value < 0x4000u ? 2 : value < 0x200000u ? 3 : value < 0x10000000u ? 4 : 5;
    }
    static uint32_t varSize64(uint64_t value) {
        if (value < 0x10000000u) {
            return varSize32(static_cast<uint32_t>(value));
        }
        uint32_t n = 5;
        for (uint64_t limit = uint64_t(1) << 35; n < 10 && value >= limit; limit <<= 7) {
            ++n;
        }
        return n;
    }
    static uint32_t zigZag32(int32_t value) {
        return (static_cast<uint32_t>(value) << 1) ^ static_cast<uint32_t>(value >> 31);
    }
    static uint64_t zigZag64(int64_t value) {
        return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
    }

private:
    // n bytes (at most one data area) at the end of the chain: in the current block when it has room, else
    // in a newly chained one.
    uint8_t* reserve(uint32_t n) {
        EventBuffer* block = m_current;
        uint32_t used = block->m_used;
        if (n > m_manager->getBufferSize() - used) {
            block = nextBuffer();
            used = 0;
        }
        block->m_used = used + n;
        return block->data() + used;
    }

    // Appends a run of bytes with copy (to, from, n), filling the current block and going on in new ones.
    template <typename Copy>
    void appendRun(const uint8_t* from, uint32_t length, Copy copy);

    static void store16(uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    static void store32(uint8_t* p, uint32_t v) {
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    }
    static void store64(uint8_t* p, uint64_t v) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
    }
    static uint8_t* storeVar(uint8_t* p, uint64_t value, uint32_t n) {
        for (uint32_t i = 1; i < n; ++i) {
            *p++ = static_cast<uint8_t>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        *p++ = static_cast<uint8_t>(value & 0x7f);
        return p;
    }

    // The header (16 bytes on 32-bit x86; the pointers make it wider on 64-bit builds, the wire is the same).
    // Distance in bytes from the next block of the chain to this one (next = this - link); 0 for the last.
    int32_t m_link;
    // Bytes written into this block's data area.
    uint32_t m_used;
    union {
        BufferManager* m_manager;
        // While the pool queues a committed or reverted head (see setPoolMark).
        uint32_t m_poolMark;
    };
    // In a head: the block now being written; in a queue of the pool the next head.
    EventBuffer* m_current;
};

}  // namespace communication
}  // namespace agent
