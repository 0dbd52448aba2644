/*
 * Formats binary data as debug text, one log call per 16 bytes, and skips the formatting when the
 * level check shows the text is not wanted.
 */
#include "util/HexDump.h"

#include <cstdint>
#include <cstdio>

#include "util/AbstractBin.h"
#include "util/Log.h"

namespace util {

void logHexDump(Log* log, const void* bytes, std::size_t length) {
    if (log == nullptr || bytes == nullptr || length == 0 || !log->isLoggable(Log::kDebug)) {
        return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(bytes);
    char line[128];
    for (std::size_t offset = 0; offset < length; offset += 16) {
        int used = std::snprintf(line, sizeof line, "%04lx: ", static_cast<unsigned long>(offset));
        for (std::size_t i = offset;
             i < length && i < offset + 16 && used > 0 && static_cast<std::size_t>(used) < sizeof line; ++i) {
            used +=
                std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), "%02x ", data[i]);
        }
        log->log(Log::kDebug, line);
    }
}

void logHexDump(Log* log, const AbstractBin& bin) {
    logHexDump(log, bin.getData(), bin.getLength());
}

}  // namespace util
