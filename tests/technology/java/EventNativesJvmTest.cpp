// The event natives inside a real VM, called from Java (testing/EventNativeDriver, the way the agent's
// sensors call them), with the Java agent's event sender writing to the fake Collector, whose own codec reads
// the records back.

#include "technology/java/EventNatives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../agent/ChannelTestSupport.h"
#include "NativesJvmTestSupport.h"
#include "agent/Client.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JavaNatives.h"
#include "technology/java/JniUtil.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Log.h"

namespace {

using technology::java::JavaAgent;
using technology::java::JniUtil;
using technology::java::NativeClass;
using testsupport::EventFieldReader;
using testsupport::EventRecord;

constexpr const char* kDriver = "com/vantorell/diagnostics/agent/testing/EventNativeDriver";
constexpr const char* kOverflow =
    "com.vantorell.diagnostics.agent.BufferOverflowException: No next buffer available.";
constexpr int kRecordType = 200;

class EventNativesJvmTest : public nativestest::NativesJvmTest {
protected:
    // EventNativeDriver.call: what the native did.
    std::string call(const char* name, jlong handle, jlong argument = 1, bool otherThread = false) {
        technology::java::AutoJniString text(m_agent.get(), m_env, name);
        jstring result = static_cast<jstring>(
            JniUtil::callStaticMethod(
                m_agent.get(), m_env, kDriver, otherThread ? "callOnOtherThread" : "call",
                "(Ljava/lang/String;JJ)Ljava/lang/String;", 'l', text.getJavaString(), handle, argument)
                .l);
        std::string answer = this->text(result);
        m_env->DeleteLocalRef(result);
        return answer;
    }
    jlong request(int type = kRecordType) {
        const std::string answer = call("requestBuffer", 0, type);
        EXPECT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        return answer.size() > 3 ? std::stoll(answer.substr(3)) : 0;
    }
    jvalue driver(const char* method, const char* signature, int letter, ...) {
        jclass type = findClass(kDriver);
        jmethodID id = m_env->GetStaticMethodID(type, method, signature);
        va_list args;
        va_start(args, letter);
        const jvalue result = JniUtil::callStaticMethodV(m_agent.get(), m_env, type, id, letter, args);
        va_end(args);
        m_env->DeleteLocalRef(type);
        return result;
    }

    // The records of a type on the event channel so far.
    std::vector<EventRecord> records(int type) {
        std::vector<EventRecord> out;
        size_t consumed = 0;
        for (const EventRecord& record :
             testsupport::decodeEventStream(m_events->receivedAfterHandshake(), false, &consumed)) {
            if (record.type == type) {
                out.push_back(record);
            }
        }
        return out;
    }
    bool waitForRecords(int type, size_t n) {
        return m_collector.waitFor([&] { return records(type).size() >= n; }, 20000);
    }
};

// A record written field by field through every put native arrives as written: the reserved int holds the
// value filled in last, the skipped bytes are there, and the stack trace of an agent that cannot read stacks
// is an empty one.
TEST_F(EventNativesJvmTest, ARecordWrittenThroughEveryNativeArrivesFieldByField) {
    startSender();
    const jlong handle = driver("writeEveryField", "(I)J", 'j', kRecordType).j;
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(waitForRecords(kRecordType, 1));
    const EventRecord record = records(kRecordType).at(0);
    EXPECT_EQ(4 + record.fields.size(), record.length);
    EventFieldReader in(record);
    EXPECT_EQ(0x81, in.int8());
    EXPECT_EQ(2, in.int8());
    EXPECT_EQ(3, in.int8());
    EXPECT_EQ(4, in.int8());
    EXPECT_EQ(5, in.int8());
    EXPECT_EQ(6, in.int8());
    EXPECT_EQ(-2, in.int16());
    EXPECT_EQ(std::string("\xff\xff", 2), in.raw(2)) << "char 0xFFFF";
    EXPECT_EQ(0x0A0B0C0D, in.int32()) << "the reserved int, filled after the fields behind it";
    EXPECT_EQ(0x01020304, in.int32());
    EXPECT_EQ(7, in.int32());
    EXPECT_EQ(-8, in.int32());
    EXPECT_EQ(9, in.int32());
    EXPECT_EQ(10, in.int32());
    EXPECT_EQ(11, in.int32());
    EXPECT_EQ(-3, in.varInt32());
    EXPECT_EQ(300, in.varInt32());
    EXPECT_EQ(-300, in.varInt32());
    EXPECT_EQ(0xFFFFFFFFu, in.varUInt32());
    EXPECT_EQ(0x0102030405060708LL, in.int64());
    EXPECT_EQ(-1, in.int64());
    EXPECT_EQ(42, in.int64());
    EXPECT_EQ(1.5f, in.float32());
    EXPECT_EQ(-2.25, in.float64());
    in.raw(3);
    EXPECT_EQ(0u, in.varUInt32()) << "no frames";
    EXPECT_TRUE(in.atEnd()) << in.remaining();

    // The record is on its way: its handle is refused from now on.
    EXPECT_EQ(kOverflow, call("putInt", handle));
}

// Each ready-made event native writes its event with the agent's sub-agent id -1 (no sub-agent id on the
// wire), links stamped with the current tick, except the asynchronous four-argument link, which sends -1.
TEST_F(EventNativesJvmTest, ReadyMadeEventsArriveAsTheCollectorReadsThem) {
    startSender();
    jbooleanArray answers = static_cast<jbooleanArray>(driver("sendReadyMadeEvents", "()[Z", 'l').l);
    ASSERT_NE(nullptr, answers);
    jboolean sent[9];
    ASSERT_EQ(9, m_env->GetArrayLength(answers));
    m_env->GetBooleanArrayRegion(answers, 0, 9, sent);
    m_env->DeleteLocalRef(answers);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(JNI_TRUE, sent[i]) << i;
    }
    ASSERT_TRUE(waitForRecords(2, 1));
    std::map<int, std::vector<EventRecord>> byType;
    for (int type : {36, 37, 40, 72, 1, 2}) {
        byType[type] = records(type);
    }
    ASSERT_EQ(2u, byType[36].size());
    ASSERT_EQ(2u, byType[37].size());
    ASSERT_EQ(1u, byType[40].size());
    ASSERT_EQ(2u, byType[72].size());
    ASSERT_EQ(1u, byType[1].size());
    ASSERT_EQ(1u, byType[2].size());

