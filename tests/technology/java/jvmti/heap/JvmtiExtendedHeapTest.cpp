/*
 * Runs JvmtiExtendedHeap against a fake JVMTI and checks the records that a test Collector decodes
 * from the heap dump channel. Model fills a FakeJvmti with a small heap, and the order in which it
 * adds things fixes the ids expected in the streams. A dump takes its own JVMTI environment from
 * an opener, numbers objects through tags there, and sends its records after the walk. Tests
 * therefore look at three things: the decoded lines, the abort reason, and the fake afterwards,
 * where the agent's own tags must be unchanged and the dump's environment closed. The last two
 * tests call static helpers of the class directly, without a dump.
 */
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "HeapDumpTestSupport.h"
#include "agent/DebugFlags.h"
#include "support/FakeJvmti.h"
#include "technology/java/JavaStackFrame.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"

using technology::java::jvmti::getTagSecondField;
using technology::java::jvmti::heap::JvmtiExtendedHeap;
using testsupport::DumpStream;
using testsupport::FakeJvmti;

namespace {

// Nonzero, and with 17 in it rather than 3, the id a dump gives Node, so a dump that cleared this
// tag or wrote its own id into the agent's environment would be noticed.
constexpr jlong kRegistryTag = technology::java::jvmti::kTagClassFlag | 17;

// A small VM: classes with a loader and fields, objects with references, a string, primitive fields, roots.
// Everything but the classes Shape and Thread's loader is reached from the roots.
struct Model {
    // The order of the calls is part of the expected output. Classes are numbered as they were
    // added: Class 1, Loader 2 (it comes with addClassLoader), Node 3, Shape 4, Thread 5, the
    // array class 6 and String 7 (it comes with addString). The loader gets 8, and a, b, text,
    // thread and array get 9 to 13. A class or object put in between shifts the ids in the tests
    // below.
    explicit Model(FakeJvmti& fake) {
        classClass = fake.addClass("Ljava/lang/Class;");
        loader = fake.addClassLoader("Lcom/example/Loader;");
        node = fake.addClass("Lcom/example/Node;", loader);
        shape = fake.addClass("Lcom/example/Shape;", loader);
        fake.object(shape).isInterface = true;
        threadClass = fake.addClass("Ljava/lang/Thread;");
        arrayClass = fake.addClass("[Lcom/example/Node;");
        // The position of the field is its index in the records: next is 0 and count is 1, the
        // index the primitive values below use. Modifiers are printed in decimal, so 0x0012
        // appears as 18.
        fake.addField(node, "next", "Lcom/example/Node;", 0x0002);
        fake.addField(node, "count", "I", 0x0012);
        a = fake.addObject(node, 24);
        b = fake.addObject(node, 24);
        text = fake.addString(u"h\u00e9llo");
        thread = fake.addThread("main");
        fake.object(thread).klass = threadClass;
        array = fake.addObject(arrayClass, 160016);
        fake.object(a).primitiveFields.push_back({1, JVMTI_PRIMITIVE_TYPE_INT, jvalue{}});
        fake.object(a).primitiveFields.back().value.i = -42;
        fake.object(b).primitiveFields.push_back({1, JVMTI_PRIMITIVE_TYPE_DOUBLE, jvalue{}});
        // Sent as its bit pattern: 1.5 is 0x3FF8000000000000, which the stream shows as
        // 4609434218613702656.
        fake.object(b).primitiveFields.back().value.d = 1.5;
        fake.addReference(a, b, JVMTI_REFERENCE_FIELD, 0);
        // This reference gets no record of its own in the expected stream, since the object record
        // of a already names class 3. That is why tests count four references although five are
        // added here.
        fake.addReference(a, node, JVMTI_REFERENCE_CLASS, 0);
        // The index is above 32767 on purpose: the record carries at most that value, so this
        // element arrives with index=32767.
        fake.addReference(array, b, JVMTI_REFERENCE_ARRAY_ELEMENT, 40000);
        fake.addReference(b, text, JVMTI_REFERENCE_FIELD, 2);
        fake.addReference(node, loader, JVMTI_REFERENCE_CLASS_LOADER, -1);
        // Roots are sent with 0x20 added to their JVMTI kind: JNI global is 1 and arrives as 33,
        // thread is 6 and arrives as 38. The stack local below is kind 4, arrives as 36 and also
        // names its thread.
        fake.addRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, a);
        fake.addRoot(JVMTI_HEAP_ROOT_THREAD, thread);
        fake.addStackReference(thread, 0, nullptr, 1, array);
        // Every class is an instance of java.lang.Class; the registry has tagged Node already.
        for (jclass klass : {classClass, fake.findClass("Lcom/example/Loader;"), node, shape, threadClass,
                             arrayClass, fake.findClass("Ljava/lang/String;")}) {
            fake.object(klass).klass = classClass;
        }
        // Set in the agent's environment, not in the dump's. The dump must still give Node the id
        // 3.
        fake.object(node).tag = kRegistryTag;
    }

