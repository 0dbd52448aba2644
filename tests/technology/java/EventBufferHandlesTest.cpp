#include "technology/java/EventBufferHandles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventRoadTestSupport.h"

namespace {

using agent::communication::EventBuffer;
using eventroad::blocksOf;
using eventroad::EventRoad;
using technology::java::EventBufferHandles;

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Two borrowers (in the natives: the JNIEnv of two Java threads).
const int kThreadA = 1;
const int kThreadB = 2;
const void* const kOwnerA = &kThreadA;
const void* const kOwnerB = &kThreadB;

// Every block of pools of several strides gets a handle that finds it for its borrower only, and only until
// it is given back.
TEST(EventBufferHandlesTest, EveryBlockIsFoundByItsBorrowerUntilItIsGivenBack) {
    for (int32_t size : {64, 96, 100, 1000, 4099}) {
        SCOPED_TRACE(size);
        EventRoad road(blocksOf(size, 16));
        EventBufferHandles handles(&road.pool(), 5);
        std::vector<EventBuffer*> heads;
        std::vector<int64_t> lent;
        for (EventBuffer* head = road.pool().requestBuffer(1); head != nullptr;
             head = road.pool().requestBuffer(1)) {
            heads.push_back(head);
            lent.push_back(handles.lend(head, kOwnerA));
        }
        ASSERT_EQ(16u, heads.size());
        for (size_t i = 0; i < heads.size(); ++i) {
            const int64_t handle = lent[i];
            EXPECT_NE(0, handle);
            EXPECT_EQ(heads[i], handles.find(handle, kOwnerA));
            EXPECT_EQ(nullptr, handles.find(handle, kOwnerB));
            EXPECT_EQ(nullptr, handles.giveBack(handle, kOwnerB));
            EXPECT_EQ(nullptr, handles.find(handle ^ (int64_t{2} << 32), kOwnerA)) << "another generation";
            EXPECT_EQ(heads[i], handles.giveBack(handle, kOwnerA));
            EXPECT_EQ(nullptr, handles.find(handle, kOwnerA));
            EXPECT_EQ(nullptr, handles.giveBack(handle, kOwnerA));
            // Lent again: the new handle is valid, the old one stays refused.
            const int64_t again = handles.lend(heads[i], kOwnerB);
            EXPECT_NE(handle, again);
            EXPECT_EQ(nullptr, handles.find(handle, kOwnerB));
            EXPECT_EQ(heads[i], handles.giveBack(again, kOwnerB));
            road.pool().revertBuffer(heads[i]);
        }
        // A block lent to nobody, or an address that is not the start of a block of the pool, gets no handle.
        EXPECT_EQ(0, handles.lend(heads[0], nullptr));
        uint8_t outside[64] = {};
        EXPECT_EQ(0, handles.lend(reinterpret_cast<EventBuffer*>(outside), kOwnerA));
        EXPECT_EQ(0, handles.lend(reinterpret_cast<EventBuffer*>(reinterpret_cast<uint8_t*>(heads[0]) + 8),
                                  kOwnerA));
    }
}

TEST(EventBufferHandlesTest, MadeUpHandlesAreRefused) {
    EventRoad road(blocksOf(96, 64));
    EventBufferHandles handles(&road.pool(), 7);
    EventBufferHandles otherTable(&road.pool(), 8);
    EventBuffer* head = road.pool().requestBuffer(1);
    ASSERT_NE(nullptr, head);
    const int64_t handle = handles.lend(head, kOwnerA);
    const int64_t number = handle & ((int64_t{1} << EventBufferHandles::kNumberBits) - 1);
    const int64_t generation = static_cast<int64_t>(static_cast<uint64_t>(handle) >> 32);

    const struct {
        const char* name;
        int64_t handle;
    } cases[] = {
        {"zero", 0},
        {"minus one", -1},
        {"the block's address", static_cast<int64_t>(reinterpret_cast<intptr_t>(head))},
        {"a number past the pool", (generation << 32) | (int64_t{7} << EventBufferHandles::kNumberBits) | 64},
        {"an even generation", ((generation + 1) << 32) | (handle & 0xffffffff)},
        {"another table's tag",
         (generation << 32) | (int64_t{8} << EventBufferHandles::kNumberBits) | number},
        {"the lowest long", INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nullptr, handles.find(c.handle, kOwnerA)) << c.name;
        EXPECT_EQ(nullptr, handles.giveBack(c.handle, kOwnerA)) << c.name;
        EXPECT_EQ(nullptr, handles.findSlot(c.handle, kOwnerA)) << c.name;
    }
    EXPECT_EQ(nullptr, otherTable.find(handle, kOwnerA));
    // Random longs never name the lent block (nor any other, none being lent).
    std::mt19937_64 random(42);
    for (int i = 0; i < 200000; ++i) {
        const int64_t guess = static_cast<int64_t>(random());
        if (guess == handle) {
            continue;
        }
        ASSERT_EQ(nullptr, handles.find(guess, kOwnerA)) << guess;
        ASSERT_EQ(nullptr, handles.findSlot(guess, kOwnerA)) << guess;
    }
    EXPECT_EQ(head, handles.find(handle, kOwnerA));
    EXPECT_EQ(head, handles.giveBack(handle, kOwnerA));
    road.pool().revertBuffer(head);
}

// A slot reserved in a later block of a chain is found there while the chain is lent to the thread that
// reserved it, and never after the loan ended, also when its block serves another chain since.
TEST(EventBufferHandlesTest, ASlotIsFoundOnlyWhileTheChainThatReservedItIsLent) {
    EventRoad road(blocksOf(64, 8));
    road.start();
    EventBufferHandles handles(&road.pool(), 1);
    EventBuffer* head = road.begin(9);
    ASSERT_NE(nullptr, head);
    const int64_t handle = handles.lend(head, kOwnerA);
    for (int i = 0; i < 15; ++i) {
        head->putInt(i);  // 64 bytes: the head block is full
    }
    uint8_t* reserved = head->skipInt();
    ASSERT_NE(head, head->current());
    const int64_t slot = handles.markSlot(handle, reserved);
    ASSERT_NE(0, slot);
    head->putInt(77);
    EXPECT_EQ(reserved, handles.findSlot(slot, kOwnerA));
    EXPECT_EQ(nullptr, handles.findSlot(slot, kOwnerB));
    // The offset moved past what the block holds, or the generation bits changed.
    EXPECT_EQ(nullptr, handles.findSlot(slot + (int64_t{8} << EventBufferHandles::kNumberBits), kOwnerA));
    EXPECT_EQ(nullptr, handles.findSlot(slot ^ (int64_t{1} << 50), kOwnerA));
    EventBuffer::fixupInt(handles.findSlot(slot, kOwnerA), 0x01020304);

    ASSERT_EQ(head, handles.giveBack(handle, kOwnerA));
    EXPECT_EQ(nullptr, handles.findSlot(slot, kOwnerA));
    ASSERT_TRUE(road.pool().releaseBuffer(head));
    ASSERT_TRUE(road.collector().waitFor([&] { return road.received().size() == 72; }, 10000));
    const std::string bytes = road.received();
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), bytes.substr(64, 4));

    // Every block serves new chains of the same thread: the old slot handle stays refused.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<EventBuffer*, int64_t>> chains;
        for (EventBuffer* next = road.begin(9); next != nullptr; next = road.begin(9)) {
            chains.emplace_back(next, handles.lend(next, kOwnerA));
            EXPECT_EQ(nullptr, handles.findSlot(slot, kOwnerA));
        }
        for (const auto& chain : chains) {
            ASSERT_EQ(chain.first, handles.giveBack(chain.second, kOwnerA));
            road.pool().revertBuffer(chain.first);
        }
        ASSERT_TRUE(eventroad::pollUntil([&] { return road.pool().getFreeCount() == 8; }));
    }
}

