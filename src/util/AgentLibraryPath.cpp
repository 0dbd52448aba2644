/*
 * Finds the file path of the agent library by trying several sources in turn: a path set
 * beforehand, the module this code was loaded from, the -agentpath: option of the process command
 * line, and environment variables. Each step reports a status, 0 for success, and writes the path
 * into the caller's buffer. Paths from the command line and the environment are opened once for
 * reading before they count as found.
 */
#include "util/AgentLibraryPath.h"

#include <apr_file_io.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/Path.h"
#include "util/ProcessCommandLine.h"
#include "util/Version.h"

namespace util {

namespace {

constexpr int32_t kNotFound = 70015;
constexpr int32_t kGeneralError = 20014;
constexpr const char* kAgentPathOption = "-agentpath:";
constexpr const char* kLibraryStem = "libqvagent";
constexpr const char* kLibraryDirectory = "agent/lib";

// Copies text into the buffer when it fits (terminated); false otherwise.
bool copyWhole(char* buffer, size_t size, const char* text) {
    const size_t n = strlen(text);
    // The terminator needs a place too: a buffer of 8 takes at most 7 characters.
    if (buffer == nullptr || n >= size) {
        return false;
    }
    memcpy(buffer, text, n + 1);
    return true;
}

// Opens and closes the file just to prove that it can be read; the caller gets the open status
// unchanged.
int32_t openCheck(const char* path, apr_pool_t* pool) {
    AprFile file;
    const int32_t status = file.open(path, APR_FOPEN_READ, APR_OS_DEFAULT, pool);
    if (status != APR_SUCCESS) {
        fprintf(stderr, "ERROR: Failed to open vantOrell Agent library \"%s\"\n", path);
        return status;
    }
    file.close();
    return 0;
}

}  // namespace

bool findAgentPathInCommandLineText(const String& commandLine, String& path) {
    const String option(kAgentPathOption);
    const int optionLength = option.length();
    int start = commandLine.indexOf(option);
    if (start < 0) {
        return false;
    }
    start += optionLength;
    // The search starts behind the option, so a library name earlier on the command line is not
    // matched.
    const int stem = commandLine.indexOf(String(kLibraryStem), start);
    if (stem < 0) {
        return false;
    }
    // The '=' marks the end of the path, so an option without settings is not found.
    // "-agentpath:/opt/libqvagent.so=name=x" yields "/opt/libqvagent.so".
    const int equals = commandLine.indexOf('=', stem);
    if (equals < 0) {
        return false;
    }
    String candidate = commandLine.substring(start, equals);
    // the last -agentpath: before the '=' is the option whose settings follow
    for (int next = candidate.indexOf(option); next >= 0; next = candidate.indexOf(option)) {
        candidate = candidate.substring(next + optionLength);
    }
    path = candidate;
    return true;
}

int32_t findAgentLibraryInCommandLine(char* buffer, size_t size, apr_pool_t* pool, const char* root) {
    if (buffer != nullptr && size > 0) {
        memset(buffer, 0, size);
    }
    char* text = nullptr;
    int32_t length = 0;
    bool truncated = false;
    const int32_t status = getProcessCommandLine(text, length, truncated, root);
    if (status != 0) {
        return status;
    }
    String commandLine(text != nullptr ? text : "", length);
    // The text belongs to this function after a successful call and is released on every path from
    // here on.
    free(text);
    if (commandLine.isEmpty()) {
        return kGeneralError;
    }
    String path;
    if (!findAgentPathInCommandLineText(commandLine, path)) {
        return kGeneralError;
    }
    // Checked before the copy, so the buffer stays zeroed when the file cannot be opened.
    const int32_t opened = openCheck(path.c_str(), pool);
    if (opened != 0) {
        return opened;
    }
    return copyWhole(buffer, size, path.c_str()) ? 0 : kGeneralError;
}

int32_t findAgentLibraryFromEnvironment(char* buffer, size_t size, const char* extension, apr_pool_t* pool) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
    const char* home = getenv("QV_HOME");
    const char* developmentHome = getenv("QVD_HOME");
    const char* library = getenv("QV_AGENTLIBRARY");
    String path;
    // The first variable that is set wins, even when a later one names a usable file.
    // QV_HOME=/opt/qv with extension "so" gives /opt/qv/agent/lib/libqvagent.so, while
    // QV_AGENTLIBRARY is taken as the complete path.
    if (home != nullptr) {
        fprintf(stderr, "WARNING: Using environment variable QV_HOME=%s\n", home);
        path.format("%s/%s/%sqvagent.%s", home, kLibraryDirectory, "lib", extension);
    } else if (developmentHome != nullptr) {
        fprintf(stderr, "WARNING: Using environment variable QVD_HOME=%s\n", developmentHome);
        path.format("%s/%s/%sqvagent.%s", developmentHome, kLibraryDirectory, "lib", extension);
    } else if (library != nullptr) {
        fprintf(stderr, "WARNING: Using environment variable QV_AGENTLIBRARY=%s\n", library);
        path = library;
    } else {
        fprintf(stderr, "ERROR: Detection of vantOrell Agent library path failed:\n");
        fprintf(stderr, "Either set the library path to \"<vantOrell base directory>/%s\"\n",
                kLibraryDirectory);
        fprintf(stderr, "or set the environment variable QV_HOME to specify the base directory explicitly\n");
    }
    // Reached with no variable set, or with QV_AGENTLIBRARY set to an empty text.
    if (path.isEmpty()) {
        return kNotFound;
    }
    String resolved;
    try {
        resolved = Path::resolve(path, Path::getCurrentDirectory());
    } catch (const AprException& e) {
        // Turned into a status, so callers handle this failure like the others.
        return e.getStatus();
    }
    // a path cut to the buffer would name another file
    if (!copyWhole(buffer, size, resolved.c_str())) {
        return kGeneralError;
    }
    const int32_t opened = openCheck(resolved.c_str(), pool);
    if (opened != 0) {
        // The path was already copied, so it is taken back to leave no unusable name behind. The
        // successful copy proves that the buffer has room for this byte.
        buffer[0] = '\0';
    }
    return opened;
}

int32_t findAgentLibraryPath(apr_pool_t* pool, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return kGeneralError;
    }
    if (isAgentCorePathSet()) {
        // A path set beforehand is final: it is not opened here, and one that does not fit is an
        // error instead of a reason to try the other sources.
        return copyWhole(buffer, size, getAgentCorePath().c_str()) ? 0 : kGeneralError;
    }
    buffer[0] = '\0';
    Dl_info info;
    // dladdr maps this function's own address to the file it was loaded from and returns 0 on
    // failure. A name too long for the buffer falls through to the next source.
    if (dladdr(reinterpret_cast<void*>(&findAgentLibraryPath), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0' && copyWhole(buffer, size, info.dli_fname)) {
        return 0;
    }
    if (findAgentLibraryInCommandLine(buffer, size, pool) == 0) {
        return 0;
    }
    return findAgentLibraryFromEnvironment(buffer, size, "so", pool);
}

String getAbsoluteAgentLibraryPath(apr_pool_t* pool) {
    char buffer[4096];
    const int32_t status = findAgentLibraryPath(pool, buffer, sizeof(buffer));
    if (status != 0) {
        throw AprException(status);
    }
    // The path found may be relative, for instance as the loader reported it, so it is resolved
    // against the current directory.
    return Path::resolve(String(buffer), Path::getCurrentDirectory());
}

}  // namespace util
