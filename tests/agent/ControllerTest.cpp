/*
 * Drives a controller over its control channel and checks the answers, hook calls, log lines and
 * agent state that follow. A scripted Collector plays queued steps, a step being the bytes to send
 * and the way to read the reply, while the controller's own thread answers; the test thread waits
 * on the exchange list or the call log before it looks at state. One long table runs command codes
 * over a single connection, and later tests break frames, close channels, make hooks fail and stop
 * the controller from different threads. The last group calls operations directly, with no
 * controller thread running.
 */
#include "agent/Controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/ChannelTestSupport.h"
#include "agent/ControlTestSupport.h"
#include "agent/ControllerClient.h"
#include "agent/ConfigTestSupport.h"
#include "support/ControlPeer.h"
#include "support/WireCodec.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/Bitset.h"
#include "util/Properties.h"

using agent::AgentParameters;
using agent::Controller;
using controltest::ControlSession;
using testsupport::ControlExchange;
using testsupport::ControlStep;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

std::string status(int32_t value) {
    // A status answer is a single int32, four bytes. Longer answers that begin with a status, such
    // as the 12 bytes for NOOP, are therefore compared through substr(0, 4).
    return WireWriter().int32(value).bytes();
}

const std::string kOk = status(200);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count as well: "aa"
    // occurs twice in "aaa". The log texts searched for here do not overlap themselves.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::string recoveryText(const util::Bin& bin) {
    // Built from pointer and length, so zero bytes inside the data are kept and no terminator is
    // needed.
    return std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength());
}

// One command: what the Collector sends, the answer it reads, the calls the agent and the controller make
// for it (exactly these, in this order) and a look at the state afterwards.
struct CommandRow {
    // Together with value and payload this makes up the frame. The rows share one session and run
    // in order, so a row may depend on what earlier ones left behind.
    int32_t code;
    int32_t value;
    std::string payload;
    // An empty answer means that nothing is read for the command. If the agent did write
    // something, those bytes would turn up in front of the next row's answer and fail that row.
    std::string answer;
    std::vector<std::string> calls;
    // Runs after the answer and the calls were compared; null when there is no state worth a look.
    std::function<void(ControlSession&)> check;
    // Only the first answer.size() bytes are known; the answer has answerBytes bytes.
    size_t answerBytes = 0;
};