    struct Link {
        int type;
        size_t nth;
        int32_t tag, entry, exit;
        int8_t sensor;
        bool currentTick;
    };
    const Link links[] = {{36, 0, 5, 2, -1, 7, true}, {36, 1, 5, 2, 3, -7, true},
                          {37, 0, 6, 2, -1, 7, true}, {37, 1, 6, 2, 3, -7, false},
                          {72, 0, 8, 2, -1, 7, true}, {72, 1, 8, 2, -1, 7, true}};
    for (const Link& link : links) {
        SCOPED_TRACE(std::to_string(link.type) + "/" + std::to_string(link.nth));
        EventFieldReader in(byType[link.type][link.nth]);
        EXPECT_EQ(link.tag, in.int32());
        EXPECT_EQ(link.entry, in.int32());
        EXPECT_EQ(link.exit, in.int32());
        EXPECT_EQ(link.sensor, static_cast<int8_t>(in.int8()));
        const int64_t tick = in.int64();
        if (link.currentTick) {
            EXPECT_GT(tick, 0);
        } else {
            EXPECT_EQ(-1, tick);
        }
        if (link.type == 72) {
            EXPECT_EQ(link.nth == 0 ? 1 : 0, in.int32()) << "link type";
            const int32_t tagSize = in.int32();
            EXPECT_EQ(link.nth == 0 ? std::string("\x01\x02\x03", 3) : std::string(), in.raw(tagSize));
        }
        EXPECT_TRUE(in.atEnd());
    }
    {
        EventFieldReader in(byType[40][0]);
        EXPECT_EQ(7, in.int32());
        EXPECT_EQ(3, in.int32());
        EXPECT_EQ(0x10, in.int32());
        EXPECT_TRUE(in.atEnd());
    }
    {
        EventFieldReader in(byType[1][0]);
        EXPECT_EQ(0x100000001LL, in.int64());
        EXPECT_EQ(31, in.int32());
        EXPECT_EQ(32, in.int64());
        EXPECT_EQ(33, in.int64());
        EXPECT_EQ(0, in.int8()) << "no captured arguments";
        EXPECT_EQ(34, in.int32());
        EXPECT_EQ(35, in.int32());
        EXPECT_EQ(0, in.int32()) << "no attachments";
        EXPECT_TRUE(in.atEnd());
    }
    {
        EventFieldReader in(byType[2][0]);
        EXPECT_EQ(41, in.int32());
        EXPECT_EQ(42, in.int64());
        EXPECT_EQ(43, in.int64());
        EXPECT_EQ(0, in.int8()) << "no return value";
        EXPECT_EQ(44, in.int32());
        EXPECT_EQ(0, in.int32()) << "no attachments";
        EXPECT_TRUE(in.atEnd());
    }
}

