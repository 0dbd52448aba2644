/*
 * Runs the locks of util with real threads and checks mutual exclusion, shared reading,
 * re-entrance, release by the wrong thread or in a forked child, and the scoped guards built on
 * top. Tests that need a certain interleaving poll a lock's state or an atomic through waitUntil
 * before they take the next step, instead of sleeping. Threads capture the test's locals by
 * reference, so they are joined before the results are read and before those locals go. Locks that
 * need an APR pool get the fixture's, which outlives them.
 */
#include <apr_errno.h>
#include <apr_time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/AtomicReadWriteLock.h"
#include "util/AutoLock.h"
#include "util/Lock.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/ReadWriteLock.h"
#include "util/SpinGuard.h"
#include "util/SpinLock.h"

namespace {

// Has no timeout: a condition that never comes true hangs the test instead of failing it.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) {
        std::this_thread::yield();
    }
}

class LockTest : public ::testing::Test {
protected:
    util::AprPool m_pool{static_cast<apr_pool_t*>(nullptr), "LockTest_m_pool"};
};

// Holds a factory, not a lock, so that each round of a test gets a fresh lock made from the
// running test's pool.
struct LockCase {
    const char* label;
    std::function<std::unique_ptr<util::Lock>(apr_pool_t*)> make;
};

// Each lock is handed out as a util::Lock, so the tests reach it through the virtual lock() and
// unlock(). The last two factories need no pool and ignore theirs.
std::vector<LockCase> lockCases() {
    return {
        {"Mutex", [](apr_pool_t* p) { return std::unique_ptr<util::Lock>(new util::Mutex(p, "TestMutex")); }},
        {"ReadWriteLock",
         [](apr_pool_t* p) { return std::unique_ptr<util::Lock>(new util::ReadWriteLock(p, "TestRw")); }},
        {"NonReentrantAtomicLock",
         [](apr_pool_t* p) {
             return std::unique_ptr<util::Lock>(new util::NonReentrantAtomicLock(p, "TestAtomic"));
         }},
        {"SpinLock", [](apr_pool_t*) { return std::unique_ptr<util::Lock>(new util::SpinLock()); }},
        {"AtomicReadWriteLock",
         [](apr_pool_t*) { return std::unique_ptr<util::Lock>(new util::AtomicReadWriteLock()); }},
    };
}

// A lock whose release fails.
class FailingLock : public util::Lock {
public:
    FailingLock() : Lock("FailingLock") {}
    void lock() override { ++m_locks; }
    void unlock() override {
        // Counted before the throw, so a test can tell a failed release from one that was not
        // tried.
        ++m_unlocks;
        throw util::AprException(APR_EINVAL);
    }
    int m_locks = 0;
    int m_unlocks = 0;
};

}  // namespace

// Four threads with 20000 increments each must give 80000. The increment is a read, an addition
// and a write, so two threads inside at once would lose some and leave the sum short.
TEST_F(LockTest, ThreadsTimesIncrementsGiveExactCountUnderEveryLock) {
    constexpr int kThreads = 4;
    constexpr int kIncrements = 20000;
    for (const LockCase& c : lockCases()) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<util::Lock> lock = c.make(m_pool.get());
        long counter = 0;  // plain on purpose: only the lock guards it
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kIncrements; ++i) {
                    util::AutoLock<util::Lock> guard(lock.get(), true);
                    ++counter;
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_EQ(static_cast<long>(kThreads) * kIncrements, counter);
    }
}

