#pragma once

#include <cstdint>

#include "util/AbstractBin.h"

namespace util {

// A window onto memory that belongs to somebody else: the overlay neither allocates nor frees, and never
// grows past the window it was given.
class OverlayBin : public AbstractBin {
public:
    OverlayBin() = default;
    // A window of n bytes at data: length = capacity = n.
    OverlayBin(void* data, uint32_t n);
    OverlayBin(const OverlayBin& other) = default;
    OverlayBin& operator=(const OverlayBin& other) = default;
    ~OverlayBin() override = default;

    // The length does not count: the whole window is room.
    bool hasRoom(uint32_t n) const override { return n <= m_capacity; }
    // n > capacity throws OutOfRangeException; else n bytes set and the window shrinks to n.
    void fill(uint8_t value, uint32_t n) override;
    void clear() override {}
    void setLength(uint32_t) override {}
    void shrink(uint32_t) override {}
};

}  // namespace util
