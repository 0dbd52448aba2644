// The fake JVMPI virtual machine of the tests: what later tests of the JVMPI agent rely on.
#include "support/FakeJvmpiVm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/Exceptions.h"
#include "util/Stream.h"

using testsupport::FakeJvmpiVm;

namespace {

// JVMPI takes a bare function pointer as its callback, and such a pointer cannot carry a test's
// local state. SetUp therefore installs notifyEvent in the interface, and notifyEvent passes each
// event on to the closure a test has put here. While it is empty, events are dropped. Being
// global, it outlives the test body, so TearDown has to clear it.
std::function<void(JVMPI_Event*)> g_handler;

void notifyEvent(JVMPI_Event* event) {
    // Calling an empty std::function throws std::bad_function_call, and only the event test sets a
    // handler.
    if (g_handler) {
        g_handler(event);
    }
}

// Ids stand in the dumps as raw pointer-sized numbers; turned back into jobjectID they can be
// compared with the ids m_vm handed out.
jobjectID readObjectId(util::Stream& s) {
    return reinterpret_cast<jobjectID>(s.readId());
}

class FakeJvmpiVmTest : public ::testing::Test {
protected:
    void SetUp() override { m_vm.jvmpi()->NotifyEvent = &notifyEvent; }
    // A handler may capture locals of the test body by reference, and those are gone by now, so no
    // later event may reach it.
    void TearDown() override { g_handler = nullptr; }

    JVMPI_Interface* jvmpi() { return m_vm.jvmpi(); }

    // googletest builds a new fixture for each test, so ids, threads and counters start afresh.
    FakeJvmpiVm m_vm;
};

TEST_F(FakeJvmpiVmTest, GetEnvAnswersJvmpiAndRefusesJvmti) {
    JavaVM* vm = m_vm.javaVm();
    void* env = nullptr;
    ASSERT_EQ(JNI_OK, vm->GetEnv(&env, JVMPI_VERSION_1));
    EXPECT_EQ(jvmpi(), env);
    EXPECT_EQ(JNI_EVERSION, vm->GetEnv(&env, 0x30010000));  // JVMTI 1.0
    // env still held the interface from the first call, so null here shows that a refused GetEnv
    // overwrites the caller's pointer.
    EXPECT_EQ(nullptr, env);
    // No real virtual machine behind this one.
    EXPECT_EQ(JNI_EDETACHED, vm->GetEnv(&env, JNI_VERSION_1_4));
    JNIEnv* jni = nullptr;
    EXPECT_EQ(JNI_ERR, vm->AttachCurrentThread(reinterpret_cast<void**>(&jni), nullptr));
    m_vm.setJvmpiAvailable(false);
    EXPECT_EQ(JNI_EVERSION, vm->GetEnv(&env, JVMPI_VERSION_1));
    // Each GetEnv is recorded in call order, refused ones included; AttachCurrentThread leaves no
    // entry.
    EXPECT_EQ((std::vector<jint>{JVMPI_VERSION_1, 0x30010000, JNI_VERSION_1_4, JVMPI_VERSION_1}),
              m_vm.getEnvVersions());
    // The fixture's m_vm is still alive, and a second instance beside it is refused.
    EXPECT_THROW(FakeJvmpiVm(), std::logic_error);
}

// Builds a small heap, then reads the level-0 dump and one dump of each object kind field by
// field. The reads must follow the layout's order exactly, and the closing check that nothing
// remains catches surplus bytes.
TEST_F(FakeJvmpiVmTest, DumpBytesFollowTheDocumentedLayout) {
    FakeJvmpiVm::ClassSpec base;
    base.name = "a/Base";
    base.instances = {{"next", "La/Base;"}, {"weight", "J"}};
    const jobjectID baseClass = m_vm.addClass(base);
    FakeJvmpiVm::ClassSpec leaf;
    leaf.name = "a/Leaf";
    leaf.superClass = baseClass;
    leaf.interfaces = {baseClass};
    leaf.constants = {{3, JVMPI_LONG}};
    leaf.statics = {{"flag", "Z"}, {"root", "La/Base;"}};
    leaf.staticReferences = {baseClass};
    leaf.instances = {{"count", "I"}};
    leaf.instanceSize = 40;
    const jobjectID leafClass = m_vm.addClass(leaf);
    // An id that belongs to no object: it can be held as a reference, but it is missing from the
    // level-0 dump and its own object dump is empty.
    const jobjectID dangling = m_vm.newDanglingId();
    // The list fills reference fields only. Of the fields "count", "next" and "weight" just "next"
    // is one, so a single id is enough.
    const jobjectID object = m_vm.addInstance(leafClass, 40, {dangling});
    const jobjectID array = m_vm.addObjectArray(leafClass, {object, nullptr});
    const jobjectID chars = m_vm.addPrimitiveArray(JVMPI_CHAR, 5);

    const std::vector<char> level0 = m_vm.level0Dump();
    util::Stream heap(level0.data(), level0.data() + level0.size());
    std::vector<jobjectID> ids;
    std::vector<int> types;
    // A record is a type byte and an id. No count precedes the records, so only the remaining
    // bytes end the loop.
    while (heap.remaining() > 0) {
        types.push_back(heap.readByte());
        ids.push_back(readObjectId(heap));
    }
    EXPECT_EQ((std::vector<jobjectID>{baseClass, leafClass, object, array, chars}), ids);
    // Both classes are listed as normal objects, like the instance. JVMPI_CLASS marks the object
    // array, and a primitive array carries its element type.
    EXPECT_EQ((std::vector<int>{JVMPI_NORMAL_OBJECT, JVMPI_NORMAL_OBJECT, JVMPI_NORMAL_OBJECT, JVMPI_CLASS,
                                JVMPI_CHAR}),
              types);
    // The ids come in order of creation, which must not be ascending order, so a reader cannot get
    // by on the assumption that they are sorted.
    EXPECT_FALSE(std::is_sorted(ids.begin(), ids.end(), [](jobjectID a, jobjectID b) {
        return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }));
    if (sizeof(jobjectID) == 8) {
        // An id uses its upper half, so a reader that cuts ids to 32 bits loses something. The
        // widening to uint64_t keeps the shift by 32 defined where uintptr_t has only 32 bits, as
        // this branch is compiled there too.
        EXPECT_NE(0u, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) >> 32);
    }

