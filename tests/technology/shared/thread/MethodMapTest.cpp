/*
 * Checks how method ids become small indices and how stack captures are reduced to the frames that
 * changed. A MethodMap hands out indices and announces each new one to a listener, which here
 * keeps a log in place of the Collector. A Slice turns a capture into indices through the map and
 * compares it with its previous capture, provided that one was sent. Clearing or overflowing the
 * map makes old indices invalid, so several tests look at what a reader could still resolve after
 * a reset.
 */
#include "technology/shared/thread/MethodMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "technology/shared/thread/IndicesListener.h"
#include "technology/shared/thread/Slice.h"
#include "util/AprPool.h"

using technology::shared::thread::IndicesListener;
using technology::shared::thread::MethodMap;
using technology::shared::thread::Slice;

namespace {

// Records what the map announces, as the Collector would learn it: index -> id, and the resets.
class RecordingListener : public IndicesListener {
public:
    bool indexAdded(int64_t methodId, int32_t index, JNIEnv*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Noted before the refusal is decided, so m_asked holds refused requests too, while
        // m_announced and m_known hold only accepted ones.
        m_asked.push_back(methodId);
        if (m_refused.count(methodId) != 0) {
            return false;
        }
        m_announced.push_back({index, methodId});
        m_known[index] = methodId;
        return true;
    }
    void indicesCleared() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_clears;
        m_known.clear();
        // A marker in the sequence: index -1 is never handed out, so the log shows between which
        // announcements the reset took place.
        m_announced.push_back({-1, 0});
    }

    // Public because the thread test reads m_known under the same lock.
    std::mutex m_mutex;
    // Used as a set: an id is refused when its key is present, whatever the value, so allowing it
    // again means removing the key.
    std::map<int64_t, bool> m_refused;
    std::vector<int64_t> m_asked;
    std::vector<std::pair<int32_t, int64_t>> m_announced;
    std::map<int32_t, int64_t> m_known;
    int m_clears = 0;
};

// The listener and the pool are members of the fixture, so they outlive the maps that the test
// bodies create on the stack with pointers to them.
class MethodMapTest : public ::testing::Test {
protected:
    util::AprPool m_pool{nullptr, util::String("MethodMapTest")};
    RecordingListener m_listener;
};

TEST_F(MethodMapTest, IndicesStartAtOneAndAreAnnouncedOnceInOrder) {
    MethodMap map(m_pool.get(), &m_listener);
    EXPECT_EQ(1, map.getIndex(0x7000000000001LL, nullptr));
    EXPECT_EQ(2, map.getIndex(-5, nullptr));
    EXPECT_EQ(1, map.getIndex(0x7000000000001LL, nullptr));
    // 0 is an id like any other here and gets its own index, although getMethodId also answers 0
    // for an unknown index.
    EXPECT_EQ(3, map.getIndex(0, nullptr));
    const std::vector<std::pair<int32_t, int64_t>> expected = {{1, 0x7000000000001LL}, {2, -5}, {3, 0}};
    EXPECT_EQ(expected, m_listener.m_announced);
    EXPECT_EQ(0x7000000000001LL, map.getMethodId(1));
    EXPECT_EQ(-5, map.getMethodId(2));
    EXPECT_EQ(3, map.getIndexCount());
}

