/*
 * Drives the heap dump channel from its writers to the decoded stream: a MemDumpClient connects to
 * the test's Collector, writes records, and the received bytes are decoded back into text lines
 * that are compared with the expected ones. One table of writer calls feeds several tests, which
 * run it over different id widths, through a spool, with dump data switched off and without a
 * connection. Other tests cover what a writer answers on bad input or a lost channel, and when
 * buffered bytes are flushed. The last two tests use no client: they feed hand-built bytes to the
 * decoder and to the sequence check.
 */
#include "technology/shared/heap/MemDumpClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/shared/heap/HeapDumpSpool.h"
#include "util/Log.h"
#include "util/SocketConnection.h"

using agent::Client;
using dumptest::consoleOf;
using dumptest::DumpAgent;
using dumptest::kInt32Ids;
using dumptest::kInt64Ids;
using technology::shared::heap::HeapDumpSpool;
using technology::shared::heap::MemDumpClient;
using testsupport::DumpStream;
using testsupport::WireWriter;

namespace {

// Registered during static initialization because googletest wants its environments before the
// tests are run. The framework takes ownership of the object and deletes it, so nothing here may
// delete it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Two UTF-16 units, shared by the string rows and by the broken string cases. The zero-length row
// passes this pointer too, so a null pointer plays no part in its result.
const std::u16string kHi = u"hi";

// One record writer with the line the Collector decodes from it and the record's size: fixed bytes plus one
// id width per id. line64 differs from line only where an id does not survive the int32 width.
struct WriterRow {
    const char* name;
    std::function<int(MemDumpClient&)> write;
    // The whole decoded line for int32 ids, and for int64 ids as well when line64 is empty. It is
    // compared for equality, so a change in the decoder's wording has to be repeated here.
    std::string line;
    // Counts everything except the ids. Each text costs 6 bytes of header plus its characters: the
    // "class" row has 2 + 6 + 16, where 16 is the length of "Ljava/util/List;". A change to a
    // row's text must change this number too.
    size_t fixedBytes;
    // Multiplied by 4 or 8 for the expected size. The "object" row has 5 fixed bytes and 2 ids, so
    // it takes 13 bytes with int32 ids and 21 with int64 ids.
    size_t ids;
    // Empty means that line holds for both widths. It is filled for class id 0x100000005, which is
    // 4294967301 in 64 bits but keeps only its low half, 5, in 32 bits.
    std::string line64;
};

// The order of the rows is part of the contract: tests compare record i with row i, and one test
// picks the "string" row by its position 13. Several values sit on an edge on purpose. Reference
// index 40000 is capped at 32767, the char value 0x1234ffff keeps only its low 16 bits and reads
// back as -1, and the float value 0x3fc00000 comes back as the integer 1069547520, so its bit
// pattern travels unconverted.
const std::vector<WriterRow>& writerRows() {
    // A finished record for the raw bytes row: code 5 and an int32 of 42 make the 5 bytes passed
    // to sendBytes. Its static lifetime lets the lambda in that row use it without a capture and
    // keeps data() valid for later calls.
    static const std::string statistics = WireWriter().int8(5).int32(42).bytes();
    static const std::vector<WriterRow> rows = {
        {"start", [](MemDumpClient& c) { return c.sendStartDump(34, 123456789012LL, -1); },
         "start kind=34 time=123456789012 objects=-1", 14, 0, ""},
        {"statistics", [](MemDumpClient& c) { return c.sendStatisticsUpdate(777); }, "statistics objects=777",
         5, 0, ""},
        {"class", [](MemDumpClient& c) { return c.sendClassDumpType(0x101, 1, 0x202, "Ljava/util/List;"); },
         "class id=257 loader=514 interface=1 signature=Ljava/util/List;", 2 + 6 + 16, 2, ""},
        {"class without loader", [](MemDumpClient& c) { return c.sendClassDumpType(0x102, 0, 0, "---"); },
         "class id=258 loader=0 interface=0 signature=---", 2 + 6 + 3, 2, ""},
        {"field", [](MemDumpClient& c) { return c.sendClassDumpType2(0x101, 3, "size", "I", "-", 0x12); },
         "field class=257 index=3 name=size signature=I generic=- modifiers=18", 9 + 10 + 7 + 7, 1, ""},
        {"object", [](MemDumpClient& c) { return c.sendObjectDumpType(0x101, 0x303, 24); },
         "object class=257 id=771 size=24", 5, 2, ""},
        {"object with wide ids", [](MemDumpClient& c) { return c.sendObjectDumpType(0x100000005LL, -1, 16); },
         "object class=5 id=-1 size=16", 5, 2, "object class=4294967301 id=-1 size=16"},
        {"object array (int32 ids, sign-extended)",
         [](MemDumpClient& c) { return c.sendObjectArrayDumpType(-5, 0x404, 10); },
         "objectArray class=-5 id=1028 size=10", 5, 2, ""},
        {"reference index capped",
         [](MemDumpClient& c) { return c.sendObjectReference(3, 0x303, 0x404, 40000); },
         "reference kind=3 referenced=771 referrer=1028 index=32767", 4, 2, ""},
        {"reference out of an array",
         [](MemDumpClient& c) { return c.sendObjectReference(0, 0x303, 0x404, -1); },
         "reference kind=0 referenced=771 referrer=1028 index=-1", 4, 2, ""},
        {"heap root", [](MemDumpClient& c) { return c.sendPrimitiveArrayDumpType(1, 0x505); },
         "root kind=1 id=1285", 2, 1, ""},
        {"stack root", [](MemDumpClient& c) { return c.sendPrimitiveArrayDumpType2(2, 0x505, 0x606); },
         "stackRoot kind=2 id=1285 thread=1542", 2, 2, ""},
        {"primitive array", [](MemDumpClient& c) { return c.sendPrimitiveArrayDumpType3(0x707, 32, "[C"); },
         "primitiveArray id=1799 bytes=32 type=[C", 5 + 8, 1, ""},
        {"string",
         [](MemDumpClient& c) {
             // The length counts UTF-16 units, not bytes, so 2 units add the 4 bytes that this row
             // lists on top of its 5 fixed ones.
             return c.sendStringValue(0x808, 2, reinterpret_cast<const uint16_t*>(kHi.data()));
         },
         "string id=2056 length=2", 5 + 4, 1, ""},
        {"empty string",
         [](MemDumpClient& c) {
             // Length 0 is a valid string, not an error: the record is still written, with its id
             // and a length of 0 and no characters behind it.
             return c.sendStringValue(0x809, 0, reinterpret_cast<const uint16_t*>(kHi.data()));
         },
         "string id=2057 length=0", 5, 1, ""},
        {"histogram", [](MemDumpClient& c) { return c.sendSimpleHeapdumpRecord("[B", 1LL << 40, 9); },
         "histogram signature=[B size=1099511627776 count=9", 13 + 8, 0, ""},
        {"boolean field value", [](MemDumpClient& c) { return c.sendPrimitiveFieldValue(2, 0x909, 3, 1, 1); },
         "fieldValue kind=2 id=2313 index=3 type=1 value=1", 5 + 1, 1, ""},
        {"char field value",
         [](MemDumpClient& c) { return c.sendPrimitiveFieldValue(2, 0x909, 4, 3, 0x1234ffff); },
         "fieldValue kind=2 id=2313 index=4 type=3 value=-1", 5 + 2, 1, ""},
        {"float field value",
         [](MemDumpClient& c) { return c.sendPrimitiveFieldValue(2, 0x909, -1, 7, 0x3fc00000); },
         "fieldValue kind=2 id=2313 index=-1 type=7 value=1069547520", 5 + 4, 1, ""},
        {"long field value",
         [](MemDumpClient& c) { return c.sendPrimitiveFieldValue(2, 0x909, 5, 6, -0x0102030405060708LL); },
         "fieldValue kind=2 id=2313 index=5 type=6 value=-72623859790382856", 5 + 8, 1, ""},
        {"raw bytes", [](MemDumpClient& c) { return c.sendBytes(statistics.data(), 5); },
         "statistics objects=42", 5, 0, ""},
        {"abort", [](MemDumpClient& c) { return c.sendAbortDump(6); }, "abort code=6", 5, 0, ""},
        {"end", [](MemDumpClient& c) { return c.sendEndDump(1, 2, 3, 4, -1); },
         "end time=1 max=2 total=3 free=4 process=-1", 41, 0, ""},
    };
    return rows;
}

// The line of a log entry that contains text ("" when none).
std::string lineWith(const std::string& console, const std::string& text) {
    // Only the first occurrence counts, so a caller that expects a repeated message has to capture
    // the log separately for each call.
    const size_t at = console.find(text);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t begin = console.rfind('\n', at);
    const size_t end = console.find('\n', at);
    // The newlines on both sides are left out, and a missing one means the start or the end of the
    // text. For "a\nbc\n" and the text "c" the match is at 3, begin is 1 and end is 4, so
    // substr(2, 2) gives "bc".
    return console.substr(
        begin == std::string::npos ? 0 : begin + 1,
        end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// A channel whose agent type can change between records.
class SwitchingTypeClient : public MemDumpClient {
public:
    SwitchingTypeClient(DumpAgent& agent, int32_t type)
        : MemDumpClient(&agent.agent(), &agent.configuration()), m_type(type) {}
    // Answers the current m_type at each call, so a client that asked again for each record would
    // notice the change in the middle of the stream.
    int32_t getAgentType() override { return m_type; }
    int32_t m_type;
};

class MemDumpClientTest : public dumptest::DumpChannelTest {
protected:
    // Runs body on a connected channel of an agent of the type, closes the channel and decodes its stream.
    DumpStream dump(int32_t agentType, const std::function<void(MemDumpClient&)>& body) {
        DumpAgent agent(m_collector, m_dir, agentType);
        auto client = std::make_unique<MemDumpClient>(&agent.agent(), &agent.configuration());
        EXPECT_EQ(0, client->connect(Client::kReasonRegister)) << client->getLastError().what();
        body(*client);
        // Destroying the client is what closes the channel here. It must come before
        // closedChannel, which would otherwise wait for a close that has not happened.
        client.reset();
        // The index selects the channel of this call: the first dump of a test reads channel 0,
        // the second channel 1. Without the increment the second call would decode the first dump
        // again.
        auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump, m_dumps++);
        EXPECT_EQ(agentType, channel->handshake().agentType);
        return testsupport::readHeapDump(*channel);
    }

    // Counts the calls of dump only. A test that also opens a heap dump channel by hand would
    // shift the numbering.
    size_t m_dumps = 0;
};

TEST_F(MemDumpClientTest, EveryRecordReachesTheCollectorInTheIdWidthOfTheAgentType) {
    for (const int32_t type : {kInt32Ids, kInt64Ids}) {
        SCOPED_TRACE("agent type " + std::to_string(type));
        // Must match the width that the agent type stands for, since the expected size of each
        // record is computed from it.
        const size_t width = type == kInt32Ids ? 4 : 8;
        const DumpStream stream = dump(type, [](MemDumpClient& client) {
            for (const WriterRow& row : writerRows()) {
                EXPECT_EQ(0, row.write(client)) << row.name;
            }
        });
        EXPECT_FALSE(stream.truncated);
        EXPECT_EQ("", stream.error);
        // Fatal on purpose: the loop below indexes stream.records by row and would run past its
        // end if a record were missing.
        ASSERT_EQ(writerRows().size(), stream.records.size());
        for (size_t i = 0; i < writerRows().size(); ++i) {
            const WriterRow& row = writerRows()[i];
            SCOPED_TRACE(row.name);
            const std::string& expected = type == kInt64Ids && !row.line64.empty() ? row.line64 : row.line;
            EXPECT_EQ(expected, stream.records[i].line);
            // The size check catches what the text cannot show, such as an id written in the wrong
            // width or an extra byte. "stack root" has 2 fixed bytes and 2 ids, which makes 10
            // bytes for int32 ids and 18 for int64 ids.
            EXPECT_EQ(row.fixedBytes + row.ids * width, stream.records[i].bytes);
        }
        // Record 13 is the "string" row. Its line shows only the length, so the characters are
        // compared here; a row inserted before it requires a new index.
        EXPECT_EQ(kHi, stream.records[13].units);
    }
}

TEST_F(MemDumpClientTest, RecordsIntoASpoolReachTheCollectorOnlyWhenItIsSentAndByteForByte) {
    DumpAgent agent(m_collector, m_dir, kInt64Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    // The channel is fetched while it is still open, because the test has to look at what has
    // arrived before the spool is sent.
    auto channel = m_collector.waitForChannelOfType(Client::kHeapDump);
    ASSERT_NE(nullptr, channel);
    ASSERT_TRUE(channel->waitForHandshake());
    HeapDumpSpool::Limits limits;
    // A small memory part, so that the records go on into the file.
    limits.m_memoryBytes = 100;
    limits.m_directory = m_dir.path();
    HeapDumpSpool spool(limits);
    ASSERT_EQ(0, spool.open());
    // From here on the writers put their records into the spool and still answer 0, although
    // nothing reaches the Collector.
    client.setSpool(&spool);
    for (int round = 0; round < 50; ++round) {
        for (const WriterRow& row : writerRows()) {
            EXPECT_EQ(0, row.write(client)) << row.name;
        }
    }
    EXPECT_EQ(0u, channel->receivedAfterHandshake().size()) << "nothing went to the socket while spooling";
    // Detaches the spool before its content is sent, so the client no longer writes into it. The
    // spool is declared after the client and therefore destroyed first, which is another reason
    // not to leave it attached.
    client.setSpool(nullptr);
    EXPECT_EQ(0, client.sendSpool(spool));
    // Shows that the 100 bytes of memory did overflow into the file, so the comparison below
    // covers both parts of the spool and the passage between them.
    EXPECT_GT(spool.getFileBytes(), 0);
    client.logOff(false);
    ASSERT_TRUE(channel->waitForClosed());
    const DumpStream stream = testsupport::readHeapDump(*channel);
    EXPECT_EQ("", stream.error);
    ASSERT_EQ(50 * writerRows().size(), stream.records.size());
    for (size_t i = 0; i < stream.records.size(); ++i) {
        // The stream repeats the table 50 times, so the remainder finds the row: with 23 rows,
        // record 23 is row 0 of the second round. A lost or doubled record would shift every line
        // after it.
        const WriterRow& row = writerRows()[i % writerRows().size()];
        EXPECT_EQ(row.line64.empty() ? row.line : row.line64, stream.records[i].line) << i;
    }
}

TEST_F(MemDumpClientTest, ARecordTheSpoolCannotTakeAnswersItsFailureAndLeavesTheSocketAlone) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    HeapDumpSpool::Limits limits;
    limits.m_memoryBytes = 64;
    // Leaves no room in a file, so the 64 bytes of memory are all that the spool can take.
    limits.m_fileBytes = 0;
    HeapDumpSpool spool(limits);
    ASSERT_EQ(0, spool.open());
    client.setSpool(&spool);
    // The framing buffer takes records until it spills into the spool, whose memory part is too small.
    int status = 0;
    // The upper bound only ends the loop if the failure never comes. How many records fit before
    // the first spill depends on the size of the framing buffer, so the test does not fix their
    // number.
    for (int i = 0; i < 100000 && status == 0; ++i) {
        status = client.sendObjectDumpType(1, i, 16);
    }
    EXPECT_EQ(HeapDumpSpool::kStatusFull, status);
    EXPECT_EQ(HeapDumpSpool::kStatusFull, client.sendAbortDump(2)) << "the spool stays failed";
    EXPECT_TRUE(client.isConnected());
    client.setSpool(nullptr);
    // With the spool detached the same call succeeds on the socket, so the failure belonged to the
    // spool and not to the channel.
    EXPECT_EQ(0, client.sendAbortDump(2));
    client.logOff(false);
    auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump);
    // The abort is the only record in the stream: none of the object records written before the
    // failure were carried over to the socket.
    EXPECT_EQ(std::vector<std::string>{"abort code=2"}, testsupport::readHeapDump(*channel).lines());
}

TEST_F(MemDumpClientTest, OtherAgentTypesWriteNoIds) {
    // For this agent type the writers still take ids as arguments but leave them out of the
    // record, so the decoded lines have no id, class, loader or thread.
    const DumpStream stream = dump(agent::BaseAgent::kNativeAgent, [](MemDumpClient& client) {
        EXPECT_EQ(0, client.sendClassDumpType(7, 0, 8, "---"));
        EXPECT_EQ(0, client.sendObjectDumpType(7, 9, 8));
        EXPECT_EQ(0, client.sendPrimitiveArrayDumpType2(1, 9, 10));
        EXPECT_EQ(0, client.sendAbortDump(1));
    });
    EXPECT_EQ((std::vector<std::string>{"class interface=0 signature=---", "object size=8",
                                        "stackRoot kind=1", "abort code=1"}),
              stream.lines());
    ASSERT_EQ(4u, stream.records.size());
    // Adds up to 11 bytes: code, flag, 6 bytes of text header and the 3 characters of "---". With
    // int32 ids the same call would take 19.
    EXPECT_EQ(1u + 1u + 6u + 3u, stream.records[0].bytes) << "code byte, interface flag byte and text only";
}

TEST_F(MemDumpClientTest, TheIdWidthIsDecidedOncePerChannel) {
    DumpAgent agent(m_collector, m_dir);
    SwitchingTypeClient client(agent, kInt32Ids);
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    EXPECT_EQ(0, client.sendObjectDumpType(1, 2, 3));
    // Changed after the first record, when the width is already settled. An object record would
    // grow from 13 to 21 bytes if the client switched, and the reader would lose its place in the
    // stream.
    client.m_type = kInt64Ids;
    EXPECT_EQ(0, client.sendObjectDumpType(4, 5, 6));
    // A record behind the critical one shows that the reader is still aligned: a wrong width
    // before it would garble this line as well.
    EXPECT_EQ(0, client.sendEndDump(0, 0, 0, 0, 0));
    client.logOff(false);
    auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump);
    const DumpStream stream = testsupport::readHeapDump(*channel);
    EXPECT_EQ((std::vector<std::string>{"object class=1 id=2 size=3", "object class=4 id=5 size=6",
                                        "end time=0 max=0 total=0 free=0 process=0"}),
              stream.lines());
}

