// The JVMPI sampling back-end against the fake JVMPI VM (no JVM): transaction captures, one thread suspended at
// a time, and the MethodId events of the methods it meets on a real event road to the fake Collector.

#include "technology/java/jvmpi/thread/JvmpiSamplingImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../../../../agent/communication/EventSenderTestSupport.h"
#include "../JvmpiTestSupport.h"
#include "support/SamplingEvents.h"
#include "technology/java/JniError.h"
#include "technology/shared/SharedEventSender.h"
#include "technology/shared/thread/Sampling.h"
#include "technology/shared/thread/Slice.h"
#include "util/Counter.h"

using jvmpitest::JvmpiWorld;
using technology::java::jvmpi::thread::JvmpiSamplingImpl;
using technology::shared::thread::Sampling;
using technology::shared::thread::Slice;
using technology::shared::thread::TransactionEntry;
using testsupport::FakeJvmpiVm;

namespace {

// The initializer registers the environment before main() runs the tests; googletest takes
// ownership of the object, so nothing here deletes it.
auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// Room for frames per stack. A stack must be shallower than this to be kept, so three frames is
// the deepest one that yields a slice with content.
constexpr int32_t kMaxFrames = 4;

class JvmpiSamplingImplTest : public ::testing::Test {
protected:
    // The road is connected before the world's agent gets its sender, so method events have a
    // Collector to go to. Engine and back-end refer to each other: the back-end takes the engine
    // in its constructor, and the engine is told of the back-end afterwards.
    void SetUp() override {
        m_road.reset(new sendertest::SenderRoad<technology::shared::SharedEventSender>());
        m_road->agent()->setEventSender(&m_road->sender());
        m_road->connect();
        m_world.agent().setEventSender(&m_road->sender());
        m_engine.reset(new Sampling(&m_world.agent()));
        m_backEnd.reset(new JvmpiSamplingImpl(&m_world.agent(), m_engine.get(), kMaxFrames));
        m_engine->setSamplingInterface(m_backEnd.get());

        FakeJvmpiVm::ClassSpec node;
        node.name = "com/acme/Node";
        // The position in this list is the method number that frame() and methodId() take: 0 is
        // run, 1 is visit, 2 is call.
        node.methods = {{"run", "()V", 1, 9}, {"visit", "(I)V", 10, 19}, {"call", "()I", 20, 29}};
        m_node = m_world.vm().addClass(node);
    }
    // The engine holds a raw pointer to the back-end, so it goes first. Both agents drop the
    // sender before the road that owns it is destroyed; otherwise they would be left with a
    // dangling pointer.
    void TearDown() override {
        m_engine.reset();
        m_backEnd.reset();
        m_world.agent().setEventSender(nullptr);
        m_road->agent()->setEventSender(nullptr);
        m_road.reset();
    }

    // JVMPI_CallFrame has the line number first and the method id second, the reverse of this
    // helper's parameters.
    JVMPI_CallFrame frame(size_t method, jint line) { return JVMPI_CallFrame{line, m_world.vm().methodId(m_node, method)}; }
    // The thread is identified by its JNIEnv pointer held as an integer. The same entry later
    // serves as the key to look up the captured slice.
    static TransactionEntry entryOf(FakeJvmpiVm::Thread& thread, int32_t tagId) {
        TransactionEntry entry;
        entry.m_thread = reinterpret_cast<intptr_t>(thread.env());
        entry.m_tagId = tagId;
        return entry;
    }
    // The method names of a slice's frames, root first, by the MethodId events the Collector got.
    std::vector<std::string> namesOf(const TransactionEntry& entry) {
        // Without a slice the result is empty, so the caller's comparison fails instead of the
        // test crashing on a null pointer.
        Slice* slice = m_engine->getTransactionSlice(entry);
        if (slice == nullptr) {
            return {};
        }
        std::map<int32_t, std::string> methods;
        // The events reach the Collector asynchronously, so this polls for up to ten seconds until
        // every method index in the slice has been announced.
        EXPECT_TRUE(m_road->collector().waitFor(
            [&] {
                // Each attempt replays all records from the start into a fresh replay, which is
                // why the map is cleared as well.
                testsupport::SamplingReplay replay;
                replay.play(m_road->records());
                methods.clear();
                for (const auto& method : replay.methodIds()) {
                    EXPECT_EQ(JvmpiSamplingImpl::kMethodModifiers, method.modifiers);
                    methods[method.index] = method.classSignature + "." + method.name + method.signature;
                }
                for (int32_t i = 0; i < slice->getFrameCount(); ++i) {
                    if (methods.count(slice->getIndices()[i]) == 0) {
                        return false;
                    }
                }
                return true;
            },
            10000));
        std::vector<std::string> names;
        for (int32_t i = 0; i < slice->getFrameCount(); ++i) {
            // If the wait timed out, operator[] yields an empty name for a method not announced,
            // which shows up in the caller's comparison.
            names.push_back(methods[slice->getIndices()[i]]);
        }
        return names;
    }

