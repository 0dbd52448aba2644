/*
 * Exercises TraceTag in two halves: its text and binary wire forms, and its life as a path node on
 * a thread. The wire tests build expected text and bytes from one set of numbers and compare them
 * with what the static converters, parsers and writers give. Refusals are checked by starting from
 * a tag with known values and looking for any change. The other tests start, continue, reset and
 * release tags on an agent. Parsing depends on the server id of the agent's controller, so a test
 * must connect the agent before it expects a tag to be accepted.
 */
#include "agent/TraceTag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/Attachment.h"
#include "agent/Controller.h"
#include "agent/DumpChannelTestSupport.h"
#include "agent/communication/ByteBuffer.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"

using agent::TraceTag;
using agent::communication::ByteBuffer;
using dumptest::consoleOf;

namespace {

// The seven int32 of both forms, in wire order.
struct Fields {
    // Decides acceptance: a tag is refused unless this equals the server id of the agent that
    // reads it.
    int32_t server;
    int32_t agent;
    int32_t tag;
    int32_t sequence;
    int32_t rootAgent;
    int32_t rootTag;
    int32_t flags;
};

// The binary form as the system fixes it, made here independently of the agent's writer.
std::vector<uint8_t> binaryOf(const Fields& f) {
    // A version byte of 1 and a size byte that counts the whole form: 2 header bytes plus 7 * 4
    // bytes of fields make 30.
    std::vector<uint8_t> out{1, 30};
    for (int32_t value : {f.server, f.agent, f.tag, f.sequence, f.rootAgent, f.rootTag, f.flags}) {
        // Going through unsigned keeps the shifts well defined for negative values; -1 becomes
        // four bytes of 0xFF.
        const uint32_t bits = static_cast<uint32_t>(value);
        // The highest byte goes first, so 0x12345678 is appended as 12 34 56 78.
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<uint8_t>(bits >> shift));
        }
    }
    return out;
}

// Copies just the window from position to limit, so a writer that forgets to flip its buffer fails
// the comparison even when the bytes in it are right.
std::vector<uint8_t> bytesOf(const ByteBuffer& buffer) {
    const uint8_t* data = buffer.array();
    return std::vector<uint8_t>(data + buffer.position(), data + buffer.limit());
}

// An agent connected (through its controller's parameters) to the Server of an id.
class ServerAgent {
public:
    explicit ServerAgent(const testsupport::TempDir& dir)
        : m_agent(dir), m_controller(&m_agent.agent(), &m_agent.configuration()) {}
    // Detaches the controller first: members are destroyed in reverse order, so m_controller goes
    // before m_agent and the agent would otherwise be left holding a dangling pointer.
    ~ServerAgent() { m_agent.agent().setController(nullptr); }
    ServerAgent(const ServerAgent&) = delete;
    ServerAgent& operator=(const ServerAgent&) = delete;

    // Can be called again to move the same agent to another server. Until the first call this
    // class attaches no controller, and tags written then carry server id -1.
    void connectTo(int32_t serverId) {
        m_controller.getAgentParameters()->m_serverId = serverId;
        m_agent.agent().setController(&m_controller);
    }
    testsupport::TestAgent& agent() { return m_agent.agent(); }
    util::Log& log() { return *m_agent.agent().getLog(); }

private:
    // Must stay declared before m_controller, whose constructor takes pointers into it.
    testsupport::TestAgentWithConfiguration m_agent;
    agent::Controller m_controller;
};

// Gives each test a fresh agent, so tag ids drawn from the agent start at 0 again and no current
// tag is carried over from the test before.
class TraceTagTest : public ::testing::Test {
protected:
    void SetUp() override { m_agent = std::make_unique<ServerAgent>(m_dir); }
    // Also runs after a test that has already destroyed the agent itself; resetting the empty
    // pointer then does nothing.
    void TearDown() override { m_agent.reset(); }

    // A tag of the agent holding the values of f (through the text form, accepted at f's server).
    std::unique_ptr<TraceTag> tagWith(const Fields& f) {
        // The connection outlasts this call, and callers rely on that: tags they build afterwards
        // on the same agent are read and written with f.server.
        m_agent->connectTo(f.server);
        auto tag = std::make_unique<TraceTag>(&m_agent->agent(), -1);
        tag->parseString(textOf(f).c_str());
        return tag;
    }
    static std::string textOf(const Fields& f) {
        return "FW1;" + std::to_string(f.server) + ";" + std::to_string(f.agent) + ";" + std::to_string(f.tag) +
               ";" + std::to_string(f.sequence) + ";" + std::to_string(f.rootAgent) + ";" +
               std::to_string(f.rootTag) + ";" + std::to_string(f.flags);
    }
    // Leaves out the server id, which is checked through the written forms, where it comes from
    // the agent and not from the tag.
    static void expectFields(const Fields& f, const TraceTag& tag) {
        EXPECT_EQ(f.agent, tag.getAgentId());
        EXPECT_EQ(f.tag, tag.getTagId());
        EXPECT_EQ(f.sequence, tag.getSequenceNumber());
        EXPECT_EQ(f.rootAgent, tag.getRootAgentId());
        EXPECT_EQ(f.rootTag, tag.getRootTagId());
        EXPECT_EQ(f.flags, tag.getFlags());
    }