    jclass classClass, node, shape, threadClass, arrayClass;
    jobject loader, a, b, text, thread, array;
};

// The environment holds can_tag_objects, as the agent's does.
void holdTagging(FakeJvmti& fake) {
    jvmtiCapabilities tagging;
    // The structure consists of bit fields, so without clearing it leftover bits would ask for
    // capabilities at random.
    std::memset(&tagging, 0, sizeof tagging);
    tagging.can_tag_objects = 1;
    // ASSERT_EQ returns from this function only; the calling test goes on after a failure here.
    ASSERT_EQ(JVMTI_ERROR_NONE, fake.env()->AddCapabilities(&tagging));
}

// The agent's own tags are as the model made them (only the registry's tag on Node), and the dump's
// environment is gone.
void expectAgentTagsUntouched(FakeJvmti& fake, const Model& model) {
    for (jobject object :
         {static_cast<jobject>(model.classClass), model.loader, static_cast<jobject>(model.shape), model.a,
          model.b, model.text, model.thread, model.array}) {
        EXPECT_EQ(0, fake.object(object).tag) << object;
    }
    // Node is compared separately because it is the one object here whose tag is not zero. A test
    // that tags anything else in the list above cannot use this function.
    EXPECT_EQ(kRegistryTag, fake.object(model.node).tag);
    EXPECT_EQ(0u, fake.openEnvironments());
}

// Opens the dump's environments in the fake.
JvmtiExtendedHeap::EnvironmentOpener openerOf(FakeJvmti& fake) {
    // The opener keeps a reference to the fake, so the fake has to outlive the JvmtiExtendedHeap
    // that holds the opener.
    return [&fake] { return fake.newEnvironment(); };
}

// Each test gets a fresh fake VM beside the agent and Collector of the base fixture. The fake
// starts without classes; a test adds a Model or its own few classes before it dumps.
class JvmtiExtendedHeapTest : public heaptest::HeapDumpTest {
protected:
    void SetUp() override {
        heaptest::HeapDumpTest::SetUp();
        holdTagging(m_fake);
    }

    // A dump of the fake's VM; what the Collector got.
    DumpStream dump(bool strings = true, bool fields = true,
                    const std::function<void(JvmtiExtendedHeap&)>& setUp = {}) {
        JvmtiExtendedHeap heap(m_agent.get(), nullptr, m_fake.env(), openerOf(m_fake));
        // Reports 2^40 bytes as available, so the memory check passes whatever machine runs the
        // test.
        heap.setAvailableMemoryProbe([] { return int64_t{1} << 40; });
        // Comes after the probe is set, so that a caller can replace the probe or set limits of
        // its own.
        if (setUp) {
            setUp(heap);
        }
        // The arguments are, in order: collect garbage first, send string values, send primitive
        // field values.
        heap.HeapDump(false, strings, fields);
        // Copied now because heap is destroyed when this function returns.
        m_objectCount = heap.getObjectCount();
        return nextDump();
    }

    FakeJvmti m_fake;
    // Objects numbered by the last call of dump(), classes included; it stays 0 until then.
    int64_t m_objectCount = 0;
};

