/*
 * Checks the life of an AprThread: start, join, destruction, forgetting the thread, and bodies
 * that throw or leave through apr_thread_exit. The targets record what they saw in atomics, which
 * the test thread reads after a join or a condition signal. A target can be held at its go
 * condition, which keeps the thread running for as long as a test needs it. Targets are declared
 * before the threads that run them, so they are destroyed later.
 */
#include <apr_errno.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <stdexcept>

#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/AprThread.h"
#include "util/Condition.h"
#include "util/Runnable.h"

using util::AprThread;

namespace {

// Records what it was run with; optionally waits for a go signal before returning.
class Recorder : public util::AprThreadTarget {
public:
    explicit Recorder(apr_pool_t* pool, bool waitForGo = false)
        : m_go(pool), m_done(pool), m_waitForGo(waitForGo) {}

    // The observations are stored before m_go is waited for, and m_done is signalled last. A test
    // that has seen m_done therefore also sees the recorded values, and a false timedWait(0) on it
    // means that the body has not got that far.
    void* run(apr_thread_t* thread, void* argument) override {
        m_sawThread.store(thread != nullptr);
        m_argument.store(argument);
        pthread_attr_t attr;
        // The size is asked of the running thread itself, so it is the stack really in use and not
        // just the one requested. The call fills in attr, which must be destroyed afterwards.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            std::size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            m_stackSize.store(size);
            pthread_attr_destroy(&attr);
        }
        m_runs.fetch_add(1);
        if (m_waitForGo) {
            m_go.wait();
        }
        m_done.signal();
        return nullptr;
    }

    util::Condition m_go;
    util::Condition m_done;
    bool m_waitForGo;
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_sawThread{false};
    std::atomic<void*> m_argument{nullptr};
    std::atomic<std::size_t> m_stackSize{0};
};

// An exception that leaves a thread's start function ends the whole process through
// std::terminate, so the thread wrapper has to stop this one.
class Thrower : public util::AprThreadTarget {
public:
    void* run(apr_thread_t*, void*) override { throw std::runtime_error("body failed"); }
};

// Leaves the thread through apr_thread_exit (pthread_exit), which unwinds the stack of the body.
class Exiter : public util::AprThreadTarget {
public:
    void* run(apr_thread_t* thread, void*) override {
        m_entered.store(true);
        apr_thread_exit(thread, APR_SUCCESS);
        m_pastExit.store(true);
        return nullptr;
    }
    std::atomic<bool> m_entered{false};
    // Stays false because apr_thread_exit does not return to the body.
    std::atomic<bool> m_pastExit{false};
};

// Turns the outcome of join() into a number: 0 for success, else the status of the AprException.
// Exceptions of other types pass through and fail the test.
int joinStatus(AprThread& thread) {
    try {
        thread.join();
        return 0;
    } catch (const util::AprException& e) {
        return e.getStatus();
    }
}

class AprThreadTest : public ::testing::Test {
protected:
    // As a fixture member the pool outlives the locals of each test, among them the conditions
    // that a Recorder builds from it.
    util::AprPool m_pool{static_cast<apr_pool_t*>(nullptr), "AprThreadTest_m_pool"};
};

}  // namespace

TEST_F(AprThreadTest, StartJoinAndDoubleJoin) {
    Recorder target(m_pool.get());
    int argument = 0;
    AprThread thread(&target, &argument, m_pool.get());
    EXPECT_EQ(APR_EINVAL, joinStatus(thread));  // never started
    thread.start(0);
    EXPECT_TRUE(thread.isStarted());
    EXPECT_EQ(0, joinStatus(thread));
    EXPECT_EQ(1, target.m_runs.load());
    EXPECT_TRUE(target.m_sawThread.load());
    EXPECT_EQ(&argument, target.m_argument.load());
    EXPECT_EQ(APR_EINVAL, joinStatus(thread));  // already joined
    // A joined thread can be started again.
    thread.start(0);
    EXPECT_EQ(0, joinStatus(thread));
    EXPECT_EQ(2, target.m_runs.load());
}

