/*
 * Encodes event fields big-endian into a chain of pool blocks and links those blocks together.
 * Fixed-width fields go through reserve and byte runs through appendRun; both write at m_current,
 * which the head keeps, and take a further block from nextBuffer when room runs out. The caller
 * writes the type as the first int32, then the fields; sealRecord merges the total length into
 * that int32, so it has to come last. A put that throws may leave part of a field behind, which is
 * why the chain must then be reverted.
 */
#include "agent/communication/EventBuffer.h"

#include <cstring>

#include "util/Exceptions.h"
#include "util/TextRef.h"

namespace agent {
namespace communication {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the encoder swaps to big-endian on x86");
static_assert(sizeof(void*) != 4 || sizeof(EventBuffer) == 16, "the block header is 16 bytes on 32-bit x86");

namespace {

constexpr uint8_t kLenientReplacement = 0x3F;  // '?'

// The byte length of the UTF-8 character whose lead byte is lead; 0 for a byte that cannot lead.
uint32_t utf8CharacterLength(uint8_t lead) {
    // The high nibble alone decides: 0x41 gives 4 and so 1 byte, 0xC3 gives 0xC and so 2 bytes.
    // Continuation bytes 0x80 to 0xBF give 8 to 0xB and yield 0.
    switch (lead >> 4) {
        case 0xC:
        case 0xD:
            return 2;
        case 0xE:
            return 3;
        case 0xF:
            return 4;
        default:
            return (lead >> 4) < 0x8 ? 1 : 0;
    }
}

const char* utf8CharacterError(uint32_t length) {
    switch (length) {
        case 2:
            return "illegal utf8 encoding of 2 bytes character";
        case 3:
            return "illegal utf8 encoding of 3 bytes character";
        default:
            return "illegal utf8 encoding of 4 bytes character";
    }
}

}  // namespace

// The links stay, so the blocks can still be reached from the head afterwards.
void EventBuffer::clearChain() {
    for (EventBuffer* block = this; block != nullptr; block = block->next()) {
        block->m_used = 0;
    }
}

// copy moves one piece that fits in a block, so the plain and the replacing copy share the
// splitting. With blocks of 100 bytes and 90 used, a run of 25 puts 10 bytes here and 15 in a new
// block.
template <typename Copy>
void EventBuffer::appendRun(const uint8_t* from, uint32_t length, Copy copy) {
    const uint32_t size = m_manager->getBufferSize();
    while (length > 0) {
        EventBuffer* block = m_current;
        uint32_t room = size - block->m_used;
        if (room == 0) {
            block = nextBuffer();
            room = size;
        }
        const uint32_t n = length < room ? length : room;
        copy(block->data() + block->m_used, from, n);
        block->m_used += n;
        from += n;
        length -= n;
    }
}

void EventBuffer::putBytes(const void* bytes, uint32_t length) {
    if (length == 0) {
        return;
    }
    if (bytes == nullptr) {
        throw util::NullPointerException("putBytes: bytes is NULL");
    }
    appendRun(static_cast<const uint8_t*>(bytes), length,
              [](uint8_t* to, const uint8_t* from, uint32_t n) { std::memcpy(to, from, n); });
}

void EventBuffer::putLenientText(const void* bytes, uint32_t length, int16_t ccsid) {
    putShort(ccsid);
    if (bytes == nullptr) {
        putInt(-1);
        return;
    }
    if (length > static_cast<uint32_t>(INT32_MAX)) {
        throw Buffer::BufferOverflowException("text too long");
    }
    putInt(static_cast<int32_t>(length));
    appendRun(static_cast<const uint8_t*>(bytes), length, [](uint8_t* to, const uint8_t* from, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            to[i] = from[i] >= 0x80 ? kLenientReplacement : from[i];
        }
    });
}

void EventBuffer::putText(const void* bytes, int32_t length, int16_t ccsid) {
    putShort(ccsid);
    if (bytes == nullptr) {
        putInt(-1);
        return;
    }
    if (length <= 0) {
        putInt(0);
        return;
    }
    putInt(length);
    putBytes(bytes, static_cast<uint32_t>(length));
}

void EventBuffer::putString(const util::TextRef* text) {
    if (text == nullptr) {
        putText(nullptr, 0, Buffer::kCcsidAscii);
        return;
    }
    putText(text->getBytes(), text->getLength(), text->getCcsid());
}

void EventBuffer::putUTF8(const char* text, int32_t maxCharacters) {
    if (text == nullptr) {
        putShort(Buffer::kCcsidUtf8);
        putInt(-1);
        return;
    }
    // Walk the characters first: a malformed text leaves the chain as it was.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    // length counts bytes while the loop counts characters: the bytes C3 A9 add 2 to length and 1
    // to characters.
    uint32_t length = 0;
    for (int32_t characters = 0; characters < maxCharacters && bytes[length] != 0; ++characters) {
        const uint32_t n = utf8CharacterLength(bytes[length]);
        if (n == 0) {
            throw Buffer::UTFDataFormatException("illegal utf8 encoding");
        }
        // Looks for the terminator inside the character, so that length cannot step over it into
        // foreign memory.
        for (uint32_t k = 1; k < n; ++k) {
            if (bytes[length + k] == 0) {
                throw Buffer::UTFDataFormatException(utf8CharacterError(n));
            }
        }
        length += n;
        // Checked after each character of at most 4 bytes, so the sum can neither wrap nor turn
        // negative as an int32.
        if (length > static_cast<uint32_t>(INT32_MAX) - 4) {
            throw Buffer::BufferOverflowException("text too long");
        }
    }
    putShort(Buffer::kCcsidUtf8);
    putInt(static_cast<int32_t>(length));
    putBytes(text, length);
}

void EventBuffer::putUTF16(const uint16_t* text, int32_t maxUnits) {
    putShort(Buffer::kCcsidUtf8);
    if (text == nullptr) {
        putInt(-1);
        return;
    }
    if (text[0] == 0) {
        putInt(0);
        return;
    }
    // The byte count is known only after the conversion. The slot's address stays good because
    // chaining adds blocks and moves none.
    uint8_t* lengthSlot = skipInt();
    uint32_t length = 0;
    for (int32_t i = 0; i < maxUnits && text[i] != 0; ++i) {
        const uint16_t unit = text[i];
        if (unit < 0x80) {
            put(static_cast<uint8_t>(unit));
            length += 1;
        } else if (unit < 0x800) {
            put2(static_cast<uint8_t>(0xC0 | (unit >> 6)), static_cast<uint8_t>(0x80 | (unit & 0x3F)));
            length += 2;
        } else {
            // 0x20AC becomes E2 82 AC; one put3 keeps the three bytes in one block.
            put3(static_cast<uint8_t>(0xE0 | (unit >> 12)), static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)),
                 static_cast<uint8_t>(0x80 | (unit & 0x3F)));
            length += 3;
        }
    }
    fixupInt(lengthSlot, static_cast<int32_t>(length));
}

