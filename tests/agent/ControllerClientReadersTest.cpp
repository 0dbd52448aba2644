// The control channel's payload readers of the sensor, subscription, end-user monitoring, injection, custom
// property and Collector list commands: payloads built with the test's own wire writer, decoded by the
// client, and what the agent then keeps.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentParameters.h"
#include "agent/ChannelTestSupport.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/CustomSensorProperty.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "metrics/OSPerformanceMetrics.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/Properties.h"
#include "util/TypedLinkedList.h"

using agent::AgentParameters;
using agent::ControllerClient;
using agent::CustomSensorProperty;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using testsupport::WireWriter;

namespace {

// Feeds hand-built command payloads to ControllerClient's readers and compares text dumps of the
// agent's state before and after. readers() supplies a table of valid payloads; two general tests
// run that table, once whole and once cut at every byte, and the later tests check stored values,
// odd counts and refused lists. The fixture owns the objects the readers write to, and state()
// flattens them into one string. Rows of one test share those objects, so their order matters
// wherever a row expects earlier values. googletest takes ownership of the environment registered
// here and sets it up before the first test.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// ---- the Collector's side of the records

WireWriter& fullPattern(WireWriter& w, bool enabled, const std::string& p1, int32_t k1, const std::string& p2,
                        int32_t k2) {
    // A complete pattern record is an enabled byte followed by two pairs of text and match kind.
    // The writer is returned so that a caller can append the next fields in the same expression,
    // as the heap payload does.
    return w.int8(enabled ? 1 : 0).shortText(p1).int32(k1).shortText(p2).int32(k2);
}

// The short record carries only the first pair. Once decoded it still sits in a SensorPatterns,
// with an empty second text and kind 0: disabled "c" with kind 3 is later described as -c/3,/0.
WireWriter& shortPattern(WireWriter& w, bool enabled, const std::string& p1, int32_t k1) {
    return w.int8(enabled ? 1 : 0).shortText(p1).int32(k1);
}

// Puts a 32-bit length in front, where shortText uses a 16-bit one. The length comes from the
// string's size, so bytes behind an embedded NUL are counted and sent too.
WireWriter& text32(WireWriter& w, const std::string& bytes) {
    return w.int32(static_cast<int32_t>(bytes.size())).raw(bytes);
}

// One end-user monitoring property with the given fields and one item in each of its lists.
WireWriter& uemProperty(WireWriter& w, const std::string& name, int32_t mode, int32_t strategy,
                        const std::string& options, const std::string& version) {
    // The record's eight flag bytes are spread between the other fields and go out as 1, 0, 1, 0,
    // 1, 0, 1, 1, which describe() prints as f10101011. Mixed values let a skipped or misplaced
    // flag show up in that string.
    w.shortText(name).int8(1).int8(0).int32(mode).int32(strategy);
    w.shortText("t1").shortText("t2").shortText("t3").shortText("t4").shortText(options).int8(1);
    // One count covers both 16-byte values: the agent keeps them in two hash lists, so a count of
    // 1 gives one item in each, printed as h11.
    w.int32(1).raw(std::string(16, '\x11')).raw(std::string(16, '\x22')).int8(0);
    // A count of 1 and then the five numbers of a single browser matcher, printed as b[12345;].
    w.int32(1).int32(1).int32(2).int32(3).int32(4).int32(5);
    w.int64(-9).int8(1);
    // This pattern list has its own layout: after the count come the match kind and then the text,
    // without an enabled byte or a second pair. The reader supplies the rest, so the agent ends up
    // with +/cart/3,/1.
    w.int32(1).int32(3).shortText("/cart");
    w.int8(0).int8(1).int32(11).int32(12).int32(13).int32(14).int32(15);
    // The version comes almost last. A property with an unusable version is therefore dropped only
    // after the fields before it were read, and the flag behind it still has to be consumed to
    // reach the end of the payload.
    return w.shortText(version).int8(1);
}

// The buffer is made exactly as large as the data and flipped, so reading starts at 0 and stops at
// the last byte. Because of the exact size, remaining() == 0 means the reader used the whole
// payload, and one read too many hits the limit.
std::unique_ptr<ByteBuffer> payload(const std::string& bytes) {
    std::unique_ptr<ByteBuffer> buffer(new ByteBuffer(static_cast<uint32_t>(bytes.size())));
    // Empty input does occur, as the cut at 0 in the truncation test. There is nothing to put
    // then, and after flip() the very first read fails.
    if (!bytes.empty()) {
        buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    buffer->flip();
    return buffer;
}

// ---- texts of what the agent keeps, for comparisons

std::string text(const util::String& value) {
    // Built from the length and not from the terminator, so variant bytes with a NUL inside are
    // compared in full.
    return std::string(value.c_str(), static_cast<size_t>(value.length()));
}

// An enabled pattern with texts a and b and kinds 1 and 2 becomes "+a/1,b/2"; a disabled one
// starts with "-".
std::string describe(const agent::SensorPatterns& p) {
    return std::string(p.m_enabled ? "+" : "-") + text(p.m_pattern1) + "/" + std::to_string(p.m_matchKind1) +
           "," + text(p.m_pattern2) + "/" + std::to_string(p.m_matchKind2);
}

// Every item is closed with ";", so an empty list "[]" differs from a list holding one empty text,
// "[;]". Item order is kept, which makes the comparisons sensitive to it.
template <typename T, typename Describe>
std::string describeList(const util::ArrayList<T>& list, Describe describeItem) {
    std::string out = "[";
    for (const T& item : list) {
        out += describeItem(item) + ";";
    }
    return out + "]";
}

std::string describePatterns(const util::ArrayList<agent::SensorPatterns>& list) {
    return describeList(list, [](const agent::SensorPatterns& p) { return describe(p); });
}

std::string describeTexts(const util::ArrayList<util::String>& list) {
    return describeList(list, [](const util::String& s) { return text(s); });
}

std::string describe(const agent::UemProperty& u) {
    // Numbers are printed without separators, which stays readable for the small values used here:
    // the last five fields 11 to 15 come out as 1112131415, and the mode and strategy as m1 s1.
    std::string out = text(u.m_name) + " m" + std::to_string(u.m_mode) + " s" +
                      std::to_string(u.m_injectionStrategy) + " " + text(u.m_text1) + text(u.m_text2) +
                      text(u.m_text3) + text(u.m_text4) + " o=" + text(u.m_options) +
                      " mon=" + text(u.m_monitorName) + " v=" + text(u.m_versionText) + "/" +
                      text(u.m_versionNumber) + " f" + std::to_string(u.m_flag1) + std::to_string(u.m_flag2) +
                      std::to_string(u.m_flag3) + std::to_string(u.m_flag4) + std::to_string(u.m_flag5) +
                      std::to_string(u.m_flag6) + std::to_string(u.m_flag7) + std::to_string(u.m_flag8) +
                      " h" + std::to_string(u.m_hashes1.size()) + std::to_string(u.m_hashes2.size());
    out += " b" + describeList(u.m_browserMatchers, [](const agent::BrowserMatcherDesc& b) {
               return std::to_string(b.m_value1) + std::to_string(b.m_value2) + std::to_string(b.m_value3) +
                      std::to_string(b.m_value4) + std::to_string(b.m_value5);
           });
    out += " v64=" + std::to_string(u.m_value64) + " p" + describePatterns(u.m_patterns) + " " +
           std::to_string(u.m_value1) + std::to_string(u.m_value2) + std::to_string(u.m_value3) +
           std::to_string(u.m_value4) + std::to_string(u.m_value5);
    return out;
}

// Everything the readers may store in the parameters.
std::string describe(const AgentParameters& p) {
    // Groups of fields end with a line break, so a failed comparison points at the group that
    // changed. The end-user monitoring test also relies on this: it cuts out the line that starts
    // with "uem ".
    std::string out;
    out += "jdbc " + std::to_string(p.m_jdbcFlag1) + std::to_string(p.m_jdbcFlag2) + " " +
           std::to_string(p.m_jdbcValue) + " msmq " + std::to_string(p.m_msmqValue) + "\n";
    out += "heap " + describeList(p.m_heapProperties, [](const agent::HeapProperty& h) {
               return std::to_string(h.m_id) + std::to_string(h.m_flag1) + std::to_string(h.m_flag2) +
                      describePatterns(h.m_patterns);
           });
    out += describeList(p.m_heapSizeProperties,
                        [](const agent::HeapSizeProperty& h) {
                            return std::to_string(h.m_id) + std::to_string(h.m_flag) +
                                   describePatterns(h.m_patterns);
                        }) +
           "\n";
    out += "exception " + std::to_string(p.m_exceptionFlag1) + std::to_string(p.m_exceptionFlag2) +
           std::to_string(p.m_exceptionFlag3) + " " + std::to_string(p.m_exceptionValue1) + " " +
           std::to_string(p.m_exceptionValue2) + describePatterns(p.m_exceptionPatterns) + "\n";
    out += "logging " + std::to_string(p.m_loggingFlag) +
           describeList(p.m_loggingPatterns,
                        [](const agent::SensorPatternTriple& t) {
                            return std::to_string(t.m_enabled) + text(t.m_pattern1) +
                                   std::to_string(t.m_matchKind1) + text(t.m_pattern2) +
                                   std::to_string(t.m_matchKind2) + text(t.m_pattern3) +
                                   std::to_string(t.m_matchKind3);
                        }) +
           "\n";
    out += "web " + std::to_string(p.m_webRequestInfoReceived) + std::to_string(p.m_webRequestFlag1) +
           std::to_string(p.m_webRequestFlag2) + std::to_string(p.m_webRequestOption1) +
           std::to_string(p.m_webRequestOption2) + describePatterns(p.m_webRequestPatterns) +
           describeList(p.m_webRequestAttributes,
                        [](const agent::SensorAttribute& a) {
                            return std::to_string(a.m_kind) + text(a.m_text1) + "=" + text(a.m_text2);
                        }) +
           "\n";
    out += "webservice " + std::to_string(p.m_webserviceFlag) + "\n";
    out += "outgoing " + std::to_string(p.m_clientSideWebRequestInfoReceived) +
           std::to_string(p.m_clientSideWebRequestFlag) + " " +
           std::to_string(p.m_clientSideWebRequestValue) +
           describePatterns(p.m_clientSideWebRequestPatterns) + "\n";
    out += "features " +
           describeList(p.m_jsAgentFeatures,
                        [](const agent::JsAgentFeature& f) {
                            return text(f.m_key) + ":" + text(f.m_minified) + "," + text(f.m_debug) + "," +
                                   text(f.m_gzipped);
                        }) +
           "\n";
    out += "uem " + describeList(p.m_uemProperties, [](const agent::UemProperty& u) { return describe(u); }) +
           " tagging " + text(p.m_endUserTaggingText1) + "," + text(p.m_endUserTaggingText2) + "\n";
    out += "headers " + describeTexts(p.m_headersList1) + describeTexts(p.m_headersList2) + "\n";
    out += "recording " + text(p.m_sessionRecordingFirst) + "," + text(p.m_sessionRecordingText) + "," +
           std::to_string(p.m_sessionRecordingFlag) + " uemdebug " + text(p.m_uemDebuggingState) + "\n";
    return out;
}

// The values a property callback received, as "name:type:text" items.
struct CallbackRecord {
    // One entry per call, so the size also tells how often the callback ran.
    std::vector<std::string> calls;
};

// userData is the pointer given to registerPropertyCallback, here the fixture's m_callbacks, and
// the cast depends on that. Values are written in list order with their type number, for example
// sensor{flag:0:true;n:1:42;}.
int32_t recordValues(const util::String& name, const util::TypedLinkedList<CustomSensorProperty>& values,
                     void* userData) {
    std::string call = text(name) + "{";
    for (const CustomSensorProperty& value : values) {
        call +=
            text(value.m_name) + ":" + std::to_string(value.m_type) + ":" + text(value.valueToText()) + ";";
    }
    static_cast<CallbackRecord*>(userData)->calls.push_back(call + "}");
    return 0;
}

// Members are public: the table rows reach them through the fixture they are handed.
class ControllerClientReadersTest : public ::testing::Test {
public:
    // A reader with its payload: run it on a buffer; it stores into the fixture's state.
    struct ReaderCase {
        // Shown through SCOPED_TRACE, so a failure inside a loop names its row.
        const char* name;
        // The fixture comes in as an argument instead of a capture. That lets the static readers()
        // build the table without an instance.
        std::function<void(ControllerClientReadersTest&, ByteBuffer&)> read;
        std::string bytes;
        // Tells whether the complete payload must change state(). False marks readers that only
        // have to consume their bytes here, such as the subscription ones. The tests with broken
        // payloads ignore it, since nothing may change there in either case.
        bool stores;
    };

    // The client is given pointers to the agent and configuration that live inside m_agent. Only
    // the name "sensor" gets a property callback, so a payload for another name leaves m_callbacks
    // as it is.
    ControllerClientReadersTest()
        : m_agent(m_dir), m_client(&m_agent.agent(), &m_agent.configuration(), nullptr) {
        m_agent.agent().registerPropertyCallback(util::String("sensor"), &recordValues, &m_callbacks);
        // Loaded before any test body runs, so groups() starts with the configured list. The
        // Collector list test takes that as its baseline.
        m_agent.configuration().loadCollectorPeerList();
    }

    // Runs a reader on bytes; true when it read them all.
    bool read(const ReaderCase& reader, const std::string& bytes) {
        // A new buffer for each run keeps the position of a failed run away from the next one. If
        // the reader throws, the exception passes through to the caller's EXPECT_THROW or catch.
        std::unique_ptr<ByteBuffer> buffer = payload(bytes);
        reader.read(*this, *buffer);
        return buffer->remaining() == 0;
    }

    // One line per group in list order. A group received as "a:81|b" is printed as "a:81|b:9998",
    // so a port that was left out appears with the value filled in.
    std::string groups() {
        agent::CollectorGroups groups;
        m_agent.configuration().getCollectorGroups(groups);
        std::string out;
        for (const agent::CollectorGroup& group : groups) {
            util::String line;
            m_agent.configuration().formatCollectorGroup(group, line);
            out += text(line) + "\n";
        }
        return out;
    }

    // Everything any reader may change.
    std::string state() {
        // Tests that expect no change compare two of these strings, so whatever is left out here
        // could change unnoticed. Injection rules enter only by their number; the injection test
        // checks their content itself.
        std::string out =
            describe(m_parameters) + "properties " + text(m_properties.toString()) + "\ncallbacks ";
        for (const std::string& call : m_callbacks.calls) {
            out += call;
        }
        out += "\ninjection " + text(m_mode) + std::to_string(m_flagA) + std::to_string(m_flagB) + " rules " +
               std::to_string(m_settings.size()) + "\nresult " + std::to_string(m_result) + "\ngroups " +
               groups();
        return out;
    }

    static std::vector<ReaderCase> readers();

    // Declaration order is also construction order: the directory must exist before the agent that
    // is built from it, and the agent before the client that points into it. Destruction runs the
    // other way round, so the client goes before the agent.
    testsupport::TempDir m_dir;
    testsupport::TestAgentWithConfiguration m_agent;
    ControllerClient m_client;
    AgentParameters m_parameters;
    util::Properties m_properties{false};
    CallbackRecord m_callbacks;
    // No payload in these tests sends this text, so even a reader that falls back to "auto"
    // visibly changes the state.
    util::String m_mode{"unset"};
    bool m_flagA = false;
    bool m_flagB = false;
    agent::SpecificInjectionSettings m_settings;
    // The results checked in these tests are 0, 1 and 2, so -1 stands for no result assigned yet.
    // A reader that throws leaves the previous value, because the assignment is not reached.
    int32_t m_result = -1;
};

using Fixture = ControllerClientReadersTest;

// Every reader with a payload that fills each of its fields and lists.
std::vector<Fixture::ReaderCase> Fixture::readers() {
    // Rows run in this order on a single fixture when the table is processed, so each storing row
    // has to differ from what the rows before it left behind.
    std::vector<ReaderCase> cases;
    // w.bytes() is copied into the row at once, which is why the shared writer below can be
    // cleared and refilled for the next payload.
    auto add = [&cases](const char* name, std::function<void(Fixture&, ByteBuffer&)> call,
                        const WireWriter& w, bool stores) {
        cases.push_back(ReaderCase{name, std::move(call), w.bytes(), stores});
    };
    WireWriter w;
    // The subscription rows have stores set to false: what is checked is that the reader stops
    // exactly at the end of its payload and that state() stays the same.
    add(
        "add jmx subscription", [](Fixture& f, ByteBuffer& b) { f.m_client.readAddJmxSubscription(b); },
        WireWriter().shortText("d:type=A").int64(1).int64(2).int16(3), false);
    add(
        "remove jmx subscription", [](Fixture& f, ByteBuffer& b) { f.m_client.readRemoveJmxSubscription(b); },
        WireWriter().shortText("d:type=A").int64(1).int64(2), false);
    add(
        "update jmx subscription", [](Fixture& f, ByteBuffer& b) { f.m_client.readUpdateJmxSubscription(b); },
        WireWriter().shortText("a").shortText("b").int64(1).int64(2).int16(3), false);
    add(
        "pmi subscription", [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddPmiSubscription(b); },
        WireWriter().int32(2).shortText("p").shortText("q").shortText("r").shortText("s").int64(1).int64(2),
        false);
    add(
        "jmx subscription", [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddJmxSubscription(b); },
        WireWriter()
            .shortText("a")
            .int32(1)
            .shortText("k")
            .shortText("v")
            .shortText("b")
            .int8(1)
            .shortText("c")
            .int64(1)
            .int64(2),
        false);
    add(
        "perfmon subscription",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddPerfMonSubscription(b); },
        WireWriter().shortText("a").shortText("b").shortText("c").int8(1).int32(5), false);
    add(
        "remove subscription",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedRemoveSubscription(b); },
        WireWriter().int32(77), false);
    w.clear();
    // Four items of different types in one payload. Each starts with two 32-bit numbers, of which
    // the first selects the layout of the rest.
    w.int32(54)
        .int32(0)
        .shortText("a")
        .int32(1)
        .shortText("k")
        .shortText("v")
        .int32(2)
        .shortText("m")
        .shortText("n")
        .shortText("b")
        .int8(1)
        .shortText("c")
        .int32(1)
        .shortText("x")
        .shortText("y")
        .int32(9);
    w.int32(55)
        .int32(0)
        .int32(1)
        .shortText("p")
        .shortText("q")
        .shortText("r")
        .int32(1)
        .shortText("k")
        .shortText("v")
        .int32(9);
    // Behind its two leading numbers this item has the same fields as the separate perfmon row
    // above: three texts, a byte and a number.
    w.int32(58).int32(0).shortText("a").shortText("b").shortText("c").int8(1).int32(5);
    // An item type the reader does not handle. It consists of the two leading numbers only, so the
    // reader must take those 8 bytes and nothing more to finish at the end.
    w.int32(99).int32(0);
    // The number of items is an argument and not part of the payload, so the 4 has to match the
    // items written above.
    add(
        "bulk subscriptions",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddBulkSubscriptions(b, 4); }, w, false);
    // Three items are announced but only one is there. An item of type 62 carries a bit set and
    // ends the command, so the reader must not look for the other two and run out of bytes.
    add(
        "bulk process subscriptions",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddBulkSubscriptions(b, 3); },
        WireWriter().int32(62).int32(0).bitset(16, {1, 9}), false);
    add(
        "jdbc", [](Fixture& f, ByteBuffer& b) { f.m_client.readJdbcInfo(b, f.m_parameters); },
        WireWriter().int8(1).int8(1).int16(77), true);
    add(
        "msmq", [](Fixture& f, ByteBuffer& b) { f.m_client.readMsmqInfo(b, f.m_parameters); },
        WireWriter().int8(9), true);
    w.clear();
    // Two heap properties. The first, id 5, has two flags, one full pattern, one more flag and one
    // short pattern; the second, id 6, has both lists empty. Each wire record feeds two agent
    // lists, m_heapProperties and m_heapSizeProperties, and its id goes into both.
    w.int32(2).int32(5).int8(1).int8(0).int32(1);
    fullPattern(w, true, "com.A", 1, "run", 4).int8(1).int32(1);
    shortPattern(w, true, "com.B", 3);
    w.int32(6).int8(0).int8(1).int32(0).int8(0).int32(0);
    add(
        "heap", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeapInfo(b, f.m_parameters); }, w, true);
    w.clear();
    // The entry count comes after two flags and two numbers, and a third flag stands between the
    // count and the first entry. That last flag is missing when the count is negative, as the
    // sensor test shows.
    w.int8(1).int8(0).int32(1).int32(2).int32(1).int8(0);
    fullPattern(w, true, "java.io", 1, "", 0);
    add(
        "exception",
        [](Fixture& f, ByteBuffer& b) { f.m_result = f.m_client.readExceptionInfo(b, f.m_parameters); }, w,
        true);
    add(
        "logging",
        [](Fixture& f, ByteBuffer& b) { f.m_result = f.m_client.readLoggingInfo(b, f.m_parameters); },
        WireWriter()
            .int32(1)
            .int8(0)
            .int8(1)
            .shortText("a")
            .int32(1)
            .shortText("b")
            .int32(2)
            .shortText("c")
            .int32(3),
        true);
    w.clear();
    // After the count and two flags come entries led by a type byte: 0 is a full pattern, 1 an
    // attribute with a number and two texts, 16 a pair of option bytes.
    w.int32(4).int8(1).int8(0).int8(0);
    fullPattern(w, true, "/shop", 1, "", 0)
        .int8(1)
        .int32(2)
        .shortText("h")
        .shortText("v")
        .int8(16)
        .int8(1)
        .int8(0);
    // Type 7 has no body but still counts as the fourth entry, so the payload ends right after
    // this byte.
    w.int8(7);
    add(
        "web requests",
        [](Fixture& f, ByteBuffer& b) { f.m_result = f.m_client.readAspnetProperties(b, f.m_parameters); }, w,
        true);
    w.clear();
    // Same scheme as the web requests but with a single flag, and an entry of type 1 has a number
    // and one text here instead of two. Type 9 is the entry without a body.
    w.int32(3).int8(1).int8(0);
    fullPattern(w, true, "svc", 1, "op", 2).int8(1).int32(4).shortText("x").int8(9);
    add(
        "web services",
        [](Fixture& f, ByteBuffer& b) {
            f.m_result = f.m_client.readWebserviceProperties(b, f.m_parameters);
        },
        w, true);
    w.clear();
    // A 16-bit value precedes the count, then come one flag and two entries. The second entry has
    // type 5, which the reader passes over without reading a body.
    w.int16(7).int32(2).int8(1).int8(0);
    fullPattern(w, true, "http://a", 1, "", 0).int8(5);
    add(
        "outgoing web requests",
        [](Fixture& f, ByteBuffer& b) {
            f.m_result = f.m_client.readClientSideWebrequestProperties(b, f.m_parameters);
        },
        w, true);
    add(
        "generic properties",
        [](Fixture& f, ByteBuffer& b) { f.m_result = f.m_client.readGenericProperties(b, f.m_properties); },
        WireWriter().int16(2).shortText("k1").shortText("v1").shortText("k2").shortText(""), true);
    // The ejb, jms and tibco readers are handed the parameters, yet their rows demand an unchanged
    // state: the bytes have to be read, but nothing from them is kept in the fields that
    // describe() prints.
    add(
        "ejb", [](Fixture& f, ByteBuffer& b) { f.m_client.readEjbInfo(b, f.m_parameters); },
        WireWriter().int8(1).int8(0), false);
    add(
        "jms", [](Fixture& f, ByteBuffer& b) { f.m_client.readJmsInfo(b, f.m_parameters); },
        WireWriter().int8(1), false);
    add(
        "tibco", [](Fixture& f, ByteBuffer& b) { f.m_client.readTibcoInfo(b, f.m_parameters); },
        WireWriter().int8(1), false);
    add(
        "javascript", [](Fixture& f, ByteBuffer& b) { f.m_client.readJavaScriptInfo(b); },
        WireWriter()
            .raw(std::string(8, '\x01'))
            .int32(3)
            .int32(2)
            .int32(1)
            .shortText("a")
            .int32(2)
            .shortText("b"),
        false);
    add(
        "network", [](Fixture& f, ByteBuffer& b) { f.m_client.readNetworkInfo(b); },
        WireWriter()
            .int8(1)
            .int8(0)
            .int8(1)
            .int16(2)
            .shortText("x")
            .shortText("y")
            .int32(4)
            .int32(1)
            .int32(5)
            .shortText("z"),
        false);
    add(
        "rendering", [](Fixture& f, ByteBuffer& b) { f.m_client.readRenderingProperties(b); },
        WireWriter().int8(1), false);
    add(
        "mongodb", [](Fixture& f, ByteBuffer& b) { f.m_client.readMongoDbInfo(b); },
        WireWriter().int8(1).int16(2), false);
    add(
        "hadoop", [](Fixture& f, ByteBuffer& b) { f.m_client.readHadoopInfo(b); },
        WireWriter().int32(2).shortText("a").shortText("b"), false);
    add(
        "cassandra", [](Fixture& f, ByteBuffer& b) { f.m_client.readCassandraConfig(b); },
        WireWriter().int8(1).int16(2), false);
    w.clear();
    // The first byte says whether a feature list follows. With 0 the list's count is absent as
    // well, and the next field is the first tagging text.
    w.int8(1).int32(1).shortText("key");
    text32(w, "min");
    text32(w, "dbg");
    // The explicit length keeps the NUL and the two bytes after it. From a plain literal the
    // string would end after "gz".
    text32(w, std::string("gz\0ip", 5));
    w.shortText("tag1").shortText("tag2").int32(1);
    // The version has to be four numbers, or the reader would consume the property without keeping
    // it.
    uemProperty(w, "app", 2, 3, "reportUrl=/rb", "7.0.0.0");
    add(
        "end-user monitoring",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readEndUserTaggingInfo(b, f.m_parameters); }, w, true);
    add(
        "headers", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeadersList(b, f.m_parameters); },
        WireWriter().int32(2).shortText("Host").shortText("Cookie").int32(1).shortText("X-Id"), true);
    w.clear();
    // Five properties, one for each value type: 0 a boolean byte, 1 a number, 2 a text, 3 a
    // counted list of texts, 4 a counted list of 32-bit numbers. The name must be the one
    // registered in the constructor, because the change in state() comes from the callback.
    w.shortText("sensor").int32(5);
    w.shortText("on").int8(0).int8(1);
    w.shortText("count").int8(1).int32(-3);
    w.shortText("label").int8(2).shortText("hello");
    w.shortText("tags").int8(3).int32(2).shortText("a").shortText("b");
    w.shortText("sizes").int8(4).int32(2).int32(1).int32(-2);
    add(
        "custom properties", [](Fixture& f, ByteBuffer& b) { f.m_client.readCustomSensorProperties(b); }, w,
        true);
    add(
        "session recording",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readSessionRecordingState(b, f.m_parameters); },
        WireWriter().int8(1).shortText("first").shortText("rec").int8(1), true);
    add(
        "uem debugging",
        [](Fixture& f, ByteBuffer& b) { f.m_client.readUemDebuggingState(b, f.m_parameters); },
        WireWriter().int8(1).shortText("dbg"), true);
    // The leading 3 is a bit mask: bit 1 announces the mode section (flag, text, flag) and bit 2
    // the counted rules. Both are set, so the reader has to go through both sections in that
    // order.
    add(
        "injection mode",
        [](Fixture& f, ByteBuffer& b) {
            f.m_client.readJsAgentInjectionMode(b, f.m_mode, f.m_flagA, f.m_flagB, f.m_settings);
        },
        WireWriter()
            .int32(3)
            .int8(1)
            .shortText("manual")
            .int8(0)
            .int32(1)
            .int32(7)
            .shortText("/shop")
            .int32(4)
            .shortText(""),
        true);
    // Of the two groups the second is an empty text, which is read but adds no group. The true
    // asks for the first received group to become the current Collector.
    add(
        "collector list", [](Fixture& f, ByteBuffer& b) { f.m_client.readCollectorList(b, true); },
        WireWriter().int16(2).shortText("a:81|b").shortText(""), true);
    return cases;
}