// A broken string counts as handled: the writer answers 0, so the caller goes on with its dump,
// and the log line is the only trace. The cases run twice, first without a connection to look at
// the log and then on a connected channel to show that no byte is written.
TEST_F(MemDumpClientTest, ABrokenStringValueIsSkippedWithItsLogLine) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    // The pointers 500 and 999 are made up and must never be read, so the writer has to refuse
    // them by their value alone. The log shows them as eight hex digits: 500 is 000001f4 and 999
    // is 000003e7.
    const struct {
        const char* name;
        int32_t length;
        const uint16_t* chars;
        const char* logged;
        int32_t level;
    } cases[] = {
        {"negative length", -3, reinterpret_cast<const uint16_t*>(kHi.data()),
         "Error sending String value, invalid length provided by VM: -3", util::Log::kWarning},
        {"null pointer", 2, nullptr, "Error sending String value, NULL - String reported by VM",
         util::Log::kWarning},
        {"pointer 500", 2, reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(500)),
         "Got a likely invalid pointer while sending string-value: 000001f4, string-length: 2, ignoring "
         "string",
         util::Log::kSevere},
        {"pointer 999", 4, reinterpret_cast<const uint16_t*>(static_cast<uintptr_t>(999)),
         "Got a likely invalid pointer while sending string-value: 000003e7, string-length: 4, ignoring "
         "string",
         util::Log::kSevere},
    };
    MemDumpClient client(&agent.agent(), &agent.configuration());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string console = consoleOf(agent.log(), [&] {
            // An unconnected writer otherwise answers 103. The 0 proves that the arguments are
            // checked before the connection.
            EXPECT_EQ(0, client.sendStringValue(1, c.length, c.chars)) << "before the connect: checked first";
        });
        const std::string line = lineWith(console, c.logged);
        EXPECT_NE("", line) << console;
        EXPECT_NE(std::string::npos, line.find(util::Log::getLevelName(c.level))) << line;
    }
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    for (const auto& c : cases) {
        EXPECT_EQ(0, client.sendStringValue(1, c.length, c.chars)) << c.name;
    }
    // Gives the stream one valid record, so the comparison shows that it is intact and that the
    // skipped strings left nothing in front of it.
    EXPECT_EQ(0, client.sendEndDump(0, 0, 0, 0, 0));
    client.logOff(false);
    auto channel = dumptest::closedChannel(m_collector, Client::kHeapDump);
    EXPECT_EQ(std::vector<std::string>{"end time=0 max=0 total=0 free=0 process=0"},
              testsupport::readHeapDump(*channel).lines())
        << "nothing of the broken strings was written";
}

