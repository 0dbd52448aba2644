/*
 * Sends on-demand events through a connected sender and compares what the fake Collector reads
 * back. Most tests follow one path: connect a Road, call send operations, wait until the expected
 * number of records has arrived, then turn each record into text with describeEventFields. The
 * table test covers the fields of each operation, and the others cover the plain sender, sub-agent
 * ids, events that fail and a metrics map changed during sending. A send returns before its record
 * is known to have arrived, so each test waits before it reads.
 */
#include "technology/shared/event/OnDemandEventProviders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "agent/communication/EventSenderTestSupport.h"
#include "support/EventStream.h"
#include "support/ProviderEvents.h"
#include "support/TestHelpers.h"
#include "technology/shared/SharedEventSender.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace {

using agent::communication::EventBuffer;
using technology::shared::SharedEventSender;
using testsupport::EventRecord;
namespace sev = technology::shared::event;

// Uses SharedEventSender because the default sender of SenderRoad writes no thread info, as a test
// below shows.
typedef sendertest::SenderRoad<SharedEventSender> Road;

// One send operation, the event type and the fields as the Collector reads them.
struct Case {
    const char* name;
    uint8_t type;
    std::function<bool(SharedEventSender&)> send;
    std::string fields;
    // Numbers of entries to read from the two lists of a statement aggregate, handed to
    // describeEventFields. They stay 0 for other events and for lists that must come out empty.
    int statementTimes = 0;
    int statementResults = 0;
};

// Sends every case on one connected sender and compares the records the Collector read, in order.
void expectRecords(Road& road, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_TRUE(c.send(road.sender())) << c.name;
    }
    // Everything is sent before the first wait, so the records are matched to the cases by
    // position alone. The size check after it also catches a surplus record, which would shift all
    // later pairs.
    ASSERT_TRUE(road.waitForRecords(cases.size()));
    const std::vector<EventRecord> records = road.records();
    ASSERT_EQ(cases.size(), records.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].type, records[i].type) << cases[i].name;
        EXPECT_EQ(cases[i].fields, testsupport::describeEventFields(records[i], cases[i].statementTimes,
                                                                    cases[i].statementResults))
            << cases[i].name;
    }
    EXPECT_EQ(0, road.sender().takeSkippedEventCount());
}