    // Declared first because the trust store and the agent are both built from this directory, and
    // so it is also destroyed last.
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    std::unique_ptr<ServerAgent> m_agent;
};

constexpr int32_t kMin = INT32_MIN;
constexpr int32_t kMax = INT32_MAX;

// Every field at its extremes (the server id never -1: such a tag is refused).
const Fields kRoundTrips[] = {
    {7, 1, 2, 3, 4, 5, 0},
    {7, -1, -1, -1, -1, -1, -1},
    {7, 0, 0, 0, 0, 0, 0},
    {kMax, kMax, kMax, kMax, kMax, kMax, kMax},
    {kMin, kMin, kMin, kMin, kMin, kMin, kMin},
    {0, kMin, kMax, kMin, kMax, kMin, kMax},
    {1, kMax, kMin, kMax, kMin, kMax, kMin},
    {-2, 0x12345678, -0x12345678, 1, 2, 4, 6},
};

// Runs each row through every direction: text to binary, binary to text, text to tag to both
// forms, and binary to tag. The expected forms come from textOf and binaryOf, so a reader and a
// writer that share the same mistake can't hide it from each other.
TEST_F(TraceTagTest, TextBinaryAndFieldsRoundTrip) {
    for (const Fields& f : kRoundTrips) {
        const std::string text = textOf(f);
        const std::vector<uint8_t> binary = binaryOf(f);
        SCOPED_TRACE(text);

        uint8_t converted[30];
        ASSERT_EQ(30, TraceTag::stringToBinary(text.c_str(), converted, sizeof converted));
        EXPECT_EQ(binary, std::vector<uint8_t>(converted, converted + 30));
        // Room for the longest row: \"FW1\" plus seven times a semicolon and the 11 characters of
        // -2147483648 is 3 + 7 * 12 = 87 characters, and a terminator.
        char back[128];
        // The answer is the text length without the terminator.
        ASSERT_EQ(static_cast<int32_t>(text.size()),
                  TraceTag::binaryToString(binary.data(), 30, back, sizeof back));
        EXPECT_EQ(text, back);

        std::unique_ptr<TraceTag> fromText = tagWith(f);
        expectFields(f, *fromText);
        EXPECT_EQ(text, fromText->toString(false).c_str());
        EXPECT_EQ(text + ";true", fromText->toString(true).c_str());
        // The caller owns the buffer toBinary returns, hence the unique_ptr.
        std::unique_ptr<ByteBuffer> written(fromText->toBinary());
        EXPECT_EQ(binary, bytesOf(*written));

        // Accepted because tagWith has just connected this agent to f.server.
        TraceTag fromBinary(&m_agent->agent(), -1);
        fromBinary.parseBinary(binary.data(), static_cast<uint32_t>(binary.size()));
        expectFields(f, fromBinary);
        TraceTag withSuffix(&m_agent->agent(), -1);
        withSuffix.parseString((text + ";true").c_str());
        expectFields(f, withSuffix);
    }
}

