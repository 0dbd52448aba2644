#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/TextRef.h"

namespace technology {
namespace sdk {

// One method a kit application named (method name, source file, line, API name), kept by the SDK agent at
// index id - 1 of its method list. The texts are shared copies from the agent's string cache and live as
// long as the agent. The argument capture types and the return capture type are filled at the first entry
// and exit with captured values; the flags say whether they went to the Collector (set from the start for
// artificial methods).
//
// The fields are written and read under the agent's transformation lock.
struct SDKMethodInfo {
    util::TextRef m_methodName;
    util::TextRef m_sourceFile;
    int32_t m_lineNumber = 0;
    util::TextRef m_apiName;
    util::ArrayList<int32_t> m_argumentTypes;
    bool m_argumentsRegistered = false;
    int32_t m_returnType = 0;
    bool m_returnTypeRegistered = false;
};

}  // namespace sdk
}  // namespace technology
