// The hot sensor placement request as decoded from a command payload: every field in its place, and hostile
// counts and truncated records refused with the buffer's exceptions before they size anything.

#include <gtest/gtest.h>

#include <string>

#include "agent/communication/ByteBuffer.h"
#include "support/WireCodec.h"
#include "technology/java/ClassRedefinition.h"
#include "util/Bin.h"

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using technology::java::RedefinitionRequest;
using testsupport::WireWriter;

// The length is passed explicitly, so a payload may contain zero bytes, as the case past the class
// cap does.
ByteBuffer bufferOf(const std::string& bytes) {
    return ByteBuffer(util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Uses the blob's own length, because decoded bytes need not end in a zero byte.
std::string text(const util::Bin& bin) {
    return std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength());
}

TEST(ClassRedefinitionTest, ARequestDecodesEveryFieldInOrder) {
    // Flags 3 set bits 0 and 1, so an API strings blob follows the flags and each record ends with
    // a recovery blob. The first record fills every field; the second has an empty class blob, no
    // agent classes and loader 0.
    const std::string payload = WireWriter()
                                    .int8(3)
                                    .blob("api")
                                    .shortText("a.B")
                                    .blob("CAFE")
                                    .int16(2)
                                    .shortText("x/Y")
                                    .shortText("z/W")
                                    .int32(7)
                                    .blob("rec")
                                    .shortText("c.D")
                                    .blob("")
                                    .int16(0)
                                    .int32(0)
                                    .blob("")
                                    .bytes();
    ByteBuffer buffer = bufferOf(payload);
    RedefinitionRequest request;
    // The class count is an argument and not part of the payload, so the caller supplies the 2
    // that matches the two records.
    request.read(buffer, 2);
    // A field skipped or read with the wrong width would shift everything after it and leave bytes
    // over or run out of them.
    EXPECT_EQ(0u, buffer.remaining());
    EXPECT_EQ(3, request.getFlags());
    EXPECT_EQ("api", text(request.getApiStrings()));
    ASSERT_EQ(2u, request.getClasses().size());
    const auto& first = request.getClasses()[0];
    EXPECT_STREQ("a.B", first.m_name.c_str());
    EXPECT_EQ("CAFE", text(first.m_bytes));
    ASSERT_EQ(2u, first.m_agentClasses.size());
    EXPECT_STREQ("z/W", first.m_agentClasses[1].c_str());
    EXPECT_EQ(7, first.m_loaderId);
    EXPECT_EQ("rec", text(first.m_recoveryBytes));
    EXPECT_EQ(0u, request.getClasses()[1].m_bytes.getLength());

    // Flag bit 0 alone carries no API strings; without bit 1 there are no recovery blobs.
    ByteBuffer plain = bufferOf(WireWriter().int8(1).shortText("a.B").blob("x").int16(0).int32(0).bytes());
    // The same request object is read again, so a read has to replace the earlier content: "api"
    // and "rec" from the first payload must be gone.
    request.read(plain, 1);
    EXPECT_EQ(0u, plain.remaining());
    EXPECT_EQ(0u, request.getApiStrings().getLength());
    EXPECT_EQ(0u, request.getClasses()[0].m_recoveryBytes.getLength());

    // Errors keep the first code of an index.
    request.putError(0, 98);
    request.putError(0, 62);
    EXPECT_EQ(98, request.getErrors().at(0));
}

TEST(ClassRedefinitionTest, HostileCountsAndTruncatedRecordsAreRefused) {
    // One complete record without a recovery blob. It fits count 1 with flags 0, so the cases that
    // reuse it fail through their count or flags alone.
    const std::string record = WireWriter().shortText("a.B").blob("x").int16(0).int32(0).bytes();
    struct Case {
        const char* name;
        int32_t count;
        std::string payload;
    };
    // The empty payload fails even with count 0, because the flags byte is missing. INT32_MAX and
    // 1 << 30 claim far more than the few bytes behind them, while the case past the cap grows its
    // payload with the count.
    const Case cases[] = {
        {"empty payload", 0, ""},
        {"negative class count", -1, WireWriter().int8(0).raw(record).bytes()},
        {"class count past the payload", 2, WireWriter().int8(0).raw(record).bytes()},
        {"class count at INT32_MAX", INT32_MAX, WireWriter().int8(0).raw(record).bytes()},
        {"class count past the cap", RedefinitionRequest::kMaxClasses + 1,
         WireWriter().int8(0).raw(std::string(17 * (RedefinitionRequest::kMaxClasses + 1), '\0')).bytes()},
        {"negative agent class count", 1,
         WireWriter().int8(0).shortText("a.B").blob("x").int16(-1).int32(0).bytes()},
        {"agent class count past the payload", 1,
         WireWriter().int8(0).shortText("a.B").blob("x").int16(32767).shortText("c").int32(0).bytes()},
        {"class blob past the payload", 1,
         WireWriter().int8(0).shortText("a.B").blobHeader(1 << 30, (1u << 30) ^ 0xAAAAAAAAu).bytes()},
        {"API strings blob cut short", 0,
         WireWriter().int8(3).blobHeader(10, 10u ^ 0xAAAAAAAAu).raw("abc").bytes()},
        {"recovery blob missing", 1, WireWriter().int8(2).raw(record).bytes()},
        {"record cut after the name", 1, WireWriter().int8(0).shortText("a.B").bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer = bufferOf(c.payload);
        RedefinitionRequest request;
        EXPECT_THROW(request.read(buffer, c.count), Buffer::BufferCorruptionException);
        // The case with the missing recovery blob fails at the very end of its only record, and
        // even that record must not stay in the list.
        EXPECT_TRUE(request.getClasses().empty());
    }
}

}  // namespace
