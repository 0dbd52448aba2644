/*
 * Asks the C library's allocator for its totals and adds them up to the bytes malloc has handed
 * out. The functions are looked up at run time, so the code also loads where mallinfo2 does not
 * exist. The call is made only once both functions prove to lie in one loaded library; otherwise
 * the counts could belong to an allocator that malloc does not use.
 */
#include "technology/java/jvmti/heap/NativeAllocations.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstring>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// glibc's struct mallinfo2, declared here so that headers of an older C library build too.
struct MallocInfo {
    // The fields must keep the C library's order and size, because mallinfo2 returns the struct by
    // value in this layout.
    size_t arena;
    size_t ordblks;
    size_t smblks;
    size_t hblks;
    size_t hblkhd;
    size_t usmblks;
    size_t fsmblks;
    size_t uordblks;
    size_t fordblks;
    size_t keepcost;
};

using MallocInfoCall = MallocInfo (*)();

// Whether the file is the C library ("libc.so.6", or "libc-2.31.so" of older ones).
bool isCLibrary(const char* path) {
    if (path == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    // Only prefixes are compared, which leaves the version open: "/lib/libc-2.31.so" matches by
    // "libc-", while "libcrypto.so" matches neither.
    return std::strncmp(name, "libc.so", 7) == 0 || std::strncmp(name, "libc-", 5) == 0;
}

}  // namespace

int64_t NativeAllocations::bytesInUse(std::string& why) {
    void* const mallocAt = ::dlsym(RTLD_DEFAULT, "malloc");
    void* const infoAt = ::dlsym(RTLD_DEFAULT, "mallinfo2");
    Dl_info allocator;
    Dl_info info;
    if (mallocAt == nullptr || ::dladdr(mallocAt, &allocator) == 0 || !isCLibrary(allocator.dli_fname)) {
        // dladdr fills allocator only when it succeeds, so the message asks again instead of
        // reading an unset struct.
        why = std::string("malloc is not the C library's (") +
              (mallocAt != nullptr && ::dladdr(mallocAt, &allocator) != 0 && allocator.dli_fname != nullptr
                   ? allocator.dli_fname
                   : "unknown") +
              ")";
        return -1;
    }
    if (infoAt == nullptr || ::dladdr(infoAt, &info) == 0 || info.dli_fbase != allocator.dli_fbase) {
        why = "the C library has no mallinfo2";
        return -1;
    }
    const MallocInfo counts = reinterpret_cast<MallocInfoCall>(infoAt)();
    const uint64_t bytes = static_cast<uint64_t>(counts.uordblks) + static_cast<uint64_t>(counts.hblkhd);
    if (bytes == 0 || bytes > static_cast<uint64_t>(INT64_MAX / 4)) {
        why = "the C library's allocator counts " + std::to_string(bytes) + " bytes in use";
        return -1;
    }
    return static_cast<int64_t>(bytes);
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
