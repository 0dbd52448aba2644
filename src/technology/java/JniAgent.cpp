/*
 * Copies a Java byte array into a util::Bin in one pass: it pins or copies the elements,
 * duplicates them into storage of the agent's own and gives them back.
 */
#include "technology/java/JniAgent.h"

#include <new>

#include "technology/java/JavaAgent.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace technology {
namespace java {

std::unique_ptr<util::Bin> JniAgent::getBinForByteArray(JavaAgent* agent, JNIEnv* env, jbyteArray array) {
    util::Log* log = agent != nullptr ? agent->getLog() : nullptr;
    if (env == nullptr || array == nullptr) {
        return nullptr;
    }
    const jsize length = env->GetArrayLength(array);
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (elements == nullptr) {
        env->ExceptionClear();
        util::Log::logTo(log, util::Log::kWarning,
                         "JniAgent::getBinForByteArray() ... Could not get bytearray elements of data!");
        return nullptr;
    }
    std::unique_ptr<util::Bin> copy;
    // The test also keeps a length of zero or less away from the unsigned cast.
    if (length >= 1) {
        try {
            copy.reset(new util::Bin(elements, static_cast<uint32_t>(length)));
        } catch (const std::bad_alloc&) {
            util::Log::logTo(log, util::Log::kSevere, "JniAgent::getBinForByteArray(): Out of memory.");
        }
    }
    // Reached after a failed allocation too, because bad_alloc is caught above. JNI_ABORT fits
    // because the bytes were only read.
    env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
    return copy;
}

}  // namespace java
}  // namespace technology