    // Declared first and so destroyed last: the engine and the back-end point to this world's
    // agent.
    JvmpiWorld m_world;
    std::unique_ptr<sendertest::SenderRoad<technology::shared::SharedEventSender>> m_road;
    std::unique_ptr<Sampling> m_engine;
    std::unique_ptr<JvmpiSamplingImpl> m_backEnd;
    jobjectID m_node = nullptr;
};

// Each transaction's thread is suspended (garbage collection off) only for its own status and call trace; the
// stack becomes the slice root first, its methods announced with modifiers 7; the capture's time is recorded
// only for a thread that was suspended, and a stack as deep as the room is never taken.
TEST_F(JvmpiSamplingImplTest, TransactionStacksAreCapturedOneSuspendedThreadAtATime) {
    FakeJvmpiVm& vm = m_world.vm();
    // Monitor wait together with the interrupted flag set next gives the thread state 64 + 3
    // checked at the end.
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker", "main", false, JVMPI_THREAD_MONITOR_WAIT);
    worker.setInterrupted(true);
    // Call traces list the innermost frame first: call, visit, run. The slice is expected the
    // other way round, starting with run.
    worker.setCallTrace({frame(2, 25), frame(1, 12), frame(0, 3)});
    FakeJvmpiVm::Thread& stubborn = m_world.addThread("stubborn", "main", false);
    // The suspension is refused, yet the trace is still taken from the running thread and kept.
    // There must then be no resume and no capture time.
    stubborn.setSuspendResult(JVMPI_FAIL);
    stubborn.setCallTrace({frame(0, 4)});
    FakeJvmpiVm::Thread& deep = m_world.addThread("deep", "main", false);
    // Four frames fill kMaxFrames exactly, so this stack is dropped although the thread is
    // suspended and resumed like the worker.
    deep.setCallTrace({frame(0, 1), frame(0, 1), frame(0, 1), frame(0, 1)});
    FakeJvmpiVm::Thread& bystander = m_world.addThread("bystander", "main", false);

    std::vector<std::string> seen;
    // Runs at each call trace request and notes the state at that very moment, which could not be
    // seen once the sampling call has returned.
    vm.setCallTraceObserver([&](JNIEnv* env) {
        FakeJvmpiVm::Thread* traced = vm.findThread(env);
        seen.push_back(traced->name() + (traced->isSuspended() ? " suspended" : " running") +
                       (vm.gcDisableDepth() > 0 ? ", gc off" : ", gc on") +
                       (bystander.isSuspended() ? ", bystander suspended" : ""));
    });
    // The default-made second entry names no thread. It must be passed over without a trace and
    // without ending the loop, so only three traces are seen.
    const TransactionEntry entries[] = {entryOf(worker, 11), TransactionEntry(), entryOf(stubborn, 12),
                                        entryOf(deep, 13)};
    m_backEnd->sampleTransactionThreads(4, entries);
    // The observer captures locals of this test by reference, so it is removed before they go out
    // of scope.
    vm.setCallTraceObserver(nullptr);

    EXPECT_EQ(std::vector<std::string>({"worker suspended, gc off", "stubborn running, gc off", "deep suspended, gc off"}),
              seen);
    for (FakeJvmpiVm::Thread* thread : {&worker, &deep}) {
        EXPECT_EQ(1, thread->resumeCount()) << thread->name();
        EXPECT_FALSE(thread->isSuspended()) << thread->name();
    }
    // Only a suspension that succeeded is paired with a resume; resuming here would unbalance a
    // thread the sampler never stopped.
    EXPECT_EQ(0, stubborn.resumeCount());
    EXPECT_EQ(0, vm.gcDisableDepth());
    // Worker and deep count, stubborn does not: the time depends on the suspension, not on whether
    // the stack was kept.
    EXPECT_EQ(2, m_engine->getCaptureTime().getCount());

    EXPECT_EQ(std::vector<std::string>({"com/acme/Node.run()V", "com/acme/Node.visit(I)V", "com/acme/Node.call()I"}),
              namesOf(entries[0]));
    EXPECT_EQ(64 + 3, m_engine->getTransactionSlice(entries[0])->getThreadState());
    EXPECT_EQ(std::vector<std::string>({"com/acme/Node.run()V"}), namesOf(entries[2]));
    // The dropped stack still leaves a slice for its transaction, one with no frames, so the
    // lookup is not null here.
    EXPECT_EQ(0, m_engine->getTransactionSlice(entries[3])->getFrameCount());
}

// Ambient sampling and thread announcements have nothing to work with under JVMPI; a thread is its JNIEnv.
TEST_F(JvmpiSamplingImplTest, AmbientSamplingSendsNothingAndThreadsAreTheirEnvironments) {
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    // Taken as a baseline, so the check is that ambient sampling adds no trace request, whatever
    // the count was before.
    const int traces = m_world.vm().callTraceRequests();
    m_backEnd->sampleAllThreads();
    EXPECT_EQ(traces, m_world.vm().callTraceRequests());
    EXPECT_FALSE(m_backEnd->sendThreadInfo(5, reinterpret_cast<intptr_t>(worker.env())));
    EXPECT_EQ(reinterpret_cast<intptr_t>(worker.env()), m_backEnd->getCurrentThread(worker.env()));
    // No result to check: the call only has to return, as the thread handle is the JNIEnv pointer
    // itself.
    m_backEnd->releaseThread(reinterpret_cast<intptr_t>(worker.env()), worker.env());
    // Without a real VM the sampling thread cannot attach.
    EXPECT_THROW(m_backEnd->attachSamplingThread(), technology::java::JniError);
}

// A method is announced only with its class's description and its own name.
TEST_F(JvmpiSamplingImplTest, MethodsWithoutClassOrNameAreNotAnnounced) {
    // Both ids are made up. The first has no class at all; the second is tied to the node class,
    // whose method list does not contain it, so the class is found but the name is not.
    const jmethodID classless = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x9000));
    const jmethodID unlisted = reinterpret_cast<jmethodID>(static_cast<uintptr_t>(0x9008));
    m_world.vm().setMethodClass(unlisted, m_node);
    EXPECT_FALSE(m_backEnd->getMethodInfo(static_cast<int64_t>(reinterpret_cast<intptr_t>(classless)), 1, nullptr));
    EXPECT_FALSE(m_backEnd->getMethodInfo(static_cast<int64_t>(reinterpret_cast<intptr_t>(unlisted)), 2, nullptr));
    const jmethodID visit = m_world.vm().methodId(m_node, 1);
    EXPECT_TRUE(m_backEnd->getMethodInfo(static_cast<int64_t>(reinterpret_cast<intptr_t>(visit)), 3, nullptr));
    // Two refusals and one success lie behind this check, so each of those paths has to enable
    // garbage collection again as often as it disabled it.
    EXPECT_EQ(0, m_world.vm().gcDisableDepth());
    // The same method was announced just above, so the missing sender alone makes this call answer
    // false.
    m_world.agent().setEventSender(nullptr);
    EXPECT_FALSE(m_backEnd->getMethodInfo(static_cast<int64_t>(reinterpret_cast<intptr_t>(visit)), 4, nullptr));
}

TEST(JvmpiSamplingStateTest, StatusesMapToSamplingStates) {
    struct Case {
        jint status;
        int8_t state;
    };
    // The low states map by table and the interrupted flag adds 64, so an interrupted monitor wait
    // is 3 + 64 = 67. The suspended flag changes nothing, which matters because the sampler reads
    // the status of threads it has suspended itself. Unknown statuses such as 0 and 7 fall back to
    // 0, the same as runnable.
    const Case cases[] = {
        {JVMPI_THREAD_RUNNABLE, 0},
        {JVMPI_THREAD_MONITOR_WAIT, 3},
        {JVMPI_THREAD_CONDVAR_WAIT, 1},
        {JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_SUSPENDED, 1},
        {JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED, 64},
        {JVMPI_THREAD_MONITOR_WAIT | JVMPI_THREAD_INTERRUPTED | JVMPI_THREAD_SUSPENDED, 67},
        {0, 0},
        {7, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.state, JvmpiSamplingImpl::mapSamplingState(c.status)) << c.status;
    }
}

}  // namespace
