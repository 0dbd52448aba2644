#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

// One accepted value of the "hirestimer" option: a plain name, or a name prefix followed by a hexadecimal
// argument (takes argument), with the timer kinds (util::TimeProvider bits) it stands for.
struct TimerParameter {
    TimerParameter() = default;
    TimerParameter(const util::String& name, int32_t mask, bool takesArgument,
                   const util::String& argumentName)
        : m_name(name), m_mask(mask), m_takesArgument(takesArgument), m_argumentName(argumentName) {}

    util::String m_name;
    int32_t m_mask = 0;
    bool m_takesArgument = false;
    // Placeholder shown in the list of accepted values; empty for plain names.
    util::String m_argumentName;
};

}  // namespace agent
