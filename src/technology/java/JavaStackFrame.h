#pragma once

#include <jni.h>

#include <cstdint>

#include "util/String.h"

namespace technology {
namespace java {

// One frame of a Java thread's stack: the method and its line (-1 when the VM gives none).
struct JavaStackFrame {
    jmethodID m_method = nullptr;
    int32_t m_line = -1;
};

// The texts of a frame as the Java side's stack trace element holds them (standard UTF-8, made into a Java
// string like every other text of the agent), with the defaults of a frame nothing is known of.
struct JavaStackFrameTexts {
    util::String m_className{"---"};
    util::String m_methodName{"---"};
    util::String m_sourceFile{"---"};
    util::String m_line{"-1"};
};

}  // namespace java
}  // namespace technology
