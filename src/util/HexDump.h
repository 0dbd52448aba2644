#pragma once

#include <cstddef>

namespace util {

class AbstractBin;
class Log;

// Writes bytes to the log at level 7 (debug), 16 bytes a line: "%04x: " with the offset, then "%02x " per
// byte. Nothing is written when the log is null or off, when level 7 passes neither threshold, or when
// there are no bytes.
void logHexDump(Log* log, const void* bytes, std::size_t length);
void logHexDump(Log* log, const AbstractBin& bin);

}  // namespace util