TEST_F(MemDumpClientTest, AStringOverTheLimitIsCutTo65535Units) {
    std::u16string text(70000, u'a');
    for (size_t i = 0; i < text.size(); ++i) {
        // Runs from 0x0100 up to 0xfeff and starts over at i = 65024. Swapped bytes would turn the
        // first unit, 0x0100, into 0x0001 and fail the comparison of the units.
        text[i] = static_cast<char16_t>(0x100 + i % 0xfe00);  // high bytes too: the byte order shows
    }
    std::string console;
    const DumpStream stream = dump(kInt64Ids, [&](MemDumpClient& client) {
        // Stored in a variable outside the lambda, because the log line is checked only after dump
        // has returned.
        console = consoleOf(*client.getAgent()->getLog(), [&] {
            EXPECT_EQ(0, client.sendStringValue(42, 70000, reinterpret_cast<const uint16_t*>(text.data())));
        });
        EXPECT_EQ(0, client.sendEndDump(0, 0, 0, 0, 0));
    });
    ASSERT_EQ(2u, stream.records.size());
    EXPECT_EQ("string id=42 length=65535", stream.records[0].line);
    // The cut keeps the beginning, units 0 to 65534, and the length in the record is the shortened
    // one, so the reader finds the next record where it expects it.
    EXPECT_EQ(text.substr(0, 65535), stream.records[0].units);
    const std::string line = lineWith(console, "Truncating String value from length of 70000 to 65535");
    EXPECT_NE("", line) << console;
    EXPECT_NE(std::string::npos, line.find(util::Log::getLevelName(util::Log::kInfo))) << line;
}

