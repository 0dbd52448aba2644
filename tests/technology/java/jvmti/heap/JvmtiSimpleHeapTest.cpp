#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "HeapDumpTestSupport.h"
#include "agent/DebugFlags.h"
#include "support/FakeJvmti.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"

using heaptest::RecordingSuspender;
using technology::java::jvmti::getTagSecondField;
using technology::java::jvmti::heap::JvmtiSimpleHeap;
using testsupport::FakeJvmti;

namespace {

// Three classes: one with three instances of two sizes, one with none, one whose objects are garbage.
struct Model {
    explicit Model(FakeJvmti& fake) {
        item = fake.addClass("Lcom/example/Item;");
        empty = fake.addClass("Lcom/example/Empty;");
        bytes = fake.addClass("[B");
        fake.addObject(item, 24);
        fake.addObject(item, 24);
        fake.addObject(item, 32);
        fake.addObject(bytes, 1040);
        fake.object(fake.addObject(bytes, 77)).garbage = true;
        fake.object(item).tag = technology::java::jvmti::kTagClassFlag | 5;
    }
    jclass item, empty, bytes;
};

void expectNoClassIds(FakeJvmti& fake, const Model& model) {
    for (jclass klass : {model.item, model.empty, model.bytes}) {
        EXPECT_EQ(0, getTagSecondField(fake.object(klass).tag));
    }
    EXPECT_EQ(technology::java::jvmti::kTagClassFlag | 5, fake.object(model.item).tag);
}

class JvmtiSimpleHeapTest : public heaptest::HeapDumpTest {
protected:
    std::string dump(bool runGc, const std::function<void(JvmtiSimpleHeap&)>& setUp = {}) {
        JvmtiSimpleHeap heap(m_agent.get(), nullptr, m_fake.env(), &m_suspender, &heaptest::admitAll);
        if (setUp) {
            setUp(heap);
        }
        return logged([&] { heap.HeapDump(runGc, false, false); });
    }

    FakeJvmti m_fake;
    RecordingSuspender m_suspender;
};

TEST_F(JvmtiSimpleHeapTest, EveryLoadedClassGetsItsLineAndTheChannelOpensOnlyAfterTheThreadsRun) {
    Model model(m_fake);
    size_t channelsWhileSuspended = 99;
    m_suspender.m_onResume = [&] {
        channelsWhileSuspended = m_collector.channels().size();
        expectNoClassIds(m_fake, model);
    };
    dump(true);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[0].find("start kind=33 time="));
    EXPECT_NE(std::string::npos, lines[0].find(" objects=-1"));
    EXPECT_EQ("histogram signature=Lcom/example/Item; size=80 count=3", lines[1]);
    EXPECT_EQ("histogram signature=Lcom/example/Empty; size=0 count=0", lines[2]);
    EXPECT_EQ("histogram signature=[B size=1040 count=1", lines[3]);
    EXPECT_EQ(0u, lines[4].find("end time="));
    EXPECT_EQ(0u, channelsWhileSuspended);
    EXPECT_EQ((std::vector<std::string>{"suspend", "resume"}), m_suspender.m_calls);
    EXPECT_EQ(1, m_fake.calls("ForceGarbageCollection"));
    expectNoClassIds(m_fake, model);
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiSimpleHeapTest, AClassWithoutSignatureIsSentAsDashesAndLateClassesAreNotCounted) {
    Model model(m_fake);
    m_fake.failFor("GetClassSignature", model.empty, JVMTI_ERROR_INVALID_CLASS);
    // A class loaded after the class list was taken, with an object the walk meets.
    m_fake.onCall("IterateOverHeap", [&](const void*) {
        if (m_fake.findClass("Lcom/example/Late;") == nullptr) {
            jclass late = m_fake.addClass("Lcom/example/Late;");
            m_fake.object(late).tag = technology::java::jvmti::withTagSecondField(0, 4);
            m_fake.addObject(late, 8);
        }
    });
    const std::string log = dump(false);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("histogram signature=--- size=0 count=0", lines[2]);
    EXPECT_EQ("histogram signature=[B size=1117 count=2", lines[3]) << "no collection was asked for";
    EXPECT_NE(std::string::npos, log.find("JvmtiSimpleHeap::HeapDump(): Could not get signature for class:"));
    expectNoClassIds(m_fake, model);
}

TEST_F(JvmtiSimpleHeapTest, EveryStopReachesTheCollectorAsItsAbortAfterTheThreadsRun) {
    struct Case {
        const char* name;
        std::function<void(FakeJvmti&, RecordingSuspender&)> arrange;
        int reason;
    };
    const std::vector<Case> cases = {
        {"suspension fails", [](FakeJvmti&, RecordingSuspender& s) { s.m_failSuspend = true; }, 4},
        {"no loaded classes", [](FakeJvmti& f, RecordingSuspender&) { f.fail("GetLoadedClasses", JVMTI_ERROR_INTERNAL); },
         1},
        {"a class cannot be tagged",
         [](FakeJvmti& f, RecordingSuspender&) { f.fail("SetTag", JVMTI_ERROR_INVALID_OBJECT, 1, 1); }, 1},
        {"the walk fails", [](FakeJvmti& f, RecordingSuspender&) { f.fail("IterateOverHeap", JVMTI_ERROR_INTERNAL); },
         1},
        {"an exception leaves the walk",
         [](FakeJvmti& f, RecordingSuspender&) {
             f.onCall("IterateOverHeap", [](const void*) { throw std::runtime_error("broken model"); });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJvmti fake;
        Model model(fake);
        RecordingSuspender suspender;
        size_t channelsWhileSuspended = 99;
        suspender.m_onResume = [&] { channelsWhileSuspended = m_collector.channels().size(); };
        c.arrange(fake, suspender);
        {
            JvmtiSimpleHeap heap(m_agent.get(), nullptr, fake.env(), &suspender, &heaptest::admitAll);
            logged([&] { heap.HeapDump(false, false, false); });
        }
        EXPECT_EQ(std::vector<std::string>{"abort code=" + std::to_string(c.reason)}, nextDump().lines());
        EXPECT_EQ(m_dumps - 1, channelsWhileSuspended);
        EXPECT_EQ((std::vector<std::string>{"suspend", "resume"}), suspender.m_calls);
        fake.clearFaults();
        expectNoClassIds(fake, model);
        EXPECT_EQ(0u, fake.liveAllocations());
    }
}

TEST_F(JvmtiSimpleHeapTest, WithoutJvmtiOrDumpDataTheCollectorGetsOnlyWhatRemains) {
    {
        JvmtiSimpleHeap heap(m_agent.get(), nullptr, nullptr, &m_suspender, &heaptest::admitAll);
        heap.HeapDump(true, false, false);
    }
    EXPECT_EQ(std::vector<std::string>{"abort code=5"}, nextDump().lines());
    Model model(m_fake);
    m_agent->getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative.set(true);
    dump(false);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[1].find("end time="));
}

}  // namespace
