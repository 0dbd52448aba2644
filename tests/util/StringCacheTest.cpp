/*
 * Checks a cache that keeps one counted copy of each distinct text. Interning an equal text
 * returns the same pointer and adds a reference; releasing finds the entry by its content and
 * drops it with the last reference. The tests follow the entry, hit and byte counters through that
 * cycle, through null and negative-length input, and through two threads working at once.
 */
#include "util/StringCache.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

namespace {

TEST(StringCacheTest, CountersAndRelease) {
    util::StringCache cache;
    const char* first = cache.internCString("java/lang/String");
    std::string other = "java/lang/String";
    const char* second = cache.internCString(other.c_str());
    EXPECT_EQ(first, second);
    EXPECT_NE(other.c_str(), first);
    EXPECT_EQ(1, cache.size());
    EXPECT_EQ(1, cache.getHits());
    // 16 characters plus the terminating NUL; the second intern adds a reference but no bytes.
    EXPECT_EQ(17, cache.getTotalBytes());
    EXPECT_EQ(2, cache.getReferences(first, -1));

    // Release through an equal text at another address.
    cache.releaseCString(other.c_str());
    EXPECT_EQ(1, cache.size());
    EXPECT_STREQ("java/lang/String", first);
    cache.releaseCString("java/lang/String");
    EXPECT_EQ(0, cache.size());
    EXPECT_EQ(0, cache.getTotalBytes());
    cache.releaseCString("java/lang/String");  // once too often: ignored
    EXPECT_EQ(0, cache.size());
}

TEST(StringCacheTest, CountedTextsAndNulls) {
    util::StringCache cache;
    const char* abc = cache.intern("abcdef", 3);
    EXPECT_STREQ("abc", abc);
    EXPECT_EQ(abc, cache.internCString("abc"));
    EXPECT_EQ(4, cache.getTotalBytes());

    EXPECT_EQ(nullptr, cache.intern(nullptr, -1));
    EXPECT_EQ(nullptr, cache.intern("abc", -2));
    cache.release(nullptr, -1);
    cache.release("abc", -5);
    // The refused calls above changed neither the entries nor the hits; the one hit comes from
    // internCString.
    EXPECT_EQ(1, cache.size());
    EXPECT_EQ(1, cache.getHits());

    // Empty texts and texts with embedded NULs are cached by their exact bytes.
    const char* empty = cache.intern("", 0);
    EXPECT_STREQ("", empty);
    const char* withNul = cache.intern("a\0b", 3);
    // Four bytes are compared so that the terminator behind the counted text is checked too.
    EXPECT_EQ(0, memcmp("a\0b", withNul, 4));
    EXPECT_NE(withNul, cache.intern("a", 1));
    EXPECT_EQ(4, cache.size());
    // Destruction frees what is still cached.
}

TEST(StringCacheTest, ConcurrentInternAndRelease) {
    util::StringCache cache;
    auto worker = [&cache](int seed) {
        char name[32];
        for (int round = 0; round < 2000; ++round) {
            // Both workers cycle through the same 50 names, 7 apart, so they can meet on an entry.
            snprintf(name, sizeof(name), "class/Name%d", (round + seed) % 50);
            const char* interned = cache.internCString(name);
            if (interned == nullptr || strcmp(interned, name) != 0) {
                ADD_FAILURE() << "bad intern of " << name;
                return;
            }
            cache.releaseCString(name);
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 7);
    a.join();
    b.join();
    EXPECT_EQ(0, cache.size());
    EXPECT_EQ(0, cache.getTotalBytes());
}

}  // namespace
