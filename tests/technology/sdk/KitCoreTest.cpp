// The development kit as a native application drives it: the built agent core loaded with dlopen, tables of
// every version, method ids, method events, trace tags and server paths against the fake Collector, bad
// input from the application and kit calls racing the release. Loading the core is process-wide, hence this
// binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "technology/sdk/KitTestSupport.h"

using kittest::Arguments;
using kittest::Collector;
using kittest::Core;
using kittest::Kit;
using testsupport::EventRecord;

namespace {

// The tests fetch a table of function pointers from the core, call through it with the table's
// handle as the first argument, and check two ends: the value returned at once and what the fake
// Collector has received by the end. A traced call asks for a method id, then a serial number,
// captures values, enters, captures a result and exits. Values captured before enter() travel with
// the entry, later ones with the exit. Events and registrations reach the Collector asynchronously
// and on different channels, so the tests wait for the last expected item before they read the
// earlier ones. The path and its tag belong to the calling thread, which is why the tag test needs
// a second thread.
constexpr size_t kHead = offsetof(QvZIZTable4, getMethodId);

// The word at a slot index (0 = offset 12 on 32-bit x86) of any table.
void* slotWord(const void* table, size_t index) {
    // Index 0 lands on getMethodId, the first word after the head, in the older tables too.
    // Copying the bytes lets a function pointer be inspected as a plain word without breaking the
    // aliasing rules. The index is not checked here, so callers must stay within the word count of
    // the table's version.
    void* word = nullptr;
    memcpy(&word, static_cast<const char*>(table) + kHead + index * sizeof(void*), sizeof word);
    return word;
}

// Takes the leading number of the requests with this code, in the order the Collector holds them,
// so that one comparison checks ids, order and count together.
std::vector<int64_t> requestIds(Collector& peer, int32_t code) {
    std::vector<int64_t> ids;
    for (const testsupport::InstrumentationRequest& request : peer.instrumentation().requests(code)) {
        // A request without numbers becomes -1 instead of being skipped, so it shows up as a wrong
        // element in the comparison.
        ids.push_back(request.numbers.empty() ? -1 : request.numbers.front());
    }
    return ids;
}

TEST(KitCoreTest, UnknownVersionsGiveNoTable) {
    Core core;
    // An ASSERT, because the calls that follow need the loaded functions; dlerror() adds the
    // loader's reason to the failure.
    ASSERT_TRUE(core.isComplete()) << dlerror();
    for (int version : {0, -1, 0x40001, 0x30004, 0x60301}) {
        EXPECT_EQ(nullptr, core.get(version, 0, nullptr)) << std::hex << version;
    }
    // Null must be accepted by both calls: reinitialize() answers null, and release() has to
    // return without touching anything.
    EXPECT_EQ(nullptr, core.reinitialize(nullptr));
    core.release(nullptr);
}

TEST(KitCoreTest, EveryVersionHasItsLayoutAndANullHandleGetsMinusOne) {
    struct Layout {
        int version;
        size_t words;   // slot words the table has
        size_t filled;  // leading slot words filled
    };
    // A table can have more words than filled slots. Version 40000 has 34 words with 24 filled, so
    // slots 0 to 23 must be set and slots 24 to 33 must be null.
    const std::vector<Layout> layouts = {
        {QV_ZIZ_VERSION_30005, 17, 17}, {QV_ZIZ_VERSION_30006, 18, 18}, {QV_ZIZ_VERSION_40000, 34, 24},
        {QV_ZIZ_VERSION_40100, 36, 26}, {QV_ZIZ_VERSION_60300, 37, 27},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.version);
        Kit kit(layout.version);
        ASSERT_NE(nullptr, kit.table());
        // The head is read through the version 3 type for the version 4 tables as well, so version
        // and reserved must keep their place in all of these layouts.
        EXPECT_EQ(layout.version, kit.table3()->version);
        EXPECT_EQ(0, kit.table3()->reserved);
        EXPECT_NE(0, kit.handle());
        for (size_t i = 0; i < layout.words; ++i) {
            // This checks both directions: a filled slot that is null fails, and so does an unused
            // slot that holds something.
            EXPECT_EQ(i < layout.filled, slotWord(kit.table(), i) != nullptr) << "slot " << i;
        }
        if (layout.version == QV_ZIZ_VERSION_30006) {
            // A null tag with a live handle is merely not valid, 0, while a null handle gives -1
            // even for a tag that could be examined.
            EXPECT_EQ(0, kit.table3()->isTagValid(kit.handle(), nullptr));
            unsigned char tag[QV_ZIZ_TAG_SIZE] = {1, 30};
            // Bytes 10 to 13 hold the tag id with the high byte first, so four 0xff bytes read as
            // -1.
            memset(tag + 10, 0xff, 4);  // tag id -1
            EXPECT_EQ(-1, kit.table3()->isTagValid(0, tag)) << "null handle";
            EXPECT_EQ(0, kit.table3()->isTagValid(kit.handle(), tag)) << "no tag id";
        }
        if (layout.version >= QV_ZIZ_VERSION_40000) {
            QvZIZTable4* t = kit.table4();
            EXPECT_EQ(QV_ZIZ_TAG_SIZE, t->getTagSize(kit.handle()));
            // Every slot with a null handle: -1 or nothing, never a crash.
            unsigned char tag[QV_ZIZ_TAG_SIZE] = {};
            char text[64];
            QvZIZValue value = {};
            EXPECT_EQ(-1, t->getTagSize(0));
            EXPECT_EQ(-1, t->getSerialNo(0, 1, 1));
            EXPECT_EQ(-1, t->enter(0, 1, 1));
            t->exit(0, 1, 1);
            t->capture(0, 1, &value);
            t->exceptionThrow(0, 1, "m", "c");
            t->exceptionThrowEx(0, 1, "m", 1, 367, "c", 1, 367);
            t->customLog(0, 1, "l", 1, "m");
            t->customLogEx(0, 1, "l", 1, 367, 1, "m", 1, 367);
            t->linkClientTrellway(0, 1, tag);
            t->linkClientTrellwayFromString(0, 1, "FW1;0;0;0;0;0;0;0");
            t->linkClientTrellwayByCustomTag(0, 1, tag, 3);
            EXPECT_EQ(-1, t->getTagAsString(0, text, sizeof text));
            EXPECT_EQ(-1, t->setTagFromString(0, "FW1;0;0;0;0;0;0;0"));
            EXPECT_EQ(-1, t->setCustomTag(0, tag, 3));
            EXPECT_EQ(-1, t->getTag(0, tag, sizeof tag));
            EXPECT_EQ(-1, t->setTag(0, tag));
            t->startServerTrellway(0);
            t->endServerTrellway(0);
            EXPECT_EQ(-1, t->tagToString(0, tag, text, sizeof text));
            EXPECT_EQ(-1, t->stringToTag(0, "FW1;0;0;0;0;0;0;0", tag, sizeof tag));
            EXPECT_EQ(-1, t->isTagValid(0, tag));
            // The method id slots have two signatures: version 40000 takes the plain form, the
            // later ones take one more argument at the end. Calling through the wrong member would
            // pass arguments the function does not expect, so the choice must follow the version.
            if (layout.version == QV_ZIZ_VERSION_40000) {
                EXPECT_EQ(-1, t->getMethodId.plain(0, "m", "s", 1, "a"));
                EXPECT_EQ(-1, t->getMethodIdEx.plain(0, "m", 1, 367, "s", 1, 367, 1, "a", 1, 367));
            } else {
                EXPECT_EQ(-1, t->getMethodId.artificial(0, "m", "s", 1, "a", 0));
                EXPECT_EQ(-1, t->getMethodIdEx.artificial(0, "m", 1, 367, "s", 1, 367, 1, "a", 1, 367, 0));
                // These two calls are made only from 40100 on, in line with its 26 filled slots
                // against the 24 of version 40000.
                t->log(0, "text", 4);
                t->exitWithException(0, 1, 1, "boom");
            }
            if (layout.version == QV_ZIZ_VERSION_60300) {
                t->testNode(0, 1, 1, "a", "b", "c");
            }
        }
    }
}