TEST_F(MemDumpClientTest, WithoutDumpDataOnlyTheControlRecordsAreSent) {
    const DumpStream stream = dump(kInt32Ids, [](MemDumpClient& client) {
        // Set after the connect and still effective for the records that follow. The suppressed
        // writers answer 0 like the others, so their callers see no difference.
        client.getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative.set(true);
        for (const WriterRow& row : writerRows()) {
            EXPECT_EQ(0, row.write(client)) << row.name;
        }
    });
    EXPECT_EQ((std::vector<std::string>{"start kind=34 time=123456789012 objects=-1",
                                        "statistics objects=777", "statistics objects=42", "abort code=6",
                                        "end time=1 max=2 total=3 free=4 process=-1"}),
              stream.lines())
        << "start, statistics, raw bytes, abort and end only";
}

// The type decides the record's length: a record of an unknown type is refused before any of its bytes.
TEST_F(MemDumpClientTest, AFieldValueOfAnUnknownTypeWritesNothing) {
    const DumpStream stream = dump(kInt32Ids, [](MemDumpClient& client) {
        // Values on both sides of the valid types, of which 8 is accepted further down.
        for (int type : {0, 9, -1, 255}) {
            EXPECT_EQ(-1, client.sendPrimitiveFieldValue(1, 5, 2, type, 7)) << type;
            // An empty buffer shows that no part of the record was written before the refusal. A
            // code byte left behind would be taken for the start of the next record.
            EXPECT_EQ(0, client.getConnection().getBufferedLength()) << type;
        }
        EXPECT_EQ(0, client.sendPrimitiveFieldValue(1, 5, 2, 8, 7));
        EXPECT_EQ(0, client.sendAbortDump(1));
    });
    EXPECT_EQ((std::vector<std::string>{"fieldValue kind=1 id=5 index=2 type=8 value=7", "abort code=1"}),
              stream.lines());
}

