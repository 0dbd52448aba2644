/*
 * Tests HashMap and HashSet with keys of several kinds: C texts, Strings, integers, pairs,
 * pointers and a counted struct. The main concerns are that keys are compared by their full
 * content, that each stored key and value is destroyed once, and that values handed out do not
 * depend on the entry. Later tests cover copying between maps, unsynchronised maps that have no
 * pool yet, and several threads on one synchronised map, where a walk needs the map's mutex held
 * by the caller.
 */
#include "util/HashMap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/AutoLock.h"
#include "util/Hash.h"
#include "util/HashSet.h"
#include "util/String.h"

namespace {

// Counts live instances: every construction must be matched by exactly one destruction.
struct Counted {
    static std::atomic<int> s_live;
    int m_id;
    explicit Counted(int id = 0) : m_id(id) { ++s_live; }
    Counted(const Counted& other) : m_id(other.m_id) { ++s_live; }
    // Assignment creates no instance, so it leaves the count alone; only constructors and the
    // destructor change it.
    Counted& operator=(const Counted& other) = default;
    ~Counted() { --s_live; }
    util::String toString() const { return util::String::valueOf(m_id); }
};
std::atomic<int> Counted::s_live{0};

// Uses the stored length instead of stopping at the first NUL, so texts with embedded zero bytes
// compare in full.
std::string str(const util::String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

}  // namespace

namespace util {
// A counted key is hashed and compared by its id.
template <>
struct HashMapKey<Counted> {
    // The map uses this specialization, so it must be declared before the first use of HashMap
    // with Counted keys; that is why it stands between the two unnamed namespaces.
    static Counted store(const Counted& key) { return key; }
    static bool isValid(const Counted&) { return true; }
    // bytes and length describe the same memory: the sizeof(int) bytes of the id inside the key.
    // The pointer is valid only as long as that key object lives.
    static const void* bytes(const Counted& key) { return &key.m_id; }
    static apr_ssize_t length(const Counted&) { return sizeof(int); }
};
}  // namespace util

namespace {

TEST(HashMapTest, EveryEntryDestroyedOnce) {
    {
        util::HashMap<Counted, Counted> map;
        for (int i = 0; i < 50; ++i) {
            map.put(Counted(i), Counted(i));
        }
        // 50 entries hold one key and one value each, which makes 100. The temporaries of each put
        // are destroyed at the end of its statement.
        EXPECT_EQ(100, Counted::s_live.load());
        map.put(Counted(7), Counted(70));  // replace keeps the stored key
        EXPECT_FALSE(map.putIfAbsent(Counted(7), Counted(700)));
        // Neither the replacement nor the refused putIfAbsent may leave an instance behind.
        EXPECT_EQ(100, Counted::s_live.load());
        EXPECT_EQ(50u, map.size());
        Counted value;
        EXPECT_TRUE(map.get(Counted(7), value));
        // 70 comes from the replacing put; 700 would mean that putIfAbsent overwrote an existing
        // entry.
        EXPECT_EQ(70, value.m_id);

        EXPECT_TRUE(map.remove(Counted(3)));
        EXPECT_FALSE(map.remove(Counted(3)));
        EXPECT_EQ(98 + 1, Counted::s_live.load());  // 49 entries and the local value
        map.clear();
        EXPECT_EQ(1, Counted::s_live.load());
        EXPECT_EQ(0u, map.size());
        // The map must be usable after clear, and these ten entries are left for its destructor to
        // destroy.
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(map.putIfAbsent(Counted(i), Counted(i)));
        }
    }
    // Checked outside the block, when the map and the local value are gone.
    EXPECT_EQ(0, Counted::s_live.load());
}

TEST(HashMapTest, CTextKeysByContent) {
    // The map keeps the caller's key pointers: the texts must outlive it.
    char first[] = "java/lang/Object";
    // Same text at a different address, so a map that compared pointers would miss it.
    char second[] = "java/lang/Object";
    util::HashMap<const char*, int> map;
    map.put(first, 1);
    EXPECT_TRUE(map.containsKey(second));
    EXPECT_EQ(1, map.get(second));
    map.put(second, 2);
    // The put through the second pointer replaced the value instead of adding an entry.
    EXPECT_EQ(1u, map.size());
    EXPECT_EQ(2, map.get("java/lang/Object"));
    EXPECT_FALSE(map.containsKey(nullptr));
    EXPECT_FALSE(map.putIfAbsent(nullptr, 3));
    // A null key is ignored: put adds nothing, and the lookups and removals answer false.
    map.put(nullptr, 3);
    EXPECT_FALSE(map.remove(nullptr));
    EXPECT_EQ(1u, map.size());

    util::HashSet<const char*> set;
    EXPECT_TRUE(set.add(first));
    EXPECT_FALSE(set.add(second));
    EXPECT_TRUE(set.contains("java/lang/Object"));
    EXPECT_TRUE(set.remove(second));
    EXPECT_EQ(0u, set.size());
}

TEST(HashMapTest, ExternalStringKeysAreCopied) {
    util::HashMap<util::String, util::String> map;
    char buffer[16];
    strcpy(buffer, "alpha");
    util::String key;
    // The String now refers to the caller's buffer, so the map must make its own copy of both key
    // and value when they are put.
    key.attachExternal(buffer);
    util::String value;
    value.attachExternal(buffer);
    map.put(key, value);
    strcpy(buffer, "omega");  // the caller's text changes after the put
    EXPECT_TRUE(map.containsKey("alpha"));
    EXPECT_FALSE(map.containsKey("omega"));
    EXPECT_EQ("alpha", str(map.get("alpha")));
    // Walking reads the stored key directly, so this also catches a key whose bytes changed while
    // its entry could still be found.
    for (const auto& entry : map) {
        EXPECT_EQ("alpha", str(entry.m_key));
    }
    // Texts with embedded NULs are keyed by all their bytes.
    map.put(util::String("a\0b", 3), "1");
    map.put(util::String("a\0c", 3), "2");
    // "alpha" and the two three-byte keys. If keys ended at the first NUL, both would be "a" and
    // the size would be 2.
    EXPECT_EQ(3u, map.size());
    EXPECT_EQ("2", str(map.get(util::String("a\0c", 3))));
}

TEST(HashMapTest, WideKeysDifferingOnlyInUpperHalf) {
    util::HashMap<long long, int> longs;
    const long long low = 0x00000001LL;
    // This is 2^32 + 1. Cut to 32 bits it equals the low key, and the two entries would collapse
    // into one.
    const long long high = 0x100000001LL;
    longs.put(low, 1);
    longs.put(high, 2);
    EXPECT_EQ(2u, longs.size());
    EXPECT_EQ(1, longs.get(low));
    EXPECT_EQ(2, longs.get(high));

    util::HashSet<long long> set;
    EXPECT_TRUE(set.add(low));
    EXPECT_TRUE(set.add(high));
    EXPECT_EQ(2u, set.size());

    util::HashMap<std::pair<int, int>, int> pairs;
    pairs.put(std::make_pair(1, 2), 12);
    // The same numbers in the other order must form a different key.
    pairs.put(std::make_pair(2, 1), 21);
    EXPECT_EQ(12, pairs.get(std::make_pair(1, 2)));
    EXPECT_EQ(21, pairs.get(std::make_pair(2, 1)));

    // Only pointers wider than 32 bits have an upper half that could get lost.
    if (sizeof(void*) > 4) {
        util::HashMap<void*, int> pointers;
        uintptr_t base = 0x1000;
        void* a = reinterpret_cast<void*>(base);
        // With 8-byte pointers the shift is 64 - 4 = 60, so the two keys differ only in bit 60.
        // The addresses serve as key values and are not dereferenced.
        void* b = reinterpret_cast<void*>(base | (static_cast<uintptr_t>(1) << (sizeof(void*) * 8 - 4)));
        pointers.put(a, 1);
        pointers.put(b, 2);
        EXPECT_EQ(2u, pointers.size());
        EXPECT_EQ(1, pointers.get(a));
        EXPECT_EQ(2, pointers.get(b));
    }
}

TEST(HashMapTest, GettersAndTextForm) {
    int target = 5;
    util::HashMap<int, int*, &util::intHashFunc> pointers;
    // For a missing key the getter returns an empty value of the value type: a null pointer here,
    // an empty String and 0 in other tests.
    EXPECT_EQ(nullptr, pointers.get(17));
    pointers.put(17, &target);
    EXPECT_EQ(&target, pointers.get(17));

    util::HashMap<int, util::String> map;
    EXPECT_EQ("{  }", str(map.toString()));
    util::String out("untouched");
    // The getter with an output parameter reports a miss through its result and leaves the output
    // as it was.
    EXPECT_FALSE(map.get(1, out));
    EXPECT_EQ("untouched", str(out));
    EXPECT_EQ("", str(map.get(1)));
    map.put(1, "one");
    EXPECT_EQ("{ 1: one }", str(map.toString()));
    // A copy handed out stays valid after the entry is replaced and removed.
    util::String copy = map.get(1);
    map.put(1, "uno");
    map.remove(1);
    EXPECT_EQ("one", str(copy));
}

TEST(HashMapTest, PutAllCopiesEveryPair) {
    // The last argument makes a map synchronised. Copies are tried between two synchronised maps
    // and from a synchronised map into a plain one.
    util::HashMap<util::String, int> source(nullptr, "", true);
    util::HashMap<util::String, int> target(nullptr, "", true);
    util::HashMap<util::String, int> plain;
    for (int i = 0; i < 20; ++i) {
        source.put(util::String::valueOf(i), i);
    }
    target.put("5", 500);
    target.put("x", -1);
    target.putAll(source);
    plain.putAll(source);
    // Copying a map into itself must neither block on its own lock nor change its entries.
    target.putAll(target);
    // The source brings the 20 keys "0" to "19"; "5" was already there and is replaced, and "x"
    // stays, which makes 21.
    EXPECT_EQ(21u, target.size());
    EXPECT_EQ(5, target.get("5"));
    EXPECT_EQ(-1, target.get("x"));
    EXPECT_EQ(20u, plain.size());
    EXPECT_EQ(19, plain.get("19"));
}

// A map that is not synchronised makes its pool at its first entry: until then every read, walk, removal and
// copy answers as for an empty map, and the map works as any other from its first entry on, also under a pool
// that was asked for first.
TEST(HashMapTest, AnEmptyMapAnswersWithoutAPoolAndFillsLikeAnyOther) {
    util::AprPool parent(nullptr, util::String("HashMapTest_parent"));
    util::HashMap<util::String, int> empty(parent.get(), util::String("HashMapTest_empty"));
    EXPECT_EQ(0u, empty.size());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.containsKey(util::String("a")));
    EXPECT_EQ(0, empty.get(util::String("a")));
    EXPECT_FALSE(empty.remove(util::String("a")));
    EXPECT_EQ(empty.begin(), empty.end());
    EXPECT_EQ("{  }", str(empty.toString()));
    empty.clear();
    util::HashMap<util::String, int> copy(parent.get());
    // The source has no pool at this point, so the copy must cope with that and stay empty itself.
    copy.putAll(empty);
    EXPECT_TRUE(copy.isEmpty());