TEST(OnDemandEventProvidersTest, EverySendOperationWritesItsRecord) {
    Road road;
    road.connect();

    // The length counts bytes, not characters: "b\xc3\xa4" is two characters in three bytes.
    const util::TextRef t1("jdbc:a", 6, testsupport::kCcsidAscii);
    const util::TextRef t2("b\xc3\xa4", 3, testsupport::kCcsidUtf8);
    // Must read back as '' and so stay distinct from a null pointer, which reads back as null.
    const util::TextRef empty("", 0, testsupport::kCcsidAscii);
    const util::TextRef cloud("EC2", 3, testsupport::kCcsidAscii);
    // sendAgentError takes the address of the message pointer, so a message can be missing in two
    // ways: a null address or an address holding null. Both must read as 367:null.
    const char* message = "disk full";
    const char* nullMessage = nullptr;
    const char* twoByte = "a\xc3\xa4z";
    const std::string longName(3000, 'n');
    sev::WebserverMetricsArguments web;
    for (int i = 0; i < 4; ++i) {
        // Starts at 2^40 = 1099511627776, which 32 bits cannot hold, so a value cut to an int
        // would show. The four arrays have different values, so exchanged arrays would show as
        // well.
        web.m_first[i] = (int64_t(1) << 40) + i;
    }
    for (int i = 0; i < 5; ++i) {
        web.m_second[i] = -10 - i;
    }
    web.m_third[0] = -1;
    web.m_third[1] = INT64_MAX;
    for (int i = 0; i < 7; ++i) {
        web.m_fourth[i] = 100 + i;
    }
    const util::String statement("select * from t where a = '\xc3\xa4'");
    // The leading number decides how many values follow: 1 writes only 11, 3 writes 21/22/23,
    // while 0 and -4 are written alone without values.
    const sev::DBStatementTimes times[] = {
        {1, {11, 12, 13}}, {3, {21, 22, 23}}, {0, {31, 32, 33}}, {-4, {1, 2, 3}}};
    // Here a leading 1 or 2 is followed by all three values, unlike in the times list, and 0 again
    // stands alone.
    const sev::DBStatementResult results[] = {{2, 41, 42, 43}, {0, 51, 52, 53}, {1, -1, -2, -3}};
    util::Properties properties;
    // Has no agent.type, so the record must gain the pair 'agent.type'='sub' ahead of the name.
    // With sub-agent id -1 the same properties yield that pair only, without the name.
    properties.put(util::String("agent.name"), util::String("sub1"));
    util::Properties typed;
    // A type that is already set is kept: 'kit' is not replaced by 'sub'.
    typed.put(util::String("agent.type"), util::String("kit"));
    sev::MetricMap metrics(nullptr, util::String("metrics"), true);
    sev::MetricEntry metric{7, -8};
    // The record carries the entry's own id and value, 7:-8; the map key 3 does not appear in it.
    metrics.put(3, &metric);
    sev::MetricMap gap;
    // A key without an entry is still written, as -1:-1, so the number of entries stays in step
    // with the map.
    gap.put(4, nullptr);

    // Only the first 2048 of the 3000 characters may arrive.
    const std::string nameText = "1209:'" + longName.substr(0, 2048) + "'";
    // The lambdas capture the values above by reference, so those must live until expectRecords
    // returns. Several cases pin down adjusted values: a suspension from 100 to 40 ends at 100,
    // and reason 0x1ff keeps its low byte, 255.
    const std::vector<Case> cases = {
        {"suspension", 55, [](SharedEventSender& s) { return s.sendRuntimeSuspension(-1, 100, 250, 2); },
         "start=100 end=250 reason=2"},
        {"suspension ending before its start", 55,
         [](SharedEventSender& s) { return s.sendRuntimeSuspension(-1, 100, 40, 7); },
         "start=100 end=100 reason=7"},
        {"suspension reason as a byte", 55,
         [](SharedEventSender& s) { return s.sendRuntimeSuspension(-1, 0, 0, 0x1ff); },
         "start=0 end=0 reason=255"},
        {"connection pool", 68,
         [&](SharedEventSender& s) {
             // The leading 5 is the sub-agent id, which is not among the described fields; 0x51
             // reads back as 81.
             return s.sendConnectionPool(5, 0x51, 9, &t1, &t2, nullptr, &empty, &t1, &t2, -3, &cloud);
         },
         "pool=81 value=9 "
         "texts=[367:'jdbc:a',1209:'b\xc3\xa4',367:null,367:'',367:'jdbc:a',1209:'b\xc3\xa4'] "
         "value2=-3 text=367:'EC2'"},
        {"thread info", 69, [](SharedEventSender& s) { return s.sendThreadInfo(-1, 12, "main", "system"); },
         "thread=12 name=1209:'main' group=1209:'system'"},
        {"thread info without a group", 69,
         [](SharedEventSender& s) { return s.sendThreadInfo(-1, -1, "t\xc3\xa4", nullptr); },
         "thread=-1 name=1209:'t\xc3\xa4' group=1209:null"},
        {"thread info with a name cut to 2048 characters", 69,
         [&](SharedEventSender& s) { return s.sendThreadInfo(-1, 1, longName.c_str(), ""); },
         "thread=1 name=" + nameText + " group=1209:''"},
        {"agent error", 76, [&](SharedEventSender& s) { return s.sendAgentError(-1, 3, -4, &message); },
         "values=3,-4 message=367:'disk full'"},
        {"agent error with a two-byte character", 76,
         [&](SharedEventSender& s) { return s.sendAgentError(-1, 0, 0, &twoByte); },
         "values=0,0 message=367:'a??z'"},
        {"agent error without a message", 76,
         [&](SharedEventSender& s) { return s.sendAgentError(-1, 1, 2, &nullMessage) && true; },
         "values=1,2 message=367:null"},
        {"agent error without a message pointer", 76,
         [&](SharedEventSender& s) { return s.sendAgentError(-1, 1, 2, nullptr); },
         "values=1,2 message=367:null"},
        {"web server metrics", 80, [&](SharedEventSender& s) { return s.sendWebserverMetrics(-1, web); },
         "longs=[1099511627776,1099511627777,1099511627778,1099511627779] ints=[-10,-11,-12,-13,-14] "
         "longs2=[-1,9223372036854775807] ints2=[100,101,102,103,104,105,106]"},
        {"statement aggregate", 82,
         [&](SharedEventSender& s) {
             // Only the low byte of 0x104 survives, giving d=4.
             return s.sendDBStatementAggregate(-1, 1, 2, &statement, 3, 0x104, 4, times, 3, results);
         },
         "a=1 b=2 statement=1209:'select * from t where a = '\xc3\xa4'' c=3 d=4 "
         "times=[1:11,3:21/22/23,0,-4] results=[2:41/42/43,0,1:-1/-2/-3]",
         4, 3},
        {"statement aggregate with only the second list", 82,
         [&](SharedEventSender& s) {
             // A null first list is accepted because its count is 0, and the count of 2 leaves out
             // the third result.
             return s.sendDBStatementAggregate(-1, 0, 0, nullptr, 0, -1, 0, nullptr, 2, results);
         },
         "a=0 b=0 statement=1209:null c=0 d=-1 times=[] results=[2:41/42/43,0]", 0, 2},
        {"statement aggregate with negative counts", 82,
         [&](SharedEventSender& s) {
             // Neither -1 nor 0x10000, whose low 16 bits are zero, may lead to a read of the null
             // lists: both lists arrive empty.
             return s.sendDBStatementAggregate(-1, 0, 0, &statement, 0, 0, -1, nullptr, 0x10000, nullptr);
         },
         "a=0 b=0 statement=1209:'select * from t where a = '\xc3\xa4'' c=0 d=0 times=[] results=[]"},
        {"compilation time", 83,
         [&](SharedEventSender& s) { return s.sendCompilationTime(-1, 6, 7, 8, -9, &t1); },
         "value=6 times=[7,8,-9] text=367:'jdbc:a'"},
        {"compilation time without a text", 83,
         [&](SharedEventSender& s) { return s.sendCompilationTime(-1, 0, 0, 0, 0, nullptr); },
         "value=0 times=[0,0,0] text=367:null"},
        {"cloud detected", 84, [&](SharedEventSender& s) { return s.sendCloudDetected(&cloud); },
         "text=367:'EC2'"},
        {"cloud detected without a text", 84,
         [](SharedEventSender& s) { return s.sendCloudDetected(nullptr); }, "text=0:null"},
        {"register sub-agent", 87,
         [&](SharedEventSender& s) { return s.sendRegisterSubAgent(0x1234, &properties, 1208); },
         "pairs=[1208:'agent.type'=1208:'sub',1208:'agent.name'=1208:'sub1']"},
        {"register sub-agent of its own type", 87,
         [&](SharedEventSender& s) { return s.sendRegisterSubAgent(0x1234, &typed, 367); },
         "pairs=[367:'agent.type'=367:'kit']"},
        {"register sub-agent -1", 87,
         [&](SharedEventSender& s) { return s.sendRegisterSubAgent(-1, &properties, 367); },
         "pairs=[367:'agent.type'=367:'sub']"},
        {"metrics", 94, [&](SharedEventSender& s) { return s.sendMetrics(-1, 2, &metrics); },
         "kind=2 entries=[7:-8]"},
        {"metrics with an empty slot", 94, [&](SharedEventSender& s) { return s.sendMetrics(-1, -3, &gap); },
         "kind=-3 entries=[-1:-1]"},
        {"metrics without a map", 94, [](SharedEventSender& s) { return s.sendMetrics(-1, 1, nullptr); },
         "kind=1 entries=[]"},
    };
    expectRecords(road, cases);
}

