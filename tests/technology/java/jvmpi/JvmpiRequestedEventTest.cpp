/*
 * Checks that JvmpiRequestedEvent turns a JVMPI request, whose answer arrives through a callback,
 * into a call that either fills a response or fails and leaves it alone. A request goes to the
 * fake virtual machine, which calls notifyEvent(); that function passes the event through
 * g_dispatch to the answer method for its type, before the request returns. Tests change what the
 * fake does for an event type with request modes and scripts. SetUp() must fill g_dispatch before
 * the first request, because the callback gets no context of its own.
 */
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/thread/ThreadData.h"
#include "support/FakeJvmpiVm.h"
#include "support/FileLog.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/jvmpi/heap/HeapElementDumper.h"
#include "technology/shared/heap/Heap.h"
#include "util/Mutex.h"
#include "util/Stream.h"

using technology::java::jvmpi::JvmpiClassLoadEventResponse;
using technology::java::jvmpi::JvmpiMonitorDumpEventResponse;
using technology::java::jvmpi::JvmpiObjectAllocEventResponse;
using technology::java::jvmpi::JvmpiObjectDumpEventResponse;
using technology::java::jvmpi::JvmpiRequestedEvent;
using technology::java::jvmpi::JvmpiThreadStartEventResponse;
using testsupport::FakeJvmpiVm;

namespace {

// Bounds the waits for other threads, so a request stuck on the lock shows as a failed assertion
// and not as a silent hang.
constexpr auto kPatience = std::chrono::seconds(60);

class StandInThreadData : public agent::thread::ThreadData {
public:
    using ThreadData::ThreadData;
    // Does nothing, so the names that the tests read from the record come from the thread start
    // answers.
    void loadThreadInfo() override {}
};

// A heap dump in progress of a kind that does not walk object dump records.
class OtherHeap : public technology::shared::heap::Heap {
public:
    using Heap::Heap;
    technology::shared::heap::MemDumpClient* createClient() override { return nullptr; }
};

// A heap walker whose record handling is the test's.
class WalkingHeap : public technology::shared::heap::Heap,
                    public technology::java::jvmpi::heap::HeapElementDumper {
public:
    WalkingHeap(agent::BaseAgent* agent, std::function<int32_t(const char*, int32_t)> walk)
        : Heap(agent), m_walk(std::move(walk)) {}
    technology::shared::heap::MemDumpClient* createClient() override { return nullptr; }
    // The value returned by the walk comes back to the requester as getElementResult() of the
    // object dump response.
    int32_t HeapElementDump(const char* data, int32_t length) override { return m_walk(data, length); }

private:
    std::function<int32_t(const char*, int32_t)> m_walk;
};

// The part of the agent's event dispatcher that this test needs: requested events go to the answers.
struct Dispatch {
    JvmpiRequestedEvent* requests = nullptr;
    JVMPI_Interface* jvmpi = nullptr;
    // The heap that object dump answers are offered to. With null they go past a walker and the
    // element result stays 0; tests swap it between requests and even in the middle of one.
    technology::shared::heap::Heap* heap = nullptr;
    // Begin and end as the event gave them. The bytes are not copied, so the tests use just the
    // number of dumps and the distance between the two pointers.
    std::vector<std::pair<char*, char*>> heapDumps;
    std::atomic<int> unrequested{0};
};
// Global because NotifyEvent is a plain function pointer without a context argument. SetUp() sets
// all the fields again, so nothing of one test reaches the next.
Dispatch g_dispatch;

void notifyEvent(JVMPI_Event* event) {
    // Answers to requests carry this bit on top of the event type. It is tested first and masked
    // off for the switch, so JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT ends up in the class
    // load case.
    if ((event->eventType & JVMPI_REQUESTED_EVENT) == 0) {
        ++g_dispatch.unrequested;
        return;
    }
    JvmpiRequestedEvent& requests = *g_dispatch.requests;
    switch (event->eventType & ~JVMPI_REQUESTED_EVENT) {
        case JVMPI_EVENT_OBJECT_ALLOC:
            requests.answerObjectAlloc(*event);
            break;
        case JVMPI_EVENT_THREAD_START:
            requests.answerThreadStart(g_dispatch.jvmpi, *event);
            break;
        case JVMPI_EVENT_CLASS_LOAD:
            requests.answerClassLoad(*event);
            break;
        case JVMPI_EVENT_OBJECT_DUMP:
            // The heap goes along as it is; answerObjectDump() has to find out whether it can walk
            // records.
            requests.answerObjectDump(*event, g_dispatch.heap);
            break;
        case JVMPI_EVENT_MONITOR_DUMP:
            requests.answerMonitorDump(*event);
            break;
        case JVMPI_EVENT_HEAP_DUMP:
            // A heap dump has no response object. acceptAnswer() tells whether a heap dump request
            // is waiting, and the range is kept here; without such a request the event is dropped.
            if (requests.acceptAnswer(JVMPI_EVENT_HEAP_DUMP)) {
                g_dispatch.heapDumps.emplace_back(event->u.heapDump.begin, event->u.heapDump.end);
            }
            break;
        default:
            break;
    }
}

class JvmpiRequestedEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_agent = std::make_unique<testsupport::TestAgent>();
        m_fileLog = std::make_unique<testsupport::FileLog>(m_agent->getLog(), m_dir);
        m_lock = std::make_unique<util::Mutex>(m_agent->getPool(), "AgentDataLock");
        // Works on the agent's log and on the lock, so both must exist before it and go after it.
        m_requests = std::make_unique<JvmpiRequestedEvent>(m_agent->getLog(), m_lock.get());
        g_dispatch.requests = m_requests.get();
        g_dispatch.jvmpi = jvmpi();
        g_dispatch.heap = nullptr;
        g_dispatch.heapDumps.clear();
        g_dispatch.unrequested = 0;
        // Hooked up after g_dispatch is filled, because notifyEvent() dereferences its requests
        // pointer for an event that carries the requested bit.
        jvmpi()->NotifyEvent = &notifyEvent;

