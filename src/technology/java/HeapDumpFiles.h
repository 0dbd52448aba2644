#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace util {
class Log;
}

namespace technology {
namespace java {

// The files the VM's own heap dumper writes for the agent, in a directory of the agent's storage that only
// the process's user may enter ("heapdump", mode 0700; the VM makes each file 0600).
//
// Each dump claims a name of its own: a random token ("qvheapdump_<token>.hprof", 32 hex digits), and a lock
// file beside it ("qvheapdump_<token>.lock") that the dump makes anew and holds locked (flock) until the
// dump file and the part files the VM may write beside it ("<file>.p0", "<file>.p1", ... from JDK 21 on) are
// gone. The lock tells whether the writer lives, wherever it runs: a process that ends, however it ends,
// lets its locks go, and a lock is seen from every process namespace and, on a network file system that
// carries locks, from every machine. Process ids tell nothing there (they come back, and another namespace
// or machine has the same ones).
//
// So the next start of an agent on the storage removes every file of a dump whose writer is gone (its lock
// is free or missing), and never one of a writer that still holds its lock, or that made its lock file and
// has yet to lock it: the start removes a lock file while it holds it, before the dump's other files, and a
// writer counts its claim only when the name still stands once it holds the lock. On a file system whose
// locks fail, the start keeps every dump whose lock stands and says why. A dump never fails because an old or
// foreign file holds its name, nor removes one: a name that is taken is passed over for another.
//
// The storage's room is shared by every VM that dumps into it (the default storage is one for an
// installation). A dump that goes ahead writes the bytes it may take on disk into its lock file (its
// promise), and the room it checks against is the free bytes less what the other dumps in progress were
// promised beyond what they wrote already. A promise counts only while its writer holds its lock: a dead
// writer's counts for nothing. The check and the promise are one step for every process on the storage: both
// happen under an exclusive lock of a room file of the directory ("qvheapdump.room"), which the holder
// removes before it lets it go (whoever locked the removed file tries again on the name).
class HeapDumpFiles {
public:
    static constexpr const char* kDirectory = "heapdump";
    static constexpr const char* kPrefix = "qvheapdump_";
    static constexpr const char* kSuffix = ".hprof";
    static constexpr const char* kLockSuffix = ".lock";
    static constexpr size_t kTokenDigits = 32;
    static constexpr const char* kRoomName = "qvheapdump.room";
    // The most a dump waits for the room file's lock (its holders keep it for a look at the directory).
    static constexpr int kRoomLockWaitMs = 5000;
    // How long a claim goes on giving up names that starts took from under it (see claim()).
    static constexpr int kLostNamesMs = 2000;

    // A new token: kTokenDigits lowercase hex digits.
    using TokenSource = std::function<std::string()>;
    // How a lock file's descriptor is locked: flock(2)'s call, result and errno (empty: flock itself).
    using LockCall = std::function<int(int descriptor, int operation)>;

    // A dump's hold on its names: the lock file made and locked. release() (or the destructor) removes the
    // dump file, its part files and then the lock file, and lets the lock go.
    class Claim {
    public:
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        // The dump file's path (it does not exist when the claim is made).
        const std::string& path() const { return m_path; }
        // Removes the dump file and its part files; the claim holds on.
        void removeFiles();
        void release();
        // Under the directory's room lock: decide is given the bytes promised to the other dumps in progress
        // beyond what their files take already, and returns what this dump is promised (negative: nothing,
        // and any earlier promise of this claim stands). The free bytes it compares them with are to be read
        // inside decide, after the other dumps' files were looked at. False (with the reason in problem) when
        // the lock cannot be had within kRoomLockWaitMs or the promise cannot be written; decide is not
        // called then.
        bool promiseRoom(const std::function<int64_t(int64_t promisedToOthers)>& decide, std::string& problem,
                         const LockCall& lock = LockCall());

    private:
        friend class HeapDumpFiles;
        Claim(int directory, const std::string& directoryPath, const std::string& token, int lock);

        int m_directory;
        std::string m_token;
        std::string m_path;
        int m_lock;
    };

    // The directory below storage, made when missing. Empty (with the reason in problem) when it cannot be
    // made, or when what stands there is not a directory of the process's user that no one else may enter
    // (a symbolic link, another owner, group or other bits).
    static std::string directory(const std::string& storage, std::string& problem);
    // A claim on a new name in directory (as directory() gave it); null with the reason in problem when none
    // can be had (a file system that cannot lock: its error by name, at the first name tried). No lock file
    // of a name not had is left. tokens: where the tokens come from (empty: the system's random numbers).
    // A name that an existing file holds counts against a fixed number of tries. A name lost to a start that
    // cleans up (it held the new lock file's lock, or removed the file, as the claim locked it) does not: a
    // start costs a claim a name or two, but starts that follow each other without a pause can take many in a
    // row, so such losses end the claim only once they have gone on for lostNamesMs (and numbered those
    // tries at least).
    static std::unique_ptr<Claim> claim(const std::string& directory, std::string& problem,
                                        const TokenSource& tokens = TokenSource(),
                                        const LockCall& lock = LockCall(), int lostNamesMs = kLostNamesMs);
    // Bytes the file system of the path may still take for the process's user, and its whole size; -1 when
    // unknown.
    static int64_t freeBytes(const std::string& path);
    static int64_t totalBytes(const std::string& path);
    // Removes the files of dumps whose writer is gone from the directory below storage, one info line for
    // each dump or part file, and a warning when some locks cannot be taken; and what stands in place of the
    // room file and is no regular file (every check would be refused), where it is the agent's to remove: of
    // the process's user and holding nothing (an empty directory, a symbolic link, a FIFO), with an info line,
    // else a warning. The number of names removed (lock files included).
    static int removeLeftovers(const std::string& storage, util::Log* log, const LockCall& lock = LockCall());
};

}  // namespace java
}  // namespace technology
