// Server-sent agent parameters: the defaults of a fresh instance, the records' copies, and the thread rule
// (one writer replacing texts and lists and setting scalars while other threads read).

#include "agent/AgentParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/Bitset.h"

namespace {

using agent::AgentParameters;
using agent::SensorPatterns;

// One row of the defaults table. The read function turns a flag, number, pointer test, text length
// or list size into a long long, so members of different types can share one comparison; the
// member text names the row that failed.
struct DefaultCase {
    const char* member;
    std::function<long long(const AgentParameters&)> read;
    long long expected;
};

// Pins the state of an instance before a record has arrived. Flags are read as 0 or 1, pointers as
// whether they are set, and texts and lists by their length, so an expected 0 means off, null or
// empty depending on the row.
TEST(AgentParametersTest, Defaults) {
    // Const, so the rows can use nothing but read access.
    const AgentParameters p;
    const DefaultCase cases[] = {
        {"capture", [](const AgentParameters& a) { return a.m_capture ? 1 : 0; }, 1},
        {"stringCaptureLength", [](const AgentParameters& a) { return a.m_stringCaptureLength.load(); }, 250},
        {"jdbcFlag1", [](const AgentParameters& a) { return a.m_jdbcFlag1 ? 1 : 0; }, 0},
        {"jdbcFlag2", [](const AgentParameters& a) { return a.m_jdbcFlag2 ? 1 : 0; }, 0},
        {"jdbcValue", [](const AgentParameters& a) { return a.m_jdbcValue.load(); }, 4096},
        {"msmqValue", [](const AgentParameters& a) { return a.m_msmqValue.load(); }, 0},
        {"methodCaptureBlacklist",
         [](const AgentParameters& a) { return a.m_methodCaptureBlacklist != nullptr; }, 0},
        {"methodEntrypointWhitelist",
         [](const AgentParameters& a) { return a.m_methodEntrypointWhitelist != nullptr; }, 0},
        {"captureCpuTimes", [](const AgentParameters& a) { return a.m_captureCpuTimes.load(); }, 2},
        {"cpuTimesOn", [](const AgentParameters& a) { return a.m_cpuTimesOn ? 1 : 0; }, 1},
        {"eventStatisticsOn", [](const AgentParameters& a) { return a.m_eventStatisticsOn ? 1 : 0; }, 0},
        {"execPathPercentage", [](const AgentParameters& a) { return a.m_execPathPercentage.load(); },
         100000},
        {"serverId", [](const AgentParameters& a) { return a.m_serverId.load(); }, 0},
        {"webRequestPatterns", [](const AgentParameters& a) { return a.m_webRequestPatterns.size(); }, 0},
        {"webRequestFlag1", [](const AgentParameters& a) { return a.m_webRequestFlag1 ? 1 : 0; }, 0},
        {"webRequestFlag2", [](const AgentParameters& a) { return a.m_webRequestFlag2 ? 1 : 0; }, 1},
        {"webRequestAttributes", [](const AgentParameters& a) { return a.m_webRequestAttributes.size(); }, 0},
        {"webRequestInfoReceived",
         [](const AgentParameters& a) { return a.m_webRequestInfoReceived ? 1 : 0; }, 0},
        {"webserviceFlag", [](const AgentParameters& a) { return a.m_webserviceFlag ? 1 : 0; }, 0},
        {"webRequestOption1", [](const AgentParameters& a) { return a.m_webRequestOption1 ? 1 : 0; }, 0},
        {"webRequestOption2", [](const AgentParameters& a) { return a.m_webRequestOption2 ? 1 : 0; }, 1},
        {"clientSideWebRequestPatterns",
         [](const AgentParameters& a) { return a.m_clientSideWebRequestPatterns.size(); }, 0},
        {"clientSideWebRequestValue",
         [](const AgentParameters& a) { return a.m_clientSideWebRequestValue.load(); }, 0},
        {"clientSideWebRequestFlag",
         [](const AgentParameters& a) { return a.m_clientSideWebRequestFlag ? 1 : 0; }, 0},
        {"clientSideWebRequestInfoReceived",
         [](const AgentParameters& a) { return a.m_clientSideWebRequestInfoReceived ? 1 : 0; }, 0},
        {"loggingPatterns", [](const AgentParameters& a) { return a.m_loggingPatterns.size(); }, 0},
        {"loggingFlag", [](const AgentParameters& a) { return a.m_loggingFlag ? 1 : 0; }, 1},
        {"exceptionPatterns", [](const AgentParameters& a) { return a.m_exceptionPatterns.size(); }, 0},
        {"exceptionFlag1", [](const AgentParameters& a) { return a.m_exceptionFlag1 ? 1 : 0; }, 1},
        {"exceptionFlag2", [](const AgentParameters& a) { return a.m_exceptionFlag2 ? 1 : 0; }, 0},
        {"exceptionFlag3", [](const AgentParameters& a) { return a.m_exceptionFlag3 ? 1 : 0; }, 1},
        {"exceptionValue1", [](const AgentParameters& a) { return a.m_exceptionValue1.load(); }, 30},
        {"exceptionValue2", [](const AgentParameters& a) { return a.m_exceptionValue2.load(); }, 100},
        {"heapProperties", [](const AgentParameters& a) { return a.m_heapProperties.size(); }, 0},
        {"heapSizeProperties", [](const AgentParameters& a) { return a.m_heapSizeProperties.size(); }, 0},
        {"sessionRecordingFirst", [](const AgentParameters& a) { return a.m_sessionRecordingFirst.length(); },
         0},
        {"sessionRecordingText", [](const AgentParameters& a) { return a.m_sessionRecordingText.length(); },
         0},
        {"sessionRecordingFlag", [](const AgentParameters& a) { return a.m_sessionRecordingFlag ? 1 : 0; },
         0},
        {"jsAgentFeatures", [](const AgentParameters& a) { return a.m_jsAgentFeatures.size(); }, 0},
        {"uemProperties", [](const AgentParameters& a) { return a.m_uemProperties.size(); }, 0},
        {"endUserTaggingText1", [](const AgentParameters& a) { return a.m_endUserTaggingText1.length(); }, 0},
        {"endUserTaggingText2", [](const AgentParameters& a) { return a.m_endUserTaggingText2.length(); }, 0},
        {"headersList1", [](const AgentParameters& a) { return a.m_headersList1.size(); }, 0},
        {"headersList2", [](const AgentParameters& a) { return a.m_headersList2.size(); }, 0},
        {"uemDebuggingState", [](const AgentParameters& a) { return a.m_uemDebuggingState.length(); }, 0},
        {"list room", [](const AgentParameters& a) { return a.m_headersList1.capacity(); }, 16},
        {"pattern list room", [](const AgentParameters& a) { return a.m_webRequestPatterns.capacity(); }, 16},
    };
    // EXPECT lets the loop go on, so one run reports every wrong default.
    for (const DefaultCase& c : cases) {
        EXPECT_EQ(c.expected, c.read(p)) << c.member;
    }
    // The three per-sensor arrays must start zeroed over their whole length. ASSERT stops at the
    // first bad index, because one missing initialization would otherwise print a failure for
    // nearly every element.
    for (int i = 0; i < AgentParameters::kSensorTypeListSize; ++i) {
        ASSERT_EQ(0, p.m_sensorCaptureBlacklist[i]) << i;
        ASSERT_EQ(0, p.m_sensorEntrypointWhitelist[i]) << i;
        ASSERT_EQ(0, p.m_sensorEnableWhitelist[i]) << i;
    }
}

// Scalars are written by plain assignment, without replace, which is kept for texts, lists and bit
// sets.
TEST(AgentParametersTest, HandlersAssignScalarsDirectly) {
    AgentParameters p;
    p.m_capture = false;
    p.m_serverId = 17;
    p.m_captureCpuTimes = 0;
    // Derived from the value stored one line above: 0 gives false. The defaults are 2 and true, so
    // both members really change here.
    p.m_cpuTimesOn = p.m_captureCpuTimes != 0;
    p.m_sensorCaptureBlacklist[0] = 5;
    EXPECT_FALSE(p.m_capture);
    EXPECT_EQ(17, p.m_serverId);
    EXPECT_FALSE(p.m_cpuTimesOn);
    EXPECT_EQ(5, p.m_sensorCaptureBlacklist[0]);
    // Same index in a different array: a write to one per-sensor array must not show in another.
    EXPECT_EQ(0, p.m_sensorEntrypointWhitelist[0]);
}

// Checks that replace exchanges contents in both directions: the member takes the new contents and
// the argument comes back with the old ones.
TEST(AgentParametersTest, ReplaceSwapsWholeAndHandsBackTheOldContents) {
    AgentParameters p;
    util::ArrayList<SensorPatterns> first;
    first.add(SensorPatterns(true, "/a", 1, "", 0));
    p.replace(p.m_webRequestPatterns, first);
    EXPECT_EQ(1, p.m_webRequestPatterns.size());
    // The member was empty by default, so the argument is empty after the exchange although one
    // element was added to it.
    EXPECT_EQ(0, first.size());

    // This list differs from the first in length and in every element, so a merge or a partial
    // exchange could not pass the checks below.
    util::ArrayList<SensorPatterns> second;
    second.add(SensorPatterns(false, "/b", 2, "x", 3));
    second.add(SensorPatterns(true, "/c", 4, "", 1));
    p.replace(p.m_webRequestPatterns, second);
    ASSERT_EQ(2, p.m_webRequestPatterns.size());
    EXPECT_TRUE(p.m_webRequestPatterns.get(0) == SensorPatterns(false, "/b", 2, "x", 3));
    // One element, not two: what comes back is the list that the first replace put in.
    ASSERT_EQ(1, second.size());
    EXPECT_TRUE(second.get(0) == SensorPatterns(true, "/a", 1, "", 0)) << "old contents come back";

    util::String text("recording");
    p.replace(p.m_sessionRecordingText, text);
    EXPECT_TRUE(p.m_sessionRecordingText.equals("recording"));
    // The text member also starts empty, so the argument returns empty just as the first list did.
    EXPECT_TRUE(text.isEmpty());
    EXPECT_TRUE(p.snapshot(p.m_sessionRecordingText).equals("recording"));
}

// The parameters hold just a pointer to a bit set that lives elsewhere, here on the test's stack.
TEST(AgentParametersTest, BitSetsAreTheControllers) {
    AgentParameters p;
    util::Bitset captureList(AgentParameters::kMethodListBits);
    p.m_methodCaptureBlacklist = &captureList;
    util::Bitset fresh(AgentParameters::kMethodListBits);
    fresh.set(16383);
    p.replace(*p.m_methodCaptureBlacklist, fresh);
    // The bit was set in fresh alone. Finding it in captureList shows that replace changed the set
    // behind the pointer and did not point the member at another object.
    EXPECT_TRUE(captureList.isSet(16383));
    EXPECT_TRUE(p.snapshot(*p.m_methodCaptureBlacklist).isSet(16383));
    // captureList is declared after p and therefore destroyed before it; clearing the pointer
    // keeps p from outliving the set it refers to.
    p.m_methodCaptureBlacklist = nullptr;  // the parameters never delete the sets
}

// Records contain lists and texts of their own, so a copied record must bring its nested contents
// along and stay independent of its source.
TEST(AgentParametersTest, RecordsCopyMemberByMember) {
    agent::HeapProperty heap;
    heap.m_id = 3;
    heap.m_flag2 = true;
    heap.m_patterns.add(SensorPatterns(true, "java.util.", 1, "", 0));
    agent::UemProperty uem;
    uem.m_name = "app";
    uem.m_options = "a=1|reportUrl=/rb_x";
    uem.m_monitorName = "/rb_x";
    // Sixteen different values, so a shifted, swapped or missing byte shows up in the comparison.
    const uint8_t hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uem.m_hashes1.add(agent::ByteArray<16u>(hash));
    uem.m_browserMatchers.add(agent::BrowserMatcherDesc(1, 2, 3, 4, 5));
    // Negative, so a copy that lost the sign or the upper half would differ.
    uem.m_value64 = -5;

    // Room for one element each, so adding three makes both lists grow while they already hold
    // records.
    util::ArrayList<agent::HeapProperty> heaps(1);
    util::ArrayList<agent::UemProperty> uems(1);
    for (int i = 0; i < 3; ++i) {  // growing copies every element again
        heaps.add(heap);
        uems.add(uem);
    }
    // Emptying the sources after the adds is the actual test of independence: if a copy shared its
    // nested list with the source, the sizes checked below would be 0 instead of 1.
    heap.m_patterns.clear();
    uem.m_hashes1.clear();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(3, heaps.get(i).m_id);
        EXPECT_TRUE(heaps.get(i).m_flag2);
        ASSERT_EQ(1, heaps.get(i).m_patterns.size());
        EXPECT_TRUE(heaps.get(i).m_patterns.get(0).m_pattern1.equals("java.util."));
        ASSERT_EQ(1, uems.get(i).m_hashes1.size());
        EXPECT_TRUE(uems.get(i).m_hashes1.get(0) == agent::ByteArray<16u>(hash));
        EXPECT_TRUE(uems.get(i).m_browserMatchers.get(0) == agent::BrowserMatcherDesc(1, 2, 3, 4, 5));
        EXPECT_TRUE(uems.get(i).m_monitorName.equals("/rb_x"));
        EXPECT_EQ(-5, uems.get(i).m_value64);
    }
    // Assigning an object to itself, here through a reference, must leave the 16 bytes as they
    // were.
    agent::ByteArray<16u> self(hash);
    agent::ByteArray<16u>& alias = self;
    self = alias;
    EXPECT_TRUE(self == agent::ByteArray<16u>(hash));
}