        FakeJvmpiVm::ClassSpec base;
        base.name = "java/lang/Object";
        base.sourceName = "Object.java";
        // Two methods here against one in a/List: the test with many threads tells the two classes
        // apart by this count.
        base.methods = {{"<init>", "()V", 37, 37}, {"hashCode", "()I", 100, 101}};
        m_base = m_vm.addClass(base);
        FakeJvmpiVm::ClassSpec list;
        list.name = "a/List";
        list.sourceName = "List.java";
        list.superClass = m_base;
        list.interfaces = {m_base};
        list.methods = {{"size", "()I", 10, 12}};
        list.statics = {{"EMPTY", "La/List;"}};
        list.instances = {{"count", "I"}, {"head", "La/Node;"}};
        m_list = m_vm.addClass(list);
        // The tests read 24 back as the size in the allocation answer, so the two must change
        // together.
        m_instance = m_vm.addInstance(m_list, 24, {m_base});
    }

    void TearDown() override {
        // The callback is taken away first, so that no event can reach the objects freed below
        // through g_dispatch.
        jvmpi()->NotifyEvent = nullptr;
        g_dispatch.requests = nullptr;
        g_dispatch.heap = nullptr;
        m_requests.reset();
        m_lock.reset();
        m_fileLog.reset();
        m_agent.reset();
    }

    JVMPI_Interface* jvmpi() { return m_vm.jvmpi(); }
    bool logged(const std::string& line) { return m_fileLog->contains(line); }

    // Declared first and therefore destroyed last, after the agent, the lock and the requests
    // object that work with it.
    FakeJvmpiVm m_vm;
    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trust{m_dir};
    std::unique_ptr<testsupport::TestAgent> m_agent;
    std::unique_ptr<testsupport::FileLog> m_fileLog;
    std::unique_ptr<util::Mutex> m_lock;
    std::unique_ptr<JvmpiRequestedEvent> m_requests;
    jobjectID m_base = nullptr;
    jobjectID m_list = nullptr;
    jobjectID m_instance = nullptr;
};

