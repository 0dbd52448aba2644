/*
 * Writes records into event buffers, hands them to the pool and compares the bytes that arrive at
 * the far end with bytes worked out independently. A record begins at road.begin, which puts down
 * a 4-byte head, then takes its fields and grows into further blocks when one is full. It ends in
 * one of two ways: releaseBuffer commits it for sending, and revertBuffer gives its blocks back
 * unsent. Sending is asynchronous, so received data is examined after waitForRecords and block
 * return after waitForAllBlocksFree. A chain must not be touched once it is released or reverted,
 * which is why the checks on positions and block use come before that call.
 */
#include "agent/communication/EventBuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "agent/communication/EventBufferBridge.h"
#include "agent/communication/EventRoadTestSupport.h"
#include "support/EventStream.h"
#include "support/WireCodec.h"
#include "util/TextRef.h"

using agent::communication::Buffer;
using agent::communication::EventBuffer;
using agent::communication::EventBufferBridge;
using eventroad::blocksOf;
using eventroad::EventRoad;
using eventroad::RoadSettings;
using testsupport::bytesOf;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::hexBytes;
using testsupport::letterPattern;
using testsupport::WireWriter;

namespace {

// The initializer runs for its side effect: the environment has to be registered before the tests
// start. GoogleTest takes ownership of the object, so nothing here deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// One record per case, each of its own type, compared byte for byte with what the Collector received.
struct FieldCase {
    const char* name;
    // Runs later, inside expectRecordsAsWritten. Locals captured by reference must therefore
    // outlive that call.
    std::function<void(EventBuffer*)> write;
    // Expected bytes after the 4-byte head; the head is checked separately through type and
    // length.
    std::string fields;
};

// Sends one record per case and checks type, length and fields in the order written. The road must
// not have received a record before, because the total and the indexes are counted from the first
// one. A failing ASSERT leaves this helper only, not the calling test.
void expectRecordsAsWritten(EventRoad& road, const std::vector<FieldCase>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        // Types count from 1, so a lost or swapped record shows up as a type mismatch at its
        // index.
        EventBuffer* head = road.begin(static_cast<int32_t>(i + 1));
        ASSERT_NE(nullptr, head) << cases[i].name;
        cases[i].write(head);
        ASSERT_TRUE(road.pool().releaseBuffer(head)) << cases[i].name;
    }
    ASSERT_TRUE(road.waitForRecords(cases.size())) << hexBytes(road.received());
    const std::vector<EventRecord> records = road.records();
    ASSERT_EQ(cases.size(), records.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(i + 1, records[i].type) << cases[i].name;
        // The length in the head counts the head itself: a record holding one 4-byte int has
        // length 8.
        EXPECT_EQ(4 + cases[i].fields.size(), records[i].length) << cases[i].name;
        EXPECT_EQ(hexBytes(cases[i].fields), hexBytes(records[i].fields)) << cases[i].name;
    }
}