TEST_F(ControllerClientReadersTest, EveryReaderDecodesItsWholePayload) {
    for (const ReaderCase& reader : readers()) {
        SCOPED_TRACE(reader.name);
        // Taken again for every row, since the storing rows before it have already changed the
        // fixture.
        const std::string before = state();
        EXPECT_TRUE(read(reader, reader.bytes)) << "bytes left unread";
        if (reader.stores) {
            EXPECT_NE(before, state());
        } else {
            EXPECT_EQ(before, state());
        }
    }
}

TEST_F(ControllerClientReadersTest, APayloadCutAnywhereFailsAndChangesNothing) {
    for (const ReaderCase& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const std::string before = state();
        // Stops one short of the full size, as the complete payload is valid. The jdbc payload has
        // 4 bytes (two flags and a 16-bit number), so it is cut to 0, 1, 2 and 3 bytes.
        for (size_t cut = 0; cut < reader.bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Even a cut in the very last field must leave no trace of the fields decoded before
            // it. A reader that stored values while still reading would fail the comparison below
            // at the later cuts.
            EXPECT_THROW(read(reader, reader.bytes.substr(0, cut)), Buffer::BufferCorruptionException);
            // ASSERT ends the test at the first difference. Continuing would report the same
            // change again for each following cut and row, because before would no longer match.
            ASSERT_EQ(before, state());
        }
    }
}