// Handles that are 0, made up, of another generation or block, already ended, or held by another thread are
// refused by every buffer native with the Java exception the sensors handle; commit and revert of such a
// handle do nothing. The thread that holds the record still writes and commits it.
TEST_F(EventNativesJvmTest, AHandleServesOnlyTheThreadThatHoldsItAndOnlyUntilItsRecordEnds) {
    startSender();
    const jlong ended = request();
    ASSERT_NE(0, ended);
    EXPECT_EQ("ok", call("revertBuffer", ended));
    const jlong live = request();
    ASSERT_NE(0, live);
    const std::string slotAnswer = call("skipInt", live);
    ASSERT_EQ(0u, slotAnswer.rfind("ok ", 0)) << slotAnswer;
    const jlong slot = std::stoll(slotAnswer.substr(3));
    ASSERT_NE(0, slot);

    const uint64_t refusedBefore = technology::java::getRefusedEventBufferHandleCount();
    const jlong hostile[] = {
        0, -1, LLONG_MIN, ended, live ^ (jlong{2} << 32), live + 1, live + (jlong{1} << 21)};
    jobjectArray names =
        static_cast<jobjectArray>(JniUtil::callStaticMethod(m_agent.get(), m_env, kDriver, "bufferNatives",
                                                            "()[Ljava/lang/String;", 'l')
                                      .l);
    const jsize count = m_env->GetArrayLength(names);
    int calls = 0;
    for (jsize i = 0; i < count; ++i) {
        jstring name = static_cast<jstring>(m_env->GetObjectArrayElement(names, i));
        const std::string native = text(name);
        m_env->DeleteLocalRef(name);
        SCOPED_TRACE(native);
        for (jlong handle : hostile) {
            EXPECT_EQ(kOverflow, call(native.c_str(), handle)) << handle;
            ++calls;
        }
        // The live handle, from a thread that does not hold it (the slot handle for fixupInt).
        EXPECT_EQ(kOverflow, call(native.c_str(), native == "fixupInt" ? slot : live, 1, true));
        ++calls;
    }
    m_env->DeleteLocalRef(names);
    for (const char* end : {"releaseBuffer", "revertBuffer"}) {
        for (jlong handle : hostile) {
            EXPECT_EQ("ok", call(end, handle)) << end << " " << handle;
            ++calls;
        }
        EXPECT_EQ("ok", call(end, live, 1, true)) << end;
        ++calls;
    }
    EXPECT_EQ(refusedBefore + static_cast<uint64_t>(calls),
              technology::java::getRefusedEventBufferHandleCount());

    // Its holder fills the slot and commits: the one record of the test, with exactly what the holder wrote.
    EXPECT_EQ("ok", call("putInt", live, 77));
    EXPECT_EQ("ok", call("fixupInt", slot, 66));
    EXPECT_EQ("ok", call("releaseBuffer", live));
    EXPECT_EQ(kOverflow, call("fixupInt", slot, 1)) << "the slot ended with its record";
    ASSERT_TRUE(waitForRecords(kRecordType, 1));
    const std::vector<EventRecord> written = records(kRecordType);
    ASSERT_EQ(1u, written.size());
    EventFieldReader in(written[0]);
    EXPECT_EQ(66, in.int32());
    EXPECT_EQ(77, in.int32());
    EXPECT_TRUE(in.atEnd());
}

