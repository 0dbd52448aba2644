#pragma once

#include <cstddef>
#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

class Log;

// Readers of files below /proc: whole files into texts or string lists, and line helpers on C buffers. Every
// reader takes a root (default "/", see rootedPath) so that it can be pointed at a fixture tree; the line
// helpers take whole paths.
class ProcFsReader {
public:
    // Fills list from text.
    typedef void (*SplitFunction)(ArrayList<String>& list, const String& text);

    // The whole content of /proc/<name>, zero bytes as blanks, trimmed. True when the text is not empty.
    static bool readValue(String& out, const char* name, Log* log, bool verbose, const char* root = "/");
    // The same for /proc/<pid>/<name>; pid 0 is "self".
    static bool readPidValue(String& out, int32_t pid, const char* name, Log* log, bool verbose,
                             const char* root = "/");
    // Empties list, reads /proc/<name> and hands the text to split. False (list empty) when the value cannot
    // be read or is empty. With debug set and a log given, writes a debug line either way.
    static bool readList(ArrayList<String>& list, const char* name, SplitFunction split, Log* log, bool debug,
                         const char* root = "/");
    // The same for /proc/<pid>/<name> (pid 0 is "self"). A process may end while it is read: an unreadable
    // or empty file gives false with the list empty, never an exception.
    static bool readPid(ArrayList<String>& list, int32_t pid, const char* name, SplitFunction split, Log* log,
                        bool debug, const char* root = "/");

    // Splits at blanks, newlines, tabs and carriage returns; pieces trimmed, empty ones removed.
    static void splitWhitespace(ArrayList<String>& list, const String& text);
    // Splits a /proc/<pid>/stat line: the pid, the command name (everything between the first '(' and the
    // last
    // ')', which may hold blanks and parentheses), then the fields behind the last ')'. Empty entries
    // removed.
    static void splitStatLine(ArrayList<String>& list, const String& text);
    // Removes every empty element.
    static void removeEmptyEntries(ArrayList<String>& list);

    // fopen "r", one fgets, fclose. False when the file does not open or has no line.
    static bool readFirstLine(const char* path, char* buffer, size_t size);
    // The first line starting with prefix into buffer; false when the file does not open or no line matches.
    static bool readLineWithPrefix(const char* path, const char* prefix, char* buffer, size_t size);
    // Skips leading blanks and tabs and cuts trailing blanks, tabs and newlines in place; null stays null.
    static char* trimBlanks(char* text);
    // 1024 for exactly "kB", else 1.
    static int64_t getUnitFactor(const char* unit);
    // Splits text in place at any delimiter (runs count as one) and appends every token to tokens.
    static void tokenizeInto(char* text, const char* delimiters, ArrayList<char*>& tokens);
};

}  // namespace util
