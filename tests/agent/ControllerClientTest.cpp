/*
 * Checks the wire behaviour of ControllerClient without a socket. Tests of frames and answers go
 * through an in-memory connection: input is set on it, and what the client sent is compared with
 * bytes built by WireWriter. Tests of the single readers skip the connection and hand a filled
 * ByteBuffer to the method, then check the values, the bytes left and, for bad input, that stored
 * state is unchanged. The fixture builds a directory, an agent on it and a client on that agent,
 * in this order. Answers may sit in the client's buffer until flushed, so tests differ on purpose
 * in whether they flush before looking.
 */
#include "agent/ControllerClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/ChannelTestSupport.h"
#include "agent/ConfigTestSupport.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "support/MemoryConnection.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Exceptions.h"
#include "util/Properties.h"

using agent::AgentParameters;
using agent::ControllerClient;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using testsupport::WireWriter;

namespace {

// Registered during static initialization, since environments must be known before the tests run.
// The variable exists only so that the call can stand at namespace scope; googletest owns the
// environment, so it must not be deleted here.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// The control client reading commands from and answering into memory.
class MemoryControllerClient : public ControllerClient {
public:
    MemoryControllerClient(agent::BaseAgent* agent, agent::Configuration* configuration)
        : ControllerClient(agent, configuration, nullptr) {
        // Connected in the body because m_memory is constructed after the base class; by now it is
        // a complete object.
        useConnection(&m_memory);
    }
    testsupport::MemoryConnection m_memory;
};

// A byte buffer holding bytes, ready to be read.
std::unique_ptr<ByteBuffer> payload(const std::string& bytes) {
    // The capacity is exactly the size of the bytes, so a reader that asks for more than the test
    // wrote hits the end at once.
    std::unique_ptr<ByteBuffer> buffer(new ByteBuffer(static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty()) {
        buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Turns the write position into the limit and goes back to position 0; without it a reader
    // would start behind the data.
    buffer->flip();
    return buffer;
}

// Copies the full array as plain integers, including the elements behind the end mark; callers cut
// at the first 0 themselves.
std::vector<int32_t> listOf(const util::RelaxedAtomic<int32_t>* list) {
    std::vector<int32_t> values;
    for (int i = 0; i < ControllerClient::kSensorListSize; ++i) {
        values.push_back(list[i]);
    }
    return values;
}

class ControllerClientTest : public ::testing::Test {
protected:
    ControllerClientTest() : m_agent(m_dir), m_client(&m_agent.agent(), &m_agent.configuration()) {}

    // Flushes first, so answers still buffered are counted too. The result covers everything sent
    // since the client was built, not just the last answer.
    std::string sent() {
        m_client.flush();
        return m_client.m_memory.sent();
    }

    // The declaration order is the construction order: the agent needs the directory and the
    // client needs the agent, and destruction runs the other way round.
    testsupport::TempDir m_dir;
    testsupport::TestAgentWithConfiguration m_agent;
    MemoryControllerClient m_client;
    AgentParameters m_parameters;
};

TEST_F(ControllerClientTest, IsTheControlChannelWithItsLongSocketTimeOut) {
    EXPECT_EQ(103, m_client.getClientType());
    EXPECT_EQ(300000000, m_client.getSocketTimeout());
}

TEST_F(ControllerClientTest, ReadsTheCommandHeaderAndExactlyThePayload) {
    // Three int32 make a header of 12 bytes; with the 5 bytes of "hello" that is 17 consumed,
    // while the 4 bytes of "next" stay in the connection.
    m_client.m_memory.setInput(WireWriter().int32(37).int32(-2).int32(5).raw("hello").raw("next").bytes());
    int32_t code = 0;
    int32_t value = 0;
    int32_t size = 0;
    m_client.readCommand(code, value, size);
    EXPECT_EQ(37, code);
    EXPECT_EQ(-2, value);
    EXPECT_EQ(5, size);
    std::unique_ptr<ByteBuffer> buffer = m_client.readPayload(size);
    EXPECT_EQ(0u, buffer->position());
    EXPECT_EQ(5u, buffer->limit());
    EXPECT_EQ(0, std::memcmp("hello", buffer->array(), 5));
    EXPECT_EQ(17u, m_client.m_memory.consumed()) << "the next frame stays unread";

    std::unique_ptr<ByteBuffer> empty = m_client.readPayload(0);
    EXPECT_EQ(0u, empty->limit());
    EXPECT_EQ(17u, m_client.m_memory.consumed());

    // A negative size is refused before the connection is touched, so the count of consumed bytes
    // stays at 17.
    EXPECT_THROW(m_client.readPayload(-1), util::OutOfRangeException);
    EXPECT_EQ(17u, m_client.m_memory.consumed());
    // Fewer bytes than announced: the channel's error.
    EXPECT_THROW(m_client.readPayload(10), util::ConnectionError);

    // A payload over several steps of the growing storage arrives whole.
    std::string large(ControllerClient::kPayloadStep * 5 + 3, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // Gives neighbouring bytes different values; the pattern repeats after 256 bytes, and
        // index 37 for instance gives 259, stored as 3.
        large[i] = static_cast<char>(i * 7);
    }
    // The short read above ended in a connection error, so the connection is put back into its
    // connected state before new input is set. The consumed count then starts again from 0.
    m_client.m_memory.setConnected(true);
    m_client.m_memory.setInput(large + "next");
    buffer = m_client.readPayload(static_cast<int32_t>(large.size()));
    // Stops the test on a wrong size, as the comparison below would otherwise read past the
    // buffer.
    ASSERT_EQ(large.size(), buffer->limit());
    EXPECT_EQ(0, std::memcmp(large.data(), buffer->array(), large.size()));
    EXPECT_EQ(large.size(), m_client.m_memory.consumed());
}

TEST_F(ControllerClientTest, WritesTheAnswerPrimitives) {
    m_client.beginAnswer();
    EXPECT_FALSE(m_client.hasAnswered());
    m_client.writeInt(200);
    EXPECT_TRUE(m_client.hasAnswered());
    m_client.writeLong(-2);
    // Writes 32 bytes for its two arguments: two int32 and one int64, each -1, and then 7 and 8 as
    // int64.
    m_client.sendStatistics(7, 8);
    m_client.writeBytes("ab", 2);
    EXPECT_EQ(testsupport::hexBytes(WireWriter()
                                        .int32(200)
                                        .int64(-2)
                                        .int32(-1)
                                        .int32(-1)
                                        .int64(-1)
                                        .int64(7)
                                        .int64(8)
                                        .raw("ab")
                                        .bytes()),
              testsupport::hexBytes(sent()));
}

TEST_F(ControllerClientTest, SingleAnswersAreFlushedAtOnce) {
    // Looks at the connection directly instead of through sent(), whose own flush would hide an
    // answer left in the buffer.
    m_client.readCloudDetection(1, 4);
    EXPECT_EQ(WireWriter().int32(1).int32(4).bytes(), m_client.m_memory.sent()) << "8 bytes, flushed";
    EXPECT_EQ(0, m_client.m_memory.getBufferedLength());

    m_client.writeNoLogFile();
    util::Bin file("log-bytes", 9);
    m_client.writeRemoteLogFile(file);
    // The sent bytes add up: 8 from the first answer, one zero byte, and 9 of the file, which go
    // out raw with no length in front.
    EXPECT_EQ(WireWriter().int32(1).int32(4).int8(0).raw("log-bytes").bytes(), m_client.m_memory.sent());
    EXPECT_EQ(0, m_client.m_memory.getBufferedLength());
}

TEST_F(ControllerClientTest, AProtocolErrorClosesTheConnectionAndKeepsTheError) {
    // Caught by hand because both the code and the text of the error are checked, which
    // EXPECT_THROW alone cannot do.
    try {
        m_client.raiseCommandProtocolError("bad frame");
        FAIL() << "no error raised";
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(22, e.getCode());
        EXPECT_STREQ("bad frame", e.what());
    }
    EXPECT_EQ(1, m_client.m_memory.closeCalls());
    EXPECT_EQ(22, m_client.getLastError().getCode());
}

// One row of the sensor list test: the stored ids, the incoming count and ids, and what must be
// returned and stored afterwards.
struct SensorListCase {
    const char* name;
    std::vector<int32_t> before;  // the stored list up to its end mark
    std::string payload;
    // 1 when the stored list changed, 2 when the incoming list equals it.
    int32_t result;
    std::vector<int32_t> after;
};

TEST_F(ControllerClientTest, SensorListsReportWhetherTheyChanged) {
    std::vector<int32_t> ids300;
    std::vector<int32_t> ids255;
    WireWriter many;
    many.int32(300);
    // Ids start at 1 because 0 is the end mark and would cut the list short.
    for (int32_t i = 1; i <= 300; ++i) {
        many.int32(i);
        if (i <= 255) {
            ids255.push_back(i);
        }
        ids300.push_back(i);
    }
    const std::vector<SensorListCase> cases = {
        {"empty list on an empty array", {}, WireWriter().int32(0).bytes(), 2, {}},
        {"count 0 empties", {5}, WireWriter().int32(0).bytes(), 1, {}},
        {"negative count empties", {5, 6}, WireWriter().int32(-3).bytes(), 1, {}},
        {"same ids", {4, 9}, WireWriter().int32(2).int32(4).int32(9).bytes(), 2, {4, 9}},
        {"one id fewer", {4, 9}, WireWriter().int32(1).int32(4).bytes(), 1, {4}},
        {"one id more", {4}, WireWriter().int32(2).int32(4).int32(9).bytes(), 1, {4, 9}},
        {"another id", {4}, WireWriter().int32(1).int32(5).bytes(), 1, {5}},
        {"more than 255 ids are cut", {}, many.bytes(), 1, ids255},
        {"the cut list again", ids255, many.bytes(), 2, ids255},
    };
    // The last row shows that the comparison is made with the cut list: 300 incoming ids against
    // the 255 stored ones still count as unchanged.
    for (const SensorListCase& c : cases) {
        SCOPED_TRACE(c.name);
        AgentParameters::SensorTypeList list(new util::RelaxedAtomic<int32_t>[ControllerClient::kSensorListSize]);
        for (int i = 0; i < ControllerClient::kSensorListSize; ++i) {
            // Fills the rest with 0, which also sets the end mark: {4, 9} becomes 4, 9, 0, 0 and
            // so on.
            list[i] = i < static_cast<int>(c.before.size()) ? c.before[static_cast<size_t>(i)] : 0;
        }
        // The elements after the end mark keep whatever they held; only the list up to its mark counts.
        std::unique_ptr<ByteBuffer> buffer = payload(c.payload);
        EXPECT_EQ(c.result, m_client.readSensorList(*buffer, list.get()));
        // Holds for the cut list as well: the 45 ids beyond the 255th are consumed, so a field
        // behind the list would be read from the right place.
        EXPECT_EQ(0u, buffer->remaining()) << "the whole list is read";
        std::vector<int32_t> stored = listOf(list.get());
        std::vector<int32_t> upToMark(stored.begin(), std::find(stored.begin(), stored.end(), 0));
        EXPECT_EQ(c.after, upToMark);
        EXPECT_EQ(0, stored[ControllerClient::kSensorListSize - 1]) << "the list keeps its end mark";
    }
}

TEST_F(ControllerClientTest, ASensorListPastThePayloadChangesNothing) {
    AgentParameters::SensorTypeList list(new util::RelaxedAtomic<int32_t>[ControllerClient::kSensorListSize]);
    for (int i = 0; i < ControllerClient::kSensorListSize; ++i) {
        list[i] = 0;
    }
    list[0] = 3;
    // The payload holds a single id, so even a count of 2 is too large. INT32_MAX times 4 bytes
    // does not fit into 32 bits, so the check must not wrap around.
    for (int32_t count : {2, 1000000, INT32_MAX}) {
        std::unique_ptr<ByteBuffer> buffer = payload(WireWriter().int32(count).int32(8).bytes());
        EXPECT_THROW(m_client.readSensorList(*buffer, list.get()), Buffer::BufferUnderflowException) << count;
        // The id 8 is present in the payload but not stored: the count is checked before the first
        // write.
        EXPECT_EQ(3, list[0]);
        EXPECT_EQ(0, list[1]);
    }
}

TEST_F(ControllerClientTest, MethodIdListsSetTheBitsOfIdsInRange) {
    util::Bitset set(AgentParameters::kMethodListBits);
    set.set(100);
    // Of the five ids, 16384 and -1 are out of range and skipped, and 3 comes twice, which leaves
    // the bits 3 and 16383. Skipped ids are still consumed.
    std::unique_ptr<ByteBuffer> buffer =
        payload(WireWriter().int32(5).int16(3).int16(16383).int16(16384).int16(-1).int16(3).bytes());
    m_client.readMethodIdList(*buffer, set);
    EXPECT_EQ(0u, buffer->remaining());
    // Bit 100 from before is gone too: a list replaces the set instead of adding to it.
    EXPECT_EQ(2, set.count());
    EXPECT_TRUE(set.isSet(3));
    EXPECT_TRUE(set.isSet(16383));

    buffer = payload(WireWriter().int32(-4).bytes());
    m_client.readMethodIdList(*buffer, set);
    EXPECT_EQ(0, set.count()) << "a negative count clears the set";

    set.set(7);
    // Three ids need 6 bytes and only 2 follow, which must be noticed before the old bits are
    // cleared.
    buffer = payload(WireWriter().int32(3).int16(1).bytes());
    EXPECT_THROW(m_client.readMethodIdList(*buffer, set), Buffer::BufferUnderflowException);
    EXPECT_TRUE(set.isSet(7)) << "a list past the payload leaves the set alone";
}

TEST_F(ControllerClientTest, SmallReadersTakeTheirFields) {
    // One buffer of 36 bytes serves four readers in turn. Each starts where the one before
    // stopped, so the calls must keep the order of the fields.
    std::unique_ptr<ByteBuffer> buffer =
        payload(WireWriter().int32(1).int32(6).int32(9).int64(-5).int32(11).int64(12).int32(13).bytes());
    int32_t console = 0;
    int32_t file = 0;
    m_client.readLogLevels(*buffer, console, file);
    EXPECT_EQ(1, console);
    EXPECT_EQ(6, file);
    int32_t first = 0;
    int64_t second = 0;
    m_client.readTransactionSampling(*buffer, first, second);
    EXPECT_EQ(9, first);
    EXPECT_EQ(-5, second);
    int32_t ambient = 0;
    m_client.readAmbientSampling(*buffer, ambient);
    EXPECT_EQ(11, ambient);
    int64_t longValue = 0;
    int32_t intValue = 0;
    m_client.readLongInt(*buffer, longValue, intValue);
    EXPECT_EQ(12, longValue);
    EXPECT_EQ(13, intValue);
    EXPECT_EQ(0u, buffer->remaining());
    EXPECT_THROW(m_client.readAmbientSampling(*buffer, ambient), Buffer::BufferUnderflowException);
}

TEST_F(ControllerClientTest, AgentOptionsAndIntListsAreCheckedAgainstThePayload) {
    std::unique_ptr<ByteBuffer> buffer =
        payload(WireWriter().int32(2).shortText("a").shortText("1").shortText("b").shortText("").bytes());
    std::unique_ptr<util::Properties> options = m_client.readAgentOptions(*buffer);
    EXPECT_EQ(2u, options->size());
    EXPECT_STREQ("1", options->getString(util::String("a"), "?").c_str());
    // The default "?" tells an option stored with an empty value from one that is missing.
    EXPECT_STREQ("", options->getString(util::String("b"), "?").c_str());
    buffer = payload(WireWriter().int32(0).bytes());
    EXPECT_EQ(0u, m_client.readAgentOptions(*buffer)->size());
    // Announces 1073741824 options with only one text behind the count; this must end as an
    // underflow, not as an attempt to read or reserve that many.
    buffer = payload(WireWriter().int32(1 << 30).shortText("a").bytes());
    EXPECT_THROW(m_client.readAgentOptions(*buffer), Buffer::BufferUnderflowException);

    buffer = payload(WireWriter().int32(3).int32(7).int32(-8).int32(9).bytes());
    std::unique_ptr<util::ArrayList<int>> list = m_client.readIntList(*buffer);
    ASSERT_EQ(3, list->size());
    EXPECT_EQ(-8, list->get(1));
    buffer = payload(WireWriter().int32(-1).bytes());
    EXPECT_EQ(0, m_client.readIntList(*buffer)->size());
    buffer = payload(WireWriter().int32(2).int32(1).bytes());
    EXPECT_THROW(m_client.readIntList(*buffer), Buffer::BufferUnderflowException);
}

TEST_F(ControllerClientTest, RecoveryBlobsGoToTheAgentsStoreUnlessEmpty) {
    // A reference to the agent's own store, so it shows what the client's readers put there.
    technology::shared::RecoveryInformation& recovery = *m_agent.agent().getRecoveryInformation();
    std::unique_ptr<ByteBuffer> buffer = payload(WireWriter().blob("config").blob("rules").bytes());
    m_client.readAgentConfigData(*buffer);
    m_client.readMethodRuleRealtimeCache(*buffer);
    EXPECT_EQ(util::Bin("config", 6), recovery.getAgentConfigData());
    EXPECT_EQ(util::Bin("rules", 5), recovery.getMethodRuleRealtimeCache());

    buffer = payload(WireWriter().blob("").blob("").bytes());
    m_client.readAgentConfigData(*buffer);
    m_client.readMethodRuleRealtimeCache(*buffer);
    EXPECT_EQ(util::Bin("config", 6), recovery.getAgentConfigData()) << "an empty blob is dropped";
    EXPECT_EQ(util::Bin("rules", 5), recovery.getMethodRuleRealtimeCache());

    // The header announces 2 bytes, but its second value, 0, does not match "xy". The mismatch is
    // raised before the stored config is replaced.
    buffer = payload(WireWriter().blobHeader(2, 0).raw("xy").bytes());
    EXPECT_THROW(m_client.readAgentConfigData(*buffer), Buffer::ParityMismatchException);
    EXPECT_EQ(util::Bin("config", 6), recovery.getAgentConfigData());
}

TEST_F(ControllerClientTest, TheSessionRecordingTextAndTheOverheadSet) {
    std::unique_ptr<ByteBuffer> buffer = payload(WireWriter().shortText("session-7").bitset(12, {2, 9}).bytes());
    m_client.readSessionRecordingStart(*buffer, m_parameters);
    EXPECT_STREQ("session-7", m_parameters.snapshot(m_parameters.m_sessionRecordingText).c_str());
    // The overhead set is observed only through its debug line, so the flag and the log level are
    // raised before the call; the level goes back down afterwards.
    m_agent.configuration().getDebugFlags()->debugControllerNative = true;
    m_agent.agent().getLog()->setConsoleLevel(util::Log::kFinest);
    std::vector<configtest::Entry> entries =
        configtest::capture([&] { m_client.readMeasureOverheadConfig(*buffer); });
    m_agent.agent().getLog()->setConsoleLevel(util::Log::kNone);
    // Each set bit is printed with a space in front, hence the gap after the opening brace.
    EXPECT_EQ(std::vector<std::string>{"Configure Overhead: { 2 9}"}, configtest::textsAt(entries, "debug"));
    EXPECT_EQ(0u, buffer->remaining());
}

TEST_F(ControllerClientTest, TheLogFileCommandsAnswerCompletely) {
    m_client.listLogFiles(true);
    EXPECT_EQ(WireWriter().int32(0).bytes(), sent()) << "an empty listing";
    std::unique_ptr<ByteBuffer> buffer = payload(WireWriter().shortText("qv_agent.log").bytes());
    // Returns true although no file is sent: the no-file answer counts as an answer, and it adds
    // one zero byte to the 4 bytes of the listing.
    EXPECT_TRUE(m_client.requestLogFile(*buffer));
    EXPECT_EQ(WireWriter().int32(0).int8(0).bytes(), sent()) << "the no-file answer";
}

TEST_F(ControllerClientTest, HandshakePropertiesAreCopies) {
    util::String key("k");
    util::String value("v");
    m_client.setAgentProperty(key, value);
    // Changes the caller's strings after the call; had the client kept references, the entry would
    // now read "kx" and "vy".
    key.append("x");
    value.append("y");
    util::Properties out(false);
    m_client.getAgentProperties(out);
    EXPECT_EQ(1u, out.size());
    EXPECT_STREQ("v", out.getString(util::String("k"), "?").c_str());
}

}  // namespace