TEST_F(AprThreadTest, StartingTwiceIsRefused) {
    Recorder target(m_pool.get(), true);
    AprThread thread(&target, nullptr, m_pool.get());
    thread.start(0);
    // The body is held at m_go, so the second start surely meets a running thread and not one that
    // has already finished.
    EXPECT_THROW(thread.start(0), util::AprException);
    // The body may not have reached its wait yet; the test relies on the signal being kept until
    // then.
    target.m_go.signal();
    thread.join();
    EXPECT_EQ(1, target.m_runs.load());
}

TEST_F(AprThreadTest, DestructorJoinsFinishedThread) {
    Recorder target(m_pool.get());
    {
        AprThread thread(&target, nullptr, nullptr);
        thread.start(0);
        target.m_done.wait();
    }
    EXPECT_EQ(1, target.m_runs.load());
}

TEST_F(AprThreadTest, DestructorJoinsRunningThread) {
    Recorder target(m_pool.get(), true);
    {
        AprThread thread(&target, nullptr, nullptr);
        thread.start(0);
        target.m_go.signal();
    }
    // The block could be left only after the destructor had joined the thread, so m_done must
    // already be signalled and no waiting time is needed.
    EXPECT_TRUE(target.m_done.timedWait(0));
}

TEST_F(AprThreadTest, DestructorAfterForgetThreadReturnsAtOnce) {
    Recorder target(m_pool.get(), true);
    auto thread = std::make_unique<AprThread>(&target, nullptr, nullptr);
    thread->start(0);
    thread->forgetThread();
    EXPECT_FALSE(thread->isStarted());
    EXPECT_EQ(APR_EINVAL, joinStatus(*thread));
    thread.reset();  // returns although the body still waits for its go signal
    EXPECT_FALSE(target.m_done.timedWait(0));
    target.m_go.signal();
    // The forgotten thread can no longer be joined, so this wait is what holds the test, and with
    // it the target, until the body has reached its end.
    target.m_done.wait();
    EXPECT_EQ(1, target.m_runs.load());
}

TEST_F(AprThreadTest, SpawnUsesAgentStackSize) {
    Recorder target(m_pool.get());
    int argument = 7;
    std::unique_ptr<AprThread> thread(AprThread::spawn(&target, &argument, m_pool.get()));
    thread->join();
    EXPECT_EQ(&argument, target.m_argument.load());
    // The comparison allows a larger stack, since the system may round the requested size up.
    EXPECT_GE(target.m_stackSize.load(), static_cast<std::size_t>(AprThread::kAgentThreadStackSize));
}

TEST_F(AprThreadTest, RunAndJoinAndThrowingBody) {
    Recorder target(m_pool.get());
    // The call returns after the body has ended, so the count can be read straight away.
    AprThread::runAndJoin(&target, nullptr, nullptr);
    EXPECT_EQ(1, target.m_runs.load());

    Thrower thrower;
    AprThread thread(&thrower, nullptr, m_pool.get());
    thread.start(0);
    // The exception ends inside the thread; join() reports plain success and nothing of the
    // failure.
    EXPECT_EQ(0, joinStatus(thread));
}

TEST_F(AprThreadTest, BodyEndingThroughThreadExitIsJoined) {
    Exiter exiter;
    AprThread thread(&exiter, nullptr, m_pool.get());
    thread.start(0);
    EXPECT_EQ(0, joinStatus(thread));
    EXPECT_TRUE(exiter.m_entered.load());
    EXPECT_FALSE(exiter.m_pastExit.load());
}

namespace {

class CountingRunnable : public util::Runnable {
public:
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override {
        m_sawThread.store(thread != nullptr);
        m_sender.store(sender);
        m_runs.fetch_add(1);
        return 0;
    }
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_sawThread{false};
    std::atomic<agent::communication::EventSender*> m_sender{nullptr};
};

}  // namespace

TEST_F(AprThreadTest, RunsRunnables) {
    CountingRunnable runnable;
    std::unique_ptr<AprThread> thread(AprThread::spawn(&runnable, nullptr, nullptr));
    thread->join();
    AprThread::runAndJoin(&runnable, nullptr, m_pool.get());
    // One run comes from spawn() and one from runAndJoin(), which both also accept a Runnable.
    EXPECT_EQ(2, runnable.m_runs.load());
    EXPECT_TRUE(runnable.m_sawThread.load());
    EXPECT_EQ(nullptr, runnable.m_sender.load());
}