// Makes one request of each of the six kinds and compares the answers with what SetUp() and the
// test gave to the fake.
TEST_F(JvmpiRequestedEventTest, EveryRequestIsAnsweredFromTheVirtualMachine) {
    JvmpiObjectAllocEventResponse alloc;
    ASSERT_TRUE(m_requests->requestObjectAlloc(jvmpi(), m_instance, alloc));
    EXPECT_EQ(m_list, alloc.getClassId());
    EXPECT_EQ(24, alloc.getSize());

    JvmpiClassLoadEventResponse cls;
    ASSERT_TRUE(m_requests->requestClassLoad(jvmpi(), m_list, cls));
    EXPECT_STREQ("a/List", cls.getClassName().c_str());
    EXPECT_STREQ("List.java", cls.getSourceName().c_str());
    ASSERT_EQ(1, cls.getMethodCount());
    EXPECT_STREQ("size", cls.getMethods()[0].name.c_str());
    EXPECT_STREQ("()I", cls.getMethods()[0].signature.c_str());
    EXPECT_EQ(10, cls.getMethods()[0].startLine);
    EXPECT_EQ(12, cls.getMethods()[0].endLine);
    EXPECT_EQ(m_vm.methodId(m_list, 0), cls.getMethods()[0].methodId);
    // findMethod() returns a pointer into the array of getMethods(), so the first method's id
    // gives the array's own address. An id from another class gives null.
    EXPECT_EQ(cls.getMethods(), cls.findMethod(m_vm.methodId(m_list, 0)));
    EXPECT_EQ(nullptr, cls.findMethod(m_vm.methodId(m_base, 0)));
    EXPECT_EQ(1, cls.getInterfaceCount());
    ASSERT_EQ(1, cls.getStaticFieldCount());
    EXPECT_STREQ("EMPTY", cls.getStaticFields()[0].name.c_str());
    ASSERT_EQ(2, cls.getInstanceFieldCount());
    EXPECT_STREQ("head", cls.getInstanceFields()[1].name.c_str());
    EXPECT_STREQ("La/Node;", cls.getInstanceFields()[1].signature.c_str());

    JvmpiObjectDumpEventResponse classDump;
    ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_list, classDump));
    EXPECT_EQ(JVMPI_GC_CLASS_DUMP, classDump.getRecordType());
    EXPECT_EQ(m_list, classDump.getClassId());
    EXPECT_EQ(m_base, classDump.getSuperClassId());
    // No heap is set in g_dispatch, so no walker has touched the record and the result keeps its
    // 0.
    EXPECT_EQ(0, classDump.getElementResult());

    FakeJvmpiVm::Thread& worker = m_vm.addThread({"pool-1", "workers", "main", JVMPI_THREAD_CONDVAR_WAIT});
    JvmpiThreadStartEventResponse thread;
    ASSERT_TRUE(m_requests->requestThreadStart(jvmpi(), worker.object(), thread));
    EXPECT_STREQ("pool-1", thread.getThreadName().c_str());
    EXPECT_STREQ("workers", thread.getGroupName().c_str());

    worker.setCallTrace({{12, m_vm.methodId(m_list, 0)}, {40, m_vm.methodId(m_base, 1)}});
    FakeJvmpiVm::JavaMonitorSpec monitor;
    monitor.object = m_instance;
    monitor.owner = worker.env();
    monitor.entryCount = 2;
    m_vm.addJavaMonitor(monitor);
    JvmpiMonitorDumpEventResponse monitors;
    ASSERT_TRUE(m_requests->requestMonitorDump(jvmpi(), monitors));
    const technology::java::jvmpi::MonitorDump* dump = monitors.getMonitorDump();
    ASSERT_NE(nullptr, dump);
    // The fake is asked for the bytes after the request, so its threads and monitors must not
    // change in between or the comparison fails.
    const std::vector<char> expected = m_vm.monitorDump();
    ASSERT_EQ(static_cast<ptrdiff_t>(expected.size()), dump->getEnd() - dump->getBegin());
    EXPECT_EQ(0, std::memcmp(expected.data(), dump->getBegin(), expected.size()));
    ASSERT_EQ(1, dump->getTraceCount());
    EXPECT_EQ(worker.env(), dump->getTrace(0).envId);
    ASSERT_EQ(2, dump->getTrace(0).numFrames);
    EXPECT_EQ(40, dump->getTrace(0).frames[1].lineNumber);
    EXPECT_EQ(JVMPI_THREAD_CONDVAR_WAIT, dump->getThreadStatus(0));

    // The dump arrives in g_dispatch.heapDumps and not in a response. With ids of 8 bytes its
    // length is 3 * (1 + 8) = 27.
    ASSERT_TRUE(m_requests->requestHeapDump(jvmpi(), JVMPI_DUMP_LEVEL_0));
    ASSERT_EQ(1u, g_dispatch.heapDumps.size());
    // Three heap objects of one type byte and one pointer-sized id each.
    EXPECT_EQ(static_cast<ptrdiff_t>(3 * (1 + sizeof(jobjectID))),
              g_dispatch.heapDumps[0].second - g_dispatch.heapDumps[0].first);

    // Depth 1 is a request made outside the answer to another one; a nested request would show 2.
    for (const FakeJvmpiVm::RequestRecord& record : m_vm.requests()) {
        EXPECT_EQ(1, record.depth);
        EXPECT_EQ(JVMPI_SUCCESS, record.result);
    }
}

// Each request kind with a way to make it and a way to see that its response stayed as it was.
struct RequestCase {
    jint eventType;
    // The tests build the expected log lines from this name, so it must match the wording of the
    // messages exactly.
    const char* name;
    // Returns what the request returned. The checks inside expect an untouched response, so these
    // functions fit requests that are meant to fail. The id is ignored by the monitor dump and
    // heap dump cases.
    std::function<bool(JvmpiRequestedEvent&, JVMPI_Interface*, jobjectID)> request;
};

std::vector<RequestCase> requestCases() {
    return {
        {JVMPI_EVENT_OBJECT_ALLOC, "object alloc",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID id) {
             JvmpiObjectAllocEventResponse response;
             // Marker values other than zero show the difference between a response left alone and
             // one that was cleared on failure.
             response.set(reinterpret_cast<jobjectID>(0x10), 7);
             const bool ok = r.requestObjectAlloc(j, id, response);
             EXPECT_EQ(reinterpret_cast<jobjectID>(0x10), response.getClassId());
             EXPECT_EQ(7, response.getSize());
             return ok;
         }},
        {JVMPI_EVENT_CLASS_LOAD, "class load",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID id) {
             JvmpiClassLoadEventResponse response;
             const bool ok = r.requestClassLoad(j, id, response);
             EXPECT_TRUE(response.getClassName().isEmpty());
             EXPECT_EQ(0, response.getMethodCount());
             EXPECT_EQ(nullptr, response.getMethods());
             return ok;
         }},
        {JVMPI_EVENT_OBJECT_DUMP, "object dump",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID id) {
             JvmpiObjectDumpEventResponse response;
             // Again markers: the failed request must leave class id 0x20, record type 9 and
             // element result 5 as they are.
             response.set(nullptr, reinterpret_cast<jobjectID>(0x20), 9, 5);
             const bool ok = r.requestObjectDump(j, id, response);
             EXPECT_EQ(reinterpret_cast<jobjectID>(0x20), response.getClassId());
             EXPECT_EQ(9, response.getRecordType());
             EXPECT_EQ(5, response.getElementResult());
             return ok;
         }},
        {JVMPI_EVENT_THREAD_START, "thread start",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID id) {
             JvmpiThreadStartEventResponse response;
             const bool ok = r.requestThreadStart(j, id, response);
             EXPECT_TRUE(response.getThreadName().isEmpty());
             return ok;
         }},
        {JVMPI_EVENT_MONITOR_DUMP, "monitor dump",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID) {
             JvmpiMonitorDumpEventResponse response;
             const bool ok = r.requestMonitorDump(j, response);
             EXPECT_EQ(nullptr, response.getMonitorDump());
             return ok;
         }},
        {JVMPI_EVENT_HEAP_DUMP, "heap dump",
         [](JvmpiRequestedEvent& r, JVMPI_Interface* j, jobjectID) {
             const bool ok = r.requestHeapDump(j, JVMPI_DUMP_LEVEL_0);
             // Without a response to look at, the check is that no dump was recorded. It holds as
             // long as the test has had no successful heap dump before.
             EXPECT_TRUE(g_dispatch.heapDumps.empty());
             return ok;
         }},
    };
}

