/*
 * Reads files through APR, either as one read into a caller's buffer, as a growing binary buffer
 * or as trimmed text. A file must be open first; each read then seeks to its own offset, so no
 * read depends on where the last one stopped. The text read runs on top of the binary read and
 * edits the zero bytes in its result. Failures come back as false, some of them with a debug line.
 */
#include "util/FileReader.h"

#include <cstdarg>
#include <cstring>

#include "util/AprException.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace util {

FileReader::FileReader(Log* log, bool verbose)
    : m_verbose(verbose), m_log(log), m_pool(nullptr, String("FileReader_pool")) {}

// The result of open is dropped here, so the caller learns of a failure through isOpen.
FileReader::FileReader(const String& path, Log* log, bool verbose) : FileReader(log, verbose) {
    open(path);
}

FileReader::~FileReader() {
    close();
}

bool FileReader::debugEnabled() const {
    return m_verbose && m_log != nullptr && m_log->isLoggable(Log::kDebug);
}

void FileReader::debug(const char* format, ...) const {
    if (!debugEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(Log::kDebug, format, args);
    va_end(args);
}

bool FileReader::open(const String& path) {
    close();
    if (path.isEmpty()) {
        debug("Invalid file path (empty)!");
        return false;
    }
    m_path = path;
    const int32_t status = m_file.open(path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, m_pool.get());
    if (status != APR_SUCCESS) {
        debug("Failed to open file '%s': %s", path.c_str(), getAprErrorText(status).c_str());
        // Also empties the path stored above, so a failed open leaves no path behind.
        close();
        return false;
    }
    return true;
}

void FileReader::close() {
    m_file.close();
    m_path.clear();
}

bool FileReader::seek(int64_t offset) {
    apr_off_t position = static_cast<apr_off_t>(offset);
    // A negative offset is refused without calling APR.
    const apr_status_t status = offset < 0 ? APR_EINVAL : apr_file_seek(m_file.get(), APR_SET, &position);
    if (status != APR_SUCCESS) {
        if (debugEnabled()) {
            char text[256];
            debug("Failed to seek offset 0x%lx in file '%s': %s (%d)",
                  static_cast<unsigned long>(static_cast<uint64_t>(offset) & 0xffffffffu), m_path.c_str(),
                  strerror_r(status, text, sizeof text), static_cast<int>(status));
        }
        return false;
    }
    return true;
}

bool FileReader::readAt(void* buffer, apr_size_t& length, int64_t offset) {
    if (!isOpen()) {
        debug("FileReader for file '%s' not successfully initialized !", m_path.c_str());
        length = 0;
        return false;
    }
    if (!seek(offset)) {
        length = 0;
        return false;
    }
    // apr_file_read overwrites length with the count it read, so the requested size is kept for
    // the debug line. At the end of the file APR returns APR_EOF, which gives false too.
    const apr_size_t requested = length;
    if (apr_file_read(m_file.get(), buffer, &length) != APR_SUCCESS) {
        debug("Failed to read %u bytes from file '%s' at offset %lld!", static_cast<unsigned>(requested),
              m_path.c_str(), static_cast<long long>(offset));
        return false;
    }
    return true;
}

bool FileReader::readToBin(Bin& bin, uint32_t maximum, int64_t offset) {
    bin.clear();
    if (!isOpen()) {
        debug("FileReader for file '%s' not successfully initialized !", m_path.c_str());
        return false;
    }
    if (!seek(offset)) {
        return false;
    }
    const uint32_t limit = maximum > 0 ? maximum : kMaxReadBytes;
    char chunk[kChunkSize];
    uint32_t appended = 0;
    while (appended < limit) {
        apr_size_t n = sizeof chunk;
        // End of file and a read error both end the loop; bytes appended before that still count
        // as a result.
        if (apr_file_read(m_file.get(), chunk, &n) != APR_SUCCESS) {
            break;
        }
        if (n == 0) {
            break;
        }
        const uint32_t room = limit - appended;
        // Applies only without a maximum. With one, the last chunk is cut to fit: a maximum of
        // 5000 takes 4096 bytes, then 904.
        if (maximum == 0 && n > room) {
            // A file past the size a read can hold is not read at all rather than cut silently.
            bin.clear();
            return false;
        }
        const uint32_t take = n < room ? static_cast<uint32_t>(n) : room;
        bin.append(chunk, take);
        appended += take;
    }
    return !bin.isEmpty();
}

bool FileReader::readToString(String& out, char replacement, uint32_t maximum, int64_t offset) {
    out.clear();
    Bin data;
    if (!readToBin(data, maximum, offset)) {
        return false;
    }
    uint8_t* bytes = data.getData();
    const uint32_t length = data.getLength();
    // Stops before the last byte, so a closing zero still ends the text: a, 0, b, 0 becomes "a b".
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (bytes[i] == 0) {
            bytes[i] = static_cast<uint8_t>(replacement);
        }
    }
    // Terminates data that did not end in a zero. The data pointer is fetched again below because
    // appending may have moved the buffer.
    data.append(static_cast<uint8_t>(0));
    out = String(reinterpret_cast<const char*>(data.getData()));
    out.trim();
    return !out.isEmpty();
}

}  // namespace util
