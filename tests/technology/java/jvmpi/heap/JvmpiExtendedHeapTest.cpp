// The extended JVMPI memory dump against the fake JVMPI VM (no JVM) and the fake Collector: the records of a
// model heap, elements that fail, unusable dumps and malformed object records, a Collector that goes away
// mid-dump, and the threads suspended meanwhile.

#include "technology/java/jvmpi/heap/JvmpiExtendedHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../JvmpiTestSupport.h"
#include "agent/Client.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/heap/JvmpiHeap.h"

using jvmpitest::JvmpiWorld;
using technology::java::jvmpi::heap::JvmpiExtendedHeap;
using technology::java::jvmpi::heap::JvmpiHeap;
using testsupport::FakeJvmpiVm;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

constexpr size_t kIdSize = sizeof(jobjectID);
const std::string kEnd = "end time=T max=0 total=0 free=0 process=P";

bool runDump(JvmpiWorld& world, JvmpiHeap& heap) {
    return world.runHeapDump(heap);
}

std::vector<std::string> dumpLines(JvmpiWorld& world, size_t nth = 0) {
    return world.dumpLines(agent::Client::kHeapDump, nth);
}

// A level-0 dump answer of the test's bytes (null pointers for none) and level.
FakeJvmpiVm::RequestScript heapDumpAnswer(FakeJvmpiVm& vm, const std::vector<char>* bytes, jint level = 0) {
    return [&vm, bytes, level](jint, void*) {
        JVMPI_Event event{};
        event.eventType = JVMPI_EVENT_HEAP_DUMP;
        event.u.heapDump.dumpLevel = level;
        if (bytes != nullptr) {
            event.u.heapDump.begin = const_cast<char*>(bytes->data());
            event.u.heapDump.end = event.u.heapDump.begin + bytes->size();
        }
        vm.deliverAnswer(event);
        return JVMPI_SUCCESS;
    };
}

// Positions of objects in the sorted level-0 dump, from 1 (worked out here, not by the agent).
class Positions {
public:
    explicit Positions(const std::vector<char>& level0) {
        for (size_t at = 0; at + 1 + kIdSize <= level0.size(); at += 1 + kIdSize) {
            uintptr_t id = 0;
            std::memcpy(&id, level0.data() + at + 1, kIdSize);
            m_ids.push_back(id);
        }
        std::sort(m_ids.begin(), m_ids.end());
    }
    std::string of(jobjectID id) const {
        auto found = std::lower_bound(m_ids.begin(), m_ids.end(), reinterpret_cast<uintptr_t>(id));
        return found != m_ids.end() && *found == reinterpret_cast<uintptr_t>(id)
                   ? std::to_string(found - m_ids.begin() + 1)
                   : std::string("?");
    }
    size_t count() const { return m_ids.size(); }
    const std::vector<uintptr_t>& ids() const { return m_ids; }

private:
    std::vector<uintptr_t> m_ids;
};

class JvmpiExtendedHeapTest : public ::testing::Test {
protected:
    // A class hierarchy with an interface, constants and statics; two instances that refer to each other and
    // to an array of their class's array class; an int array the class refers to.
    void buildModel() {
        FakeJvmpiVm& vm = m_world.vm();
        m_objectClass = vm.addClass(classSpec("java/lang/Object"));
        m_namedClass = vm.addClass(classSpec("com/acme/Named"));
        m_arrayClass = vm.addClass(classSpec("[Lcom/acme/Node;"));
        FakeJvmpiVm::ClassSpec node = classSpec("com/acme/Node");
        node.superClass = m_objectClass;
        node.interfaces = {m_namedClass};
        node.instances = {{"next", "Lcom/acme/Node;"}, {"count", "I"}, {"flag", "Z"}, {"peer", "Ljava/lang/Object;"}};
        node.statics = {{"LIMIT", "J"}, {"ROOT", "Lcom/acme/Node;"}, {"TABLE", "[I"}};
        node.constants = {{1, JVMPI_INT}, {2, JVMPI_LONG}, {3, JVMPI_CLASS}, {4, JVMPI_CHAR}};
        m_nodeClass = vm.addClass(node);
        m_a = vm.addInstance(m_nodeClass, 24);
        m_b = vm.addInstance(m_nodeClass, 32);
        m_nodes = vm.addObjectArray(m_nodeClass, {m_a, nullptr, m_b}, m_arrayClass, 40);
        m_ints = vm.addPrimitiveArray(JVMPI_INT, 5);
        vm.setReferences(m_a, {m_b, m_nodes});
        vm.setReferences(m_b, {nullptr, m_a});
        vm.setReferences(m_nodeClass, {m_a, m_ints});
    }