// Counts and types from Java are checked: a negative or too large skip is the Java exception and leaves the
// record writable, stack trace depths are clamped, event types outside a byte get no buffer, and a record
// whose chain cannot grow gets the Java exception and gives every block back when reverted.
TEST_F(EventNativesJvmTest, HostileCountsAndTypesAreRefusedOrClamped) {
    startSender();
    for (jint type : {-1, 256, INT_MAX, INT_MIN}) {
        EXPECT_EQ("ok 0", call("requestBuffer", 0, type)) << type;
    }
    const jlong handle = request();
    ASSERT_NE(0, handle);
    EXPECT_EQ(kOverflow, call("skip", handle, -1));
    EXPECT_EQ(kOverflow, call("skip", handle, INT_MAX));
    EXPECT_EQ("ok", call("putStackTrace", handle, -5));
    EXPECT_EQ("ok", call("putStackTrace", handle, INT_MAX));
    EXPECT_EQ("ok", call("skip", handle, 2));
    EXPECT_EQ("ok", call("releaseBuffer", handle));
    ASSERT_TRUE(waitForRecords(kRecordType, 1));
    const std::string fields = records(kRecordType).at(0).fields;
    ASSERT_EQ(4u, fields.size()) << "two empty stack traces and two skipped bytes";
    EXPECT_EQ(std::string("\0\0", 2), fields.substr(0, 2));

    const jlong growing = request();
    ASSERT_NE(0, growing);
    const jint puts = driver("putLongsUntilOverflow", "(JI)I", 'i', growing, jint{1000000}).i;
    EXPECT_GT(puts, 0) << "the chain grew until the pool had no block left";
    EXPECT_FALSE(m_env->ExceptionCheck());
    EXPECT_EQ("ok", call("revertBuffer", growing));
    EXPECT_TRUE(channeltest::waitUntil([&] { return pool().getFreeCount() == pool().getBufferCount(); }))
        << pool().getFreeCount();
    EXPECT_EQ(1u, records(kRecordType).size()) << "the reverted record put no byte on the wire";
}

// Without an event sender the natives write nothing: no buffer, false for the ready-made events; the serial
// numbers come from the agent all the same. After the shut-down no buffer is handed out either.
TEST_F(EventNativesJvmTest, WithoutAnEventSenderOrAfterTheShutdownNothingIsWritten) {
    EXPECT_EQ("ok 0", call("requestBuffer", 0, kRecordType));
    EXPECT_EQ(kOverflow, call("putInt", 0));
    jbooleanArray answers = static_cast<jbooleanArray>(driver("sendReadyMadeEvents", "()[Z", 'l').l);
    jboolean sent[9];
    m_env->GetBooleanArrayRegion(answers, 0, 9, sent);
    m_env->DeleteLocalRef(answers);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(JNI_FALSE, sent[i]) << i;
    }
    jclass senderNative = findClass("com/vantorell/diagnostics/agent/EventSenderNative");
    jmethodID next = m_env->GetStaticMethodID(senderNative, "nextSerialNo", "()I");
    const jint first = m_env->CallStaticIntMethod(senderNative, next);
    ASSERT_FALSE(m_env->ExceptionCheck());
    const jint second = m_env->CallStaticIntMethod(senderNative, next);
    ASSERT_FALSE(m_env->ExceptionCheck());
    EXPECT_EQ(first + 1, second);
    m_env->DeleteLocalRef(senderNative);

    startSender();
    EXPECT_NE(0, request());
    m_agent->shutdown();
    EXPECT_EQ("ok 0", call("requestBuffer", 0, kRecordType));
}

// 16 Java threads write records while the Collector reads nothing: no thread waits for the Collector (each
// record is written or dropped at once, and the threads end), every record is either committed or dropped
// and counted, and once the Collector reads again every committed record arrives, each thread's in order.
TEST_F(EventNativesJvmTest, SixteenThreadsWriteWhileTheCollectorStalls) {
    constexpr int kThreads = 16;
    constexpr int kRecords = 4000;
    constexpr int kType = 201;
    startSender();
    m_events->stall();
    jlongArray totals = static_cast<jlongArray>(
        driver("writeFromThreads", "(IIII)[J", 'l', jint{kThreads}, jint{kRecords}, jint{kType}, jint{64}).l);
    ASSERT_NE(nullptr, totals);
    jlong values[3];
    m_env->GetLongArrayRegion(totals, 0, 3, values);
    m_env->DeleteLocalRef(totals);
    const jlong committed = values[0];
    const jlong dropped = values[1];
    EXPECT_EQ(kThreads * kRecords, committed + dropped);
    EXPECT_GT(dropped, 0) << "the pool ran dry while the Collector stalled";
    EXPECT_GE(static_cast<jlong>(pool().getCounts().m_refusedEmpty), dropped);

    m_events->resume();
    const uint64_t lost = pool().getCounts().m_lost;
    EXPECT_EQ(0u, lost);
    ASSERT_TRUE(m_collector.waitFor(
        [&] { return static_cast<jlong>(records(kType).size()) >= committed - static_cast<jlong>(lost); },
        60000))
        << records(kType).size() << " of " << committed;
    std::vector<int32_t> last(kThreads, -1);
    for (const EventRecord& record : records(kType)) {
        EventFieldReader in(record);
        const int32_t thread = in.int32();
        const int32_t sequence = in.int32();
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << thread;
        EXPECT_EQ(~thread, in.int32());
        EXPECT_EQ(~sequence, in.int32());
        EXPECT_GT(sequence, last[static_cast<size_t>(thread)]) << "thread " << thread;
        last[static_cast<size_t>(thread)] = sequence;
    }
    EXPECT_EQ(committed, static_cast<jlong>(records(kType).size()));
}

