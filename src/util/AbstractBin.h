#pragma once

#include <cstdint>

namespace util {

class Log;
class String;

// Read access, comparison and text forms of a byte array. The subclasses decide how the storage behaves:
// `Bin` owns and grows it, `OverlayBin` is a window onto memory that belongs to somebody else.
class AbstractBin {
public:
    virtual ~AbstractBin() = default;

    // Whether n more bytes fit behind the current length without growing.
    virtual bool hasRoom(uint32_t n) const;
    // length = 0; storage and capacity stay.
    virtual void clear();
    virtual void fill(uint8_t value, uint32_t n) = 0;
    virtual void setLength(uint32_t n) = 0;
    virtual void shrink(uint32_t n) = 0;

    uint8_t* getData() { return m_data; }
    const uint8_t* getData() const { return m_data; }
    uint32_t getLength() const { return m_length; }
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }

    // The byte at index; an index outside [0, length) throws OutOfRangeException "Out of range".
    uint8_t at(int64_t index) const;
    uint8_t& at(int64_t index);

    bool equals(const AbstractBin& other) const;
    bool operator==(const AbstractBin& other) const { return equals(other); }
    bool operator!=(const AbstractBin& other) const { return !equals(other); }
    bool endsWith(const AbstractBin& other) const;

    // out becomes the "%02x" text of the first n bytes (n = 0 or n >= length: all of them) joined by
    // separator, followed by "..." when bytes were left out.
    void toHexString(String& out, const char* separator, uint32_t n) const;
    void toHexString(String& out, uint32_t n) const { toHexString(out, "", n); }

    // Writes the bytes to log at the debug level, 16 a line: "%04x: " offset, then "%02x " per byte.
    // Nothing when log is null, off or below its thresholds for debug, or when the array is empty.
    void logHexDump(Log* log) const;

protected:
    AbstractBin() = default;
    AbstractBin(const AbstractBin&) = default;
    AbstractBin& operator=(const AbstractBin&) = default;

    uint8_t* m_data = nullptr;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
};

}  // namespace util
