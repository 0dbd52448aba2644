#pragma once

#include <cstdint>

namespace util {

// A forward-only read cursor over records whose layout the caller knows. Built from a start pointer alone
// it knows no end and trusts the caller that the bytes are there; built with an end, every read and skip
// is checked and one that would pass the end throws OutOfRangeException "Out of range" without moving.
class Stream {
public:
    // Width of an identifier in dump records: a pointer (object ids, raw monitor ids, name and environment
    // pointers of the virtual machine are all pointer-sized).
    static constexpr int kIdSize = static_cast<int>(sizeof(void*));

    Stream() = default;
    explicit Stream(const char* data) : m_cursor(data) {}
    // A bounded cursor over [data, end); use it for bytes that come from outside.
    Stream(const char* data, const char* end) : m_cursor(data), m_end(end) {}
    Stream(const Stream& other) = default;
    Stream& operator=(const Stream& other) = default;
    virtual ~Stream() = default;

    void skip(int n);
    void skipId() { skip(kIdSize); }
    void skipInt() { skip(4); }
    void skipShort() { skip(2); }
    void skipByte() { skip(1); }

    void readBytes(void* dst, int n);
    uint8_t readByte();
    // Two bytes, big-endian.
    uint16_t readShort();
    // Four bytes, big-endian.
    int32_t readInt();
    // kIdSize bytes in host byte order (object and class identifiers and pointers of dump records).
    uintptr_t readId();

    const char* getCursor() const { return m_cursor; }
    bool isBounded() const { return m_end != nullptr; }
    // Bytes left before the end; -1 for a cursor without an end.
    int64_t remaining() const { return m_end != nullptr ? static_cast<int64_t>(m_end - m_cursor) : -1; }

private:
    // Checks that n bytes can be taken from the cursor (always true without an end).
    void require(int n) const;

    const char* m_cursor = nullptr;
    const char* m_end = nullptr;
};

}  // namespace util