TEST_F(MemDumpClientTest, RawBytesOfLengthZeroOrBelowSendNothing) {
    const DumpStream stream = dump(kInt32Ids, [](MemDumpClient& client) {
        // A complete record by hand: code 4, then the int32 1 with its high byte first, which
        // decodes as "abort code=1".
        const char bytes[] = {4, 0, 0, 0, 1};
        EXPECT_EQ(0, client.sendBytes(bytes, 0));
        // A negative length and a null pointer are errors and answer 22, while length 0 before
        // them is a valid request to do nothing. None of the three leaves anything in the buffer.
        EXPECT_EQ(22, client.sendBytes(bytes, -5));
        EXPECT_EQ(22, client.sendBytes(nullptr, 5));
        EXPECT_EQ(0, client.getConnection().getBufferedLength());
        EXPECT_EQ(0, client.sendBytes(bytes, 5));
    });
    EXPECT_EQ(std::vector<std::string>{"abort code=1"}, stream.lines());
}

TEST_F(MemDumpClientTest, ControlRecordsFlushAndLogObjectRecordsWaitInTheBuffer) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    std::string console =
        consoleOf(agent.log(), [&] { ASSERT_EQ(0, client.connect(Client::kReasonRegister)); });
    EXPECT_NE("", lineWith(console, "Memory dump channel connected successfully \n")) << console;
    auto channel = m_collector.waitForChannelOfType(Client::kHeapDump);
    ASSERT_TRUE(channel->waitForHandshake());

    console = consoleOf(agent.log(), [&] { EXPECT_EQ(0, client.sendStartDump(18, 5, 100)); });
    EXPECT_NE("", lineWith(console, "START_EVENT: Heap dump started successfully")) << console;
    // The Collector receives on its own schedule, so the test decodes the stream again and again
    // until the record is there. No further record was written, which proves that the start record
    // was flushed by itself.
    ASSERT_TRUE(m_collector.waitFor([&] { return testsupport::readHeapDump(*channel).records.size() == 1; }));

    EXPECT_EQ(0, client.sendObjectDumpType(1, 2, 3));
    // 13 is the object record alone: 5 fixed bytes and two int32 ids. It also shows that the start
    // record has left the buffer.
    EXPECT_EQ(13, client.getConnection().getBufferedLength()) << "an object record waits for the next flush";
    console = consoleOf(agent.log(), [&] { EXPECT_EQ(0, client.sendAbortDump(3)); });
    EXPECT_NE("", lineWith(console, "ABORT_EVENT: Heap dump aborted. Code 3")) << console;
    EXPECT_EQ(0, client.getConnection().getBufferedLength());
    // Three records now, because the flush of the abort also carried the waiting object record, in
    // the order of writing.
    ASSERT_TRUE(m_collector.waitFor([&] { return testsupport::readHeapDump(*channel).records.size() == 3; }));
    console = consoleOf(agent.log(), [&] { EXPECT_EQ(0, client.sendEndDump(0, 0, 0, 0, 0)); });
    EXPECT_NE("", lineWith(console, "END_EVENT: Heap dump ended successfully")) << console;
}

