/*
 * Encodes placement requests and copies the Collector channel's answer into a byte string, from
 * which the ints can be decoded again; request and answer carry no total length, so flags, counts
 * and status alone decide what follows.
 */
#include "support/HotPlacement.h"

#include "support/FakeCollector.h"
#include "support/WireCodec.h"

namespace testsupport {

std::string placementPayload(int flags, const std::string& apiStrings, const std::vector<PlacedClass>& classes) {
    WireWriter writer;
    writer.int8(flags);
    // Both low bits are needed here, while bit 2 alone adds a recovery blob per class below: flags
    // 2 sends recovery blobs but no API strings.
    if ((flags & 3) == 3) {
        writer.blob(apiStrings);
    }
    for (const PlacedClass& record : classes) {
        writer.shortText(record.name).blob(record.bytes).int16(static_cast<int16_t>(record.agentClasses.size()));
        for (const std::string& name : record.agentClasses) {
            writer.shortText(name);
        }
        writer.int32(record.loader);
        if ((flags & 2) != 0) {
            writer.blob(record.recovery);
        }
    }
    return writer.bytes();
}

std::string readPlacementAnswer(CollectorChannel& channel) {
    WireWriter answer;
    const int32_t freed = channel.readInt32();
    answer.int32(freed);
    for (int32_t i = 0; i < freed; ++i) {
        answer.int32(channel.readInt32());
    }
    const int32_t status = channel.readInt32();
    answer.int32(status);
    if (status == 500) {
        const int32_t errors = channel.readInt32();
        answer.int32(errors);
        // A count of 3 is followed by 6 ints, 0 by none, and a negative count by the single
        // failure code.
        for (int32_t i = 0; i < (errors < 0 ? 1 : 2 * errors); ++i) {
            answer.int32(channel.readInt32());
        }
    }
    return answer.bytes();
}

std::vector<int32_t> placementAnswerInts(const std::string& answer) {
    WireReader reader(answer);
    std::vector<int32_t> values;
    while (!reader.atEnd()) {
        values.push_back(reader.int32());
    }
    return values;
}

}  // namespace testsupport