TEST_F(ControllerClientReadersTest, HugeAndOverLongCountsAreRefusedBeforeTheySizeAnything) {
    // The largest positive 32-bit count. A reader that reserved memory for that many items before
    // looking at the remaining bytes would ask for gigabytes.
    const std::string huge = WireWriter().int32(0x7fffffff).bytes();
    // The same idea for the readers whose count has 16 bits: 32767 items announced and none
    // present.
    const std::string hugeShort = WireWriter().int16(0x7fff).bytes();
    // Counts past the payload.
    const std::vector<ReaderCase> cases = {
        {"pmi", [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddPmiSubscription(b); }, huge, false},
        {"hadoop", [](Fixture& f, ByteBuffer& b) { f.m_client.readHadoopInfo(b); }, huge, false},
        {"network", [](Fixture& f, ByteBuffer& b) { f.m_client.readNetworkInfo(b); },
         WireWriter().int8(0).int8(0).int8(0).bytes() + hugeShort, false},
        {"javascript", [](Fixture& f, ByteBuffer& b) { f.m_client.readJavaScriptInfo(b); },
         std::string(8, '\0') + WireWriter().int32(0).bytes() + huge, false},
        {"bulk",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddBulkSubscriptions(b, 0x7fffffff); },
         WireWriter().int32(1).int32(0).int32(2).int32(0).bytes(), false},
        {"bulk bit set", [](Fixture& f, ByteBuffer& b) { f.m_client.readExtendedAddBulkSubscriptions(b, 1); },
         WireWriter().int32(62).int32(0).int32(0x7fffffff).bytes(), false},
        {"heap", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeapInfo(b, f.m_parameters); }, huge, true},
        {"heap patterns", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeapInfo(b, f.m_parameters); },
         WireWriter().int32(1).int32(5).int8(1).int8(1).bytes() + huge + std::string(20, '\0'), true},
        {"exception", [](Fixture& f, ByteBuffer& b) { f.m_client.readExceptionInfo(b, f.m_parameters); },
         WireWriter().int8(1).int8(1).int32(1).int32(1).int32(0x7fffffff).int8(1).bytes(), true},
        {"logging", [](Fixture& f, ByteBuffer& b) { f.m_client.readLoggingInfo(b, f.m_parameters); },
         huge + std::string(1, '\1'), true},
        {"web requests",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readAspnetProperties(b, f.m_parameters); },
         huge + std::string(2, '\1'), true},
        {"web services",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readWebserviceProperties(b, f.m_parameters); },
         huge + std::string(1, '\1'), true},
        {"outgoing",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readClientSideWebrequestProperties(b, f.m_parameters); },
         WireWriter().int16(1).bytes() + huge + std::string(1, '\1'), true},
        {"generic", [](Fixture& f, ByteBuffer& b) { f.m_client.readGenericProperties(b, f.m_properties); },
         hugeShort, true},
        {"features", [](Fixture& f, ByteBuffer& b) { f.m_client.readEndUserTaggingInfo(b, f.m_parameters); },
         std::string(1, '\1') + huge, true},
        {"uem properties",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readEndUserTaggingInfo(b, f.m_parameters); },
         WireWriter().int8(0).int16(0).int16(0).bytes() + huge, true},
        {"variant length",
         [](Fixture& f, ByteBuffer& b) { f.m_client.readEndUserTaggingInfo(b, f.m_parameters); },
         WireWriter().int8(1).int32(1).shortText("k").bytes() + huge + std::string(20, '\0'), true},
        {"headers", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeadersList(b, f.m_parameters); }, huge,
         true},
        {"custom", [](Fixture& f, ByteBuffer& b) { f.m_client.readCustomSensorProperties(b); },
         WireWriter().shortText("sensor").bytes() + huge, true},
        {"custom texts", [](Fixture& f, ByteBuffer& b) { f.m_client.readCustomSensorProperties(b); },
         WireWriter().shortText("sensor").int32(1).shortText("t").int8(3).bytes() + huge, true},
        {"custom numbers", [](Fixture& f, ByteBuffer& b) { f.m_client.readCustomSensorProperties(b); },
         WireWriter().shortText("sensor").int32(1).shortText("t").int8(4).bytes() + huge, true},
        {"injection rules",
         [](Fixture& f, ByteBuffer& b) {
             // The mask 2 in this row selects the rules section alone, so the huge number directly
             // behind it is taken as the rule count and the mode and flags must keep their values.
             f.m_client.readJsAgentInjectionMode(b, f.m_mode, f.m_flagA, f.m_flagB, f.m_settings);
         },
         WireWriter().int32(2).bytes() + huge, true},
        {"collector list", [](Fixture& f, ByteBuffer& b) { f.m_client.readCollectorList(b, true); },
         WireWriter().int16(900).shortText("a").bytes(), true},
    };
    for (const ReaderCase& reader : cases) {
        SCOPED_TRACE(reader.name);
        const std::string before = state();
        // The exception type matters here: the counts have to fail as too few bytes. Several rows
        // add some bytes after the count, so the check must compare the count with what remains
        // and not just notice an empty buffer.
        EXPECT_THROW(read(reader, reader.bytes), Buffer::BufferUnderflowException);
        EXPECT_EQ(before, state());
    }
}