// One writer (the controller) replaces the lists and texts as whole generations and sets the scalars;
// readers on other threads must always see a whole generation: a list of g elements all tagged g, the text
// of the same shape, and scalar values that the writer actually stored.
TEST(AgentParametersThreadTest, ReadersSeeWholeGenerations) {
    AgentParameters p;
    constexpr int kGenerations = 3000;
    // The writer sets this after its last generation; the readers poll it to know when to stop.
    std::atomic<bool> done(false);
    std::atomic<long long> readsChecked(0);

    // Body of each reader thread. It counts in a local variable and adds to the shared total once
    // at the end. A failed ASSERT returns from this lambda alone, so that reader ends early
    // without adding its count, while the others go on.
    auto reader = [&]() {
        long long checked = 0;
        // The second condition forces at least one full pass, even when the writer has finished
        // before this thread gets to run.
        while (!done.load(std::memory_order_acquire) || checked == 0) {
            // The loop below walks a private copy. Iterating over the member itself could meet a
            // replace halfway through.
            const util::ArrayList<SensorPatterns> patterns = p.snapshot(p.m_exceptionPatterns);
            const int g = patterns.size();
            for (const SensorPatterns& s : patterns) {
                // The list length doubles as the tag: a list of 3 must hold 3 elements of kind 3
                // with the text "3". A mix of two generations breaks this, while an empty list
                // passes with nothing to compare.
                ASSERT_EQ(g, s.m_matchKind1);
                ASSERT_TRUE(s.m_pattern1.equals(util::String::valueOf(g)));
            }
            const util::ArrayList<agent::JsAgentFeature> features = p.snapshot(p.m_jsAgentFeatures);
            for (const agent::JsAgentFeature& f : features) {
                // The writer stores each feature with a digest taken from its finished state, so
                // verify must hold for whatever copy a reader gets.
                ASSERT_TRUE(f.verify());
            }
            const util::String state = p.snapshot(p.m_uemDebuggingState);
            ASSERT_TRUE(state.isEmpty() || state.startsWith("debug-"));
            // Scalars are read directly, one by one. The writer sets them in separate steps, so
            // just the range of each value is checked and no relation between them or to the lists
            // above.
            const int32_t serverId = p.m_serverId;
            ASSERT_TRUE(serverId >= 0 && serverId <= kGenerations);
            const int32_t percentage = p.m_execPathPercentage;
            // 100000 is both the default and the value of even generations; odd ones store 50000.
            ASSERT_TRUE(percentage == 100000 || percentage == 50000);
            const int32_t sensor = p.m_sensorCaptureBlacklist[1];
            ASSERT_TRUE(sensor >= 0 && sensor <= kGenerations);
            ++checked;
        }
        readsChecked += checked;
    };

    std::thread readers[3] = {std::thread(reader), std::thread(reader), std::thread(reader)};
    // The test's own thread is the single writer; the readers are already started and may still
    // see the defaults.
    for (int g = 1; g <= kGenerations; ++g) {
        util::ArrayList<SensorPatterns> fresh;
        // Lengths cycle through 0 to 6: generation 9 gives two elements tagged 2, and generation
        // 14 an empty list. Neighbouring generations therefore always differ in length.
        for (int i = 0; i < g % 7; ++i) {
            fresh.add(SensorPatterns(true, util::String::valueOf(g % 7), g % 7, "", 0));
        }
        p.replace(p.m_exceptionPatterns, fresh);
        // Features change in every 50th generation, 60 times in all, so readers meet the same list
        // in many passes.
        if (g % 50 == 0) {
            util::ArrayList<agent::JsAgentFeature> features;
            agent::JsAgentFeature f(util::String::valueOf(g));
            f.m_minified = util::String::valueOf(g * 3);
            // Taken after the texts are filled in, so that it belongs to the finished feature.
            f.m_digest = f.computeDigest();
            features.add(f);
            p.replace(p.m_jsAgentFeatures, features);
        }
        // Alternates between empty and filled, so each replace changes the text a reader may be
        // copying.
        util::String state(g % 2 == 0 ? "" : "debug-on");
        p.replace(p.m_uemDebuggingState, state);
        p.m_serverId = g;
        p.m_execPathPercentage = g % 2 == 0 ? 100000 : 50000;
        p.m_sensorCaptureBlacklist[1] = g;
        // The controller thread reads its own members directly.
        ASSERT_EQ(g % 7, p.m_exceptionPatterns.size());
    }
    // Pairs with the acquire load in the readers' loop condition.
    done.store(true, std::memory_order_release);
    for (std::thread& t : readers) {
        t.join();
    }
    // Three readers with at least one pass each give 3, however the threads were scheduled.
    EXPECT_GE(readsChecked.load(), 3);
    // Read after the joins; the last round of the loop stored 3000.
    EXPECT_EQ(kGenerations, p.m_serverId);
}

}  // namespace
