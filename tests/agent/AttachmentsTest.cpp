// The attachments' records, read back with the test's own codec.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/ClientWebRequestAttachment.h"
#include "agent/ConnectionPoolAttachment.h"
#include "agent/MessagingNodeAttachment.h"
#include "agent/SQLNodeAttachment.h"
#include "agent/TestNodeAttachment.h"
#include "agent/WebRequestAttachment.h"
#include "agent/WebServiceAttachment.h"
#include "agent/communication/ByteBuffer.h"
#include "support/WireCodec.h"
#include "util/Exceptions.h"

using testsupport::WireWriter;

namespace {

// Checks the bytes that attachments write against records assembled independently with WireWriter,
// so both field order and field widths are pinned. A table of cases pairs a factory with the
// expected type and bytes, and one loop builds, writes and compares each of them. Two further
// tests cover a write that must fail before producing output, and reset(), whose result is
// compared with the output of a newly built attachment. All attachments here are written into a
// buffer of their own, so no test depends on another's bytes.
constexpr int16_t kUtf8 = 1209;

// The buffer starts empty, so its position after write() is the record's length. Passing that
// length explicitly keeps zero bytes inside the record, which integers and lengths contain.
std::string written(agent::Attachment& attachment) {
    agent::communication::ByteBuffer buffer(64 * 1024);
    attachment.write(buffer);
    return std::string(reinterpret_cast<const char*>(buffer.array()), buffer.position());
}

// Supplies the type number that the two messaging cases expect; the written fields come from the
// base class alone.
class QueueNode : public agent::MessagingNodeAttachment {
public:
    int32_t getType() const override { return 17; }
};

struct Case {
    const char* name;
    int32_t type;
    // A factory rather than a finished object: the attachment is built only when the loop reaches
    // the case, and the caller owns it through the base pointer.
    std::function<std::unique_ptr<agent::Attachment>()> make;
    std::string expected;
};

TEST(AttachmentsTest, EachAttachmentWritesItsFieldsInOrder) {
    const Case cases[] = {
        {"web service", 5,
         [] {
             // Held by its concrete type until the fields are set; the conversion to the base
             // pointer on return hands over ownership. m_c stays unset and is expected as an empty
             // text, not left out.
             std::unique_ptr<agent::WebServiceAttachment> a(new agent::WebServiceAttachment());
             a->m_a = "svc";
             a->m_b = "op";
             a->m_d = 4;
             a->m_e = -2;
             a->m_f = 9;
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().text(kUtf8, "svc").text(kUtf8, "op").text(kUtf8, "").int32(4).int32(-2).int8(9).bytes()},
        {"test node without flag", 22,
         [] {
             std::unique_ptr<agent::TestNodeAttachment> a(new agent::TestNodeAttachment());
             // With the flag at its default 0 this text must not appear: the record goes from the
             // flag byte straight to m_b.
             a->m_a = "hidden";
             a->m_b = "b";
             a->m_c = "c";
             a->m_d = "d";
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().int8(0).text(kUtf8, "b").nullText(kUtf8).text(kUtf8, "c").text(kUtf8, "d").bytes()},
        {"test node with flag", 22,
         [] {
             std::unique_ptr<agent::TestNodeAttachment> a(new agent::TestNodeAttachment());
             // Flag 1 puts m_a right after the flag byte. The unset texts still take their places
             // as empty ones, while the null text between m_b and m_c is there with either flag.
             a->m_flag = 1;
             a->m_a = "a";
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int8(1)
             .text(kUtf8, "a")
             .text(kUtf8, "")
             .nullText(kUtf8)
             .text(kUtf8, "")
             .text(kUtf8, "")
             .bytes()},
        {"client web request, lenient", 28,
         [] {
             std::unique_ptr<agent::ClientWebRequestAttachment> a(new agent::ClientWebRequestAttachment(true));
             a->m_a = "GET";
             a->m_b = "h\xc3\xa9";
             a->m_c = "c";
             a->m_d = 200;
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int32(0)
             .text(kUtf8, "GET")
             .text(kUtf8, "h??")
             .int32(0)
             .text(kUtf8, "c")
             .int32(200)
             .bytes()},
        {"messaging node of kind 8", 17,
         [] {
             std::unique_ptr<QueueNode> a(new QueueNode());
             a->m_kind = 8;
             // Needs more than 32 bits, so a value narrowed on its way to the record would show up
             // as 0.
             a->m_value = 1LL << 40;
             a->m_flag = 1;
             a->m_a = "queue";
             a->m_b = "b";
             a->m_c = "c";
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .text(kUtf8, "queue")
             .int8(8)
             .int64(1LL << 40)
             .int8(1)
             .text(kUtf8, "b")
             .text(kUtf8, "c")
             .bytes()},
        {"messaging node of another kind", 17,
         [] {
             std::unique_ptr<QueueNode> a(new QueueNode());
             a->m_kind = 2;
             // Kind 2 leaves m_c out altogether; the empty text that ends the expected record is
             // m_b.
             a->m_c = "never";
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().text(kUtf8, "").int8(2).int64(0).int8(0).text(kUtf8, "").bytes()},
        {"connection pool 0", 24,
         [] {
             std::unique_ptr<agent::ConnectionPoolAttachment> a(new agent::ConnectionPoolAttachment());
             // Pool id 0 ends the record after the id, so this value must not be written.
             a->m_value = 5;
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().int32(0).bytes()},
        {"connection pool with name", 24,
         [] {
             std::unique_ptr<agent::ConnectionPoolAttachment> a(new agent::ConnectionPoolAttachment());
             a->m_poolId = 7;
             a->m_value = 5;
             // A name turns the id's sign: 7 is written as -7, which tells the reader that a text
             // follows the value. The name keeps the code page given here, 37, instead of the one
             // the other cases use.
             a->setName("jdbc/x", 6, 37);
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().int32(-7).int32(5).text(37, "jdbc/x").bytes()},
        {"connection pool without name", 24,
         [] {
             std::unique_ptr<agent::ConnectionPoolAttachment> a(new agent::ConnectionPoolAttachment());
             // Without a name the id stays positive and the record ends after the value.
             a->m_poolId = 7;
             a->m_value = 5;
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().int32(7).int32(5).bytes()},
        {"SQL with both lists", 12,
         [] {
             std::unique_ptr<agent::SQLNodeAttachment> a(new agent::SQLNodeAttachment());
             a->setValue(3);
             a->setStatement("select ?", 8, kUtf8);
             // With both lists filled, one positive count serves the two of them: 1, then the
             // entry of the first list, then its partner from the second.
             a->addFirst("int");
             a->addSecond("42");
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int32(3)
             .int32(0)
             .text(kUtf8, "select ?")
             .int32(1)
             .text(kUtf8, "int")
             .text(kUtf8, "42")
             .bytes()},
        {"SQL without first list", 12,
         [] {
             std::unique_ptr<agent::SQLNodeAttachment> a(new agent::SQLNodeAttachment());
             a->setStatement("s", 1, kUtf8);
             // With no first list the count is negated: two entries give -2, followed by the
             // second list alone. The leading -1 is the value when setValue() was not called.
             a->addSecond("x");
             a->addSecond("y");
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter().int32(-1).int32(0).text(kUtf8, "s").int32(-2).text(kUtf8, "x").text(kUtf8, "y").bytes()},
        {"SQL with empty lists", 12, [] { return std::unique_ptr<agent::Attachment>(new agent::SQLNodeAttachment()); },
         WireWriter().int32(-1).int32(0).text(0, "").int32(0).bytes()},
        {"web request exit", 1,
         [] {
             std::unique_ptr<agent::WebRequestExitAttachment> a(new agent::WebRequestExitAttachment(false));
             a->m_x1 = 200;
             // X and Y pairs are written as two counted lists, names and then values, so one pair
             // yields two counts of 1. Pairs from addPair() have a single count followed by name
             // and value.
             a->addXPair("k", "v");
             a->addYPair("y", "w");
             a->addPair("p", "q");
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int32(200)
             .int32(-1)
             .int32(-1)
             .int32(1)
             .text(kUtf8, "k")
             .int32(1)
             .text(kUtf8, "v")
             .int32(1)
             .text(kUtf8, "y")
             .int32(1)
             .text(kUtf8, "w")
             .nullText(kUtf8)
             .nullText(kUtf8)
             .int32(1)
             .text(kUtf8, "p")
             .text(kUtf8, "q")
             .bytes()},
        {"web request exit, lenient: only the X list and the base texts are lenient ASCII", 1,
         [] {
             std::unique_ptr<agent::WebRequestExitAttachment> a(new agent::WebRequestExitAttachment(true));
             a->addXPair("k\xc3\xa9", "v");
             // The same accented bytes as in the X name above, but here they must come through
             // unchanged, even though the attachment is lenient.
             a->addYPair("y\xc3\xa9", "w");
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int32(0)
             .int32(-1)
             .int32(-1)
             .int32(1)
             .text(kUtf8, "k??")
             .int32(1)
             .text(kUtf8, "v")
             .int32(1)
             .text(kUtf8, "y\xc3\xa9")
             .int32(1)
             .text(kUtf8, "w")
             .nullText(kUtf8)
             .nullText(kUtf8)
             .int32(0)
             .bytes()},
        {"web request entry with empty E2", 0,
         [] {
             std::unique_ptr<agent::WebRequestEntryAttachment> a(new agent::WebRequestEntryAttachment(false));
             a->m_e1 = "e1";
             a->m_e3 = "e3";
             a->m_e4 = "e4";
             // m_e2 is left empty, and this text is then expected nowhere in the record; a null
             // text stands between e1 and e4.
             a->m_e5 = "not written";
             a->m_e6 = "e6";
             a->m_e7 = "e7";
             a->m_e9 = 9;
             a->addSecondPair("s", "t");
             a->addPair("h", "v");
             return std::unique_ptr<agent::Attachment>(std::move(a));
         },
         WireWriter()
             .int8(1)
             .text(kUtf8, "e3")
             .int32(0)
             .text(kUtf8, "e6")
             .int32(0)
             .text(kUtf8, "e1")
             .nullText(kUtf8)
             .text(kUtf8, "e4")
             .int8(1)
             .int32(9)
             .int32(-1)
             .int32(1)
             .text(kUtf8, "s")
             .int32(1)
             .text(kUtf8, "t")
             .int32(0)
             .int32(1)
             .text(kUtf8, "h")
             .text(kUtf8, "v")
             .text(kUtf8, "e7")
             .bytes()},
    };
    for (const Case& c : cases) {
        std::unique_ptr<agent::Attachment> attachment = c.make();
        EXPECT_EQ(c.type, attachment->getType()) << c.name;
        // Compared as hex because the records are binary; a mismatch then prints readably, and the
        // case name tells which entry failed.
        EXPECT_EQ(testsupport::hexBytes(c.expected), testsupport::hexBytes(written(*attachment))) << c.name;
    }
}

// One first entry against two second ones cannot be paired. The position of 0 proves that the
// lists are checked before anything is written, so a failed write leaves no partial record in the
// buffer.
TEST(AttachmentsTest, AnSQLNodeWithAShortFirstListFailsBeforeItsFirstByte) {
    agent::SQLNodeAttachment sql;
    sql.addFirst("int");
    sql.addSecond("1");
    sql.addSecond("2");
    agent::communication::ByteBuffer buffer(1024);
    EXPECT_THROW(sql.write(buffer), util::OutOfRangeException);
    EXPECT_EQ(0u, buffer.position());
}

// Equality with a fresh object's bytes covers every written field at once, without listing the
// defaults here.
TEST(AttachmentsTest, AResetAttachmentWritesLikeANewOneAndReusesItsPairs) {
    agent::WebRequestExitAttachment used(false);
    used.m_x1 = 5;
    used.addXPair("a", "b");
    used.addPair("c", "d");
    used.reset();
    agent::WebRequestExitAttachment fresh(false);
    EXPECT_EQ(written(fresh), written(used));
    // Fills the list far beyond the single pair used before; a count or pair surviving the second
    // reset would lengthen the record.
    for (int i = 0; i < 300; ++i) {
        used.addPair("k", "v");
    }
    used.reset();
    EXPECT_EQ(written(fresh), written(used));

    agent::SQLNodeAttachment sql;
    // 100 bytes over the capacity: the statement is cut to exactly the capacity, and the surplus
    // neither throws nor is kept.
    const std::string longStatement(agent::SQLNodeAttachment::kStatementCapacity + 100, 's');
    sql.setStatement(longStatement.data(), static_cast<int32_t>(longStatement.size()), kUtf8);
    EXPECT_EQ(agent::SQLNodeAttachment::kStatementCapacity, sql.getStatement().getLength()) << "cut at 32 KiB";
    sql.addFirst("x");
    sql.reset();
    agent::SQLNodeAttachment freshSql;
    // The match also requires the statement's code page to be back at its initial 0, besides the
    // text and the first list being empty.
    EXPECT_EQ(written(freshSql), written(sql));
}

}  // namespace