TEST_F(ControllerClientReadersTest, ListsBeyondTheItemLimitAreRefusedWhole) {
    // One more than the limit. The payloads below really contain the items they announce, so
    // running out of bytes cannot be the reason for the refusal.
    const int32_t over = ControllerClient::kMaxPayloadItems + 1;
    WireWriter headers;
    headers.int32(over);
    // An empty text is just its 16-bit length of 0, which keeps the payload at two bytes per item.
    for (int32_t i = 0; i < over; ++i) {
        headers.shortText("");
    }
    headers.int32(0);
    // Two lists that each fit but not together.
    WireWriter both;
    // With a limit of 10, over is 11 and each list gets 11 / 2 + 1 = 6 items: 6 fits, but 6 + 6 =
    // 12 does not. The zero bytes are again empty texts of two bytes each.
    both.int32(over / 2 + 1)
        .raw(std::string(static_cast<size_t>(over / 2 + 1) * 2, '\0'))
        .int32(over / 2 + 1);
    both.raw(std::string(static_cast<size_t>(over / 2 + 1) * 2, '\0'));
    WireWriter custom;
    // A number list (type 4) with its complete data, four bytes per item. The limit thus also
    // applies to a list inside a single property.
    custom.shortText("sensor").int32(1).shortText("n").int8(4).int32(over).raw(
        std::string(static_cast<size_t>(over) * 4, '\0'));
    const std::vector<ReaderCase> cases = {
        {"headers", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeadersList(b, f.m_parameters); },
         headers.bytes(), true},
        {"headers together", [](Fixture& f, ByteBuffer& b) { f.m_client.readHeadersList(b, f.m_parameters); },
         both.bytes(), true},
        {"custom numbers", [](Fixture& f, ByteBuffer& b) { f.m_client.readCustomSensorProperties(b); },
         custom.bytes(), true},
    };
    for (const ReaderCase& reader : cases) {
        SCOPED_TRACE(reader.name);
        const std::string before = state();
        // Written out instead of EXPECT_THROW because two exception types must be told apart. The
        // underflow handler comes first, so that a payload judged too short is reported as a
        // failure before the more general handler can accept it.
        try {
            read(reader, reader.bytes);
            ADD_FAILURE() << "the list was taken";
        } catch (const Buffer::BufferUnderflowException&) {
            ADD_FAILURE() << "refused as too short, not as too long";
        } catch (const Buffer::BufferCorruptionException&) {
        }
        EXPECT_EQ(before, state());
    }
    // At the limit the list is taken.
    WireWriter atLimit;
    // Exactly the limit in the first list and nothing in the second, so the total is still
    // allowed. This pins the boundary from the other side.
    atLimit.int32(ControllerClient::kMaxPayloadItems)
        .raw(std::string(static_cast<size_t>(ControllerClient::kMaxPayloadItems) * 2, '\0'))
        .int32(0);
    EXPECT_TRUE(read(cases[0], atLimit.bytes()));
    EXPECT_EQ(ControllerClient::kMaxPayloadItems, m_parameters.m_headersList1.size());
}

