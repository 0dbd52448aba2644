/*
 * Checks the event sender byte by byte: what its send operations put on the wire, and what happens
 * to blocks, counters and the queue when a record cannot be written. Most tests connect a
 * SenderRoad, call the sender, wait until the fake Collector holds the expected number of records
 * and compare their fields with bytes built by WireWriter. The failure tests take blocks from the
 * pool by hand until it runs short and give them back before they expect traffic again. Losses are
 * kept in counters and a list of skipped paths, which the next ping reports and empties.
 */
#include "agent/communication/EventSender.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/Attachment.h"
#include "agent/CapturedArgument.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "agent/communication/WriteBuffer.h"
#include "agent/communication/event/EventProvider.h"
#include "support/EventStream.h"
#include "support/WireCodec.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/event/MethodEventProviders.h"
#include "technology/shared/event/PathEventProviders.h"
#include "technology/shared/event/PingEventProvider.h"
#include "util/Counter.h"
#include "util/TextRef.h"
#include "util/TimeProvider.h"

namespace {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using agent::communication::event::EventArguments;
using agent::communication::event::EventProvider;
using sendertest::SenderRoad;
using sendertest::SenderSettings;
using testsupport::EventFieldReader;
using testsupport::EventRecord;
using testsupport::WireWriter;
namespace sev = technology::shared::event;

// An attachment that writes its type as an int32 and a UTF-8 text.
class TestAttachment : public agent::Attachment {
public:
    explicit TestAttachment(int32_t type) : m_type(type) {}
    int32_t getType() const override { return m_type; }
    void write(agent::communication::WriteBuffer& buffer) override {
        buffer.putInt(m_type);
        buffer.putUTF8("att", agent::communication::Buffer::kWholeText);
    }
    // Nothing to clear: the type is the whole state, and the same attachment objects serve several
    // cases.
    void reset() override {}

private:
    int32_t m_type;
};

// Has to mirror TestAttachment::write field for field, since the expected records below are built
// from it.
std::string attachmentBytes(int32_t type) {
    return WireWriter().int32(type).text(testsupport::kCcsidUtf8, "att").bytes();
}

// One send operation and the fields the Collector must read after the record head.
struct RecordCase {
    const char* name;
    uint8_t type;
    std::function<bool(EventSender&)> send;
    // Without the record head; the comparison adds the head's 4 bytes to the expected length
    // itself.
    std::string fields;
};

TEST(EventSenderTest, EveryProviderWritesItsRecord) {
    SenderRoad<> road;
    road.connect();

    const util::TextRef getText("GET /", 5, testsupport::kCcsidAscii);
    // The length counts bytes, not characters: three characters, of which the middle one takes two
    // bytes, make 4.
    const util::TextRef utf8Text("t\xc3\xa4g", 4, testsupport::kCcsidUtf8);
    const uint8_t tag3[] = {1, 2, 3};
    const uint8_t tag4[] = {0xde, 0xad, 0xbe, 0xef};
    // With a first element other than -1 all four numbers go into the record.
    const int32_t cross[] = {1, 2, 3, 4};
    // A first element of -1 means no cross data: the record then carries the -1 alone, and the 9s
    // must not show up in it.
    const int32_t noCross[] = {-1, 9, 9, 9};

    // An argument is written as its kind in one byte followed by its value: the int becomes 6 and
    // int32 1, the text becomes 17 and the text itself.
    util::ArrayList<agent::CapturedArgument> twoArguments;
    twoArguments.add(agent::CapturedArgument::ofInt(agent::CapturedArgument::kInt, 1));
    twoArguments.add(agent::CapturedArgument::ofText("abc", 3, testsupport::kCcsidUtf8));
    // Eight arguments to match the eight bits set in the mask 0x1fe, so that each kind is written
    // once with its own width.
    util::ArrayList<agent::CapturedArgument> scalars;
    scalars.add(agent::CapturedArgument::ofInt(agent::CapturedArgument::kBoolean, 1));
    scalars.add(agent::CapturedArgument::ofInt(agent::CapturedArgument::kShort, -2));
    scalars.add(agent::CapturedArgument::ofDouble(1.5));
    scalars.add(agent::CapturedArgument::ofFloat(2.5f));
    scalars.add(agent::CapturedArgument::ofLong(agent::CapturedArgument::kLong, -3));
    scalars.add(agent::CapturedArgument::ofInt(agent::CapturedArgument::kChar, 'x'));
    scalars.add(agent::CapturedArgument::ofInt(agent::CapturedArgument::kSingleByte, 0x7f));
    scalars.add(agent::CapturedArgument::ofInt(0x85, 0));  // unknown kind: low seven bits, no value
    util::ArrayList<agent::CapturedArgument> returnValue;
    returnValue.add(agent::CapturedArgument::ofLong(agent::CapturedArgument::kLong, 42));
    returnValue.add(agent::CapturedArgument::ofLong(agent::CapturedArgument::kLong, 43));  // not sent
    // The types decide the attachment mask: 0 and 3 set bits 0 and 3, which gives 1 + 8 = 9. Type
    // 33 does not fit the first word, so that word is 0x80000000 to announce a second one, in
    // which 33 - 32 = 1 sets bit 1, giving 2.
    TestAttachment web(0);
    TestAttachment sql(3);
    TestAttachment high(33);
    util::ArrayList<agent::Attachment*> lowAttachments;
    lowAttachments.add(&web);
    lowAttachments.add(&sql);
    util::ArrayList<agent::Attachment*> highAttachments;
    highAttachments.add(&high);

    // Every field gets a different value, so that two fields swapped in the record cannot go
    // unnoticed. The two agent ids use distinct bytes, which shows a wrong byte order as well.
    sev::StartPathArguments startPath;
    startPath.m_tagId = 21;
    startPath.m_previousAgentId = 0x11223344;
    startPath.m_previousTagId = 22;
    startPath.m_previousTagHopCount = 23;
    startPath.m_rootAgentId = 0x55667788;
    startPath.m_rootTagId = 24;
    startPath.m_flags = 5;
    startPath.m_value = 25;
    startPath.m_customTag = tag3;
    startPath.m_customTagLength = 3;
    startPath.m_text = sev::TextArgument("svc", 3, testsupport::kCcsidAscii);
    startPath.m_tickCount = 26;

    // Indexed by kind of text first (class, method, file) and by frame second, while the record
    // goes frame by frame: C1, m1, F1.java, 10, then C2, m2, F2.java, 20.
    const char* frameTexts[3][2] = {{"C1", "C2"}, {"m1", "m2"}, {"F1.java", "F2.java"}};
    const int32_t frameLengths[3][2] = {{2, 2}, {2, 2}, {7, 7}};
    const int16_t frameCcsids[3][2] = {{367, 367}, {1209, 1209}, {367, 367}};
    const int32_t lines[2] = {10, 20};
    sev::ExceptionArguments framed;
    framed.m_methodId = 61;
    framed.m_tickCount = 62;
    framed.m_message = sev::TextArgument("boom", 4, testsupport::kCcsidUtf8);
    framed.m_throwableClass = sev::TextArgument("E", 1, testsupport::kCcsidAscii);
    framed.m_frameCount = 2;
    for (int j = 0; j < 3; ++j) {
        // The arguments hold pointers to the local arrays above, which therefore have to live
        // until the last send of this test.
        framed.m_frameTexts[j] = frameTexts[j];
        framed.m_frameTextLengths[j] = frameLengths[j];
        framed.m_frameTextCcsids[j] = frameCcsids[j];
    }
    framed.m_frameNumbers = lines;
    framed.m_tagId = 63;
    framed.m_tagHopCount = 64;
    // A copy that differs only in the missing line numbers. One missing array blanks the frames
    // altogether: the count of 2 stays, but each frame is sent as emptyFrame although its texts
    // are present.
    sev::ExceptionArguments noLines = framed;
    noLines.m_frameNumbers = nullptr;

    // The plain operations take no third number and write -1 in its place; the Ex variants write
    // the one they are given. The synchronous and asynchronous links share these fields and differ
    // in the record type alone.
    const std::string linkFields = WireWriter().int32(5).int32(2).int32(-1).int8(7).int64(1234).bytes();
    const std::string linkExFields = WireWriter().int32(5).int32(2).int32(3).int8(-7).int64(1234).bytes();
    // Expected for both StartPath (39) and StartLinkedRootPath (42). The record does not follow
    // the order of the struct: the text and the tick count come before the custom tag, whose
    // length precedes its bytes.
    const std::string startPathFields = WireWriter()
                                            .int32(21)
                                            .int32(0x11223344)
                                            .int32(22)
                                            .int32(23)
                                            .int32(0x55667788)
                                            .int32(24)
                                            .int8(5)
                                            .int32(25)
                                            .text(367, "svc")
                                            .int64(26)
                                            .int32(3)
                                            .raw(tag3, 3)
                                            .bytes();
    // A blank frame still has its full shape, three empty texts and a line number of 0, so that a
    // reader can go by the frame count.
    const std::string emptyFrame = WireWriter().text(1209, "").text(1209, "").text(1209, "").int32(0).bytes();

    // The order matters, because records are matched with cases by index. Null input is not
    // written alike everywhere: a path start turns a null text into an empty one in 367, while log
    // and exception records use nullText(0). A null custom tag is sent with length 0 even when the
    // caller passes 9.
    const std::vector<RecordCase> cases = {
        {"InsertLink", 36, [](EventSender& s) { return s.sendInsertLink(-1, 5, 2, 7, 1234); }, linkFields},
        {"InsertLinkEx", 36, [](EventSender& s) { return s.sendInsertLinkEx(-1, 5, 2, 3, -7, 1234); },
         linkExFields},
        {"InsertAsyncLink", 37, [](EventSender& s) { return s.sendInsertAsyncLink(-1, 5, 2, 7, 1234); },
         linkFields},
        {"InsertAsyncLinkEx", 37,
         [](EventSender& s) { return s.sendInsertAsyncLinkEx(-1, 5, 2, 3, -7, 1234); }, linkExFields},
        {"InsertCustomLink", 72,
         [&](EventSender& s) { return s.sendInsertCustomLink(-1, 5, 2, 7, 1234, 4, tag3, 3); },
         linkFields + WireWriter().int32(4).int32(3).raw(tag3, 3).bytes()},
        {"InsertCustomLink without tag", 72,
         [&](EventSender& s) { return s.sendInsertCustomLink(-1, 5, 2, 7, 1234, 4, nullptr, 9); },
         linkFields + WireWriter().int32(4).int32(0).bytes()},
        {"StartRootPathBasic", 38,
         [&](EventSender& s) { return s.sendStartRootPathBasic(-1, 11, &getText, 3, 8, nullptr, 77); },
         WireWriter()
             .int8(3)
             .int32(11)
             .int32(8)
             .text(367, "GET /")
             .text(367, "")
             .int64(77)
             .int32(-1)
             .int8(0)
             .bytes()},
        {"StartRootPath cross, binary tag", 38,
         [&](EventSender& s) {
             // A binary tag is written as kind 2, its length and the raw bytes. Without any tag
             // the record ends in a single 0, as the StartRootPathBasic case shows.
             agent::communication::CustomTagRef tag;
             tag.m_kind = agent::communication::CustomTagRef::kBinary;
             tag.m_bytes = tag4;
             tag.m_length = 4;
             tag.m_ccsid = 1209;  // ignored for a binary tag
             return s.sendStartRootPath(-1, 12, nullptr, 1, 2, &utf8Text, 78, cross, &tag);
         },
         WireWriter()
             .int8(1)
             .int32(12)
             .int32(2)
             .text(367, "")
             .text(1209, "t\xc3\xa4g")
             .int64(78)
             .int32(1)
             .int32(2)
             .int32(3)
             .int32(4)
             .int8(2)
             .int32(4)
             .raw(tag4, 4)
             .bytes()},
        {"StartRootPath text tag", 38,
         [&](EventSender& s) {
             // A text tag is written as kind 1 and an ordinary text, so here the ccsid does reach
             // the wire.
             agent::communication::CustomTagRef tag;
             tag.m_kind = agent::communication::CustomTagRef::kText;
             tag.m_bytes = "tag";
             tag.m_length = 3;
             tag.m_ccsid = 367;
             return s.sendStartRootPath(-1, 13, &getText, 0, 0, &getText, 79, noCross, &tag);
         },
         WireWriter()
             .int8(0)
             .int32(13)
             .int32(0)
             .text(367, "GET /")
             .text(367, "GET /")
             .int64(79)
             .int32(-1)
             .int8(1)
             .text(367, "tag")
             .bytes()},
        {"StartPath", 39, [&](EventSender& s) { return s.sendStartPath(-1, startPath); }, startPathFields},
        {"StartLinkedRootPath", 42, [&](EventSender& s) { return s.sendStartLinkedRootPath(-1, startPath); },
         startPathFields},
        {"EndPath", 40, [](EventSender& s) { return s.addEndPathEvent(-1, 7, 3, 0x10); },
         WireWriter().int32(7).int32(3).int32(0x10).bytes()},
        {"MethodEntry 0b101, attachments 0 and 3", 1,
         [&](EventSender& s) {
             // The mask 5 has two bits set and there are two arguments, so they match: the mask is
             // written, followed by both arguments. The first number needs more than 32 bits,
             // which shows that it is not cut to an int32.
             return s.addMethodEntryEvent(-1, 0x100000001LL, 31, 32, 33, &twoArguments, 5, 34, 35,
                                          &lowAttachments);
         },
         WireWriter()
                 .int64(0x100000001LL)
                 .int32(31)
                 .int64(32)
                 .int64(33)
                 .int8(5)
                 .int8(6)
                 .int32(1)
                 .int8(17)
                 .text(1209, "abc")
                 .int32(34)
                 .int32(35)
                 .int32(9)
                 .bytes() +
             attachmentBytes(0) + attachmentBytes(3)},
        {"MethodEntry 0b111 does not match", 1,
         [&](EventSender& s) {
             // The mask 7 has three bits set but there are only two arguments. The record is still
             // sent, with a mask of 0 and no arguments at all, rather than with some of them.
             return s.addMethodEntryEvent(-1, 1, 2, 3, 4, &twoArguments, 7, 5, 6, &highAttachments);
         },
         WireWriter()
                 .int64(1)
                 .int32(2)
                 .int64(3)
                 .int64(4)
                 .int8(0)
                 .int32(5)
                 .int32(6)
                 .uint32(0x80000000u)
                 .int32(2)
                 .bytes() +
             attachmentBytes(33)},
        {"MethodEntry every scalar kind", 1,
         [&](EventSender& s) {
             // The mask goes out in groups of seven bits, lowest first, with the top bit set while
             // more follow: 0x1fe has the low group 0x7e, sent as 0xfe, and the rest 0x1fe >> 7 =
             // 3. The floating point values travel as their IEEE bits, 1.5 as 0x3FF8000000000000
             // and 2.5f as 0x40200000.
             return s.addMethodEntryEvent(-1, 1, 2, 3, 4, &scalars, 0x1fe, 5, 6, nullptr);
         },
         WireWriter()
             .int64(1)
             .int32(2)
             .int64(3)
             .int64(4)
             .int8(0xfe)
             .int8(0x03)
             .int8(1)
             .int8(1)
             .int8(3)
             .int16(-2)
             .int8(4)
             .int64(0x3FF8000000000000LL)
             .int8(5)
             .int32(0x40200000)
             .int8(7)
             .int64(-3)
             .int8(8)
             .int16('x')
             .int8(19)
             .int8(0x7f)
             .int8(5)
             .int32(5)
             .int32(6)
             .int32(0)
             .bytes()},
        {"MethodEntry without arguments", 1,
         [](EventSender& s) { return s.addMethodEntryEvent(-1, 1, 2, 3, 4, nullptr, 3, 5, 6, nullptr); },
         WireWriter().int64(1).int32(2).int64(3).int64(4).int8(0).int32(5).int32(6).int32(0).bytes()},
        {"MethodExit without return value", 2,
         [](EventSender& s) { return s.addMethodExitEvent(-1, 41, 42, 43, nullptr, 44, nullptr); },
         WireWriter().int32(41).int64(42).int64(43).int8(0).int32(44).int32(0).bytes()},
        {"MethodException with return value", 3,
         [&](EventSender& s) {
             // The list holds 42 and 43, but only the first entry is written, as kind 7 and an
             // int64. Without a return value a single 0 takes its place.
             return s.sendMethodException(-1, 41, 42, 43, &returnValue, 44, &lowAttachments);
         },
         WireWriter().int32(41).int64(42).int64(43).int8(7).int64(42).int32(44).int32(9).bytes() +
             attachmentBytes(0) + attachmentBytes(3)},
        {"Log", 20,
         [](EventSender& s) { return s.sendLog(-1, 51, 52, "lg", 2, 367, "msg", 3, 1209, 4, 53, 54); },
         WireWriter()
             .int64(51)
             .int64(52)
             .int32(0)
             .text(367, "lg")
             .int32(0)
             .text(1209, "msg")
             .int32(4)
             .int32(53)
             .int32(54)
             .bytes()},
        {"LogEx with a null logger", 20,
         [&](EventSender& s) { return s.sendLogEx(-1, 51, 52, nullptr, &getText, 4, 53, 54); },
         WireWriter()
             .int64(51)
             .int64(52)
             .int32(0)
             .nullText(0)
             .int32(0)
             .text(367, "GET /")
             .int32(4)
             .int32(53)
             .int32(54)
             .bytes()},
        {"ExceptionShort", 27,
         [&](EventSender& s) { return s.sendExceptionShort(-1, 61, 62, &utf8Text, &getText, 63, 64); },
         WireWriter()
             .int64(61)
             .int64(62)
             .text(1209, "t\xc3\xa4g")
             .text(367, "GET /")
             .int32(0)
             .int32(63)
             .int32(64)
             .bytes()},
        {"ExceptionWithErrorTypeShort", 28,
         [&](EventSender& s) {
             // The same fields as the exception record without an error type, with the error type
             // (65) appended at the end. The short forms carry no frames and write a frame count
             // of 0.
             return s.sendExceptionWithErrorTypeShort(-1, 61, 62, nullptr, &getText, 63, 64, 65);
         },
         WireWriter()
             .int64(61)
             .int64(62)
             .nullText(0)
             .text(367, "GET /")
             .int32(0)
             .int32(63)
             .int32(64)
             .int32(65)
             .bytes()},
        {"Exception with frames", 27, [&](EventSender& s) { return s.sendException(-1, framed); },
         WireWriter()
             .int64(61)
             .int64(62)
             .text(1209, "boom")
             .text(367, "E")
             .int32(2)
             .text(367, "C1")
             .text(1209, "m1")
             .text(367, "F1.java")
             .int32(10)
             .text(367, "C2")
             .text(1209, "m2")
             .text(367, "F2.java")
             .int32(20)
             .int32(63)
             .int32(64)
             .bytes()},
        {"ExceptionWithErrorType, a frame array missing", 28,
         [&](EventSender& s) { return s.sendExceptionWithErrorType(-1, noLines, 66); },
         WireWriter().int64(61).int64(62).text(1209, "boom").text(367, "E").int32(2).bytes() + emptyFrame +
             emptyFrame + WireWriter().int32(63).int32(64).int32(66).bytes()},
        {"UnregisterSubAgent", 77, [](EventSender& s) { return s.sendUnregisterSubAgent(-1); }, ""},
    };

    // All cases go out from this one thread before anything is read, so the records arrive in the
    // order of the list.
    for (const RecordCase& c : cases) {
        EXPECT_TRUE(c.send(road.sender())) << c.name;
    }
    // The plain sender writes no method id or sampling record, and says so.
    const int32_t frames[] = {1, 2};
    util::Counter counter(road.agent().agent().getPool());
    EXPECT_FALSE(road.sender().sendMethodId(-1, 1, 2, "m", "()V", "LC;"));
    EXPECT_FALSE(road.sender().sendSampling(-1, 11, 2, 12, 0, 2, frames));
    EXPECT_FALSE(road.sender().sendAmbientSampling(-1, 13, 2, 14, 0, 2, frames, 5));
    EXPECT_FALSE(road.sender().sendSamplingStatistics(-1, 77, &counter, &counter, &counter, &counter, &counter));
    // The four refused operations above are not part of this count.
    ASSERT_TRUE(road.waitForRecords(cases.size()));
    const std::vector<EventRecord> records = road.records();
    // Stops the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(cases.size(), records.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].type, records[i].type) << cases[i].name;
        EXPECT_FALSE(records[i].hasSubAgentId) << cases[i].name;
        // The length in the head covers the head itself: a record without fields, such as
        // UnregisterSubAgent, has length 4.
        EXPECT_EQ(cases[i].fields.size() + 4, records[i].length) << cases[i].name;
        EXPECT_EQ(testsupport::hexBytes(cases[i].fields), testsupport::hexBytes(records[i].fields))
            << cases[i].name;
    }
    // Operations this sender does not support return false but do not count as skipped events.
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
    EXPECT_TRUE(road.collector().errors().empty());
}