// Threads 0 and 2 write and threads 1 and 3 read, 5000 rounds each, hence 10000 writes and 10000
// reads.
TEST_F(LockTest, ReadersCountUnderReadLocks) {
    util::AtomicReadWriteLock atomicLock;
    util::ReadWriteLock aprLock(m_pool.get(), "TestRw");
    long counter = 0;
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                if (t % 2 == 0) {
                    // Both branches take the atomic lock first and the APR lock second. Opposite
                    // orders in readers and writers could deadlock.
                    util::AutoLock<util::AtomicReadWriteLock> w(&atomicLock);
                    util::AutoLock<util::ReadWriteLock> w2(&aprLock);
                    ++counter;
                } else {
                    util::AutoReadLock<util::AtomicReadWriteLock> r(&atomicLock);
                    util::AutoReadLock<util::ReadWriteLock> r2(&aprLock);
                    // The comparison always holds; it is there to make the reader load the guarded
                    // counter while writers compete for it.
                    reads.fetch_add(counter >= 0 ? 1 : 0, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(10000, counter);
    EXPECT_EQ(10000, reads.load());
    EXPECT_EQ(0u, atomicLock.getState());
}

// In the state word each reader inside adds 2 and a waiting writer adds 1: two readers give 4, and
// 5 once the writer waits. The step counter then records who got in first.
TEST_F(LockTest, AtomicReadWriteLockWriterWaitsForReadersAndBlocksNewOnes) {
    util::AtomicReadWriteLock lock;
    std::atomic<int> step{0};
    std::atomic<int> writerAt{0};
    std::atomic<int> readerAt{0};
    lock.readLock();
    lock.readLock();  // two readers inside (no writer yet, so this cannot deadlock)
    EXPECT_EQ(4u, lock.getState());
    std::thread writer([&] {
        lock.lock();
        writerAt.store(step.fetch_add(1) + 1);
        lock.unlock();
    });
    // The new reader may start only after the writer has registered. Started earlier, it could
    // rightly enter ahead of the writer and take step 1.
    waitUntil([&] { return lock.getState() == 5u; });
    std::thread reader([&] {
        lock.readLock();
        readerAt.store(step.fetch_add(1) + 1);
        lock.readUnlock();
    });
    lock.readUnlock();
    EXPECT_EQ(0, writerAt.load());  // one reader still inside
    lock.readUnlock();
    writer.join();
    reader.join();
    EXPECT_EQ(1, writerAt.load());
    EXPECT_EQ(2, readerAt.load());
    EXPECT_EQ(0u, lock.getState());
}

// Both readers stay inside until release is set, so readersIn can reach 2 only if the read lock is
// shared; an exclusive one would hang in the wait below.
TEST_F(LockTest, ReadWriteLockWriterWaitsForReaders) {
    util::ReadWriteLock lock(m_pool.get(), "TestRw");
    std::atomic<bool> writerIn{false};
    std::atomic<int> readersIn{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            util::AutoReadLock<util::ReadWriteLock> guard(&lock);
            readersIn.fetch_add(1);
            waitUntil([&] { return release.load(); });
        });
    }
    waitUntil([&] { return readersIn.load() == 2; });
    std::thread writer([&] {
        util::AutoLock<util::ReadWriteLock> guard(&lock);
        writerIn.store(true);
    });
    // Whether the writer thread has reached the lock yet or not, it cannot be inside while both
    // readers hold it.
    EXPECT_FALSE(writerIn.load());
    release.store(true);
    for (std::thread& t : readers) {
        t.join();
    }
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

TEST_F(LockTest, MutexIsReentrantAndTryLockTimesOut) {
    util::Mutex mutex(m_pool.get(), "TestMutex");
    EXPECT_STREQ("TestMutex", mutex.getName());
    EXPECT_STREQ("", util::Mutex(m_pool.get()).getName());
    // -1: busy without trying, even on a free mutex.
    EXPECT_EQ(util::Mutex::kBusy, mutex.tryLock(-1));
    // Pins the number as well as the constant, so a changed kBusy shows here.
    EXPECT_EQ(70025, mutex.tryLock(-1));
    // Free mutex: acquired at once; re-entrant.
    EXPECT_EQ(0, mutex.tryLock(0));
    // The successful tryLock above already holds the mutex once. This pair nests to two and
    // returns to one, so the mutex is still held when the other thread tries it.
    mutex.lock();
    mutex.unlock();
    std::atomic<int32_t> otherResult{-1};
    std::atomic<int64_t> otherWaited{0};
    std::thread other([&] {
        apr_time_t start = apr_time_now();
        otherResult.store(mutex.tryLock(0));
        otherWaited.store(apr_time_now() - start);
    });
    other.join();
    EXPECT_EQ(util::Mutex::kBusy, otherResult.load());
    EXPECT_GE(otherWaited.load(), util::Mutex::kTryLockStepMicros);  // one try, one step of sleep
    // Gives back the hold that tryLock took; from here another thread can get the mutex.
    mutex.unlock();
    std::thread again([&] {
        otherResult.store(mutex.tryLock(0));
        if (otherResult.load() == 0) {
            mutex.unlock();
        }
    });
    again.join();
    EXPECT_EQ(0, otherResult.load());
}

// Only the holder releases; the thread that holds the mutex across a fork releases it in the child, where its
// kernel thread id is another, and the child can then take it again.
TEST_F(LockTest, MutexIsReleasedByItsHolderOnlyAlsoInAForkedChild) {
    util::Mutex mutex(m_pool.get(), "TestMutex");
    std::thread stranger([&] { EXPECT_THROW(mutex.unlock(), util::AprException); });
    stranger.join();
    // Taken twice, so the child inherits a nested hold and has to release it twice before the
    // mutex is free.
    mutex.lock();
    mutex.lock();
    std::thread other([&] { EXPECT_THROW(mutex.unlock(), util::AprException); });
    other.join();
    // The child works on its own copy of the mutex, so its releases change nothing in the parent,
    // which still holds two levels afterwards. A non-zero return becomes the exit code that fails
    // the test.
    const testsupport::ChildResult child = testsupport::runInChild([&] {
        mutex.unlock();
        mutex.unlock();
        if (mutex.tryLock(0) != util::Mutex::kAcquired) {
            return 1;
        }
        mutex.unlock();
        mutex.lock();
        mutex.unlock();
        return 0;
    });
    EXPECT_TRUE(child.finished && child.exited && child.exitCode == 0) << child.describe();
    mutex.unlock();
    mutex.unlock();
    // The third release fails although this thread was the last holder: a free mutex has none.
    EXPECT_THROW(mutex.unlock(), util::AprException);
}

TEST_F(LockTest, NonReentrantAtomicLockWaitersInTheSlowPathGetTheLockInTurn) {
    // The lock stays held until every waiter has spun out and registered in the slow path, so the slow path
    // is reached every time, not only when the scheduler happens to delay the holder.
    constexpr int kWaiters = 3;
    util::NonReentrantAtomicLock lock(m_pool.get(), "TestAtomic");
    EXPECT_TRUE(lock.tryLock());
    // Fails even for the thread that holds the lock, since a second hold is not granted to anyone.
    EXPECT_FALSE(lock.tryLock());
    std::atomic<int> acquired{0};
    long counter = 0;  // guarded by the lock only
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            lock.lock();
            ++counter;
            acquired.fetch_add(1);
            lock.unlock();
        });
    }
    waitUntil([&] { return lock.getWaiterCount() == kWaiters; });
    EXPECT_EQ(0, acquired.load());
    EXPECT_TRUE(lock.isLocked());
    lock.unlock();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(kWaiters, acquired.load());
    EXPECT_EQ(kWaiters, counter);
    // Waiters that got the lock have also signed off, so the count is back at zero and not left at
    // three.
    EXPECT_EQ(0, lock.getWaiterCount());
    EXPECT_FALSE(lock.isLocked());
}