    // The first entry after all those empty answers, including a clear, has to work as in a new
    // map.
    empty.put(util::String("a"), 1);
    copy.putAll(empty);
    EXPECT_EQ(1, copy.get(util::String("a")));
    EXPECT_EQ(1u, empty.size());

    util::HashMap<int, int> pooled(parent.get());
    // Asking for the pool creates it before there is an entry, and the first put must then use it.
    EXPECT_NE(nullptr, pooled.getPool());
    pooled.put(7, 8);
    EXPECT_EQ(8, pooled.get(7));
    int walked = 0;
    for (auto& entry : pooled) {
        walked += entry.getValue();
    }
    EXPECT_EQ(8, walked);
}

TEST(HashSetTest, IteratesEveryElement) {
    util::HashSet<int> set;
    for (int i = 0; i < 100; ++i) {
        // 100 adds give only 40 values: 0 to 19 are added three times and 20 to 39 twice, and the
        // repeats must not grow the set.
        set.add(i % 40);
    }
    EXPECT_EQ(40u, set.size());
    std::set<int> seen;
    for (int value : set) {
        seen.insert(value);
    }
    EXPECT_EQ(40u, seen.size());
    EXPECT_EQ(0, *seen.begin());
    // 40 distinct values with 0 as the smallest and 39 as the largest can only be 0 to 39, so no
    // element was skipped.
    EXPECT_EQ(39, *seen.rbegin());
    set.clear();
    EXPECT_TRUE(set.isEmpty());
    EXPECT_EQ(set.begin(), set.end());
}