std::vector<CommandRow> commandRows() {
    using S = ControlSession;
    auto params = [](S& s) -> AgentParameters& { return *s.controller().getAgentParameters(); };
    // Some rows turn their value into a flag: command 13 passes 1 for value 0 and 0 for value 5,
    // command 23 passes 1 for value 1 and 0 for value 2. In command 42 the value 70000 is cut to
    // 70000 - 65536 = 4464. Commands 97 and 114 carry an id, a count and that many further ids, so
    // 11, 2, 12, 13 becomes clearStringCache(11,12,13) and a count of 0 leaves just the first id.
    std::vector<CommandRow> rows = {
        // Capture: the first command sets the flag silently, a change logs, the same value calls nothing.
        {1, 0, "", kOk, {"captureChanged"}, [&](S& s) { EXPECT_FALSE(params(s).m_capture); }},
        {1, 7, "", kOk, {"captureChanged"}, [&](S& s) { EXPECT_TRUE(params(s).m_capture); }},
        {1, 1, "", kOk, {}, [&](S& s) { EXPECT_TRUE(params(s).m_capture); }},
        {5, 0, "", WireWriter().int32(-1).int32(-1).int64(-1).int64(-1).int64(-1).bytes(), {}, nullptr},
        {7, 3, "abc", status(400), {"redefineClasses(3,3)"}, nullptr},
        {10, 0, "", kOk, {"runGarbageCollector"}, nullptr},
        {11, 1, "", kOk, {"createMemoryDump(1)"}, nullptr},
        {11, 0, "", kOk, {"createMemoryDump(0)"}, nullptr},
        {13, 0, "", "", {"createThreadDump(1)"}, nullptr},
        {13, 5, "", "", {"createThreadDump(0)"}, nullptr},
        {14, 0, WireWriter().int32(0).int8(0).int8(1).bytes(), kOk, {"servletInfoChanged", "webRequestInfoChanged"},
         nullptr},
        {19, 0, WireWriter().int8(0).int8(1).int32(30).int32(100).int32(-1).bytes(), kOk,
         {"exceptionInfoChanged"}, nullptr},
        {20, 0, WireWriter().int32(-1).bytes(), kOk, {"loggingInfoChanged"}, nullptr},
        {22, 1, WireWriter().int32(0).int32(7).bytes(), kOk, {"createExtendedMemoryDump(1,0,1)"}, nullptr},
        {23, 1, "", "", {"writeLiveObjects(1)"}, nullptr},
        {23, 2, "", "", {"writeLiveObjects(0)"}, nullptr},
        {24, 0, WireWriter().int8(0).int8(0).bytes(), kOk, {}, nullptr},
        {25, 0, WireWriter().int8(0).int8(0).int16(4096).bytes(), kOk, {"jdbcInfoChanged"}, nullptr},
        {26, 0, WireWriter().int8(0).bytes(), kOk, {"messagingInfoChanged"}, nullptr},
        {27, 0, WireWriter().int8(0).int8(0).int16(4096).bytes(), kOk, {"jdbcInfoChanged"}, nullptr},
        {28, 0, WireWriter().int8(0).bytes(), kOk, {"messagingInfoChanged"}, nullptr},
        {29, 0, WireWriter().int32(0).bytes(), kOk, {"heapInfoChanged"}, nullptr},
        {30, 0, WireWriter().int8(0).bytes(), kOk, {"messagingInfoChanged"}, nullptr},
        {31, 0, WireWriter().int32(-1).bytes(), kOk, {"webserviceInfoChanged"}, nullptr},
        // The first value is stored silently; the same value again still calls the hook.
        {33, 50000, "", kOk, {"execPathPercentageChanged"},
         [&](S& s) { EXPECT_EQ(50000, params(s).m_execPathPercentage); }},
        {33, 50000, "", kOk, {"execPathPercentageChanged"}, nullptr},
        {34, 0, WireWriter().shortText("rec-1").bytes(), kOk, {"sessionRecordingChanged"},
         [&](S& s) {
             AgentParameters& p = params(s);
             EXPECT_STREQ("rec-1", p.snapshot(p.m_sessionRecordingText).c_str());
         }},
        {35, 0, "", kOk, {"sessionRecordingChanged"},
         [&](S& s) {
             AgentParameters& p = params(s);
             EXPECT_TRUE(p.snapshot(p.m_sessionRecordingText).isEmpty());
         }},
        {36, 0, "", kOk, {}, nullptr, 12},
        // Method ids above 16383 are skipped.
        {37, 0, WireWriter().int32(3).int16(5).int16(20000).int16(16383).bytes(),
         kOk, {"methodCaptureChanged"},
         [&](S& s) {
             AgentParameters& p = params(s);
             util::Bitset set = p.snapshot(*p.m_methodCaptureBlacklist);
             // Three ids went in: 20000 is above the limit and is skipped, while 16383 is the
             // highest one kept, so two remain.
             EXPECT_EQ(2, set.count());
             EXPECT_TRUE(set.isSet(5));
             EXPECT_TRUE(set.isSet(16383));
         }},
        {38, 0, WireWriter().int32(1).int16(9).bytes(), kOk, {"methodEntrypointsChanged"},
         [&](S& s) {
             AgentParameters& p = params(s);
             EXPECT_TRUE(p.snapshot(*p.m_methodEntrypointWhitelist).isSet(9));
         }},
        {39, 0, WireWriter().int32(2).int32(7).int32(9).bytes(), kOk, {"globalSensorTypeCaptureChanged"},
         [&](S& s) {
             AgentParameters& p = params(s);
             EXPECT_EQ(7, p.m_sensorCaptureBlacklist[0]);
             EXPECT_EQ(9, p.m_sensorCaptureBlacklist[1]);
             // The slot behind the last id stays 0. That zero ends the list for readers such as
             // formatSensorList(), so 0 cannot serve as a sensor id here.
             EXPECT_EQ(0, p.m_sensorCaptureBlacklist[2]);
         }},
        {40, 0, WireWriter().int32(1).int32(4).bytes(),
         kOk, {"globalSensorTypeEntrypointsChanged", "captureChanged"},
         [&](S& s) { EXPECT_EQ(4, params(s).m_sensorEntrypointWhitelist[0]); }},
        // The low 16 bits as a signed int16.
        {42, 70000, "", kOk, {"stringCaptureLengthChanged"},
         [&](S& s) { EXPECT_EQ(4464, params(s).m_stringCaptureLength); }},
        {43, 0, WireWriter().shortText("d:type=A").int64(1).int64(2).int16(3).bytes(), kOk, {}, nullptr},
        {44, 0, WireWriter().shortText("d:type=A").int64(1).int64(2).bytes(), kOk, {}, nullptr},
        {45, 0, WireWriter().shortText("a").shortText("b").int64(1).int64(2).int16(3).bytes(),
         kOk, {}, nullptr},
        {46, 0, "", kOk, {}, nullptr},
        {47, 0, "", kOk, {}, nullptr},
        {48, 0, WireWriter().blob("cfg").blob("").bytes(), kOk, {},
         [](S& s) {
             technology::shared::RecoveryInformation& recovery = *s.agent().getRecoveryInformation();
             EXPECT_EQ("cfg", recoveryText(recovery.getAgentConfigData()));
             // The second blob was sent empty, and it shows as a length of zero, not as an error.
             EXPECT_EQ(0u, recovery.getMethodRuleRealtimeCache().getLength());
         }},
        {49, 0, "", kOk, {"captureCpuTimesChanged"},
         [&](S& s) {
             EXPECT_EQ(0, params(s).m_captureCpuTimes);
             // There are two fields: the setting as received and whether CPU times are on. Setting
             // 0 turns them off; the next row's setting 2, "automatic", turns them on.
             EXPECT_FALSE(params(s).m_cpuTimesOn);
         }},
        {49, 2, "", kOk, {"captureCpuTimesChanged"}, [&](S& s) { EXPECT_TRUE(params(s).m_cpuTimesOn); }},
        {52, 1, WireWriter().int32(8).int32(3).bytes(), kOk, {"overrideLogLevels(1,8,3)"}, nullptr},
        {53, 1, "",
         kOk, {"captureEventStatistics"}, [&](S& s) { EXPECT_TRUE(params(s).m_eventStatisticsOn); }},
        {53, 2, "",
         kOk, {"captureEventStatistics"}, [&](S& s) { EXPECT_FALSE(params(s).m_eventStatisticsOn); }},
        {54, 0,
         WireWriter().shortText("a").int32(0).shortText("b").int8(0).shortText("c").int64(1).int64(2).bytes(), kOk,
         {}, nullptr},
        {55, 0, WireWriter().int32(0).shortText("a").shortText("b").int64(1).int64(2).bytes(),
         kOk, {}, nullptr},
        {56, 0, WireWriter().int32(8).bytes(), kOk, {}, nullptr},
        {57, 0, "", kOk, {"removeAllSubscriptions"}, nullptr},
        {58, 0, WireWriter().shortText("a").shortText("b").shortText("c").int8(0).int32(1).bytes(),
         kOk, {}, nullptr},
        {59, 3, WireWriter().int32(99).int32(0).int32(99).int32(0).int32(99).int32(0).bytes(),
         kOk, {}, nullptr},
        {61, 0, WireWriter().blob("i").blob("c").blob("m").blob("s").blob("d").bytes(), kOk, {},
         [](S& s) {
             technology::shared::RecoveryInformation& recovery = *s.agent().getRecoveryInformation();
             // The five blobs have different contents, so two fields read or stored in the wrong
             // order would show up.
             EXPECT_EQ("i", recoveryText(recovery.getInstrumentation()));
             EXPECT_EQ("c", recoveryText(recovery.getClassRuleCache()));
             EXPECT_EQ("m", recoveryText(recovery.getMethodRuleCache()));
             EXPECT_EQ("s", recoveryText(recovery.getSensors()));
             EXPECT_EQ("d", recoveryText(recovery.getDelegationGroupCache()));
         }},
        {63, 77, "", "", {"serverIdChanged"}, [](S& s) { EXPECT_EQ(77, s.agent().getServerId()); }},
        {64, 1, "", kOk, {}, nullptr},
        {65, 0, WireWriter().bitset(16, {1, 3}).bytes(), kOk, {}, nullptr},
        {70, 9, "", "", {"browseMetrics(9)"}, nullptr},
        {71, 0, "", "", {"cancelBrowseMetrics"}, nullptr},
        {72, 0, "", "", {}, nullptr},
        {73, 0, "", "", {}, nullptr},
        // An empty text in the channel's charset.
        {74, 0, "", WireWriter().int16(testsupport::kCcsidUtf8).int32(0).bytes(), {}, nullptr},
        {75, 0, WireWriter().raw(std::string(8, '\0')).int32(0).int32(0).bytes(), kOk, {}, nullptr},
        {76, 0, WireWriter().int8(0).int8(0).int8(0).int16(0).int32(0).int32(0).bytes(), kOk, {}, nullptr},
        // An unknown shutdown reason is refused; nothing is answered.
        {77, 0, WireWriter().int8(3).bytes(), "", {}, nullptr},
        {78, 0, WireWriter().int8(0).int16(0).int16(0).int32(0).bytes(),
         kOk, {"endUserTaggingInfoChanged"}, nullptr},
        {79, 0, WireWriter().int32(1).int32(12).bytes(), kOk, {"globalSensorTypeEnableChanged"},
         [&](S& s) { EXPECT_EQ(12, params(s).m_sensorEnableWhitelist[0]); }},
        {80, 1, "", status(0), {"listLogFiles"}, nullptr},
        {81, 0, WireWriter().shortText("x.log").bytes(), testsupport::bytesOf({0}), {}, nullptr},
        // A reason that moves the agent nowhere: the instrumentation state is recorded.
        {82, 0, WireWriter().int8(7).bytes(), "", {"setInstrumentationState(7)"},
         [](S& s) { EXPECT_EQ(7, s.agent().getInstrumentationState()); }},
        {83, 0, WireWriter().int32(1).shortText("debugFoo").shortText("true").bytes(), kOk,
         {"applyAgentOptions(debugFoo=true)"}, nullptr},
        {85, 0, WireWriter().int32(4).int64(99).bytes(), status(65536), {"startTransactionSampling(4,99)"}, nullptr},
        {86, 0, "", "", {"stopTransactionSampling"}, nullptr},
        {87, 0, WireWriter().int32(6).bytes(), status(65536), {"startAmbientSampling(6)"}, nullptr},
        {88, 0, "", "", {"stopAmbientSampling"}, nullptr},
        {89, 0, "", "", {"clearTransactionSamplingCache"}, nullptr},
        {90, 0, "", kOk, {}, nullptr},
        {91, 0, "", kOk, {}, nullptr},
        {92, 0, "", kOk, {}, nullptr},
        {93, 0, "", kOk, {}, nullptr},
        {94, 0, "", kOk, {}, nullptr},
        {95, 0, WireWriter().int32(0).bytes(), kOk, {"jsAgentInjectionModeChanged(auto,0,1,0)"}, nullptr},
        {96, 0, "", kOk, {}, nullptr},
        {97, 0, WireWriter().int32(11).int32(2).int32(12).int32(13).bytes(), "", {"clearStringCache(11,12,13)"},
         nullptr},
        {97, 0, WireWriter().int32(11).int32(0).bytes(), "", {"clearStringCache(11)"}, nullptr},
        {98, 0, WireWriter().int8(0).bytes(), kOk, {}, nullptr},
        {99, 1, "", "", {"notifyServerConnected(1)"}, nullptr},
        {100, 0, WireWriter().int32(0).int32(0).bytes(), "", {"headersListChanged"}, nullptr},
        {101, 0, WireWriter().shortText("sensor").int32(0).bytes(), kOk, {}, nullptr},
        {102, 0, "", WireWriter().int32(0).int32(0).bytes(), {}, nullptr},
        {103, 0, WireWriter().int8(0).bytes(), kOk, {"sessionRecordingStateChanged"}, nullptr},
        {104, 0, WireWriter().int16(0).int32(-1).bytes(), kOk, {"clientSideWebRequestInfoChanged"}, nullptr},
        {105, 0, WireWriter().int16(0).bytes(), kOk, {"genericProperties"}, nullptr},
        {106, 0, WireWriter().int8(0).bytes(), kOk, {"clientSideWebRequestInfoChanged"}, nullptr},
        {107, 0, WireWriter().int8(0).int16(0).bytes(), kOk, {}, nullptr},
        {108, 0, "ab", kOk, {"phpConfig(2)"}, nullptr},
        {109, 0, "", "", {"restartAgent"}, nullptr},
        {111, 0, WireWriter().int32(0).bytes(), kOk, {}, nullptr},
        {113, 0, WireWriter().int8(0).int16(0).bytes(), kOk, {}, nullptr},
        {114, 0, WireWriter().int32(5).int32(1).int32(6).bytes(), "", {"clearPoolCache(5,6)"}, nullptr},
        {115, 0, WireWriter().int16(0).bytes(), kOk, {}, nullptr},
        // Only-if-different with the one Collector there is: the agent stays.
        {116, 1, "", kOk, {}, nullptr},
        {117, 0, WireWriter().int16(0).bytes(), kOk, {"processConfigProperties"}, nullptr},
        {119, 0, "", kOk, {}, nullptr, 20},
    };
    // Codes the base controller does not support, and codes outside the table.
    for (int32_t code : {0, 2, 3, 4, 6, 8, 9, 12, 15, 16, 17, 18, 21, 32, 41, 50, 60, 62, 66, 67, 68, 69, 84, 110, 112,
                         120, -1, 1000, INT32_MIN}) {
        // No payload, status 400 and no hook call. The negative codes and 1000 make sure that the
        // code is checked against the table's bounds before it serves as an index. Code 118 is in
        // neither list because it closes the channel, which this single-connection run could not
        // survive; the reconnect test covers it.
        rows.push_back({code, 0, "", status(400), {}, nullptr});
    }
    return rows;
}