TEST(OnDemandEventProvidersTest, ThePlainSenderSendsNoThreadInfo) {
    sendertest::SenderRoad<> road;
    road.connect();
    // Returns true although nothing is written, so a caller cannot tell from the result that the
    // event was dropped.
    EXPECT_TRUE(road.sender().sendThreadInfo(-1, 1, "main", "system"));
    // Works as a marker: records arrive in order, so a thread info record would have come before
    // this one and would break the count of 1.
    EXPECT_TRUE(road.sender().sendRuntimeSuspension(-1, 1, 2, 3));
    ASSERT_TRUE(road.waitForRecords(1));
    const std::vector<EventRecord> records = road.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(55, records[0].type);
}

TEST(OnDemandEventProvidersTest, InSubAgentModeTheRecordsCarryTheCallersSubAgentId) {
    sendertest::SenderSettings settings;
    // This type puts the sender into sub-agent mode; the true passed to waitForRecords and records
    // below makes the Collector side read the stream accordingly.
    settings.properties = {{"agent.type", "master"}};
    Road road(settings);
    road.connect();
    const util::TextRef cloud("GCP", 3, testsupport::kCcsidAscii);
    ASSERT_TRUE(road.sender().sendCloudDetected(&cloud));
    ASSERT_TRUE(road.sender().sendConnectionPool(0x2345, 1, 2, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, 3, nullptr));
    ASSERT_TRUE(road.waitForRecords(2, true));
    const std::vector<EventRecord> records = road.records(true);
    ASSERT_EQ(2u, records.size());
    // sendCloudDetected has no sub-agent parameter, so its record carries -1.
    EXPECT_EQ(-1, records[0].subAgentId);
    EXPECT_EQ("text=367:'GCP'", testsupport::describeEventFields(records[0]));
    EXPECT_EQ(0x2345, records[1].subAgentId);
}