TEST_F(JvmpiRequestedEventTest, RefusedAndUnansweredRequestsFailAndLeaveTheResponse) {
    FakeJvmpiVm::Thread& worker = m_vm.addThread({});
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // A thread start request needs a thread's object. The other kinds get the class id or
        // ignore it.
        const jobjectID id = c.eventType == JVMPI_EVENT_THREAD_START ? worker.object() : m_list;
        // First way to fail: the virtual machine returns an error code and sends no event.
        m_vm.setRequestMode(c.eventType, FakeJvmpiVm::RequestMode::kRefuse, JVMPI_NOT_AVAILABLE);
        EXPECT_FALSE(c.request(*m_requests, jvmpi(), id));
        EXPECT_TRUE(logged(std::string(c.name) + " event did not succeed"));
        // Second way to fail: the return code is success but no event arrives. The request must
        // therefore note whether an answer came and cannot go by the code alone.
        m_vm.setRequestMode(c.eventType, FakeJvmpiVm::RequestMode::kSucceedWithoutAnswer);
        EXPECT_FALSE(c.request(*m_requests, jvmpi(), id));
        EXPECT_TRUE(logged(std::string(c.name) + " event was not answered"));
        m_vm.setRequestMode(c.eventType, FakeJvmpiVm::RequestMode::kAnswer);
    }
    // An answer of another type does not answer the request.
    m_vm.setRequestScript(JVMPI_EVENT_CLASS_LOAD, [this](jint, void*) {
        JVMPI_Event alloc{};
        alloc.eventType = JVMPI_EVENT_OBJECT_ALLOC;
        alloc.u.objectAlloc.classId = m_list;
        m_vm.deliverAnswer(alloc);
        return JVMPI_SUCCESS;
    });
    JvmpiClassLoadEventResponse cls;
    EXPECT_FALSE(m_requests->requestClassLoad(jvmpi(), m_list, cls));
    // Answers are matched by event type. The allocation finds no request waiting for it although
    // one for a class load is open, and that one then ends unanswered in spite of JVMPI_SUCCESS.
    EXPECT_TRUE(logged("Event_ObjectAlloc: no request waits for this answer"));
}

TEST_F(JvmpiRequestedEventTest, OnlyTheMonitorDumpGoesWithoutArgument) {
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // Cleared in each round, so the check for an empty list below speaks about this case
        // alone.
        m_vm.clearRequests();
        // The id is valid here, so the refusal and its message can come from the null interface
        // only.
        const bool ok = c.request(*m_requests, nullptr, m_list);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(logged(std::string("can not call ") + c.name + " event! jvmpi is NULL"));
        if (c.eventType == JVMPI_EVENT_MONITOR_DUMP || c.eventType == JVMPI_EVENT_HEAP_DUMP) {
            continue;  // these take no object id
        }
        EXPECT_FALSE(c.request(*m_requests, jvmpi(), nullptr));
        EXPECT_TRUE(logged(std::string("can not call ") + c.name + " event! arg is NULL"));
        // A null id is caught before the virtual machine is asked; the fake has recorded nothing.
        EXPECT_TRUE(m_vm.requests().empty());
    }
    JvmpiMonitorDumpEventResponse monitors;
    EXPECT_TRUE(m_requests->requestMonitorDump(jvmpi(), monitors));
    // The last round of the loop cleared the list and its heap dump request had no interface to go
    // to, so the single record is the monitor dump just made.
    ASSERT_EQ(1u, m_vm.requests().size());
    EXPECT_EQ(nullptr, m_vm.requests()[0].arg);
}

TEST_F(JvmpiRequestedEventTest, NothingOfOneAnswerReachesTheNextResponse) {
    JvmpiClassLoadEventResponse first;
    ASSERT_TRUE(m_requests->requestClassLoad(jvmpi(), m_list, first));
    // A class without methods, fields and interfaces after one with them.
    FakeJvmpiVm::ClassSpec bare;
    bare.name = "a/Bare";
    const jobjectID bareId = m_vm.addClass(bare);
    JvmpiClassLoadEventResponse second;
    // Anything kept from the first answer would show up here, for example as 1 method or 2
    // instance fields.
    ASSERT_TRUE(m_requests->requestClassLoad(jvmpi(), bareId, second));
    EXPECT_STREQ("a/Bare", second.getClassName().c_str());
    EXPECT_STREQ("---", second.getSourceName().c_str());
    EXPECT_EQ(0, second.getMethodCount());
    EXPECT_EQ(0, second.getInterfaceCount());
    EXPECT_EQ(0, second.getStaticFieldCount());
    EXPECT_EQ(nullptr, second.getInstanceFields());
    EXPECT_EQ(0, second.getInstanceFieldCount());
    // The first response keeps what it was given.
    EXPECT_EQ(1, first.getMethodCount());
    EXPECT_EQ(2, first.getInstanceFieldCount());

    // An instance record after a class record carries no class ids.
    JvmpiObjectDumpEventResponse classRecord;
    ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_list, classRecord));
    JvmpiObjectDumpEventResponse instanceRecord;
    ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_instance, instanceRecord));
    EXPECT_EQ(JVMPI_GC_INSTANCE_DUMP, instanceRecord.getRecordType());
    EXPECT_EQ(nullptr, instanceRecord.getClassId());
    EXPECT_EQ(nullptr, instanceRecord.getSuperClassId());
}

