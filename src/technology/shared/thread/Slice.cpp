/*
 * Compares a new capture of a stack with the previous one, position by position from the root, and
 * looks up indices in the map only from the first difference on. Frames before it keep their
 * stored index. The sent flag decides whether the previous capture may serve as the base.
 */
#include "technology/shared/thread/Slice.h"

#include <algorithm>

#include "technology/shared/thread/MethodMap.h"

namespace technology {
namespace shared {
namespace thread {

Slice::Slice(int32_t capacity)
    : m_indices(nullptr),
      m_capacity(std::max(0, std::min(capacity, kMaxCapacity))),
      m_frameCount(0),
      m_firstChangedFrame(0),
      m_cpuTime(0),
      m_threadState(0),
      m_sent(false) {
    m_indices = new int32_t[static_cast<size_t>(m_capacity) + 1]();
}

Slice::~Slice() {
    delete[] m_indices;
}

bool Slice::update(const int64_t* ids, int32_t start, int32_t count, int8_t state, MethodMap& map) {
    start = std::max(0, std::min(start, m_capacity));
    count = ids == nullptr ? 0 : std::max(0, std::min(count, m_capacity - start));
    int32_t firstChanged = -1;
    if (!m_sent) {
        m_frameCount = 0;
    }
    m_sent = false;
    for (int32_t p = start; p < start + count; ++p) {
        // With A B C sent before, A B D E gives first changed 2, frame count 4 and two new frames.
        if (firstChanged < 0 &&
            (p >= m_frameCount || m_indices[p] == 0 || map.getMethodId(m_indices[p]) != ids[p])) {
            firstChanged = p;
        }
        if (firstChanged >= 0) {
            const int32_t index = map.getIndex(ids[p], nullptr);
            if (index == -1) {
                m_firstChangedFrame = 0;
                m_frameCount = 0;
                return false;
            }
            m_indices[p] = index;
        }
    }
    m_frameCount = start + count;
    m_threadState = state;
    // An identical stack has no new frames: first changed equals the frame count.
    m_firstChangedFrame = firstChanged < 0 ? m_frameCount : firstChanged;
    return true;
}

}  // namespace thread
}  // namespace shared
}  // namespace technology