TEST(ControllerTest, EveryCommandCodeGetsItsAnswerAndItsEffect) {
    ControlSession session;
    session.start();
    for (const CommandRow& row : commandRows()) {
        SCOPED_TRACE("command " + std::to_string(row.code) + " value " + std::to_string(row.value));
        // Forgets the calls of the row before, so the exact comparison below sees just this
        // command's calls.
        session.calls().clear();
        const size_t answerBytes = row.answerBytes != 0 ? row.answerBytes : row.answer.size();
        const std::string answer = session.exchange(row.code, row.value, row.payload, answerBytes);
        // Compared as hex and before the length check, so a mismatch prints the bytes even if the
        // answer is short.
        EXPECT_EQ(testsupport::hexBytes(row.answer), testsupport::hexBytes(answer.substr(0, row.answer.size())));
        // Asserts instead of expecting: after an answer of the wrong length the following rows
        // would read from the wrong place in the stream.
        ASSERT_EQ(answerBytes, answer.size());
        // A hook may run after its answer was written, so the expected calls are awaited first;
        // the comparison after it then catches extra calls and a wrong order.
        EXPECT_TRUE(session.calls().waitForAll(row.calls));
        EXPECT_EQ(row.calls, session.calls().calls());
        if (row.check) {
            row.check(session);
        }
    }
    // One connection all along, and the loop is still there.
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    for (const ControlExchange& exchange : session.control().exchanges()) {
        // A command that ended the connection would have led to a silent reconnect, which the
        // answers alone might not reveal.
        EXPECT_EQ(session.control().exchanges()[0].channel, exchange.channel);
    }
    EXPECT_TRUE(session.collector().errors().empty());

    const std::string log = session.logText();
    // Of the three capture rows, value 0 is the first and silent, 7 changes the flag and logs, and
    // 1 means the same as 7. So the full line and its beginning are both found exactly once.
    EXPECT_EQ(1u, occurrences(log, "Capture option changed (new value: 7)")) << log;
    EXPECT_EQ(1u, occurrences(log, "Capture option changed")) << log;
    // Both rows for command 33 send 50000: the first is silent as a first value, the second is no
    // change.
    EXPECT_FALSE(contains(log, "Execpath Percentage properties changed")) << "the first value is silent";
    EXPECT_TRUE(contains(log, "Capture CPU Times option changed (new value: automatic)")) << log;
    EXPECT_TRUE(contains(log, "Received unknown shutdown reason 3. Refusing to shutdown.")) << log;
    EXPECT_TRUE(contains(log, "Controller: received disable instrumentation command from collector (reason=7)"));
    EXPECT_TRUE(contains(log, "Transaction sampling started.")) << log;
    EXPECT_TRUE(contains(log, "Transaction sampling stopped.")) << log;
    EXPECT_TRUE(contains(log, "Controller: Received unknown command 120")) << log;
    EXPECT_TRUE(contains(log, "Controller: Received unknown command -1")) << log;
    EXPECT_TRUE(session.controller().wasSeen(1));
    EXPECT_TRUE(session.controller().wasSeen(119));
}

// Repeats four commands for three rounds: two with the same list each time, two with a new number
// each time. That separates the three cases of first value, unchanged value and real change.
TEST(ControllerTest, ChangesAreLoggedOnlyOnceTheCommandWasSeen) {
    ControlSession session;
    session.start();
    const std::string list = WireWriter().int32(1).int16(3).bytes();
    const std::string sensors = WireWriter().int32(1).int32(8).bytes();
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(kOk, session.exchange(Controller::kMethodCapture, 0, list, 4));
        EXPECT_EQ(kOk, session.exchange(Controller::kGlobalSensorTypeCapture, 0, sensors, 4));
        // The rounds send 100, 101 and 102. The first is silent and the other two are logged,
        // which gives the count of 2 below; the percentage works the same way.
        EXPECT_EQ(kOk, session.exchange(Controller::kStringCaptureLength, 100 + round, "", 4));
        EXPECT_EQ(kOk, session.exchange(Controller::kExecPathPercentage, 1000 + round, "", 4));
    }
    // The same list again is unchanged but still reaches its hook; an empty list after a full one changed.
    EXPECT_EQ(kOk, session.exchange(Controller::kGlobalSensorTypeCapture, 0, WireWriter().int32(0).bytes(), 4));
    const std::string log = session.logText();
    EXPECT_EQ(0u, occurrences(log, "Method Capture list (Blacklist) changed.")) << log;
    // The three equal lists log nothing, the first because it is the first and the others because
    // nothing changed. The empty list sent last is the single change.
    EXPECT_EQ(1u, occurrences(log, "Global Sensortype Capture list (BlackList) changed.")) << log;
    EXPECT_EQ(2u, occurrences(log, "String Capture Length option changed")) << log;
    EXPECT_TRUE(contains(log, "String Capture Length option changed (new value: 102)")) << log;
    EXPECT_EQ(2u, occurrences(log, "Execpath Percentage properties changed")) << log;
    // Returns once the hook has been seen. Its three calls belong to commands that were answered
    // before the last one was even sent, so counting them now is reliable.
    session.calls().waitForAll({"methodCaptureChanged"});
    size_t hooks = 0;
    for (const std::string& call : session.calls().calls()) {
        hooks += call == "methodCaptureChanged" ? 1 : 0;
    }
    EXPECT_EQ(3u, hooks);
}

