/*
 * Checks the binary reader over a byte buffer, both with a known end and without one. The first
 * test lays out a record by hand and reads it back in order, so each read depends on the cursor
 * left by the one before. The others follow the cursor through skips and copies and up to the end
 * of a bounded buffer, where a refused read must throw and leave the cursor alone.
 */
#include "util/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/Exceptions.h"

namespace {

using util::Stream;

TEST(StreamTest, BigEndianAndHostOrder) {
    // A short, an int, a pointer-sized id, an int, a byte and two bytes.
    std::vector<unsigned char> bytes = {0xff, 0xfe, 0x00, 0x00, 0x01, 0x02};
    // The bytes of the value all differ, so a swapped or dropped byte shows. It is copied in host
    // order, while the numbers around it are big-endian.
    const uintptr_t id = static_cast<uintptr_t>(0x8070605040302010ULL);
    const size_t idAt = bytes.size();
    bytes.resize(bytes.size() + sizeof(id));
    std::memcpy(bytes.data() + idAt, &id, sizeof(id));
    for (unsigned char b : {0x80, 0x00, 0x00, 0x00, 0x7f, int('x'), int('y')}) {
        bytes.push_back(b);
    }
    EXPECT_EQ(Stream::kIdSize, static_cast<int>(sizeof(void*)));
    for (bool bounded : {false, true}) {
        const char* data = reinterpret_cast<const char*>(bytes.data());
        Stream s = bounded ? Stream(data, data + bytes.size()) : Stream(data);
        EXPECT_EQ(s.readShort(), 65534);
        EXPECT_EQ(s.readInt(), 258);
        // Every byte of the id counts: on a 64-bit build the high half too.
        EXPECT_EQ(s.readId(), id);
        EXPECT_EQ(s.readInt(), INT32_MIN);
        EXPECT_EQ(s.readByte(), 0x7f);
        char out[2];
        s.readBytes(out, 2);
        EXPECT_EQ(out[0], 'x');
        EXPECT_EQ(out[1], 'y');
        EXPECT_EQ(s.getCursor(), data + bytes.size());
        EXPECT_EQ(s.remaining(), bounded ? 0 : -1);
    }
}

TEST(StreamTest, SkipsAndCopies) {
    const char data[16] = {};
    Stream s(data);
    s.skipId();
    s.skipInt();
    s.skipShort();
    s.skipByte();
    // The fixed-size skips add up to 4 + 2 + 1 = 7 bytes after the id.
    const char* const afterSkips = data + Stream::kIdSize + 7;
    EXPECT_EQ(s.getCursor(), afterSkips);
    Stream copy(s);
    copy.skip(1);
    EXPECT_EQ(s.getCursor(), afterSkips);
    EXPECT_EQ(copy.getCursor(), afterSkips + 1);
    EXPECT_EQ(Stream().getCursor(), nullptr);
    EXPECT_FALSE(s.isBounded());
}

TEST(StreamTest, BoundedReadsRefuseToPassTheEnd) {
    const char data[5] = {1, 2, 3, 4, 5};
    Stream s(data, data + 5);
    // Three bytes remain, one too few for an int or a skip of 4.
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
    // Skipping nothing is legal even at the end.
    empty.skip(0);
}

}  // namespace