// A Collector that closed the channel: the next record that reaches the transport fails, although the
// kernel would still take its bytes, and every record after it answers 103; nothing reports success while
// the records go nowhere.
TEST_F(MemDumpClientTest, ARecordAfterTheCollectorClosedTheChannelFailsAtItsFlush) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    auto channel = m_collector.waitForChannelOfType(Client::kHeapDump);
    ASSERT_TRUE(channel->waitForHandshake());
    ASSERT_EQ(0, client.sendStartDump(34, 5, 0));
    ASSERT_TRUE(m_collector.waitFor([&] { return testsupport::readHeapDump(*channel).records.size() == 1; }));
    channel->close();
    ASSERT_TRUE(channel->waitForClosed());
    EXPECT_EQ(0, client.sendObjectDumpType(1, 2, 3)) << "buffered, not yet sent";
    std::string console;
    int status = 0;
    // The peer's end of the connection needs a moment to reach this side as a hang-up.
    ASSERT_TRUE(m_collector.waitFor([&] {
        console += consoleOf(agent.log(), [&] { status = client.sendStatisticsUpdate(1); });
        return status != 0;
    }));
    // The first failure carries its own status and log line. 103 is the answer only afterwards,
    // when the client already counts as unconnected.
    EXPECT_NE(103, status);
    EXPECT_NE("", lineWith(console, "the Collector closed the channel")) << console;
    EXPECT_EQ(103, client.sendEndDump(0, 0, 0, 0, 0));
}

