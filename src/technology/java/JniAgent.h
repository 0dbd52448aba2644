#pragma once

#include <jni.h>

#include <memory>

namespace util {
class Bin;
}

namespace technology {
namespace java {

class JavaAgent;

// Copies between Java arrays and the agent's own storage.
class JniAgent {
public:
    // A copy of the bytes of a Java byte array, or null: for a null array, an array of no bytes, elements the
    // VM does not give (warning "JniAgent::getBinForByteArray() ... Could not get bytearray elements of
    // data!", the VM's exception cleared) and a copy that cannot be allocated (severe
    // "JniAgent::getBinForByteArray(): Out of memory."). The elements are always given back without
    // copy-back. agent (may be null) gives the log. Never throws.
    static std::unique_ptr<util::Bin> getBinForByteArray(JavaAgent* agent, JNIEnv* env, jbyteArray array);
};

}  // namespace java
}  // namespace technology
