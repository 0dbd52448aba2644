#pragma once

// Hot sensor placement (control command 7) as the Collector's side writes and reads it, with the fake
// Collector's own codec (WireCodec.h).

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class CollectorChannel;

// One class of a placement request.
struct PlacedClass {
    std::string name;  // dotted
    std::string bytes;
    std::vector<std::string> agentClasses;
    int32_t loader = 0;
    std::string recovery;  // sent with flag 2
};

// The payload of command 7: int8 flags, [the API strings blob with flags 3], then per class its short name,
// blob of bytes, int16 count and short names of agent classes, int32 loader id, [recovery blob with flag 2].
std::string placementPayload(int flags, const std::string& apiStrings, const std::vector<PlacedClass>& classes);

// Reads the answer of command 7 from the channel: int32 freed loader count and the ids, int32 status, and
// with 500 the error count and (position, code) pairs, or -1 and the failure code. Its ints, re-encoded.
std::string readPlacementAnswer(CollectorChannel& channel);

// The ints of an answer readPlacementAnswer returned.
std::vector<int32_t> placementAnswerInts(const std::string& answer);

}  // namespace testsupport