    // Instance: its own field, then its super class's (a reference and a long).
    std::vector<char> bytes = m_vm.objectDump(object);
    util::Stream instance(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(JVMPI_GC_INSTANCE_DUMP, instance.readByte());
    EXPECT_EQ(object, readObjectId(instance));
    EXPECT_EQ(leafClass, readObjectId(instance));
    // The length of the field data: 4 for "count", one id for "next", 8 for "weight", which makes
    // 20 with 8-byte ids.
    EXPECT_EQ(static_cast<int32_t>(4 + sizeof(jobjectID) + 8), instance.readInt());
    instance.skipInt();
    EXPECT_EQ(dangling, readObjectId(instance));
    instance.skip(8);
    EXPECT_EQ(0, instance.remaining());

    // Class: seven ids, instance size, interfaces, constants, statics.
    bytes = m_vm.objectDump(leafClass);
    util::Stream cls(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(JVMPI_GC_CLASS_DUMP, cls.readByte());
    EXPECT_EQ(leafClass, readObjectId(cls));
    EXPECT_EQ(baseClass, readObjectId(cls));
    // Two of the seven ids are read above; the spec sets none of the other five, so they are null.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(nullptr, readObjectId(cls));
    }
    EXPECT_EQ(40, cls.readInt());
    // The interface id follows the instance size with no count before it, so a reader has to know
    // the number of interfaces from elsewhere. The constants do have a 16-bit count, here 1, and
    // then an index, a type and a value for each.
    EXPECT_EQ(baseClass, readObjectId(cls));
    EXPECT_EQ(1, cls.readShort());
    EXPECT_EQ(3, cls.readShort());
    EXPECT_EQ(JVMPI_LONG, cls.readByte());
    cls.skip(8);
    // The statics have no count either: one byte for "flag", then the id for "root".
    EXPECT_EQ(0, cls.readByte());  // the boolean
    EXPECT_EQ(baseClass, readObjectId(cls));
    EXPECT_EQ(0, cls.remaining());

    bytes = m_vm.objectDump(array);
    util::Stream objects(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(JVMPI_GC_OBJ_ARRAY_DUMP, objects.readByte());
    EXPECT_EQ(array, readObjectId(objects));
    EXPECT_EQ(2, objects.readInt());
    EXPECT_EQ(leafClass, readObjectId(objects));
    EXPECT_EQ(object, readObjectId(objects));
    // A null element keeps its place as a null id.
    EXPECT_EQ(nullptr, readObjectId(objects));
    EXPECT_EQ(0, objects.remaining());

    bytes = m_vm.objectDump(chars);
    util::Stream primitives(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(JVMPI_GC_PRIM_ARRAY_DUMP, primitives.readByte());
    EXPECT_EQ(chars, readObjectId(primitives));
    EXPECT_EQ(5, primitives.readInt());
    EXPECT_EQ(JVMPI_CHAR, primitives.readByte());
    // Five chars of 2 bytes each.
    EXPECT_EQ(10, primitives.remaining());
    EXPECT_TRUE(m_vm.objectDump(dangling).empty());
}

TEST_F(FakeJvmpiVmTest, MonitorDumpsAndTheirMalformedVariants) {
    FakeJvmpiVm::Thread& owner = m_vm.addThread({"owner"});
    FakeJvmpiVm::Thread& waiter = m_vm.addThread({"waiter"});
    // An array of length 0 is enough, as only its id is needed to serve as the lock.
    const jobjectID lock = m_vm.addPrimitiveArray(JVMPI_INT, 0);
    m_vm.addJavaMonitor({lock, owner.env(), 1, {waiter.env()}, {}});
    m_vm.addRawMonitor({"jvm lock", nullptr, 0, {}, {owner.env(), waiter.env()}});

    std::vector<char> bytes = m_vm.monitorDump();
    util::Stream dump(bytes.data(), bytes.data() + bytes.size());
    EXPECT_EQ(JVMPI_MONITOR_JAVA, dump.readByte());
    EXPECT_EQ(lock, readObjectId(dump));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(owner.env()), dump.readId());
    EXPECT_EQ(1, dump.readInt());
    EXPECT_EQ(1, dump.readInt());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(waiter.env()), dump.readId());
    EXPECT_EQ(0, dump.readInt());
    EXPECT_EQ(JVMPI_MONITOR_RAW, dump.readByte());
    // The dump holds a pointer to the name, not its characters, so it can be read only while that
    // text is alive.
    EXPECT_STREQ("jvm lock", reinterpret_cast<const char*>(dump.readId()));
    dump.skipId();  // the raw monitor's id
    EXPECT_EQ(0u, dump.readId());
    EXPECT_EQ(0, dump.readInt());
    EXPECT_EQ(0, dump.readInt());
    EXPECT_EQ(2, dump.readInt());
    dump.skip(2 * util::Stream::kIdSize);
    EXPECT_EQ(0, dump.remaining());

    std::vector<char> huge = m_vm.malformedMonitorDump(FakeJvmpiVm::DumpFault::kHugeCount);
    util::Stream hugeDump(huge.data(), huge.data() + huge.size());
    // Skips the type byte, the lock and owner ids and the entry count, 21 bytes with 8-byte ids,
    // to land on the first thread count.
    hugeDump.skip(1 + 2 * util::Stream::kIdSize + 4);
    EXPECT_EQ(0x7fffffff, hugeDump.readInt());
    // The intact dump ends with a thread id, so losing 2 bytes cuts that id in the middle.
    EXPECT_EQ(bytes.size() - 2, m_vm.malformedMonitorDump(FakeJvmpiVm::DumpFault::kTruncated).size());
    EXPECT_EQ('\x7d', m_vm.malformedMonitorDump(FakeJvmpiVm::DumpFault::kUnknownType)[0]);

    // The level-0 variants.
    const size_t record = 1 + sizeof(jobjectID);
    // The lock is the only heap object so far, so the intact dump is a single record: 9 bytes with
    // 8-byte ids, and 11 with the trailing ones. A cut dump is no whole number of records.
    EXPECT_NE(0u, m_vm.malformedLevel0Dump(FakeJvmpiVm::DumpFault::kTruncated).size() % record);
    EXPECT_EQ(record + 2, m_vm.malformedLevel0Dump(FakeJvmpiVm::DumpFault::kTrailingBytes).size());
    // Level-0 dumps contain no count, so this fault cannot be applied and is rejected.
    EXPECT_THROW(m_vm.malformedLevel0Dump(FakeJvmpiVm::DumpFault::kHugeCount), std::invalid_argument);

    // An object dump's count, and a class's constant pool type.
    FakeJvmpiVm::ClassSpec spec;
    spec.name = "a/C";
    spec.constants = {{1, JVMPI_INT}};
    const jobjectID cls = m_vm.addClass(spec);
    const jobjectID array = m_vm.addObjectArray(cls, {cls});
    std::vector<char> negative = m_vm.malformedObjectDump(array, FakeJvmpiVm::DumpFault::kNegativeCount);
    util::Stream arrayDump(negative.data(), negative.data() + negative.size());
    arrayDump.skip(1 + util::Stream::kIdSize);
    EXPECT_EQ(INT32_MIN, arrayDump.readInt());
    std::vector<char> constant = m_vm.malformedObjectDump(cls, FakeJvmpiVm::DumpFault::kUnknownConstant);
    // The offset of the first constant's type: type byte, seven ids, instance size, constant
    // count, index. With 8-byte ids that is 1 + 56 + 4 + 2 + 2 = 65. The class has no interfaces,
    // whose ids would shift it.
    EXPECT_EQ('\x7d', constant.at(1 + 7 * sizeof(jobjectID) + 4 + 2 + 2));
    EXPECT_THROW(m_vm.malformedObjectDump(array, FakeJvmpiVm::DumpFault::kUnknownConstant),
                 std::invalid_argument);
}

TEST_F(FakeJvmpiVmTest, EventsArriveOnTheChosenThreadWhenEnabled) {
    FakeJvmpiVm::Thread& worker = m_vm.addThread({"loader"});
    std::vector<std::pair<jint, JNIEnv*>> seen;
    std::thread::id seenOn;
    // Runs on the worker's thread and fills the test's locals without a lock. That holds only
    // because the send calls return after the handler has finished.
    g_handler = [&](JVMPI_Event* event) {
        seen.emplace_back(event->eventType, event->envId);
        seenOn = std::this_thread::get_id();
        EXPECT_EQ(&worker, FakeJvmpiVm::currentThread());
        if (event->eventType == JVMPI_EVENT_CLASS_LOAD_HOOK) {
            auto& hook = event->u.classLoadHook;
            // The new bytes must come from the allocator the event supplies, because the virtual
            // machine takes the buffer over and has to be able to free it.
            hook.newClassData = static_cast<unsigned char*>(hook.mallocF(3));
            std::memcpy(hook.newClassData, "new", 3);
            hook.newClassDataLen = 3;
        }
    };
    // Not enabled yet, so nothing is delivered; the single entry in seen further down confirms
    // that the handler did not run.
    EXPECT_FALSE(m_vm.sendSimple(JVMPI_EVENT_GC_START, &worker));
    EXPECT_EQ(JVMPI_SUCCESS, jvmpi()->EnableEvent(JVMPI_EVENT_GC_START, nullptr));
    m_vm.setEnableResult(JVMPI_EVENT_CLASS_UNLOAD, JVMPI_NOT_AVAILABLE);
    EXPECT_EQ(JVMPI_NOT_AVAILABLE, jvmpi()->EnableEvent(JVMPI_EVENT_CLASS_UNLOAD, nullptr));
    EXPECT_FALSE(m_vm.isEnabled(JVMPI_EVENT_CLASS_UNLOAD));
    EXPECT_TRUE(m_vm.sendSimple(JVMPI_EVENT_GC_START, &worker));
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(worker.env(), seen[0].second);
    EXPECT_NE(std::this_thread::get_id(), seenOn);

    jvmpi()->EnableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, nullptr);
    const FakeJvmpiVm::HookResult hook = m_vm.sendClassLoadHook({0xca, 0xfe}, &worker);
    EXPECT_TRUE(hook.delivered);
    EXPECT_TRUE(hook.replaced);
    EXPECT_EQ((std::vector<unsigned char>{'n', 'e', 'w'}), hook.bytes);
    jvmpi()->DisableEvent(JVMPI_EVENT_GC_START, nullptr);
    EXPECT_FALSE(m_vm.isEnabled(JVMPI_EVENT_GC_START));
    // The refused EnableEvent counts as a switch too: two enables for GC start and class unload,
    // one for the hook, then the disable at index 3.
    ASSERT_EQ(4u, m_vm.eventSwitches().size());
    EXPECT_FALSE(m_vm.eventSwitches()[3].enable);
}

