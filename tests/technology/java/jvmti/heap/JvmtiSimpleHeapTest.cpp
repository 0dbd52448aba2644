/*
 * Runs heap histogram dumps against a fake JVMTI environment and compares, line by line, what
 * reaches the collector. A test fills the fake with classes and objects, lets the heap dump open a
 * second environment through an opener, and then reads the result back with nextDump(). Hooks on
 * fake JVMTI calls record how many channels the collector had at the moment the dump's environment
 * was disposed, which pins the order: walk, disposal, channel. Failures are injected by call name,
 * and the agent's own tags must survive them.
 */
#include "technology/java/jvmti/heap/JvmtiSimpleHeap.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HeapDumpTestSupport.h"
#include "agent/DebugFlags.h"
#include "support/FakeJvmti.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"

using technology::java::jvmti::heap::JvmtiSimpleHeap;
using testsupport::FakeJvmti;

namespace {

// A tag of the agent's own on a class object. It is nonzero, so a dump that cleared or overwrote
// it would be noticed.
constexpr jlong kRegistryTag = technology::java::jvmti::kTagClassFlag | 5;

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
        // Garbage stays visible to a walk until a collection is forced, so [B adds up to 1040
        // bytes in one object after a collection, and to 1040 + 77 = 1117 in two without one.
        fake.object(fake.addObject(bytes, 77)).garbage = true;
        // JVMTI keeps tags per environment, so a dump that tags classes in an environment of its
        // own leaves this one alone.
        fake.object(item).tag = kRegistryTag;
    }
    jclass item, empty, bytes;
};

// The agent's own tags are as the model made them, and the dump's environment is gone.
void expectAgentTagsUntouched(FakeJvmti& fake, const Model& model) {
    EXPECT_EQ(0, fake.object(model.empty).tag);
    EXPECT_EQ(0, fake.object(model.bytes).tag);
    EXPECT_EQ(kRegistryTag, fake.object(model.item).tag);
    EXPECT_EQ(0u, fake.openEnvironments());
}

// The opener holds a reference to the fake, so the fake must outlive the heap that was given the
// opener.
JvmtiSimpleHeap::EnvironmentOpener openerOf(FakeJvmti& fake) {
    return [&fake] { return fake.newEnvironment(); };
}

class JvmtiSimpleHeapTest : public heaptest::HeapDumpTest {
protected:
    // The heap lives only for this call, so its destructor has run before a test looks at the
    // fake. The returned text is what was logged during the dump.
    std::string dump(bool runGc, const std::function<void(JvmtiSimpleHeap&)>& setUp = {}) {
        JvmtiSimpleHeap heap(m_agent.get(), nullptr, m_fake.env(), openerOf(m_fake));
        if (setUp) {
            setUp(heap);
        }
        return logged([&] { heap.HeapDump(runGc, false, false); });
    }

    FakeJvmti m_fake;
};

TEST_F(JvmtiSimpleHeapTest, EveryLoadedClassGetsItsLineAndTheChannelOpensOnlyAfterTheWalk) {
    Model model(m_fake);
    // 99 is a value the test cannot expect: if the environment is never disposed, the hook does
    // not run and the check for 0 fails.
    size_t channelsDuringTheWalk = 99;
    m_fake.onCall("DisposeEnvironment",
                  [&](const void*) { channelsDuringTheWalk = m_collector.channels().size(); });
    dump(true);
    const std::vector<std::string> lines = nextDump().lines();
    // One start line, three classes in the order they were added, and one end line.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[0].find("start kind=33 time="));
    EXPECT_NE(std::string::npos, lines[0].find(" objects=-1"));
    // 24 + 24 + 32 = 80 bytes in three objects.
    EXPECT_EQ("histogram signature=Lcom/example/Item; size=80 count=3", lines[1]);
    EXPECT_EQ("histogram signature=Lcom/example/Empty; size=0 count=0", lines[2]);
    EXPECT_EQ("histogram signature=[B size=1040 count=1", lines[3]);
    EXPECT_EQ(0u, lines[4].find("end time="));
    EXPECT_EQ(0u, channelsDuringTheWalk);
    EXPECT_EQ(1, m_fake.calls("ForceGarbageCollection"));
    EXPECT_EQ(1, m_fake.calls("IterateOverHeap"));
    expectAgentTagsUntouched(m_fake, model);
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiSimpleHeapTest, AClassWithoutSignatureIsSentAsDashesAndLateClassesAreNotCounted) {
    Model model(m_fake);
    m_fake.failFor("GetClassSignature", model.empty, JVMTI_ERROR_INVALID_CLASS);
    // A class loaded after the class list was taken, with an object the walk meets; the agent's own tag on
    // it looks like a class id of this dump, and is not taken for one.
    m_fake.onCall("IterateOverHeap", [&](const void*) {
        // The hook runs at every walk; the check keeps the class from being added twice.
        if (m_fake.findClass("Lcom/example/Late;") == nullptr) {
            jclass late = m_fake.addClass("Lcom/example/Late;");
            m_fake.object(late).tag = 2;
            m_fake.addObject(late, 8);
        }
    });
    const std::string log = dump(false);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("histogram signature=--- size=0 count=0", lines[2]);
    EXPECT_EQ("histogram signature=[B size=1117 count=2", lines[3]) << "no collection was asked for";
    EXPECT_NE(std::string::npos, log.find("JvmtiSimpleHeap::HeapDump(): Could not get signature for class:"));
    expectAgentTagsUntouched(m_fake, model);
}