TEST(EventSenderTest, ATickCountOfZeroIsTheAgentsCurrentTickCount) {
    SenderRoad<> road;
    road.connect();
    util::TimeProvider* time = road.agent()->getTimeProvider();
    // Readings before and after the two sends bracket the tick counts the sender may have filled
    // in.
    const int64_t before = time->getTicks();
    ASSERT_TRUE(road.sender().sendInsertLink(-1, 1, 0, 0, 0));
    ASSERT_TRUE(road.sender().sendStartRootPathBasic(-1, 1, nullptr, 0, 0, nullptr, 0));
    const int64_t after = time->getTicks();
    ASSERT_TRUE(road.waitForRecords(2));
    const std::vector<EventRecord> records = road.records();
    EventFieldReader link(records[0]);
    // Skips the fields ahead of the tick count: three int32 and one int8 make 13 bytes.
    link.raw(13);
    const int64_t linkTicks = link.int64();
    EXPECT_GE(linkTicks, before);
    EXPECT_LE(linkTicks, after);
    EventFieldReader start(records[1]);
    // Here the tick count follows an int8 and two int32, 9 bytes, and two texts of variable
    // length, which have to be read one by one.
    start.raw(9);
    start.text();
    start.text();
    const int64_t startTicks = start.int64();
    EXPECT_GE(startTicks, before);
    EXPECT_LE(startTicks, after);
}