TEST_F(MemDumpClientTest, TheSocketRunsWithoutNoDelayOnceConnected) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    ASSERT_EQ(0, client.connect(Client::kReasonRegister));
    // A value of 0 means that TCP_NODELAY is off, so the kernel may join small writes into larger
    // segments.
    EXPECT_EQ(0, dumptest::noDelayOf(client));
}

TEST_F(MemDumpClientTest, WithoutAConnectionEveryWriterAnswers103) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    MemDumpClient client(&agent.agent(), &agent.configuration());
    for (const WriterRow& row : writerRows()) {
        // Holds for raw bytes and control records too. The writers neither buffer for a later
        // connect nor open a channel themselves, which the two checks below confirm.
        EXPECT_EQ(103, row.write(client)) << row.name;
    }
    EXPECT_EQ(0, client.getConnection().getBufferedLength());
    EXPECT_EQ(0u, m_collector.channelCount());
}

TEST_F(MemDumpClientTest, AFailedConnectIsItsStatus) {
    DumpAgent agent(m_collector, m_dir, kInt32Ids);
    // Has to be queued before the connect, since it scripts the answer that the Collector gives
    // during that handshake.
    m_collector.queueHandshake(
        testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kFinalAnswer, 500));
    MemDumpClient client(&agent.agent(), &agent.configuration());
    EXPECT_EQ(70024, client.connect(Client::kReasonRegister));
    // A failed connect leaves the client as unconnected as one that never tried.
    EXPECT_EQ(103, client.sendStartDump(18, 0, -1));
}

