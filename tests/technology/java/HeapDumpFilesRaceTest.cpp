#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "technology/java/HeapDumpFiles.h"

namespace {

using technology::java::HeapDumpFiles;

bool make(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, "dump", 4) == 4;
    ::close(fd);
    return written;
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Holds the calling thread for about micros microseconds without giving up the processor.
void spin(int micros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (std::chrono::steady_clock::now() < until) {
    }
}

bool sameFile(int one, int other) {
    struct stat first;
    struct stat second;
    return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Two writers claim names, make the dump file and a part file, hold them about 2 ms (a short dump) and check
// that all their files are still there, while two starts clean up in a loop (each holds a lock it took for
// 50 us). A start may look at a writer's lock either way round: after the writer locked it (the start must
// leave everything alone), or before (the writer then finds the lock held by the start, or its name gone, and
// claims another). Besides what the loop brings, the first lock of each writer's claim comes in turn at once,
// 200 us after its lock file, while a start of its own holds that lock, and after a start of its own has
// looked at it; the test stops after 4000 claims or 3 s. The starts follow each other without a pause, so a
// claim may lose many names in a row to them: it is never refused for that.
TEST(HeapDumpFilesRaceTest, StartsThatCleanUpNeverTakeALiveWritersFiles) {
    testsupport::TempDir storage;
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    ASSERT_NE("", directory) << problem;

    std::atomic<bool> stop{false};
    std::atomic<int> checked{0};
    std::atomic<int> lost{0};
    std::atomic<int> refused{0};
    std::atomic<int> heldByStart{0};
    std::atomic<int> removedByStart{0};
    std::atomic<int> cleanUps{0};
    // The most names one claim tried before it had one (the names before the last were lost to starts).
    std::atomic<int> mostTries{0};
    const auto writer = [&] {
        int turn = 0;
        int way = 0;
        int tries = 0;
        const HeapDumpFiles::LockCall lock = [&](int fd, int operation) {
            ++tries;
            int result = -1;
            int error = 0;
            bool locked = false;
            // A start whose lock call, once it holds the writer's lock, has the writer try it.
            const HeapDumpFiles::LockCall holdingIt = [&](int startFd, int startOperation) {
                const int taken = ::flock(startFd, startOperation);
                const int startError = errno;
                if (taken == 0 && !locked && sameFile(startFd, fd)) {
                    result = ::flock(fd, operation);
                    error = errno;
                    locked = true;
                }
                errno = startError;
                return taken;
            };
            // The claim's first lock only: a name given up is followed by a plain one.
            const int now = way;
            way = 0;
            if (now == 1) {
                spin(200);
            } else if (now > 1) {
                HeapDumpFiles::removeLeftovers(storage.path(), nullptr,
                                               now == 2 ? holdingIt : HeapDumpFiles::LockCall());
            }
            if (!locked) {
                result = ::flock(fd, operation);
                error = errno;
            }
            struct stat status;
            if (result != 0 && error == EWOULDBLOCK) {
                heldByStart.fetch_add(1);
            } else if (result == 0 && ::fstat(fd, &status) == 0 && status.st_nlink == 0) {
                removedByStart.fetch_add(1);
            }
            errno = error;
            return result;
        };
        while (!stop.load()) {
            std::string why;
            way = turn++ % 4;
            tries = 0;
            auto claim = HeapDumpFiles::claim(directory, why, HeapDumpFiles::TokenSource(), lock);
            int most = mostTries.load();
            while (tries > most && !mostTries.compare_exchange_weak(most, tries)) {
            }
            if (claim == nullptr) {
                ADD_FAILURE() << why;
                refused.fetch_add(1);
                continue;
            }
            const std::string& dump = claim->path();
            const std::string lockFile = dump.substr(0, dump.size() - 6) + ".lock";
            bool kept = make(dump) && make(dump + ".p0");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            kept = kept && exists(dump) && exists(dump + ".p0") && exists(lockFile);
            checked.fetch_add(1);
            lost.fetch_add(kept ? 0 : 1);
        }
    };
    const HeapDumpFiles::LockCall startsLock = [](int fd, int operation) {
        const int result = ::flock(fd, operation);
        if (result == 0) {
            spin(50);
        }
        return result;
    };
    const auto cleanUp = [&] {
        while (!stop.load()) {
            HeapDumpFiles::removeLeftovers(storage.path(), nullptr, startsLock);
            cleanUps.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer);
    threads.emplace_back(writer);
    threads.emplace_back(cleanUp);
    threads.emplace_back(cleanUp);
    const auto start = std::chrono::steady_clock::now();
    while (testsupport::secondsSince(start) < 3 && checked.load() < 4000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf(
        "%d claims checked, %d lost files, %d refused; a lock taken by a start %d times, removed by one "
        "%d times; %d clean-ups; at most %d names tried by one claim\n",
        checked.load(), lost.load(), refused.load(), heldByStart.load(), removedByStart.load(),
        cleanUps.load(), mostTries.load());
    EXPECT_EQ(0, lost.load()) << "of " << checked.load() << " claims";
    EXPECT_EQ(0, refused.load());
    EXPECT_GT(checked.load(), 100);
    EXPECT_GT(heldByStart.load(), 0);
    EXPECT_GT(removedByStart.load(), 0);
    // Nothing is left once the writers are done and a start has cleaned up.
    HeapDumpFiles::removeLeftovers(storage.path(), nullptr);
    EXPECT_EQ(std::vector<std::string>(), testsupport::listDir(directory));
}

}  // namespace