// ---- sub-agent mode

TEST(EventSenderTest, SubAgentModeFollowsTheAgentProperties) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> properties;
        bool subAgentMode;
    };
    // Either property is enough by itself: the subtype "z" or the type "master". The third case
    // shows that another subtype does not cancel "master".
    const std::vector<Case> cases = {
        {{{"agent.subtechtype", "z"}}, true},
        {{{"agent.type", "master"}}, true},
        {{{"agent.subtechtype", "x"}, {"agent.type", "master"}}, true},
        {{{"agent.subtechtype", "x"}}, false},
        {{{"agent.type", "slave"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SenderSettings settings;
        settings.properties = c.properties;
        SenderRoad<> road(settings);
        EXPECT_EQ(c.subAgentMode, road.sender().isSubAgentMode()) << c.properties.size();
    }
}

TEST(EventSenderTest, InSubAgentModeEveryRecordCarriesTheSubAgentId) {
    SenderSettings settings;
    settings.properties = {{"agent.type", "master"}};
    SenderRoad<> road(settings);
    road.connect();
    // The first argument, passed as -1 elsewhere because it is not sent outside this mode, now
    // goes into the record head.
    ASSERT_TRUE(road.sender().addEndPathEvent(0x1234abcd, 7, 3, 1));
    ASSERT_TRUE(road.sender().sendUnregisterSubAgent(-5));
    // The decoder has to be told that heads carry the additional id, or it would take those 4
    // bytes for fields.
    ASSERT_TRUE(road.waitForRecords(2, true));
    const std::vector<EventRecord> records = road.records(true);
    EXPECT_EQ(40, records[0].type);
    EXPECT_EQ(0x1234abcd, records[0].subAgentId);
    // 4 bytes of length and type, 4 of sub-agent id and three int32 fields: 4 + 4 + 12 = 20.
    EXPECT_EQ(20u, records[0].length);
    EXPECT_EQ(WireWriter().int32(7).int32(3).int32(1).bytes(), records[0].fields);
    EXPECT_EQ(77, records[1].type);
    EXPECT_EQ(-5, records[1].subAgentId);
    // Nothing but the head, which takes 8 bytes in this mode.
    EXPECT_EQ(8u, records[1].length);
}

// ---- failures

// A provider of type 90 that writes n bytes (chaining blocks as needed) and then acts as told.
class ScriptedProvider : public EventProvider {
public:
    enum class Outcome { kComplete, kIncomplete, kThrowStd, kThrowOther, kDecline };
    ScriptedProvider(Outcome outcome, uint32_t bytes) : m_outcome(outcome), m_bytes(bytes) {}
    int32_t getEventType() const override { return 90; }
    // Declining happens before any byte is written. The sender treats it as success: addEvent
    // returns true and nothing is counted as skipped.
    bool prepare(EventSender&, int32_t, const EventArguments&) override {
        return m_outcome != Outcome::kDecline;
    }
    bool write(EventSender&, EventBuffer* head, int32_t, const EventArguments&) override {
        // The bytes are written before the outcome is acted on, so each failure leaves a partly
        // filled record that the sender has to take back.
        for (uint32_t i = 0; i < m_bytes; ++i) {
            head->put(static_cast<uint8_t>(i));
        }
        switch (m_outcome) {
            case Outcome::kThrowStd:
                throw std::runtime_error("provider failed");
            case Outcome::kThrowOther:
                throw 42;
            case Outcome::kIncomplete:
                return false;
            default:
                return true;
        }
    }

private:
    Outcome m_outcome;
    uint32_t m_bytes;
};

TEST(EventSenderTest, AFailingProviderLeavesNoPartOfItsRecordOnTheWire) {
    SenderRoad<> road;
    road.connect();
    EventSender& sender = road.sender();
    struct Case {
        ScriptedProvider::Outcome outcome;
        uint32_t bytes;
        bool result;
        int32_t skipped;
    };
    // In the 10000 byte case the provider itself would succeed, but 64 blocks of 96 bytes hold
    // only 6144, so the record fails for want of space halfway through.
    const std::vector<Case> cases = {
        {ScriptedProvider::Outcome::kThrowStd, 10, false, 1},
        {ScriptedProvider::Outcome::kThrowStd, 500, false, 1},  // a chain of several blocks
        {ScriptedProvider::Outcome::kThrowOther, 10, false, 1},
        {ScriptedProvider::Outcome::kIncomplete, 300, false, 1},
        {ScriptedProvider::Outcome::kComplete, 10000, false, 1},  // more than the pool's 64 blocks hold
        {ScriptedProvider::Outcome::kDecline, 10, true, 0},
    };
    for (const Case& c : cases) {
        ScriptedProvider failing(c.outcome, c.bytes);
        // Three bytes, 0, 1 and 2, follow each failing case, so that a leftover of the failed
        // record would show up next to them on the wire.
        ScriptedProvider good(ScriptedProvider::Outcome::kComplete, 3);
        EXPECT_EQ(c.result, sender.addEvent(failing, -1, EventArguments::none())) << c.bytes;
        // Taking the count also resets it, so each round sees only its own loss.
        EXPECT_EQ(c.skipped, sender.takeSkippedEventCount()) << c.bytes;
        // All blocks must come back before the good event is sent: a block lost from a failed
        // chain would keep the count below the total and fail the test here.
        ASSERT_TRUE(
            eventroad::pollUntil([&] { return road.pool().getFreeCount() == road.pool().getBufferCount(); }));
        EXPECT_TRUE(sender.addEvent(good, -1, EventArguments::none()));
    }
    // Each case contributes exactly one record, that of its good provider; the declined event
    // sends none either.
    ASSERT_TRUE(road.waitForRecords(cases.size()));
    for (const EventRecord& record : road.records()) {
        EXPECT_EQ(90, record.type);
        // The explicit length is needed because the first byte is zero, which would otherwise end
        // the text at once.
        EXPECT_EQ(std::string("\x00\x01\x02", 3), record.fields);
    }
    ASSERT_TRUE(
        eventroad::pollUntil([&] { return road.pool().getFreeCount() == road.pool().getBufferCount(); }));
    // Type 90 is not a path start, so none of the failures may turn up in the other counter.
    EXPECT_EQ(0, sender.takeSkippedPathStartCount());
}

// Writes count bytes (after the record head) of a given type.
class LongRecordProvider : public EventProvider {
public:
    LongRecordProvider(int32_t type, uint32_t bytes) : m_type(type), m_bytes(bytes) {}
    int32_t getEventType() const override { return m_type; }
    bool write(EventSender&, EventBuffer* head, int32_t, const EventArguments&) override {
        // Written in pieces of up to 64 KiB from one shared text, so that a record of 16 MB needs
        // no second copy of that size. The last piece is whatever is left.
        static const std::string kChunk(65536, 'x');
        for (uint32_t left = m_bytes; left > 0;) {
            const uint32_t n = left < kChunk.size() ? left : static_cast<uint32_t>(kChunk.size());
            head->putBytes(kChunk.data(), n);
            left -= n;
        }
        return true;
    }

private:
    int32_t m_type;
    uint32_t m_bytes;
};

// A record too long for its length field (over 0xFFFFFF bytes) is discarded at commit and reported in the
// next ping like every other discarded record: a path start as a skipped path start, the others as skipped
// events.
TEST(EventSenderTest, ARecordTooLongToSealIsReportedAsSkipped) {
    SenderSettings settings;
    // 300 blocks of 65536 bytes hold 19660800 bytes, more than the longest record of 16777215. A
    // refusal below therefore comes from the length and not from a dry pool.
    settings.options = {"buffers=300"};
    settings.bufferSize = 65536;
    SenderRoad<> road(settings);
    road.connect();
    EventSender& sender = road.sender();
    // The limit includes the 4 bytes of the head, so this provider makes the whole record exactly
    // one byte too long, and the one named longest makes it just fit.
    const uint32_t tooLong = EventBuffer::kMaxRecordLength + 1 - 4;
    LongRecordProvider event(90, tooLong);
    // Type 39 is a path start; the same length under this type has to land in the other counter.
    LongRecordProvider pathStart(39, tooLong);
    LongRecordProvider longest(90, EventBuffer::kMaxRecordLength - 4);
    auto allFree = [&] { return road.pool().getFreeCount() == road.pool().getBufferCount(); };
    EXPECT_FALSE(sender.addEvent(event, -1, EventArguments::none()));
    EXPECT_EQ(1, sender.takeSkippedEventCount());
    EXPECT_EQ(0, sender.takeSkippedPathStartCount());
    // A record of this size needs at least 256 of the 300 blocks, so the next one can only be
    // written after the previous chain has come back in full.
    ASSERT_TRUE(eventroad::pollUntil(allFree));
    EXPECT_FALSE(sender.addEvent(pathStart, -1, EventArguments::none()));
    EXPECT_EQ(0, sender.takeSkippedEventCount());
    EXPECT_EQ(1, sender.takeSkippedPathStartCount());
    // The pool counts both discarded records as oversized, whichever of the sender's counters they
    // went into.
    EXPECT_EQ(2u, road.pool().getCounts().m_oversized);
    ASSERT_TRUE(eventroad::pollUntil(allFree));
    EXPECT_TRUE(sender.addEvent(longest, -1, EventArguments::none()));
    EXPECT_EQ(0, sender.takeSkippedEventCount());
    // The record's bytes first (a count), so that the stream is decoded only once they are nearly all there,
    // not again for every piece that arrives.
    auto channel = road.collector().waitForChannelOfType(agent::Client::kEventSender);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(channel->waitForBytes(EventBuffer::kMaxRecordLength, 120000));
    ASSERT_TRUE(road.waitForRecords(1, false, 0, 60000));
    EXPECT_EQ(EventBuffer::kMaxRecordLength, road.records()[0].length);
}

TEST(EventSenderTest, AnEndPathThatFindsNoBlockIsReportedByTheNextPing) {
    SenderRoad<> road;
    road.connect();
    EventSender& sender = road.sender();
    std::vector<EventBuffer*> held;
    // Takes blocks until the pool has none left, so that the sends below fail at their first
    // request.
    while (EventBuffer* block = road.pool().requestBuffer(EventBuffer::kChainRequest)) {
        held.push_back(block);
    }
    // A lost end of path is remembered by its first two numbers, here 7 and 3, and also counted as
    // a skipped event.
    EXPECT_FALSE(sender.addEndPathEvent(-1, 7, 3, 0));
    EXPECT_FALSE(sender.addEndPathEvent(-1, 9, 1, 0));
    // Lost path starts are only counted, with no entry in the list of skipped paths.
    EXPECT_FALSE(sender.sendStartRootPathBasic(-1, 1, nullptr, 0, 0, nullptr, 1));
    EXPECT_FALSE(sender.sendStartPath(-1, sev::StartPathArguments()));
    // The ping needs a block itself, so everything held is given back first.
    for (EventBuffer* block : held) {
        road.pool().revertBuffer(block);
    }
    ASSERT_TRUE(
        eventroad::pollUntil([&] { return road.pool().getFreeCount() == road.pool().getBufferCount(); }));

    sev::PingEventProvider ping(&road.agent().agent());
    ping.run(nullptr, &sender);
    ASSERT_TRUE(road.waitForRecords(1));
    const EventRecord record = road.records()[0];
    EXPECT_EQ(29, record.type);
    EventFieldReader reader(record);
    // The leading int64 is not compared; it is read only to reach the counters.
    reader.int64();
    EXPECT_EQ(2, reader.int32());  // the two end events
    EXPECT_EQ(2, reader.int32());  // the two path starts
    // Each lost path is a marker byte 1 and two int32, 9 bytes, and a single 0 ends the list: 9 +
    // 9 + 1 = 19 bytes, in the order of the losses.
    EXPECT_EQ(WireWriter().int8(1).int32(7).int32(3).int8(1).int32(9).int32(1).int8(0).bytes(),
              reader.raw(19));
    EXPECT_TRUE(reader.atEnd());
    // A ping that was written takes its report with it, so the following one does not repeat the
    // same losses.
    EXPECT_EQ(0, sender.getSkippedEventsBuffer().size());
    EXPECT_EQ(0, sender.takeSkippedEventCount());
}

TEST(EventSenderTest, APathStartRefusedForSaturationCountsAsASkippedPathStart) {
    SenderSettings settings;
    settings.options = {"buffers=10"};
    SenderRoad<> road(settings);
    EventSender& sender = road.sender();
    std::vector<EventBuffer*> held;
    // Above the threshold (80 % of 10 blocks) path starts are refused while other events still get blocks.
    for (int i = 0; i < 9; ++i) {
        // Holding 9 of 10 blocks passes the threshold of 8 but leaves one free, so the refusal
        // below is due to saturation and not to an empty pool. The road stays unconnected, as
        // nothing here is meant to be sent.
        held.push_back(road.pool().requestBuffer(EventBuffer::kChainRequest));
    }
    EXPECT_FALSE(sender.sendStartRootPathBasic(-1, 1, nullptr, 0, 0, nullptr, 1));
    // The same type of loss as with a dry pool: counted once, and as a path start rather than as
    // an event.
    EXPECT_EQ(1, sender.takeSkippedPathStartCount());
    EXPECT_EQ(0, sender.takeSkippedEventCount());
    for (EventBuffer* block : held) {
        road.pool().revertBuffer(block);
    }
}

TEST(EventSenderTest, APingThatCannotBeCompletedGivesBackWhatItTook) {
    SenderSettings settings;
    settings.options = {"buffers=8"};
    SenderRoad<> road(settings);
    road.connect();
    EventSender& sender = road.sender();
    // The second number differs from the first by 100, so that the later comparison notices
    // swapped values as well as a changed order.
    for (int32_t i = 0; i < 30; ++i) {
        sender.getSkippedEventsBuffer().add(i, i + 100);
    }
    // The type decides the counter: 40 adds to the skipped events, 39, a path start, to the
    // skipped path starts.
    sender.incrementSkippedEvents(40);
    sender.incrementSkippedEvents(39);
    std::vector<EventBuffer*> held;
    for (int i = 0; i < 7; ++i) {  // one block left: 30 paths of 9 bytes need three
        held.push_back(road.pool().requestBuffer(EventBuffer::kChainRequest));
    }
    sev::PingEventProvider ping(&road.agent().agent());
    EXPECT_FALSE(sender.addEvent(ping, -1, EventArguments::none()));
    // The ping had begun to write when it ran out of blocks. Whatever it had taken from the list
    // must be back, or these paths would never be reported.
    EXPECT_EQ(30, sender.getSkippedEventsBuffer().size());
    for (EventBuffer* block : held) {
        road.pool().revertBuffer(block);
    }
    ASSERT_TRUE(
        eventroad::pollUntil([&] { return road.pool().getFreeCount() == road.pool().getBufferCount(); }));
    // The next ping reports everything, the failed ping itself included.
    ping.run(nullptr, &sender);
    ASSERT_TRUE(road.waitForRecords(1));
    const EventRecord record = road.records()[0];
    EXPECT_EQ(29, record.type);
    EventFieldReader reader(record);
    reader.int64();
    // One from the increment with type 40 and one for the failed ping itself.
    EXPECT_EQ(2, reader.int32());
    // The one increment with type 39; the failed ping leaves this counter alone.
    EXPECT_EQ(1, reader.int32());
    // The paths come out in the order they were added, so giving them back after the failure has
    // not reordered them.
    for (int32_t i = 0; i < 30; ++i) {
        ASSERT_EQ(1, reader.int8());
        EXPECT_EQ(i, reader.int32());
        EXPECT_EQ(i + 100, reader.int32());
    }
    EXPECT_EQ(0, reader.int8());
    EXPECT_TRUE(reader.atEnd());
    // Once written, the ping is neither marked as queued nor left in the sender's queue.
    EXPECT_FALSE(ping.isQueued());
    EXPECT_EQ(0, sender.getQueuedEventCount());
    EXPECT_EQ(0, sender.getSkippedEventsBuffer().size());
}

// ---- the queue

TEST(EventSenderTest, QueuedEventsAreWrittenNewestFirstWhenBlocksAreFreed) {
    SenderRoad<> road;
    road.connect();
    EventSender& sender = road.sender();
    std::vector<EventBuffer*> held;
    // The pool has to be dry before anything is queued, so that the events wait until this test
    // frees a block.
    while (EventBuffer* block = road.pool().requestBuffer(EventBuffer::kChainRequest)) {
        held.push_back(block);
    }
    sev::UnregisterSubAgentEventProvider first;
    sev::EventSenderEOFEventProvider second;
    sender.queueEvent(&first, -1);
    sender.queueEvent(&second, -1);
    // Giving back a single block is enough to have a queued event written; no further call to the
    // sender is made.
    road.pool().revertBuffer(held.back());
    held.pop_back();
    ASSERT_TRUE(road.waitForRecords(1));
    road.pool().revertBuffer(held.back());
    held.pop_back();
    ASSERT_TRUE(road.waitForRecords(2));
    const std::vector<EventRecord> records = road.records();
    // 64 is the second event queued, 77 the first: the queue gives up the newest entry before
    // older ones.
    EXPECT_EQ(64, records[0].type);
    EXPECT_EQ(77, records[1].type);
    for (EventBuffer* block : held) {
        road.pool().revertBuffer(block);
    }
}

TEST(EventSenderTest, DuringShutdownAQueuedEventIsDroppedAndTheBlockHandedBack) {
    SenderRoad<> road;
    EventSender& sender = road.sender();
    // The sender was never connected; shutdown has to work in that state too and switches the
    // queue to dropping.
    sender.shutdown();
    sev::EventSenderEOFEventProvider eof;
    sender.queueEvent(&eof, -1);
    EventBuffer* block = road.pool().requestBuffer(EventBuffer::kChainRequest);
    ASSERT_NE(nullptr, block);
    // False tells the caller that the block was not used and is still its own to give back.
    EXPECT_FALSE(sender.sendQueuedEvent(block));
    EXPECT_EQ(0, sender.getQueuedEventCount());
    // Nothing was written into the block, so it can be reverted as it is.
    EXPECT_EQ(0u, block->used());
    // With the queue empty the answer is the same, and the block again stays with the caller.
    EXPECT_FALSE(sender.sendQueuedEvent(block));
    road.pool().revertBuffer(block);
}

}  // namespace

namespace {

TEST(EventSenderTest, TheBaseAgentMakesAPlainSenderOfItsConfiguration) {
    SenderSettings settings;
    settings.options = {"buffers=12"};
    SenderRoad<> road(settings);
    // The caller owns the sender that createEventSender returns, apart from the one the road keeps
    // for itself.
    std::unique_ptr<EventSender> made(road.agent()->createEventSender());
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(agent::Client::kEventSender, made->getClientType());
    // The number of blocks comes from the agent option buffers=12.
    EXPECT_EQ(12u, made->getBufferManager()->getBufferCount());
    EXPECT_EQ(&road.agent().configuration(), made->getConfiguration());
    // Making a sender does not start its threads.
    EXPECT_FALSE(made->areThreadsStarted());
}

}  // namespace

namespace {

TEST(EventSenderTest, TheSharedSenderWritesMethodIdAndSamplingRecords) {
    SenderRoad<technology::shared::SharedEventSender> road;
    road.connect();
    technology::shared::SharedEventSender& sender = road.sender();
    // Frames are written in a variable number of bytes after a zigzag step that maps 0, -1, 1 to
    // 0, 1, 2. So 0 and -1 become 00 and 01, 64 becomes 128 and is sent as 80 01, and 1 << 20
    // becomes 1 << 21, sent as 80 80 80 01.
    const int32_t frames[] = {0, -1, 64, 1 << 20};
    ASSERT_TRUE(sender.sendMethodId(-1, 7, 9, "run", "()V", "Lcom/x/A;"));
    ASSERT_TRUE(sender.sendMethodId(-1, -1, 0, "", "", ""));
    ASSERT_TRUE(sender.sendSampling(-1, 11, 2, 12, 3, 4, frames));
    // A count of 0 is valid: the record ends after the count and the frames passed along are
    // ignored.
    ASSERT_TRUE(sender.sendSampling(-1, 11, 2, 12, 3, 0, frames));
    // The ambient record ends in one more number in the same coding: -2 becomes 3. The second
    // argument, -1, takes one byte and arrives as 0xff.
    ASSERT_TRUE(sender.sendAmbientSampling(-1, 13, -1, 14, 0, 1, frames, -2));
    ASSERT_TRUE(road.waitForRecords(5));
    const std::vector<EventRecord> records = road.records();
    const std::vector<std::pair<int, std::string>> expected = {
        {66,
         WireWriter().int32(7).int32(9).text(1209, "run").text(1209, "()V").text(1209, "Lcom/x/A;").bytes()},
        {66, WireWriter().int32(-1).int32(0).text(1209, "").text(1209, "").text(1209, "").bytes()},
        {65, WireWriter().int32(11).int8(2).int64(12).int16(3).int16(4).bytes() +
                 std::string("\x00\x01\x80\x01", 4) + std::string("\x80\x80\x80\x01", 4)},
        {65, WireWriter().int32(11).int8(2).int64(12).int16(3).int16(0).bytes()},
        {70, WireWriter().int32(13).int8(0xff).int64(14).int16(0).int16(1).int8(0).int8(3).bytes()},
    };
    ASSERT_EQ(expected.size(), records.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, records[i].type) << i;
        EXPECT_EQ(testsupport::hexBytes(expected[i].second), testsupport::hexBytes(records[i].fields)) << i;
    }
    // A malformed UTF-8 name fails the record, not the stream.
    EXPECT_FALSE(sender.sendMethodId(-1, 1, 0, "\xff", "", ""));
    EXPECT_EQ(1, sender.takeSkippedEventCount());
}

}  // namespace

