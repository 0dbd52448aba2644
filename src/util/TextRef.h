#pragma once

#include <cstdint>

namespace util {

// A counted text as the development kit hands it over: bytes (not owned, no terminator needed), a length in
// bytes and the CCSID of the bytes. A connection writes it whole, with its own CCSID.
class TextRef {
public:
    TextRef() = default;
    TextRef(const void* bytes, int32_t length, int16_t ccsid)
        : m_bytes(static_cast<const char*>(bytes)), m_length(length), m_ccsid(ccsid) {}

    const char* getBytes() const { return m_bytes; }
    int32_t getLength() const { return m_length; }
    int16_t getCcsid() const { return m_ccsid; }

private:
    const char* m_bytes = nullptr;
    int32_t m_length = 0;
    int16_t m_ccsid = 0;
};

}  // namespace util