TEST(KitCoreTest, MethodIdsFollowTheFirstRequestAndReachTheCollector) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    // Ids are counted from 1 within a kit, and the expectations below depend on the order of these
    // calls.
    const int32_t first = t->getMethodId.artificial(h, "compute", "calc.c", 12, "native", 0);
    EXPECT_EQ(1, first);
    EXPECT_EQ(1, t->getMethodId.artificial(h, "compute", "calc.c", 12, "native", 0)) << "cached";
    EXPECT_EQ(1, t->getMethodIdEx.artificial(h, "compute", 7, 367, "calc.c", 6, 367, 12, "native", 6, 367, 0))
        << "the counted form of the same texts";
    // The length 7 cuts "computeXYZ" to "compute", 0x10000 + 367 keeps only 367, and the length 99
    // stops at the end of "calc.c". What remains equals the first request, so it gets id 1 again.
    EXPECT_EQ(1, t->getMethodIdEx.artificial(h, "computeXYZ", 7, 0x10000 + 367, "calc.c", 99, 367, 12,
                                             "native", 6, 367, 0))
        << "only the low 16 bits of a CCSID count; a length never reaches past the text's NUL";
    // The CCSID is part of what identifies a method: the same bytes marked 1208 instead of 367 get
    // a new id.
    EXPECT_EQ(2,
              t->getMethodIdEx.artificial(h, "compute", 7, 1208, "calc.c", 6, 367, 12, "native", 6, 367, 0));
    // The line number counts as well: 13 instead of 12 is another method.
    EXPECT_EQ(3, t->getMethodId.artificial(h, "compute", "calc.c", 13, "native", 0));
    // A null file name is replaced by the text "unknown", which is why the explicit "unknown" in
    // the next call finds the same id.
    const int32_t unknown = t->getMethodId.artificial(h, "compute", nullptr, 12, "native", 0);
    EXPECT_EQ(4, unknown);
    EXPECT_EQ(4, t->getMethodId.artificial(h, "compute", "unknown", 12, "native", 0));
    EXPECT_EQ(5, t->getMethodId.artificial(h, "helper", "calc.c", 20, "native", 1));

    // Nine calls were made but only five distinct methods came out, so five registrations are
    // awaited; the cached calls must not send any.
    ASSERT_TRUE(kit.peer().instrumentation().waitForRequests(kit.peer().collector(),
                                                             kittest::kRequestRegisterTransformation, 5));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}),
              requestIds(kit.peer(), kittest::kRequestRegisterTransformation));
    const auto requests = kit.peer().instrumentation().requests(kittest::kRequestRegisterTransformation);
    // Requests arrive in id order, so index 0 is id 1 and index 3 is id 4, the one with the
    // replaced file name.
    EXPECT_EQ((std::vector<std::string>{"compute", "calc.c", "native"}),
              testsupport::textBytes(requests.at(0).texts));
    EXPECT_EQ((std::vector<std::string>{"compute", "unknown", "native"}),
              testsupport::textBytes(requests.at(3).texts));
}