// ---- sensor readers: payload -> stored parameters

TEST_F(ControllerClientReadersTest, SensorPayloadsAreStored) {
    struct Case {
        const char* name;
        std::function<int32_t(Fixture&, ByteBuffer&)> read;
        std::string bytes;
        int32_t result;
        std::function<void(const AgentParameters&)> check;
    };
    // The result is mapped to 1 or 0 to fit the table's int32_t, which the web request reader
    // needs for its third value, 2.
    auto exception = [](Fixture& f, ByteBuffer& b) {
        return f.m_client.readExceptionInfo(b, f.m_parameters) ? 1 : 0;
    };
    auto aspnet = [](Fixture& f, ByteBuffer& b) {
        return f.m_client.readAspnetProperties(b, f.m_parameters);
    };
    WireWriter w;
    // The rows run one after another on the same m_parameters. Some expect a value that an earlier
    // row or the constructor left, so they cannot be reordered freely.
    std::vector<Case> cases;
    // The 16-bit number is signed: -5 must come back as -5 and not as 65531.
    cases.push_back({"jdbc",
                     [](Fixture& f, ByteBuffer& b) {
                         f.m_client.readJdbcInfo(b, f.m_parameters);
                         return 0;
                     },
                     WireWriter().int8(1).int8(0).int16(-5).bytes(), 0,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.m_jdbcFlag1);
                         EXPECT_FALSE(p.m_jdbcFlag2);
                         EXPECT_EQ(-5, p.m_jdbcValue);
                     }});
    // This byte is unsigned: 200 must stay 200, where a signed read would give -56.
    cases.push_back({"msmq",
                     [](Fixture& f, ByteBuffer& b) {
                         f.m_client.readMsmqInfo(b, f.m_parameters);
                         return 0;
                     },
                     WireWriter().int8(200).bytes(), 0,
                     [](const AgentParameters& p) { EXPECT_EQ(200, p.m_msmqValue); }});
    cases.push_back({"heap without patterns",
                     [](Fixture& f, ByteBuffer& b) {
                         f.m_client.readHeapInfo(b, f.m_parameters);
                         return 0;
                     },
                     WireWriter()
                         .int32(2)
                         .int32(5)
                         .int8(1)
                         .int8(0)
                         .int32(0)
                         .int8(1)
                         .int32(0)
                         .int32(6)
                         .int8(0)
                         .int8(1)
                         .int32(0)
                         .int8(0)
                         .int32(0)
                         .bytes(),
                     0,
                     [](const AgentParameters& p) {
                         // Two wire records give two entries in both lists, paired by id: the
                         // record with id 5 supplies entry 0 of each list and the one with id 6
                         // supplies entry 1.
                         ASSERT_EQ(2, p.m_heapProperties.size());
                         ASSERT_EQ(2, p.m_heapSizeProperties.size());
                         EXPECT_EQ(5, p.m_heapProperties.get(0).m_id);
                         EXPECT_EQ(6, p.m_heapProperties.get(1).m_id);
                         EXPECT_EQ(5, p.m_heapSizeProperties.get(0).m_id);
                         EXPECT_TRUE(p.m_heapSizeProperties.get(0).m_flag);
                         EXPECT_EQ(6, p.m_heapSizeProperties.get(1).m_id);
                         EXPECT_TRUE(p.m_heapProperties.get(1).m_flag2);
                     }});
    w.clear();
    w.int32(1).int32(9).int8(0).int8(0).int32(1);
    fullPattern(w, true, "a", 1, "b", 2).int8(0).int32(1);
    shortPattern(w, false, "c", 3);
    cases.push_back({"heap with patterns",
                     [](Fixture& f, ByteBuffer& b) {
                         f.m_client.readHeapInfo(b, f.m_parameters);
                         return 0;
                     },
                     w.bytes(), 0,
                     [](const AgentParameters& p) {
                         // One entry where the row before left two: a payload replaces the stored
                         // lists and does not append to them.
                         ASSERT_EQ(1, p.m_heapProperties.size());
                         // The two pattern lists have different record forms: the full one fills
                         // both pairs, the short one leaves the second pair at empty text and 0.
                         EXPECT_EQ("[+a/1,b/2;]", describePatterns(p.m_heapProperties.get(0).m_patterns));
                         EXPECT_EQ("[-c/3,/0;]", describePatterns(p.m_heapSizeProperties.get(0).m_patterns));
                     }});
    // With a count of -1 the payload ends at the count, so the flag that would follow it is absent
    // and m_exceptionFlag1 keeps its initial true. The flags and numbers before the count are
    // stored all the same.
    cases.push_back({"no exception entries", exception,
                     WireWriter().int8(1).int8(0).int32(7).int32(8).int32(-1).bytes(), 1,
                     [](const AgentParameters& p) {
                         EXPECT_TRUE(p.m_exceptionFlag1) << "kept";
                         EXPECT_TRUE(p.m_exceptionFlag2);
                         EXPECT_FALSE(p.m_exceptionFlag3);
                         EXPECT_EQ(7, p.m_exceptionValue1);
                         EXPECT_EQ(8, p.m_exceptionValue2);
                         EXPECT_EQ(0, p.m_exceptionPatterns.size());
                     }});
    w.clear();
    // Now the count is 2 and a flag follows it, so m_exceptionFlag1 becomes false. This row has to
    // come after the one that expects the flag at its initial value.
    w.int8(0).int8(1).int32(1).int32(2).int32(2).int8(0);
    fullPattern(w, true, "x", 1, "", 0);
    fullPattern(w, false, "y", 3, "z", 4);
    cases.push_back({"exception entries", exception, w.bytes(), 1, [](const AgentParameters& p) {
                         EXPECT_FALSE(p.m_exceptionFlag1);
                         EXPECT_EQ("[+x/1,/0;-y/3,z/4;]", describePatterns(p.m_exceptionPatterns));
                     }});
    // A count of -1 ends the payload here too: the flag behind it is not sent and stays true, and
    // the pattern list is empty.
    cases.push_back(
        {"no logging entries",
         [](Fixture& f, ByteBuffer& b) { return f.m_client.readLoggingInfo(b, f.m_parameters) ? 1 : 0; },
         WireWriter().int32(-1).bytes(), 1,
         [](const AgentParameters& p) {
             EXPECT_TRUE(p.m_loggingFlag);
             EXPECT_EQ(0, p.m_loggingPatterns.size());
         }});
    // The reader's result depends on what was stored before. Both flags equal the values already
    // held and there are no entries, so it returns 2; the next row changes the second flag and
    // gets 1.
    cases.push_back({"web requests, none and flags as stored", aspnet,
                     WireWriter().int32(0).int8(0).int8(1).bytes(), 2, [](const AgentParameters& p) {
                         EXPECT_TRUE(p.m_webRequestInfoReceived);
                         EXPECT_EQ(0, p.m_webRequestPatterns.size());
                     }});
    cases.push_back({"web requests, second flag changed", aspnet,
                     WireWriter().int32(0).int8(0).int8(0).bytes(), 1,
                     [](const AgentParameters& p) { EXPECT_FALSE(p.m_webRequestFlag2); }});
    // A negative count means no web request information: the reader returns 0, expects no flags
    // behind the count and resets m_webRequestInfoReceived, which the rows before had set.
    cases.push_back({"web requests, negative count", aspnet, WireWriter().int32(-1).bytes(), 0,
                     [](const AgentParameters& p) {
                         EXPECT_FALSE(p.m_webRequestInfoReceived);
                         EXPECT_EQ(0, p.m_webRequestPatterns.size());
                         EXPECT_EQ(0, p.m_webRequestAttributes.size());
                     }});
    w.clear();
    // Four entries in an unusual order. Type 42 comes first and has no body, so the next byte must
    // be taken as the type of the following entry. Reading even one byte for it would shift the
    // attribute, the options and the pattern behind it.
    w.int32(4)
        .int8(1)
        .int8(1)
        .int8(42)
        .int8(1)
        .int32(3)
        .shortText("Host")
        .shortText("h")
        .int8(16)
        .int8(1)
        .int8(0);
    // The type byte is written while the arguments are evaluated, before fullPattern's body runs,
    // so it ends up in front of the pattern.
    fullPattern(w.int8(0), true, "/a", 4, "", 0);
    cases.push_back(
        {"web requests, an unknown entry reads no bytes", aspnet, w.bytes(), 1, [](const AgentParameters& p) {
             EXPECT_TRUE(p.m_webRequestFlag1);
             EXPECT_TRUE(p.m_webRequestOption1);
             EXPECT_FALSE(p.m_webRequestOption2);
             EXPECT_EQ("[+/a/4,/0;]", describePatterns(p.m_webRequestPatterns));
             ASSERT_EQ(1, p.m_webRequestAttributes.size());
             EXPECT_EQ(3, p.m_webRequestAttributes.get(0).m_kind);
             EXPECT_STREQ("Host", p.m_webRequestAttributes.get(0).m_text1.c_str());
         }});
    cases.push_back({"web services, none",
                     [](Fixture& f, ByteBuffer& b) {
                         return f.m_client.readWebserviceProperties(b, f.m_parameters) ? 1 : 0;
                     },
                     WireWriter().int32(-1).bytes(), 1,
                     [](const AgentParameters& p) { EXPECT_FALSE(p.m_webserviceFlag); }});
    // The 16-bit value precedes the count and is stored even when the count is -1. Only the
    // information received flag tells that no entries came.
    cases.push_back({"outgoing web requests, negative count",
                     [](Fixture& f, ByteBuffer& b) {
                         return f.m_client.readClientSideWebrequestProperties(b, f.m_parameters) ? 1 : 0;
                     },
                     WireWriter().int16(12).int32(-1).bytes(), 1,
                     [](const AgentParameters& p) {
                         EXPECT_FALSE(p.m_clientSideWebRequestInfoReceived);
                         EXPECT_EQ(12, p.m_clientSideWebRequestValue);
                     }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentParameters& parameters = m_parameters;
        std::unique_ptr<ByteBuffer> buffer = payload(c.bytes);
        EXPECT_EQ(c.result, c.read(*this, *buffer));
        // Checked for the negative counts as well, where it proves that the reader expects nothing
        // behind the count.
        EXPECT_EQ(0u, buffer->remaining());
        c.check(parameters);
    }
}

