#pragma once

#include <cstdint>

#include "agent/communication/WriteBuffer.h"

namespace agent {
namespace communication {

class EventBuffer;

// The WriteBuffer interface over an event record, so that code written against it (attachments) adds its
// fields to an event: every write appends to the record's chain of pool blocks. The size queries answer 0
// (an event record has no position or limit of its own). Made on the stack by the providers that hand a
// WriteBuffer to other code; the head is not owned.
class EventBufferBridge : public WriteBuffer {
public:
    explicit EventBufferBridge(EventBuffer* head) : m_head(head) {}

    // ---- Buffer: all 0
    uint32_t position() const override { return 0; }
    uint32_t limit() const override { return 0; }
    uint32_t capacity() const override { return 0; }
    uint32_t remaining() const override { return 0; }

    // ---- WriteBuffer
    // The other buffer's bytes from index 0 up to its position (its position stays).
    void putBuffer(AbstractByteBuffer& other) override;
    void put(uint8_t byte) override;
    void put(const void* bytes, uint32_t length) override;
    void putByteValue(int value) override;
    void putShort(int16_t value) override;
    void putInt(int32_t value) override;
    void putLong(int64_t value) override;
    void putFloatBits(uint32_t bits) override;
    void putDoubleBits(uint64_t bits) override;
    // UTF-8 frame of at most maxLength characters; kWholeText means EventBuffer::kMaxTextCharacters.
    void putUTF8(const char* text, uint32_t maxLength) override;
    // UTF-8 frame converted from at most maxLength code units; kWholeText means kMaxTextCharacters.
    void putUTF16(const uint16_t* text, uint32_t maxLength) override;
    void putString(const util::TextRef* text) override;
    void skip(uint32_t n) override;
    // The same frame a byte buffer writes: CCSID 1209, the length (-1 for a null text), the bytes with
    // every byte >= 0x80 sent as '?'.
    void putASCIILenient(const char* text) override;
    // As above over a byte range; a null or empty range is sent as a null text.
    void putASCIILenient(const void* bytes, uint32_t length) override;

    EventBuffer* getHead() const { return m_head; }

private:
    // A WriteBuffer maximum as a count of characters for the encoder.
    static int32_t characters(uint32_t maxLength);

    EventBuffer* m_head;
};

}  // namespace communication
}  // namespace agent
