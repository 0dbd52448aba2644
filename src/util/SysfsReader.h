#pragma once

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

class Log;

// Reads files below /sys into texts or string lists. root moves /sys (default "/", see rootedPath).
class SysfsReader {
public:
    // Fills list from text.
    typedef void (*SplitFunction)(ArrayList<String>& list, const String& text);

    // The whole content of /sys/<name>, zero bytes as blanks, trimmed. True when the text is not empty.
    static bool readValue(String& out, const char* name, Log* log, bool verbose, const char* root = "/");
    // Empties list, reads /sys/<name> and hands the text to split. False (list empty) when the value cannot
    // be read or is empty. With debug set and a log given, writes a debug line either way.
    static bool readList(ArrayList<String>& list, const char* name, SplitFunction split, Log* log, bool debug,
                         const char* root = "/");
    // Splits at blanks, newlines, tabs and carriage returns; pieces trimmed, empty ones removed.
    static void splitWhitespace(ArrayList<String>& list, const String& text);
};

}  // namespace util
