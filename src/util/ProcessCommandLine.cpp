/*
 * Asks /proc about the calling process: one function loads its argument block and rewrites it as a
 * single printable line, the other resolves the link to its executable. Both hand the caller a
 * newly allocated, zero-terminated text.
 */
#include "util/ProcessCommandLine.h"

#include <apr_file_io.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/Platform.h"
#include "util/RootedPath.h"

namespace util {

namespace {

constexpr int32_t kGeneralError = 20014;

}  // namespace

int32_t getProcessCommandLine(char*& text, int32_t& length, bool& truncated, const char* root) {
    truncated = true;
    text = nullptr;
    length = 0;
    char relative[4096];
    snprintf(relative, sizeof(relative), "/proc/%u/cmdline", static_cast<unsigned>(getpid()));
    AprPool pool(static_cast<apr_pool_t*>(nullptr), "getProcessCommandLine");
    AprFile file;
    if (file.open(rootedPath(root, relative).c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool.get()) !=
        APR_SUCCESS) {
        return kGeneralError;
    }
    Bin content;
    char chunk[1024];
    // Files in /proc report no useful size, so the text is collected chunk by chunk until a read
    // brings nothing or returns a status other than success.
    for (;;) {
        apr_size_t n = sizeof(chunk);
        const apr_status_t status = apr_file_read(file.get(), chunk, &n);
        if (n > 0) {
            content.append(chunk, static_cast<uint32_t>(n));
        }
        if (status != APR_SUCCESS || n == 0) {
            break;
        }
    }
    file.close();
    // Keeps n + 1, the size with the terminator, within int32_t. text is still null on this
    // return.
    if (content.getLength() > static_cast<uint32_t>(INT32_MAX - 1)) {
        return kGeneralError;
    }
    const int32_t n = static_cast<int32_t>(content.getLength());
    text = static_cast<char*>(checkedMalloc(static_cast<size_t>(n) + 1));
    if (n > 0) {
        memcpy(text, content.getData(), static_cast<size_t>(n));
    }
    text[n] = '\0';
    // One pass handles both replacements, so a blank made from a zero byte is not turned into '_'
    // afterwards: "a b\0c\0" becomes "a_b c ". The terminator at n is left alone.
    for (int32_t i = 0; i < n; ++i) {
        if (text[i] == ' ') {
            text[i] = '_';
        } else if (text[i] == '\0') {
            text[i] = ' ';
        }
    }
    length = n;
    return 0;
}

int32_t getExecutablePath(char*& text, int32_t& length, const char* root) {
    char buffer[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero. A failure
    // gives -1, which the next line maps to index 0.
    const ssize_t n = readlink(rootedPath(root, "/proc/self/exe").c_str(), buffer, sizeof(buffer) - 1);
    buffer[n > 0 ? n : 0] = '\0';
    text = checkedStrdup(buffer);
    length = n < 0 ? -1 : static_cast<int32_t>(n);
    return 0;
}

}  // namespace util