TEST_F(LockTest, SpinLockTryLock) {
    util::SpinLock lock;
    EXPECT_STREQ("anonymous SpinLock", lock.getName());
    EXPECT_STREQ("AtomicReadWriteLock", util::AtomicReadWriteLock().getName());
    EXPECT_TRUE(lock.tryLock());
    EXPECT_FALSE(lock.tryLock());
    lock.unlock();
    lock.lock();
    EXPECT_FALSE(lock.tryLock());
    lock.unlock();
}

// On a free word, 0 and -5 attempts fail without touching it while -1 takes it. On a taken word,
// three attempts give up and leave the 1 in place.
TEST(SpinGuard, TryLockAttempts) {
    struct Case {
        uint32_t word;
        int32_t attempts;
        bool result;
        uint32_t wordAfter;
    };
    const Case cases[] = {
        {0, 0, false, 0}, {0, -5, false, 0}, {1, 3, false, 1},
        {0, 3, true, 1},  {0, -1, true, 1},  {0, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        uint32_t word = c.word;
        {
            util::SpinGuard guard(&word);
            EXPECT_EQ(c.result, guard.tryLock(c.attempts));
            EXPECT_EQ(c.result, guard.isHeld());
            EXPECT_EQ(c.wordAfter, word);
        }
        EXPECT_EQ(c.result ? 0u : c.word, word);  // released only when held
    }
}

TEST(SpinGuard, ForceLockAndUnlock) {
    // The word is already 1, but this guard did not set it. Holding is the guard's own state, so
    // its first unlock changes nothing, while forceLock takes the word over and the next unlock
    // clears it.
    uint32_t word = 1;
    util::SpinGuard guard(&word);
    guard.unlock();  // not held: nothing
    EXPECT_EQ(1u, word);
    guard.forceLock();
    EXPECT_TRUE(guard.isHeld());
    guard.unlock();
    EXPECT_EQ(0u, word);
}

TEST(AutoLock, WithoutLockDoesNothingAndReleaseFailureIsDropped) {
    { util::AutoLock<util::Mutex> nothing(nullptr, false); }
    FailingLock failing;
    {
        util::AutoLock<util::Lock> skipped(&failing, false);
        EXPECT_FALSE(skipped.isLocked());
    }
    EXPECT_EQ(0, failing.m_locks);
    // FailingLock throws while the guard's destructor runs. An exception leaving a destructor
    // would normally end the program, so the guard has to swallow it; the counters show one lock
    // and one attempted release.
    EXPECT_NO_THROW({ util::AutoLock<util::Lock> guard(&failing); });
    EXPECT_EQ(1, failing.m_locks);
    EXPECT_EQ(1, failing.m_unlocks);
}