TEST_F(ControllerClientReadersTest, GenericPropertiesAreAddedToTheMap) {
    // A value already in the map shows that the reader merges: a count of 0 leaves it alone, and
    // the later payload overwrites "old" and adds "new".
    m_properties.put(util::String("old"), util::String("1"));
    std::unique_ptr<ByteBuffer> none = payload(WireWriter().int16(0).bytes());
    EXPECT_TRUE(m_client.readGenericProperties(*none, m_properties));
    // Only the 16-bit count was read.
    EXPECT_EQ(2u, none->position());
    std::unique_ptr<ByteBuffer> two = payload(
        WireWriter().int16(2).shortText("old").shortText("2").shortText("new").shortText("x").bytes());
    EXPECT_TRUE(m_client.readGenericProperties(*two, m_properties));
    EXPECT_STREQ("2", m_properties.getString(util::String("old"), "").c_str());
    EXPECT_STREQ("x", m_properties.getString(util::String("new"), "").c_str());
}

TEST_F(ControllerClientReadersTest, ABulkItemOfProcessSubscriptionsEndsTheCommand) {
    // The set goes to the agent's operating-system performance counters: a collection reports against it.
    util::OSPerformanceMetrics* metrics = m_agent.agent().getOSPerformanceMetrics();
    ASSERT_NE(nullptr, metrics);
    uint8_t values[256];
    int64_t timestamp = 0;
    int32_t written = 0;
    std::unique_ptr<util::Bitset> reported;
    // The first collection sets the baseline: without a subscription, reported stays null, so a
    // set that appears after the command must come from the payload.
    metrics->OSPerformanceMetricsCommon(timestamp, values, sizeof values, written, reported);
    EXPECT_EQ(nullptr, reported) << "nothing subscribed yet";
    const std::string item = WireWriter().int32(62).int32(0).bitset(8, {0, 3}).bytes();
    // A second item stands behind the bit set, and the reader is told there are 3. It must still
    // stop after the first, which the position check below confirms.
    std::unique_ptr<ByteBuffer> buffer = payload(item + WireWriter().int32(99).int32(0).bytes());
    m_client.readExtendedAddBulkSubscriptions(*buffer, 3);
    EXPECT_EQ(item.size(), buffer->position()) << "the items after it stay unread";
    metrics->OSPerformanceMetricsCommon(timestamp, values, sizeof values, written, reported);
    EXPECT_NE(nullptr, reported) << "the Collector's set is subscribed";
    std::unique_ptr<ByteBuffer> none = payload(item);
    // A negative item count reads nothing at all, not even the type of the item that is present.
    m_client.readExtendedAddBulkSubscriptions(*none, -1);
    EXPECT_EQ(0u, none->position());
}

// ---- end-user monitoring

