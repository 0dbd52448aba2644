#pragma once

// The Collector's reading of the operating-system counters event (49), from the record format alone:
// timestamp (int64), bit count N (int32), the counter mask in (N + 7) / 8 bytes (counter c in byte c / 8
// under 1 << (c % 8)), then the value of every counter in the mask in ascending order, big-endian in the
// counter's width.

#include <cstdint>
#include <map>
#include <vector>

#include "support/EventStream.h"

namespace testsupport {

struct OSMetricRecord {
    int64_t timestamp = 0;
    int32_t bitCount = 0;
    // The counters of the mask, ascending.
    std::vector<int> counters;
    // Counter number to value (int32 values sign-extended).
    std::map<int, int64_t> values;
};

// The Collector's widths of the counters 0 to 18 in bytes (0: the counter carries no value).
int osMetricCounterWidth(int counter);

// Reads the fields of a type-49 record; throws WireError when the record is shorter than its mask says,
// when the mask names a counter without a value, or when bytes are left over.
OSMetricRecord decodeOSMetricRecord(const EventRecord& record);

}  // namespace testsupport
