/*
 * Implements the parts of a byte array that need only its data pointer, length and capacity:
 * bounds-checked access, comparison, and hex output. Nothing here allocates or frees the bytes,
 * which is left to the subclasses.
 */
#include "util/AbstractBin.h"

#include <cstdio>
#include <cstring>

#include "util/Exceptions.h"
#include "util/HexDump.h"
#include "util/Log.h"
#include "util/String.h"

namespace util {

bool AbstractBin::hasRoom(uint32_t n) const {
    // Unsigned and without a sum: length never exceeds capacity, so a huge request never fits.
    return m_length <= m_capacity && n <= m_capacity - m_length;
}

void AbstractBin::clear() {
    m_length = 0;
}

uint8_t AbstractBin::at(int64_t index) const {
    // The index is signed and 64 bits wide, so negative values are caught and every 32-bit length
    // compares exactly.
    if (index < 0 || index >= static_cast<int64_t>(m_length)) {
        throw OutOfRangeException();
    }
    return m_data[index];
}

uint8_t& AbstractBin::at(int64_t index) {
    if (index < 0 || index >= static_cast<int64_t>(m_length)) {
        throw OutOfRangeException();
    }
    return m_data[index];
}

bool AbstractBin::equals(const AbstractBin& other) const {
    if (m_length != other.m_length) {
        return false;
    }
    // The length test keeps memcmp away from the null data pointer of an array without storage.
    return m_length == 0 || std::memcmp(m_data, other.m_data, m_length) == 0;
}

bool AbstractBin::endsWith(const AbstractBin& other) const {
    if (m_length < other.m_length) {
        return false;
    }
    if (other.m_length == 0) {
        return true;
    }
    return std::memcmp(m_data + (m_length - other.m_length), other.m_data, other.m_length) == 0;
}

void AbstractBin::toHexString(String& out, const char* separator, uint32_t n) const {
    out.clear();
    if (m_length == 0) {
        return;
    }
    if (separator == nullptr) {
        separator = "";
    }
    const uint32_t shown = (n == 0 || n >= m_length) ? m_length : n;
    // Computed in 64 bits so that long arrays cannot wrap. Three bytes joined by ":" give 3 * 3 +
    // 3 = 12, the last 3 being for the dots.
    const uint64_t needed = uint64_t(shown) * (2 + std::strlen(separator)) + 3;
    if (needed < 0x7fffffffu) {
        out.reserve(static_cast<int>(needed));
    }
    // Two digits and the terminator that snprintf writes.
    char hex[3];
    for (uint32_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out.append(separator);
        }
        std::snprintf(hex, sizeof(hex), "%02x", m_data[i]);
        out.append(hex, 2);
    }
    if (shown < m_length) {
        out.append("...");
    }
}

void AbstractBin::logHexDump(Log* log) const {
    util::logHexDump(log, m_data, m_length);
}

}  // namespace util