void EventBuffer::putAscii(const char* text, int32_t maxLength) {
    if (text == nullptr) {
        putLenientText(nullptr, 0, Buffer::kCcsidAscii);
        return;
    }
    const uint32_t n = maxLength <= 0 ? 0 : static_cast<uint32_t>(strnlen(text, static_cast<size_t>(maxLength)));
    putLenientText(text, n, Buffer::kCcsidAscii);
}

void EventBuffer::skip(uint32_t n) {
    // For a larger n, reserve would chain a fresh block and count bytes beyond its data area.
    if (n > m_manager->getBufferSize()) {
        throw Buffer::BufferOverflowException("skip: more than one block");
    }
    if (n > 0) {
        reserve(n);
    }
}

uint32_t EventBuffer::recordLength() const {
    uint32_t length = 0;
    for (const EventBuffer* block = this; block != nullptr; block = block->next()) {
        length += block->m_used;
    }
    return length;
}

EventBuffer* EventBuffer::nextBuffer() {
    EventBuffer* fresh = m_manager->requestBuffer(kChainRequest);
    if (fresh == nullptr) {
        throw Buffer::BufferOverflowException("no buffer available");
    }
    EventBuffer* last = m_current;
    // next() subtracts this link from the block's own address: last at 0x2000 and fresh at 0x1000
    // give 0x1000. Two blocks never share an address, so 0 is free to mark the end.
    last->m_link = static_cast<int32_t>(reinterpret_cast<intptr_t>(last) - reinterpret_cast<intptr_t>(fresh));
    m_current = fresh;
    return fresh;
}

bool EventBuffer::sealRecord() {
    const uint32_t length = recordLength();
    if (length > kMaxRecordLength || m_used < 4) {
        return false;
    }
    // The type fills the low byte, and the OR relies on the upper three being zero: type 5 with
    // length 300 (0x12C) turns 00 00 00 05 into 00 01 2C 05.
    uint8_t* head = data();
    head[0] = static_cast<uint8_t>(head[0] | (length >> 16));
    head[1] = static_cast<uint8_t>(head[1] | (length >> 8));
    head[2] = static_cast<uint8_t>(head[2] | length);
    return true;
}

void EventBuffer::watch(ChainObserver* observer) {
    if (!m_manager->watchChain(this, observer)) {
        throw Buffer::BufferOverflowException("no chain watch available");
    }
}

int32_t EventBuffer::firstInt() const {
    if (m_used < 4) {
        return 0;
    }
    uint32_t value;
    std::memcpy(&value, data(), 4);
    return static_cast<int32_t>(__builtin_bswap32(value));
}

}  // namespace communication
}  // namespace agent
