/*
 * Checks the cache that lets a record carry a short id in place of a text that was sent before.
 * putString writes a definition into an EventBuffer at a text's first use and the bare id later;
 * the records then pass through an EventRoad and are read back with a CachedTextTable that learns
 * the definitions in order of arrival. Cache and table must agree, so a reverted buffer has to
 * take back the ids it defined. A test starts the road before it sends and waits for the records
 * before it reads them.
 */
#include "util/SimpleStringCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "support/EventStream.h"
#include "support/WireCodec.h"
#include "util/SimpleStringCacheWriter.h"

using agent::communication::Buffer;
using agent::communication::EventBuffer;
using eventroad::EventRoad;
using eventroad::RoadSettings;
using testsupport::bytesOf;
using testsupport::CachedTextTable;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::hexBytes;

namespace {

// Initialised at namespace scope so that the environment is registered before the tests run; gtest
// owns and deletes the object.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

typedef util::SimpleStringCacheWriter<EventBuffer> CacheWriter;

// Writes one record of type 90 holding the cached texts; false when it could not be committed.
bool writeTexts(EventRoad& road, CacheWriter& cache, const std::vector<const char*>& texts) {
    EventBuffer* head = road.begin(90);
    if (head == nullptr) {
        return false;
    }
    try {
        for (const char* text : texts) {
            cache.putString(head, text);
        }
    } catch (const Buffer::BufferOverflowException&) {
        // The half-written record must not be released. Reverting it gives back its blocks and
        // also undoes the definitions it held.
        road.pool().revertBuffer(head);
        return false;
    }
    return road.pool().releaseBuffer(head);
}

// The cached texts of every record received, read with the Collector's table: a reference to an id that no
// earlier record defined fails the read.
std::vector<std::vector<std::string>> readTexts(const std::vector<EventRecord>& records, CachedTextTable& table) {
    // The caller owns the table and one table serves all the records, because an id defined in one
    // record is used in later ones.
    std::vector<std::vector<std::string>> out;
    for (const EventRecord& record : records) {
        EventFieldReader reader(record);
        out.emplace_back();
        while (!reader.atEnd()) {
            out.back().push_back(reader.cachedText(table));
        }
    }
    return out;
}

TEST(SimpleStringCacheTest, FirstUseDefinesTheTextLaterUsesSendItsId) {
    EventRoad road;
    road.start();
    CacheWriter cache(road.agent()->getPool());
    ASSERT_TRUE(writeTexts(road, cache, {"eth0"}));
    ASSERT_TRUE(writeTexts(road, cache, {"eth0"}));
    ASSERT_TRUE(writeTexts(road, cache, {"", "eth1", "eth0", "eth1"}));
    ASSERT_TRUE(road.waitForRecords(3));
    const std::vector<EventRecord> records = road.records();
    // A definition is the marker -1, the id 0, a two-byte code set, the length 4 in four bytes and
    // the letters, 14 bytes in all. The second record needs just the two bytes of the id.
    EXPECT_EQ(hexBytes(bytesOf({0xFF, 0xFF, 0x00, 0x00, 0x04, 0xB9, 0, 0, 0, 4, 0x65, 0x74, 0x68, 0x30})),
              hexBytes(records[0].fields));
    EXPECT_EQ(hexBytes(bytesOf({0x00, 0x00})), hexBytes(records[1].fields));
    CachedTextTable table;
    const auto texts = readTexts(records, table);
    EXPECT_EQ((std::vector<std::string>{"", "eth1", "eth0", "eth1"}), texts[2]);
    EXPECT_EQ(0, cache.getId("eth0"));
    // Ids follow the order of first use, and the empty text takes one like any other.
    EXPECT_EQ(1, cache.getId(""));
    EXPECT_EQ(2, cache.getId("eth1"));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("eth2"));
}

TEST(SimpleStringCacheTest, ClearDefinesEveryTextAgainWithTheNextId) {
    EventRoad road;
    road.start();
    CacheWriter cache(road.agent()->getPool());
    ASSERT_TRUE(writeTexts(road, cache, {"sda", "sdb"}));
    // Clearing forgets the texts but not the counter: "sda" and "sdb" had 0 and 1, so "sda" comes
    // back as 2.
    cache.clear();
    EXPECT_EQ(0u, cache.size());
    ASSERT_TRUE(writeTexts(road, cache, {"sda"}));
    ASSERT_TRUE(road.waitForRecords(2));
    EventFieldReader reader(road.records()[1]);
    EXPECT_EQ(-1, reader.int16());
    EXPECT_EQ(2, reader.int16());
    EXPECT_EQ("sda", reader.text().bytes);
}

TEST(SimpleStringCacheTest, IdsWrapAfter32768TextsAndTheOldHolderIsDefinedAgain) {
    EventRoad road;
    CacheWriter cache(road.agent()->getPool());
    // Fills the ids 0 to 32767, the non-negative range of an int16; negative values stay free for
    // the definition marker. The road is not started, as nothing is sent.
    for (int i = 0; i < 32768; ++i) {
        ASSERT_EQ(i, cache.addString(("text" + std::to_string(i)).c_str()));
    }
    // The id after 32767 is 0 again, and taking it drops its holder, "text0". Adding "text0" once
    // more then takes 1 from "text1", so the size stays at 32768.
    EXPECT_EQ(0, cache.addString("one more"));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("text0"));
    EXPECT_EQ(1, cache.getId("text1"));
    EXPECT_EQ(1, cache.addString("text0"));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("text1"));
    EXPECT_EQ(32768u, cache.size());
}