TEST_F(JvmtiExtendedHeapTest,
       TheGraphReachesTheCollectorInSequenceFromOnePassAndOneWalkAndNothingStaysTagged) {
    Model model(m_fake);
    m_fake.setCapabilityChecks(true);
    // While the heap is walked (the object pass is over), nothing but the start record went out: the records
    // wait in the spools until the walk is done, and the tags go only after the last record.
    std::string sentDuringTheWalk = "unset";
    // The hook runs on the dumping thread inside FollowReferences, so whatever the channel holds
    // at that moment was sent before the walk. It captures locals by reference and must not run
    // after this test has ended.
    m_fake.onCall("FollowReferences", [&](const void*) {
        auto channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump);
        // The start record was written before the object pass; wait until the Collector read it (nothing more
        // can come while this hook holds the dumping thread).
        m_collector.waitFor([&] { return channel->receivedAfterHandshake().size() >= 14; });
        sentDuringTheWalk = channel->receivedAfterHandshake();
    });
    const DumpStream stream = dump();
    EXPECT_EQ("", stream.error);
    // The initial text "unset" has 5 characters, so this also fails if the walk never happened.
    EXPECT_EQ(14u, sentDuringTheWalk.size()) << "only the start record";
    const std::vector<std::string> lines = stream.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines.front().find("start kind=34 time="));
    // The start record goes out before the object pass, when the number of objects is not yet
    // known. The statistics record carries it later.
    EXPECT_NE(std::string::npos, lines.front().find(" objects=0"));
    // The first and last lines contain times that differ from run to run, so they are checked by
    // prefix and only the lines between them are compared whole.
    const std::vector<std::string> body(lines.begin() + 1, lines.end() - 1);
    // Classes 1 to 7 in list order, the loader 8 (met with Node), objects from 9 in heap order, each with its
    // values right after its record; then the roots and references.
    EXPECT_EQ((std::vector<std::string>{
                  "statistics objects=6",
                  "class id=1 loader=0 interface=0 signature=Ljava/lang/Class;",
                  "class id=2 loader=0 interface=0 signature=Lcom/example/Loader;",
                  "class id=3 loader=8 interface=0 signature=Lcom/example/Node;",
                  "field class=3 index=0 name=next signature=Lcom/example/Node; generic=- modifiers=2",
                  "field class=3 index=1 name=count signature=I generic=- modifiers=18",
                  "class id=4 loader=8 interface=1 signature=Lcom/example/Shape;",
                  "class id=5 loader=0 interface=0 signature=Ljava/lang/Thread;",
                  "class id=6 loader=0 interface=0 signature=[Lcom/example/Node;",
                  "class id=7 loader=0 interface=0 signature=Ljava/lang/String;",
                  "object class=2 id=8 size=64",
                  "object class=3 id=9 size=24",
                  "fieldValue kind=2 id=9 index=1 type=5 value=-42",
                  "object class=3 id=10 size=24",
                  "fieldValue kind=2 id=10 index=1 type=8 value=4609434218613702656",
                  "object class=7 id=11 size=24",
                  "string id=11 length=5",
                  "object class=5 id=12 size=128",
                  "object class=6 id=13 size=160016",
                  "root kind=33 id=9",
                  "root kind=38 id=12",
                  "stackRoot kind=36 id=13 thread=12",
                  "reference kind=2 referenced=10 referrer=9 index=0",
                  "reference kind=3 referenced=10 referrer=13 index=32767",
                  "reference kind=4 referenced=8 referrer=3 index=-1",
                  "reference kind=2 referenced=11 referrer=10 index=2",
              }),
              body);
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
    EXPECT_EQ(0u, lines.back().find("end time="));
    // Counts everything that got an id: 7 classes, the loader and 5 further objects. The
    // statistics record says 6 because classes are sent as class records, not as object records.
    EXPECT_EQ(13, m_objectCount);
    // One object pass, one walk; nothing written into the agent's own tags.
    EXPECT_EQ(1, m_fake.calls("IterateThroughHeap"));
    EXPECT_EQ(1, m_fake.calls("FollowReferences"));
    // These two functions belong to the older heap interface, which the dump uses only when the VM
    // offers nothing newer; see the JVMTI 1.0 test below.
    EXPECT_EQ(0, m_fake.calls("IterateOverHeap"));
    EXPECT_EQ(0, m_fake.calls("IterateOverReachableObjects"));
    EXPECT_EQ(1, m_fake.calls("DisposeEnvironment"));
    expectAgentTagsUntouched(m_fake, model);
    // Signatures, names and lists that JVMTI allocates for the caller must have been given back,
    // otherwise the count stays above zero.
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiExtendedHeapTest, ABigHeapTakesOneObjectPassAndTheStatisticsCountTheObjectRecords) {
    Model model(m_fake);
    // 230000 more objects, the elements of one array held by a root.
    const jobject holder = m_fake.addObject(model.arrayClass, 16);
    // Makes holder, and through it the 230000 elements, reachable, so the walk reports one
    // reference for each element.
    m_fake.addRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, holder);
    for (int i = 0; i < 230000; ++i) {
        m_fake.addReference(holder, m_fake.addObject(model.node, 24), JVMTI_REFERENCE_ARRAY_ELEMENT, i);
    }
    DumpStream stream;
    {
        JvmtiExtendedHeap heap(m_agent.get(), nullptr, m_fake.env(), openerOf(m_fake));
        heap.setAvailableMemoryProbe([] { return int64_t{1} << 40; });
        heap.HeapDump(false, false, false);
        EXPECT_EQ(0, heap.getAbortReason());
        // The Model's 13 ids plus the holder and its 230000 elements. The record count below
        // starts from 6 instead, as the 7 classes have no object records.
        EXPECT_EQ(13 + 230001, heap.getObjectCount());
        EXPECT_EQ(6 + 230001, heap.getObjectRecordCount());
        stream = nextDump();
    }
    EXPECT_EQ(1, m_fake.calls("IterateThroughHeap"));
    EXPECT_EQ(1, m_fake.calls("FollowReferences"));
    // Code 10 is an object record and code 11 a reference record. The references are the holder's
    // 230000 and the Model's 4.
    EXPECT_EQ(6u + 230001, stream.count(10));
    EXPECT_EQ(230000u + 4, stream.count(11));
    const std::vector<std::string> lines = stream.lines();
    EXPECT_EQ("statistics objects=" + std::to_string(6 + 230001), lines[1]);
    EXPECT_EQ(0u, lines.back().find("end time="));
    m_fake.clearFaults();
    expectAgentTagsUntouched(m_fake, model);
}