TEST_F(FakeJvmpiVmTest, ThreadsSuspendResumeAndKeepTheirScripts) {
    FakeJvmpiVm::Thread& a = m_vm.addThread({"a"});
    FakeJvmpiVm::Thread& b = m_vm.addThread({"b", "system", "main", JVMPI_THREAD_MONITOR_WAIT});
    b.setSuspendResult(JVMPI_FAIL);
    JNIEnv* envs[] = {a.env(), b.env(), nullptr};
    // 7 is a filler that differs from the expected results, so an entry left unwritten shows up.
    jint results[3] = {7, 7, 7};
    // One bad entry does not stop the list: b refuses by script and the null env fails, yet a is
    // suspended.
    jvmpi()->SuspendThreadList(3, envs, results);
    EXPECT_EQ(JVMPI_SUCCESS, results[0]);
    EXPECT_EQ(JVMPI_FAIL, results[1]);
    EXPECT_EQ(JVMPI_FAIL, results[2]);
    EXPECT_TRUE(a.isSuspended());
    EXPECT_FALSE(b.isSuspended());
    EXPECT_EQ(JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED, jvmpi()->GetThreadStatus(a.env()));
    b.setInterrupted(true);
    EXPECT_EQ(JVMPI_THREAD_MONITOR_WAIT | JVMPI_THREAD_INTERRUPTED, jvmpi()->GetThreadStatus(b.env()));
    a.setResumeResult(JVMPI_FAIL);
    // A failed resume leaves the thread suspended and is not counted, which is why resumeCount is
    // 1 after two attempts.
    EXPECT_EQ(JVMPI_FAIL, jvmpi()->ResumeThread(a.env()));
    EXPECT_TRUE(a.isSuspended());
    a.setResumeResult(JVMPI_SUCCESS);
    jvmpi()->ResumeThreadList(1, envs, results);
    EXPECT_EQ(JVMPI_SUCCESS, results[0]);
    EXPECT_FALSE(a.isSuspended());
    EXPECT_EQ(1, a.resumeCount());

    EXPECT_EQ(a.object(), jvmpi()->GetThreadObject(a.env()));
    // Done while GC is enabled, so this is the one conversion that idConversionsWithGcOn reports
    // at the end.
    EXPECT_EQ(nullptr, jvmpi()->jobjectID2jobject(a.object()));
    int slot = 0;
    jvmpi()->SetThreadLocalStorage(b.env(), &slot);
    EXPECT_EQ(&slot, jvmpi()->GetThreadLocalStorage(b.env()));
    EXPECT_EQ(nullptr, jvmpi()->GetThreadLocalStorage(a.env()));

    FakeJvmpiVm::ClassSpec spec;
    spec.name = "a/M";
    spec.methods = {{"run", "()V", 1, 9}};
    const jobjectID cls = m_vm.addClass(spec);
    const jmethodID run = m_vm.methodId(cls, 0);
    EXPECT_EQ(cls, jvmpi()->GetMethodClass(run));
    m_vm.setMethodClass(run, nullptr);
    EXPECT_EQ(nullptr, jvmpi()->GetMethodClass(run));
    a.setCallTrace({{3, run}, {5, run}, {7, run}});
    JVMPI_CallFrame frames[2];
    JVMPI_CallTrace trace{a.env(), 0, frames};
    jvmpi()->GetCallTrace(&trace, 2);
    EXPECT_EQ(2, trace.numFrames);
    EXPECT_EQ(5, frames[1].lineNumber);

    // The depth goes 1, 2, 1, then 0. The surplus EnableGC leaves it at 0 and is counted as
    // unbalanced.
    jvmpi()->DisableGC();
    jvmpi()->DisableGC();
    jvmpi()->EnableGC();
    EXPECT_EQ(1, m_vm.gcDisableDepth());
    jvmpi()->EnableGC();
    jvmpi()->EnableGC();
    EXPECT_EQ(0, m_vm.gcDisableDepth());
    EXPECT_EQ(2, m_vm.maxGcDisableDepth());
    EXPECT_EQ(1, m_vm.gcUnbalancedEnables());
    EXPECT_EQ(1, m_vm.idConversionsWithGcOn());

    m_vm.endThread(a);
    // Looks up the env saved earlier, so that nothing is asked of a once its thread has ended.
    EXPECT_EQ(nullptr, m_vm.findThread(envs[0]));
    EXPECT_EQ(&b, m_vm.findThread(b.env()));
}

}  // namespace
