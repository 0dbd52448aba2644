/*
 * Holds a byte range for its lifetime, either pointing at the caller's bytes or keeping a private
 * copy that the destructor frees.
 */
#include "agent/LinkId.h"

#include <cstring>

namespace agent {

LinkId::LinkId(const void* bytes, int32_t length, int32_t kind, bool copy)
    : m_bytes(static_cast<const uint8_t*>(bytes)), m_length(length < 0 ? 0 : length), m_kind(kind), m_owned(false) {
    if (copy && bytes != nullptr && m_length > 0) {
        uint8_t* own = new uint8_t[static_cast<size_t>(m_length)];
        memcpy(own, bytes, static_cast<size_t>(m_length));
        m_bytes = own;
        m_owned = true;
    } else if (bytes == nullptr) {
        // Keeps the pair consistent: a null pointer goes with length 0.
        m_length = 0;
    }
}

LinkId::~LinkId() {
    if (m_owned) {
        delete[] m_bytes;
    }
}

}  // namespace agent