TEST(ControllerTest, MemoryDumpsAreRefusedInPciModeAndWhenTheAgentSaysSo) {
    {
        // A session of its own, in its own scope, so its agent and Collector are gone before the
        // second session starts.
        ControlSession session({"enforcepci=true"});
        session.start();
        EXPECT_EQ(status(500), session.exchange(Controller::kCreateMemoryDump, 1, "", 4));
        EXPECT_EQ(status(500),
                  session.exchange(Controller::kCreateExtendedMemoryDump, 1, WireWriter().int32(1).int32(1).bytes(), 4));
        EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
        // The NOOP before this check was answered after both dump commands, so a dump hook would
        // already be in the log.
        EXPECT_TRUE(session.calls().calls().empty()) << "no dump in PCI mode";
        EXPECT_TRUE(contains(session.logText(), "Prevented memory dump due to pci mode."));
    }
    ControlSession session;
    session.start();
    // The agent's refusal is handed through as the answer unchanged, so the Collector reads 403. A
    // garbage collection that returns false has no status of its own and becomes 500.
    session.agent().m_dumpAllowed = 403;
    session.agent().m_gcResult = false;
    EXPECT_EQ(status(403), session.exchange(Controller::kCreateMemoryDump, 1, "", 4));
    EXPECT_EQ(status(403),
              session.exchange(Controller::kCreateExtendedMemoryDump, 1, WireWriter().int32(1).int32(1).bytes(), 4));
    EXPECT_EQ(status(500), session.exchange(Controller::kRunGc, 0, "", 4));
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    // A refused dump does not reach its create hook, whereas the garbage collector was really
    // called and its result turned into the status.
    EXPECT_EQ(std::vector<std::string>{"runGarbageCollector"}, session.calls().calls());
}

TEST(ControllerTest, APreCheckAnswerOtherThan200Or400IsTheWholeAnswer) {
    ControlSession session;
    session.start();
    // A pre-check runs before the dispatch and can replace it: with 500 the command is answered,
    // but neither carried out nor marked as seen.
    session.controller().setPreCheck(Controller::kCapture, 500);
    // 200 from the pre-check is never written; the dispatch answers. The pre-check read part of the payload.
    session.controller().setPreCheck(Controller::kMethodCapture, 200, 3);
    session.controller().setPreCheck(Controller::kNoop, 400);
    EXPECT_EQ(status(500), session.exchange(Controller::kCapture, 0, "", 4));
    EXPECT_EQ(kOk, session.exchange(Controller::kMethodCapture, 0, WireWriter().int32(1).int16(42).bytes(), 4));
    // A pre-check result of 400 does not end the command: the dispatch still runs and its 200 is
    // what the Collector reads.
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    EXPECT_EQ(std::vector<std::string>{"methodCaptureChanged"}, session.calls().calls());
    EXPECT_FALSE(session.controller().wasSeen(Controller::kCapture));
    EXPECT_TRUE(session.controller().wasSeen(Controller::kMethodCapture));
    AgentParameters& p = *session.controller().getAgentParameters();
    // The command carried value 0, which would have cleared the flag.
    EXPECT_TRUE(p.m_capture) << "not dispatched";
    EXPECT_TRUE(p.snapshot(*p.m_methodCaptureBlacklist).isSet(42));
}

TEST(ControllerTest, AFailingHandlerIsAnsweredByItsKindAndTheLoopGoesOn) {
    ControlSession session;
    session.start();
    // A status command is answered 500 (a failure of any type), a command without an answer stays
    // unanswered; the connection stays.
    session.controller().failHook("captureChanged");
    EXPECT_EQ(status(500), session.exchange(Controller::kCapture, 0, "", 4));
    // The second argument makes the hook throw something other than a standard exception, so the
    // log can name no reason and says "unknown exception".
    session.controller().failHook("serverIdChanged", true);
    EXPECT_EQ("", session.exchange(Controller::kServerId, 5, "", 0));
    // Nothing is answered here, so the call log is the one sign that the command ran. The next
    // failure may be set up only after that.
    ASSERT_TRUE(session.calls().waitFor("serverIdChanged"));
    session.controller().failHook("restartAgent", true);
    EXPECT_EQ("", session.exchange(Controller::kRestartAgent, 0, "", 0));
    ASSERT_TRUE(session.calls().waitFor("restartAgent"));
    // A failure after the answer was written leaves the answer alone.
    session.controller().failHook("initialSetupCompleted");
    EXPECT_EQ(kOk, session.exchange(Controller::kInitialSetupCompleted, 0, "", 4));
    session.controller().failHook("");
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    std::vector<ControlExchange> exchanges = session.control().exchanges();
    // Checked before the data command below, which does change the channel.
    EXPECT_EQ(exchanges.front().channel, exchanges.back().channel) << "one connection";
    const std::string log = session.logText();
    EXPECT_TRUE(contains(log, "Controller: command 1 COMMAND_CAPTURE failed: hook failed on purpose")) << log;
    EXPECT_TRUE(contains(log, "Controller: command 109 COMMAND_RESTART_AGENT failed: unknown exception")) << log;

    // A command whose answer is data cannot say that it failed: the connection is made again.
    session.controller().failHook("listLogFiles");
    // The step expects the agent to close. Listing log files answers with data, where a status of
    // 500 would be read as part of that data, so ending the connection is the one clear signal
    // left.
    session.control().queue(ControlStep::closing(Controller::kListLogFiles, testsupport::controlFrame(80, 0)));
    session.control().queue(ControlStep::command(Controller::kNoop, 0, "", 12));
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), exchanges.size() + 2));
    exchanges = session.control().exchanges();
    // The last two exchanges are the failed command and the NOOP. The NOOP has to be on another
    // channel than the first exchange.
    EXPECT_TRUE(exchanges[exchanges.size() - 2].closedByAgent);
    EXPECT_EQ(kOk, exchanges.back().answer.substr(0, 4));
    EXPECT_NE(exchanges.front().channel, exchanges.back().channel);
}