// A value the record cannot carry, or arguments the provider cannot read, fail that one event: it is counted,
// nothing of it reaches the Collector, and the next event is read as usual.
TEST(OnDemandEventProvidersTest, ABadValueFailsItsEventAndLeavesTheStreamWhole) {
    Road road;
    road.connect();
    testsupport::TempDir dir;
    util::Log& log = *road.agent()->getLog();
    ASSERT_EQ(0, log.setFile(false, util::String(dir.file("agent.log").c_str()), 1 << 20, false, false));
    // The finest level keeps both messages searched for at the end from being filtered out.
    log.setFileLevel(util::Log::kFinest);

    // Claims one byte more than a record may hold while only "x" is behind it, so the write has to
    // fail on the length before it touches the bytes.
    const util::TextRef huge("x", static_cast<int32_t>(EventBuffer::kMaxRecordLength) + 1, 367);
    const util::TextRef fine("ok", 2, 367);
    const sev::DBStatementResult results[] = {{1, 2, 3, 4}};
    SharedEventSender& sender = road.sender();
    const std::vector<std::pair<const char*, std::function<bool()>>> failures = {
        {"oversize connection pool text",
         [&] {
             // The good text comes first, so the failure strikes when part of the record is
             // already written and that part must be discarded.
             return sender.sendConnectionPool(-1, 1, 2, &fine, &huge, nullptr, nullptr, nullptr, nullptr, 3,
                                              nullptr);
         }},
        {"oversize compilation text", [&] { return sender.sendCompilationTime(-1, 0, 0, 0, 0, &huge); }},
        {"oversize cloud text", [&] { return sender.sendCloudDetected(&huge); }},
        {"missing first list",
         [&] { return sender.sendDBStatementAggregate(-1, 0, 0, nullptr, 0, 0, 1, nullptr, 1, results); }},
        {"missing second list",
         [&] { return sender.sendDBStatementAggregate(-1, 0, 0, nullptr, 0, 0, 0, nullptr, 1, nullptr); }},
        {"malformed thread name", [&] { return sender.sendThreadInfo(-1, 1, "a\xff", nullptr); }},
        {"malformed statement",
         [&] {
             // A lone UTF-8 lead byte without its continuation; the thread name above fails on
             // 0xff, which never occurs in UTF-8.
             const util::String bad("\xc3");
             return sender.sendDBStatementAggregate(-1, 0, 0, &bad, 0, 0, 0, nullptr, 0, nullptr);
         }},
        {"register sub-agent without properties",
         [&] { return sender.sendRegisterSubAgent(0xab, nullptr, 367); }},
    };
    // Taking the count resets it, so the sum counts each failure once: eight cases, one of them
    // the registration, must give 7.
    int32_t counted = 0;
    for (const auto& failure : failures) {
        EXPECT_FALSE(failure.second()) << failure.first;
        counted += sender.takeSkippedEventCount();
    }
    // Every failed write is counted; the refused registration sends nothing and counts nothing.
    EXPECT_EQ(static_cast<int32_t>(failures.size()) - 1, counted);
    // Being the only record to arrive, and readable, shows that the failed events left no bytes in
    // the stream.
    ASSERT_TRUE(sender.sendCloudDetected(&fine));
    ASSERT_TRUE(road.waitForRecords(1));
    const std::vector<EventRecord> records = road.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("text=367:'ok'", testsupport::describeEventFields(records[0]));
    // Written out first, so that the file read next contains the messages.
    log.flush();
    const std::string text = testsupport::readFile(log.getFileName().c_str());
    // The id 0xab is logged as eight hex digits.
    EXPECT_NE(std::string::npos,
              text.find("Failed to register subAgent 000000ab: no agent properties defined!"));
    EXPECT_NE(
        std::string::npos,
        text.find("Exception occurred while processing EventType 84: text longer than an event record"));
    EXPECT_TRUE(road.collector().errors().empty());
}