TEST_F(JvmtiExtendedHeapTest, TextsOfTheVmReachTheCollectorAsStandardUtf8) {
    // Modified UTF-8: U+1F600 as its two surrogate halves.
    const std::string smile = "\xed\xa0\xbd\xed\xb8\x80";
    // U+1F600 splits into the halves D83D and DE00, three bytes each in modified UTF-8. Standard
    // UTF-8 has one sequence of four bytes, f0 9f 98 80, and that is what the records must
    // contain. No Model is used, so this class is the first in the list and gets id 1.
    jclass klass = m_fake.addClass("Lcom/example/Gr" + smile + ";");
    m_fake.addField(klass, "sm" + smile, "Lcom/example/Gr" + smile + ";", 0x0001);
    m_fake.addRoot(JVMTI_HEAP_ROOT_SYSTEM_CLASS, klass);
    const std::vector<std::string> lines = dump(false, false).lines();
    EXPECT_NE(lines.end(),
              std::find(lines.begin(), lines.end(),
                        "class id=1 loader=0 interface=0 signature=Lcom/example/Gr\xf0\x9f\x98\x80;"));
    EXPECT_NE(
        lines.end(),
        std::find(lines.begin(), lines.end(),
                  "field class=1 index=0 name=sm\xf0\x9f\x98\x80 signature=Lcom/example/Gr\xf0\x9f\x98\x80; "
                  "generic=- modifiers=1"));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiExtendedHeapTest, WithoutStringsAndFieldsOrOnJvmti10OnlyTheGraphIsSent) {
    Model model(m_fake);
    const DumpStream without = dump(false, false);
    // Code 33 is a string value and code 34 a primitive field value.
    EXPECT_EQ(0u, without.count(33));
    EXPECT_EQ(0u, without.count(34));
    EXPECT_EQ(6u, without.count(10));
    EXPECT_EQ(4u, without.count(11));
    // Major version 1, minor version 0. From here on the fake presents itself as a VM without the
    // newer heap functions.
    m_fake.setVersion(JVMTI_VERSION_INTERFACE_JVMTI | (1 << 16));
    // The first dump has already called FollowReferences, so the counters must start again for the
    // checks below to speak of the second dump alone.
    m_fake.resetCalls();
    // Strings and field values are requested, yet none are expected: on this version the older
    // walk delivers only the graph. Object, reference and root counts stay the same as with the
    // newer functions.
    const DumpStream old = dump(true, true);
    EXPECT_EQ(0u, old.count(33));
    EXPECT_EQ(0u, old.count(34));
    EXPECT_EQ(6u, old.count(10));
    EXPECT_EQ(4u, old.count(11));
    // Code 35 is a root (the JNI global and the thread), code 36 a stack root.
    EXPECT_EQ(2u, old.count(35));
    EXPECT_EQ(1u, old.count(36));
    EXPECT_EQ(0, m_fake.calls("FollowReferences"));
    EXPECT_EQ(1, m_fake.calls("IterateOverReachableObjects"));
    expectAgentTagsUntouched(m_fake, model);
}

