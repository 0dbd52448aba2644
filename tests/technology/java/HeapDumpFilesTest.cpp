#include "technology/java/HeapDumpFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using technology::java::HeapDumpFiles;

mode_t modeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

std::string token(char digit) {
    return std::string(HeapDumpFiles::kTokenDigits, digit);
}

std::string dumpOf(const std::string& token) {
    return "qvheapdump_" + token + ".hprof";
}

std::string lockOf(const std::string& token) {
    return "qvheapdump_" + token + ".lock";
}

std::set<std::string> namesIn(const std::string& directory) {
    const std::vector<std::string> names = testsupport::listDir(directory);
    return std::set<std::string>(names.begin(), names.end());
}

// A process apart that holds the lock of a dump, as the writing VM would, until it is killed.
class LockHolder {
public:
    explicit LockHolder(const std::string& lock) {
        int ready[2];
        EXPECT_EQ(0, ::pipe(ready));
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
            const char done = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &done, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 'n';
        EXPECT_EQ(1, ::read(ready[0], &done, 1));
        EXPECT_EQ('y', done);
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid;
};

class HeapDumpFilesTest : public testsupport::LogFixture {
protected:
    HeapDumpFilesTest() : LogFixture(util::Log::kNone) {}
};

// The private directory below storage (empty, with a failure, when it cannot be had).
std::string directoryIn(const testsupport::TempDir& storage) {
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    EXPECT_NE("", directory) << problem;
    return directory;
}

// File systems whose locks fail or differ.
struct LockCase {
    const char* name;
    int error;                 // what every lock fails with; 0: a network file system's lock
    const char* claimProblem;  // null: a claim is had
    const char* startWarning;  // null: a start does not warn
    bool endedGoes;            // a start removes the files of a dump that ended
};
const LockCase kLockCases[] = {
    {"no locks", ENOLCK, "ENOLCK", "ENOLCK", false},
    {"locks not supported", EOPNOTSUPP, "EOPNOTSUPP", "EOPNOTSUPP", false},
    {"every lock held elsewhere", EWOULDBLOCK, "no free name", nullptr, false},
    {"a network file system", 0, nullptr, nullptr, true},
};

// The case's lock call, counting its calls. A network file system's lock is flock's, but an exclusive one
// needs a descriptor open for writing (flock(2) on NFS); otherwise EBADF, as fcntl(2) answers a write lock
// through a descriptor not open for writing.
HeapDumpFiles::LockCall lockCallOf(const LockCase& c, std::atomic<int>& calls) {
    const int error = c.error;
    return [error, &calls](int fd, int operation) {
        calls.fetch_add(1);
        if (error != 0 || ((operation & LOCK_EX) != 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY)) {
            errno = error != 0 ? error : EBADF;
            return -1;
        }
        return ::flock(fd, operation);
    };
}

TEST_F(HeapDumpFilesTest, TheDirectoryIsTheUsersAloneOrRefused) {
    testsupport::TempDir dir;
    std::string problem;
    const std::string made = HeapDumpFiles::directory(dir.path(), problem);
    EXPECT_EQ(dir.path() + "/heapdump", made) << problem;
    EXPECT_EQ(0700u, modeOf(made));
    EXPECT_EQ(made, HeapDumpFiles::directory(dir.path() + "/", problem));
    EXPECT_GT(HeapDumpFiles::freeBytes(made), 0);
    EXPECT_GE(HeapDumpFiles::totalBytes(made), HeapDumpFiles::freeBytes(made));
    EXPECT_EQ(-1, HeapDumpFiles::freeBytes(dir.path() + "/missing/nowhere"));
    EXPECT_EQ(-1, HeapDumpFiles::totalBytes(dir.path() + "/missing/nowhere"));

    // What others could read or write, a link and a file are not taken.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> arrange;
    };
    testsupport::TempDir elsewhere;
    const std::vector<Case> cases = {
        {"group and others may enter", [](const std::string& path) { ::mkdir(path.c_str(), 0755); }},
        {"a symbolic link to a private directory",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), path.c_str())); }},
        {"a file", [](const std::string& path) { ASSERT_TRUE(testsupport::writeFile(path, "x")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        c.arrange(storage.path() + "/heapdump");
        problem.clear();
        EXPECT_EQ("", HeapDumpFiles::directory(storage.path(), problem));
        EXPECT_NE("", problem);
    }
    EXPECT_EQ("", HeapDumpFiles::directory("", problem));
}

// Each dump claims a name of its own, a random token, with a private lock file beside it; the release takes
// the dump file, the part files the VM writes beside it and the lock file, and nothing else.
TEST_F(HeapDumpFilesTest, AClaimHoldsANameOfItsOwnUntilItsFilesAreGone) {
    testsupport::TempDir storage;
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    ASSERT_NE("", directory) << problem;
    auto first = HeapDumpFiles::claim(directory, problem);
    auto second = HeapDumpFiles::claim(directory, problem);
    ASSERT_NE(nullptr, first) << problem;
    ASSERT_NE(nullptr, second) << problem;
    EXPECT_NE(first->path(), second->path());
    const std::string prefix = directory + "/qvheapdump_";
    ASSERT_EQ(0u, first->path().find(prefix)) << first->path();
    const std::string name = first->path().substr(directory.size() + 1);
    ASSERT_EQ(std::string("qvheapdump_").size() + HeapDumpFiles::kTokenDigits + 6, name.size()) << name;
    EXPECT_EQ(name.size() - 6, name.rfind(".hprof"));
    const std::string lock = directory + "/" + name.substr(0, name.size() - 6) + ".lock";
    EXPECT_EQ(0600u, modeOf(lock));
    EXPECT_NE(0, ::access(first->path().c_str(), F_OK));
    // The VM's file and its part files, and a name that only looks like a part file.
    for (const std::string& file :
         {first->path(), first->path() + ".p0", first->path() + ".p12", first->path() + ".pq"}) {
        ASSERT_TRUE(testsupport::writeFile(file, "dump"));
    }
    first->removeFiles();
    EXPECT_EQ((std::set<std::string>{name + ".pq", name.substr(0, name.size() - 6) + ".lock",
                                     second->path().substr(directory.size() + 1, name.size() - 6) + ".lock"}),
              namesIn(directory));
    ASSERT_TRUE(testsupport::writeFile(first->path() + ".p1", "dump"));
    first->release();
    first->release();
    EXPECT_EQ((std::set<std::string>{name + ".pq",
                                     second->path().substr(directory.size() + 1, name.size() - 6) + ".lock"}),
              namesIn(directory));
    second.reset();
    EXPECT_EQ(std::set<std::string>{name + ".pq"}, namesIn(directory));
}

// A name that an old or foreign file holds (the dump file's or the lock's) is passed over for the next token,
// and that file is left as it is; a token that is no token is never used.
TEST_F(HeapDumpFilesTest, ATakenNameIsPassedOverAndLeftAlone) {
    testsupport::TempDir storage;
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    ASSERT_NE("", directory) << problem;
    ASSERT_TRUE(testsupport::writeFile(directory + "/" + dumpOf(token('1')), "foreign"));
    ASSERT_TRUE(testsupport::writeFile(directory + "/" + lockOf(token('2')), "foreign"));
    ASSERT_EQ(0, ::symlink("/nowhere", (directory + "/" + lockOf(token('3'))).c_str()));
    std::vector<std::string> tokens = {token('1'), token('2'), token('3'), "../" + token('4').substr(3),
                                       token('A'), token('5')};
    size_t next = 0;
    const auto source = [&] { return next < tokens.size() ? tokens[next++] : token('9'); };
    auto claim = HeapDumpFiles::claim(directory, problem, source);
    ASSERT_NE(nullptr, claim) << problem;
    EXPECT_EQ(directory + "/" + dumpOf(token('5')), claim->path());
    claim.reset();
    EXPECT_EQ("foreign", testsupport::readFile(directory + "/" + dumpOf(token('1'))));
    EXPECT_EQ("foreign", testsupport::readFile(directory + "/" + lockOf(token('2'))));
    EXPECT_EQ((std::set<std::string>{dumpOf(token('1')), lockOf(token('2')), lockOf(token('3'))}),
              namesIn(directory));
    // Every name taken: no claim, and why.
    ASSERT_TRUE(testsupport::writeFile(directory + "/" + dumpOf(token('9')), "foreign"));
    next = tokens.size();
    EXPECT_EQ(nullptr, HeapDumpFiles::claim(directory, problem, source));
    EXPECT_NE(std::string::npos, problem.find("no free name")) << problem;
}

// The next start removes every file of a dump whose writer is gone, wherever that writer ran: a lock that is
// free or missing. A writer that holds its lock (in this process or another) keeps its files, and names that
// are not a dump's, or a lock that is no regular file, are not touched (and never waited on).
TEST_F(HeapDumpFilesTest, LeftoversOfWritersThatAreGoneGoAtTheNextStart) {
    testsupport::TempDir storage;
    std::string problem;
    const std::string directory = HeapDumpFiles::directory(storage.path(), problem);
    ASSERT_NE("", directory) << problem;
    const auto write = [&](const std::string& name) {
        ASSERT_TRUE(testsupport::writeFile(directory + "/" + name, "dump"));
    };
    // Ended: its lock free, with its dump file and parts; without a lock; only a lock left.
    for (const std::string& name :
         {dumpOf(token('a')), dumpOf(token('a')) + ".p0", dumpOf(token('a')) + ".p1", lockOf(token('a')),
          dumpOf(token('b')) + ".p3", dumpOf(token('b')), lockOf(token('c'))}) {
        write(name);
    }
    // Alive: a dump of this process, and one whose VM runs in another process.
    auto own = HeapDumpFiles::claim(directory, problem);
    ASSERT_NE(nullptr, own) << problem;
    ASSERT_TRUE(testsupport::writeFile(own->path(), "dump"));
    ASSERT_TRUE(testsupport::writeFile(own->path() + ".p0", "dump"));
    LockHolder other(directory + "/" + lockOf(token('d')));
    write(dumpOf(token('d')));
    write(dumpOf(token('d')) + ".p0");
    // Not a dump's, or not a lock.
    const std::vector<std::string> foreign = {"other.hprof",
                                              "qvheapdump_x.hprof",
                                              "qvheapdump_123_effffffc_1.hprof",
                                              "qvheapdump_" + token('e') + ".txt",
                                              dumpOf(token('e')) + ".p",
                                              dumpOf(token('E')),
                                              dumpOf(token('f'))};
    for (const std::string& name : foreign) {
        write(name);
    }
    const std::set<std::string> alive = {
        own->path().substr(directory.size() + 1),
        own->path().substr(directory.size() + 1) + ".p0",
        own->path().substr(directory.size() + 1, own->path().size() - directory.size() - 7) + ".lock",
        lockOf(token('d')),
        dumpOf(token('d')),
        dumpOf(token('d')) + ".p0"};

    // A FIFO stands where the lock of the last dump would be: it is never opened for good, nor waited on.
    EXPECT_TRUE(testsupport::returnsDespiteFifo(directory + "/" + lockOf(token('f')), [&] {
        EXPECT_EQ(7, HeapDumpFiles::removeLeftovers(storage.path(), nullptr));
    }));
    std::set<std::string> left = alive;
    left.insert(foreign.begin(), foreign.end());
    left.insert(lockOf(token('f')));
    EXPECT_EQ(left, namesIn(directory));
    // A start on a storage without dumps finds nothing to do.
    testsupport::TempDir empty;
    EXPECT_EQ(0, HeapDumpFiles::removeLeftovers(empty.path(), nullptr));
}

// A claim whose lock fails leaves no lock file behind: a lock held by someone else passes the name over for
// the next one, and a file system that cannot lock ends the claim at once, with its error by name.
TEST_F(HeapDumpFilesTest, AClaimThatCannotLockLeavesNothingAndSaysWhy) {
    for (const LockCase& c : kLockCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        const std::string directory = directoryIn(storage);
        ASSERT_NE("", directory);
        std::string problem;
        std::atomic<int> calls{0};
        // A lock held elsewhere each time is a name lost to a start: the claim gives up after its bound.
        auto claim =
            HeapDumpFiles::claim(directory, problem, HeapDumpFiles::TokenSource(), lockCallOf(c, calls), 100);
        EXPECT_EQ(c.error != EWOULDBLOCK, calls.load() == 1) << calls.load();
        if (c.claimProblem == nullptr) {
            ASSERT_NE(nullptr, claim) << problem;
            EXPECT_EQ(1u, namesIn(directory).size());
            claim.reset();
        } else {
            EXPECT_EQ(nullptr, claim);
            EXPECT_NE(std::string::npos, problem.find(c.claimProblem)) << problem;
        }
        EXPECT_EQ(std::set<std::string>(), namesIn(directory));
    }
}

// A start that cleans up may take a claim's new lock file from under it: it holds the lock as the claim tries
// it, or it removed the file before the claim locked it. Such a name is given up for another however often it
// happens in a row: those losses end a claim only once they have gone on for its bound (and a lock that is
// never had then ends it, saying so). Nothing of a name given up is left.
TEST_F(HeapDumpFilesTest, NamesLostToStartsDoNotEndAClaimBeforeItsBound) {
    struct Case {
        const char* name;
        int lost;  // the names lost in a row before a lock is had; -1: every one
        int boundMs;
    };
    const Case cases[] = {
        {"held by a start as the claim locks", 40, HeapDumpFiles::kLostNamesMs},
        {"removed by a start before the claim locks", 40, HeapDumpFiles::kLostNamesMs},
        {"held for good", -1, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        const std::string directory = directoryIn(storage);
        ASSERT_NE("", directory);
        const bool removes = std::string(c.name).find("removed") != std::string::npos;
        int calls = 0;
        const HeapDumpFiles::LockCall lock = [&](int fd, int operation) {
            if (c.lost >= 0 && calls++ >= c.lost) {
                return ::flock(fd, operation);
            }
            if (removes) {
                // The start held it and removed it; the lock the claim then takes is on a file without a
                // name.
                for (const std::string& name : namesIn(directory)) {
                    ::unlink((directory + "/" + name).c_str());
                }
                return ::flock(fd, operation);
            }
            errno = EWOULDBLOCK;
            return -1;
        };
        std::string problem;
        const auto start = std::chrono::steady_clock::now();
        auto claim = HeapDumpFiles::claim(directory, problem, HeapDumpFiles::TokenSource(), lock, c.boundMs);
        const double seconds = testsupport::secondsSince(start);
        if (c.lost >= 0) {
            EXPECT_NE(nullptr, claim) << problem << " after " << calls << " lock calls";
            if (claim == nullptr) {
                continue;
            }
            EXPECT_EQ(c.lost + 1, calls);
            const std::string name = claim->path().substr(directory.size() + 1);
            EXPECT_EQ(std::set<std::string>{name.substr(0, name.size() - 6) + ".lock"}, namesIn(directory));
            claim.reset();
        } else {
            EXPECT_EQ(nullptr, claim);
            EXPECT_NE(std::string::npos, problem.find("no free name")) << problem;
            EXPECT_GE(seconds, c.boundMs / 1000.0);
        }
        EXPECT_EQ(std::set<std::string>(), namesIn(directory));
    }
}

// A start on a storage whose locks fail cannot tell a dump that ended from one that is written: it keeps
// every file whose lock stands, says why, and still removes the files of dumps whose lock is gone. On a
// network file system, whose exclusive locks need a descriptor open for writing, it tells them apart.
TEST_F(HeapDumpFilesTest, AStartWhoseLocksFailKeepsWhatMayLiveAndSaysWhy) {
    for (const LockCase& c : kLockCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        const std::string directory = directoryIn(storage);
        ASSERT_NE("", directory);
        const auto write = [&](const std::string& name) {
            ASSERT_TRUE(testsupport::writeFile(directory + "/" + name, "dump"));
        };
        // Ended, its lock free; ended, its lock gone; alive in this process and in another.
        const std::set<std::string> ended = {dumpOf(token('a')), dumpOf(token('a')) + ".p0",
                                             lockOf(token('a'))};
        for (const std::string& name : ended) {
            write(name);
        }
        write(dumpOf(token('b')));
        std::string problem;
        auto own = HeapDumpFiles::claim(directory, problem);
        ASSERT_NE(nullptr, own) << problem;
        write(own->path().substr(directory.size() + 1));
        LockHolder other(directory + "/" + lockOf(token('d')));
        write(dumpOf(token('d')));
        std::set<std::string> alive = namesIn(directory);
        for (const std::string& name : ended) {
            alive.erase(name);
        }
        alive.erase(dumpOf(token('b')));

        std::atomic<int> calls{0};
        int removed = -1;
        const std::string console = testsupport::consoleOutput(*m_log, util::Log::kInfo, [&] {
            removed = HeapDumpFiles::removeLeftovers(storage.path(), m_log, lockCallOf(c, calls));
        });
        std::set<std::string> left = alive;
        if (!c.endedGoes) {
            left.insert(ended.begin(), ended.end());
        }
        EXPECT_EQ(left, namesIn(directory)) << console;
        EXPECT_EQ(static_cast<int>(1 + ended.size() + alive.size() - left.size()), removed);
        if (c.startWarning != nullptr) {
            EXPECT_EQ(1u, testsupport::occurrences(console, "warning")) << console;
            EXPECT_NE(std::string::npos, console.find(c.startWarning)) << console;
        } else {
            EXPECT_EQ(std::string::npos, console.find("warning")) << console;
        }
    }
}

}  // namespace

namespace {

// Another dump's lock file in directory with the text it holds, its files of the given sizes, and whether its
// writer (a process apart) still holds the lock.
struct OtherDump {
    const char* promise;
    std::vector<size_t> fileBytes;  // the dump file's, then its part files'
    bool alive;
};

struct RoomCase {
    const char* name;
    std::vector<OtherDump> others;
    int64_t promisedToOthers;  // in 4 KiB blocks, as files take them
};

const RoomCase kRoomCases[] = {
    {"none", {}, 0},
    {"a living writer that wrote nothing yet", {{"1048576\n", {}, true}}, 256},
    {"a living writer, part of its promise written", {{"1048576\n", {262144, 131072}, true}}, 160},
    {"a living writer that wrote beyond its promise", {{"4096\n", {65536}, true}}, 0},
    {"a dead writer's promise", {{"1048576\n", {65536}, false}}, 0},
    {"a writer that has yet to promise", {{"", {}, true}}, 0},
    {"a promise that is no number", {{"12x\n", {}, true}}, 0},
    {"two living and a dead one",
     {{"1048576\n", {4096}, true}, {"2097152\n", {}, true}, {"4194304\n", {}, false}},
     255 + 512},
};

}  // namespace

// The room promised to the other dumps on the storage is what their living writers' lock files say, less
// what their files take already; a dead writer's promise, a missing one and one that is no number count for
// nothing. What decide returns is written into the claim's lock file, and the room file is gone afterwards.
TEST_F(HeapDumpFilesTest, TheRoomPromisedToOtherLivingDumpsCountsAsTaken) {
    for (const RoomCase& c : kRoomCases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        const std::string directory = directoryIn(storage);
        std::vector<std::unique_ptr<LockHolder>> holders;
        char digit = '1';
        for (const OtherDump& other : c.others) {
            const std::string token = ::token(digit++);
            const std::string lock = directory + "/" + lockOf(token);
            ASSERT_TRUE(testsupport::writeFile(lock, other.promise));
            for (size_t i = 0; i < other.fileBytes.size(); ++i) {
                const std::string name =
                    directory + "/" + dumpOf(token) + (i == 0 ? "" : ".p" + std::to_string(i - 1));
                ASSERT_TRUE(testsupport::writeFile(name, std::string(other.fileBytes[i], 'd')));
            }
            if (other.alive) {
                holders.push_back(std::make_unique<LockHolder>(lock));
            }
        }
        std::string problem;
        auto claim = HeapDumpFiles::claim(directory, problem);
        ASSERT_NE(nullptr, claim) << problem;
        int64_t seen = -1;
        ASSERT_TRUE(claim->promiseRoom(
            [&](int64_t others) {
                seen = others;
                EXPECT_EQ(1u, namesIn(directory).count(HeapDumpFiles::kRoomName));
                return int64_t{123456789};
            },
            problem))
            << problem;
        EXPECT_EQ(c.promisedToOthers * 4096, seen);
        EXPECT_EQ(0u, namesIn(directory).count(HeapDumpFiles::kRoomName));
        const std::string ownLock = claim->path().substr(0, claim->path().size() - 6) + ".lock";
        EXPECT_EQ("123456789\n", testsupport::readFile(ownLock));
        // A claim that is refused keeps what it had promised.
        ASSERT_TRUE(claim->promiseRoom([](int64_t) { return int64_t{-1}; }, problem)) << problem;
        EXPECT_EQ("123456789\n", testsupport::readFile(ownLock));
    }
}

// The check and the promise are one step: while one dump holds the room file, another waits for it, and
// sees the first one's promise once it has it.
TEST_F(HeapDumpFilesTest, ACheckWaitsForTheOneUnderWayAndSeesItsPromise) {
    testsupport::TempDir storage;
    const std::string directory = directoryIn(storage);
    std::string problem;
    auto first = HeapDumpFiles::claim(directory, problem);
    auto second = HeapDumpFiles::claim(directory, problem);
    ASSERT_NE(nullptr, first) << problem;
    ASSERT_NE(nullptr, second) << problem;
    std::atomic<bool> inside{false};
    std::atomic<int64_t> seenBySecond{-1};
    std::thread checker;
    ASSERT_TRUE(first->promiseRoom(
        [&](int64_t others) {
            EXPECT_EQ(0, others);
            checker = std::thread([&] {
                std::string secondProblem;
                inside = true;
                EXPECT_TRUE(second->promiseRoom(
                    [&](int64_t othersOfSecond) {
                        seenBySecond = othersOfSecond;
                        return int64_t{-1};
                    },
                    secondProblem))
                    << secondProblem;
            });
            while (!inside) {
                std::this_thread::yield();
            }
            // The second check cannot have looked while this one holds the room.
            EXPECT_EQ(-1, seenBySecond.load());
            return int64_t{1 << 20};
        },
        problem))
        << problem;
    checker.join();
    EXPECT_EQ(1 << 20, seenBySecond.load());
}

namespace {

// What may stand where the directory's room file belongs, and whether a start takes it away (what the agent
// made or may remove: in its own directory, of its user, holding nothing else).
struct RoomFileCase {
    const char* name;
    const char* kind;
    std::function<void(const std::string& path)> make;
    bool taken;
};

}  // namespace

// Where the room file is no regular file, a check cannot promise room (and says what stands there) without
// calling decide; the next start takes away what is the agent's to remove (an empty directory, a symbolic link
// without following it, a FIFO without opening it) and says so, and leaves a directory that holds something,
// with a warning. Afterwards a check promises again.
TEST_F(HeapDumpFilesTest, ARoomFileThatIsNoRegularFileIsReportedAndTakenAwayByTheNextStart) {
    testsupport::TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    ASSERT_TRUE(testsupport::writeFile(target, "kept"));
    const std::vector<RoomFileCase> cases = {
        {"an empty directory", "a directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, true},
        {"a symbolic link", "a symbolic link",
         [&](const std::string& path) { ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())); }, true},
        {"a FIFO", "a FIFO", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, true},
        {"a directory that holds a file", "a directory",
         [](const std::string& path) {
             ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
             ASSERT_TRUE(testsupport::writeFile(path + "/data", "someone's"));
         },
         false},
    };
    for (const RoomFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir storage;
        const std::string directory = directoryIn(storage);
        const std::string room = directory + "/" + HeapDumpFiles::kRoomName;
        c.make(room);
        std::string problem;
        auto claim = HeapDumpFiles::claim(directory, problem);
        ASSERT_NE(nullptr, claim) << problem;
        bool decided = false;
        EXPECT_FALSE(claim->promiseRoom(
            [&](int64_t) {
                decided = true;
                return int64_t{1};
            },
            problem));
        EXPECT_FALSE(decided);
        EXPECT_NE(std::string::npos, problem.find(room + " is not a regular file (" + c.kind + ")")) << problem;
        claim.reset();
        int removed = -1;
        const std::string console = testsupport::consoleOutput(*m_log, util::Log::kInfo, [&] {
            removed = HeapDumpFiles::removeLeftovers(storage.path(), m_log);
        });
        EXPECT_EQ(c.taken ? 1 : 0, removed) << console;
        EXPECT_EQ(c.taken ? 0u : 1u, namesIn(directory).count(HeapDumpFiles::kRoomName)) << console;
        if (c.taken) {
            EXPECT_NE(std::string::npos,
                      console.find(std::string("Removed ") + c.kind + " " + room +
                                   " that stood in place of the room file"))
                << console;
            EXPECT_EQ(std::string::npos, console.find("warning")) << console;
            claim = HeapDumpFiles::claim(directory, problem);
            ASSERT_NE(nullptr, claim) << problem;
            EXPECT_TRUE(claim->promiseRoom([](int64_t) { return int64_t{1}; }, problem)) << problem;
        } else {
            EXPECT_NE(std::string::npos, console.find("warning")) << console;
            EXPECT_NE(std::string::npos, console.find(room + " is not a regular file (a directory)")) << console;
        }
    }
    EXPECT_EQ("kept", testsupport::readFile(target));
}
