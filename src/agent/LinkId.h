#pragma once

#include <cstdint>

namespace agent {

// Carries a path's tag to another path, possibly in another process: kind 1 holds a trace tag's 30-byte
// binary form, kind 0 a custom tag the host chose. The bytes are freed with the link id when it owns them.
class LinkId {
public:
    static constexpr int32_t kCustomTag = 0;
    static constexpr int32_t kTraceTag = 1;

    // bytes (length of them) are copied when copy is set (then owned), else only pointed to.
    LinkId(const void* bytes, int32_t length, int32_t kind, bool copy);
    LinkId(const LinkId&) = delete;
    LinkId& operator=(const LinkId&) = delete;

    // ---- virtual operations, in slot order
    virtual ~LinkId();
    virtual const uint8_t* getData() const { return m_bytes; }
    virtual int32_t getLength() const { return m_length; }
    // The kind: kTraceTag or kCustomTag.
    virtual int32_t getFlag() const { return m_kind; }

private:
    const uint8_t* m_bytes;
    int32_t m_length;
    int32_t m_kind;
    bool m_owned;
};

}  // namespace agent