TEST_F(JvmtiExtendedHeapTest, AClassThatCannotBeTaggedIsLeftOutAndItsIdGoesToTheNext) {
    Model model(m_fake);
    // Node would have been class 3. Shape takes that id instead, while the loader keeps 8, the id
    // it has when all seven classes are tagged. The two objects the warning counts are a and b.
    m_fake.failFor("SetTag", model.node, JVMTI_ERROR_INVALID_CLASS);
    std::string log;
    DumpStream stream;
    log = logged([&] { stream = dump(false, false); });
    const std::vector<std::string> lines = stream.lines();
    // Both conditions are needed, because the signature of Node can also occur in a field record,
    // as the type of next.
    EXPECT_EQ(0u, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("signature=Lcom/example/Node;") != std::string::npos &&
                         l.find("class id=") == 0;
              }));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     "class id=3 loader=8 interface=1 signature=Lcom/example/Shape;"));
    // Objects of the untagged class carry no record; the warning counts them.
    EXPECT_NE(std::string::npos,
              log.find("JvmtiExtendedHeap::tagObject(): the class is not tagged for 2 objects!"))
        << log;
    EXPECT_NE(std::string::npos, log.find("JvmtiExtendedHeap::HeapDump(): loaded classes tag"));
    expectAgentTagsUntouched(m_fake, model);
}

