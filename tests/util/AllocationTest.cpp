// Behaviour that depends on the process's allocations: containers whose APR pool runs dry, and text
// building that must not allocate once per element. The binary replaces malloc (process-wide state, hence
// a binary of its own); the sanitizer builds keep their own allocator and skip these tests.

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <new>
#include <string>

#include "util/ArrayList.h"
#include "util/Bitset.h"
#include "util/HashMap.h"
#include "util/Properties.h"
#include "util/String.h"
#include "util/StringCache.h"
#include "util/StringList.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_ALLOCATION_HOOK 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_TEST_ALLOCATION_HOOK 0
#endif
#endif
#ifndef QV_TEST_ALLOCATION_HOOK
#define QV_TEST_ALLOCATION_HOOK 1
#endif

namespace {

// 0: malloc works as always; otherwise every request of at least this many bytes fails.
std::atomic<size_t> g_failFrom{0};
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

#if QV_TEST_ALLOCATION_HOOK
extern "C" void* __libc_malloc(size_t size);

// glibc's malloc behind the test's hook; free, realloc and calloc stay glibc's own and handle its blocks.
extern "C" void* malloc(size_t size) noexcept {
    const size_t failFrom = g_failFrom.load(std::memory_order_relaxed);
    if (failFrom != 0 && size >= failFrom) {
        errno = ENOMEM;
        return nullptr;
    }
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_malloc(size);
}

namespace {

// An APR allocator built to take its nodes from anonymous mappings gets them through here: while pools
// are to run dry, such mappings of the node size or more fail. Offset is mmap's (long) or mmap64's.
template <typename Offset>
void* hookedMmap(const char* name, void* address, size_t length, int protection, int flags, int fd,
                 Offset offset) {
    const size_t failFrom = g_failFrom.load(std::memory_order_relaxed);
    if (failFrom != 0 && length >= failFrom && (flags & MAP_ANONYMOUS) != 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    using Function = void* (*)(void*, size_t, int, int, int, Offset);
    auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (next == nullptr) {
        errno = ENOSYS;
        return MAP_FAILED;
    }
    return next(address, length, protection, flags, fd, offset);
}

}  // namespace

// Defined under their symbol names, whatever the headers map mmap to in a build with 64-bit file offsets:
// mmap takes the native offset (long), mmap64 a 64-bit one.
extern "C" void* qvTestMmap(void* address, size_t length, int protection, int flags, int fd,
                            long offset) __asm__("mmap");
extern "C" void* qvTestMmap64(void* address, size_t length, int protection, int flags, int fd,
                              long long offset) __asm__("mmap64");

extern "C" void* qvTestMmap(void* address, size_t length, int protection, int flags, int fd, long offset) {
    return hookedMmap("mmap", address, length, protection, flags, fd, offset);
}
extern "C" void* qvTestMmap64(void* address, size_t length, int protection, int flags, int fd,
                              long long offset) {
    return hookedMmap("mmap64", address, length, protection, flags, fd, offset);
}
#endif

namespace {

#if QV_TEST_ALLOCATION_HOOK
#define SKIP_WITHOUT_HOOK()
#else
#define SKIP_WITHOUT_HOOK() GTEST_SKIP() << "the sanitizer's allocator cannot be hooked"
#endif

// The memory an APR allocator asks for (from malloc or from anonymous mappings, as it was built) comes in
// nodes of at least 8 KiB; smaller requests (the containers' own records, string copies) keep working, so
// the pool is what runs dry.
constexpr size_t kAprNodeSize = 8192;

// While it lives, requests of kAprNodeSize bytes or more fail.
class ExhaustedPools {
public:
    ExhaustedPools() { g_failFrom.store(kAprNodeSize); }
    ~ExhaustedPools() { g_failFrom.store(0); }
    ExhaustedPools(const ExhaustedPools&) = delete;
    ExhaustedPools& operator=(const ExhaustedPools&) = delete;
};

// The number of allocations that run makes.
template <typename Run>
long allocationsOf(Run run) {
    g_allocations.store(0);
    g_counting.store(true);
    run();
    g_counting.store(false);
    return g_allocations.load();
}

// Calls add(0), add(1), ... while the pools are exhausted, until one of them raises std::bad_alloc;
// returns its argument, or -1 when none did.
template <typename Add>
int addUntilExhausted(Add add) {
    ExhaustedPools exhausted;
    for (int i = 0; i < 2000000; ++i) {
        try {
            add(i);
        } catch (const std::bad_alloc&) {
            return i;
        }
    }
    return -1;
}

util::String keyOf(int i) {
    return util::String(("key" + std::to_string(i)).c_str());
}

TEST(AllocationTest, HashMapPoolExhaustionRaisesBadAllocAndKeepsTheMap) {
    SKIP_WITHOUT_HOOK();
    // A map makes its pool at its first entry: one that cannot be made leaves the map empty and usable.
    util::HashMap<int, int> empty;
    {
        ExhaustedPools exhausted;
        EXPECT_THROW(empty.put(1, 1), std::bad_alloc);
    }
    EXPECT_TRUE(empty.isEmpty());
    empty.put(1, 2);
    EXPECT_EQ(2, empty.get(1));

    util::HashMap<int, int> map;
    // Its pool is made before the pools run dry.
    ASSERT_NE(nullptr, map.getPool());
    const int failed = addUntilExhausted([&map](int i) { map.put(i, i * 7); });
    ASSERT_GT(failed, 0);
    EXPECT_EQ(static_cast<uint32_t>(failed), map.size());
    EXPECT_FALSE(map.containsKey(failed));
    for (int i = 0; i < failed; ++i) {
        ASSERT_EQ(i * 7, map.get(i)) << i;
    }
    map.put(failed, 1);
    EXPECT_EQ(1, map.get(failed));
}

TEST(AllocationTest, PropertiesPoolExhaustionRaisesBadAllocAndKeepsTheEntries) {
    SKIP_WITHOUT_HOOK();
    util::Properties properties;
    const int failed = addUntilExhausted([&properties](int i) { properties.putInt(keyOf(i), i); });
    ASSERT_GT(failed, 0);
    EXPECT_EQ(static_cast<uint32_t>(failed), properties.size());
    EXPECT_EQ(-1, properties.getInt(keyOf(failed), -1));
    for (int i = 0; i < failed; ++i) {
        ASSERT_EQ(i, properties.getInt(keyOf(i), -1)) << i;
    }
}

TEST(AllocationTest, StringCachePoolExhaustionRaisesBadAllocAndKeepsTheCache) {
    SKIP_WITHOUT_HOOK();
    util::StringCache cache;
    int64_t bytes = 0;
    const int failed = addUntilExhausted([&](int i) {
        const std::string text = "method" + std::to_string(i);
        cache.internCString(text.c_str());
        bytes += static_cast<int64_t>(text.size()) + 1;
    });
    ASSERT_GT(failed, 0);
    EXPECT_EQ(failed, cache.size());
    EXPECT_EQ(bytes, cache.getTotalBytes());
    EXPECT_EQ(0, cache.getReferences(("method" + std::to_string(failed)).c_str(), -1));
    for (int i = 0; i < failed; ++i) {
        const std::string text = "method" + std::to_string(i);
        ASSERT_EQ(1, cache.getReferences(text.c_str(), -1)) << i;
        cache.releaseCString(text.c_str());
    }
    EXPECT_EQ(0, cache.size());
}

TEST(AllocationTest, BitsetTextTakesAFixedNumberOfAllocations) {
    SKIP_WITHOUT_HOOK();
    util::Bitset set(20000);
    set.setRange(0, 19999, true);
    util::String text;
    EXPECT_LE(allocationsOf([&] { text = set.toString(); }), 4);
    EXPECT_EQ(0, text.indexOf("{ 0 1 2 3 "));
    EXPECT_TRUE(text.endsWith(" 19998 19999}"));
}

TEST(AllocationTest, StringListTextTakesAFixedNumberOfAllocations) {
    SKIP_WITHOUT_HOOK();
    util::ArrayList<util::String> list;
    std::string expected = "[ ";
    for (int i = 0; i < 5000; ++i) {
        list.add(keyOf(i));
        expected += (i > 0 ? ", key" : "key") + std::to_string(i);
    }
    expected += " ]";
    util::String text;
    EXPECT_LE(allocationsOf([&] { text = list.toString(); }), 4);
    EXPECT_EQ(expected, text.c_str());
}

}  // namespace