TEST_F(MethodMapTest, IndicesNotHandedOutReadAsTheEmptyId) {
    MethodMap map(m_pool.get(), &m_listener);
    ASSERT_EQ(1, map.getIndex(42, nullptr));
    // Covers 0 and negatives, the next free index 2, and the extremes of the type; none of them
    // may lead to a read outside the array.
    for (int32_t index : {0, -1, 2, 16384, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(0, map.getMethodId(index)) << index;
    }
}

TEST_F(MethodMapTest, ARefusedAnnouncementStoresNothingAndIsAskedAgain) {
    MethodMap map(m_pool.get(), &m_listener);
    m_listener.m_refused[7] = true;
    EXPECT_EQ(-1, map.getIndex(7, nullptr));
    // The refused id used up no index: 8 gets 1, and 7 gets 2 once it is accepted. The Collector
    // therefore sees no gap.
    EXPECT_EQ(1, map.getIndex(8, nullptr));
    m_listener.m_refused.clear();
    EXPECT_EQ(2, map.getIndex(7, nullptr));
    EXPECT_EQ((std::vector<int64_t>{7, 8, 7}), m_listener.m_asked);
}

// With the default limit the 65536th distinct id still gets an index (the reverse array grew three times on
// the way), the next request empties the map and fails, and the one after starts at 1 again.
TEST_F(MethodMapTest, AFullMapClearsItselfAndStartsAgainAtOne) {
    MethodMap map(m_pool.get(), &m_listener);
    for (int64_t id = 1; id <= 65536; ++id) {
        ASSERT_EQ(static_cast<int32_t>(id), map.getIndex(id * 1000, nullptr));
    }
    EXPECT_EQ(20000 * 1000LL, map.getMethodId(20000));
    EXPECT_EQ(65536 * 1000LL, map.getMethodId(65536));
    EXPECT_EQ(-1, map.getIndex(99, nullptr));
    EXPECT_EQ(1, m_listener.m_clears);
    EXPECT_EQ(0, map.getMethodId(20000));
    EXPECT_EQ(1, map.getIndex(5 * 1000LL, nullptr));
    // Entries 0 to 65535 are the ids, so the reset is entry 65536. Id 99 does not appear: the
    // request that meets the full map is not announced.
    EXPECT_EQ((std::pair<int32_t, int64_t>{-1, 0}), m_listener.m_announced[65536]);
    EXPECT_EQ((std::pair<int32_t, int64_t>{1, 5000}), m_listener.m_announced.back());
}

TEST_F(MethodMapTest, ThreadsAskingAtOnceGetOneIndexPerIdAnnouncedBeforeUse) {
    MethodMap map(m_pool.get(), &m_listener);
    std::atomic<bool> unannounced{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                // 7 and 300 have no common factor, so 300 consecutive rounds visit every id once.
                // With 500 rounds each thread asks for all 300 ids, which makes the expected
                // number of announcements exact.
                const int64_t id = (round * 7 + t) % 300;
                const int32_t index = map.getIndex(id, nullptr);
                // Locked only after getIndex has returned. Holding the mutex during the call would
                // block indexAdded, which takes the same one.
                std::lock_guard<std::mutex> lock(m_listener.m_mutex);
                auto known = m_listener.m_known.find(index);
                if (known == m_listener.m_known.end() || known->second != id) {
                    unannounced = true;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(unannounced.load());
    EXPECT_EQ(300u, m_listener.m_announced.size());
    for (size_t i = 0; i < m_listener.m_announced.size(); ++i) {
        // Consecutive numbers in the order of announcement show that assigning an index and
        // announcing it are not interleaved between threads.
        EXPECT_EQ(static_cast<int32_t>(i + 1), m_listener.m_announced[i].first);
    }
}

class SliceTest : public MethodMapTest {
protected:
    // Ids of methods as a virtual machine names them; the tests use small numbers times a large factor so
    // that indices and ids never coincide.
    static std::vector<int64_t> stack(std::initializer_list<int64_t> frames) {
        std::vector<int64_t> ids;
        for (int64_t frame : frames) {
            ids.push_back(frame * 1000003);
        }
        return ids;
    }
    // Translates the indices back through the map, so a stale index shows up as a wrong id and not
    // just as a different number.
    static std::vector<int64_t> idsOf(const Slice& slice, MethodMap& map) {
        std::vector<int64_t> ids;
        for (int32_t p = 0; p < slice.getFrameCount(); ++p) {
            ids.push_back(map.getMethodId(slice.getIndices()[p]));
        }
        return ids;
    }
    static std::vector<int32_t> newFrames(const Slice& slice) {
        return std::vector<int32_t>(slice.getNewFrames(), slice.getNewFrames() + slice.getNewFrameCount());
    }
};

TEST_F(SliceTest, ANewSliceIsEmpty) {
    Slice slice(16);
    EXPECT_EQ(0, slice.getFrameCount());
    EXPECT_EQ(0, slice.getFirstChangedFrame());
    EXPECT_EQ(0, slice.getCpuTime());
    EXPECT_EQ(0, slice.getThreadState());
    EXPECT_FALSE(slice.isSent());
}

// Each row: the capture sent before (empty: none), whether it reached the Collector, the new capture, and the
// expected first changed frame and frame count.
struct DeltaCase {
    const char* name;
    std::vector<int64_t> previous;
    bool previousSent;
    std::vector<int64_t> next;
    int32_t firstChanged;
    int32_t frameCount;
};

TEST_F(SliceTest, OnlyTheChangedPartOfACaptureIsNew) {
    // Frame 0 is the root, and the comparison runs from there. For 1 2 3 4 followed by 1 2 9 4 the
    // first change is at 2, and the last frame counts as new although its id is the same, so 2
    // frames are new. A capture that was never sent is no base for a comparison, hence 0 for the
    // identical one.
    const std::vector<DeltaCase> cases = {
        {"first capture", {}, false, stack({1, 2, 3}), 0, 3},
        {"identical to the sent one", stack({1, 2, 3}), true, stack({1, 2, 3}), 3, 3},
        {"identical but never sent", stack({1, 2, 3}), false, stack({1, 2, 3}), 0, 3},
        {"deeper", stack({1, 2, 3}), true, stack({1, 2, 3, 4, 5}), 3, 5},
        {"shorter with the same beginning", stack({1, 2, 3, 4}), true, stack({1, 2}), 2, 2},
        {"changed in the middle", stack({1, 2, 3, 4}), true, stack({1, 2, 9, 4}), 2, 4},
        {"changed root", stack({1, 2, 3}), true, stack({7, 2, 3}), 0, 3},
        {"empty after a stack", stack({1, 2}), true, {}, 0, 0},
    };
    for (const DeltaCase& c : cases) {
        SCOPED_TRACE(c.name);
        MethodMap map(m_pool.get(), &m_listener);
        Slice slice(8);
        if (!c.previous.empty()) {
            ASSERT_TRUE(slice.update(c.previous.data(), 0, static_cast<int32_t>(c.previous.size()), 1, map));
            // Set after the update, because each update leaves the slice marked as not sent.
            slice.setSent(c.previousSent);
        }
        ASSERT_TRUE(slice.update(c.next.data(), 0, static_cast<int32_t>(c.next.size()), 2, map));
        EXPECT_EQ(c.firstChanged, slice.getFirstChangedFrame());
        EXPECT_EQ(c.frameCount, slice.getFrameCount());
        EXPECT_EQ(c.frameCount - c.firstChanged, slice.getNewFrameCount());
        EXPECT_EQ(2, slice.getThreadState());
        EXPECT_FALSE(slice.isSent());
        EXPECT_EQ(c.next, idsOf(slice, map));
    }
}

TEST_F(SliceTest, AfterAMapClearOldIndicesAreReindexedAndAnnouncedAgain) {
    MethodMap map(m_pool.get(), &m_listener);
    Slice slice(8);
    const auto ids = stack({1, 2, 3});
    ASSERT_TRUE(slice.update(ids.data(), 0, 3, 0, map));
    slice.setSent(true);
    map.clear();
    // A different method takes index 1 after the reset; the slice must not take its old index 1 as unchanged.
    const auto other = stack({5});
    ASSERT_EQ(1, map.getIndex(other[0], nullptr));
    ASSERT_TRUE(slice.update(ids.data(), 0, 3, 0, map));
    EXPECT_EQ(0, slice.getFirstChangedFrame());
    EXPECT_EQ((std::vector<int32_t>{2, 3, 4}), newFrames(slice));
    EXPECT_EQ(ids, idsOf(slice, map));
    for (int32_t index : newFrames(slice)) {
        // The Collector must know each new index under its current meaning; index 1 now belongs to
        // the other method.
        EXPECT_EQ(map.getMethodId(index), m_listener.m_known.at(index));
    }
}

TEST_F(SliceTest, AFullMapEmptiesTheSliceAndFailsTheUpdate) {
    MethodMap map(m_pool.get(), &m_listener, 2);
    Slice slice(8);
    const auto ids = stack({1, 2, 3});
    // The limit is 2, so the third frame finds the map full. The two indices already assigned are
    // gone with the reset, and a partial capture would point at nothing, so the slice is emptied.
    EXPECT_FALSE(slice.update(ids.data(), 0, 3, 4, map));
    EXPECT_EQ(0, slice.getFrameCount());
    EXPECT_EQ(0, slice.getFirstChangedFrame());
    EXPECT_EQ(1, m_listener.m_clears);
    // The next pass starts with fresh indices and succeeds for a stack that fits.
    EXPECT_TRUE(slice.update(ids.data(), 0, 2, 4, map));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), newFrames(slice));
}

TEST_F(SliceTest, CapturesLargerThanTheSliceAreCutAtTheLeafSide) {
    MethodMap map(m_pool.get(), &m_listener);
    const auto ids = stack({1, 2, 3, 4, 5, 6});
    struct Case {
        int32_t capacity, start, count, expectedCount;
    };
    for (const Case& c :
         std::vector<Case>{{4, 0, 6, 4}, {4, 0, -3, 0}, {4, -2, 3, 3}, {0, 0, 6, 0}, {-5, 0, 6, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.start << " " << c.count);
        Slice slice(c.capacity);
        // Cutting is not a failure: update answers true even when no frame is kept.
        EXPECT_TRUE(slice.update(ids.data(), c.start, c.count, 0, map));
        EXPECT_EQ(c.expectedCount, slice.getFrameCount());
        EXPECT_LE(slice.getFrameCount(), slice.getCapacity());
    }
    Slice huge(1 << 20);
    EXPECT_EQ(Slice::kMaxCapacity, huge.getCapacity());
}

}  // namespace
