#pragma once

#include <apr_file_io.h>

#include <cstdint>

#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/String.h"

namespace util {

class Bin;
class Log;

// Reads whole files or ranges of files through APR, into a Bin or into a text. Reports by its results;
// with verbose set and a log given it also writes debug lines. Belongs to one thread at a time.
class FileReader {
public:
    // Reads without a maximum stop (and fail) beyond this many bytes.
    static constexpr uint32_t kMaxReadBytes = 0x7fffffffu;
    static constexpr uint32_t kChunkSize = 4096;

    FileReader(Log* log, bool verbose);
    FileReader(const String& path, Log* log, bool verbose);
    ~FileReader();

    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens the path read-only (closing the previous file first).
    bool open(const String& path);
    // Closes the file and empties the path; closing a closed reader does nothing.
    void close();
    bool isOpen() const { return m_file.isOpen(); }
    const String& getPath() const { return m_path; }

    // Seeks to offset and makes one read of at most length bytes; length becomes the count read.
    bool readAt(void* buffer, apr_size_t& length, int64_t offset);
    // Empties bin, then reads from offset to the end, or at most maximum bytes (0 = no limit). True when
    // something was read.
    bool readToBin(Bin& bin, uint32_t maximum = 0, int64_t offset = 0);
    // As readToBin; every zero byte except the last one read becomes replacement, the text ends at the
    // first remaining zero and is trimmed. True when the text is not empty.
    bool readToString(String& out, char replacement = ' ', uint32_t maximum = 0, int64_t offset = 0);

private:
    bool debugEnabled() const;
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    bool seek(int64_t offset);

    bool m_verbose;
    Log* m_log;
    AprPool m_pool;
    AprFile m_file;
    String m_path;
};

}  // namespace util