TEST_F(TraceTagTest, MalformedTextsAreRefusedWhole) {
    // The server id matches the one in the texts, so a refusal comes from the form and not from
    // the server check. The other values differ from those in the texts, so a half-applied parse
    // would show.
    const Fields before{7, 11, 12, 13, 14, 15, 2};
    struct Case {
        const char* text;
        const char* logged;  // a warning the refusal writes, or "" for a silent one
    };
    // Covers the prefix, the version, the count of numbers and their range. \"FW1 7;1;2;3;4;5;6\"
    // has only six numbers after its first semicolon, and 2147483648 is one above the int32
    // maximum. A version that doesn't fit an int32 is refused silently, while a readable one other
    // than 1 is logged. \"FW2\" is logged although no fields follow, so the version is judged
    // before them.
    const Case cases[] = {
        {"", ""},
        {"F", ""},
        {"FX1;7;1;2;3;4;5;6", ""},
        {"fw1;7;1;2;3;4;5;6", ""},
        {"FW", ""},
        {"FW1", ""},
        {"FW1 7;1;2;3;4;5;6", ""},
        {"FW;7;1;2;3;4;5;6", ""},
        {"FWx1;7;1;2;3;4;5;6", ""},
        {"FW99999999999;7;1;2;3;4;5;6", ""},
        {"FW1;7;1;2;3;4;5", ""},
        {"FW1;7;1;2;3;4;5;", ""},
        {"FW1;7;1;2;3;4;5; ", ""},
        {"FW1;7;1;;3;4;5;6", ""},
        {"FW1;7;1 ;2;3;4;5;6", ""},
        {"FW1;7;1;2;3;4;5;--6", ""},
        {"FW1;7;1;2;3;4;5;x6", ""},
        {"FW1;7;1;2;3;4;5;2147483648", ""},
        {"FW1;7;1;2;3;4;5;-2147483649", ""},
        {"FW1;7;99999999999999999999999;2;3;4;5;6", ""},
        {"FW2;7;1;2;3;4;5;6", "Ignoring TraceTag with unsupported version: 2\n"},
        {"FW-1;7;1;2;3;4;5;6", "Ignoring TraceTag with unsupported version: -1\n"},
        {"FW2", "Ignoring TraceTag with unsupported version: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<TraceTag> tag = tagWith(before);
        const std::string console = consoleOf(m_agent->log(), [&] { tag->parseString(c.text); });
        expectFields(before, *tag);
        // A silent refusal may still leave unrelated output on the console, so only the word
        // TraceTag is ruled out.
        if (*c.logged == '\0') {
            EXPECT_EQ(std::string::npos, console.find("TraceTag")) << console;
        } else {
            EXPECT_NE(std::string::npos, console.find(c.logged)) << console;
        }
        uint8_t out[30];
        // The fill pattern reveals any byte written before the conversion gives up; a failed
        // conversion must leave the output as it was.
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(-1, TraceTag::stringToBinary(c.text, out, sizeof out));
        EXPECT_EQ(std::vector<uint8_t>(30, 0xAB), std::vector<uint8_t>(out, out + 30));
    }
    std::unique_ptr<TraceTag> tag = tagWith(before);
    tag->parseString(nullptr);
    expectFields(before, *tag);
    uint8_t out[30];
    EXPECT_EQ(-1, TraceTag::stringToBinary(nullptr, out, sizeof out));
}

// The text form is read as its numbers: blanks in front of a number, and whatever follows the seventh (a
// line end of a header value, ";true", ";false", further fields), change nothing. Tags of peers that write
// them so are not dropped.
TEST_F(TraceTagTest, TextsAreReadAsTheirNumbersWhateverFollows) {
    const Fields before{7, 11, 12, 13, 14, 15, 2};
    // Differs from the starting values in every field but the server id, so a text that was
    // wrongly ignored fails here instead of passing unnoticed.
    const Fields read{7, 1, 2, 3, 4, 5, 6};
    // Blanks may stand before a number, the version included, and a plus sign is read too.
    // Characters after the version are skipped up to the semicolon, as in \"FW1x;7\". Between the
    // fields a number must end right at its semicolon: \"1 ;\" is among the refused texts.
    const char* const texts[] = {
        "FW1;7;1;2;3;4;5;6 ",
        "FW1;7;1;2;3;4;5;6\r\n",
        "FW1;7;1;2;3;4;5;6\n",
        "FW1; 7;1;2;3;4;5;6",
        "FW1;7;\t1; 2;  3;4;5;6",
        "FW 1;7;1;2;3;4;5;6",
        "FW1x;7;1;2;3;4;5;6",
        "FW+1;7;1;2;3;4;5;+6",
        "FW1;7;1;2;3;4;5;6;false",
        "FW1;7;1;2;3;4;5;6;true;x",
        "FW1;7;1;2;3;4;5;6;truex",
        "FW1;7;1;2;3;4;5;6;true;true",
        "FW1;7;1;2;3;4;5;6;8",
        "FW1;7;1;2;3;4;5;6;",
        "FW1;7;1;2;3;4;5;6x",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::unique_ptr<TraceTag> tag = tagWith(before);
        const std::string console = consoleOf(m_agent->log(), [&] { tag->parseString(text); });
        expectFields(read, *tag);
        EXPECT_EQ(std::string::npos, console.find("TraceTag")) << console;
        uint8_t out[30];
        ASSERT_EQ(30, TraceTag::stringToBinary(text, out, sizeof out));
        // The odd spelling doesn't survive the conversion: each text gives the same 30 bytes as
        // the plain one.
        EXPECT_EQ(binaryOf(read), std::vector<uint8_t>(out, out + 30));
    }
}

TEST_F(TraceTagTest, MalformedBinariesAreRefusedWhole) {
    const Fields before{7, 11, 12, 13, 14, 15, 2};
    // Same server id as the starting tag, so only the header or the length can cause the refusal,
    // and every other field differs so that a partial read would show.
    const Fields other{7, 21, 22, 23, 24, 25, 4};
    std::vector<uint8_t> version2 = binaryOf(other);
    version2[0] = 2;
    std::vector<uint8_t> size29 = binaryOf(other);
    size29[1] = 29;
    std::vector<uint8_t> size31 = binaryOf(other);
    size31[1] = 31;
    const std::vector<uint8_t> good = binaryOf(other);
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t length;
        const char* logged;
    };
    // The logged number is the size byte when there is one to read: 29 bytes of a good tag report
    // 30, the size it claims. With a length of 1 there is no size byte, so the length itself is
    // reported. A length of 0 is refused without a message.
    const Case cases[] = {
        {version2, 30, "Ignoring TraceTag with unsupported version: 2\n"},
        {size29, 30, "Ignoring TraceTag with invalid size: 29\n"},
        {size31, 30, "Ignoring TraceTag with invalid size: 31\n"},
        {good, 29, "Ignoring TraceTag with invalid size: 30\n"},
        {good, 1, "Ignoring TraceTag with invalid size: 1\n"},
        {good, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        std::unique_ptr<TraceTag> tag = tagWith(before);
        // Only length bytes of a copy are readable: a read past them is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.length == 0 ? 1 : c.length]);
        std::memcpy(bytes.get(), c.bytes.data(), c.length);
        const std::string console = consoleOf(m_agent->log(), [&] { tag->parseBinary(bytes.get(), c.length); });
        expectFields(before, *tag);
        if (*c.logged == '\0') {
            EXPECT_EQ(std::string::npos, console.find("TraceTag")) << console;
        } else {
            EXPECT_NE(std::string::npos, console.find(c.logged)) << console;
        }
        // Preset so that the comparison below can tell an untouched output from one that was
        // merely emptied.
        char text[128] = "unchanged";
        EXPECT_EQ(-1, TraceTag::binaryToString(bytes.get(), c.length, text, sizeof text));
        EXPECT_STREQ("unchanged", text);
    }
    std::unique_ptr<TraceTag> tag = tagWith(before);
    // A plausible length must not lead to a read through a null pointer.
    tag->parseBinary(nullptr, 30);
    expectFields(before, *tag);
}

TEST_F(TraceTagTest, OnlyTagsOfTheAgentsOwnServerAreAccepted) {
    const Fields fromServer7{7, 1, 2, 3, 4, 5, 2};
    const std::string text = textOf(fromServer7);
    const std::vector<uint8_t> binary = binaryOf(fromServer7);
    struct Case {
        // The agent without a controller counts as connected to server -1, so the tag from server
        // 7 is foreign to it and is reported as such.
        int32_t agentServer;  // -1: no controller
        bool accepted;
        const char* logged;
    };
    const Case cases[] = {
        {7, true, ""},
        {8, false,
         "Cross-Server Trellway not supported by this agent, ignoring TraceTag with incompatible serverId: 7, "
         "this agent is connected to server with id: 8\n"},
        {-1, false,
         "Cross-Server Trellway not supported by this agent, ignoring TraceTag with incompatible serverId: 7, "
         "this agent is connected to server with id: -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agentServer);
        // A new agent for each case starts without a controller, and its log has no earlier line
        // that an identical warning could be folded into.
        ServerAgent reader(m_dir);
        if (c.agentServer != -1) {
            reader.connectTo(c.agentServer);
        }
        TraceTag byText(&reader.agent(), -1);
        TraceTag byBinary(&reader.agent(), -1);
        const std::string console = consoleOf(reader.log(), [&] {
            byText.parseString(text.c_str());
            byBinary.parseBinary(binary.data(), 30);
        });
        for (const TraceTag* tag : {&byText, &byBinary}) {
            if (c.accepted) {
                expectFields(fromServer7, *tag);
            } else {
                // The values of a tag that was never started; the sequence number begins at 1, not
                // 0.
                EXPECT_EQ(-1, tag->getTagId());
                EXPECT_EQ(1, tag->getSequenceNumber());
                EXPECT_EQ(-1, tag->getRootAgentId());
                EXPECT_EQ(0, tag->getFlags());
            }
        }
        if (c.accepted) {
            EXPECT_EQ(std::string::npos, console.find("TraceTag")) << console;
        } else {
            // The log folds the second, identical line.
            EXPECT_NE(std::string::npos, console.find(c.logged)) << console;
        }
    }

    // A server id of -1 inside the tag gets its own message, separate from the one for a mismatch.
    // It can't be a valid origin, since -1 is what an agent without a controller writes.
    ServerAgent reader(m_dir);
    reader.connectTo(7);
    TraceTag tag(&reader.agent(), -1);
    const std::string console =
        consoleOf(reader.log(), [&] { tag.parseString("FW1;-1;1;2;3;4;5;6"); });
    EXPECT_NE(std::string::npos,
              console.find("Ignoring TraceTag with invalid serverId: -1, this agent is connected to server with "
                           "id: 7\n"))
        << console;
    EXPECT_EQ(-1, tag.getTagId());
}

// The server id is looked up when a form is written, not kept in the tag: the same tag first
// writes 42 and, once the controller is gone, -1.
TEST_F(TraceTagTest, TheWrittenFormsCarryTheAgentsServerId) {
    m_agent->connectTo(42);
    TraceTag tag(&m_agent->agent(), 5);
    // The root serial number 9 stays local and appears in neither form. The tag id 3 shows up
    // twice, as tag and as root tag, because this node is the root of its own path.
    tag.startRootPath(9, 3);
    EXPECT_STREQ("FW1;42;5;3;1;5;3;0", tag.toString(false).c_str());
    std::unique_ptr<ByteBuffer> binary(tag.toBinary());
    EXPECT_EQ(binaryOf({42, 5, 3, 1, 5, 3, 0}), bytesOf(*binary));

    m_agent->agent().setController(nullptr);
    EXPECT_STREQ("FW1;-1;5;3;1;5;3;0;true", tag.toString(true).c_str());
}

TEST_F(TraceTagTest, ConversionsAnswerMinusOneWhenTheOutputIsTooSmall) {
    const std::string text = "FW1;7;1;2;3;4;5;6";
    const std::vector<uint8_t> binary = binaryOf({7, 1, 2, 3, 4, 5, 6});
    char out[64];
    std::strcpy(out, "unchanged");
    // The text has 17 characters and needs 18 bytes with its terminator, so a capacity of 17 is
    // refused and 18 is just enough.
    EXPECT_EQ(-1, TraceTag::binaryToString(binary.data(), 30, out, static_cast<uint32_t>(text.size())));
    EXPECT_STREQ("unchanged", out);
    EXPECT_EQ(-1, TraceTag::binaryToString(binary.data(), 30, nullptr, 64));
    EXPECT_EQ(static_cast<int32_t>(text.size()),
              TraceTag::binaryToString(binary.data(), 30, out, static_cast<uint32_t>(text.size() + 1)));
    EXPECT_EQ(text, out);

    uint8_t bytes[30];
    // One byte short of the fixed size of the binary form.
    EXPECT_EQ(-1, TraceTag::stringToBinary(text.c_str(), bytes, 29));
    EXPECT_EQ(-1, TraceTag::stringToBinary(text.c_str(), nullptr, 30));
    EXPECT_EQ(-1, TraceTag::stringToBinary("FW1;7;1;2;3;4;5;6", bytes, 0));
    EXPECT_EQ(30, TraceTag::stringToBinary(text.c_str(), bytes, 30));
    EXPECT_EQ(binary, std::vector<uint8_t>(bytes, bytes + 30));
}

// The buffer passed in is returned whether or not the tag fits, so callers can't detect a failure
// from the pointer; they have to look at the buffer's limit.
TEST_F(TraceTagTest, WriteBinaryNeedsThirtyBytesOfRoom) {
    m_agent->connectTo(7);
    TraceTag tag(&m_agent->agent(), 5);
    tag.startRootPath(1, 3);
    EXPECT_EQ(nullptr, tag.writeBinary(nullptr));
    ByteBuffer small(29);
    EXPECT_EQ(&small, tag.writeBinary(&small));
    // Too small a buffer is left alone, with no partial tag in it.
    EXPECT_EQ(0u, small.position());
    EXPECT_EQ(29u, small.limit());

    ByteBuffer big(64);
    EXPECT_EQ(&big, tag.writeBinary(&big));
    // Position 0 and limit 30 out of 64 mean the buffer can be read at once, without another flip
    // by the caller.
    EXPECT_EQ(0u, big.position());
    EXPECT_EQ(30u, big.limit()) << "flipped";
    EXPECT_EQ(binaryOf({7, 5, 3, 1, 5, 3, 0}), bytesOf(big));
}

TEST_F(TraceTagTest, ARootPathTakesTheAgentsNextTagIdStartingAtZero) {
    // The property is read as hexadecimal: \"1f\" becomes 31. It serves tags built with agent id
    // -1, while any other id given to the constructor takes its place, as with 99 below.
    m_agent->agent().getAgentProperties()->put(util::String("agent.id"), util::String("1f"));
    TraceTag first(&m_agent->agent(), -1);
    EXPECT_FALSE(first.hasTagId());
    // A tag id of -1 asks for the next one from the agent's counter; any other value, such as 500
    // below, is used as it is.
    first.startRootPath(100, -1);
    EXPECT_TRUE(first.isStarted());
    EXPECT_FALSE(first.isContinued());
    EXPECT_EQ(0, first.getTagId());
    EXPECT_TRUE(first.hasTagId());
    EXPECT_EQ(0x1f, first.getAgentId());
    EXPECT_EQ(0x1f, first.getRootAgentId());
    EXPECT_EQ(0, first.getRootTagId());
    EXPECT_EQ(1, first.getSequenceNumber());
    EXPECT_EQ(100, first.getRootSerialNo());

    // A started tag only takes the new root serial number.
    first.startRootPath(200, 77);
    EXPECT_EQ(0, first.getTagId());
    EXPECT_EQ(200, first.getRootSerialNo());

    TraceTag second(&m_agent->agent(), 99);
    second.startRootPath(1, -1);
    // The next id is 1, so restarting the first tag drew nothing from the counter.
    EXPECT_EQ(1, second.getTagId());
    EXPECT_EQ(99, second.getAgentId()) << "the fixed agent id";
    TraceTag given(&m_agent->agent(), -1);
    given.startRootPath(1, 500);
    EXPECT_EQ(500, given.getTagId());
}

// nextSequenceNumber returns the current value and then raises it: a tagged node answers 1, then
// 2, and is left at 3. Without a tag id it keeps answering 1.
TEST_F(TraceTagTest, SequenceNumbersGrowOnlyOnTagsWithATagId) {
    TraceTag none(&m_agent->agent(), -1);
    EXPECT_EQ(1, none.nextSequenceNumber());
    EXPECT_EQ(1, none.nextSequenceNumber());
    TraceTag tagged(&m_agent->agent(), -1);
    tagged.startRootPath(1, 4);
    EXPECT_EQ(1, tagged.nextSequenceNumber());
    EXPECT_EQ(2, tagged.nextSequenceNumber());
    EXPECT_EQ(3, tagged.getSequenceNumber());
}

TEST_F(TraceTagTest, ContinuationsTakeTheCallingNode) {
    TraceTag caller(&m_agent->agent(), 10);
    caller.startRootPath(1, 20);
    // Moves the caller's sequence number from 1 to 2, the value the callee must then report as its
    // previous hop count.
    caller.nextSequenceNumber();
    caller.setAsync(true);

    TraceTag callee(&m_agent->agent(), 11);
    // The callee keeps its own agent id and sequence number and takes tag id 30. The caller's ids
    // become its previous node, while root and flags are carried over, which is how the async mark
    // reaches it.
    callee.continueFrom(caller, 30);
    EXPECT_TRUE(callee.isStarted());
    EXPECT_TRUE(callee.isContinued());
    EXPECT_EQ(11, callee.getAgentId());
    EXPECT_EQ(30, callee.getTagId());
    EXPECT_EQ(10, callee.getPrevAgentId());
    EXPECT_EQ(20, callee.getPrevTagId());
    EXPECT_EQ(2, callee.getPrevTagHopCount());
    EXPECT_EQ(10, callee.getRootAgentId());
    EXPECT_EQ(20, callee.getRootTagId());
    EXPECT_EQ(TraceTag::kAsyncFlag, callee.getFlags());
    EXPECT_TRUE(callee.isAsync());
    EXPECT_EQ(1, callee.getSequenceNumber()) << "unchanged";
    callee.setAsync(false);
    EXPECT_EQ(TraceTag::kSyncFlag, callee.getFlags());
    EXPECT_FALSE(callee.isAsync());
}

TEST_F(TraceTagTest, ACustomTagContinuesAPathAndAMissingOneIsLogged) {
    const uint8_t custom[] = {1, 2, 3};
    TraceTag tag(&m_agent->agent(), 3);
    // Sets a previous node and a root first, so the test can show that the custom tag clears the
    // one and keeps the other.
    tag.continuePath(1, 2, 3, 4, 5, 2, 6);
    tag.continueFromCustomTag(custom, 3, 9);
    // The same pointer comes back: the tag refers to the caller's bytes without copying them, so
    // they must outlive its use.
    EXPECT_EQ(custom, tag.getCustomTag());
    EXPECT_EQ(3, tag.getCustomTagLength());
    EXPECT_EQ(9, tag.getTagId());
    EXPECT_EQ(-1, tag.getPrevAgentId());
    EXPECT_EQ(-1, tag.getPrevTagId());
    EXPECT_EQ(-1, tag.getPrevTagHopCount());
    EXPECT_EQ(4, tag.getRootAgentId()) << "the root stays";
    EXPECT_TRUE(tag.isContinued());

    TraceTag fresh(&m_agent->agent(), 3);
    const std::string console = consoleOf(m_agent->log(), [&] {
        // A null pointer and a length of 0 are both refused, and the tag stays unstarted with tag
        // id -1.
        fresh.continueFromCustomTag(nullptr, 3, 1);
        fresh.continueFromCustomTag(custom, 0, 1);
    });
    EXPECT_NE(std::string::npos, console.find("Could not continue path from customTag: null\n")) << console;
    EXPECT_FALSE(fresh.isStarted());
    EXPECT_EQ(-1, fresh.getTagId());
}

// Counts its resets in itself but its deletion in the factory's counter, which can still be read
// once the object is gone. The factory must therefore outlive all data it made.
class CountingData : public agent::TagData {
public:
    explicit CountingData(std::atomic<int>& deleted) : m_deleted(deleted) {}
    ~CountingData() override { ++m_deleted; }
    void reset() override { ++m_resets; }
    int m_resets = 0;

private:
    std::atomic<int>& m_deleted;
};

class CountingFactory : public agent::TagDataFactory {
public:
    agent::TagData* createTagData() override { return new CountingData(m_deleted); }
    // Atomic because data can be deleted on another thread, when that thread ends and takes its
    // current tag along.
    std::atomic<int> m_deleted{0};
};

// Reports whatever type it is given, so a test can let the type differ from the slot it is stored
// in.
class TypedAttachment : public agent::Attachment {
public:
    explicit TypedAttachment(int32_t type) : m_type(type) {}
    int32_t getType() const override { return m_type; }
    void write(agent::communication::WriteBuffer&) override {}
    void reset() override {}

private:
    int32_t m_type;
};

TEST_F(TraceTagTest, ResetClearsThePathAndKeepsTheTagData) {
    // Declared before the tag, as are the attachments, so that they still exist when the tag is
    // destroyed with its data.
    CountingFactory factory;
    TypedAttachment web(0);
    TypedAttachment sql(12);
    const uint8_t custom[] = {7};
    TraceTag tag(&m_agent->agent(), -1);
    tag.setTagData(factory.createTagData());
    tag.continuePath(1, 2, 3, 4, 5, 4, 6);
    tag.setCustomTag(custom, 1);
    tag.setLinked(true);
    // The increment returns the tag, so calls can be chained; the count is 2 before the reset.
    tag.incrementSkippedEvents()->incrementSkippedEvents();
    tag.setAttachment(0, &web);
    tag.setAttachment(12, &sql);

    tag.reset();
    EXPECT_EQ(-1, tag.getTagId());
    EXPECT_EQ(1, tag.getSequenceNumber());
    EXPECT_EQ(-1, tag.getRootAgentId());
    EXPECT_EQ(-1, tag.getRootTagId());
    EXPECT_EQ(0, tag.getFlags());
    EXPECT_EQ(nullptr, tag.getCustomTag());
    EXPECT_EQ(0, tag.getCustomTagLength());
    EXPECT_FALSE(tag.isLinked());
    EXPECT_FALSE(tag.isStarted());
    EXPECT_FALSE(tag.isContinued());
    EXPECT_EQ(-1, tag.getPrevAgentId());
    EXPECT_EQ(-1, tag.getPrevTagId());
    EXPECT_EQ(-1, tag.getPrevTagHopCount());
    EXPECT_EQ(-1, tag.getRootSerialNo());
    EXPECT_EQ(0, tag.getSkippedEvents()) << "a path's count ends with the path";
    EXPECT_EQ(0u, tag.getAttachmentMask());
    EXPECT_EQ(nullptr, tag.getAttachment(0));
    EXPECT_EQ(nullptr, tag.getAttachment(12));
    ASSERT_NE(nullptr, tag.getTagData());
    // The data object survives and is itself reset exactly once. The cast holds because this
    // factory made it.
    EXPECT_EQ(1, static_cast<CountingData*>(tag.getTagData())->m_resets);

    // The tag owns its data, so setting new data deletes the old.
    tag.setTagData(factory.createTagData());
    EXPECT_EQ(1, factory.m_deleted.load()) << "the replaced data";
}

TEST_F(TraceTagTest, AttachmentsSetTheBitOfTheirType) {
    TypedAttachment web(1);
    TypedAttachment last(31);
    TypedAttachment foreign(40);
    TraceTag tag(&m_agent->agent(), -1);
    tag.setAttachment(1, &web);
    tag.setAttachment(31, &last);
    // Bits 1 and 31 give 0x80000002; the shifts are unsigned because bit 31 would not fit a
    // positive int.
    EXPECT_EQ((1u << 1) | (1u << 31), tag.getAttachmentMask());
    EXPECT_EQ(&web, tag.getAttachment(1));
    EXPECT_EQ(&last, tag.getAttachment(31));

    tag.setAttachment(1, nullptr);
    EXPECT_EQ(1u << 31, tag.getAttachmentMask());
    EXPECT_EQ(nullptr, tag.getAttachment(1));

    // The slot comes from the index and the bit from the attachment's type. Type 40 has no bit in
    // a 32-bit mask, so the attachment is stored in slot 5 but missing from the mask.
    tag.setAttachment(5, &foreign);
    EXPECT_EQ(&foreign, tag.getAttachment(5));
    EXPECT_EQ(1u << 31, tag.getAttachmentMask()) << "a type outside the mask sets no bit";
    // Slots run from 0 to 31. An index outside them is ignored entirely: the attachment has type
    // 1, yet bit 1 stays clear.
    tag.setAttachment(32, &web);
    tag.setAttachment(-1, &web);
    EXPECT_EQ(nullptr, tag.getAttachment(32));
    EXPECT_EQ(nullptr, tag.getAttachment(-1));
    EXPECT_EQ(1u << 31, tag.getAttachmentMask());
}

TEST_F(TraceTagTest, EachThreadHasItsOwnCurrentTagDeletedWhenTheThreadEnds) {
    agent::BaseAgent* agent = &m_agent->agent();
    CountingFactory factory;
    // Asking for the current tag doesn't create one.
    EXPECT_EQ(nullptr, TraceTag::getCurrent(agent));
    TraceTag* mine = TraceTag::getOrCreateCurrent(agent, &factory);
    ASSERT_NE(nullptr, mine);
    EXPECT_NE(nullptr, mine->getTagData());
    EXPECT_EQ(mine, TraceTag::getCurrent(agent));
    EXPECT_EQ(mine, TraceTag::getOrCreateCurrent(agent, &factory));

    TraceTag* theirs = nullptr;
    std::thread other([&] {
        theirs = TraceTag::getOrCreateCurrent(agent, &factory);
        theirs->startRootPath(1, -1);
    });
    // Once join returns, the thread's tag and its data have been deleted, and theirs may only be
    // compared as an address.
    other.join();
    ASSERT_NE(nullptr, theirs);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(1, factory.m_deleted.load()) << "the ended thread's tag went with it";
    EXPECT_EQ(mine, TraceTag::getCurrent(agent));

    TraceTag::releaseCurrent(agent);
    EXPECT_EQ(2, factory.m_deleted.load());
    EXPECT_EQ(nullptr, TraceTag::getCurrent(agent));
    // Releasing when no tag is current does nothing.
    TraceTag::releaseCurrent(agent);

    EXPECT_EQ(nullptr, TraceTag::getCurrent(nullptr));
    EXPECT_EQ(nullptr, TraceTag::getOrCreateCurrent(nullptr, &factory));
    TraceTag::releaseCurrent(nullptr);

    // A tag left current goes with the agent (the leak checker of the sanitizer build watches).
    TraceTag* left = TraceTag::getOrCreateCurrent(agent, &factory);
    ASSERT_NE(nullptr, left);
    // Destroys the agent here and not in TearDown, because the tag's data counts its deletion in
    // the local factory, which would be gone by then.
    m_agent.reset();
    EXPECT_EQ(3, factory.m_deleted.load());
}

TEST_F(TraceTagTest, ThreadsDrawDistinctTagIds) {
    constexpr int kThreads = 4;
    constexpr int kTagsPerThread = 500;
    agent::BaseAgent* agent = &m_agent->agent();
    // Sized before the threads start, so each thread appends only to its own list and no lock is
    // needed.
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([agent, &ids, t] {
            for (int i = 0; i < kTagsPerThread; ++i) {
                // Works without a factory too.
                TraceTag* tag = TraceTag::getOrCreateCurrent(agent, nullptr);
                tag->startRootPath(agent->nextSerialNo(), -1);
                ids[t].push_back(tag->getTagId());
                // Needed for the next round: a started tag keeps its id when started again, so
                // without the reset each thread would record a single id 500 times.
                tag->reset();
            }
            TraceTag::releaseCurrent(agent);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<int32_t> distinct;
    for (const auto& list : ids) {
        distinct.insert(list.begin(), list.end());
    }
    // 4 * 500 = 2000 distinct ids with 0 as the lowest and 1999 as the highest leave no room for a
    // gap, so none was skipped or handed out twice.
    EXPECT_EQ(static_cast<size_t>(kThreads * kTagsPerThread), distinct.size());
    EXPECT_EQ(0, *distinct.begin());
    EXPECT_EQ(kThreads * kTagsPerThread - 1, *distinct.rbegin());
}

}  // namespace