TEST_F(JvmtiExtendedHeapTest, EveryStopSendsItsAbortReasonAndDisposesOfTheTags) {
    struct Case {
        const char* name;
        std::function<void(FakeJvmti&, JvmtiExtendedHeap&)> arrange;
        // Value expected both from getAbortReason() and in the abort record: 1 for a failed step,
        // 2 for memory or spool space running out, 3 for too many objects.
        int reason;
    };
    // Each case disturbs a different stage, from opening the environment to the walk. The limits
    // are set just below what the Model needs: it has 13 ids, so an object limit of 12 is one
    // short.
    const std::vector<Case> cases = {
        // (the heap below gets an opener that has none)
        {"no environment for the tags", [](FakeJvmti&, JvmtiExtendedHeap&) {}, 1},
        {"the tags' environment cannot tag objects",
         [](FakeJvmti& f, JvmtiExtendedHeap&) { f.fail("AddCapabilities", JVMTI_ERROR_NOT_AVAILABLE); }, 1},
        {"more objects than ids", [](FakeJvmti&, JvmtiExtendedHeap& h) { h.setObjectLimit(12); }, 3},
        {"not enough memory for the tag map",
         [](FakeJvmti&, JvmtiExtendedHeap& h) {
             // Room for exactly 13 entries is still refused for 13 ids, so the check demands more
             // than the bare size of the entries.
             h.setAvailableMemoryProbe([] { return int64_t{13} * JvmtiExtendedHeap::kTagEntryBytes; });
         },
         2},
        {"no loaded classes",
         [](FakeJvmti& f, JvmtiExtendedHeap&) { f.fail("GetLoadedClasses", JVMTI_ERROR_INTERNAL); }, 1},
        {"the walk fails",
         [](FakeJvmti& f, JvmtiExtendedHeap&) { f.fail("FollowReferences", JVMTI_ERROR_INTERNAL); }, 1},
        {"the spool runs full",
         [](FakeJvmti&, JvmtiExtendedHeap& h) {
             // With 100 bytes in memory and no file to overflow into, the records of even this
             // small heap do not fit.
             technology::shared::heap::HeapDumpSpool::Limits tiny;
             tiny.m_memoryBytes = 100;
             tiny.m_fileBytes = 0;
             h.setSpoolLimits(tiny);
         },
         2},
        {"an exception leaves the walk",
         [](FakeJvmti& f, JvmtiExtendedHeap&) {
             // The exception must not escape HeapDump. It is caught and logged, and the dump ends
             // like any other failed step, with reason 1.
             f.onCall("GetClassFields", [](const void*) { throw std::runtime_error("broken model"); });
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake for each case, since faults and hooks stay set and would otherwise reach into the
        // next case.
        FakeJvmti fake;
        // Must come before arrange: the case that makes AddCapabilities fail is meant for the
        // dump's environment, not for this call.
        holdTagging(fake);
        Model model(fake);
        std::string log;
        {
            // The opener is a constructor argument, which arrange gets too late to change, so this
            // case is recognised by its name. Whoever renames it in the table has to rename it
            // here; the same goes for the log checks below.
            const bool noOpener = std::string(c.name) == "no environment for the tags";
            JvmtiExtendedHeap heap(
                m_agent.get(), nullptr, fake.env(),
                noOpener ? JvmtiExtendedHeap::EnvironmentOpener([]() -> jvmtiEnv* { return nullptr; })
                         : openerOf(fake));
            heap.setAvailableMemoryProbe([] { return int64_t{1} << 40; });
            // Runs after the default probe is set, so that the memory case can replace it.
            c.arrange(fake, heap);
            log = logged([&] { heap.HeapDump(false, true, true); });
            EXPECT_EQ(c.reason, heap.getAbortReason());
        }
        const std::vector<std::string> lines = nextDump().lines();
        // Only the start and the abort arrive, even when the stop comes late in the walk: records
        // collected until then sit in the spools and are dropped.
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(0u, lines[0].find("start kind=34"));
        EXPECT_EQ("abort code=" + std::to_string(c.reason), lines[1]);
        fake.clearFaults();
        expectAgentTagsUntouched(fake, model);
        EXPECT_EQ(0u, fake.liveAllocations());
        if (std::string(c.name) == "an exception leaves the walk") {
            EXPECT_NE(std::string::npos,
                      log.find("Caught exception at src/technology/java/jvmti/heap/JvmtiExtendedHeap:"));
        }
        if (std::string(c.name) == "no environment for the tags") {
            EXPECT_NE(std::string::npos,
                      log.find("JvmtiExtendedHeap::HeapDump(): no JVMTI environment for the dump's tags"));
        }
        if (std::string(c.name) == "more objects than ids") {
            EXPECT_NE(std::string::npos, log.find("Heap contains too many objects. Maximum number of allowed "
                                                  "objects: 12. Dump aborted."));
        }
        if (std::string(c.name) == "not enough memory for the tag map") {
            EXPECT_NE(
                std::string::npos,
                log.find("not enough native memory while iterating over heap, aborting dump to prevent OOM"));
        }
    }
}

TEST_F(JvmtiExtendedHeapTest, ACollectorThatLeftDuringTheWalkEndsTheDumpWithNothingTagged) {
    Model model(m_fake);
    std::shared_ptr<testsupport::CollectorChannel> channel;
    // By closing the channel and waiting for it inside the walk, the hook makes sure the Collector
    // is gone before the first spooled record is written. No timing is involved.
    m_fake.onCall("FollowReferences", [&](const void*) {
        channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump);
        channel->close();
        ASSERT_TRUE(channel->waitForClosed());
    });
    // Enough records that the stream reaches the socket after the Collector has gone.
    for (int i = 0; i < 300000; ++i) {
        // Each pass adds both an object record and a root record.
        m_fake.addRoot(JVMTI_HEAP_ROOT_JNI_GLOBAL, m_fake.addObject(model.node, 24));
    }
    std::string log;
    {
        JvmtiExtendedHeap heap(m_agent.get(), nullptr, m_fake.env(), openerOf(m_fake));
        heap.setAvailableMemoryProbe([] { return int64_t{1} << 40; });
        log = logged([&] { heap.HeapDump(false, false, false); });
        // The stream is cut off, so there is no abort record to read; the reason is taken from the
        // object itself.
        EXPECT_EQ(JvmtiExtendedHeap::kAbortFailed, heap.getAbortReason());
    }
    EXPECT_NE(std::string::npos,
              log.find("JvmtiExtendedHeap::HeapDump(): Sending the dump to the server failed"));
    expectAgentTagsUntouched(m_fake, model);
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

TEST_F(JvmtiExtendedHeapTest, WithoutJvmtiTheCollectorGetsOnlyAbortFive) {
    int opened = 0;
    // The third argument is the missing JVMTI environment. The opener could still deliver one, and
    // the counter shows that it is not asked.
    JvmtiExtendedHeap heap(m_agent.get(), nullptr, nullptr, [&] {
        ++opened;
        return m_fake.newEnvironment();
    });
    const std::string log = logged([&] { heap.HeapDump(true, true, true); });
    // Unlike the other aborts, this one has no start record before it.
    EXPECT_EQ(std::vector<std::string>{"abort code=5"}, nextDump().lines());
    EXPECT_EQ(0, opened);
    EXPECT_NE(std::string::npos,
              log.find("JvmtiExtendedHeap::HeapDump(): Could not get Memory Dump. JVMTI pointer is NULL"));
}

TEST_F(JvmtiExtendedHeapTest, WithoutDumpDataOnlyTheControlRecordsAreSent) {
    Model model(m_fake);
    m_agent->getConfiguration()->getDebugFlags()->debugNoMemDumpDataNative.set(true);
    const std::vector<std::string> lines = dump().lines();
    ASSERT_EQ(3u, lines.size());
    // The object pass still runs and its count is sent; only the class, object, root and reference
    // records are held back.
    EXPECT_EQ("statistics objects=6", lines[1]);
    EXPECT_EQ(0u, lines[2].find("end time="));
    expectAgentTagsUntouched(m_fake, model);
}

TEST_F(JvmtiExtendedHeapTest, TheAgentsOwnTagsAreNeitherTakenForDumpIdsNorChanged) {
    Model model(m_fake);
    // A tag of the agent's environment whose second field looks like a dump id.
    const jlong agentTag =
        technology::java::jvmti::withTagSecondField(technology::java::jvmti::kTagClassFlag | 3, 12345);
    m_fake.object(model.b).tag = agentTag;
    const std::vector<std::string> lines = dump(false, false).lines();
    // The object b keeps id 10, as in a dump without this tag. Had the dump read the agent's tag,
    // 12345 would have shown up as an id.
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "object class=3 id=10 size=24"));
    EXPECT_EQ(agentTag, m_fake.object(model.b).tag);
    EXPECT_EQ(12345, getTagSecondField(m_fake.object(model.b).tag));
    // expectAgentTagsUntouched() does not fit here, as it expects the tag of b to be zero.
    EXPECT_EQ(0u, m_fake.openEnvironments());
}

