/*
 * Exercises a mutex shared between processes by placing it in a mapping that forked children
 * inherit. Children report through their exit status, because a gtest failure recorded in a child
 * would not reach the parent. The cases cover mutual exclusion, destruction in a child and a
 * holder that dies. A last test checks the text of ErrnoException.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "util/AutoLock.h"
#include "util/ErrnoException.h"
#include "util/InterprocessMutex.h"

namespace {

struct Shared {
    util::InterprocessMutex mutex;
    long counter = 0;
};

// The mutex and a counter in anonymous shared memory, inherited by forked children.
class InterprocessMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, m_memory);
        // Built in place inside the mapping, so that parent and children work on the same mutex
        // and counter and not on copies made by fork.
        m_shared = new (m_memory) Shared();
    }
    // Runs even when SetUp failed, hence both checks. The destructor is called by hand because of
    // the placement new, and must come before the memory is unmapped.
    void TearDown() override {
        if (m_shared != nullptr) {
            m_shared->~Shared();
        }
        if (m_memory != MAP_FAILED) {
            munmap(m_memory, sizeof(Shared));
        }
    }

    // Runs body in a forked child and returns its exit status.
    template <typename Body>
    int inChild(Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            int code = 1;
            try {
                code = body();
            } catch (...) {
                // An exception must not escape into the child's copy of the test runner; it
                // becomes status 3.
                code = 3;
            }
            // Ends the child without exit handlers or a flush of the stdio buffers copied from the
            // parent, whose text would otherwise appear twice.
            _exit(code);
        }
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        // -1 marks a child ended by a signal; real exit statuses are 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void* m_memory = MAP_FAILED;
    Shared* m_shared = nullptr;
};

constexpr int kIncrements = 20000;

// False where the kernel interface does not track robust mutexes (user-mode emulators answer ENOSYS), so
// that a dead holder cannot be detected there.
bool robustMutexesTracked() {
    void* head = nullptr;
    size_t length = 0;
    // Process id 0 asks about the calling thread.
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0;
}

}  // namespace

TEST_F(InterprocessMutexTest, CountsExactlyAcrossFork) {
    pid_t pid = fork();
    if (pid == 0) {
        // Both processes do plain, non-atomic increments, so a lock that failed to exclude could
        // lose some and leave less than 40000.
        for (int i = 0; i < kIncrements; ++i) {
            util::AutoLock<util::InterprocessMutex> guard(&m_shared->mutex);
            ++m_shared->counter;
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < kIncrements; ++i) {
        util::AutoLock<util::InterprocessMutex> guard(&m_shared->mutex);
        ++m_shared->counter;
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    util::AutoLock<util::InterprocessMutex> guard(&m_shared->mutex);
    EXPECT_EQ(2L * kIncrements, m_shared->counter);
}

TEST_F(InterprocessMutexTest, ChildDestroyingItsCopyLeavesMutexUsable) {
    EXPECT_EQ(0, inChild([this] {
                  // The object lies in shared memory, so this destructor acts on the very mutex
                  // that the parent goes on to use.
                  m_shared->mutex.~InterprocessMutex();
                  return 0;
              }));
    m_shared->mutex.lock();
    EXPECT_EQ(0, m_shared->mutex.unlock());
    EXPECT_EQ(0, inChild([this] {
                  m_shared->mutex.lock();
                  return m_shared->mutex.unlock();
              }));
}

TEST_F(InterprocessMutexTest, HolderThatDiesDoesNotBlockOthers) {
    if (!robustMutexesTracked()) {
        GTEST_SKIP() << "robust mutexes are not tracked here";
    }
    EXPECT_EQ(0, inChild([this] {
                  m_shared->mutex.lock();
                  m_shared->counter = 42;
                  return 0;  // exits holding the mutex
              }));
    m_shared->mutex.lock();
    // The lock is granted although the holder died, and this flag tells the new owner that the
    // data may be half changed.
    EXPECT_TRUE(m_shared->mutex.wasOwnerDead());
    EXPECT_EQ(42, m_shared->counter);
    EXPECT_EQ(0, m_shared->mutex.unlock());
    m_shared->mutex.lock();
    // The flag describes the latest lock only: after one orderly unlock the mutex counts as
    // recovered.
    EXPECT_FALSE(m_shared->mutex.wasOwnerDead());
    EXPECT_EQ(0, m_shared->mutex.unlock());
}

TEST(ErrnoException, MessageNamesFunctionAndError) {
    util::ErrnoException e("pthread_mutex_init", 22);
    EXPECT_STREQ("pthread_mutex_init failed: 22", e.what());
    EXPECT_EQ(22, e.getError());
    try {
        // Throws a copy, so the message must survive copying and be reachable through
        // std::exception.
        throw e;
    } catch (const std::exception& caught) {
        EXPECT_STREQ("pthread_mutex_init failed: 22", caught.what());
    }
}