// A pool with room for a record longer than its length field (0xFFFFFF bytes) in 96-byte blocks.
class EventNativesLongRecordJvmTest : public EventNativesJvmTest {
protected:
    int bufferCount() const override { return 180000; }
};

// A record written through the natives that is too long to seal is discarded by the pool and reported in the
// next ping like every other discarded record.
TEST_F(EventNativesLongRecordJvmTest, ARecordTooLongToSealIsReportedAsSkipped) {
    startSender();
    ASSERT_EQ(96u, pool().getBufferSize());
    const jlong handle = request();
    ASSERT_NE(0, handle);
    jclass type = findClass("com/vantorell/diagnostics/agent/EventBuffer");
    jmethodID skip = m_env->GetStaticMethodID(type, "skip", "(JI)V");
    ASSERT_NE(nullptr, skip);
    // The type is written: whole blocks of padding until the record is one byte over.
    const uint32_t blocks = (agent::communication::EventBuffer::kMaxRecordLength + 1 - 4 + 95) / 96;
    for (uint32_t i = 0; i < blocks && !m_env->ExceptionCheck(); ++i) {
        m_env->CallStaticVoidMethod(type, skip, handle, static_cast<jint>(96));
    }
    m_env->DeleteLocalRef(type);
    ASSERT_FALSE(m_env->ExceptionCheck());
    EXPECT_EQ(0, m_agent->getEventSender()->takeSkippedEventCount());
    EXPECT_EQ("ok", call("releaseBuffer", handle));
    EXPECT_EQ(1u, pool().getCounts().m_oversized);
    EXPECT_EQ(1, m_agent->getEventSender()->takeSkippedEventCount());
    EXPECT_TRUE(m_collector.waitFor([&] { return pool().getFreeCount() == pool().getBufferCount(); }, 20000));
}

// The registration tables hold exactly the natives the Java classes declare (name and signature).
TEST_F(EventNativesJvmTest, TheTablesHoldEveryNativeTheJavaClassesDeclare) {
    const struct {
        NativeClass nativeClass;
        const char* javaClass;
    } classes[] = {
        {NativeClass::kEventSenderNative, "com/vantorell/diagnostics/agent/EventSenderNative"},
        {NativeClass::kEventBuffer, "com/vantorell/diagnostics/agent/EventBuffer"},
        {NativeClass::kBufferManager, "com/vantorell/diagnostics/agent/BufferManager"},
        {NativeClass::kAgentNative, "com/vantorell/diagnostics/agent/AgentNative"},
        {NativeClass::kCicsIntrospection, "com/vantorell/diagnostics/agent/introspection/CICSIntrospection"},
    };
    for (const auto& c : classes) {
        SCOPED_TRACE(c.javaClass);
        const technology::java::NativeMethodTable table = technology::java::getNativeMethods(c.nativeClass);
        std::vector<std::string> registered;
        for (int32_t i = 0; i < table.m_count; ++i) {
            registered.push_back(std::string(table.m_methods[i].m_name) + " " +
                                 table.m_methods[i].m_signature);
            EXPECT_NE(nullptr, table.m_methods[i].m_function);
        }
        std::sort(registered.begin(), registered.end());
        jclass type = findClass(c.javaClass);
        jobjectArray declared = static_cast<jobjectArray>(
            JniUtil::callStaticMethod(m_agent.get(), m_env, "com/vantorell/diagnostics/agent/testing/Natives",
                                      "declared", "(Ljava/lang/Class;)[Ljava/lang/String;", 'l', type)
                .l);
        std::vector<std::string> expected;
        for (jsize i = 0; i < m_env->GetArrayLength(declared); ++i) {
            jstring entry = static_cast<jstring>(m_env->GetObjectArrayElement(declared, i));
            expected.push_back(text(entry));
            m_env->DeleteLocalRef(entry);
        }
        m_env->DeleteLocalRef(declared);
        m_env->DeleteLocalRef(type);
        EXPECT_EQ(expected, registered);
    }
}

}  // namespace