// Truncated and malformed exclude each other here: missing bytes at the end set truncated and
// leave error empty, while bytes that cannot be a record set error. In both cases the whole
// records before the break are kept.
TEST(HeapDumpReaderTest, TellsAStreamCutOffFromAMalformedOne) {
    // 13 bytes with the id width 4 that is passed to the decoder. Cut after 7 bytes, the second
    // copy ends inside its second id.
    const std::string object = WireWriter().int8(10).int32(1).int32(2).int32(3).bytes();
    const struct {
        const char* name;
        std::string bytes;
        size_t records;
        bool truncated;
        bool malformed;
    } cases[] = {
        {"whole", object + object, 2, false, false},
        {"cut inside the second record", object + object.substr(0, 7), 1, true, false},
        {"cut inside a text", WireWriter().int8(14).int16(1209).int32(10).raw("abc").bytes(), 0, true, false},
        {"unknown code", object + WireWriter().int8(99).bytes(), 1, false, true},
        {"text in another CCSID", WireWriter().int8(14).text(367, "x").int64(1).int32(1).bytes(), 0, false,
         true},
        {"negative string length", WireWriter().int8(33).int32(1).int32(-2).bytes(), 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DumpStream stream = testsupport::decodeHeapDump(c.bytes, 4);
        EXPECT_EQ(c.records, stream.records.size());
        EXPECT_EQ(c.truncated, stream.truncated);
        EXPECT_EQ(c.malformed, !stream.error.empty()) << stream.error;
        // Only whole records count as consumed: in the cut case 20 bytes go in and 13 are
        // consumed. The product works because the complete records in these cases are all copies
        // of object.
        EXPECT_EQ(c.records * object.size(), stream.consumed);
    }
}

// The development Collector's check of a full JVMTI dump's order: values after their holder, roots and
// references after every object, ids that something described, the statistics' count.
TEST(HeapDumpReaderTest, TheSequenceCheckFailsADumpOutOfItsOrder) {
    // Covers records made of a code byte and int32 numbers only, which fits objects and the abort.
    // Records with narrower fields are built one by one.
    auto record = [](int code, std::initializer_list<int32_t> numbers) {
        WireWriter bytes;
        bytes.int8(code);
        for (int32_t number : numbers) {
            bytes.int32(number);
        }
        return bytes.bytes();
    };
    const std::string start = WireWriter().int8(1).int8(34).int64(1).int32(0).bytes();
    const std::string end = WireWriter().int8(2).int64(2).int64(0).int64(0).int64(0).int64(-1).bytes();
    const std::string statistics1 = WireWriter().int8(5).int32(1).bytes();
    const std::string statistics2 = WireWriter().int8(5).int32(2).bytes();
    const std::string klass =
        WireWriter().int8(9).int32(1).int32(0).int8(0).text(testsupport::kCcsidUtf8, "LA;").bytes();
    // Its holder is the class with id 1, so it belongs directly behind klass. value(n) below is
    // the counterpart for the object with id n.
    const std::string staticValue = WireWriter().int8(34).int8(8).int32(1).int16(0).int8(5).int32(7).bytes();
    auto value = [](int32_t holder) {
        return WireWriter().int8(34).int8(2).int32(holder).int16(1).int8(5).int32(9).bytes();
    };
    const std::string object2 = record(10, {1, 2, 16});
    const std::string object3 = record(10, {1, 3, 16});
    const std::string reference = WireWriter().int8(11).int8(2).int32(3).int32(2).int16(0).bytes();
    // Differs from reference in one number: it names id 9, which no class or object record in
    // these cases describes.
    const std::string dangling = WireWriter().int8(11).int8(2).int32(9).int32(2).int16(0).bytes();
    // Apart from the first and last cases, each breaks one rule and keeps the others, so the
    // expected message can come from that rule alone. The statistics record therefore has to fit
    // the number of objects in a case: statistics2 goes with two objects, except in the abort
    // case, where a dump may stop short of its count.
    const struct {
        const char* name;
        std::string bytes;
        const char* broken;
    } cases[] = {
        {"in order",
         start + statistics2 + klass + staticValue + object2 + value(2) + object3 + value(3) + reference +
             end,
         ""},
        {"a value after the next object", start + statistics2 + klass + object2 + object3 + value(2) + end,
         "a field value that does not follow its holder"},
        {"a static value after an object", start + statistics1 + klass + object2 + staticValue + end,
         "a field value that does not follow its holder"},
        {"an object after a reference", start + statistics2 + klass + object2 + reference + object3 + end,
         "an object record out of place"},
        {"a reference to nothing described", start + statistics1 + klass + object2 + dangling + end,
         "which no class or object record describes"},
        {"a count the objects do not match", start + statistics1 + klass + object2 + object3 + end,
         "the statistics record announced 1 objects, 2 object records followed"},
        {"an abort ends it anywhere", start + statistics2 + klass + object2 + record(4, {1}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DumpStream stream = testsupport::decodeHeapDump(c.bytes, 4);
        // The bytes of all cases are well formed; only the order or the ids are wrong, which the
        // decoder does not report.
        ASSERT_EQ("", stream.error);
        const std::string broken = testsupport::checkHeapDumpSequence(stream);
        if (std::string(c.broken).empty()) {
            EXPECT_EQ("", broken);
        } else {
            EXPECT_NE(std::string::npos, broken.find(c.broken)) << broken;
            // The summary must show the finding as well. Its 34 is the kind byte of the start
            // record.
            EXPECT_NE(std::string::npos,
                      testsupport::summarizeHeapDump(stream, 1)[0].find("kind 34, out of sequence ("));
        }
    }
}

}  // namespace
