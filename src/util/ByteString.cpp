#include "util/ByteString.h"

#include <cctype>
#include <cstring>
#include <initializer_list>
#include <new>

#include "util/Exceptions.h"
#include "util/String.h"

namespace util {

namespace {

constexpr int64_t kMaxSize = INT32_MAX;

void checkSize(int64_t n) {
    if (n < 0 || n > kMaxSize) {
        throw std::bad_alloc();
    }
}

}  // namespace

int32_t ByteString::grownCapacity(int64_t n) {
    checkSize(n);
    const int64_t capacity = n + n / 2;
    return static_cast<int32_t>(capacity > kMaxSize ? kMaxSize : capacity);
}

ByteString::ByteString(const void* bytes, int64_t n) {
    checkSize(n);
    assign(bytes, n);
}

ByteString::ByteString(const String& text) {
    assign(text.c_str(), text.length());
}

ByteString::ByteString(const ByteString& other) {
    if (other.m_capacity > 0) {
        m_data = new char[other.m_capacity];
        m_capacity = other.m_capacity;
        if (other.m_length > 0) {
            std::memcpy(m_data, other.m_data, static_cast<size_t>(other.m_length));
        }
        m_length = other.m_length;
    }
}

ByteString& ByteString::operator=(const ByteString& other) {
    assign(other.m_data, other.m_length);
    compact();
    return *this;
}

ByteString::~ByteString() {
    delete[] m_data;
}

void ByteString::assign(const void* bytes, int64_t n) {
    checkSize(n);
    if (n > 0 && bytes == nullptr) {
        throw OutOfRangeException();
    }
    if (m_capacity < n) {
        // Copy before freeing: the source may be our own storage.
        const int32_t capacity = grownCapacity(n);
        char* fresh = new char[capacity];
        std::memcpy(fresh, bytes, static_cast<size_t>(n));
        delete[] m_data;
        m_data = fresh;
        m_capacity = capacity;
    } else if (n > 0) {
        std::memmove(m_data, bytes, static_cast<size_t>(n));
    }
    m_length = static_cast<int32_t>(n);
}

void ByteString::reallocate(int32_t capacity) {
    char* fresh = capacity > 0 ? new char[capacity] : nullptr;
    const int32_t keep = m_length < capacity ? m_length : capacity;
    if (keep > 0) {
        std::memcpy(fresh, m_data, static_cast<size_t>(keep));
    }
    delete[] m_data;
    m_data = fresh;
    m_capacity = capacity;
    m_length = keep;
}

ByteString& ByteString::append(const ByteString& other) {
    insert(m_length, other);
    return *this;
}

void ByteString::insert(int64_t pos, const ByteString& other) {
    if (pos < 0 || pos > m_length) {
        throw OutOfRangeException();
    }
    const int64_t added = other.m_length;
    if (added == 0) {
        return;
    }
    const int64_t total = int64_t(m_length) + added;
    checkSize(total);
    if (m_capacity >= total) {
        // Room in place; when other is this string its bytes move with the tail, so take a copy first.
        if (&other == this) {
            const ByteString copy(other);
            insert(pos, copy);
            return;
        }
        std::memmove(m_data + pos + added, m_data + pos, static_cast<size_t>(m_length - pos));
        std::memcpy(m_data + pos, other.m_data, static_cast<size_t>(added));
    } else {
        const int32_t capacity = grownCapacity(total);
        char* fresh = new char[capacity];
        if (pos > 0) {
            std::memcpy(fresh, m_data, static_cast<size_t>(pos));
        }
        std::memcpy(fresh + pos, other.m_data, static_cast<size_t>(added));
        if (m_length > pos) {
            std::memcpy(fresh + pos + added, m_data + pos, static_cast<size_t>(m_length - pos));
        }
        delete[] m_data;
        m_data = fresh;
        m_capacity = capacity;
    }
    m_length = static_cast<int32_t>(total);
}

void ByteString::erase(int64_t pos, int64_t end) {
    if (pos < 0 || pos > m_length || end < pos) {
        throw OutOfRangeException();
    }
    if (end >= m_length) {
        truncate(pos);
        return;
    }
    std::memmove(m_data + pos, m_data + end, static_cast<size_t>(m_length - end));
    m_length -= static_cast<int32_t>(end - pos);
    compact();
}

void ByteString::truncate(int64_t n) {
    if (n < 0) {
        throw OutOfRangeException();
    }
    if (n <= m_length) {
        m_length = static_cast<int32_t>(n);
        compact();
    }
}

void ByteString::clear() {
    m_length = 0;
    compact();
}

void ByteString::compact() {
    if (m_capacity > 32 && m_length < m_capacity / 2) {
        reallocate(m_length + m_length / 2);
    }
}

bool ByteString::equals(const ByteString& other) const {
    return m_length == other.m_length &&
           (m_length == 0 || std::memcmp(m_data, other.m_data, static_cast<size_t>(m_length)) == 0);
}

bool ByteString::startsWith(const String& prefix) const {
    const int64_t n = prefix.length();
    if (n == 0) {
        return true;
    }
    return m_length >= n && std::memcmp(m_data, prefix.c_str(), static_cast<size_t>(n)) == 0;
}

int64_t ByteString::indexOf(char c, int64_t from) const {
    if (from < 0 || from >= m_length) {
        return -1;
    }
    const void* hit = std::memchr(m_data + from, c, static_cast<size_t>(m_length - from));
    return hit == nullptr ? -1 : static_cast<const char*>(hit) - m_data;
}

int64_t ByteString::find(const char* bytes, int64_t n, int64_t from) const {
    if (from < 0 || from >= m_length || n > m_length) {
        return -1;
    }
    for (int64_t p = from; p <= m_length - n; ++p) {
        if (n == 0 || std::memcmp(m_data + p, bytes, static_cast<size_t>(n)) == 0) {
            return p;
        }
    }
    return -1;
}

int64_t ByteString::indexOf(const String& s, int64_t from) const {
    return find(s.c_str(), s.length(), from);
}

int64_t ByteString::indexOfIgnoreCase(const String& s, int64_t from) const {
    if (from < 0 || from >= m_length || s.length() > m_length) {
        return -1;
    }
    ByteString lowerText(*this);
    ByteString lowerPattern(s);
    for (ByteString* b : {&lowerText, &lowerPattern}) {
        for (int32_t i = 0; i < b->m_length; ++i) {
            b->m_data[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(b->m_data[i])));
        }
    }
    return lowerText.find(lowerPattern.m_data, lowerPattern.m_length, from);
}

ByteString ByteString::substring(int64_t from) const {
    return substring(from, m_length);
}

ByteString ByteString::substring(int64_t from, int64_t to) const {
    if (from < 0 || from > m_length || from > to) {
        return ByteString();
    }
    if (to > m_length) {
        to = m_length;
    }
    return ByteString(m_data + from, to - from);
}

ByteString ByteString::left(int64_t n) const {
    if (n < 0) {
        return ByteString();
    }
    return n <= m_length ? ByteString(m_data, n) : ByteString(*this);
}

void ByteString::swap(ByteString& other) noexcept {
    const int32_t length = m_length;
    const int32_t capacity = m_capacity;
    char* data = m_data;
    m_length = other.m_length;
    m_capacity = other.m_capacity;
    m_data = other.m_data;
    other.m_length = length;
    other.m_capacity = capacity;
    other.m_data = data;
}

ByteString operator+(const ByteString& a, const ByteString& b) {
    ByteString result(a);
    result.append(b);
    return result;
}

}  // namespace util