TEST(EventBufferTest, EveryFieldArrivesAsWritten) {
    EventRoad road;
    road.start();
    // The 16-bit texts end in a zero unit because putUTF16 is given a maximum and no length.
    const uint16_t e9[] = {0x00E9, 0};
    const uint16_t euro[] = {0x20AC, 0};
    // The two surrogate halves of U+1F600. The expected output encodes each half by itself in
    // three bytes, ED A0 BD and ED B8 80, so the text is 6 bytes long and not the 4 bytes F0 9F 98
    // 80 of standard UTF-8.
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};
    const uint16_t ab[] = {'a', 'b', 0};
    const uint16_t empty16[] = {0};
    const util::TextRef ref("xy", 2, 1208);
    // Numbers are written high byte first. A text is a 2-byte identifier, a 4-byte length in bytes
    // and then the bytes: e-acute gives 04 B9 (1209), 00 00 00 02, C3 A9. Null is marked by length
    // -1 with no bytes, which keeps it distinct from an empty text of length 0; a negative length
    // is written as 0. The maximum of putUTF8 counts characters and not bytes, so a maximum of 1
    // still lets both bytes of e-acute through.
    const std::vector<FieldCase> cases = {
        {"put", [](EventBuffer* b) { b->put(0xAB); }, bytesOf({0xAB})},
        {"put2", [](EventBuffer* b) { b->put2(1, 2); }, bytesOf({1, 2})},
        {"put3", [](EventBuffer* b) { b->put3(1, 2, 3); }, bytesOf({1, 2, 3})},
        {"putShort", [](EventBuffer* b) { b->putShort(-2); }, bytesOf({0xFF, 0xFE})},
        {"putInt", [](EventBuffer* b) { b->putInt(0x01020304); }, bytesOf({1, 2, 3, 4})},
        {"putInt2", [](EventBuffer* b) { b->putInt2(1, -1); }, WireWriter().int32(1).int32(-1).bytes()},
        {"putIntPair", [](EventBuffer* b) { b->putIntPair(7, 8); }, WireWriter().int32(7).int32(8).bytes()},
        {"putInt3", [](EventBuffer* b) { b->putInt3(1, 2, INT32_MIN); },
         WireWriter().int32(1).int32(2).int32(INT32_MIN).bytes()},
        {"putLong", [](EventBuffer* b) { b->putLong(0x0102030405060708LL); }, bytesOf({1, 2, 3, 4, 5, 6, 7, 8})},
        {"putLong2", [](EventBuffer* b) { b->putLong2(-1, 2); }, WireWriter().int64(-1).int64(2).bytes()},
        {"putLong3", [](EventBuffer* b) { b->putLong3(1, INT64_MIN, INT64_MAX); },
         WireWriter().int64(1).int64(INT64_MIN).int64(INT64_MAX).bytes()},
        {"putFloat", [](EventBuffer* b) { b->putFloat(1.5f); }, bytesOf({0x3F, 0xC0, 0, 0})},
        {"putDouble", [](EventBuffer* b) { b->putDouble(-2.0); }, bytesOf({0xC0, 0, 0, 0, 0, 0, 0, 0})},
        {"putBytes", [](EventBuffer* b) { b->putBytes(letterPattern(10).data(), 10); }, letterPattern(10)},
        {"putText", [](EventBuffer* b) { b->putText("abc", 3, 367); }, WireWriter().text(367, "abc").bytes()},
        {"putText null", [](EventBuffer* b) { b->putText(nullptr, 5, 1209); },
         WireWriter().nullText(1209).bytes()},
        {"putText length 0", [](EventBuffer* b) { b->putText("abc", 0, 1209); },
         WireWriter().text(1209, "").bytes()},
        {"putText negative length", [](EventBuffer* b) { b->putText("abc", -4, 1209); },
         WireWriter().text(1209, "").bytes()},
        {"putString null", [](EventBuffer* b) { b->putString(nullptr); }, bytesOf({1, 0x6F, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"putString", [&ref](EventBuffer* b) { b->putString(&ref); }, WireWriter().text(1208, "xy").bytes()},
        {"putUTF8", [](EventBuffer* b) { b->putUTF8("abc", 0x7FFF); }, WireWriter().text(1209, "abc").bytes()},
        {"putUTF8 null", [](EventBuffer* b) { b->putUTF8(nullptr, 10); }, WireWriter().nullText(1209).bytes()},
        {"putUTF8 empty", [](EventBuffer* b) { b->putUTF8("", 10); }, WireWriter().text(1209, "").bytes()},
        {"putUTF8 one of two characters", [](EventBuffer* b) { b->putUTF8("\xC3\xA9" "a", 1); },
         bytesOf({0x04, 0xB9, 0, 0, 0, 2, 0xC3, 0xA9})},
        {"putUTF8 maximum 0", [](EventBuffer* b) { b->putUTF8("abc", 0); }, WireWriter().text(1209, "").bytes()},
        {"putUTF8 four-byte character", [](EventBuffer* b) { b->putUTF8("\xF0\x9F\x98\x80!", 5); },
         WireWriter().text(1209, "\xF0\x9F\x98\x80!").bytes()},
        {"putUTF16 e-acute", [&e9](EventBuffer* b) { b->putUTF16(e9, 10); },
         bytesOf({0x04, 0xB9, 0, 0, 0, 2, 0xC3, 0xA9})},
        {"putUTF16 euro", [&euro](EventBuffer* b) { b->putUTF16(euro, 10); },
         bytesOf({0x04, 0xB9, 0, 0, 0, 3, 0xE2, 0x82, 0xAC})},
        {"putUTF16 surrogates one by one", [&pair](EventBuffer* b) { b->putUTF16(pair, 10); },
         bytesOf({0x04, 0xB9, 0, 0, 0, 6, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
        {"putUTF16 maximum", [&ab](EventBuffer* b) { b->putUTF16(ab, 1); }, WireWriter().text(1209, "a").bytes()},
        {"putUTF16 null", [](EventBuffer* b) { b->putUTF16(nullptr, 1); }, WireWriter().nullText(1209).bytes()},
        {"putUTF16 empty", [&empty16](EventBuffer* b) { b->putUTF16(empty16, 5); },
         WireWriter().text(1209, "").bytes()},
        {"putAscii", [](EventBuffer* b) { b->putAscii("a\xE9z", 100); }, WireWriter().text(367, "a?z").bytes()},
        {"putAscii maximum", [](EventBuffer* b) { b->putAscii("abcdef", 3); }, WireWriter().text(367, "abc").bytes()},
        {"putAscii null", [](EventBuffer* b) { b->putAscii(nullptr, 3); }, WireWriter().nullText(367).bytes()},
        {"putAscii empty", [](EventBuffer* b) { b->putAscii("", 3); }, WireWriter().text(367, "").bytes()},
        {"skipInt and fixupInt",
         [](EventBuffer* b) {
             // skipInt leaves four bytes open and returns their address, for a value known only
             // after later fields are written. The short lands behind the gap, and fixupInt then
             // fills it, giving 0A 0B 0C 0D 00 05. The slot points into the block, so it has to be
             // filled before the record is released.
             uint8_t* slot = b->skipInt();
             b->putShort(5);
             EventBuffer::fixupInt(slot, 0x0A0B0C0D);
         },
         bytesOf({0x0A, 0x0B, 0x0C, 0x0D, 0, 5})},
    };
    expectRecordsAsWritten(road, cases);
}

// The head packs the length into the upper 24 bits and the type into the low 8: (4 << 8) | 64 is
// 0x00000440, sent as 00 00 04 40.
TEST(EventBufferTest, RecordWithoutFieldsIsItsHeadAlone) {
    EventRoad road;
    road.start();
    EventBuffer* head = road.begin(64);
    ASSERT_NE(nullptr, head);
    ASSERT_TRUE(road.pool().releaseBuffer(head));
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ(hexBytes(bytesOf({0, 0, 4, 0x40})), hexBytes(road.received()));
}

// The varint encodings against the Protocol Buffers encoding as the Collector decodes it.
TEST(EventBufferTest, VarintsEncodeLikeProtocolBuffers) {
    struct VarCase {
        const char* name;
        std::function<void(EventBuffer*)> write;
        std::string bytes;
    };
    // Signed values are zigzag-mapped first, so small negatives stay short: -64 becomes 127 and
    // fits one byte, while 64 becomes 128 and needs two, 80 01. Groups of 7 bits follow, lowest
    // first, with the high bit set on all but the last byte. INT64_MIN maps to 64 one-bits: nine
    // groups carry 63 of them and a tenth byte, 01, carries the last.
    const std::vector<VarCase> cases = {
        {"int 0", [](EventBuffer* b) { b->putVarInt(0); }, bytesOf({0x00})},
        {"int -1", [](EventBuffer* b) { b->putVarInt(-1); }, bytesOf({0x01})},
        {"int 1", [](EventBuffer* b) { b->putVarInt(1); }, bytesOf({0x02})},
        {"int 63", [](EventBuffer* b) { b->putVarInt(63); }, bytesOf({0x7E})},
        {"int -64", [](EventBuffer* b) { b->putVarInt(-64); }, bytesOf({0x7F})},
        {"int 64", [](EventBuffer* b) { b->putVarInt(64); }, bytesOf({0x80, 0x01})},
        {"int INT32_MAX", [](EventBuffer* b) { b->putVarInt(INT32_MAX); }, bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"int INT32_MIN", [](EventBuffer* b) { b->putVarInt(INT32_MIN); }, bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"uint 127", [](EventBuffer* b) { b->putVarUInt(127); }, bytesOf({0x7F})},
        {"uint 128", [](EventBuffer* b) { b->putVarUInt(128); }, bytesOf({0x80, 0x01})},
        {"uint 300", [](EventBuffer* b) { b->putVarUInt(300); }, bytesOf({0xAC, 0x02})},
        {"uint 0x3FFF", [](EventBuffer* b) { b->putVarUInt(0x3FFF); }, bytesOf({0xFF, 0x7F})},
        {"uint 0x4000", [](EventBuffer* b) { b->putVarUInt(0x4000); }, bytesOf({0x80, 0x80, 0x01})},
        {"uint 0x1FFFFF", [](EventBuffer* b) { b->putVarUInt(0x1FFFFF); }, bytesOf({0xFF, 0xFF, 0x7F})},
        {"uint 0x200000", [](EventBuffer* b) { b->putVarUInt(0x200000); }, bytesOf({0x80, 0x80, 0x80, 0x01})},
        {"uint 0xFFFFFFF", [](EventBuffer* b) { b->putVarUInt(0xFFFFFFF); }, bytesOf({0xFF, 0xFF, 0xFF, 0x7F})},
        {"uint 0x10000000", [](EventBuffer* b) { b->putVarUInt(0x10000000); },
         bytesOf({0x80, 0x80, 0x80, 0x80, 0x01})},
        {"uint max", [](EventBuffer* b) { b->putVarUInt(0xFFFFFFFFu); }, bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"long -1", [](EventBuffer* b) { b->putVarLong(-1); }, bytesOf({0x01})},
        {"long INT32_MIN", [](EventBuffer* b) { b->putVarLong(INT32_MIN); },
         bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"long 2^34", [](EventBuffer* b) { b->putVarLong(int64_t(1) << 34); },
         bytesOf({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
        {"long INT64_MAX", [](EventBuffer* b) { b->putVarLong(INT64_MAX); },
         bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"long INT64_MIN", [](EventBuffer* b) { b->putVarLong(INT64_MIN); },
         bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"int pair", [](EventBuffer* b) { b->putVarInt2(INT32_MAX, -1); },
         bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x01})},
        {"long pair", [](EventBuffer* b) { b->putVarLong2(64, INT64_MIN); },
         bytesOf({0x80, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    EventRoad road;
    road.start();
    std::vector<FieldCase> fieldCases;
    for (const VarCase& c : cases) {
        // Same content in the other type, so the shared helper can send and compare these cases
        // too.
        fieldCases.push_back({c.name, c.write, c.bytes});
    }
    expectRecordsAsWritten(road, fieldCases);

    // Every group boundary of 64-bit values, round-tripped through the Collector's decoder.
    std::vector<int64_t> values = {0, 1, -1, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    // Zigzag doubles the value, so the encoded size changes at 2^6, 2^13 and so on up to 2^62. The
    // four values straddle each change on both sides of zero: 63 and -64 take one byte, 64 and -65
    // take two. Stopping at 62 keeps the signed shift and the subtraction within range.
    for (int bits = 6; bits < 63; bits += 7) {
        values.push_back(int64_t(1) << bits);
        values.push_back((int64_t(1) << bits) - 1);
        values.push_back(-(int64_t(1) << bits));
        values.push_back(-(int64_t(1) << bits) - 1);
    }
    EventBuffer* head = road.begin(99);
    ASSERT_NE(nullptr, head);
    // The fields carry no tags, so the reader below must ask for long, int and unsigned in exactly
    // this order. The narrower calls get the low 32 bits of the value, and the expectations apply
    // the same casts.
    for (int64_t value : values) {
        head->putVarLong(value);
        head->putVarInt(static_cast<int32_t>(value));
        head->putVarUInt(static_cast<uint32_t>(value));
    }
    ASSERT_TRUE(road.pool().releaseBuffer(head));
    // The count covers all records on this road, so the ones sent by the helper are included and
    // the new record is the last.
    ASSERT_TRUE(road.waitForRecords(fieldCases.size() + 1));
    EventFieldReader reader(road.records().back());
    for (int64_t value : values) {
        EXPECT_EQ(value, reader.varInt64());
        EXPECT_EQ(static_cast<int32_t>(value), reader.varInt32());
        EXPECT_EQ(static_cast<uint32_t>(value), reader.varUInt32());
    }
    // Catches surplus bytes that the reads above would not notice.
    EXPECT_TRUE(reader.atEnd());
}

TEST(EventBufferTest, ChainedRecordsReachTheWireWithoutGaps) {
    // Small blocks of 64 bytes, 16 of them, make chaining happen after a few fields.
    EventRoad road(blocksOf(64, 16));
    road.start();
    std::vector<std::string> expected;

    // Seven longs fill the head to 60 bytes; the eighth does not fit the 4 left and starts a second block.
    EventBuffer* head = road.begin(1);
    WireWriter longs;
    for (int i = 0; i < 8; ++i) {
        // All eight bytes of a long hold the same repeated digit, 11 for the first and 88 for the
        // eighth, so a lost or shifted value is easy to see. The product is formed unsigned
        // because the eighth would overflow a signed 64-bit integer.
        const int64_t value = static_cast<int64_t>(0x1111111111111111ull * static_cast<uint64_t>(i + 1));
        head->putLong(value);
        longs.int64(value);
    }
    // position covers the first block alone, while recordLength adds up the used bytes of the
    // chain: 60 + 8 = 68. The 4 unused bytes at the end of the first block do not count.
    EXPECT_EQ(60u, head->position());
    ASSERT_NE(nullptr, head->next());
    EXPECT_EQ(8u, head->next()->used());
    EXPECT_EQ(nullptr, head->next()->next());
    EXPECT_EQ(68u, head->recordLength());
    expected.push_back(longs.bytes());
    ASSERT_TRUE(road.pool().releaseBuffer(head));

    // Exactly one block, and one byte more.
    head = road.begin(2);
    head->putBytes(letterPattern(60).data(), 60);
    // 4 + 60 bytes fill the block exactly. No empty second block is attached in advance; the next
    // record shows that one more byte is what brings it in.
    EXPECT_EQ(nullptr, head->next());
    EXPECT_EQ(0u, head->remaining());
    EXPECT_EQ(64u, head->recordLength());
    expected.push_back(letterPattern(60));
    ASSERT_TRUE(road.pool().releaseBuffer(head));
    head = road.begin(3);
    head->putBytes(letterPattern(61).data(), 61);
    ASSERT_NE(nullptr, head->next());
    EXPECT_EQ(1u, head->next()->used());
    expected.push_back(letterPattern(61));
    ASSERT_TRUE(road.pool().releaseBuffer(head));

    // A byte run fills the 6 bytes left and goes on in new blocks: 6 + 64 + 64 + 16.
    head = road.begin(4);
    head->putBytes(letterPattern(54).data(), 54);
    EXPECT_EQ(6u, head->remaining());
    const std::string run = letterPattern(150);
    head->putBytes(run.data(), 150);
    std::vector<uint32_t> used;
    // The used bytes add up to the whole record: 64 + 64 + 64 + 16 = 208 = 4 + 54 + 150.
    for (EventBuffer* b = head; b != nullptr; b = b->next()) {
        used.push_back(b->used());
    }
    EXPECT_EQ((std::vector<uint32_t>{64, 64, 64, 16}), used);
    expected.push_back(letterPattern(54) + run);
    ASSERT_TRUE(road.pool().releaseBuffer(head));

    // Fixed-width fields and groups never straddle: the tail of the old block is left out.
    head = road.begin(5);
    // The head and 57 bytes leave 3 free, too few for the int, which moves whole into the second
    // block. There 4 + 55 = 59 bytes leave 5 free.
    head->putBytes(letterPattern(57).data(), 57);
    head->putInt(0x01020304);
    EXPECT_EQ(61u, head->position());
    head->putBytes(letterPattern(55).data(), 55);
    EXPECT_EQ(59u, head->next()->used());
    // Each of these values takes 5 bytes, so the first alone would fit the 5 left. The pair is
    // placed as one group of 10 and goes entirely into the third block.
    head->putVarInt2(INT32_MAX, INT32_MIN);
    EXPECT_EQ(10u, head->next()->next()->used());
    expected.push_back(letterPattern(57) + bytesOf({1, 2, 3, 4}) + letterPattern(55) +
                       bytesOf({0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    ASSERT_TRUE(road.pool().releaseBuffer(head));

    ASSERT_TRUE(road.waitForRecords(expected.size()));
    const std::vector<EventRecord> records = road.records();
    ASSERT_EQ(expected.size(), records.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(i + 1, records[i].type);
        // For the fifth record this is 61 + 59 + 10 = 130, which shows that the skipped block
        // tails are neither sent nor counted.
        EXPECT_EQ(4 + expected[i].size(), records[i].length);
        EXPECT_EQ(expected[i], records[i].fields) << "record " << i + 1;
    }
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

TEST(EventBufferTest, RevertedAndDiscardedChainsNeverReachTheWire) {
    EventRoad road(blocksOf(64, 16));
    road.start();
    EventBuffer* first = road.begin(1);
    first->putInt(11);
    // Three records are open at once. This one needs 154 bytes and so holds three blocks, all of
    // which must come back when it is reverted.
    EventBuffer* reverted = road.begin(2);
    reverted->putBytes(letterPattern(150).data(), 150);
    EventBuffer* last = road.begin(3);
    last->putInt(33);
    ASSERT_TRUE(road.pool().releaseBuffer(first));
    road.pool().revertBuffer(reverted);
    // A record without its 4-byte head cannot be sealed.
    EventBuffer* headless = road.pool().requestBuffer(4);
    headless->put(1);
    // A failed release still takes the block back; the wait for all blocks below depends on that.
    EXPECT_FALSE(road.pool().releaseBuffer(headless));
    ASSERT_TRUE(road.pool().releaseBuffer(last));

    ASSERT_TRUE(road.waitForRecords(2));
    EXPECT_TRUE(road.waitForAllBlocksFree());
    EXPECT_EQ(hexBytes(testsupport::eventHead(8, 1) + bytesOf({0, 0, 0, 11}) + testsupport::eventHead(8, 3) +
                       bytesOf({0, 0, 0, 33})),
              hexBytes(road.received()));
    // One revert counts once, although the chain had three blocks. The failed release is not added
    // here; it is counted in m_oversized, even though that record was too short.
    EXPECT_EQ(1u, road.pool().getCounts().m_reverted);
    EXPECT_EQ(1u, road.pool().getCounts().m_oversized);
}

TEST(EventBufferTest, RecordLengthEndsAtSixteenMebibytesLessOne) {
    // The longest case needs 2^24 / 65536 = 256 blocks. With 300 in the pool, two such records
    // cannot exist side by side.
    EventRoad road(blocksOf(65536, 300));
    road.start();
    const std::string chunk = letterPattern(65536);
    auto fill = [&chunk](EventBuffer* head, uint32_t total) {
        // The total includes the 4 head bytes already present. It must not be smaller than the
        // current record length, or the unsigned subtraction would wrap.
        uint32_t left = total - head->recordLength();
        while (left > 0) {
            const uint32_t n = left < chunk.size() ? left : static_cast<uint32_t>(chunk.size());
            head->putBytes(chunk.data(), n);
            left -= n;
        }
    };
    // The longest record seals.
    EventBuffer* longest = road.begin(1);
    fill(longest, EventBuffer::kMaxRecordLength);
    EXPECT_EQ(EventBuffer::kMaxRecordLength, longest->recordLength());
    // Sealing directly lets the head be inspected without sending 16 MiB over the road.
    EXPECT_TRUE(longest->sealRecord());
    // The largest length fills the 24 bits above the type: 0xFFFFFF << 8 | 1 is 0xFFFFFF01,
    // negative as a signed int, hence the cast. One more byte would need a 25th bit.
    EXPECT_EQ(static_cast<int32_t>((EventBuffer::kMaxRecordLength << 8) | 1), longest->firstInt());
    road.pool().revertBuffer(longest);
    // The next record needs 256 blocks again, so the first chain has to be back in the pool before
    // it starts.
    ASSERT_TRUE(road.waitForAllBlocksFree());

    // One byte more is discarded and counted at commit, never cut into a wrong length.
    EventBuffer* tooLong = road.begin(2);
    fill(tooLong, EventBuffer::kMaxRecordLength + 1);
    EXPECT_FALSE(road.pool().releaseBuffer(tooLong));
    // An ordinary record after the discarded one shows that the road still works, and its head
    // must be the very first thing received.
    EventBuffer* after = road.begin(3);
    ASSERT_TRUE(road.pool().releaseBuffer(after));
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ(hexBytes(testsupport::eventHead(4, 3)), hexBytes(road.received()));
    EXPECT_EQ(1u, road.pool().getCounts().m_oversized);
    EXPECT_TRUE(road.waitForAllBlocksFree());
}

TEST(EventBufferTest, ChainingWithoutAFreeBlockRaisesAndTheChainComesBack) {
    EventRoad road(blocksOf(64, 3));
    road.start();
    EventBuffer* head = road.begin(1);
    // Three blocks hold 192 bytes and the head has used 4 of them, so a run of 192 needs a fourth
    // block that does not exist.
    const std::string run = letterPattern(64 * 3);
    try {
        head->putBytes(run.data(), static_cast<uint32_t>(run.size()));
        FAIL() << "no exception";
    } catch (const Buffer::BufferOverflowException& e) {
        EXPECT_STREQ("no buffer available", e.what());
    }
    // Even one byte cannot be had: after the exception the chain still holds all three blocks.
    EXPECT_EQ(nullptr, road.pool().requestBuffer(1));
    // The exception leaves the chain with the caller, who must revert it to get the blocks back.
    road.pool().revertBuffer(head);
    EXPECT_TRUE(road.waitForAllBlocksFree());
    EXPECT_TRUE(road.received().empty());
}

TEST(EventBufferTest, MalformedUtf8IsRefusedBeforeAnythingIsWritten) {
    // A stray continuation byte (80, BF) cannot start a character, and the other texts end before
    // their last character is complete. The first literal is split because a hex escape takes
    // every hex digit that follows, and "abc" would be read as part of it.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"\x80" "abc", "illegal utf8 encoding"},
        {"ab\xBF", "illegal utf8 encoding"},
        {"\xC3", "illegal utf8 encoding of 2 bytes character"},
        {"\xE2\x82", "illegal utf8 encoding of 3 bytes character"},
        {"ok\xF0\x9F\x98", "illegal utf8 encoding of 4 bytes character"},
    };
    EventRoad road;
    road.start();
    for (const auto& c : cases) {
        EventBuffer* head = road.begin(1);
        try {
            head->putUTF8(c.text, 100);
            // Records the failure without leaving the loop, so the buffer is still reverted below.
            ADD_FAILURE() << hexBytes(c.text) << ": no exception";
        } catch (const Buffer::UTFDataFormatException& e) {
            EXPECT_STREQ(c.error, e.what()) << hexBytes(c.text);
        }
        // Only the head is there: no identifier, length or valid leading characters such as "ok"
        // were written. The text is therefore checked up to the maximum before the first byte goes
        // out.
        EXPECT_EQ(4u, head->position()) << hexBytes(c.text);
        road.pool().revertBuffer(head);
    }
    // Beyond the maximum nothing is checked.
    EventBuffer* head = road.begin(2);
    // The bad byte is the third character and the maximum is 2, so it is neither examined nor
    // written.
    head->putUTF8("ab\x80", 2);
    ASSERT_TRUE(road.pool().releaseBuffer(head));
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ(WireWriter().text(1209, "ab").bytes(), road.records()[0].fields);
}

TEST(EventBufferTest, BridgeOffersTheWriteBufferInterfaceOverARecord) {
    EventRoad road(blocksOf(4096, 32));
    road.start();
    EventBuffer* head = road.begin(7);
    // The bridge writes into the record behind head; the record is still released through the pool
    // with head itself.
    EventBufferBridge bridge(head);
    agent::communication::WriteBuffer& out = bridge;
    // All four report 0 although the record already holds its head. Callers of this interface
    // cannot use remaining to find out whether a field fits.
    EXPECT_EQ(0u, out.position());
    EXPECT_EQ(0u, out.limit());
    EXPECT_EQ(0u, out.capacity());
    EXPECT_EQ(0u, out.remaining());

    agent::communication::ByteBuffer other(16);
    other.putInt(0x0A0B0C0D);
    // Position 4 and limit 10 differ on purpose: the expected bytes show that putBuffer copies up
    // to the position, not up to the limit.
    other.setLimit(10);
    const uint16_t units[] = {0x20AC, 'x', 0};
    const util::TextRef ref("ab", 2, 367);
    // One character more than the 0x7FFF expected below, which shows that kWholeText still cuts at
    // 32767 characters.
    const std::string longText(0x8000, 'q');
    out.putBuffer(other);
    out.put(static_cast<uint8_t>(1));
    out.put("xyz", 3);
    // Only the low byte is kept: 0x1FF is written as FF.
    out.putByteValue(0x1FF);
    out.putShort(-2);
    out.putInt(3);
    out.putLong(-4);
    // Raw bit patterns of 1.5f and, on the next line, -2.0; they are written unchanged, high byte
    // first.
    out.putFloatBits(0x3FC00000u);
    out.putDoubleBits(0xC000000000000000ull);
    out.putUTF8("h\xC3\xA9", agent::communication::Buffer::kWholeText);
    out.putUTF8(longText.c_str(), agent::communication::Buffer::kWholeText);
    out.putUTF16(units, 1);
    out.putString(&ref);
    // Bytes outside ASCII become a question mark, as with putAscii, but the text is labelled 1209
    // instead of 367.
    out.putASCIILenient("a\xE9");
    out.putASCIILenient(static_cast<const char*>(nullptr));
    out.putASCIILenient("x\xFFy", 2);
    // A length of 0 produces a null text here, unlike putText, which writes an empty one.
    out.putASCIILenient("ignored", 0);
    ASSERT_TRUE(road.pool().releaseBuffer(head));

    // Built in the order of the calls above; since fields have no tags, one missing or extra entry
    // shifts everything after it.
    WireWriter expected;
    expected.raw(bytesOf({0x0A, 0x0B, 0x0C, 0x0D}))
        .int8(1)
        .raw("xyz")
        .int8(0xFF)
        .int16(-2)
        .int32(3)
        .int64(-4)
        .raw(bytesOf({0x3F, 0xC0, 0, 0}))
        .raw(bytesOf({0xC0, 0, 0, 0, 0, 0, 0, 0}))
        .text(1209, "h\xC3\xA9")
        .text(1209, std::string(0x7FFF, 'q'))
        .text(1209, "\xE2\x82\xAC")
        .text(367, "ab")
        .text(1209, "a?")
        .nullText(1209)
        .text(1209, "x?")
        .nullText(1209);
    ASSERT_TRUE(road.waitForRecords(1));
    EXPECT_EQ(expected.bytes(), road.records()[0].fields);
    EXPECT_EQ(4u, other.position()) << "the other buffer keeps its position";
}

}  // namespace
