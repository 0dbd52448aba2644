/*
 * Reads a counter event in one forward pass: timestamp, bit count, mask, then values. The mask is
 * resolved into a list of counters first, because the values carry neither number nor width: only
 * the counter's turn in that list and osMetricCounterWidth tell how many bytes come next. A width
 * of 0 ends the decoding with a WireError.
 */
#include "support/OSMetricRecord.h"

#include <string>

namespace testsupport {

int osMetricCounterWidth(int counter) {
    switch (counter) {
        case 2:
        case 8:
        case 9:
        case 13:
        case 14:
        case 17:
            return 4;
        case 15:
        case 16:
            return 0;
        default:
            return counter >= 0 && counter <= 18 ? 8 : 0;
    }
}

OSMetricRecord decodeOSMetricRecord(const EventRecord& record) {
    EventFieldReader reader(record);
    OSMetricRecord out;
    out.timestamp = reader.int64();
    out.bitCount = reader.int32();
    if (out.bitCount < 0) {
        throw WireError("negative counter bit count");
    }
    // Rounds up to whole bytes: 19 counters take (19 + 7) / 8 = 3 bytes, a count of 0 takes none.
    const std::string mask = reader.raw((static_cast<size_t>(out.bitCount) + 7) / 8);
    for (int counter = 0; counter < out.bitCount; ++counter) {
        if ((static_cast<uint8_t>(mask[counter / 8]) >> (counter % 8) & 1) != 0) {
            out.counters.push_back(counter);
        }
    }
    for (int counter : out.counters) {
        switch (osMetricCounterWidth(counter)) {
            case 4:
                out.values[counter] = reader.int32();
                break;
            case 8:
                out.values[counter] = reader.int64();
                break;
            default:
                throw WireError("counter " + std::to_string(counter) + " carries no value");
        }
    }
    if (!reader.atEnd()) {
        throw WireError("bytes after the counter values");
    }
    return out;
}

}  // namespace testsupport