// The provider reads a shared metrics map in one hold of its lock: the count it writes always matches the
// entries that follow, however another thread changes the map meanwhile.
TEST(OnDemandEventProvidersTest, AMetricsMapChangedByAnotherThreadIsReadInOneHold) {
    Road road;
    road.connect();
    sev::MetricMap metrics(nullptr, util::String("metrics"), true);
    // Sized once and never resized, so the addresses passed to put stay valid while the other
    // thread runs.
    std::vector<sev::MetricEntry> entries(16);
    for (int32_t i = 0; i < 16; ++i) {
        entries[i].m_id = i;
        entries[i].m_value = i * 10;
    }
    std::atomic<bool> stop(false);
    std::thread changer([&] {
        for (int32_t round = 0; !stop.load(); ++round) {
            const int32_t key = round % 16;
            // Sixteen rounds fill the map and the next sixteen empty it, so its size keeps moving
            // between 0 and 16. Round 5 puts key 5, round 21 removes it (21 / 16 = 1, odd) and
            // round 37 puts it back.
            if ((round / 16) % 2 == 0) {
                metrics.put(key, &entries[key]);
            } else {
                metrics.remove(key);
            }
        }
    });
    const int kEvents = 200;
    int sent = 0;
    for (int i = 0; i < kEvents; ++i) {
        // Counts the accepted sends, so the wait below expects exactly those records.
        sent += road.sender().sendMetrics(-1, 1, &metrics) ? 1 : 0;
    }
    // The thread is joined before the first ASSERT, because a failing ASSERT returns at once and
    // destroying a joinable std::thread ends the program.
    stop.store(true);
    changer.join();
    ASSERT_TRUE(road.waitForRecords(sent));
    for (const EventRecord& record : road.records()) {
        const std::string fields = testsupport::describeEventFields(record);  // throws on a torn record
        // Only the start is compared, since the entries depend on what the other thread had done
        // by then.
        EXPECT_EQ(0u, fields.find("kind=1 entries=[")) << fields;
    }
}

}  // namespace
