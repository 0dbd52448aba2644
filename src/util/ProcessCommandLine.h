#pragma once

#include <cstdint>

namespace util {

// The command line of this process from /proc/<pid>/cmdline (below root): blanks inside arguments become
// '_' and the arguments are separated (and ended) by single blanks. text is a fresh allocation (free it) of
// length + 1 bytes. truncated is set to true (the text may be cut by the kernel). Returns 0, or 20014 when
// the file cannot be opened (text null, length 0).
int32_t getProcessCommandLine(char*& text, int32_t& length, bool& truncated, const char* root = "/");

// The target of /proc/self/exe (below root) as a fresh allocation (free it). Returns 0; when the link cannot
// be read the text is "" and length -1.
int32_t getExecutablePath(char*& text, int32_t& length, const char* root = "/");

}  // namespace util
