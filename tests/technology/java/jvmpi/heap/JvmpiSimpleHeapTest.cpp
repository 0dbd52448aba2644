// The simple JVMPI memory dump (a histogram per class) against the fake JVMPI VM (no JVM) and the fake
// Collector.

#include "technology/java/jvmpi/heap/JvmpiSimpleHeap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../JvmpiTestSupport.h"
#include "agent/Client.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

using jvmpitest::JvmpiWorld;
using technology::java::jvmpi::heap::JvmpiSimpleHeap;
using testsupport::FakeJvmpiVm;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

const std::string kEnd = "end time=T max=0 total=0 free=0 process=P";

FakeJvmpiVm::ClassSpec classSpec(const std::string& name) {
    FakeJvmpiVm::ClassSpec spec;
    spec.name = name;
    return spec;
}

class JvmpiSimpleHeapTest : public ::testing::Test {
protected:
    // The dump of the VM's heap as the memory dump operation runs it; the lines the Collector got.
    std::vector<std::string> dump(std::vector<configtest::Entry>* entries = nullptr, size_t nth = 0) {
        JvmpiSimpleHeap heap(&m_world.agent(), nullptr, m_world.jvmpi());
        const auto logged = jvmpitest::logged(m_world.agent(), [&] { EXPECT_TRUE(m_world.runHeapDump(heap)); });
        if (entries != nullptr) {
            *entries = logged;
        }
        return m_world.dumpLines(agent::Client::kHeapDump, nth);
    }

    JvmpiWorld m_world;
};

// Primitive arrays in their fixed order (kinds without arrays left out), then the classes of the objects and
// of the object arrays in the order the dump met them; class objects (whose class the VM does not give) are
// passed over. The other threads are suspended while the heap is walked.
TEST_F(JvmpiSimpleHeapTest, TheHistogramCountsEveryObjectUnderItsClass) {
    FakeJvmpiVm& vm = m_world.vm();
    const jobjectID node = vm.addClass(classSpec("com/acme/Node"));
    const jobjectID text = vm.addClass(classSpec("java/lang/String"));
    vm.addPrimitiveArray(JVMPI_INT, 5, 36);
    vm.addInstance(node, 24);
    vm.addObjectArray(node, {}, node, 16);
    vm.addInstance(text, 40);
    vm.addPrimitiveArray(JVMPI_CHAR, 3, 22);
    vm.addInstance(node, 32);
    vm.addPrimitiveArray(JVMPI_INT, 1, 20);
    vm.addPrimitiveArray(JVMPI_LONG, 0, 16);
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    bool suspendedWhileWalked = true;
    vm.setRequestObserver([&](jint type, void*) {
        if (type == JVMPI_EVENT_OBJECT_ALLOC) {
            suspendedWhileWalked = suspendedWhileWalked && worker.isSuspended();
        }
    });

    std::vector<configtest::Entry> entries;
    const std::vector<std::string> expected = {
        "start kind=17 time=T objects=-1",
        "histogram signature=[C size=22 count=1",
        "histogram signature=[I size=56 count=2",
        "histogram signature=[J size=16 count=1",
        "histogram signature=com/acme/Node size=56 count=2",
        "histogram signature=java/lang/String size=40 count=1",
        "histogram signature=[com/acme/Node size=16 count=1",
        kEnd,
    };
    EXPECT_EQ(expected, dump(&entries));
    vm.setRequestObserver(nullptr);
    EXPECT_TRUE(suspendedWhileWalked);
    EXPECT_EQ(1, worker.resumeCount());
    EXPECT_FALSE(worker.isSuspended());
    const auto fine = configtest::textsAt(entries, "fine");
    EXPECT_TRUE(jvmpitest::contains(fine, "JVMPISimpleHeap::HeapDump(): can not call class load event! arg is NULL"));
    EXPECT_TRUE(jvmpitest::contains(fine, "JVMPISimpleHeap::HeapDump(): class: com/acme/Node"));
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "info"), "Finished Heapwalk, begin send"));
}

// Objects of a class the VM does not describe are left out, and the class is asked for once; a level-0 record
// of an unknown type is reported and left out.
TEST_F(JvmpiSimpleHeapTest, UndescribedClassesAndUnknownRecordsAreLeftOut) {
    FakeJvmpiVm& vm = m_world.vm();
    const jobjectID unknownClass = vm.newDanglingId();
    const jobjectID node = vm.addClass(classSpec("com/acme/Node"));
    const jobjectID first = vm.addInstance(node, 24);
    vm.addInstance(unknownClass, 8);
    vm.addInstance(unknownClass, 8);
    vm.addInstance(node, 24);
    (void)first;
    std::vector<char> bytes = vm.level0Dump();
    // The class object's record (the first) becomes one of an unknown type.
    bytes[0] = '\x7f';
    vm.setHeapDumpBytes(bytes);
    vm.clearRequests();

    std::vector<configtest::Entry> entries;
    EXPECT_EQ(std::vector<std::string>(
                  {"start kind=17 time=T objects=-1", "histogram signature=com/acme/Node size=48 count=2", kEnd}),
              dump(&entries));
    size_t unknownClassLoads = 0;
    for (const auto& request : vm.requests()) {
        unknownClassLoads += request.eventType == JVMPI_EVENT_CLASS_LOAD && request.arg == unknownClass ? 1 : 0;
    }
    EXPECT_EQ(1u, unknownClassLoads);
    EXPECT_TRUE(jvmpitest::contains(configtest::textsAt(entries, "warning"),
                                    "JVMPISimpleHeap::HeapDump(): Unknown type 127"));
}

TEST_F(JvmpiSimpleHeapTest, AnEmptyHeapSendsItsStartAndEnd) {
    EXPECT_EQ(std::vector<std::string>({"start kind=17 time=T objects=-1", kEnd}), dump());
}

}  // namespace