    static FakeJvmpiVm::ClassSpec classSpec(const std::string& name) {
        FakeJvmpiVm::ClassSpec spec;
        spec.name = name;
        return spec;
    }

    // The records the model's objects get, by object, with their positions in the dump.
    std::map<jobjectID, std::vector<std::string>> modelRecords(const Positions& at) const {
        auto cls = [&](jobjectID id, const std::string& name) {
            return "class id=" + at.of(id) + " loader=0 interface=0 signature=" + name;
        };
        auto ref = [&](jobjectID referenced, jobjectID referrer) {
            return "reference kind=0 referenced=" + at.of(referenced) + " referrer=" + at.of(referrer) + " index=-1";
        };
        std::map<jobjectID, std::vector<std::string>> records;
        records[m_objectClass] = {cls(m_objectClass, "java/lang/Object")};
        records[m_namedClass] = {cls(m_namedClass, "com/acme/Named")};
        records[m_arrayClass] = {cls(m_arrayClass, "[Lcom/acme/Node;")};
        records[m_nodeClass] = {cls(m_nodeClass, "com/acme/Node"), ref(m_a, m_nodeClass), ref(m_ints, m_nodeClass)};
        records[m_a] = {"object class=" + at.of(m_nodeClass) + " id=" + at.of(m_a) + " size=24", ref(m_b, m_a),
                        ref(m_nodes, m_a)};
        records[m_b] = {"object class=" + at.of(m_nodeClass) + " id=" + at.of(m_b) + " size=32", ref(m_a, m_b)};
        records[m_nodes] = {cls(m_arrayClass, "[Lcom/acme/Node;"),
                            "objectArray class=" + at.of(m_arrayClass) + " id=" + at.of(m_nodes) + " size=40",
                            ref(m_a, m_nodes), ref(m_b, m_nodes)};
        records[m_ints] = {"primitiveArray id=" + at.of(m_ints) + " bytes=20 type=[I"};
        return records;
    }

    // The start record, the records of the objects in sorted order, the end record.
    static std::vector<std::string> wholeDump(const Positions& at,
                                              const std::map<jobjectID, std::vector<std::string>>& records) {
        std::vector<std::string> lines = {"start kind=18 time=T objects=" + std::to_string(at.count())};
        for (uintptr_t id : at.ids()) {
            auto found = records.find(reinterpret_cast<jobjectID>(id));
            if (found != records.end()) {
                lines.insert(lines.end(), found->second.begin(), found->second.end());
            }
        }
        lines.push_back(kEnd);
        return lines;
    }

    JvmpiWorld m_world;
    jobjectID m_objectClass = nullptr;
    jobjectID m_namedClass = nullptr;
    jobjectID m_arrayClass = nullptr;
    jobjectID m_nodeClass = nullptr;
    jobjectID m_a = nullptr;
    jobjectID m_b = nullptr;
    jobjectID m_nodes = nullptr;
    jobjectID m_ints = nullptr;
};

