/*
 * Turns a file below /sys into one text or into a list of pieces. readList empties its list first,
 * gets the text through readValue and leaves the cutting to the split function its caller passes
 * in, such as splitWhitespace. No state is kept between calls.
 */
#include "util/SysfsReader.h"

#include "util/FileReader.h"
#include "util/Log.h"
#include "util/RootedPath.h"
#include "util/StringList.h"

namespace util {

bool SysfsReader::readValue(String& out, const char* name, Log* log, bool verbose, const char* root) {
    String relative("/sys/");
    relative.append(name != nullptr ? name : "");
    FileReader reader(log, verbose);
    if (!reader.open(rootedPath(root, relative.c_str()))) {
        out.clear();
        return false;
    }
    return reader.readToString(out, ' ', 0, 0);
}

bool SysfsReader::readList(ArrayList<String>& list, const char* name, SplitFunction split, Log* log,
                           bool debug, const char* root) {
    list.clear();
    String value;
    const bool debugLog = debug && log != nullptr && log->isLoggable(Log::kDebug);
    if (!readValue(value, name, log, debug, root) || value.isEmpty()) {
        if (debugLog) {
            log->logFormatted(Log::kDebug, "%s: failed to read data from %s/%s", "read", "/sys", name);
        }
        return false;
    }
    split(list, value);
    if (debugLog) {
        log->logFormatted(Log::kDebug, "%s: %s/%s='%s'", "read", "/sys", name, list.toString().c_str());
    }
    return true;
}

void SysfsReader::splitWhitespace(ArrayList<String>& list, const String& text) {
    String source(text);
    source.split(" \n\t\r", true, list);
    // Runs from the back, so removeAt shifts only entries that were already looked at; a forward
    // loop would skip the piece that moves into the gap.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.get(i).isEmpty()) {
            list.removeAt(i);
        }
    }
}

}  // namespace util