TEST_F(JvmpiRequestedEventTest, MalformedClassAnswersAreDropped) {
    // JVMPI structures hold plain char pointers, hence the casts. The record lives in the test's
    // scope because scripts point events at it until the end.
    JVMPI_Method method{const_cast<char*>("m"), const_cast<char*>("()V"), 1, 2, nullptr};
    struct Case {
        const char* what;
        // Breaks one thing in an event that is otherwise zeroed and names the class a/Broken.
        std::function<void(JVMPI_Event&)> spoil;
    };
    const std::vector<Case> cases = {
        {"methods counted without records", [](JVMPI_Event& e) { e.u.classLoad.numMethods = 3; }},
        {"negative static count", [](JVMPI_Event& e) { e.u.classLoad.numStaticFields = -1; }},
        {"instances counted without records", [](JVMPI_Event& e) { e.u.classLoad.numInstanceFields = 2; }},
        {"huge method count",
         [&method](JVMPI_Event& e) {
             // The pointer is good and the count is one above the limit, so the count alone must
             // cause the refusal. There is a single record behind the pointer; reading as many as
             // are counted would run far past it.
             e.u.classLoad.methods = &method;
             e.u.classLoad.numMethods = JvmpiRequestedEvent::kMaxClassMembers + 1;
         }},
        {"negative interface count", [](JVMPI_Event& e) { e.u.classLoad.numInterfaces = -4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The script keeps a reference to the case, which is enough because it runs inside the
        // requestClassLoad() call of the same round.
        m_vm.setRequestScript(JVMPI_EVENT_CLASS_LOAD, [this, &c](jint, void*) {
            JVMPI_Event event{};
            event.eventType = JVMPI_EVENT_CLASS_LOAD;
            event.u.classLoad.className = const_cast<char*>("a/Broken");
            c.spoil(event);
            m_vm.deliverAnswer(event);
            return JVMPI_SUCCESS;
        });
        JvmpiClassLoadEventResponse response;
        // The event has the right type and the code is success, so the request fails on the
        // content alone. Nothing of the answer, not even the class name, may reach the response.
        EXPECT_FALSE(m_requests->requestClassLoad(jvmpi(), m_list, response));
        EXPECT_TRUE(response.getClassName().isEmpty());
        EXPECT_EQ(0, response.getMethodCount());
        EXPECT_TRUE(logged("Event_ClassLoad: unusable answer for class a/Broken"));
    }
    m_vm.setRequestScript(JVMPI_EVENT_CLASS_LOAD, nullptr);
    // Missing texts read "---"; a method with its record is kept.
    m_vm.setRequestScript(JVMPI_EVENT_CLASS_LOAD, [this, &method](jint, void*) {
        JVMPI_Event event{};
        event.eventType = JVMPI_EVENT_CLASS_LOAD;
        event.u.classLoad.numMethods = 1;
        event.u.classLoad.methods = &method;
        m_vm.deliverAnswer(event);
        return JVMPI_SUCCESS;
    });
    JvmpiClassLoadEventResponse response;
    ASSERT_TRUE(m_requests->requestClassLoad(jvmpi(), m_list, response));
    EXPECT_STREQ("---", response.getClassName().c_str());
    EXPECT_STREQ("---", response.getSourceName().c_str());
    ASSERT_EQ(1, response.getMethodCount());
    EXPECT_STREQ("()V", response.getMethods()[0].signature.c_str());
}

TEST_F(JvmpiRequestedEventTest, ThreadNamesReachTheThreadsRecord) {
    FakeJvmpiVm::Thread& worker = m_vm.addThread({"pool-2", "workers", "main", JVMPI_THREAD_RUNNABLE});
    StandInThreadData data(m_agent.get(), worker.env(), 0);
    // Thread local storage is where the record is looked up for the thread in the event. It holds
    // a void pointer, so the cast to the base comes first: whoever reads it back as ThreadData*
    // must get the address of that base.
    jvmpi()->SetThreadLocalStorage(worker.env(), static_cast<agent::thread::ThreadData*>(&data));
    JvmpiThreadStartEventResponse response;
    ASSERT_TRUE(m_requests->requestThreadStart(jvmpi(), worker.object(), response));
    EXPECT_STREQ("pool-2", data.getName());
    EXPECT_STREQ("workers", data.getGroupName());
    EXPECT_TRUE(logged("request JVMPI_EVENT_THREAD_START event! NAME: pool-2 GROUP NAME: workers"));

    // Without a record the names still reach the response.
    FakeJvmpiVm::Thread& other = m_vm.addThread({"pool-3", "workers", "main", JVMPI_THREAD_RUNNABLE});
    JvmpiThreadStartEventResponse second;
    ASSERT_TRUE(m_requests->requestThreadStart(jvmpi(), other.object(), second));
    EXPECT_STREQ("pool-3", second.getThreadName().c_str());
    EXPECT_TRUE(logged("request JVMPI_EVENT_THREAD_START on a thread without a ThreadData object!"));

    // Missing names: "---" in the response, the record's own "-".
    m_vm.setRequestScript(JVMPI_EVENT_THREAD_START, [this, &worker](jint, void*) {
        JVMPI_Event event{};
        event.eventType = JVMPI_EVENT_THREAD_START;
        // Just the thread is given and both names stay null. It leads to the record already filled
        // above, so the earlier name pool-2 has to give way to "-".
        event.u.threadStart.threadEnvId = worker.env();
        m_vm.deliverAnswer(event);
        return JVMPI_SUCCESS;
    });
    JvmpiThreadStartEventResponse unnamed;
    ASSERT_TRUE(m_requests->requestThreadStart(jvmpi(), worker.object(), unnamed));
    EXPECT_STREQ("---", unnamed.getThreadName().c_str());
    EXPECT_STREQ("---", unnamed.getGroupName().c_str());
    EXPECT_STREQ("-", data.getName());
    EXPECT_TRUE(logged("NAME: (NULL) GROUP NAME: (NULL)"));
}

TEST_F(JvmpiRequestedEventTest, AMonitorDumpBelongsToItsResponseAlone) {
    FakeJvmpiVm::Thread& worker = m_vm.addThread({});
    FakeJvmpiVm::RawMonitorSpec raw;
    raw.name = "heap lock";
    raw.owner = worker.env();
    m_vm.addRawMonitor(raw);
    JvmpiMonitorDumpEventResponse response;
    ASSERT_TRUE(m_requests->requestMonitorDump(jvmpi(), response));
    const technology::java::jvmpi::MonitorDump* held = response.getMonitorDump();
    ASSERT_NE(nullptr, held);
    // A copy of the bytes: comparing the held dump with itself would not reveal that it was
    // overwritten.
    const std::vector<char> bytes(held->getBegin(), held->getEnd());

    m_vm.setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kRefuse);
    EXPECT_FALSE(m_requests->requestMonitorDump(jvmpi(), response));
    // Same object and, below, same contents: a refused request neither replaces the dump nor
    // writes into it.
    EXPECT_EQ(held, response.getMonitorDump());
    EXPECT_EQ(bytes, std::vector<char>(held->getBegin(), held->getEnd()));

    // Malformed answers are dropped and leave the held dump.
    struct Case {
        const char* what;
        std::function<void(JVMPI_Event&)> spoil;
    };
    // Claims 2 frames but has a null frame pointer.
    JVMPI_CallTrace trace{worker.env(), 2, nullptr};
    jint status = JVMPI_THREAD_RUNNABLE;
    char bytesAt[4] = {};
    const std::vector<Case> cases = {
        {"negative trace count", [](JVMPI_Event& e) { e.u.monitorDump.numTraces = -1; }},
        {"traces counted without traces", [](JVMPI_Event& e) { e.u.monitorDump.numTraces = 1; }},
        {"frames counted without frames",
         [&](JVMPI_Event& e) {
             // The trace and status pointers are both set, so the missing frames are the one thing
             // left to refuse.
             e.u.monitorDump.numTraces = 1;
             e.u.monitorDump.traces = &trace;
             e.u.monitorDump.threadsStatus = &status;
         }},
        {"end before begin",
         [&](JVMPI_Event& e) {
             // Gives a length of -3, although both pointers lie within the same array.
             e.u.monitorDump.begin = bytesAt + 3;
             e.u.monitorDump.end = bytesAt;
         }},
        {"no end", [&](JVMPI_Event& e) { e.u.monitorDump.begin = bytesAt; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_vm.setRequestScript(JVMPI_EVENT_MONITOR_DUMP, [this, &c](jint, void*) {
            JVMPI_Event event{};
            event.eventType = JVMPI_EVENT_MONITOR_DUMP;
            c.spoil(event);
            m_vm.deliverAnswer(event);
            return JVMPI_SUCCESS;
        });
        // The script decides here although the mode is still kRefuse: its event is delivered, and
        // the request fails because the dump is unusable.
        EXPECT_FALSE(m_requests->requestMonitorDump(jvmpi(), response));
        EXPECT_EQ(held, response.getMonitorDump());
    }
    EXPECT_TRUE(logged("Event_MonitorDump: unusable monitor dump"));

    // A new dump replaces the held one.
    m_vm.setRequestScript(JVMPI_EVENT_MONITOR_DUMP, nullptr);
    // The mode was left on kRefuse further up. Removing the script would bring that back, so it
    // takes both calls to make the fake answer by itself again.
    m_vm.setRequestMode(JVMPI_EVENT_MONITOR_DUMP, FakeJvmpiVm::RequestMode::kAnswer);
    // From here on the old dump may be gone, so held must not be used. A new dump could even get
    // the same address, which is why the pointers are not compared.
    ASSERT_TRUE(m_requests->requestMonitorDump(jvmpi(), response));
    EXPECT_NE(nullptr, response.getMonitorDump());
}

TEST_F(JvmpiRequestedEventTest, RequestsMadeWhileAnAnswerIsProcessedKeepTheOuterAnswer) {
    JvmpiClassLoadEventResponse inner;
    JvmpiObjectAllocEventResponse innerAlloc;
    JvmpiObjectDumpEventResponse innerDump;
    int walked = 0;
    // Runs inside the answer to the outer object dump, while that request is still open. The three
    // requests made from here must each get their own answer without disturbing the one that waits
    // outside.
    WalkingHeap heap(m_agent.get(), [&](const char* data, int32_t length) {
        ++walked;
        util::Stream record(data, data + length);
        EXPECT_EQ(JVMPI_GC_INSTANCE_DUMP, record.readByte());
        // The walk asks for the class, the object's allocation and the class's own record.
        EXPECT_TRUE(m_requests->requestClassLoad(jvmpi(), m_list, inner));
        EXPECT_TRUE(m_requests->requestObjectAlloc(jvmpi(), m_instance, innerAlloc));
        // With the heap left in place, the nested object dump would hand its record to this same
        // walk, which would ask again without end.
        g_dispatch.heap = nullptr;  // the class's record goes past the walker
        EXPECT_TRUE(m_requests->requestObjectDump(jvmpi(), m_list, innerDump));
        return 7;
    });
    g_dispatch.heap = &heap;
    JvmpiObjectDumpEventResponse outer;
    ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_instance, outer));
    EXPECT_EQ(1, walked);
    EXPECT_EQ(JVMPI_GC_INSTANCE_DUMP, outer.getRecordType());
    // The nested class record did carry ids. If the two answers shared their state, m_list and
    // m_base would turn up here.
    EXPECT_EQ(nullptr, outer.getClassId());
    EXPECT_EQ(nullptr, outer.getSuperClassId());
    // The 7 returned by the walk belongs to the outer record; the nested one, which met no walker,
    // has 0.
    EXPECT_EQ(7, outer.getElementResult());
    EXPECT_STREQ("a/List", inner.getClassName().c_str());
    EXPECT_EQ(24, innerAlloc.getSize());
    EXPECT_EQ(m_base, innerDump.getSuperClassId());
    EXPECT_EQ(0, innerDump.getElementResult());

    std::vector<int> depths;
    for (const FakeJvmpiVm::RequestRecord& record : m_vm.requests()) {
        depths.push_back(record.depth);
    }
    // The nested requests are recorded as they end, the outer one last.
    EXPECT_EQ((std::vector<int>{2, 2, 2, 1}), depths);
}

TEST_F(JvmpiRequestedEventTest, ObjectDumpAnswersGoToAHeapWalkerOnly) {
    OtherHeap other(m_agent.get());
    // A heap is present but is no HeapElementDumper. The answer must notice this and still
    // succeed, without a walk.
    g_dispatch.heap = &other;
    JvmpiObjectDumpEventResponse plain;
    ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_instance, plain));
    EXPECT_EQ(0, plain.getElementResult());

    // Takes down the length of each record handed to the walker, so an empty list means that no
    // walk took place.
    std::vector<int32_t> lengths;
    WalkingHeap walker(m_agent.get(), [&](const char*, int32_t length) {
        lengths.push_back(length);
        return 0;
    });
    g_dispatch.heap = &walker;
    struct Case {
        const char* what;
        std::vector<char> bytes;
        bool nullData;
        jint length;
        // Expected element result: 3 for null data, 4 for a negative length, otherwise the 0 that
        // the walker returns.
        int32_t result;
        // Expected record type. It stays 0 for the refused data, even where a first byte of 0x21
        // was there to read.
        int8_t type;
    };
    // A whole record as the fake builds it. Its first 3 bytes make the short case: the type is
    // still there but the ids are cut off.
    const std::vector<char> classRecord = m_vm.objectDump(m_list);
    const std::vector<Case> cases = {
        {"null data", {}, true, 0, 3, 0},
        {"negative length", {'\x21'}, false, -5, 4, 0},
        {"class record too short for its ids",
         std::vector<char>(classRecord.begin(), classRecord.begin() + 3), false, 3, 0, JVMPI_GC_CLASS_DUMP},
        {"whole class record", classRecord, false, static_cast<jint>(classRecord.size()), 0,
         JVMPI_GC_CLASS_DUMP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lengths.clear();
        // The event wants a pointer to bytes that are not const, and the case is const, so the
        // script works on a copy.
        std::vector<char> bytes = c.bytes;
        m_vm.setRequestScript(JVMPI_EVENT_OBJECT_DUMP, [&](jint, void*) {
            JVMPI_Event event{};
            event.eventType = JVMPI_EVENT_OBJECT_DUMP;
            event.u.objectDump.data = c.nullData ? nullptr : bytes.data();
            event.u.objectDump.dataLen = c.length;
            m_vm.deliverAnswer(event);
            return JVMPI_SUCCESS;
        });
        JvmpiObjectDumpEventResponse response;
        // The request succeeds in all four cases: unusable data is reported through the element
        // result, not as a missing answer.
        ASSERT_TRUE(m_requests->requestObjectDump(jvmpi(), m_list, response));
        EXPECT_EQ(c.result, response.getElementResult());
        EXPECT_EQ(c.type, response.getRecordType());
        // The walker gets whatever has data and a positive length, including the 3 bytes that are
        // too short for the ids.
        const bool walked = !c.nullData && c.length > 0;
        EXPECT_EQ(walked ? std::vector<int32_t>{c.length} : std::vector<int32_t>{}, lengths);
        // The other lengths, 0, -5 and 3, leave the superclass null; the full record is the one it
        // can be read from.
        EXPECT_EQ(c.length == static_cast<jint>(classRecord.size()) ? m_base : nullptr,
                  response.getSuperClassId());
    }
    m_vm.setRequestScript(JVMPI_EVENT_OBJECT_DUMP, nullptr);
    EXPECT_TRUE(logged("Event_ObjectDump: data = NULL"));
    EXPECT_TRUE(logged("Event_ObjectDump: class record of 3 bytes is too short"));
}