TEST(KitCoreTest, CapturedValuesTravelWithEntryAndExitAndTypesAreRegisteredOnce) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    const int32_t method = t->getMethodId.artificial(h, "work", "w.c", 1, "native", 0);
    ASSERT_EQ(1, method);
    // With 0 as the last argument a serial number is given only inside a path that is already
    // open; passing 1, as the next call does, lets the call open one.
    EXPECT_EQ(-1, t->getSerialNo(h, method, 0)) << "no path and no entry point";
    const int32_t root = t->getSerialNo(h, method, 1);
    ASSERT_GE(root, 1);

    std::vector<QvZIZValue> values(12);
    values[0].type = QV_ZIZ_BOOLEAN;
    // Any nonzero boolean is sent as 1, so this 7 is expected as "1:1" at the Collector.
    values[0].value.booleanValue = 7;
    values[1].type = QV_ZIZ_BYTE;
    values[1].value.byteValue = -5;
    // This type is not carried over: the value is expected as "0" and its registered type as 0,
    // just like the unknown types 20 and -3 further down. Such values still take up a position, so
    // the later ones do not shift.
    values[2].type = QV_ZIZ_WCHAR;
    values[2].value.wcharValue = 0x263a;
    values[3].type = QV_ZIZ_DOUBLE;
    values[3].value.doubleValue = 1.5;
    values[4].type = QV_ZIZ_FLOAT;
    values[4].value.floatValue = 2.5f;
    values[5].type = QV_ZIZ_INT32;
    values[5].value.int32Value = -7;
    values[6].type = QV_ZIZ_INT64;
    values[6].value.int64Value = int64_t(1) << 40;
    values[7].type = QV_ZIZ_INT16;
    values[7].value.int16Value = -300;
    values[8].type = QV_ZIZ_STRING;
    values[9].type = QV_ZIZ_CHAR;
    values[9].value.charValue = 'x';
    values[10].type = 20;
    values[11].type = -3;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].type == QV_ZIZ_STRING) {
            // The application frees its text right after the call: the kit sends its own copy.
            char* text = static_cast<char*>(malloc(6));
            memcpy(text, "hello", 6);
            values[i].value.stringValue.text = text;
            values[i].value.stringValue.length = 5;
            // A CCSID of 0 is replaced by a default: the Collector is expected to see 367 with
            // this text.
            values[i].value.stringValue.ccsid = 0;
            t->capture(h, root, &values[i]);
            // Overwriting the text before freeing it makes a kept pointer visible as 'XXXXX'
            // instead of leaving the outcome to whatever the freed memory holds.
            memset(text, 'X', 5);
            free(text);
        } else {
            t->capture(h, root, &values[i]);
        }
    }
    EXPECT_EQ(root, t->enter(h, method, root));
    QvZIZValue result = {};
    result.type = QV_ZIZ_INT32;
    result.value.int32Value = 42;
    // This capture comes after enter() and before exit(), so it becomes the result, "6:42" at the
    // Collector, and not a thirteenth argument.
    t->capture(h, root, &result);
    t->exit(h, method, root);

    // A second path of the same method: three values, no second registration.
    const int32_t second = t->getSerialNo(h, method, 1);
    ASSERT_GE(second, 1);
    for (int i = 0; i < 3; ++i) {
        t->capture(h, second, &values[5]);
    }
    EXPECT_EQ(second, t->enter(h, method, second));
    // The call must also leave no trace: only two entries are expected below although enter() was
    // called three times.
    EXPECT_EQ(-5, t->enter(h, method, -5)) << "a negative serial number comes back unchanged";
    t->exit(h, method, second);

    Collector& peer = kit.peer();
    // Event 40 comes once for each of the two finished paths. Waiting for the second one ensures
    // the entries and exits before it have arrived.
    ASSERT_TRUE(peer.waitForEvents(40, 2));
    const std::vector<EventRecord> entries = peer.events(1, 0);
    ASSERT_EQ(2u, entries.size());
    const kittest::MethodEntry entry = kittest::readMethodEntry(entries[0]);
    EXPECT_EQ(1, entry.methodId);
    EXPECT_EQ(root, entry.serialNo);
    // One bit per captured value: twelve values give 0xFFF, and the three of the second path give
    // 7.
    EXPECT_EQ(0xFFFu, entry.mask);
    EXPECT_EQ((std::vector<std::string>{"1:1", "2:-5", "0", "4:1.500000", "5:2.500000", "6:-7",
                                        "7:1099511627776", "8:-300", "17:367:'hello'", "19:120", "0", "0"}),
              entry.values);
    EXPECT_EQ(7u, kittest::readMethodEntry(entries[1]).mask);
    const std::vector<EventRecord> exits = peer.events(2, 0);
    ASSERT_EQ(2u, exits.size());
    EXPECT_EQ("6:42", kittest::readMethodExit(exits[0]).value);
    EXPECT_EQ(2u, peer.events(38, 0).size());
    // The record that opens the first path and the one that ends it must carry the same tag id.
    EXPECT_EQ(kittest::recordTagId(peer.events(38, 0)[0]), kittest::recordTagId(peer.events(40, 0)[0]));

    auto& instrumentation = peer.instrumentation();
    // Registrations travel on their own channel, so the events above say nothing about their
    // arrival. The return type is known only after the arguments, which makes it the later of the
    // two and the one to wait for.
    ASSERT_TRUE(instrumentation.waitForRequests(peer.collector(), kittest::kRequestRegisterReturnType, 1));
    const auto arguments = instrumentation.requests(kittest::kRequestRegisterArguments);
    ASSERT_EQ(1u, arguments.size());
    const std::vector<int64_t> expectedTypes = {1, 2, 0, 4, 5, 6, 7, 8, 17, 19, 0, 0};
    const std::vector<int64_t>& numbers = arguments[0].numbers;
    // Only the last twelve numbers are compared, since the types stand at the end of the request.
    // The size check keeps the subtraction below from pointing before the start of the vector.
    ASSERT_GE(numbers.size(), expectedTypes.size());
    EXPECT_EQ(expectedTypes,
              std::vector<int64_t>(numbers.end() - static_cast<long>(expectedTypes.size()), numbers.end()));
    const auto returns = instrumentation.requests(kittest::kRequestRegisterReturnType);
    ASSERT_EQ(1u, returns.size());
    EXPECT_EQ(6, returns[0].numbers.back());
}

