#include "util/Bitset.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Exceptions.h"
#include "util/Platform.h"
#include "util/String.h"

namespace util {

namespace {

uint8_t* allocateBits(int bytes) {
    if (bytes <= 0) {
        return nullptr;
    }
    return static_cast<uint8_t*>(checkedCalloc(static_cast<size_t>(bytes), 1));
}

}  // namespace

Bitset::Bitset(int bits) {
    if (bits < 0) {
        throw OutOfRangeException();
    }
    m_data = allocateBits(bytesFor(bits));
    m_size = bits;
}

Bitset::Bitset(int bits, const void* bytes) : Bitset(bits) {
    if (bytes != nullptr && m_data != nullptr) {
        std::memcpy(m_data, bytes, static_cast<size_t>(byteCount()));
        clearTail();
    }
}

void Bitset::clearTail() {
    if (m_size % 8 != 0) {
        m_data[m_size / 8] &= static_cast<uint8_t>((1u << (m_size % 8)) - 1);
    }
}

Bitset::Bitset(const Bitset& other) : Bitset(other.m_size, other.m_data) {}

Bitset& Bitset::operator=(const Bitset& other) {
    if (this == &other) {
        return *this;
    }
    uint8_t* fresh = allocateBits(other.byteCount());
    if (fresh != nullptr) {
        std::memcpy(fresh, other.m_data, static_cast<size_t>(other.byteCount()));
    }
    std::free(m_data);
    m_data = fresh;
    m_size = other.m_size;
    return *this;
}

Bitset::~Bitset() {
    std::free(m_data);
}

void Bitset::set(int bit) {
    if (bit < 0 || bit >= m_size) {
        throw OutOfRangeException::formatted("Bitset::set(): Tried to set bit No: %i in a Bitset of size %i",
                                             bit, m_size);
    }
    m_data[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

void Bitset::unset(int bit) {
    if (bit < 0 || bit >= m_size) {
        throw OutOfRangeException::formatted(
            "Bitset::unset(): Tried to unset bit No: %i in a Bitset of size %i", bit, m_size);
    }
    m_data[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
}

void Bitset::setRange(int from, int to, bool value) {
    for (int64_t bit = from; bit <= to; ++bit) {
        if (value) {
            set(static_cast<int>(bit));
        } else {
            unset(static_cast<int>(bit));
        }
    }
}

bool Bitset::isSet(int bit) const {
    if (bit < 0 || bit >= m_size) {
        return false;
    }
    return (m_data[bit / 8] & (1u << (bit % 8))) != 0;
}

void Bitset::clear() {
    if (m_data != nullptr) {
        std::memset(m_data, 0, static_cast<size_t>(byteCount()));
    }
}

uint8_t Bitset::getByte(int index) const {
    if (index < 0 || index >= byteCount()) {
        return 0;
    }
    return m_data[index];
}

void Bitset::setByte(int index, uint8_t value) {
    if (index < 0 || index >= byteCount()) {
        throw OutOfRangeException();
    }
    m_data[index] = value;
    clearTail();
}

void Bitset::orWith(const Bitset& other) {
    const int common = byteCount() < other.byteCount() ? byteCount() : other.byteCount();
    for (int i = 0; i < common; ++i) {
        m_data[i] |= other.m_data[i];
    }
    if (common > 0) {
        clearTail();
    }
}

void Bitset::andWith(const Bitset& other) {
    const int mine = byteCount();
    const int common = mine < other.byteCount() ? mine : other.byteCount();
    for (int i = 0; i < common; ++i) {
        m_data[i] &= other.m_data[i];
    }
    for (int i = common; i < mine; ++i) {
        m_data[i] = 0;
    }
}

bool Bitset::equals(const Bitset& other) const {
    if (m_size != other.m_size) {
        return false;
    }
    return m_data == nullptr || std::memcmp(m_data, other.m_data, static_cast<size_t>(byteCount())) == 0;
}

int Bitset::count() const {
    int total = 0;
    for (int i = 0; i < byteCount(); ++i) {
        total += __builtin_popcount(m_data[i]);
    }
    return total;
}

String Bitset::toString() const {
    // The length first, so that the text is allocated once rather than grown with every bit.
    int64_t length = 2;
    int digits = 1;
    int64_t nextPower = 10;
    for (int bit = 0; bit < m_size; ++bit) {
        if (bit == nextPower) {
            ++digits;
            nextPower *= 10;
        }
        if (isSet(bit)) {
            length += 1 + digits;
        }
    }
    String text;
    if (length < INT32_MAX) {
        text.reserve(static_cast<int>(length));  // longer texts fail in the appends, as ever
    }
    text.append('{');
    char number[16];
    for (int bit = 0; bit < m_size; ++bit) {
        if (isSet(bit)) {
            const int n = std::snprintf(number, sizeof(number), " %d", bit);
            text.append(number, n);
        }
    }
    text.append('}');
    return text;
}

}  // namespace util
