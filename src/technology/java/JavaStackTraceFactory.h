#pragma once

#include <cstdint>

#include "technology/java/JavaStackFrame.h"
#include "util/ArrayList.h"

namespace technology {
namespace java {

// Builds the stack of one Java thread as (method, line) frames for the Java agent's createStackTrace; each
// virtual machine interface has its own.
class JavaStackTraceFactory {
public:
    JavaStackTraceFactory() = default;
    JavaStackTraceFactory(const JavaStackTraceFactory&) = delete;
    JavaStackTraceFactory& operator=(const JavaStackTraceFactory&) = delete;
    virtual ~JavaStackTraceFactory() = default;

    // Appends the frames of the factory's thread to frames, innermost first: with skipAgentFrames the
    // agent's own frames at the top are left out, then skipFrames more (when positive); at most maxFrames are
    // kept.
    virtual void createStackTrace(int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                  util::ArrayList<JavaStackFrame>& frames) = 0;
};

}  // namespace java
}  // namespace technology