TEST(KitCoreTest, ExceptionsLogsAndTestNodesAreSent) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    const int32_t method = t->getMethodId.artificial(h, "io", "io.c", 3, "native", 0);
    const int32_t root = t->getSerialNo(h, method, 1);
    ASSERT_GE(root, 1);
    // The same call with 0 that gives -1 on a thread without a path succeeds here, because root
    // has already opened one.
    const int32_t inner = t->getSerialNo(h, method, 0);
    ASSERT_GE(inner, 1);
    EXPECT_EQ(inner, t->enter(h, method, inner));
    t->exceptionThrow(h, method, "disk full", "IOError");
    // The length 10 leaves "written%s%". The percent signs must be passed on as text and never be
    // taken as a format.
    t->customLogEx(h, method, "app.log", 7, 367, 3, "written%s%n", 10, 367);
    // This ends inner in place of exit() and is expected as a single event 3, so it does not count
    // among the ordinary exits.
    t->exitWithException(h, method, inner, "boom");
    EXPECT_EQ(root, t->enter(h, method, root));
    // No exit() follows for root: testNode() itself closes it and ends the path. The test relies
    // on this when it waits for event 40 and expects one ordinary exit that carries the
    // attachment.
    t->testNode(h, method, root, "first", "second", "third");

    Collector& peer = kit.peer();
    ASSERT_TRUE(peer.waitForEvents(40, 1));
    EXPECT_EQ(1u, peer.events(27, 0).size()) << "the exception";
    EXPECT_EQ(1u, peer.events(20, 0).size()) << "the log";
    EXPECT_EQ(1u, peer.events(3, 0).size()) << "the exception exit";
    const std::vector<EventRecord> exits = peer.events(2, 0);
    ASSERT_EQ(1u, exits.size());
    const kittest::MethodExit exit = kittest::readMethodExit(exits[0]);
    EXPECT_EQ(1 << 22, exit.attachmentMask) << "the test node";
    EXPECT_NE(std::string::npos, exit.attachments.find("third"));
    EXPECT_NE(std::string::npos, exit.attachments.find("first"));
    EXPECT_NE(std::string::npos, exit.attachments.find("unknown")) << "the test run id";
}

