#pragma once

// What the fuzz targets that read a text share: APR started once per process, the input split into a first
// byte of switches and the text after it, and the log of one input.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/Log.h"

namespace fuzzsupport {

// One input: its first byte switches parts of the run on or off, the rest is the text.
struct SwitchesAndText {
    uint8_t switches = 0;
    std::string text;
};

// False (skip the input) when APR cannot start or the input is empty.
inline bool readSwitchesAndText(const uint8_t* data, size_t size, SwitchesAndText& input) {
    static const bool aprStarted = apr_initialize() == APR_SUCCESS;
    if (!aprStarted || size < 1) {
        return false;
    }
    input.switches = data[0];
    input.text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    return true;
}

// The log writes no file, and writes to the console only with logging on (slow, so only for some inputs).
inline void quieten(util::Log& log, bool logging) {
    log.setFileLevel(util::Log::kNone);
    log.setEnabled(logging);
}

}  // namespace fuzzsupport