TEST_F(JvmtiSimpleHeapTest, ASignatureReachesTheCollectorAsStandardUtf8) {
    // The six escaped bytes are the surrogates D83D and DE00, three bytes each, as JVMTI's
    // modified UTF-8 writes a character beyond the 16-bit range. Together they are U+1F600, which
    // standard UTF-8 writes in the four bytes expected below.
    m_fake.addClass("Lcom/example/Sm\xed\xa0\xbd\xed\xb8\x80;");
    dump(false);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("histogram signature=Lcom/example/Sm\xf0\x9f\x98\x80; size=0 count=0", lines[1]);
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiSimpleHeapTest, EveryStopReachesTheCollectorAsItsAbortAfterTheWalk) {
    struct Case {
        const char* name;
        std::function<void(FakeJvmti&)> arrange;
        int reason;
    };
    const std::vector<Case> cases = {
        // (the heap below gets an opener that has none)
        {"no environment for the tags", [](FakeJvmti&) {}, 1},
        {"the tags' environment cannot tag objects",
         [](FakeJvmti& f) { f.fail("AddCapabilities", JVMTI_ERROR_NOT_AVAILABLE); }, 1},
        {"no loaded classes", [](FakeJvmti& f) { f.fail("GetLoadedClasses", JVMTI_ERROR_INTERNAL); }, 1},
        {"a class cannot be tagged", [](FakeJvmti& f) { f.fail("SetTag", JVMTI_ERROR_INVALID_OBJECT, 1, 1); },
         1},
        {"the walk fails", [](FakeJvmti& f) { f.fail("IterateOverHeap", JVMTI_ERROR_INTERNAL); }, 1},
        {"an exception leaves the walk",
         [](FakeJvmti& f) {
             f.onCall("IterateOverHeap", [](const void*) { throw std::runtime_error("broken model"); });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each case keeps faults, hooks and tags from leaking into the next one.
        // The collector is shared, so its channels add up over the loop.
        FakeJvmti fake;
        Model model(fake);
        size_t channelsAtDisposal = 99;
        fake.onCall("DisposeEnvironment",
                    [&](const void*) { channelsAtDisposal = m_collector.channels().size(); });
        c.arrange(fake);
        // The case is recognised by its name, so this text must stay equal to the first entry of
        // the table; otherwise that case would get a working opener.
        const bool noOpener = std::string(c.name) == "no environment for the tags";
        {
            JvmtiSimpleHeap heap(
                m_agent.get(), nullptr, fake.env(),
                noOpener ? JvmtiSimpleHeap::EnvironmentOpener([]() -> jvmtiEnv* { return nullptr; })
                         : openerOf(fake));
            logged([&] { heap.HeapDump(false, false, false); });
        }
        // The whole dump is compared: no start or histogram line may come before the abort.
        EXPECT_EQ(std::vector<std::string>{"abort code=" + std::to_string(c.reason)}, nextDump().lines());
        // Without an environment there is nothing to dispose, and the count would still be 99.
        if (!noOpener) {
            // The dump just read is not yet among the channels at disposal. In the second case
            // that leaves 1, the channel of the first case.
            EXPECT_EQ(m_dumps - 1, channelsAtDisposal) << "the environment went before the channel came";
        }
        fake.clearFaults();
        expectAgentTagsUntouched(fake, model);
        EXPECT_EQ(0u, fake.liveAllocations());
    }
}

TEST_F(JvmtiSimpleHeapTest, WithoutJvmtiOrDumpDataTheCollectorGetsOnlyWhatRemains) {
    {
        // The opener would work here, but the agent's own JVMTI environment is null: the dump ends
        // with code 5 instead of 1, and no environment may stay open.
        JvmtiSimpleHeap heap(m_agent.get(), nullptr, nullptr, openerOf(m_fake));
        heap.HeapDump(true, false, false);
    }
    EXPECT_EQ(std::vector<std::string>{"abort code=5"}, nextDump().lines());
    EXPECT_EQ(0u, m_fake.openEnvironments());
    Model model(m_fake);
    // The flag is set on the agent that dump() hands to the heap. The model's three classes then
    // give no histogram lines, and only two lines arrive, the second being the end.
    m_agent->getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative.set(true);
    dump(false);
    const std::vector<std::string> lines = nextDump().lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[1].find("end time="));
}

}  // namespace