// A result of zero or less becomes an empty string, so a refused tag fails the caller's check for
// the "FW1;" prefix instead of exposing an unset buffer.
std::string tagText(QvZIZTable4* t, QvZIZHandle h, const unsigned char* tag) {
    char text[128];
    const int32_t length = t->tagToString(h, tag, text, sizeof text);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

int32_t sequenceOf(const unsigned char* tag) {
    // The sequence number is stored with the high byte first in bytes 14 to 17; 0, 0, 1, 2 gives
    // 258. The bytes are widened to unsigned before the shift, as a first byte of 0x80 or more
    // shifted by 24 would overflow a signed int.
    return static_cast<int32_t>((uint32_t(tag[14]) << 24) | (uint32_t(tag[15]) << 16) |
                                (uint32_t(tag[16]) << 8) | uint32_t(tag[17]));
}

TEST(KitCoreTest, TagsRoundTripAndContinuePathsOnOtherThreads) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    unsigned char tag[QV_ZIZ_TAG_SIZE];
    // Without a path getTag() still fills the buffer and returns its size, so success alone does
    // not mean the tag is usable; isTagValid() tells the difference.
    ASSERT_EQ(QV_ZIZ_TAG_SIZE, t->getTag(h, tag, sizeof tag)) << "a thread without a path";
    EXPECT_EQ(0, t->isTagValid(h, tag));
    EXPECT_EQ(-1, t->getTag(h, tag, QV_ZIZ_TAG_SIZE - 1));

    const int32_t method = t->getMethodId.artificial(h, "client", "c.c", 1, "native", 0);
    const int32_t root = t->getSerialNo(h, method, 1);
    ASSERT_GE(root, 1);
    unsigned char first[QV_ZIZ_TAG_SIZE];
    unsigned char second[QV_ZIZ_TAG_SIZE];
    // Reading the tag is not passive: getTag() advances the sequence number, so two reads in a row
    // give tags that differ by one.
    ASSERT_EQ(QV_ZIZ_TAG_SIZE, t->getTag(h, first, sizeof first));
    ASSERT_EQ(QV_ZIZ_TAG_SIZE, t->getTag(h, second, sizeof second));
    EXPECT_EQ(sequenceOf(first) + 1, sequenceOf(second));
    EXPECT_EQ(1, t->isTagValid(h, first));
    const std::string text = tagText(t, h, first);
    ASSERT_EQ(0u, text.find("FW1;"));
    unsigned char back[QV_ZIZ_TAG_SIZE];
    ASSERT_EQ(QV_ZIZ_TAG_SIZE, t->stringToTag(h, text.c_str(), back, sizeof back));
    EXPECT_EQ(0, memcmp(first, back, sizeof back));
    char asString[128];
    const int32_t required = t->getTagAsString(h, asString, sizeof asString);
    ASSERT_GT(required, 0);
    // The returned size includes the terminating NUL, so a buffer one byte smaller is refused with
    // -1 rather than filled with a shortened text.
    EXPECT_EQ(strlen(asString) + 1, static_cast<size_t>(required));
    EXPECT_EQ(-1, t->getTagAsString(h, asString, required - 1));

    // The server side on other threads: from the binary tag, from the text and from a custom tag.
    std::thread server([&] {
        // This thread starts without a tag of its own, so the path it opens can only continue from
        // the one set here.
        EXPECT_EQ(0, t->setTag(h, first));
        t->startServerTrellway(h);
        t->endServerTrellway(h);
        // Ending a path also drops the thread's tag, so a tag is set again before each start.
        EXPECT_EQ(0, t->setTagFromString(h, text.c_str()));
        t->startServerTrellway(h);
        t->endServerTrellway(h);
        t->endServerTrellway(h);  // no path any more: only logged
        unsigned char* custom = static_cast<unsigned char*>(malloc(5));
        memcpy(custom, "\x01\x02\x03\xfe\xff", 5);
        EXPECT_EQ(5, t->setCustomTag(h, custom, 5));
        // The kit must have copied the custom tag by now: the buffer is wiped and freed before
        // startServerTrellway() uses the tag.
        memset(custom, 0, 5);
        free(custom);
        t->startServerTrellway(h);
        t->endServerTrellway(h);
    });
    // The thread reads first and text by reference, so it has to finish before they go out of
    // scope.
    server.join();
    // The client links its own path, then a tag of another path (refused).
    t->linkClientTrellway(h, 1, nullptr);
    unsigned char foreign[QV_ZIZ_TAG_SIZE];
    memcpy(foreign, first, sizeof foreign);
    // Byte 13 is the lowest byte of the tag id. Flipping one bit gives an id that surely differs,
    // for example 0x01 becomes 0x41, and leaves the rest of the tag intact.
    foreign[13] ^= 0x40;  // another tag id
    t->linkClientTrellway(h, 0, foreign);
    t->linkClientTrellwayByCustomTag(h, 0, reinterpret_cast<const unsigned char*>("abc"), 3);
    t->exit(h, method, root);

    Collector& peer = kit.peer();
    // Four ends are expected: the client path and the three server paths. The surplus
    // endServerTrellway() call must not add a fifth.
    ASSERT_TRUE(peer.waitForEvents(40, 4));
    const std::vector<EventRecord> starts = peer.events(39, 0);
    // Only the binary tag and the text tag lead to event 39; the path started from the custom tag
    // is reported as event 42 and is checked separately.
    ASSERT_EQ(2u, starts.size());
    const int32_t rootTagId = kittest::recordTagId(peer.events(38, 0).at(0));
    for (const EventRecord& record : starts) {
        const kittest::StartPath start = kittest::readStartPath(record);
        // The server paths are one step away from the client, so its tag id is both their
        // predecessor and their root, while their own tag id must be new.
        EXPECT_EQ(rootTagId, start.previousTagId);
        EXPECT_EQ(rootTagId, start.rootTagId);
        EXPECT_NE(rootTagId, start.tagId);
    }
    const std::vector<EventRecord> linked = peer.events(42, 0);
    ASSERT_EQ(1u, linked.size());
    EXPECT_EQ(std::string("\x01\x02\x03\xfe\xff", 5), kittest::readStartPath(linked[0]).customTag);
    const std::vector<EventRecord> links = peer.events(36, 0);
    ASSERT_EQ(1u, links.size()) << "the foreign tag is not linked";
    EXPECT_EQ(rootTagId, kittest::recordTagId(links[0]));
    EXPECT_TRUE(peer.events(37, 0).empty());
    EXPECT_EQ(1u, peer.events(72, 0).size());
}