TEST_F(JvmtiExtendedHeapTest, AGarbageCollectionRunsFirstWhenAsked) {
    Model model(m_fake);
    jobject garbage = m_fake.addObject(model.node, 24);
    // The object also has a root, so it would be counted if the collection did not remove it
    // first: 14 ids and 7 object records instead of 13 and 6.
    m_fake.object(garbage).garbage = true;
    m_fake.addRoot(JVMTI_HEAP_ROOT_OTHER, garbage);
    JvmtiExtendedHeap heap(m_agent.get(), nullptr, m_fake.env(), openerOf(m_fake));
    heap.setAvailableMemoryProbe([] { return int64_t{1} << 40; });
    heap.HeapDump(true, false, false);
    EXPECT_EQ(1, m_fake.calls("ForceGarbageCollection"));
    EXPECT_EQ(13, heap.getObjectCount());
    EXPECT_EQ(6u, nextDump().count(10));
}

TEST_F(JvmtiExtendedHeapTest, WireKindsMapAsTheCollectorReadsThem) {
    struct Row {
        int (*map)(jint);
        jint in;
        int out;
    };
    // The rows test the edges of each range, where a value outside gives the fallback. Object
    // reference kinds 1 to 9 stay as they are. Among heap reference kinds 10 becomes 16, and 21 to
    // 27 move down by 4, so 27 gives 23; the gap at 11 and the end at 28 give 0. Root kinds 1 to 7
    // get 0x20 added, and others become plain 0x20. Primitive types are given by their signature
    // letter, and 'L' is none.
    const std::vector<Row> rows = {
        {&JvmtiExtendedHeap::mapObjectReferenceKind, 1, 1},
        {&JvmtiExtendedHeap::mapObjectReferenceKind, 9, 9},
        {&JvmtiExtendedHeap::mapObjectReferenceKind, 10, 0},
        {&JvmtiExtendedHeap::mapObjectReferenceKind, 0, 0},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 2, 2},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 10, 16},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 21, 17},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 27, 23},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 11, 0},
        {&JvmtiExtendedHeap::mapHeapReferenceKind, 28, 0},
        {&JvmtiExtendedHeap::mapRootKind, 1, 0x21},
        {&JvmtiExtendedHeap::mapRootKind, 7, 0x27},
        {&JvmtiExtendedHeap::mapRootKind, 8, 0x20},
        {&JvmtiExtendedHeap::mapRootKind, -1, 0x20},
        {&JvmtiExtendedHeap::mapPrimitiveValueType, 'Z', 1},
        {&JvmtiExtendedHeap::mapPrimitiveValueType, 'D', 8},
        {&JvmtiExtendedHeap::mapPrimitiveValueType, 'J', 6},
        {&JvmtiExtendedHeap::mapPrimitiveValueType, 'L', 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.out, row.map(row.in)) << row.in;
    }
    // A union of which each step sets one member, leaving other bytes undefined or old, so the
    // result is right only if it is read through the member of the given type. A byte keeps its
    // sign (-2), a char is unsigned (0xffff stays 65535), and a float gives its bit pattern (1.5f
    // is 0x3fc00000).
    jvalue value;
    value.b = -2;
    EXPECT_EQ(-2, JvmtiExtendedHeap::primitiveValueBits(value, JVMTI_PRIMITIVE_TYPE_BYTE));
    value.c = 0xffff;
    EXPECT_EQ(0xffff, JvmtiExtendedHeap::primitiveValueBits(value, JVMTI_PRIMITIVE_TYPE_CHAR));
    value.f = 1.5f;
    EXPECT_EQ(0x3fc00000, JvmtiExtendedHeap::primitiveValueBits(value, JVMTI_PRIMITIVE_TYPE_FLOAT));
}

