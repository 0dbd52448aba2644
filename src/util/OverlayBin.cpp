/*
 * Lays a window over borrowed memory and sizes it to what fill writes.
 */
#include "util/OverlayBin.h"

#include <cstring>

#include "util/Exceptions.h"

namespace util {

OverlayBin::OverlayBin(void* data, uint32_t n) {
    m_data = static_cast<uint8_t*>(data);
    // Null data gives an empty window, whatever n says.
    m_length = data != nullptr ? n : 0;
    m_capacity = m_length;
}

void OverlayBin::fill(uint8_t value, uint32_t n) {
    if (n > m_capacity) {
        throw OutOfRangeException();
    }
    if (n > 0) {
        std::memset(m_data, value, n);
    }
    // Capacity shrinks too: after fill(0, 3) on 8 bytes, fill(0, 5) throws.
    m_length = n;
    m_capacity = n;
}

}  // namespace util
