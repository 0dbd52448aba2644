#include "technology/shared/thread/MethodMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "technology/shared/thread/IndicesListener.h"
#include "util/AutoLock.h"

namespace technology {
namespace shared {
namespace thread {

MethodMap::MethodMap(apr_pool_t* pool, IndicesListener* listener, int32_t limit)
    : m_mutex(pool, kMutexName),
      m_map(pool, util::String("MethodMap_map"), true),
      // The reverse array comes with the first index: a map that never hands one out (no sampling is
      // switched on) costs no memory for it.
      m_ids(nullptr),
      m_capacity(0),
      m_nextIndex(1),
      m_listener(listener),
      m_limit(limit) {}

MethodMap::~MethodMap() {
    delete[] m_ids;
}

int32_t MethodMap::getIndex(int64_t methodId, JNIEnv* environment) {
    try {
        util::AutoLock<util::Mutex> lock(m_mutex);
        int known = 0;
        if (m_map.get(methodId, known)) {
            return known;
        }
        if (m_nextIndex > m_limit) {
            clear();
            return -1;
        }
        if (m_listener != nullptr && !m_listener->indexAdded(methodId, m_nextIndex, environment)) {
            return -1;
        }
        if (m_nextIndex >= m_capacity) {
            // Grow before storing, so that a failed allocation leaves the map as it was.
            int64_t* grown = new int64_t[static_cast<size_t>(m_capacity) + kCapacityStep]();
            if (m_ids != nullptr) {
                std::memcpy(grown, m_ids, sizeof(int64_t) * static_cast<size_t>(m_capacity));
            }
            delete[] m_ids;
            m_ids = grown;
            m_capacity += kCapacityStep;
        }
        m_map.put(methodId, m_nextIndex);
        m_ids[m_nextIndex] = methodId;
        return m_nextIndex++;
    } catch (...) {
        return -1;
    }
}

int64_t MethodMap::getMethodId(int32_t index) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    if (index <= 0 || index >= m_nextIndex) {
        return 0;
    }
    return m_ids[index];
}

void MethodMap::clear() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    m_map.clear();
    if (m_ids != nullptr) {
        std::fill(m_ids, m_ids + m_capacity, 0);
    }
    m_nextIndex = 1;
    if (m_listener != nullptr) {
        m_listener->indicesCleared();
    }
}

int32_t MethodMap::getIndexCount() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_nextIndex - 1;
}

}  // namespace thread
}  // namespace shared
}  // namespace technology