TEST(KitCoreTest, BadInputFromTheApplicationNeverHurtsTheHost) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    const std::string huge(1 << 20, 'a');
    const int32_t hugeId = t->getMethodId.artificial(h, huge.c_str(), huge.c_str(), 1, huge.c_str(), 0);
    EXPECT_EQ(1, hugeId);
    // The name and the file are null despite their lengths, and the negative length voids "api".
    // All three count as missing, just as the null and empty texts in the next call do, so both
    // calls share id 2.
    EXPECT_EQ(2, t->getMethodIdEx.artificial(h, nullptr, 5, 367, nullptr, 9, 367, 1, "api", -4, 367, 0))
        << "null with a length and negative lengths are no text";
    EXPECT_EQ(2, t->getMethodIdEx.artificial(h, "", 0, 367, nullptr, 0, 367, 1, "", 0, 367, 0));
    // The claimed length is far beyond the text. Both forms cut to the same 32767 bytes, so this
    // matches the first request and gets id 1.
    EXPECT_EQ(1, t->getMethodIdEx.artificial(h, huge.c_str(), 0x7FFFFFFF, 367, huge.c_str(), 0x7FFFFFFF, 367,
                                             1, huge.c_str(), 0x7FFFFFFF, 367, 0))
        << "texts are cut at 0x7FFF bytes in both forms";
    ASSERT_TRUE(kit.peer().instrumentation().waitForRequests(kit.peer().collector(),
                                                             kittest::kRequestRegisterTransformation, 2));
    const auto requests = kit.peer().instrumentation().requests(kittest::kRequestRegisterTransformation);
    EXPECT_EQ(0x7FFFu, requests.at(0).texts.at(0).bytes.size());

    const int32_t root = t->getSerialNo(h, 1, 1);
    ASSERT_GE(root, 1);
    QvZIZValue text = {};
    text.type = QV_ZIZ_STRING;
    t->capture(h, root, &text);  // null text
    text.value.stringValue.text = "short";
    // The length is a claim by the caller and not to be relied on: the text has five characters,
    // and reading must end at its NUL.
    text.value.stringValue.length = 0x7FFFFFFF;
    t->capture(h, root, &text);
    text.value.stringValue.length = -1;
    t->capture(h, root, &text);
    t->capture(h, root, nullptr);
    QvZIZValue many = {};
    many.type = QV_ZIZ_INT32;
    // With the three string captures above, at least 43 values are waiting for one entry, so the
    // surplus has to be dropped without disturbing enter().
    for (int i = 0; i < 40; ++i) {
        t->capture(h, root, &many);  // more than the 32 a mask can carry
    }
    EXPECT_EQ(root, t->enter(h, 1, root));
    // This kit has handed out only the ids 1 and 2, so 99 cannot name a method, even with a serial
    // number that is in use.
    EXPECT_EQ(-1, t->enter(h, 99, root)) << "unknown method";
    t->exit(h, 99, root);
    t->exceptionThrow(h, 1, nullptr, nullptr);
    t->exceptionThrowEx(h, 1, nullptr, 50, 367, huge.c_str(), -1, 367);
    t->customLog(h, 1, nullptr, 3, huge.c_str());
    t->customLogEx(h, 1, "l", 0x7FFFFFFF, 367, 3, nullptr, 10, 367);
    // Used as a format, this text would read and write through arguments that were never passed;
    // it has to be logged as plain bytes.
    t->log(h, "%s%s%s%n%n", 5);
    t->log(h, nullptr, 5);
    t->log(h, huge.c_str(), 12);

    unsigned char tag[QV_ZIZ_TAG_SIZE] = {1, 29};
    char buffer[8];
    EXPECT_EQ(-1, t->getTag(h, nullptr, 30));
    EXPECT_EQ(-1, t->getTagAsString(h, nullptr, 100));
    EXPECT_EQ(-1, t->getTagAsString(h, buffer, 0));
    // Eight bytes cannot hold the tag text. The call fails as a whole rather than returning a
    // shortened tag.
    EXPECT_EQ(-1, t->getTagAsString(h, buffer, sizeof buffer));
    EXPECT_EQ(-1, t->setTag(h, nullptr));
    EXPECT_EQ(-1, t->setTag(h, tag));
    EXPECT_EQ(0, t->isTagValid(h, tag)) << "corrupted buffer content";
    EXPECT_EQ(-1, t->setTagFromString(h, nullptr));
    EXPECT_EQ(-1, t->setTagFromString(h, ""));
    EXPECT_EQ(-1, t->setTagFromString(h, huge.c_str()));
    EXPECT_EQ(-1, t->setTagFromString(h, "FW1;x"));
    EXPECT_EQ(-1, t->setCustomTag(h, nullptr, 5));
    EXPECT_EQ(-1, t->setCustomTag(h, tag, -1));
    // An overlong custom tag is cut and the number of bytes kept is returned, whereas the overlong
    // tag text above is refused.
    EXPECT_EQ(0x7FFF, t->setCustomTag(h, reinterpret_cast<const unsigned char*>(huge.data()), 1 << 20));
    EXPECT_EQ(-1, t->tagToString(h, nullptr, buffer, sizeof buffer));
    EXPECT_EQ(-1, t->tagToString(h, tag, nullptr, 100));
    EXPECT_EQ(-1, t->stringToTag(h, huge.c_str(), tag, sizeof tag));
    EXPECT_EQ(-1, t->stringToTag(h, "FW1;0;0;0;0;0;0;0", tag, 29));
    t->linkClientTrellway(h, 1, tag);
    t->linkClientTrellwayFromString(h, 1, nullptr);
    t->linkClientTrellwayFromString(h, 1, huge.c_str());
    t->linkClientTrellwayByCustomTag(h, 1, nullptr, 4);
    // This already leaves root, so the two calls after it name a serial number that is no longer
    // active and must be tolerated.
    t->exitWithException(h, 1, root, nullptr);
    t->testNode(h, 1, root, nullptr, nullptr, nullptr);
    t->exit(h, 1, root);
    // The other end counts too: nothing sent so far may have been recorded as an error by the fake
    // Collector.
    EXPECT_TRUE(kit.peer().collector().errors().empty());
}

