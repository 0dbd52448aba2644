/*
 * Checks a store of recovery data, made up of four headers, a group of blobs and a few optional
 * bitsets, both in memory and as bytes on a connection. Small helpers build the values, run
 * writeTo against an in-memory connection and decode the result with a separate codec, so the
 * store's format is not judged by its own code. Other tests feed readFrom with built answers,
 * whole and damaged, and the last one runs setters, readers and a sender at once. Setters are
 * handed newly allocated objects; getters return copies.
 */
#include "technology/shared/RecoveryInformation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/MemoryConnection.h"
#include "support/WireCodec.h"
#include "util/ConnectionError.h"

using technology::shared::RecoveryInformation;
using testsupport::MemoryConnection;
using testsupport::WireBitset;
using testsupport::WireReader;
using testsupport::WireWriter;

namespace {

// Returns a new object that the caller hands straight to a setter, which takes it over; the tests
// never delete one.
util::Bin* bin(const std::string& text) {
    return new util::Bin(text.data(), static_cast<uint32_t>(text.size()));
}

std::string text(const util::Bin& blob) {
    return std::string(reinterpret_cast<const char*>(blob.getData()), blob.getLength());
}

// The first argument is the size in bits and the list names the positions to set, so each position
// must be below the size.
util::Bitset* bitset(int bits, std::initializer_list<int> set) {
    util::Bitset* result = new util::Bitset(bits);
    for (int bit : set) {
        result->set(bit);
    }
    return result;
}

std::string sent(const RecoveryInformation& store) {
    MemoryConnection connection;
    store.writeTo(connection);
    // Flushed before the bytes are read, so that the result does not depend on whether writeTo
    // flushes by itself.
    connection.flush();
    return connection.sent();
}

// What writeTo produced, decoded with the independent codec.
struct Decoded {
    int32_t headers[4] = {0, 0, 0, 0};
    std::string agentPeer;
    // Pairs of kind number and set, kept in the order they arrived so that a test can check the
    // order too.
    std::vector<std::pair<int, WireBitset>> sets;
    // AgentConfigData, ApiStringData, Instrumentation, ClassRuleCache, MethodRuleCache, Sensors,
    // DelegationGroupCache, MethodRuleRealtimeCache
    std::vector<std::string> blobs;
};

// Reads four headers, the peer blob, the sets up to the end mark and then eight blobs. The format
// has no field names, so one field too many or too few shifts everything after it.
Decoded decode(const std::string& bytes) {
    WireReader reader(bytes);
    Decoded out;
    for (int32_t& header : out.headers) {
        header = reader.int32();
    }
    out.agentPeer = reader.blob();
    // The number of sets is not sent. Each set is preceded by its kind byte, and the value 126 in
    // that place ends the list, so a store without sets sends just the 126.
    for (;;) {
        int kind = reader.int8();
        if (kind == 126) {
            break;
        }
        out.sets.emplace_back(kind, reader.bitset());
    }
    for (int i = 0; i < 8; ++i) {
        out.blobs.push_back(reader.blob());
    }
    // Catches extra bytes after the last blob, which the reads above would not notice.
    EXPECT_TRUE(reader.atEnd()) << reader.remaining() << " bytes left over";
    return out;
}

// Compares whole byte strings instead of decoded values, which pins down how an absent blob is
// written. The nine blobs are the peer before the end mark and the eight after it.
TEST(RecoveryInformationTest, EmptyStoreSendsZeroHeadersNoSetsTheEndMarkAndNineEmptyBlobs) {
    RecoveryInformation store;
    WireWriter expected;
    expected.int32(0).int32(0).int32(0).int32(0).nullBlob().int8(126);
    for (int i = 0; i < 8; ++i) {
        expected.nullBlob();
    }
    EXPECT_EQ(testsupport::hexBytes(expected.bytes()), testsupport::hexBytes(sent(store)));
}

// The setters are called in a different order from the one expected on the wire: the realtime
// cache is set third among the later blobs but comes last, and the sets go out as kinds 2, 1, 3,
// 0. The order must come from writeTo, not from the calls.
TEST(RecoveryInformationTest, SendsEverythingInItsOrder) {
    RecoveryInformation store;
    store.setHeader1(11);
    store.setHeader2(-22);
    store.setHeader3(33);
    store.setHeader4(44);
    store.setAgentPeer(bin("peer"));
    store.setAgentConfigData(bin("config"));
    store.setApiStringData(bin("api"));
    store.setMethodRuleRealtimeCache(bin("realtime"));
    store.setInstrumentation(bin("instrumentation"));
    store.setClassRuleCache(bin("classes"));
    store.setMethodRuleCache(bin("methods"));
    store.setSensors(bin("sensors"));
    store.setDelegationGroupCache(bin("delegation"));
    store.setJvmpiEventNotifications(bitset(64, {0}));
    // Position 127 is the last one in a 128-bit set, so a set cut to 64 bits would lose it.
    store.setCapabilities(bitset(128, {1, 127}));
    store.setEventNotifications(bitset(64, {3}));
    store.setKindTwoSet(bitset(64, {2}));

    Decoded out = decode(sent(store));
    EXPECT_EQ(11, out.headers[0]);
    EXPECT_EQ(-22, out.headers[1]);
    EXPECT_EQ(33, out.headers[2]);
    EXPECT_EQ(44, out.headers[3]);
    EXPECT_EQ("peer", out.agentPeer);
    // Fatal on purpose, because the lines below index the four entries.
    ASSERT_EQ(4u, out.sets.size());
    EXPECT_EQ(2, out.sets[0].first);
    EXPECT_EQ(std::vector<int>({2}), out.sets[0].second.setBits);
    EXPECT_EQ(1, out.sets[1].first);
    EXPECT_EQ(128, out.sets[1].second.bitCount);
    EXPECT_EQ(std::vector<int>({1, 127}), out.sets[1].second.setBits);
    EXPECT_EQ(3, out.sets[2].first);
    EXPECT_EQ(0, out.sets[3].first);
    EXPECT_EQ(std::vector<std::string>({"config", "api", "instrumentation", "classes", "methods", "sensors",
                                        "delegation", "realtime"}),
              out.blobs);
}

// Null means different things to the two kinds of setter: a blob setter ignores it, while a set
// setter removes the stored set, so that it is no longer sent.
TEST(RecoveryInformationTest, NullBlobKeepsTheOldOneWhileNullSetDropsIt) {
    RecoveryInformation store;
    store.setSensors(bin("kept"));
    store.setSensors(nullptr);
    EXPECT_EQ("kept", text(store.getSensors()));

    store.setCapabilities(bitset(64, {5}));
    ASSERT_NE(nullptr, store.getCapabilities());
    store.setCapabilities(nullptr);
    EXPECT_EQ(nullptr, store.getCapabilities());
    EXPECT_TRUE(decode(sent(store)).sets.empty());
}

// Takes copies, replaces the originals and then reads the copies. A getter that returned a view of
// the stored object would show the new value or refer to one already replaced.
TEST(RecoveryInformationTest, GettersHandOutCopiesThatOutliveAReplacement) {
    RecoveryInformation store;
    EXPECT_EQ(0u, store.getAgentPeer().getLength()) << "a blob never set reads as empty";
    store.setAgentPeer(bin("first"));
    store.setEventNotifications(bitset(64, {7}));
    util::Bin peer = store.getAgentPeer();
    std::unique_ptr<util::Bitset> events = store.getEventNotifications();
    store.setAgentPeer(bin("second"));
    store.setEventNotifications(bitset(64, {8}));
    EXPECT_EQ("first", text(peer));
    EXPECT_TRUE(events->isSet(7));
    EXPECT_EQ("second", text(store.getAgentPeer()));
}

TEST(RecoveryInformationTest, ClearingInstrumentationCachesKeepsPeerConfigInstrumentationHeadersAndSets) {
    RecoveryInformation store;
    store.setHeader1(7);
    store.setAgentPeer(bin("peer"));
    store.setAgentConfigData(bin("config"));
    store.setInstrumentation(bin("instrumentation"));
    store.setApiStringData(bin("api"));
    store.setClassRuleCache(bin("classes"));
    store.setMethodRuleCache(bin("methods"));
    store.setMethodRuleRealtimeCache(bin("realtime"));
    store.setSensors(bin("sensors"));
    store.setDelegationGroupCache(bin("delegation"));
    store.setCapabilities(bitset(64, {1}));

    store.clearInstrumentationCaches();

    Decoded out = decode(sent(store));
    EXPECT_EQ(7, out.headers[0]);
    EXPECT_EQ("peer", out.agentPeer);
    EXPECT_EQ(1u, out.sets.size());
    // Positions matter here: of the eight blobs only the first, the configuration, and the third,
    // the instrumentation, survive. The six cleared ones are still sent, as empty blobs, so the
    // layout does not change.
    EXPECT_EQ(std::vector<std::string>({"config", "", "instrumentation", "", "", "", "", ""}), out.blobs);
}

// A recovery answer: four headers, then AgentPeer, AgentConfigData, Instrumentation, ClassRuleCache,
// MethodRuleCache, Sensors, DelegationGroupCache, MethodRuleRealtimeCache.
std::string answer(const std::vector<std::string>& blobs) {
    // Unlike the output of writeTo, an answer has no sets and no end mark. A list with fewer than
    // eight blobs gives a valid beginning to which the failure cases add a broken blob.
    WireWriter writer;
    writer.int32(1).int32(2).int32(3).int32(4);
    for (const std::string& blob : blobs) {
        writer.blob(blob);
    }
    return writer.bytes();
}

TEST(RecoveryInformationTest, AnswerReplacesOnlyTheBlobsItCarries) {
    RecoveryInformation store;
    store.setClassRuleCache(bin("old classes"));
    store.setApiStringData(bin("api"));
    MemoryConnection connection;
    // The fourth blob, for the class rules, is empty. It still takes its place in the stream, and
    // the check on the last blob, rt, shows that the later ones were not shifted.
    connection.setInput(answer({"peer", "config", "instr", "", "methods", "sensors", "delegation", "rt"}));

    store.readFrom(connection);

    EXPECT_EQ(1, store.getHeader1());
    EXPECT_EQ(4, store.getHeader4());
    EXPECT_EQ("peer", text(store.getAgentPeer()));
    EXPECT_EQ("old classes", text(store.getClassRuleCache())) << "an empty blob keeps the stored one";
    EXPECT_EQ("api", text(store.getApiStringData())) << "not part of the answer";
    EXPECT_EQ("rt", text(store.getMethodRuleRealtimeCache()));
}

// An answer counts as a whole or not at all. The first two fields of each damaged input are
// readable, so readFrom must hold back what it has read until the last blob has arrived.
TEST(RecoveryInformationTest, FailedAnswerStoresNothing) {
    struct Case {
        const char* name;
        std::string input;
    };
    std::string good = answer({"peer", "config", "instr", "classes", "methods", "sensors", "deleg", "rt"});
    // The first input lacks only the final byte of the last blob. The second gives length 4 with a
    // check value of 0. In the third, -5 is 0xFFFFFFFB and its check value is derived from that by
    // the xor, giving 0x55555551, so it is the negative length that is under test.
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 1)},
        {"bad parity", answer({"peer"}) + WireWriter().blobHeader(4, 0).raw("abcd").bytes()},
        {"negative length", answer({"peer"}) + WireWriter().blobHeader(-5, 0xFFFFFFFBu ^ 0xAAAAAAAAu).bytes()},
    };
    for (const Case& c : cases) {
        // A fresh store for each case, filled with values that differ from the answer's 1 and
        // peer, so that a partial update would show.
        RecoveryInformation store;
        store.setHeader1(99);
        store.setAgentPeer(bin("old peer"));
        MemoryConnection connection;
        connection.setInput(c.input);
        EXPECT_THROW(store.readFrom(connection), util::ConnectionError) << c.name;
        EXPECT_EQ(99, store.getHeader1()) << c.name;
        EXPECT_EQ("old peer", text(store.getAgentPeer())) << c.name;
    }
}

