#pragma once

#include <cstdint>

namespace technology {
namespace shared {
namespace thread {

class MethodMap;

// The last captured stack of one thread or transaction as method indices (position 0 is the root frame), and
// which part of the newest capture differs from the capture sent before it: the event for a slice carries
// the first changed frame as the number of unchanged frames and only the indices from there on. A receiver
// that keeps the last stack per thread or transaction rebuilds the whole stack from the unchanged frames of
// the previous one and the new ones.
//
// Threads: used by the sampling thread only. The index array is made once with room for the capacity given
// at construction; updates allocate nothing.
class Slice {
public:
    // Frames a slice holds at most: the sampling events count frames in 16 bits.
    static constexpr int32_t kMaxCapacity = 32767;

    // capacity is clamped to 0..kMaxCapacity. Throws std::bad_alloc.
    explicit Slice(int32_t capacity);
    virtual ~Slice();
    Slice(const Slice&) = delete;
    Slice& operator=(const Slice&) = delete;

    // Takes a new capture: ids[start] to ids[start + count - 1] are the method ids of the stack, root first.
    // Positions past the capacity are cut off (the leaf side goes; negative start or count count as 0).
    // When the previous capture was never sent, the whole new stack counts as changed. The frames from the
    // first changed one on are re-indexed through map; when map gives no index the slice is emptied and false
    // returned (the caller stops converting stacks for this pass).
    bool update(const int64_t* ids, int32_t start, int32_t count, int8_t state, MethodMap& map);

    int32_t getCapacity() const { return m_capacity; }
    int32_t getFrameCount() const { return m_frameCount; }
    int32_t getFirstChangedFrame() const { return m_firstChangedFrame; }
    // Frames of the last capture from the first changed one on.
    int32_t getNewFrameCount() const { return m_frameCount - m_firstChangedFrame; }
    // The indices from the first changed frame on (getNewFrameCount of them).
    const int32_t* getNewFrames() const { return m_indices + m_firstChangedFrame; }
    const int32_t* getIndices() const { return m_indices; }
    int32_t getCpuTime() const { return m_cpuTime; }
    void setCpuTime(int32_t millis) { m_cpuTime = millis; }
    int8_t getThreadState() const { return m_threadState; }
    bool isSent() const { return m_sent; }
    void setSent(bool sent) { m_sent = sent; }

private:
    int32_t* m_indices;
    int32_t m_capacity;
    int32_t m_frameCount;
    int32_t m_firstChangedFrame;
    int32_t m_cpuTime;
    int8_t m_threadState;
    bool m_sent;
};

}  // namespace thread
}  // namespace shared
}  // namespace technology