// A process holds at most 64 live tables (each runs an agent of its own, with its threads and channels): the
// 65th is refused with a warning in the log its arguments name, and a released table makes room again.
TEST(KitCoreTest, TheSixtyFifthLiveTableIsRefusedWithAWarning) {
    Core core;
    ASSERT_TRUE(core.isComplete()) << dlerror();
    core.setWaitConsumed(0);
    // A Collector that turns every agent away for good: the agents start at once and then stay idle. The
    // timer is named, so that no agent spends its start on probing the clocks.
    testsupport::FakeCollector declining;
    declining.setHandshake(testsupport::HandshakeScript::answering(testsupport::HandshakeStep::kAnswer1, 500));
    declining.setBehaviour(testsupport::kLoadBalancingChannelType,
                           std::make_shared<testsupport::LoadBalancingBehaviour>(
                               std::vector<testsupport::LoadBalancingAnswer>{
                                   testsupport::LoadBalancingAnswer::refusing(400)}));
    testsupport::TempDir dir;
    const std::vector<std::string> quick = {"wait=5", "hirestimer=posix"};
    Arguments arguments(declining, dir, quick);
    std::vector<void*> tables;
    for (int i = 0; i < 64; ++i) {
        void* table = core.get(QV_ZIZ_VERSION_60300, arguments.count(), arguments.vector());
        ASSERT_NE(nullptr, table) << i;
        tables.push_back(table);
    }
    // The refused request gets a directory of its own, so a warning found there can only come from
    // it and not from the 64 tables that share the first one.
    testsupport::TempDir refusedDir;
    Arguments refusedArguments(declining, refusedDir, quick);
    EXPECT_EQ(nullptr, core.get(QV_ZIZ_VERSION_60300, refusedArguments.count(), refusedArguments.vector()));
    std::string logs;
    for (const std::string& name : testsupport::listDir(refusedDir.file("log"))) {
        logs += testsupport::readFile(refusedDir.file("log/" + name));
    }
    EXPECT_NE(std::string::npos,
              logs.find("warning [native] getZIZ: refusing a development kit table: 64 tables are alive, the most "
                        "a process may hold"))
        << logs;
    // Releasing one of 64 leaves 63, so one more fits. The new table takes over the released one's
    // place in the vector, and the loop below releases each table just once.
    core.release(tables.back());
    tables.back() = core.get(QV_ZIZ_VERSION_60300, arguments.count(), arguments.vector());
    EXPECT_NE(nullptr, tables.back());
    // The limit holds for the whole process, so tables left alive here would count against the
    // tests that run after this one.
    for (void* table : tables) {
        core.release(table);
    }
}