TEST(HashMapTest, ConcurrentPutGetRemoveClear) {
    util::HashMap<int, util::String> map(nullptr, "", true);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&map, &mismatches, t] {
            for (int i = 0; i < kRounds; ++i) {
                // 7 and 64 have no common factor, so each thread reaches all 64 keys within 64
                // rounds, and the threads keep meeting on the same keys.
                int key = (i * 7 + t) % 64;
                // Adding t shifts the order of the operations, so that threads in the same round
                // do different things.
                switch ((i + t) % 4) {
                    case 0:
                        map.put(key, util::String::valueOf(key));
                        break;
                    case 1: {
                        util::String value;
                        // Another thread may have removed the key, so a miss is fine. Each value
                        // is the text of its own key, so a different text means that the map
                        // handed out a wrong or damaged value.
                        if (map.get(key, value) && !value.equals(util::String::valueOf(key))) {
                            ++mismatches;
                        }
                        break;
                    }
                    case 2:
                        map.remove(key);
                        break;
                    default:
                        // Rounds 3, 103, 203 and so on leave 3 when divided by 4, so only thread 0
                        // reaches this branch in them. The map is therefore cleared 20 times in
                        // all.
                        if (i % 100 == 3) {
                            map.clear();
                        } else {
                            map.putIfAbsent(key, util::String::valueOf(key));
                            (void)map.size();
                        }
                        break;
                }
                if (i % 250 == 0) {
                    // The mutex is held for the whole walk and for the size it is compared with;
                    // otherwise another thread could change the map in between.
                    util::AutoLock<util::Mutex> lock(map.getMutex());
                    uint32_t walked = 0;
                    for (const auto& entry : map) {
                        (void)entry;
                        ++walked;
                    }
                    if (walked != map.size()) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        // The count of mismatches is final only after every thread has been joined.
        thread.join();
    }
    EXPECT_EQ(0, mismatches.load());
    // How many entries remain depends on the timing of the threads, but the keys are taken modulo
    // 64, so there can be no more than 64.
    EXPECT_LE(map.size(), 64u);
}

}  // namespace
