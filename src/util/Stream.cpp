/*
 * Reads big-endian integers, host-order identifiers and raw bytes from memory through one moving
 * cursor; each operation calls require before it touches a byte or moves the cursor.
 */
#include "util/Stream.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

void Stream::require(int n) const {
    if (m_end == nullptr) {
        return;
    }
    // The test uses the distance to the end, since forming m_cursor + n could itself leave the
    // buffer: with 3 bytes left, n = 3 passes and n = 4 throws.
    if (n < 0 || m_cursor == nullptr || static_cast<int64_t>(n) > m_end - m_cursor) {
        throw OutOfRangeException();
    }
}

void Stream::skip(int n) {
    require(n);
    m_cursor += n;
}

void Stream::readBytes(void* dst, int n) {
    require(n);
    if (n > 0) {
        std::memcpy(dst, m_cursor, static_cast<size_t>(n));
    }
    m_cursor += n;
}

uint8_t Stream::readByte() {
    require(1);
    const uint8_t value = static_cast<uint8_t>(m_cursor[0]);
    m_cursor += 1;
    return value;
}

uint16_t Stream::readShort() {
    require(2);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_cursor);
    const uint16_t value = static_cast<uint16_t>((p[0] << 8) | p[1]);
    m_cursor += 2;
    return value;
}

int32_t Stream::readInt() {
    require(4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_cursor);
    const uint32_t value =
        (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    m_cursor += 4;
    return static_cast<int32_t>(value);
}

uintptr_t Stream::readId() {
    require(kIdSize);
    uintptr_t value;
    // Copied bytewise because the cursor may not be aligned for a uintptr_t.
    std::memcpy(&value, m_cursor, sizeof(value));
    m_cursor += kIdSize;
    return value;
}

}  // namespace util