TEST_F(JvmpiRequestedEventTest, AnExceptionThroughARequestFreesTheLock) {
    m_vm.setRequestScript(JVMPI_EVENT_OBJECT_ALLOC,
                          [](jint, void*) -> jint { throw std::runtime_error("vm broke"); });
    JvmpiObjectAllocEventResponse response;
    // The exception must come through to the caller unchanged, and the request must undo its own
    // state on the way.
    EXPECT_THROW(m_requests->requestObjectAlloc(jvmpi(), m_instance, response), std::runtime_error);
    m_vm.setRequestScript(JVMPI_EVENT_OBJECT_ALLOC, nullptr);
    // Another thread gets through: the lock is free and no request is left open.
    FakeJvmpiVm::Thread& other = m_vm.addThread({});
    // It has to be another thread: a lock left held by this one might let this thread in again and
    // hide the problem.
    std::future<void> done = other.post([&] {
        JvmpiObjectAllocEventResponse fresh;
        EXPECT_TRUE(m_requests->requestObjectAlloc(jvmpi(), m_instance, fresh));
        EXPECT_EQ(24, fresh.getSize());
    });
    ASSERT_EQ(std::future_status::ready, done.wait_for(kPatience));
    done.get();
}

TEST_F(JvmpiRequestedEventTest, UnrequestedAnswersAreDropped) {
    // Delivered while no request is open. Its size of 99 must not turn up in the next response,
    // which reads 24.
    JVMPI_Event stray{};
    // The requested bit is not set here. deliverAnswer() must add it, since notifyEvent() would
    // otherwise just count the event and the log line below would not appear.
    stray.eventType = JVMPI_EVENT_OBJECT_ALLOC;
    stray.u.objectAlloc.size = 99;
    m_vm.deliverAnswer(stray);
    EXPECT_TRUE(logged("Event_ObjectAlloc: no request waits for this answer"));
    JvmpiObjectAllocEventResponse response;
    ASSERT_TRUE(m_requests->requestObjectAlloc(jvmpi(), m_instance, response));
    EXPECT_EQ(24, response.getSize());
    // The earlier request was for an allocation and has ended, so nothing waits for a heap dump.
    EXPECT_FALSE(m_requests->acceptAnswer(JVMPI_EVENT_HEAP_DUMP));
}