// Setters replace blobs and sets while readers copy them and a sender writes the whole store: every copy a
// reader gets is one of the values a setter stored, whole (length n, every byte n), never a freed blob.
TEST(RecoveryInformationTest, ConcurrentSettersReadersAndSenders) {
    RecoveryInformation store;
    std::atomic<bool> stop(false);
    std::atomic<int> bad(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Runs from 1 to 200 and starts again: for t = 0, i = 199 gives 200 and i = 200
                // gives 1. It fits a byte and is never 0, and the two threads are one step apart,
                // so they put different values into the same slot.
                const uint8_t n = static_cast<uint8_t>(1 + (i + t) % 200);
                std::string bytes(n, static_cast<char>(n));
                store.setBlob(static_cast<RecoveryInformation::Blob>(i % RecoveryInformation::kBlobCount),
                              bin(bytes));
                // Every third round removes the set, and the others store one with exactly one
                // bit, at 0 to 63; n = 200 gives bit 8. A reader may therefore see null or a count
                // of 1, nothing else.
                store.setCapabilities(i % 3 == 0 ? nullptr : bitset(64, {n % 64}));
                store.setHeader2(n);
                if (i % 50 == 0) {
                    store.clearInstrumentationCaches();
                }
            }
        });
    }
    // Tests a blob against its own length: three bytes must all be 3. Bytes of one value under the
    // length of another fail, while an empty blob passes, as it must after the caches are cleared.
    auto consistent = [](const util::Bin& blob) {
        for (uint32_t i = 0; i < blob.getLength(); ++i) {
            if (blob.getData()[i] != blob.getLength()) {
                return false;
            }
        }
        return true;
    };
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (int b = 0; b < RecoveryInformation::kBlobCount; ++b) {
                if (!consistent(store.getBlob(static_cast<RecoveryInformation::Blob>(b)))) {
                    ++bad;
                }
            }
            std::unique_ptr<util::Bitset> set = store.getCapabilities();
            if (set != nullptr && set->count() != 1) {
                ++bad;
            }
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            // Decoding is a check in itself: if writeTo sent the length of one blob and the bytes
            // of its replacement, the decoder would lose its place in the stream.
            Decoded out = decode(sent(store));
            for (const std::string& blob : out.blobs) {
                if (!consistent(util::Bin(blob.data(), static_cast<uint32_t>(blob.size())))) {
                    ++bad;
                }
            }
        }
    });
    // The setters, at 0 and 1, end by themselves, but the reader and the sender run until stop is
    // set. Joining those two first would hang the test.
    threads[0].join();
    threads[1].join();
    stop = true;
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
