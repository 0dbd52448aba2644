#pragma once

#include <apr_hash.h>
#include <apr_pools.h>
#include <jni.h>

#include <cstdint>

#include "util/HashMap.h"
#include "util/Mutex.h"

namespace technology {
namespace shared {
namespace thread {

class IndicesListener;

// Hands out small method indices (1, 2, ...) for the 64-bit method ids of the virtual machine, so that
// sampled stacks travel as short lists of small integers. Every new index is announced through the listener
// before it is returned; index 0 is never handed out and means "no index". When the next index would pass
// the limit the map empties itself, the listener announces the reset, and indices start again at 1.
//
// Threads: "MethodMap Mutex" (re-entrant) serialises every operation, and the listener is called with it
// held, so announcements go out in the order the indices are handed out. Lookups of known ids cost one hash
// lookup; the reverse mapping is an array indexed by method index, made with the first index and grown in
// steps of kCapacityStep.
class MethodMap {
public:
    static constexpr int32_t kCapacityStep = 16384;
    static constexpr int32_t kDefaultLimit = 65536;
    static constexpr const char* kMutexName = "MethodMap Mutex";

    // The hash map and the mutex live in pool; listener is not owned. Throws std::bad_alloc or
    // util::AprException when they cannot be made.
    MethodMap(apr_pool_t* pool, IndicesListener* listener, int32_t limit = kDefaultLimit);
    virtual ~MethodMap();
    MethodMap(const MethodMap&) = delete;
    MethodMap& operator=(const MethodMap&) = delete;

    // The index of methodId, announced first when it is new. -1 when the announcement was refused (nothing
    // is stored; the next request asks again), when the map ran full (it is cleared: the caller's work fails
    // and the next request starts again at 1), or on any failure inside.
    int32_t getIndex(int64_t methodId, JNIEnv* environment);
    // The id stored at index since the last clear; 0 for index 0 and for any index not handed out.
    int64_t getMethodId(int32_t index);
    // Forgets every index and announces the reset through the listener (mutex held).
    void clear();

    // Indices in use (next index - 1).
    int32_t getIndexCount();
    int32_t getLimit() const { return m_limit; }

private:
    util::Mutex m_mutex;
    util::HashMap<long long, int, &apr_hashfunc_default> m_map;
    int64_t* m_ids;
    int32_t m_capacity;
    int32_t m_nextIndex;
    IndicesListener* m_listener;
    int32_t m_limit;
};

}  // namespace thread
}  // namespace shared
}  // namespace technology