TEST_F(ControllerClientReadersTest, EndUserMonitoringPayloadsAreStored) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // Wraps one property in the shortest valid payload: no feature list, two empty tagging texts
    // and a property count of 1.
    auto property = [](int32_t mode, int32_t strategy, const std::string& options,
                       const std::string& version) {
        WireWriter w;
        w.int8(0).shortText("").shortText("").int32(1);
        uemProperty(w, "app", mode, strategy, options, version);
        return w.bytes();
    };
    // Mode 7 and strategy 0 are both replaced by 1, while 3 and 2 are kept. The monitor name comes
    // from the reportUrl option, or is the default when that is absent or empty. Version
    // 6.5.0.1031 is kept as text 650 and number 1031, but 6.5.0.1032 as one large number with no
    // text. The rows with a bad version lose the property and nothing else: the payload is still
    // read to its end.
    const Case cases[] = {
        {"nothing", WireWriter().int8(0).int16(0).int16(0).int32(0).bytes(), "uem [] tagging ,"},
        {"modes replaced", property(7, 0, "", "6.5.0.1031"),
         "uem [app m1 s1 t1t2t3t4 o= mon=vantOrellMonitor v=650/1031 f10101011 h11 b[12345;] v64=-9 "
         "p[+/cart/3,/1;] "
         "1112131415;] tagging ,"},
        {"modes kept", property(3, 2, "a=1| reportUrl=/rb_x |b=2", "6.5.0.1032"),
         "uem [app m3 s2 t1t2t3t4 o=a=1| reportUrl=/rb_x |b=2 mon=/rb_x v=/6000500001032 f10101011 h11 "
         "b[12345;] "
         "v64=-9 p[+/cart/3,/1;] 1112131415;] tagging ,"},
        {"empty report url", property(1, 1, "reportUrl=", "7.0.0.0"),
         "uem [app m1 s1 t1t2t3t4 o=reportUrl= mon=vantOrellMonitor v=/7000000000000 f10101011 h11 b[12345;] "
         "v64=-9 "
         "p[+/cart/3,/1;] 1112131415;] tagging ,"},
        {"older version", property(1, 1, "", "6.4.9.9999"),
         "uem [app m1 s1 t1t2t3t4 o= mon=vantOrellMonitor v=649/9999 f10101011 h11 b[12345;] v64=-9 "
         "p[+/cart/3,/1;] "
         "1112131415;] tagging ,"},
        {"three pieces", property(1, 1, "", "6.5.0"), "uem [] tagging ,"},
        {"five pieces", property(1, 1, "", "6.5.0.1.2"), "uem [] tagging ,"},
        {"not a number", property(1, 1, "", "6.x.0.1"), "uem [] tagging ,"},
        {"number too large", property(1, 1, "", "99999999.0.0.0"), "uem [] tagging ,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Something stored before, which every payload replaces.
        util::String old("old");
        m_parameters.replace(m_parameters.m_endUserTaggingText1, old);
        std::unique_ptr<ByteBuffer> buffer = payload(c.bytes);
        m_client.readEndUserTaggingInfo(*buffer, m_parameters);
        EXPECT_EQ(0u, buffer->remaining());
        const std::string all = describe(m_parameters);
        // Picks the single line of the dump that holds the properties and the tagging texts, so
        // the expected strings need not list the other parameters.
        const size_t at = all.find("uem ");
        EXPECT_EQ(std::string(c.expected), all.substr(at, all.find('\n', at) - at));
        EXPECT_EQ(0, m_parameters.m_jsAgentFeatures.size());
    }
}