namespace {

// A lost path's 9 bytes never straddle two blocks: with fewer than 10 bytes left the ping chains a block.
TEST(EventSenderTest, APingKeepsEachLostPathInOneBlock) {
    SenderRoad<> road;
    EventSender& sender = road.sender();
    for (int32_t i = 1; i <= 3; ++i) {
        sender.getSkippedEventsBuffer().add(i, i);
    }
    // The ping's head is prepared by hand and never committed, so its blocks can be looked at
    // directly and no connection is needed.
    EventBuffer* head = road.pool().requestBuffer(29);
    ASSERT_NE(nullptr, head);
    ASSERT_EQ(96u, road.pool().getBufferSize());
    head->putInt(29);
    // Type and filler take 4 + 67 = 71 bytes. The ping then adds an int64 and two int32, 16 bytes,
    // which makes 87 of 96 and leaves exactly 9: enough for one path, but below the limit of 10.
    // This is the boundary case.
    for (int i = 0; i < 67; ++i) {
        head->put(0);
    }
    sev::PingEventProvider ping(&road.agent().agent());
    ASSERT_TRUE(ping.write(sender, head, -1, EventArguments::none()));
    EXPECT_EQ(87u, head->used());  // 9 bytes left unused
    EventBuffer* next = head->next();
    ASSERT_NE(nullptr, next);
    // One further block is enough, since three paths and the closing 0 take 3 * 9 + 1 = 28 bytes.
    EXPECT_EQ(nullptr, next->next());
    EXPECT_EQ(WireWriter()
                  .int8(1)
                  .int32(1)
                  .int32(1)
                  .int8(1)
                  .int32(2)
                  .int32(2)
                  .int8(1)
                  .int32(3)
                  .int32(3)
                  .int8(0)
                  .bytes(),
              std::string(reinterpret_cast<const char*>(next->data()), next->used()));
    road.pool().revertBuffer(head);
}

}  // namespace