TEST_F(JvmtiExtendedHeapTest, AFrameIsDescribedThroughItsMethodAndClass) {
    jclass klass = m_fake.addClass("Lcom/example/Shop;");
    m_fake.object(klass).sourceFile = "Shop.java";
    jmethodID method = m_fake.addMethod(klass, "checkout", "()V");
    technology::java::JavaStackFrame frame;
    // Method and line are all the frame provides; class, method name and source file have to be
    // looked up through JVMTI.
    frame.m_method = method;
    frame.m_line = 17;
    technology::java::JavaStackFrameTexts texts;
    JvmtiExtendedHeap::parseFrameJVMTI(*m_agent, m_fake.env(), nullptr, frame, texts);
    EXPECT_EQ("Lcom/example/Shop;", std::string(texts.m_className.c_str()));
    EXPECT_EQ("checkout", std::string(texts.m_methodName.c_str()));
    EXPECT_EQ("Shop.java", std::string(texts.m_sourceFile.c_str()));
    EXPECT_EQ("17", std::string(texts.m_line.c_str()));
    // Failures keep the texts they would have set; no JVMTI string is left behind.
    m_fake.fail("GetSourceFileName", JVMTI_ERROR_ABSENT_INFORMATION);
    // The two failures are treated differently: missing source information is normal for a class
    // and is not logged, while a failed signature is.
    m_fake.fail("GetClassSignature", JVMTI_ERROR_INVALID_CLASS);
    // A fresh object, so that the "---" below is the default text and not something left from the
    // first call.
    technology::java::JavaStackFrameTexts partial;
    const std::string log =
        logged([&] { JvmtiExtendedHeap::parseFrameJVMTI(*m_agent, m_fake.env(), nullptr, frame, partial); });
    EXPECT_EQ("---", std::string(partial.m_sourceFile.c_str()));
    EXPECT_EQ("---", std::string(partial.m_className.c_str()));
    EXPECT_EQ(std::string::npos, log.find("Error during GetSourceFileName"));
    EXPECT_NE(std::string::npos, log.find("Error during GetClassSignature"));
    EXPECT_EQ(0u, m_fake.liveAllocations());
}

}  // namespace
