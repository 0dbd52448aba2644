#pragma once

// The fake Collector's reader of the sampling channel (type 107), written from the record layouts with the
// independent codec of WireCodec.h: announcements of keys (code 1) and ids (code 2), intervals (code 3: byte
// 0, thread count, start and end ticks, then per thread its entry and its call tree) and the end (code 4).
// A call tree is read depth-first, a parent before its children, and shown as text:
//   "<id>:<first>/<second>" for a leaf, "<id>:<first>/<second>[<child> <child>]" for a node with children.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct SampledThread {
    int32_t key = 0;
    int64_t previousValue = 0;
    int64_t currentValue = 0;
    int32_t handle = 0;
    std::string tree;
};

struct SamplingInterval {
    int64_t startTicks = 0;
    int64_t endTicks = 0;
    std::vector<SampledThread> threads;
};

struct SamplingChannelStream {
    std::vector<std::string> namedKeys;  // "<key> <text> <text>"
    std::vector<std::string> namedIds;   // "<id> <text> <text> <text> <value>"
    std::vector<SamplingInterval> intervals;
    bool ended = false;
    // The bytes ended inside a record (the channel still sends, or was cut off).
    bool truncated = false;
    // A malformed record stopped the decoding.
    std::string error;
};

// Nodes of one tree at most (a stream claiming more is malformed).
constexpr int32_t kMaxSampledNodes = 1 << 20;

SamplingChannelStream decodeSamplingChannel(const std::string& bytes);

}  // namespace testsupport