// Frames the loop cannot take: each ends the connection without an answer; the controller connects again
// and answers the next command on the new channel.
TEST(ControllerTest, BadFramesEndTheConnectionAndTheControllerReconnects) {
    struct BadFrame {
        const char* name;
        std::string bytes;
    };
    // A header is code, value and payload size. The first four frames fail on the size or the
    // header as a whole; the rest are framed correctly, but their payload is shorter than what
    // they announce or malformed. Frame 37 promises four method ids and carries one. Counts have
    // to be checked against the bytes that are left before anything is multiplied or allocated: 1
    // << 30 ids of four bytes are 2^32 bytes, which wraps to 0 in 32 bits and would slip past a
    // simple length check.
    const std::vector<BadFrame> frames = {
        {"negative size", testsupport::controlFrameHeader(36, 0, -1)},
        {"size above the cap", testsupport::controlFrameHeader(36, 0, Controller::kMaxPayloadSize + 1)},
        {"largest size", testsupport::controlFrameHeader(36, 0, INT32_MAX)},
        {"garbage header", std::string(12, '\xff')},
        {"payload shorter than read", testsupport::controlFrame(22, 1, WireWriter().int32(1).bytes())},
        {"method list past the payload", testsupport::controlFrame(37, 0, WireWriter().int32(4).int16(1).bytes())},
        {"sensor list past the payload", testsupport::controlFrame(39, 0, WireWriter().int32(1000000).bytes())},
        {"negative cache id count", testsupport::controlFrame(97, 0, WireWriter().int32(1).int32(-2).bytes())},
        {"cache ids past the payload", testsupport::controlFrame(114, 0, WireWriter().int32(1).int32(1 << 30).bytes())},
        {"option count past the payload", testsupport::controlFrame(83, 0, WireWriter().int32(1 << 29).bytes())},
        {"bad blob parity", testsupport::controlFrame(48, 0, WireWriter().blobHeader(1, 0).raw("x").bytes())},
        {"no shutdown reason", testsupport::controlFrame(77, 0, "")},
        {"heap entries past the payload", testsupport::controlFrame(29, 0, WireWriter().int32(1 << 20).bytes())},
        {"end-user payload cut short", testsupport::controlFrame(78, 0, WireWriter().int8(0).int16(0).bytes())},
        {"custom properties past the payload",
         testsupport::controlFrame(101, 0, WireWriter().shortText("s").int32(1 << 24).bytes())},
        {"injection rules past the payload",
         testsupport::controlFrame(95, 0, WireWriter().int32(2).int32(1 << 24).bytes())},
        {"Collector list cut short", testsupport::controlFrame(115, 0, WireWriter().int16(2).shortText("a").bytes())},
    };
    ControlSession session;
    session.start();
    // start() has already produced exchanges, so the count begins there and not at zero.
    size_t expected = session.control().exchangeCount();
    for (const BadFrame& frame : frames) {
        SCOPED_TRACE(frame.name);
        session.control().queue(ControlStep::closing(-1, frame.bytes));
        // Queued right behind the bad frame, so that a step is ready as soon as the controller
        // reconnects on its own.
        session.control().queue(ControlStep::command(Controller::kNoop, 0, "", 12));
        expected += 2;
        ASSERT_TRUE(session.control().waitForExchanges(session.collector(), expected));
        std::vector<ControlExchange> exchanges = session.control().exchanges();
        // With expected raised by two, index expected - 2 is the bad frame and expected - 1 the
        // NOOP after it.
        EXPECT_TRUE(exchanges[expected - 2].closedByAgent);
        EXPECT_EQ(kOk, exchanges[expected - 1].answer.substr(0, 4));
        EXPECT_NE(exchanges[expected - 2].channel, exchanges[expected - 1].channel);
    }
    for (const std::string& call : session.calls().calls()) {
        // Hooks for the channel going down and coming up are allowed. Any other name would mean
        // that a command took effect although its payload could not be read in full.
        EXPECT_TRUE(call == "controlChannelDisconnected" || call == "agentStatusChanged(0)" ||
                    call == "controlChannelConnected(1)" || call == "controlChannelConnected(0)")
            << "no handler acted on a bad frame: " << call;
    }
    const std::string log = session.logText();
    EXPECT_TRUE(contains(log, "Exception in controller: ")) << log;
    // Belongs to the first frame, the one with size -1: the refused size has to appear in the log.
    EXPECT_TRUE(contains(log, "announces an invalid payload size of -1 bytes")) << log;
    EXPECT_TRUE(session.collector().errors().empty());
}

// The Collector writes bytes and then closes the channel.
ControlStep closedAfter(const std::string& bytes) {
    ControlStep step;
    step.bytes = bytes;
    // Closes where an answer would normally be read, so this exchange has an empty answer, and the
    // next queued step waits for the channel that the agent opens afterwards.
    step.readAnswer = [](testsupport::CollectorChannel& channel) {
        channel.close();
        return std::string();
    };
    return step;
}

// A figure of kB from /proc/self/status ("VmHWM", "VmRSS"), -1 when it cannot be read.
long statusKilobytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the comparison, so a key does not match a longer name that begins
        // the same way. For "VmHWM:    5120 kB" the number starts after 6 characters; atol skips
        // the blanks and stops before the unit, giving 5120.
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::atol(line.c_str() + key.size() + 1);
        }
    }
    return -1;
}

// The Collector announces the largest payload and sends a little of it: the agent holds memory for what
// arrived, not for what was announced (the high-water mark of the resident memory, reset before, shows it).
TEST(ControllerTest, APayloadTakesMemoryOnlyAsItsBytesArrive) {
    ControlSession session;
    session.start();
    {
        // Writing 5 to clear_refs makes Linux set the peak resident size back to the current one.
        // The scope closes the stream, so the write has reached the kernel before the peak is
        // read.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const long before = statusKilobytes("VmHWM");
    // After a working reset the peak is close to the current size. A peak that cannot be read
    // (-1), or one more than 1024 kB above it, means that later growth could hide below an old
    // peak, so the test is skipped.
    if (before < 0 || before > statusKilobytes("VmRSS") + 1024) {
        GTEST_SKIP() << "the peak resident memory cannot be reset here";
    }
    const size_t exchanges = session.control().exchangeCount();
    // The header announces the full cap, 4096 bytes follow, then the channel closes. The agent is
    // left waiting for the rest and has to give up the partial payload.
    session.control().queue(
        closedAfter(testsupport::controlFrameHeader(36, 0, Controller::kMaxPayloadSize) + std::string(4096, 'x')));
    session.control().queue(ControlStep::command(Controller::kNoop, 0, "", 12));
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), exchanges + 2));
    EXPECT_EQ(kOk, session.control().exchanges().back().answer.substr(0, 4));
    // Both sides are in kB. The bound is a quarter of the announced size, so a cap of 16 MiB would
    // allow 4096 kB: enough for ordinary growth, too little for a buffer allocated in full up
    // front.
    EXPECT_LT(statusKilobytes("VmHWM") - before, Controller::kMaxPayloadSize / 1024 / 4);
}

TEST(ControllerTest, TheCollectorClosingMidFrameMakesTheControllerReconnect) {
    ControlSession session;
    session.start();
    const size_t before = session.control().exchangeCount();
    // Half a header, then the Collector goes away.
    session.control().queue(closedAfter(testsupport::controlFrameHeader(36, 0, 0).substr(0, 6)));
    session.control().queue(ControlStep::command(Controller::kNoop, 0, "", 12));
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), before + 2));
    std::vector<ControlExchange> exchanges = session.control().exchanges();
    EXPECT_EQ(kOk, exchanges.back().answer.substr(0, 4));
    // Index before is the first exchange added by this test, the one cut off in the middle of the
    // header.
    EXPECT_NE(exchanges[before].channel, exchanges.back().channel);
    EXPECT_TRUE(session.calls().waitForAll({"controlChannelDisconnected", "controlChannelConnected(0)"}));
}

TEST(ControllerTest, TheShutdownCommandShutsTheAgentDownWithoutJoiningItsOwnThread) {
    ControlSession session;
    session.start();
    // The payload is a one-byte reason. Reason 1 leads to the low memory message checked below, 2
    // to the one about JVM options, and 3 is refused in the command table.
    session.control().queue(
        ControlStep::closing(Controller::kShutdown, testsupport::controlFrame(77, 0, WireWriter().int8(1).bytes())));
    ASSERT_TRUE(session.calls().waitFor("exitControllerThread"));
    // One exchange comes from start(), the shutdown command is the second. Waiting for it makes
    // the closing visible before it is checked.
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), 2));
    EXPECT_TRUE(session.control().exchanges().back().closedByAgent);
    EXPECT_TRUE(session.calls().contains("shutdown(0)"));
    // Switching retries off is what keeps the thread from connecting again once the channel has
    // closed; capture goes off with it.
    EXPECT_FALSE(session.controller().isRetryAllowed());
    EXPECT_FALSE(session.controller().getAgentParameters()->m_capture) << "retries ended: capture off";
    // The thread ended by itself; stopping the controller now only joins it.
    session.controller().shutdown();
    EXPECT_TRUE(session.controller().isShuttingDown());
    size_t controlChannels = 0;
    for (const auto& channel : session.collector().channels()) {
        // Counts by type, because the Collector also lists the channels of other kinds, such as
        // the instrumentation channel.
        controlChannels += channel->type() == testsupport::kControlChannelType ? 1 : 0;
    }
    EXPECT_EQ(1u, controlChannels) << "no reconnect after the shutdown command";
    const std::string log = session.logText();
    EXPECT_TRUE(contains(log, "Shutting down Agent due to low Collector memory. Please configure Agent to use a "
                              "different Collector."))
        << log;
    EXPECT_TRUE(contains(log, "Agent shutdown finished.")) << log;
}