// Every object of the heap in ascending id order, identified by its position; classes described once; the
// other Java threads (but the collector's helper) suspended for the walk and resumed after the end record.
TEST_F(JvmpiExtendedHeapTest, TheObjectsOfTheHeapGoOutInSortedOrderByTheirPositions) {
    buildModel();
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    FakeJvmpiVm::Thread& helper = m_world.addThread("GC Helper 3", "system");
    std::atomic<int> walkedSuspended{0};
    std::atomic<int> walked{0};
    m_world.vm().setRequestObserver([&](jint type, void*) {
        if (type == JVMPI_EVENT_OBJECT_DUMP) {
            ++walked;
            walkedSuspended += worker.isSuspended() && !helper.isSuspended() ? 1 : 0;
        }
    });
    const Positions at(m_world.vm().level0Dump());
    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    std::vector<configtest::Entry> entries;
    entries = jvmpitest::logged(m_world.agent(), [&] { EXPECT_TRUE(runDump(m_world, heap)); });
    m_world.vm().setRequestObserver(nullptr);

    EXPECT_EQ(wholeDump(at, modelRecords(at)), dumpLines(m_world));
    EXPECT_EQ(0, heap.getFailedElements());
    EXPECT_GT(walked.load(), 0);
    EXPECT_EQ(walked.load(), walkedSuspended.load());
    EXPECT_FALSE(worker.isSuspended());
    EXPECT_EQ(1, worker.resumeCount());
    EXPECT_EQ(0, helper.suspendCount());
    const auto info = configtest::textsAt(entries, "info");
    EXPECT_TRUE(jvmpitest::contains(info, "Sort heap dump"));
    EXPECT_TRUE(jvmpitest::contains(info, "Finished Heapdump"));
    size_t classLoads = 0;
    for (const auto& request : m_world.vm().requests()) {
        classLoads += request.eventType == JVMPI_EVENT_CLASS_LOAD ? 1 : 0;
    }
    EXPECT_EQ(4u, classLoads) << "every class of the heap once";
    EXPECT_EQ(0, m_world.vm().gcUnbalancedEnables());
}

// A reference to an object outside the dump fails its element and is counted; the element's other references
// and every other element still go out.
TEST_F(JvmpiExtendedHeapTest, AReferentMissingFromTheDumpIsCountedAndTheRestIsSent) {
    buildModel();
    const jobjectID gone = m_world.vm().newDanglingId();
    m_world.vm().setReferences(m_a, {gone, m_nodes});
    const Positions at(m_world.vm().level0Dump());
    auto records = modelRecords(at);
    records[m_a] = {records[m_a][0], records[m_a][2]};

    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
    EXPECT_EQ(wholeDump(at, records), dumpLines(m_world));
    EXPECT_EQ(1, heap.getFailedElements());
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"),
                                    "Received heap dump is incomplete: failed to dereference 1 elements!"));
}

// Object dumps the VM refuses leave their elements undescribed: counted, the dump still ends normally.
TEST_F(JvmpiExtendedHeapTest, RefusedObjectDumpsAreCountedAsFailedElements) {
    buildModel();
    m_world.vm().setRequestMode(JVMPI_EVENT_OBJECT_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    const Positions at(m_world.vm().level0Dump());
    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    runDump(m_world, heap);
    EXPECT_EQ(wholeDump(at, {}), dumpLines(m_world));
    EXPECT_EQ(static_cast<int64_t>(at.count()), heap.getFailedElements());
}

TEST_F(JvmpiExtendedHeapTest, AnEmptyDumpHasItsStartAndEndOnly) {
    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    EXPECT_TRUE(runDump(m_world, heap));
    EXPECT_EQ(std::vector<std::string>({"start kind=18 time=T objects=0", kEnd}), dumpLines(m_world));
}

// A record of id 0 is logged and passed over; it still counts in the record count and the positions.
TEST_F(JvmpiExtendedHeapTest, ARecordOfIdZeroIsLoggedAndPassedOver) {
    const jobjectID ints = m_world.vm().addPrimitiveArray(JVMPI_BYTE, 3);
    std::vector<char> bytes(1 + kIdSize, '\0');
    const std::vector<char> model = m_world.vm().level0Dump();
    bytes.insert(bytes.end(), model.begin(), model.end());
    m_world.vm().setHeapDumpBytes(bytes);
    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
    EXPECT_EQ(std::vector<std::string>({"start kind=18 time=T objects=2", "primitiveArray id=2 bytes=3 type=[B", kEnd}),
              dumpLines(m_world));
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "fine"),
                                    "JvmpiExtendedHeap::HeapDump(): Memory Dump object is NULL"));
    (void)ints;
}

