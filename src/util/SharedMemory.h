#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

class Log;

// A file-backed shared mapping that cooperating processes attach to or create. It gives no synchronisation
// of its own: users put a process-shared lock (InterprocessMutex) into the mapping.
class SharedMemory {
public:
    // Permission bits of a new file when the caller gives none.
    static constexpr uint32_t kDefaultPermissions = 0600;

    // log may be null: failures are then only returned.
    explicit SharedMemory(Log* log);
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Maps size bytes of the file at path, creating it when missing. A new file, or one shorter than size,
    // is sized to size; a longer one keeps its length. The file gets the given permission bits (0: 0600;
    // bits above 0777 are dropped), never world-writable. Refused: a size of 0 (before anything is made), a
    // symbolic link or anything but a regular file at path, an existing file of another user, and one whose
    // permissions stay wider than asked for. Failures are logged as warnings and give false. A mapping held
    // before is detached first.
    bool attachOrCreate(const String& path, uint32_t size, uint32_t permissions = 0);
    // Unmaps and closes the file; size 0.
    void detach();

    void* getAddress() const { return m_address; }
    uint32_t getSize() const { return m_size; }
    const String& getPath() const { return m_path; }

private:
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Log* m_log;
    String m_path;
    int32_t m_fd;
    void* m_address;
    uint32_t m_size;
};

}  // namespace util