TEST(ControllerTest, TheAgentShuttingDownOnItsOwnThreadEndsTheControlChannel) {
    ControlSession session;
    session.start();
    // Called on the test thread while the controller thread sits in a read, so the shutdown has to
    // wake that read; no command arrives that would do it.
    session.agent().shutdown(false);
    // The controller thread, woken from its read, closes the connection and ends: retries are off.
    session.control().queue(ControlStep::closing(-1, ""));
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), 2));
    EXPECT_TRUE(session.control().exchanges().back().closedByAgent);
    ASSERT_TRUE(session.calls().waitFor("exitControllerThread"));
    session.controller().shutdown();
}

// Retries ending while connected: the connection goes on until it ends, then the thread exits instead of
// reconnecting.
TEST(ControllerTest, RetriesEndingWhileConnectedLetTheConnectionFinish) {
    ControlSession session;
    session.start();
    // Takes effect when the connection next ends. Until then commands are still answered, as the
    // NOOP shows.
    session.controller().setRetryAllowed(false);
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
    // A step without bytes: the Collector just closes, which looks to the agent like a connection
    // that ended between two frames.
    ControlStep leave;
    leave.readAnswer = [](testsupport::CollectorChannel& channel) {
        channel.close();
        return std::string();
    };
    session.control().queue(leave);
    ASSERT_TRUE(session.calls().waitFor("exitControllerThread"));
    // Meaningful because the thread has already exited: no later reconnect can add the call after
    // this check.
    EXPECT_FALSE(session.calls().contains("controlChannelConnected(0)"));
    EXPECT_FALSE(session.calls().contains("controlChannelConnected(1)"));
    std::vector<ControlExchange> exchanges = session.control().exchanges();
    for (const ControlExchange& exchange : exchanges) {
        EXPECT_EQ(exchanges[0].channel, exchange.channel) << "one connection only";
    }
}

TEST(ControllerTest, IncompatibleJvmOptionsAreTheOtherShutdownReason) {
    ControlSession session;
    session.start();
    session.control().queue(
        ControlStep::closing(Controller::kShutdown, testsupport::controlFrame(77, 0, WireWriter().int8(2).bytes())));
    ASSERT_TRUE(session.calls().waitFor("exitControllerThread"));
    EXPECT_TRUE(contains(session.logText(),
                         "Shutting down Agent due to incompatible JVM options. Please check agent's command line."));
}

// A hook that stops the controller on the controller thread itself (as a restart does) must not join it.
class StoppingController : public controltest::RecordingController {
public:
    using RecordingController::RecordingController;
    // Runs inside the handler of the restart command, so on the controller thread. A thread that
    // joins itself never finishes, so shutdown() has to recognise this case and leave the join to
    // someone else.
    void restartAgent() override { shutdown(); }
};

TEST(ControllerTest, AShutdownOnTheControllerThreadDoesNotJoinIt) {
    testsupport::TempDir dir;
    ControlSession session;
    ASSERT_TRUE(session.connectInstrumentation());
    controltest::CallLog calls;
    // Built next to the session's own controller, with a separate call log. It is declared last
    // and so destroyed first, while the agent, the configuration and the log that its thread uses
    // still exist.
    StoppingController controller(&session.agent(), &session.configuration(), calls);
    controller.setReconnectPeriod(ControlSession::kReconnectPeriod);
    // Queued before init(), which waits for the initial setup to complete; without this step it
    // would wait until the connect timeout.
    session.control().queue(ControlStep::command(Controller::kInitialSetupCompleted, 0, "", 4));
    ASSERT_EQ(0, controller.init());
    session.control().queue(ControlStep::closing(Controller::kRestartAgent, testsupport::controlFrame(109, 0)));
    ASSERT_TRUE(calls.waitFor("exitControllerThread"));
    EXPECT_TRUE(controller.isShuttingDown());
    // The destructor joins the ended thread.
}

TEST(ControllerTest, TheControllerWaitsForTheInstrumentationChannel) {
    ControlSession session;
    // No instrumentation channel was connected first, and that is the condition the controller
    // checks before it opens its own.
    ASSERT_EQ(0, session.controller().init()) << "returns at once while the instrumentation channel is down";
    EXPECT_TRUE(session.calls().waitFor("initControllerThread"));
    // Several reconnect periods pass without a connect attempt.
    for (int i = 0; i < 3; ++i) {
        // A false result is the good case: the wait ran its full length, about one reconnect
        // period, and no channel showed up.
        EXPECT_FALSE(session.collector().waitFor([&] { return session.collector().channelCount() > 0; },
                                                 static_cast<int>(ControlSession::kReconnectPeriod / 1000)));
    }
    // Queued before the instrumentation channel comes up, because the controller may connect at
    // any moment after that.
    session.control().queue(ControlStep::command(Controller::kNoop, 0, "", 12));
    ASSERT_TRUE(session.connectInstrumentation());
    // One exchange is enough: the test called init() itself, so there is no setup exchange from
    // start() to count.
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), 1));
    EXPECT_EQ(kOk, session.control().exchanges()[0].answer.substr(0, 4));
    EXPECT_TRUE(session.controller().isConnected());
    EXPECT_TRUE(session.calls().contains("controlChannelConnected(0)"));
}

TEST(ControllerTest, TheHandshakeCarriesTheAgentProperties) {
    ControlSession session;
    // The properties are set before start() because they are sent with the handshake. Putting
    // "agent.role" twice must leave one entry with the later value.
    session.controller().setAgentProperty(util::String("agent.role"), util::String("control"));
    session.controller().setAgentProperty(util::String("agent.role"), util::String("replaced"));
    session.controller().setAgentProperty(util::String("agent.token"), util::String("s3cret"));
    session.start();
    auto channel = session.collector().waitForChannelOfType(testsupport::kControlChannelType);
    ASSERT_NE(nullptr, channel);
    // A map makes the comparison independent of the order in which the properties were sent.
    std::map<std::string, std::string> properties;
    for (const auto& entry : channel->handshake().properties) {
        properties[entry.first.bytes] = entry.second.bytes;
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"agent.role", "replaced"}, {"agent.token", "s3cret"}}), properties);
    // The literal pins the number on the wire; the lookup above goes by the constant and would
    // follow if that changed.
    EXPECT_EQ(103, channel->handshake().channelType);
}

TEST(ControllerTest, AnEmptyPropertyMapIsOneZero) {
    ControlSession session;
    session.start();
    auto channel = session.collector().waitForChannelOfType(testsupport::kControlChannelType);
    ASSERT_NE(nullptr, channel);
    EXPECT_TRUE(channel->handshake().properties.empty());
    // Even without properties the handshake arrives in all its four parts, so the map is sent as
    // an empty one and not left out.
    EXPECT_EQ(4, channel->handshake().partsReceived);
}

TEST(ControllerTest, TheStartWaitsForTheInitialSetupAtMostTheConnectTimeOut) {
    // A one-second limit keeps the test short. No setup command is queued, so the wait has to run
    // out.
    ControlSession session({"ctimeout=1"});
    ASSERT_TRUE(session.connectInstrumentation());
    // Running out of time is no failure: init() still returns 0, and the log and the setup flag
    // tell what happened.
    ASSERT_EQ(0, session.controller().init());
    EXPECT_FALSE(session.controller().isInitialSetupCompleted());
    EXPECT_TRUE(contains(session.logText(),
                         "Controller::start(): waited for 1 seconds - controller did not finish handshake"));
}

