/*
 * Maps a file into memory as a shared mapping, so that processes attaching the same path see each
 * other's writes. attachOrCreate drops any earlier mapping, creates the file or opens an existing
 * one, checks its type, owner and permissions, enlarges it if needed and maps it. Each refusal is
 * logged as a warning and returns false, with detach undoing whatever was already opened.
 */
#include "util/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "util/Log.h"

namespace util {

namespace {

// The write bit for others, stripped from every requested mode: 0666 becomes 0664.
constexpr uint32_t kWorldWrite = 0002;

}  // namespace

SharedMemory::SharedMemory(Log* log) : m_log(log), m_fd(-1), m_address(nullptr), m_size(0) {}

SharedMemory::~SharedMemory() {
    detach();
}

void SharedMemory::warn(const char* format, ...) {
    if (m_log == nullptr || !m_log->isLoggable(Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_log->logV(Log::kWarning, format, args);
    va_end(args);
}

// Each field is reset once released, so repeated calls do nothing, as when the destructor follows
// a failed attach. The size goes last because munmap needs it. The file itself stays on disk.
void SharedMemory::detach() {
    if (m_address != nullptr) {
        ::munmap(m_address, m_size);
        m_address = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_size = 0;
}

bool SharedMemory::attachOrCreate(const String& path, uint32_t size, uint32_t permissions) {
    detach();
    m_path = path;
    const char* name = m_path.c_str();
    bool mustSize = false;
    struct stat info;
    if (size == 0) {
        // Nothing could be mapped: refused before a file is made.
        warn("SharedMemory::attachOrCreate: Refusing a size of 0 bytes for %s", name);
        return false;
    }

    // A missing file is the normal case before creation; other errors, such as a directory that
    // may not be searched, end the attempt here.
    if (::access(name, F_OK) != 0 && errno != ENOENT) {
        warn("SharedMemory::attachOrCreate: Could not access file %s: %s", name, std::strerror(errno));
        return false;
    }
    // Created without permissions, so that nobody else can open it before its bits are set below.
    m_fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    // With O_EXCL a valid descriptor proves that this call made the file, so the checks on type
    // and owner below are not needed.
    if (m_fd >= 0) {
        if (::fstat(m_fd, &info) != 0) {
            warn("SharedMemory::attachOrCreate: Could not stat %s", name);
            detach();
            return false;
        }
        // A new file has length 0, and touching mapped pages beyond the end of a file raises
        // SIGBUS.
        mustSize = true;
    } else if (errno != EEXIST) {
        warn("SharedMemory::attachOrCreate: Could not create file %s", name);
        return false;
    } else {
        // The file exists (possibly just created by another process).
        if (::lstat(name, &info) != 0) {
            warn("SharedMemory::attachOrCreate: Could not stat %s", name);
            return false;
        }
        // lstat describes a symbolic link itself, so a link is refused here even if it points to a
        // regular file.
        if (!S_ISREG(info.st_mode)) {
            warn("SharedMemory::attachOrCreate: File %s already exists and is not a regular file.", name);
            return false;
        }
        // O_NONBLOCK keeps the open from waiting if the name has meanwhile become a special file.
        m_fd = ::open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (m_fd < 0) {
            warn("SharedMemory::attachOrCreate: Could not open already existing file");
            return false;
        }
        struct stat opened;
        // The name may have been given to another file between lstat and open; equal inode and
        // device numbers show that the descriptor belongs to the file examined.
        if (::fstat(m_fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino ||
            opened.st_dev != info.st_dev) {
            warn("SharedMemory::attachOrCreate: File %s already exists and is not a regular file.", name);
            detach();
            return false;
        }
        info = opened;
        // Whoever owns the file decides its permissions and can read or change the mapping at any time.
        if (info.st_uid != ::geteuid()) {
            warn("SharedMemory::attachOrCreate: Refusing %s: owned by user %lu, not by user %lu", name,
                 static_cast<unsigned long>(info.st_uid), static_cast<unsigned long>(::geteuid()));
            detach();
            return false;
        }
        // Files are only ever enlarged. With size 4096, a file of 1024 bytes is extended with
        // zeros and keeps its content, while one of 8192 keeps its length and has its first 4096
        // bytes mapped.
        if (info.st_size < static_cast<off_t>(size)) {
            if (m_log != nullptr && m_log->isLoggable(Log::kFine)) {
                m_log->logFormatted(
                    Log::kFine,
                    "SharedMemory::attachOrCreate: The size of %s is %u, which does not match the "
                    "current configuration size %u",
                    name, static_cast<unsigned>(info.st_size), static_cast<unsigned>(size));
            }
            mustSize = true;
        }
    }

    // Only the permission bits: set-id and sticky bits are never given to the file.
    const uint32_t wanted = (permissions == 0 ? kDefaultPermissions : (permissions & 0777u)) & ~kWorldWrite;
    // Comparing with 07777 makes an existing set-id or sticky bit count as a difference, so 04640
    // is changed to a wanted 0640.
    if ((static_cast<uint32_t>(info.st_mode) & 07777u) != wanted) {
        // A failure here only warns; the mode read back below decides. With 0640 wanted, a file
        // left at 0600 is accepted, but one left at 0660 is refused for the extra 0020.
        if (::fchmod(m_fd, wanted) != 0) {
            warn(
                "SharedMemory::attachOrCreate: Could not change the file access permissions of %s to 0%o: %s",
                name, static_cast<unsigned>(wanted), std::strerror(errno));
        }
        // A file that keeps wider bits than asked for (some file systems ignore the change) is not used.
        struct stat changed;
        if (::fstat(m_fd, &changed) != 0 ||
            (static_cast<uint32_t>(changed.st_mode) & 07777u & ~wanted) != 0) {
            warn("SharedMemory::attachOrCreate: Refusing %s: its permissions 0%o are wider than 0%o", name,
                 static_cast<unsigned>(changed.st_mode & 07777u), static_cast<unsigned>(wanted));
            detach();
            return false;
        }
    }
    if (mustSize && ::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        warn("SharedMemory::attachOrCreate: Could not truncate file to desired length");
        detach();
        return false;
    }
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (address == MAP_FAILED) {
        warn("SharedMemory::attachOrCreate: Could not mmap %u bytes: %s", static_cast<unsigned>(size),
             std::strerror(errno));
        detach();
        return false;
    }
    // Set only after a successful mmap, so detach never passes MAP_FAILED to munmap.
    m_address = address;
    m_size = size;
    return true;
}

}  // namespace util