// Threads borrow and give back chains while others try every handle they saw with their own identity: no
// thread ever finds a chain it does not hold.
TEST(EventBufferHandlesTest, ThreadsNeverReachChainsTheyDoNotHold) {
    EventRoad road(blocksOf(64, 256));
    road.start();
    EventBufferHandles handles(&road.pool(), 3);
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    std::atomic<int64_t> seen[kThreads];
    for (auto& s : seen) {
        s.store(0);
    }
    std::atomic<int> foreignFinds{0};
    std::atomic<int> ownFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int identity = t;
            const void* owner = &identity;
            for (int i = 0; i < kRounds; ++i) {
                EventBuffer* head = road.begin(5);
                if (head == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                const int64_t handle = handles.lend(head, owner);
                seen[t].store(handle, std::memory_order_relaxed);
                head->putInt(i);
                const int64_t slot = handles.markSlot(handle, head->skipInt());
                for (int other = 0; other < kThreads; ++other) {
                    const int64_t foreign = seen[other].load(std::memory_order_relaxed);
                    if (other != t && (handles.find(foreign, owner) != nullptr ||
                                       handles.giveBack(foreign, owner) != nullptr)) {
                        foreignFinds.fetch_add(1);
                    }
                }
                uint8_t* at = handles.findSlot(slot, owner);
                if (handles.find(handle, owner) != head || at == nullptr) {
                    ownFailures.fetch_add(1);
                } else {
                    EventBuffer::fixupInt(at, i);
                }
                if (handles.giveBack(handle, owner) != head) {
                    ownFailures.fetch_add(1);
                }
                road.pool().releaseBuffer(head);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, foreignFinds.load());
    EXPECT_EQ(0, ownFailures.load());
}

}  // namespace
