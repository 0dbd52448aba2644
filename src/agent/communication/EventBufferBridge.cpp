/*
 * Passes WriteBuffer calls on to the event encoder of the head block, adapting lengths, raw bit
 * patterns and null texts where the two interfaces differ. It holds no data of its own, so the
 * head must stay valid while the bridge is used.
 */
#include "agent/communication/EventBufferBridge.h"

#include <cstring>

#include "agent/communication/AbstractByteBuffer.h"
#include "agent/communication/EventBuffer.h"

namespace agent {
namespace communication {

// kWholeText is tested first, since it stands for the encoder's own maximum. Other values are
// capped so that none turns negative: 3000000000 becomes 2147483647.
int32_t EventBufferBridge::characters(uint32_t maxLength) {
    if (maxLength == kWholeText) {
        return EventBuffer::kMaxTextCharacters;
    }
    return maxLength > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(maxLength);
}

void EventBufferBridge::putBuffer(AbstractByteBuffer& other) {
    m_head->putBytes(other.array(), other.position());
}

void EventBufferBridge::put(uint8_t byte) {
    m_head->put(byte);
}

void EventBufferBridge::put(const void* bytes, uint32_t length) {
    m_head->putBytes(bytes, length);
}

void EventBufferBridge::putByteValue(int value) {
    m_head->put(static_cast<uint8_t>(value & 0xff));
}

void EventBufferBridge::putShort(int16_t value) {
    m_head->putShort(value);
}

void EventBufferBridge::putInt(int32_t value) {
    m_head->putInt(value);
}

void EventBufferBridge::putLong(int64_t value) {
    m_head->putLong(value);
}

void EventBufferBridge::putFloatBits(uint32_t bits) {
    m_head->putInt(static_cast<int32_t>(bits));
}

void EventBufferBridge::putDoubleBits(uint64_t bits) {
    m_head->putLong(static_cast<int64_t>(bits));
}

void EventBufferBridge::putUTF8(const char* text, uint32_t maxLength) {
    m_head->putUTF8(text, characters(maxLength));
}

void EventBufferBridge::putUTF16(const uint16_t* text, uint32_t maxLength) {
    m_head->putUTF16(text, characters(maxLength));
}

void EventBufferBridge::putString(const util::TextRef* text) {
    m_head->putString(text);
}

void EventBufferBridge::skip(uint32_t n) {
    m_head->skip(n);
}

void EventBufferBridge::putASCIILenient(const char* text) {
    // strlen must not see a null pointer; the encoder then writes -1 and ignores the length.
    m_head->putLenientText(text, text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0,
                           Buffer::kCcsidUtf8);
}

void EventBufferBridge::putASCIILenient(const void* bytes, uint32_t length) {
    // The encoder writes length 0 for a non-null pointer, so an empty range is passed as null to
    // get -1.
    m_head->putLenientText(length > 0 ? bytes : nullptr, length, Buffer::kCcsidUtf8);
}

}  // namespace communication
}  // namespace agent
