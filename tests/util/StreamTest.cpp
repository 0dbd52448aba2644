#include "util/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "util/Exceptions.h"

namespace {

using util::Stream;

TEST(StreamTest, BigEndianAndHostOrder) {
    const unsigned char bytes[] = {0xff, 0xfe, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00,
                                   0x00, 0x80, 0x00, 0x00, 0x00, 0x7f, 'x',  'y'};
    uint32_t expectedId;
    std::memcpy(&expectedId, bytes + 6, 4);
    for (bool bounded : {false, true}) {
        const char* data = reinterpret_cast<const char*>(bytes);
        Stream s = bounded ? Stream(data, data + sizeof(bytes)) : Stream(data);
        EXPECT_EQ(s.readShort(), 65534);
        EXPECT_EQ(s.readInt(), 258);
        EXPECT_EQ(s.readId(), expectedId);
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            EXPECT_EQ(expectedId, 258u);
        }
        EXPECT_EQ(s.readInt(), INT32_MIN);
        EXPECT_EQ(s.readByte(), 0x7f);
        char out[2];
        s.readBytes(out, 2);
        EXPECT_EQ(out[0], 'x');
        EXPECT_EQ(out[1], 'y');
        EXPECT_EQ(s.getCursor(), data + sizeof(bytes));
        EXPECT_EQ(s.remaining(), bounded ? 0 : -1);
    }
}

TEST(StreamTest, SkipsAndCopies) {
    const char data[12] = {};
    Stream s(data);
    s.skipId();
    s.skipInt();
    s.skipShort();
    s.skipByte();
    EXPECT_EQ(s.getCursor(), data + 11);
    Stream copy(s);
    copy.skip(1);
    EXPECT_EQ(s.getCursor(), data + 11);
    EXPECT_EQ(copy.getCursor(), data + 12);
    EXPECT_EQ(Stream().getCursor(), nullptr);
    EXPECT_FALSE(s.isBounded());
}

TEST(StreamTest, BoundedReadsRefuseToPassTheEnd) {
    const char data[5] = {1, 2, 3, 4, 5};
    Stream s(data, data + 5);
    s.skip(2);
    EXPECT_THROW(s.readInt(), util::OutOfRangeException);
    EXPECT_THROW(s.readId(), util::OutOfRangeException);
    EXPECT_THROW(s.skip(4), util::OutOfRangeException);
    EXPECT_THROW(s.skip(-1), util::OutOfRangeException);
    char out[4];
    EXPECT_THROW(s.readBytes(out, 4), util::OutOfRangeException);
    EXPECT_EQ(s.remaining(), 3);  // failed reads do not move the cursor
    EXPECT_EQ(s.readShort(), 0x0304);
    EXPECT_EQ(s.readByte(), 5);
    EXPECT_THROW(s.readByte(), util::OutOfRangeException);
    EXPECT_THROW(s.readShort(), util::OutOfRangeException);
    Stream empty(data, data);
    EXPECT_THROW(empty.readByte(), util::OutOfRangeException);
    empty.skip(0);
}

}  // namespace
