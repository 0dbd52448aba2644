#pragma once

#include <cstdint>

#include "agent/Client.h"

namespace agent {
namespace thread {

// The sampling channel (type 107) of the standalone sampler: a one-way stream of intervals, each a header
// with the number of threads, then per thread its entry and its call tree (depth-first, a parent before its
// children), and at the end of sampling the end record. Announcements of threads and frame ids
// (sendNamedKey, sendNamedId) are offered to the samplers that need them. Integers are big-endian, texts
// UTF-8 text frames; a null text is written as an empty one.
//
// Every writer returns a status and never throws: 0 written, 103 when the channel holds no connected socket,
// else the code of the connection error (kept as the last error and logged at fine level).
//
// Threads: written by the sampling thread while it runs, and by the sampler's stop after the join.
class SamplingClient : public Client {
public:
    static constexpr int kRecordNamedKey = 1;
    static constexpr int kRecordNamedId = 2;
    static constexpr int kRecordIntervalHeader = 3;
    static constexpr int kRecordEnd = 4;
    static constexpr int32_t kStatusNoConnection = 103;

    // Neither argument is owned; both outlive the channel.
    SamplingClient(BaseAgent* agent, Configuration* configuration);

    // ---- virtual operations of agent::Client replaced here

    // The base's last handshake step, then "Sampling channel connected successfully " at info.
    int finishHandshake(int32_t reason) override;
    // Flushes what is left; a failure is logged at severe level, never raised.
    ~SamplingClient() override;
    // 107
    int32_t getClientType() override;

    // ---- records

    // Code 1: int32 key, two texts. Not flushed.
    int sendNamedKey(int32_t key, const char* first, const char* second);
    // Code 2: int64 id, three texts, int16. Not flushed.
    int sendNamedId(int64_t id, const char* first, const char* second, const char* third, int16_t value);
    // Code 3, byte 0: int32 thread count, int64 interval start and end ticks. Not flushed.
    int sendIntervalHeader(int32_t threadCount, int64_t startTicks, int64_t endTicks);
    // No code: int32 thread key, int64 previous and current value, int32 thread handle. Not flushed.
    int sendThreadEntry(int32_t threadKey, int64_t previousValue, int64_t currentValue, int32_t thread);
    // No code: int64 frame id, int32 first and second counter, int32 child count. Flushed.
    int sendTreeNode(int64_t frameId, int32_t firstCounter, int32_t secondCounter, int32_t childCount);
    // Code 4. Flushed.
    int sendEnd();

private:
    template <typename Write>
    int writeRecord(const char* writer, size_t recordBytes, bool flush, Write&& write);
};

}  // namespace thread
}  // namespace agent
