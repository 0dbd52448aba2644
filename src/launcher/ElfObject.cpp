/*
 * Decides from an open descriptor whether a file is a whole ELF shared object for the architecture
 * this code is built for, without loading it. The checks run from the identification bytes to the
 * program header table and then to the loadable segments, each relying on the fields accepted
 * before it. The first failure fills in the reason and ends the check. Reads use explicit offsets,
 * so the descriptor's own file position does not move.
 */
#include "launcher/ElfObject.h"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace launcher {

namespace {

#if defined(__x86_64__)
constexpr unsigned char kClass = ELFCLASS64;
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned char kClass = ELFCLASS32;
constexpr uint16_t kMachine = EM_386;
#else
#error "no ELF machine for this architecture"
#endif

// Reads exactly size bytes at offset; false on a short read or an error.
bool readAt(int fd, void* buffer, size_t size, uint64_t offset) {
    uint8_t* into = static_cast<uint8_t*>(buffer);
    // pread may deliver fewer bytes than asked, so the loop continues behind the part already
    // read. An interrupted call is repeated; 0 means the end of the file and counts as failure.
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// True when [offset, offset + length) lies inside a file of fileSize bytes (no overflow).
bool inside(uint64_t offset, uint64_t length, uint64_t fileSize) {
    // Subtracting after the first comparison avoids a wrapping sum: with offset 100, length 2^64-1
    // and size 1000 the sum would wrap to 99 and look fine, whereas length <= 900 fails.
    return offset <= fileSize && length <= fileSize - offset;
}

}  // namespace

bool ElfObject::isCompleteSharedObject(int fd, util::String& reason) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || info.st_size < 0) {
        reason = "its size is unknown";
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    ElfW(Ehdr) header;
    if (fileSize < sizeof(header) || !readAt(fd, &header, sizeof(header), 0)) {
        reason = "truncated ELF header";
        return false;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        reason = "no ELF header";
        return false;
    }
    // Class and byte order come first because they decide how the remaining header fields are laid
    // out.
    if (header.e_ident[EI_CLASS] != kClass || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) {
        reason.format("class %u, data %u, version %u", header.e_ident[EI_CLASS], header.e_ident[EI_DATA],
                      header.e_ident[EI_VERSION]);
        return false;
    }
    if (header.e_machine != kMachine) {
        reason.format("machine %u", static_cast<unsigned>(header.e_machine));
        return false;
    }
    if (header.e_type != ET_DYN) {
        reason.format("type %u, not a shared object", static_cast<unsigned>(header.e_type));
        return false;
    }
    const uint64_t count = header.e_phnum;
    // The entry size must match because the table is read straight into an array of Phdr. PN_XNUM
    // means that the real count is kept elsewhere, so it is refused. The field has 16 bits, which
    // bounds the allocation below.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || count == 0 || count == PN_XNUM) {
        reason.format("%u program headers of %u bytes", static_cast<unsigned>(count),
                      static_cast<unsigned>(header.e_phentsize));
        return false;
    }
    std::vector<ElfW(Phdr)> segments(static_cast<size_t>(count));
    const uint64_t tableSize = count * sizeof(ElfW(Phdr));
    if (!inside(header.e_phoff, tableSize, fileSize) ||
        !readAt(fd, segments.data(), static_cast<size_t>(tableSize), header.e_phoff)) {
        reason = "truncated program headers";
        return false;
    }
    bool loadable = false;
    for (const ElfW(Phdr)& segment : segments) {
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        loadable = true;
        // Uses p_filesz, since the memory size may be larger for zero-filled data that is not in
        // the file. In a file of 5000 bytes, a segment at 4096 with 2000 bytes fails because only
        // 904 remain.
        if (!inside(segment.p_offset, segment.p_filesz, fileSize)) {
            reason.format("a loadable segment ends at byte %llu of %llu",
                          static_cast<unsigned long long>(segment.p_offset) +
                              static_cast<unsigned long long>(segment.p_filesz),
                          static_cast<unsigned long long>(fileSize));
            return false;
        }
    }
    if (!loadable) {
        reason = "no loadable segment";
        return false;
    }
    return true;
}

}  // namespace launcher
