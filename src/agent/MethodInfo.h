#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/TextRef.h"

namespace agent {

// One method a host registered with the Collector (a transformation), as the kit agent keeps it by method
// id: what request 24 sent for it, and the argument capture list and return type sent with requests 29 and
// 30. The texts and the argument array belong to the agent's string cache; the record owns its capture
// list. The instrumentation channel sends every record again after a reconnect.
//
// The fields are written under the instrumentation channel's socket mutex (where the requests go out) and
// read under it by the re-send.
struct MethodInfo {
    util::TextRef m_text1;
    util::TextRef m_text2;
    int32_t m_flags = 0;
    // The argument type texts; a method without arguments has one empty text.
    int32_t m_argumentCount = 0;
    const util::TextRef* m_arguments = nullptr;
    // Empty when none was given.
    util::TextRef m_externalCall;
    // The capture codes last sent with request 29, and whether it was sent.
    util::ArrayList<int32_t> m_captureList;
    bool m_argumentsRegistered = false;
    // The return-type code last sent with request 30, and whether it was sent.
    int32_t m_returnType = 0;
    bool m_returnTypeRegistered = false;
};

}  // namespace agent