TEST(KitCoreTest, KitCallsRacingTheReleaseNeverCrash) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    // The functions and the handle as the application keeps them: the table itself is freed by the release.
    const QvZIZTable4 functions = *kit.table4();
    const QvZIZTable4* t = &functions;
    const QvZIZHandle h = kit.handle();
    std::atomic<int> calls{0};
    std::atomic<bool> released{false};
    std::atomic<int> afterRelease{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "racer" + std::to_string(i);
            int quiet = 0;
            while (quiet < 50) {
                // The flag must be read before the call. If it was already set, the release had
                // finished before the call began and -1 is the only right answer; read afterwards,
                // it could condemn a call that ran before the release.
                const bool wasReleased = released.load();
                const int32_t method = t->getMethodId.artificial(h, name.c_str(), "r.c", 1, "native", 0);
                // No path is started here: a thread's tag outlives an agent released before the thread ends.
                t->enter(h, method, 1);
                unsigned char tag[QV_ZIZ_TAG_SIZE];
                t->getTag(h, tag, sizeof tag);
                t->exit(h, method, 1);
                calls.fetch_add(1);
                // While the flag is unset the call may fall before, during or after the release,
                // so its result is left unchecked and only the absence of a crash matters.
                if (wasReleased) {
                    EXPECT_EQ(-1, method) << "a released handle does nothing";
                    afterRelease.fetch_add(1);
                    ++quiet;
                }
            }
        });
    }
    // Waiting for 200 rounds, for at most ten seconds, lets the release fall in the middle of
    // running calls instead of before the threads have started.
    kit.peer().collector().waitFor([&] { return calls.load() >= 200; }, 10000);
    // The table goes; the threads keep the handle they read before.
    kit.release();
    // Set only after release() has returned, as the threads take this flag as proof that the
    // handle is dead.
    released.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A thread leaves its loop only after 50 rounds that began after the release, so eight threads
    // give 400.
    EXPECT_GE(afterRelease.load(), 8 * 50);
}

TEST(KitCoreTest, ADroppedInstrumentationChannelSendsEveryMethodAgainInIdOrder) {
    Kit kit;
    ASSERT_NE(nullptr, kit.table());
    QvZIZTable4* t = kit.table4();
    const QvZIZHandle h = kit.handle();
    for (int i = 0; i < 5; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(i + 1, t->getMethodId.artificial(h, name.c_str(), "d.c", i, "native", 0));
    }
    // Method 1 registers its argument types before the drop.
    const int32_t root = t->getSerialNo(h, 1, 1);
    QvZIZValue value = {};
    value.type = QV_ZIZ_INT64;
    // Only an argument is captured and no result before exit(). The wait below still counts on a
    // return type request, so one is sent for an exit without a value too.
    t->capture(h, root, &value);
    EXPECT_EQ(root, t->enter(h, 1, root));
    t->exit(h, 1, root);

    Collector& peer = kit.peer();
    auto& instrumentation = peer.instrumentation();
    // The channel may be dropped only once the argument types of method 1 have arrived; otherwise
    // they might be sent just once, and the repetition checked at the end would not show.
    ASSERT_TRUE(instrumentation.waitForRequests(peer.collector(), kittest::kRequestRegisterReturnType, 1));
    auto channel = peer.collector().waitForChannelOfType(testsupport::kInstrumentationChannelType, 0);
    ASSERT_TRUE(channel != nullptr);
    channel->close();
    // The first handshake belongs to the original channel, the second to its replacement, which is
    // given up to 20 seconds.
    ASSERT_TRUE(instrumentation.waitForHandshakes(peer.collector(), 2, 20000));
    EXPECT_EQ(8, instrumentation.handshakes().at(1).reason) << "reconnect mode";
    // Five registrations from before the drop plus the same five again make ten.
    ASSERT_TRUE(
        instrumentation.waitForRequests(peer.collector(), kittest::kRequestRegisterTransformation, 10));
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}),
              requestIds(peer, kittest::kRequestRegisterTransformation));
    // Only method 1 ever had captured types, so the repetition adds one request for it and none
    // for methods 2 to 5.
    EXPECT_EQ((std::vector<int64_t>{1, 1}), requestIds(peer, kittest::kRequestRegisterArguments));
}

}  // namespace