TEST_F(JvmpiRequestedEventTest, RequestsOfManyThreadsEachGetTheirOwnAnswer) {
    std::vector<jobjectID> objects;
    for (int i = 0; i < 8; ++i) {
        // Sizes run from 100 to 107, so a size alone tells which object an answer belongs to.
        objects.push_back(m_vm.addInstance(m_list, 100 + i));
    }
    std::vector<FakeJvmpiVm::Thread*> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(&m_vm.addThread({"requester-" + std::to_string(i)}));
    }
    std::vector<std::future<void>> done;
    for (size_t t = 0; t < threads.size(); ++t) {
        // The thread's index is captured by value because the loop moves on before the task runs.
        // The rest is captured by reference and stays in place, since the test waits for the
        // futures below.
        done.push_back(threads[t]->post([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Threads in the same round pick different objects, so a swapped answer shows as a
                // wrong size. Thread 2 in round 7 takes (2 + 7) % 8 = 1 and expects 101.
                const size_t pick = (t + static_cast<size_t>(round)) % objects.size();
                JvmpiObjectAllocEventResponse alloc;
                // A failed ASSERT returns from this task only; the other threads carry on with
                // their rounds.
                ASSERT_TRUE(m_requests->requestObjectAlloc(jvmpi(), objects[pick], alloc));
                ASSERT_EQ(100 + static_cast<int32_t>(pick), alloc.getSize());
                JvmpiClassLoadEventResponse cls;
                ASSERT_TRUE(m_requests->requestClassLoad(jvmpi(), round % 2 == 0 ? m_list : m_base, cls));
                // Even rounds ask for a/List with 1 method, odd ones for java/lang/Object with 2,
                // so a class answer left over from the round before would give the wrong count.
                ASSERT_EQ(round % 2 == 0 ? 1 : 2, cls.getMethodCount());
            }
        }));
    }
    for (std::future<void>& d : done) {
        // Readiness is checked before get(), which would otherwise wait without limit for a thread
        // that is stuck.
        ASSERT_EQ(std::future_status::ready, d.wait_for(kPatience));
        d.get();
    }
}

}  // namespace
