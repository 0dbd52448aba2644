#pragma once

#include <cstdint>

namespace util {

class String;

// A growable byte string. Storage is made with half again the needed size and given back when less than
// half of more than 32 bytes is in use. Positions and sizes are 64-bit; sizes above 2^31 - 1 cannot be
// stored and throw std::bad_alloc.
class ByteString {
public:
    ByteString() = default;
    ByteString(const void* bytes, int64_t n);
    explicit ByteString(const String& text);
    ByteString(const ByteString& other);
    ByteString& operator=(const ByteString& other);
    ~ByteString();

    // length = n with the bytes moved in (bytes may lie inside this string's own storage).
    void assign(const void* bytes, int64_t n);
    ByteString& append(const ByteString& other);
    // Inserts other's bytes at pos; pos outside [0, length] throws OutOfRangeException "Out of range".
    void insert(int64_t pos, const ByteString& other);
    // Removes [pos, end); end >= length truncates at pos. pos outside [0, length] or end < pos throws
    // OutOfRangeException "Out of range".
    void erase(int64_t pos, int64_t end);
    // Shortens to n bytes when n <= length (a negative n throws OutOfRangeException "Out of range").
    void truncate(int64_t n);
    void clear();
    // Gives memory back when the capacity exceeds 32 bytes and less than half of it is in use.
    void compact();

    bool equals(const ByteString& other) const;
    bool operator==(const ByteString& other) const { return equals(other); }
    bool operator!=(const ByteString& other) const { return !equals(other); }
    bool startsWith(const String& prefix) const;
    // Searches give -1 when nothing is found or from is outside the string.
    int64_t indexOf(char c, int64_t from = 0) const;
    int64_t indexOf(const String& s, int64_t from = 0) const;
    int64_t indexOfIgnoreCase(const String& s, int64_t from = 0) const;

    ByteString substring(int64_t from) const;
    ByteString substring(int64_t from, int64_t to) const;
    ByteString left(int64_t n) const;
    void swap(ByteString& other) noexcept;

    int32_t getLength() const { return m_length; }
    int32_t length() const { return m_length; }
    int32_t getCapacity() const { return m_capacity; }
    const char* getData() const { return m_data; }

private:
    // Storage for n bytes with half again as much spare (capped at the largest storable size).
    static int32_t grownCapacity(int64_t n);
    // A new storage of capacity bytes holding the first length bytes of the current one.
    void reallocate(int32_t capacity);
    int64_t find(const char* bytes, int64_t n, int64_t from) const;

    int32_t m_length = 0;
    int32_t m_capacity = 0;
    char* m_data = nullptr;
};

ByteString operator+(const ByteString& a, const ByteString& b);

}  // namespace util