TEST(SimpleStringCacheTest, LongTextsAreDefinedCutButKeyedWhole) {
    EventRoad road(RoadSettings{80, 4096, 64, eventroad::shortTiming(), {}});
    road.start();
    CacheWriter cache(road.agent()->getPool());
    // The text has 32,769 characters and is sent cut to 32,767, which makes it equal to the second
    // text on the wire. The cache still has to tell them apart, so it must look up the whole text
    // and not the cut one.
    const std::string longText = std::string(0x7FFF, 'x') + "yz";
    ASSERT_TRUE(writeTexts(road, cache, {longText.c_str(), std::string(0x7FFF, 'x').c_str()}));
    ASSERT_TRUE(road.waitForRecords(1));
    CachedTextTable table;
    const auto texts = readTexts(road.records(), table);
    EXPECT_EQ(std::string(0x7FFF, 'x'), texts[0][0]);
    EXPECT_EQ(std::string(0x7FFF, 'x'), texts[0][1]);
    EXPECT_EQ(2u, table.size()) << "two distinct keys, two definitions";
}

// An id defined in a record that never reaches the Collector is forgotten, so the next use defines it again.
TEST(SimpleStringCacheTest, IdsOfRevertedAndFailedRecordsAreRolledBack) {
    EventRoad road(RoadSettings{80, 64, 4, eventroad::shortTiming(), {}});
    road.start();
    CacheWriter cache(road.agent()->getPool());

    // Reverted by its writer.
    EventBuffer* head = road.begin(90);
    cache.putString(head, "lo");
    // The id is in use as soon as the text is put, before the record is committed; that is why a
    // revert has to undo it.
    EXPECT_EQ(0, cache.getId("lo"));
    road.pool().revertBuffer(head);
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("lo"));

    // Failed: the text does not fit the pool's four blocks.
    const std::string tooLong(300, 'w');
    // "lo" fits and is defined before the long text overflows, so the failed record must take back
    // a definition that had already succeeded.
    EXPECT_FALSE(writeTexts(road, cache, {"lo", tooLong.c_str()}));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("lo"));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId(tooLong.c_str()));
    ASSERT_TRUE(road.waitForAllBlocksFree());

    // Failed: a malformed text after the definition.
    head = road.begin(90);
    cache.putString(head, "lo");
    // 0x80 is a UTF-8 continuation byte with no lead byte before it. The throw leaves the buffer
    // with the caller, who has to revert it.
    EXPECT_THROW(cache.putString(head, "\x80"), Buffer::UTFDataFormatException);
    road.pool().revertBuffer(head);
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("lo"));
    EXPECT_EQ(util::SimpleStringCache::kNoId, cache.getId("\x80"));

    ASSERT_TRUE(writeTexts(road, cache, {"lo", "lo"}));
    ASSERT_TRUE(writeTexts(road, cache, {"lo"}));
    ASSERT_TRUE(road.waitForRecords(2));
    CachedTextTable table;
    const auto texts = readTexts(road.records(), table);
    EXPECT_EQ((std::vector<std::string>{"lo", "lo"}), texts[0]);
    // One definition serves all three uses, and it arrived in the first record that was really
    // sent.
    EXPECT_EQ(1u, table.size());
}

// Producers share one cache and revert some of their records: whatever order the records take, the Collector
// never meets an id before its definition.
TEST(SimpleStringCacheTest, NoIdIsUsedBeforeItsDefinitionUnderConcurrentWritersAndReverts) {
    EventRoad road(RoadSettings{80, 64, 512, eventroad::shortTiming(), {}});
    road.start();
    CacheWriter cache(road.agent()->getPool());
    const std::vector<std::string> names = {"eth0", "eth1", "sda", "sdb", "lo", "bond0", "nvme0n1", "wlan0"};
    constexpr int kWriters = 4;
    constexpr int kRecords = 400;
    std::atomic<int> committed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Fixed seeds, 1 to 4, make each writer's sequence of random numbers repeatable; how
            // the threads interleave still varies.
            std::mt19937 random(static_cast<uint32_t>(w + 1));
            for (int i = 0; i < kRecords; ++i) {
                EventBuffer* head = road.begin(90);
                if (head == nullptr) {
                    // With no buffer to be had, the record is skipped and not tried again, so
                    // fewer than 4 * 400 = 1,600 records may be sent.
                    std::this_thread::yield();
                    continue;
                }
                try {
                    for (int k = 0; k < 3; ++k) {
                        cache.putString(head, names[random() % names.size()].c_str());
                    }
                } catch (const Buffer::BufferOverflowException&) {
                    road.pool().revertBuffer(head);
                    continue;
                }
                // About one in three complete records is thrown away, so other writers often meet
                // ids whose definition is being taken back.
                if (random() % 3 == 0) {
                    road.pool().revertBuffer(head);
                } else if (road.pool().releaseBuffer(head)) {
                    ++committed;
                }
                if (i % 97 == 0 && w == 0) {
                    // Writer 0 clears the shared cache at records 0, 97, 194, 291 and 388, unless
                    // that record was skipped, while the others go on writing.
                    cache.clear();
                }
            }
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    // The count is final once the writers are joined, so this waits for exactly the records that
    // were committed.
    ASSERT_TRUE(road.waitForRecords(static_cast<size_t>(committed.load())));
    CachedTextTable table;
    std::vector<std::vector<std::string>> texts;
    ASSERT_NO_THROW(texts = readTexts(road.records(), table));
    for (const auto& record : texts) {
        // A definition and a bare id each read as one text, so a committed record yields three.
        EXPECT_EQ(3u, record.size());
    }
}

}  // namespace