TEST(ControllerTest, TheReconnectCommandsAnswerBeforeTheyAct) {
    ControlSession session;
    session.start();
    agent::InstrumentorClient* instrumentation = session.agent().getInstrumentorClient();
    ASSERT_NE(nullptr, instrumentation);
    // Each command is answered, then the agent logs the instrumentation channel off to reconnect and the
    // control channel is closed; it comes back once the instrumentation channel is up again (here the test
    // connects it, in the agent its monitor).
    size_t exchanges = session.control().exchangeCount();
    for (const int32_t code : {Controller::kReconnectToCollector, Controller::kReconnectAgent}) {
        // The reconnect-to-Collector command carries a Collector list, an empty one here.
        const std::string list = code == Controller::kReconnectToCollector
                                     ? WireWriter().int16(0).bytes() : "";
        ControlStep step = ControlStep::command(code, 0, list, 4);
        // Lets one exchange record both the four-byte answer and the closing that follows, which
        // proves their order: an agent that closed first would leave the answer empty.
        step.expectClose = true;
        session.control().queue(step);
        ASSERT_TRUE(session.control().waitForExchanges(session.collector(), ++exchanges)) << "command " << code;
        const ControlExchange exchange = session.control().exchanges().back();
        EXPECT_EQ(kOk, exchange.answer) << "command " << code;
        EXPECT_TRUE(exchange.closedByAgent) << "command " << code;
        // The logoff follows the answer, so the test has to wait for it. Connecting the
        // instrumentation channel too early would meet a client that still counts as connected.
        ASSERT_TRUE(channeltest::waitUntil([&] { return !instrumentation->isConnected(); })) << "command " << code;
        // Stands in for the agent's monitor. Without it the control channel would stay down and
        // the next command would have no connection to run on.
        ASSERT_TRUE(session.connectInstrumentation());
    }
    EXPECT_EQ(kOk, session.exchange(Controller::kNoop, 0, "", 12).substr(0, 4));
}

TEST(ControllerTest, StopsOnceWhateverCallsIt) {
    ControlSession session;
    // Before init: nothing to stop; twice: the second does nothing.
    session.controller().shutdown();
    session.controller().shutdown();
    // A shutdown before init leaves no mark, which is why the start() that follows still works.
    EXPECT_FALSE(session.controller().isShuttingDown()) << "no thread was started";
    session.start();
    session.controller().shutdown();
    EXPECT_TRUE(session.controller().isShuttingDown());
    // No wait is needed: shutdown() joined the thread, so its exit hook has already run.
    EXPECT_TRUE(session.calls().contains("exitControllerThread"));
    session.controller().shutdown();
    // Once shut down, the controller refuses to connect, so a late caller cannot bring the channel
    // back.
    EXPECT_EQ(Controller::kStatusNotNow, session.controller().connectClient());
}

// Told to stop, the thread leaves its read and ends without anyone joining it; the shutdown that follows only
// joins it and closes what is left. Before any thread runs, a stop request does nothing.
TEST(ControllerTest, AStopRequestEndsTheThreadBeforeTheShutdownJoinsIt) {
    ControlSession session;
    // Must not be remembered: a stop kept from here would end the thread as soon as start()
    // creates it.
    session.controller().requestStop();
    EXPECT_FALSE(session.controller().isStopping()) << "no thread was started";
    session.start();
    session.controller().requestStop();
    // The thread, woken from its read, closes the connection itself.
    session.control().queue(ControlStep::closing(-1, ""));
    ASSERT_TRUE(session.calls().waitFor("exitControllerThread"));
    ASSERT_TRUE(session.control().waitForExchanges(session.collector(), 2));
    EXPECT_TRUE(session.control().exchanges().back().closedByAgent);
    // Two separate states: stopping means that the thread was told to end, shutting down means
    // that shutdown() was called. A stop request sets the first and leaves the second alone.
    EXPECT_TRUE(session.controller().isStopping());
    EXPECT_FALSE(session.controller().isShuttingDown());
    EXPECT_EQ(Controller::kStatusNotNow, session.controller().connectClient());
    session.controller().shutdown();
    EXPECT_TRUE(session.controller().isShuttingDown());
    // A read that was woken in order to stop is an expected end and must not be logged as an
    // exception.
    EXPECT_FALSE(contains(session.logText(), "Exception in controller")) << session.logText();
    size_t controlChannels = 0;
    for (const auto& channel : session.collector().channels()) {
        controlChannels += channel->type() == testsupport::kControlChannelType ? 1 : 0;
    }
    EXPECT_EQ(1u, controlChannels) << "no reconnect after the stop request";
}

TEST(ControllerTest, TheAgentCreatesItsControllerAndReadsTheServerIdFromIt) {
    ControlSession session;
    // The caller owns the new controller. It is not installed in the agent, so the server id below
    // still comes from the session's controller.
    std::unique_ptr<Controller> made(session.agent().createController());
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(&session.agent(), made->getAgent());
    EXPECT_EQ(&session.configuration(), made->getConfiguration());
    session.controller().getAgentParameters()->m_serverId = 31;
    EXPECT_EQ(31, session.agent().getServerId());
    session.agent().setController(nullptr);
    // Without a controller there is nobody to ask, and -1 stands for an unknown id.
    EXPECT_EQ(-1, session.agent().getServerId());
    // Puts the session's controller back, so that its teardown finds the agent as it was.
    session.agent().setController(&session.controller());
}

TEST(ControllerTest, ClearingTheAgentsRetryFlagTurnsCaptureOff) {
    ControlSession session;
    session.start();
    // Set on the agent, seen on the controller: the flag is passed on, and ending retries also
    // clears capture and calls its hook, as the shutdown command does.
    session.agent().setRetryAllowed(false);
    EXPECT_FALSE(session.controller().isRetryAllowed());
    EXPECT_FALSE(session.controller().getAgentParameters()->m_capture);
    EXPECT_TRUE(session.calls().contains("captureChanged"));
}

// ---- operations run directly (no thread)

class ControllerOperationsTest : public ::testing::Test {
protected:
    std::vector<configtest::Entry> capture(const std::function<void()>& body) {
        util::Log* log = m_session.agent().getLog();
        // Opens the console to the finest level so that the body's lines are written and can be
        // parsed, then silences it again for the rest of the test.
        log->setConsoleLevel(util::Log::kFinest);
        std::vector<configtest::Entry> entries = configtest::capture(body);
        log->setConsoleLevel(util::Log::kNone);
        return entries;
    }

    // Not started, so there is no controller thread and the operations run on the test thread.
    ControlSession m_session;
};

