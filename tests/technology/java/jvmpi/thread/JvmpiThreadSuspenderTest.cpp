#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../JvmpiTestSupport.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

using jvmpitest::JvmpiWorld;
using technology::java::jvmpi::thread::JvmpiThreadSuspender;
using testsupport::FakeJvmpiVm;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

TEST(JvmpiThreadSuspenderFilterTest, TheCollectorsHelpersAndTheEventWriterOfTheSystemGroupRunOn) {
    struct Case {
        const char* name;
        const char* group;
        bool suspended;
    };
    const Case cases[] = {
        {"worker", "main", true},
        {"GC Helper", "system", false},
        {"GC Helper 12", "system", false},
        {"GC Helpers of old", "system", false},
        {"GC Helper 12", "main", true},
        {"GC Helper 12", "System", true},
        {"GC Help", "system", true},
        {"DG event write thread", "system", false},
        {"DG event write thread 2", "system", true},
        {"DG event write thread", "main", true},
        {nullptr, "system", true},
        {"GC Helper 1", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name != nullptr ? c.name : "(null)") + " in " +
                     (c.group != nullptr ? c.group : "(null)"));
        EXPECT_EQ(c.suspended, JvmpiThreadSuspender::suspensionFilter(true, c.name, c.group));
        EXPECT_FALSE(JvmpiThreadSuspender::suspensionFilter(false, c.name, c.group));
    }
}

class JvmpiThreadSuspenderTest : public ::testing::Test {
protected:
    JvmpiWorld m_world;
};

// Every listed thread but the caller's; the caller need not be listed (room for the whole list). A second
// suspendAll changes nothing; resumeAll resumes each once and leaves the suspender idle.
TEST_F(JvmpiThreadSuspenderTest, SuspendsTheListedThreadsButTheCallers) {
    std::vector<FakeJvmpiVm::Thread*> threads;
    for (const char* name : {"a", "b", "c"}) {
        threads.push_back(&m_world.addThread(name));
    }
    for (JNIEnv* caller : {threads[1]->env(), static_cast<JNIEnv*>(nullptr)}) {
        SCOPED_TRACE(caller != nullptr ? "listed caller" : "caller not listed");
        JvmpiThreadSuspender suspender(&m_world.agent(), caller, true);
        m_world.agent().lockThreads();
        suspender.suspendAll(nullptr);
        suspender.suspendAll(nullptr);
        m_world.agent().unlockThreads();
        const int32_t expected = caller != nullptr ? 2 : 3;
        EXPECT_EQ(expected, suspender.getSuspendedCount());
        for (FakeJvmpiVm::Thread* thread : threads) {
            EXPECT_EQ(thread->env() != caller, thread->isSuspended()) << thread->name();
        }
        suspender.resumeAll();
        EXPECT_EQ(agent::thread::ThreadSuspender::kNotSuspended, suspender.getSuspendedCount());
        for (FakeJvmpiVm::Thread* thread : threads) {
            EXPECT_FALSE(thread->isSuspended()) << thread->name();
            EXPECT_EQ(thread->suspendCount(), thread->resumeCount()) << thread->name();
        }
    }
}

// With every thread refused by the filter nothing is in force: the count stays -1 and resumeAll has nothing
// to do; a suspender that goes away resumes what it suspended.
TEST_F(JvmpiThreadSuspenderTest, NothingAdmittedLeavesItIdleAndTheDestructorResumes) {
    FakeJvmpiVm::Thread& worker = m_world.addThread("worker");
    {
        JvmpiThreadSuspender suspender(&m_world.agent(), nullptr, false);
        suspender.suspendAll(&JvmpiThreadSuspender::suspensionFilter);
        EXPECT_EQ(agent::thread::ThreadSuspender::kNotSuspended, suspender.getSuspendedCount());
        suspender.resumeAll();
        EXPECT_EQ(0, worker.suspendCount());
    }
    {
        JvmpiThreadSuspender suspender(&m_world.agent(), nullptr, true);
        suspender.suspendAll(&JvmpiThreadSuspender::suspensionFilter);
        EXPECT_TRUE(worker.isSuspended());
    }
    EXPECT_FALSE(worker.isSuspended());
    EXPECT_EQ(1, worker.resumeCount());
}

// What the dumping thread logs while the threads stand still (the suspender's lines and the dump's) reaches
// the console only once they run again, in its order, also when a thread could not be resumed; the lines of
// other threads are written at once. A console that takes no line then cannot keep the threads still.
TEST_F(JvmpiThreadSuspenderTest, LinesLoggedWhileTheThreadsStandStillWaitUntilTheyRun) {
    util::Log& log = *m_world.agent().getLog();
    for (const bool resumable : {true, false}) {
        SCOPED_TRACE(resumable ? "resumed" : "a thread that cannot be resumed");
        FakeJvmpiVm::Thread& worker = m_world.addThread(resumable ? "worker" : "stuck");
        worker.setResumeResult(resumable ? JVMPI_SUCCESS : JVMPI_FAIL);
        JvmpiThreadSuspender suspender(&m_world.agent(), nullptr, true);
        const std::string whileStill = testsupport::consoleOutput(log, util::Log::kFinest, [&] {
            suspender.suspendAll(nullptr);
            log.log(util::Log::kInfo, "a line of the dump");
            std::thread other([&] { log.log(util::Log::kInfo, "another thread's line"); });
            other.join();
        });
        EXPECT_TRUE(worker.isSuspended());
        EXPECT_EQ(std::string::npos, whileStill.find("are suspended")) << whileStill;
        EXPECT_EQ(std::string::npos, whileStill.find("a line of the dump")) << whileStill;
        EXPECT_NE(std::string::npos, whileStill.find("another thread's line")) << whileStill;

        const std::string afterwards = testsupport::consoleOutput(log, util::Log::kFinest, [&] {
            if (resumable) {
                suspender.resumeAll();
            } else {
                EXPECT_ANY_THROW(suspender.resumeAll());
            }
        });
        const size_t suspended = afterwards.find("All threads (except current) are suspended.");
        const size_t dump = afterwards.find("a line of the dump");
        ASSERT_NE(std::string::npos, suspended) << afterwards;
        ASSERT_NE(std::string::npos, dump) << afterwards;
        EXPECT_LT(suspended, dump) << afterwards;
        EXPECT_EQ(resumable, afterwards.find("All threads resumed.") != std::string::npos) << afterwards;
        EXPECT_EQ("", testsupport::consoleOutput(log, util::Log::kFinest, [&] { suspender.resumeAll(); }));
    }
}

}  // namespace
