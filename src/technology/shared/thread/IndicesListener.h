#pragma once

#include <jni.h>

#include <cstdint>

namespace technology {
namespace shared {
namespace thread {

// Told by a MethodMap about every method index it hands out and about every reset of its indices, so that
// the Collector learns an index before it sees it in a stack. Both calls come with the map's mutex held.
class IndicesListener {
public:
    virtual ~IndicesListener() = default;
    // Announces index for methodId; false when the announcement could not be sent (the map then keeps
    // nothing). environment is the calling thread's JNI environment, or null.
    virtual bool indexAdded(int64_t methodId, int32_t index, JNIEnv* environment) = 0;
    // Every index handed out so far is void; the next one is 1 again.
    virtual void indicesCleared() = 0;
};

}  // namespace thread
}  // namespace shared
}  // namespace technology
