/*
 * Reads text files below /proc and breaks them into strings. The value readers build a /proc path,
 * place it below the caller's root and load the whole file through one shared routine. The list
 * readers add a split function, such as splitWhitespace or splitStatLine, that turns the loaded
 * text into entries. The helpers on C buffers take a path or text as it is and leave their results
 * in memory the caller owns.
 */
#include "util/ProcFsReader.h"

#include <stdio.h>
#include <string.h>

#include "util/FileReader.h"
#include "util/Log.h"
#include "util/RootedPath.h"

namespace util {

namespace {

String pidText(int32_t pid) {
    return pid == 0 ? String("self") : String::valueOf(pid);
}

bool debugEnabled(Log* log, bool debug) {
    return debug && log != nullptr && log->isLoggable(Log::kDebug);
}

bool readWhole(String& out, const String& relative, Log* log, bool verbose, const char* root) {
    // Cleared before the open, so a file that cannot be opened leaves an empty text instead of
    // what the caller had in out.
    out.clear();
    FileReader reader(log, verbose);
    if (!reader.open(rootedPath(root, relative.c_str()))) {
        return false;
    }
    return reader.readToString(out, ' ', 0, 0);
}

}  // namespace

bool ProcFsReader::readValue(String& out, const char* name, Log* log, bool verbose, const char* root) {
    String relative("/proc/");
    relative.append(name != nullptr ? name : "");
    return readWhole(out, relative, log, verbose, root);
}

bool ProcFsReader::readPidValue(String& out, int32_t pid, const char* name, Log* log, bool verbose,
                                const char* root) {
    String relative("/proc/");
    relative.append(pidText(pid)).append('/').append(name != nullptr ? name : "");
    return readWhole(out, relative, log, verbose, root);
}

bool ProcFsReader::readList(ArrayList<String>& list, const char* name, SplitFunction split, Log* log,
                            bool debug, const char* root) {
    list.clear();
    String value;
    if (!readValue(value, name, log, debug, root)) {
        if (debugEnabled(log, debug)) {
            log->logFormatted(Log::kDebug, "%s: failed to read data from /proc/%s", "read", name);
        }
        return false;
    }
    split(list, value);
    if (debugEnabled(log, debug)) {
        log->logFormatted(Log::kDebug, "%s: /proc/%s='%s'", "read", name, list.toString().c_str());
    }
    return true;
}

bool ProcFsReader::readPid(ArrayList<String>& list, int32_t pid, const char* name, SplitFunction split,
                           Log* log, bool debug, const char* root) {
    list.clear();
    String value;
    const String pidName = pidText(pid);
    if (!readPidValue(value, pid, name, log, debug, root)) {
        if (debugEnabled(log, debug)) {
            log->logFormatted(Log::kDebug, "%s: failed to read data from /proc/%s/%s", "readPid",
                              pidName.c_str(), name);
        }
        return false;
    }
    split(list, value);
    if (debugEnabled(log, debug)) {
        log->logFormatted(Log::kDebug, "%s: /proc/%s/%s=%s", "readPid", pidName.c_str(), name,
                          list.toString().c_str());
    }
    return true;
}

void ProcFsReader::splitWhitespace(ArrayList<String>& list, const String& text) {
    String source(text);  // text may be an element of list
    source.split(" \n\t\r", true, list);
    removeEmptyEntries(list);
}

// Splitting at blanks alone would break up a command name that holds them, so the parentheses are
// located first. "12 (a (b) c) S 1" has its first '(' at 3 and its last ')' at 11, which gives
// "12", "a (b) c", "S" and "1". Without such a pair the text is split like any other.
void ProcFsReader::splitStatLine(ArrayList<String>& list, const String& text) {
    String source(text);
    const int open = source.indexOf('(');
    const int close = source.lastIndexOf(')');
    if (open < 0 || close < 0 || close < open) {
        source.split(" \n\t\r", true, list);
        removeEmptyEntries(list);
        return;
    }
    String rest = source.substring(close + 1);
    rest.trim();
    ArrayList<String> fields;
    rest.split(" \n\t\r", true, fields);
    String name = source.substring(open + 1, close);
    name.trim();
    // the pid ends one character before the '(' (the blank between them)
    String pid = source.substring(0, open > 0 ? open - 1 : 0);
    pid.trim();
    list.clear();
    list.add(pid);
    list.add(name);
    for (int i = 0; i < fields.size(); ++i) {
        list.add(fields.get(i));
    }
    removeEmptyEntries(list);
}

void ProcFsReader::removeEmptyEntries(ArrayList<String>& list) {
    // Going down from the end keeps the indexes still to be visited valid when removeAt closes a
    // gap; going up, the entry behind a removed one would be skipped.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.get(i).isEmpty()) {
            list.removeAt(i);
        }
    }
}

bool ProcFsReader::readFirstLine(const char* path, char* buffer, size_t size) {
    // fgets takes its size as an int, so a larger size is refused before the cast. A line that
    // does not fit is cut to size - 1 characters; one that fits keeps its newline.
    if (path == nullptr || buffer == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    const bool read = fgets(buffer, static_cast<int>(size), file) != nullptr;
    fclose(file);
    return read;
}

bool ProcFsReader::readLineWithPrefix(const char* path, const char* prefix, char* buffer, size_t size) {
    if (path == nullptr || prefix == nullptr || buffer == nullptr || size == 0 ||
        size > static_cast<size_t>(INT32_MAX)) {
        return false;
    }
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    const size_t prefixLength = strlen(prefix);
    bool found = false;
    // Each line overwrites the one before, so after a miss the buffer holds the last line read. An
    // empty prefix matches the first line.
    while (fgets(buffer, static_cast<int>(size), file) != nullptr) {
        if (strncmp(buffer, prefix, prefixLength) == 0) {
            found = true;
            break;
        }
    }
    fclose(file);
    return found;
}

// The result points into text at the first character kept, so it must not be freed by itself. "\t
// 512 kB\n" becomes "512 kB", and a text of blanks only becomes empty.
char* ProcFsReader::trimBlanks(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n')) {
        text[--n] = '\0';
    }
    return text;
}

// A value of 12 with the unit "kB" is 12 * 1024 = 12288 bytes. The match is exact, so "KB" or
// "kB\n" gives 1 and the unit has to be trimmed first.
int64_t ProcFsReader::getUnitFactor(const char* unit) {
    return unit != nullptr && strcmp(unit, "kB") == 0 ? 1024 : 1;
}

// The tokens are pointers into text, where strtok_r puts a zero byte over the delimiter behind a
// token. text must therefore be writable and outlive them. Entries already in tokens stay.
void ProcFsReader::tokenizeInto(char* text, const char* delimiters, ArrayList<char*>& tokens) {
    if (text == nullptr || delimiters == nullptr) {
        return;
    }
    char* state = nullptr;
    for (char* token = strtok_r(text, delimiters, &state); token != nullptr;
         token = strtok_r(nullptr, delimiters, &state)) {
        tokens.add(token);
    }
}

}  // namespace util