// Dumps that cannot be used end in an abort with reason 5 on a channel of its own, or, when no dump reached
// the heap at all, in nothing the heap sends (the memory dump operation then aborts with reason 6).
TEST_F(JvmpiExtendedHeapTest, UnusableDumpsAreAbortedWithReasonFive) {
    struct Case {
        const char* name;
        bool nullBegin;
        jint level;
        bool nullInterface;
        const char* warning;
        bool received;
    };
    const Case cases[] = {
        {"null begin", true, 0, false, "JvmpiExtendedHeap::HeapDump(): Could not get Memory Dump. begin pointer is NULL",
         true},
        {"null interface", false, 0, true,
         "JvmpiExtendedHeap::HeapDump(): Could not get Memory Dump. JVMPI pointer is NULL", true},
        {"level 1", false, 1, false, nullptr, false},
    };
    const std::vector<char> bytes = m_world.vm().level0Dump();
    size_t aborts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_world.vm().setRequestScript(JVMPI_EVENT_HEAP_DUMP,
                                      heapDumpAnswer(m_world.vm(), c.nullBegin ? nullptr : &bytes, c.level));
        JvmpiExtendedHeap heap(&m_world.agent(), nullptr, c.nullInterface ? nullptr : m_world.jvmpi());
        const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
        EXPECT_EQ(c.received, heap.hasReceivedDump());
        if (c.warning != nullptr) {
            EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"), c.warning));
            EXPECT_EQ(std::vector<std::string>({"abort code=5"}), dumpLines(m_world, aborts++));
        } else {
            EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "finest"),
                                            "Event_HeapDump: wrong heap dump format!"));
        }
    }
    EXPECT_EQ(aborts, m_world.channelsOfType(agent::Client::kHeapDump));
}

// Object records whose bytes do not fit what they say end the dump with an abort (reason 5) at the record,
// after the records before it; nothing is read outside a record (the sanitizer builds check). Faults that
// touch a field the walk does not use leave the dump whole.
TEST_F(JvmpiExtendedHeapTest, MalformedObjectRecordsEndTheDumpWithAnAbort) {
    using Fault = FakeJvmpiVm::DumpFault;
    enum Target { kClass, kInstance, kArray, kPrimitives };
    struct Case {
        const char* name;
        Target target;
        Fault fault;
        bool aborts;
    };
    const Case cases[] = {
        {"class truncated", kClass, Fault::kTruncated, true},
        {"class of unknown type", kClass, Fault::kUnknownType, true},
        {"class with an unknown constant", kClass, Fault::kUnknownConstant, true},
        {"class with a huge instance size", kClass, Fault::kHugeCount, false},
        {"instance truncated", kInstance, Fault::kTruncated, true},
        {"instance of unknown type", kInstance, Fault::kUnknownType, true},
        {"instance with a huge byte count", kInstance, Fault::kHugeCount, true},
        {"instance with a negative byte count", kInstance, Fault::kNegativeCount, true},
        {"array truncated", kArray, Fault::kTruncated, true},
        {"array with a huge count", kArray, Fault::kHugeCount, true},
        {"array with a negative count", kArray, Fault::kNegativeCount, true},
        {"primitives truncated", kPrimitives, Fault::kTruncated, true},
        {"primitives with a huge count", kPrimitives, Fault::kHugeCount, true},
        {"primitives with a negative count", kPrimitives, Fault::kNegativeCount, true},
        {"primitives of unknown type", kPrimitives, Fault::kUnknownType, true},
    };
    buildModel();
    const Positions at(m_world.vm().level0Dump());
    const auto records = modelRecords(at);
    size_t dumps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const jobjectID target = c.target == kClass      ? m_nodeClass
                                 : c.target == kInstance ? m_a
                                 : c.target == kArray    ? m_nodes
                                                         : m_ints;
        m_world.vm().setObjectDumpBytes(target, m_world.vm().malformedObjectDump(target, c.fault));
        JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
        const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
        m_world.vm().setObjectDumpBytes(target, std::nullopt);
        const std::vector<std::string> lines = dumpLines(m_world, dumps++);
        if (!c.aborts) {
            EXPECT_EQ(wholeDump(at, records), lines);
            continue;
        }
        // The records of the objects before the target (a class record may have gone out for it), then the
        // abort.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ("abort code=5", lines.back());
        const std::vector<std::string> whole = wholeDump(at, records);
        const std::vector<std::string>& own = records.at(target);
        const auto targetAt = std::search(whole.begin(), whole.end(), own.begin(), own.end());
        ASSERT_NE(whole.end(), targetAt);
        const auto sent = static_cast<size_t>(targetAt - whole.begin());
        ASSERT_GE(lines.size(), sent + 1);
        EXPECT_EQ(std::vector<std::string>(whole.begin(), targetAt),
                  std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(sent)));
        EXPECT_LE(lines.size(), sent + 2);
        EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"),
                                        "JvmpiExtendedHeap::HeapDump(): error during iteration of heap! error: 4"));
    }
}

