/*
 * Checks a buffer of pairs, a tag and a count of skipped events, that many threads fill and one
 * empties. Pairs go in through add() or addAll(), and takeAll() hands over the whole content in
 * order and leaves the buffer empty. The last test runs producers and a taker at the same time and
 * accounts for each pair.
 */
#include "agent/communication/SkippedEventsBuffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "util/AprPool.h"

namespace {

using agent::communication::SkippedEventsBuffer;
using agent::communication::TrellwaySkippedEvents;

// Plain pairs can be compared as a whole list, and GoogleTest can print them when they differ.
std::vector<std::pair<int32_t, int32_t>> pairsOf(const SkippedEventsBuffer::List& list) {
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (const TrellwaySkippedEvents& entry : list) {
        pairs.emplace_back(entry.m_tagId, entry.m_skippedEvents);
    }
    return pairs;
}

class SkippedEventsBufferTest : public ::testing::Test {
protected:
    // Declared before the buffer, which is built from this pool, and therefore destroyed after it.
    util::AprPool m_pool{static_cast<apr_pool_t*>(nullptr), "SkippedEventsBufferTest"};
    SkippedEventsBuffer m_buffer{m_pool.get()};
};

TEST_F(SkippedEventsBufferTest, TakeAllReturnsThePairsInOrderAndEmptiesTheBuffer) {
    EXPECT_TRUE(m_buffer.takeAll().isEmpty());
    m_buffer.add(7, 3);
    m_buffer.add(9, 1);
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{7, 3}, {9, 1}}), pairsOf(m_buffer.takeAll()));
    EXPECT_TRUE(m_buffer.takeAll().isEmpty());
    EXPECT_EQ(0, m_buffer.size());
}

TEST_F(SkippedEventsBufferTest, AddAllAppendsFromTheFirstIndex) {
    SkippedEventsBuffer::List list;
    for (int32_t i = 0; i < 5; ++i) {
        list.add(TrellwaySkippedEvents(i, i * 10));
    }
    m_buffer.add(100, 1);
    // Index 2 of the five entries adds the last three: (2, 20), (3, 30) and (4, 40).
    m_buffer.addAll(list, 2);
    m_buffer.addAll(list, 5);   // nothing
    m_buffer.addAll(list, -3);  // from the start
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{
                  {100, 1}, {2, 20}, {3, 30}, {4, 40}, {0, 0}, {1, 10}, {2, 20}, {3, 30}, {4, 40}}),
              pairsOf(m_buffer.takeAll()));
}

TEST_F(SkippedEventsBufferTest, GrowsPastItsFirstCapacity) {
    for (int32_t i = 0; i < 100; ++i) {
        m_buffer.add(i, -i);
    }
    const SkippedEventsBuffer::List taken = m_buffer.takeAll();
    ASSERT_EQ(100, taken.size());
    for (int32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(i, taken.get(i).m_tagId);
        EXPECT_EQ(-i, taken.get(i).m_skippedEvents);
    }
}

// Producers add while a taker takes: every pair is taken exactly once, each producer's in its order.
TEST_F(SkippedEventsBufferTest, ProducersAndTakerMeetWithoutLoss) {
    constexpr int32_t kProducers = 4;
    constexpr int32_t kPerProducer = 5000;
    std::vector<std::thread> producers;
    for (int32_t p = 0; p < kProducers; ++p) {
        producers.emplace_back([this, p] {
            for (int32_t i = 0; i < kPerProducer; ++i) {
                m_buffer.add(p, i);
            }
        });
    }
    // The value expected next from each producer. The test thread alone touches this list and the
    // two variables below, so they need no lock.
    std::vector<int32_t> next(kProducers, 0);
    int32_t total = 0;
    bool ordered = true;
    auto drain = [&] {
        for (const TrellwaySkippedEvents& entry : m_buffer.takeAll()) {
            ordered = ordered && entry.m_skippedEvents == next[entry.m_tagId];
            // Continues from the value seen, so a single gap does not make the entries after it
            // look wrong as well; ordered already remembers it.
            next[entry.m_tagId] = entry.m_skippedEvents + 1;
            ++total;
        }
    };
    while (total < kProducers * kPerProducer) {
        drain();
        if (total < kProducers * kPerProducer) {
            std::this_thread::yield();
        }
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    // With the producers joined, nothing can be added any more. A pair delivered twice would have
    // lifted the total above 4 * 5000 = 20000 or would turn up here.
    drain();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(kProducers * kPerProducer, total);
}

}  // namespace