TEST_F(ControllerClientReadersTest, BadVersionsNameTheirReason) {
    struct Case {
        const char* version;
        const char* error;
    };
    // The number of pieces is checked first: an empty text fails to split, but "6..0.1" has four
    // pieces and fails on the empty one. 2147483647 fits 32 bits, yet multiplied by the first
    // piece's weight of 10^12 it exceeds 64 bits, so it is refused as well.
    const Case cases[] = {{"6.5.0", "Unable to split version"},
                          {"6.5.0.1.2", "Unable to split version"},
                          {"", "Unable to split version"},
                          {"6.x.0.1", "Unable to parse version"},
                          {"6..0.1", "Unable to parse version"},
                          {"9999999999.0.0.0", "Unable to parse version"},
                          {"2147483647.0.0.0", "Unable to parse version"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Both outputs start with a known text, to prove that a refused version leaves them
        // untouched.
        util::String text("t");
        util::String number("n");
        try {
            ControllerClient::parseJsAgentVersion(util::String(c.version), text, number);
            ADD_FAILURE() << "accepted";
        } catch (const util::GenericError& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        EXPECT_STREQ("t", text.c_str());
        EXPECT_STREQ("n", number.c_str());
    }
    util::String text;
    util::String number;
    // Pieces are read up to the first character that is not part of a number, and a minus sign
    // counts. The weights are 10^12, 10^8, 10^4 and 1: 7000000000000 + 500000000 - 30000 + 12 =
    // 7000499970012.
    ControllerClient::parseJsAgentVersion(util::String("7.5a.-3.12x"), text, number);
    EXPECT_STREQ("", text.c_str());
    EXPECT_STREQ("7000499970012", number.c_str()) << "leading numbers, 64-bit arithmetic";
}

TEST_F(ControllerClientReadersTest, ReportUrlIsTheFirstMatchingItem) {
    struct Case {
        const char* options;
        const char* name;
    };
    // Items are separated by "|" and the blanks around them do not count. The key must start the
    // item, so "xreportUrl" is no match, and the value runs to the item's end, including a further
    // "=". An item with an empty value does set the name to empty; without a match the old name
    // stays.
    const Case cases[] = {{"a=1| reportUrl=/rb_x |b=2", "/rb_x"},
                          {"reportUrl=/a=b|reportUrl=/c", "/a=b"},
                          {"reportUrl=", ""},
                          {"", "kept"},
                          {"xreportUrl=/a", "kept"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        util::String name("kept");
        ControllerClient::parseReportUrl(util::String(c.options), name);
        EXPECT_STREQ(c.name, name.c_str());
    }
}

TEST_F(ControllerClientReadersTest, VariantsAreStoredWithTheirBytes) {
    WireWriter w;
    w.int8(1).int32(2).shortText("k1");
    // For a variant, a length of -1 and a length of 0 are both accepted, and no bytes follow
    // either of them.
    text32(w, "min").int32(-1).int32(0);
    w.shortText("k2");
    text32(w, "a");
    text32(w, "b");
    text32(w, std::string("\0\1", 2));
    // A negative number of properties is taken as none, so the payload ends here.
    w.shortText("x").shortText("y").int32(-4);
    std::unique_ptr<ByteBuffer> buffer = payload(w.bytes());
    m_client.readEndUserTaggingInfo(*buffer, m_parameters);
    EXPECT_EQ(0u, buffer->remaining());
    ASSERT_EQ(2, m_parameters.m_jsAgentFeatures.size());
    const agent::JsAgentFeature& second = m_parameters.m_jsAgentFeatures.get(1);
    // The third variant starts with a NUL, so the expected text needs an explicit length too, and
    // text() compares beyond that byte.
    EXPECT_EQ("k2:a,b," + std::string("\0\1", 2), text(second.m_key) + ":" + text(second.m_minified) + "," +
                                                      text(second.m_debug) + "," + text(second.m_gzipped));
    EXPECT_TRUE(second.m_digest.isEmpty());
    EXPECT_EQ("k1:min,,", text(m_parameters.m_jsAgentFeatures.get(0).m_key) + ":" +
                              text(m_parameters.m_jsAgentFeatures.get(0).m_minified) + ",,");
    EXPECT_STREQ("x", m_parameters.m_endUserTaggingText1.c_str());
    EXPECT_STREQ("y", m_parameters.m_endUserTaggingText2.c_str());
}

TEST_F(ControllerClientReadersTest, HeadersSessionRecordingAndDebuggingState) {
    // The second list has a count of -1, which is read as an empty list and not as an error.
    std::unique_ptr<ByteBuffer> headers =
        payload(WireWriter().int32(2).shortText("a").shortText("b").int32(-1).bytes());
    m_client.readHeadersList(*headers, m_parameters);
    EXPECT_EQ("[a;b;][]",
              describeTexts(m_parameters.m_headersList1) + describeTexts(m_parameters.m_headersList2));

    // A recording text that the start command set is cleared by the state "off".
    std::unique_ptr<ByteBuffer> start = payload(WireWriter().shortText("rec").bytes());
    m_client.readSessionRecordingStart(*start, m_parameters);
    // The state "on" brings its own recording text, so "t" replaces the "rec" from the start
    // command.
    std::unique_ptr<ByteBuffer> on =
        payload(WireWriter().int8(1).shortText("f").shortText("t").int8(1).bytes());
    m_client.readSessionRecordingState(*on, m_parameters);
    EXPECT_STREQ("t", m_parameters.m_sessionRecordingText.c_str());
    EXPECT_TRUE(m_parameters.m_sessionRecordingFlag);
    // With the first byte 0 the reader stops at once. The text behind it is there to prove that:
    // the position stays at 1 and "ignored" is not stored.
    std::unique_ptr<ByteBuffer> off = payload(WireWriter().int8(0).shortText("ignored").bytes());
    m_client.readSessionRecordingState(*off, m_parameters);
    EXPECT_EQ(1u, off->position());
    EXPECT_STREQ("", m_parameters.m_sessionRecordingFirst.c_str());
    EXPECT_STREQ("", m_parameters.m_sessionRecordingText.c_str());
    EXPECT_FALSE(m_parameters.m_sessionRecordingFlag);

    std::unique_ptr<ByteBuffer> debugOn = payload(WireWriter().int8(1).shortText("state").bytes());
    m_client.readUemDebuggingState(*debugOn, m_parameters);
    EXPECT_STREQ("state", m_parameters.m_uemDebuggingState.c_str());
    // Off is a single byte without a text, and it clears the state text stored just before.
    std::unique_ptr<ByteBuffer> debugOff = payload(WireWriter().int8(0).bytes());
    m_client.readUemDebuggingState(*debugOff, m_parameters);
    EXPECT_STREQ("", m_parameters.m_uemDebuggingState.c_str());
}

// ---- custom properties, injection, Collector list

TEST_F(ControllerClientReadersTest, CustomPropertiesReachTheCallbackInWireOrder) {
    WireWriter w;
    w.shortText("sensor").int32(4);
    w.shortText("flag").int8(0).int8(1);
    // Type 9 is unknown and has no value bytes, so the reader must continue directly with the next
    // name. The property uses up one of the four but does not reach the callback.
    w.shortText("odd").int8(9);
    // A text list with a count of -1 is kept as an empty list, so the property still reaches the
    // callback, with an empty value text.
    w.shortText("none").int8(3).int32(-1);
    w.shortText("n").int8(1).int32(42);
    std::unique_ptr<ByteBuffer> buffer = payload(w.bytes());
    m_client.readCustomSensorProperties(*buffer);
    EXPECT_EQ(0u, buffer->remaining());
    ASSERT_EQ(1u, m_callbacks.calls.size());
    EXPECT_EQ("sensor{flag:0:true;none:3:;n:1:42;}", m_callbacks.calls[0])
        << "the unknown type is not in the list";

    // No callback exists for this name. The payload is accepted and the number of recorded calls
    // stays at 1.
    std::unique_ptr<ByteBuffer> other = payload(WireWriter().shortText("unregistered").int32(0).bytes());
    m_client.readCustomSensorProperties(*other);
    EXPECT_EQ(1u, m_callbacks.calls.size());
}

TEST_F(ControllerClientReadersTest, InjectionModeSections) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* mode;
        bool flagA;
        bool flagB;
        std::vector<std::string> rules;
    };
    // Without bit 1 in the mask the mode falls back to "auto" with flags false and true, whatever
    // the row before had set; the rules row follows "off" and shows this. Bits other than 1 and 2
    // add no bytes. A rule is a match kind, a pattern, a behavior number and a text: 7, /shop, 4
    // and an empty text give "starts /shop block".
    const Case cases[] = {
        {"none", WireWriter().int32(0).bytes(), "auto", false, true, {}},
        {"other bits", WireWriter().int32(~3).bytes(), "auto", false, true, {}},
        {"mode", WireWriter().int32(1).int8(1).shortText("off").int8(0).bytes(), "off", true, false, {}},
        {"rules",
         WireWriter()
             .int32(2)
             .int32(2)
             .int32(7)
             .shortText("/shop")
             .int32(4)
             .shortText("")
             .int32(2)
             .shortText(".js")
             .int32(2)
             .shortText("<head>")
             .bytes(),
         "auto",
         false,
         true,
         {"starts /shop block", "ends .js before '<head>'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted before each row, so the comparison below also proves that old rules are removed
        // even when the payload has no rules section.
        m_settings.add(util::StringMatchRule::create(util::String("old"), 1), agent::InjectionBehavior());
        std::unique_ptr<ByteBuffer> buffer = payload(c.bytes);
        m_client.readJsAgentInjectionMode(*buffer, m_mode, m_flagA, m_flagB, m_settings);
        EXPECT_EQ(0u, buffer->remaining());
        EXPECT_STREQ(c.mode, m_mode.c_str());
        EXPECT_EQ(c.flagA, m_flagA);
        EXPECT_EQ(c.flagB, m_flagB);
        std::vector<std::string> rules;
        for (int i = 0; i < m_settings.size(); ++i) {
            const agent::SpecificInjectionSettings::Setting& setting = m_settings.get(i);
            rules.push_back(std::string(util::StringMatchRule::kindName(setting.m_rule.getKind())) + " " +
                            text(setting.m_rule.getPattern()) + " " + text(setting.m_behavior.toString()));
            EXPECT_FALSE(setting.m_rule.isIgnoreCase());
        }
        EXPECT_EQ(c.rules, rules);
    }
}

TEST_F(ControllerClientReadersTest, CollectorListsAreStoredOrRefusedWhole) {
    // The list from the configuration and the Collector in use before any command. Refused
    // payloads must leave both as they are, and an accepted list is put in front of the configured
    // groups.
    const std::string configured = groups();
    const std::string start = text(m_agent.configuration().getCollector().toString());
    struct Case {
        const char* name;
        std::string bytes;
        bool selectFirst;
        std::string groups;
        std::string current;
    };
    // The refused rows come first and nearly all ask to select the first group, so a list taken by
    // mistake would show in the current Collector as well. One bad host or port rejects the whole
    // list, even next to valid groups. An accepted list replaces the one received before: after
    // c:82 and d, the groups a and b are gone. The last two rows show that a refusal then keeps
    // the received list.
    const Case cases[] = {
        {"refused: negative count", WireWriter().int16(-1).bytes(), true, configured, start},
        {"refused: too many groups", WireWriter().int16(1001).bytes(), true, configured, start},
        {"refused: an invalid host", WireWriter().int16(2).shortText("a:81").shortText("b|bad host").bytes(),
         true, configured, start},
        {"refused: the first group", WireWriter().int16(2).shortText("bad host").shortText("a").bytes(), true,
         configured, start},
        {"refused: a control byte", WireWriter().int16(1).shortText(std::string("x\ny")).bytes(), true,
         configured, start},
        {"refused: hostile endpoints",
         WireWriter().int16(1).shortText("evil host:99999|::::|" + std::string("\x00\x01", 2) + "|127.0.0.1:-5").bytes(),
         true, configured, start},
        {"refused: a port out of range", WireWriter().int16(1).shortText("a:81|b:99999").bytes(), true, configured,
         start},
        {"refused: a negative port", WireWriter().int16(1).shortText("127.0.0.1:-5").bytes(), true, configured,
         start},
        {"refused: colons without a port", WireWriter().int16(1).shortText("::::").bytes(), true, configured, start},
        {"refused: no group", WireWriter().int16(0).bytes(), true, configured, start},
        {"refused: only empty texts", WireWriter().int16(2).shortText("").shortText("").bytes(), true, configured,
         start},
        {"kept in place", WireWriter().int16(2).shortText("a:81|b").shortText("").bytes(), false,
         "a:81|b:9998\n" + configured, start},
        {"first selected", WireWriter().int16(2).shortText("c:82").shortText("d").bytes(), true,
         "c:82\nd:9998\n" + configured, "c:82"},
        {"refused after a stored list: no group", WireWriter().int16(0).bytes(), false,
         "c:82\nd:9998\n" + configured, "c:82"},
        {"refused after a stored list: a bad port", WireWriter().int16(1).shortText("e:0").bytes(), true,
         "c:82\nd:9998\n" + configured, "c:82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ByteBuffer> buffer = payload(c.bytes);
        // A refused list is not an exception, unlike a cut payload: the call returns normally and
        // only the unchanged groups and Collector show it.
        m_client.readCollectorList(*buffer, c.selectFirst);
        EXPECT_EQ(c.groups, groups());
        EXPECT_EQ(c.current, text(m_agent.configuration().getCollector().toString()));
    }
}

}  // namespace