TEST_F(ControllerOperationsTest, TheStatusReportWritesOneRowPerSettingAtItsLevel) {
    AgentParameters& p = *m_session.controller().getAgentParameters();
    m_session.agent().getAgentProperties()->put(util::String("agent.id"), util::String("beef"));
    p.m_serverId = 12;
    // The two sensor ids fill the first slots of the blacklist, and the zero after them ends it,
    // so the report prints [3, 4].
    p.m_sensorCaptureBlacklist[0] = 3;
    p.m_sensorCaptureBlacklist[1] = 4;
    p.m_methodEntrypointWhitelist->set(6);
    std::vector<configtest::Entry> entries = capture([&] { m_session.controller().getStatusReport(); });
    std::vector<std::string> lines;
    for (const configtest::Entry& entry : entries) {
        lines.push_back(entry.level + ": " + entry.text);
    }
    const std::string pid = std::to_string(getpid());
    // Labels are filled with dots to one width and cut at 27 characters, which is why "Whitelist
    // (method, entrypoi" stops in the middle of a word. The agent id "beef" is padded with zeros
    // to eight digits.
    const std::vector<std::string> expected = {
        "info: Agent ID .................... 0000beef",
        "info: Server ID ................... 12",
        "info: Process ID .................. " + pid,
        "fine: Trellway percentage ......... 100.0%",
        "fine: Capture ..................... enabled",
        "fine: Buffers ..................... 100000x96 bytes",
        "fine: Buffer saturation threshold . 80%",
        "fine: Capture CPU times ........... automatic",
        "fine: Blacklist (method, capture) . {}",
        "fine: Whitelist (method, entrypoi . { 6}",
        "fine: Blacklist (sensor, capture) . [3, 4]",
        "fine: Whitelist (sensor, entrypoi . []",
        "fine: Whitelist (sensor, enable) .. []",
        "fine: Recovery .................... disabled",
        "fine: JS Agent feature count ...... 0",
    };
    EXPECT_EQ(expected, lines);

    // At info only what deviates from the usual values shows.
    p.m_execPathPercentage = 25500;
    p.m_capture = false;
    p.m_captureCpuTimes = 0;
    p.m_cpuTimesOn = false;
    // The three settings just changed have moved from fine to info, because they now differ from
    // the usual values. Rows that still have their usual value stay at fine and disappear at this
    // level.
    m_session.agent().getLog()->setConsoleLevel(util::Log::kInfo);
    entries = configtest::capture([&] { m_session.controller().getStatusReport(); });
    m_session.agent().getLog()->setConsoleLevel(util::Log::kNone);
    lines.clear();
    for (const configtest::Entry& entry : entries) {
        lines.push_back(entry.level + ": " + entry.text);
    }
    EXPECT_EQ((std::vector<std::string>{
                  "info: Agent ID .................... 0000beef",
                  "info: Server ID ................... 12",
                  "info: Process ID .................. " + pid,
                  "info: Trellway percentage ......... 25.5%",
                  "info: Capture ..................... disabled",
                  "info: Capture CPU times ........... disabled",
              }),
              lines);
}

TEST_F(ControllerOperationsTest, TheCollectorMayMakeTheLogMoreVerboseButNeverQuieter) {
    agent::Configuration& configuration = m_session.configuration();
    configuration.setConsoleLogLevel(util::Log::kInfo);
    configuration.setFileLogLevel(util::Log::kInfo);
    util::Log* log = m_session.agent().getLog();
    log->setFileLevel(util::Log::kInfo);
    log->setConsoleLevel(util::Log::kInfo);
    std::vector<configtest::Entry> entries;
    testing::internal::CaptureStderr();
    // The configured level is the floor. Finer is more verbose than info and is taken for the
    // console; severe would be quieter, so the file stays at info.
    m_session.controller().overrideLogLevels(true, util::Log::kFiner, util::Log::kSevere);
    EXPECT_EQ(util::Log::kFiner, log->getConsoleLevel());
    EXPECT_EQ(util::Log::kInfo, log->getFileLevel()) << "never quieter than configured";
    // With false the override ends: both levels return to the configured ones, and the levels
    // passed along are ignored.
    m_session.controller().overrideLogLevels(false, util::Log::kFiner, util::Log::kFinest);
    EXPECT_EQ(util::Log::kInfo, log->getConsoleLevel());
    EXPECT_EQ(util::Log::kInfo, log->getFileLevel());
    m_session.controller().overrideLogLevels(true, util::Log::kFinest, util::Log::kFinest);
    // Neither 99 nor -5 is a level, so both calls' results stay at finest and no line is logged.
    m_session.controller().overrideLogLevels(true, 99, -5);
    EXPECT_EQ(util::Log::kFinest, log->getConsoleLevel()) << "invalid levels change nothing";
    log->setConsoleLevel(util::Log::kNone);
    entries = configtest::parseEntries(testing::internal::GetCapturedStderr());
    std::vector<std::string> texts = configtest::textsAt(entries, "info");
    // Lines come from actual changes only: console to finer, console back to info, then console
    // and file to finest. The file level that stayed at info logs nothing. Level names are padded
    // to seven characters, hence the trailing blanks.
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ("Console Log Level changed to finer  ", texts[0]);
    EXPECT_EQ("Console Log Level changed to info   ", texts[1]);
    EXPECT_EQ("Console Log Level changed to finest ", texts[2]);
    EXPECT_EQ("Logfile Log Level changed to finest ", texts[3]);
}

TEST_F(ControllerOperationsTest, PropertiesReplaceTheMetricRulesOnlyWhereTheyAreGiven) {
    agent::Configuration& configuration = m_session.configuration();
    configuration.setHostMetricsRules(util::String("nic(linux,eth0)"), util::String("nic(linux,*)"));
    util::Properties properties(false);
    properties.put(util::String("hostmetrics.exclusions"), util::String("disk(linux,tmpfs,*)"));
    EXPECT_TRUE(m_session.controller().genericProperties(properties));
    // The properties hold no inclusions key, so the stored inclusions must survive while the
    // exclusions are replaced.
    EXPECT_STREQ("nic(linux,eth0)", configuration.getHostMetricsInclusionRules().c_str());
    EXPECT_STREQ("disk(linux,tmpfs,*)", configuration.getHostMetricsExclusionRules().c_str());

    configuration.setProcessMetricsPattern(util::String("java*"));
    // Properties without a pattern succeed and change nothing; leaving the key out is not an order
    // to clear the pattern.
    EXPECT_TRUE(m_session.controller().processConfigProperties(util::Properties(false)));
    EXPECT_STREQ("java*", configuration.getProcessMetricsPattern().c_str());
    properties.put(util::String("processmetrics.pattern"), util::String("node*"));
    // The exclusions key is still in these properties. The process command picks out its own key
    // and is not disturbed by the other.
    EXPECT_TRUE(m_session.controller().processConfigProperties(properties));
    EXPECT_STREQ("node*", configuration.getProcessMetricsPattern().c_str());

    // With neither agent nor configuration there is nothing to apply the properties to: both calls
    // have to report false and not follow the null pointers.
    Controller orphan(nullptr, nullptr);
    EXPECT_FALSE(orphan.genericProperties(properties));
    EXPECT_FALSE(orphan.processConfigProperties(properties));
}

TEST_F(ControllerOperationsTest, NamesAndTexts) {
    EXPECT_STREQ("COMMAND_NOCMD", Controller::getCommandName(0));
    EXPECT_STREQ("COMMAND_SHUTDOWN", Controller::getCommandName(77));
    EXPECT_STREQ("COMMAND_RECONNECT_TO_COLLECTOR", Controller::getCommandName(118));
    EXPECT_STREQ("<obsolete>", Controller::getCommandName(3));
    for (int32_t code : {60, 110, 119, 120, -1, INT32_MAX}) {
        // Having no name does not mean being refused: 119 is answered with 200 in the command
        // table. The other codes probe a gap and both ends of the name table.
        EXPECT_STREQ("<unknown>", Controller::getCommandName(code)) << code;
    }
    EXPECT_STREQ("disabled", Controller::getCaptureCpuTimesName(0));
    EXPECT_STREQ("enabled", Controller::getCaptureCpuTimesName(1));
    EXPECT_STREQ("automatic", Controller::getCaptureCpuTimesName(2));
    EXPECT_STREQ("<unknown>", Controller::getCaptureCpuTimesName(3));
    util::RelaxedAtomic<int32_t> list[4] = {1, 22, 0, 5};
    // The list ends at the first 0 or at the given length, whichever comes first: the 5 behind the
    // zero is not printed, and a length of 1 cuts the output to [1].
    EXPECT_STREQ("[1, 22]", Controller::formatSensorList(list, 4).c_str());
    EXPECT_STREQ("[1]", Controller::formatSensorList(list, 1).c_str());
    util::RelaxedAtomic<int32_t> full[2] = {7, 8};
    // A completely filled list has no closing zero, so the length alone has to stop the loop at
    // the last element.
    EXPECT_STREQ("[7, 8]", Controller::formatSensorList(full, 2).c_str());
}

}  // namespace