// Bytes after the last whole record of the level-0 dump are reported and left out; a cut record is not read.
TEST_F(JvmpiExtendedHeapTest, ALevelZeroDumpWithBytesLeftOverIsReadUpToItsLastWholeRecord) {
    struct Case {
        const char* name;
        FakeJvmpiVm::DumpFault fault;
        size_t records;
    };
    m_world.vm().addPrimitiveArray(JVMPI_INT, 1);
    m_world.vm().addPrimitiveArray(JVMPI_LONG, 2);
    const Case cases[] = {
        {"trailing bytes", FakeJvmpiVm::DumpFault::kTrailingBytes, 2},
        {"last record cut", FakeJvmpiVm::DumpFault::kTruncated, 1},
    };
    size_t dumps = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_world.vm().setHeapDumpBytes(m_world.vm().malformedLevel0Dump(c.fault));
        JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
        const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
        const std::vector<std::string> lines = dumpLines(m_world, dumps++);
        ASSERT_EQ(c.records + 2, lines.size());
        EXPECT_EQ("start kind=18 time=T objects=" + std::to_string(c.records), lines.front());
        EXPECT_EQ(kEnd, lines.back());
        const auto warnings = configtest::textsAt(entries, "warning");
        EXPECT_EQ(1, std::count_if(warnings.begin(), warnings.end(), [](const std::string& text) {
                      return text.find("bytes after the last of") != std::string::npos;
                  }));
    }
}

// The Collector closes the channel in the middle of a large dump: the walk ends at the first record that can
// no longer be written, with the abort it can still try, and the dumping thread is free again.
TEST_F(JvmpiExtendedHeapTest, ACollectorThatClosesMidDumpEndsTheWalk) {
    FakeJvmpiVm& vm = m_world.vm();
    FakeJvmpiVm::ClassSpec item = classSpec("com/acme/Item");
    item.instances = {{"next", "Lcom/acme/Item;"}, {"other", "Lcom/acme/Item;"}};
    const jobjectID itemClass = vm.addClass(item);
    constexpr int kItems = 6000;
    std::vector<jobjectID> items;
    for (int i = 0; i < kItems; ++i) {
        items.push_back(vm.addInstance(itemClass, 16));
    }
    for (int i = 0; i < kItems; ++i) {
        vm.setReferences(items[static_cast<size_t>(i)], {items[static_cast<size_t>((i + 1) % kItems)],
                                                         items[static_cast<size_t>((i + 7) % kItems)]});
    }
    std::atomic<int> walked{0};
    vm.setRequestObserver([&](jint type, void*) {
        if (type == JVMPI_EVENT_OBJECT_DUMP && ++walked == 100) {
            auto channel = m_world.collector().waitForChannelOfType(agent::Client::kHeapDump, 0);
            ASSERT_NE(nullptr, channel);
            channel->close();
            ASSERT_TRUE(channel->waitForClosed());
        }
    });
    JvmpiExtendedHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
    const auto entries = jvmpitest::logged(m_world.agent(), [&] { runDump(m_world, heap); });
    vm.setRequestObserver(nullptr);
    EXPECT_LT(walked.load(), kItems * 2) << "the walk stopped before its end";
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"),
                                    "JvmpiExtendedHeap::HeapDump(): error during iteration of heap! error: 2"));
    EXPECT_EQ(nullptr, heap.getClient());
}

}  // namespace
