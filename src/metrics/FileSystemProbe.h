#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace util {

// Looks at mounted file systems (statvfs and stat of the mount directory, readlink and stat of the device
// path) on a thread of its own, so that a mount that does not answer - a hard NFS mount whose server went
// away, a FUSE file system whose daemon hangs - holds neither the caller (the timer thread) nor any lock of
// the agent. The caller waits at most a look's bound for each look and the pass's bound for all of them.
// A look that does not come back within its bound is left to its thread: the mount is reported as not
// answering, and it is not looked at again (no second thread waits on it) until that look returned. A fresh
// thread goes on with the other mounts; at most kMaxStuckLooks threads are ever left waiting, after which the
// mounts not looked at yet are reported as not answering.
//
// A thread left in a look may return after its owner is gone: what it shares with the probe is reference
// counted, and the first thread left behind pins the agent core (util::pinCoreLibrary), so that it never
// returns into unmapped code.
//
// Threads: look and the destructor are called by one thread at a time (the host metrics' collector).
class FileSystemProbe {
public:
    // Bounds (microseconds): one look, all looks of one pass.
    static constexpr int64_t kLookWait = 1000000;
    static constexpr int64_t kPassWait = 3000000;
    static constexpr int kMaxStuckLooks = 8;

    // One mount to look at: the mount directory and, when the device column is a path, that path (both
    // already below the agent's root); an empty device path is not looked at.
    struct Target {
        std::string directory;
        std::string devicePath;
    };

    // What one look found.
    struct Look {
        // The look came back within its bounds; everything below is valid only then.
        bool answered = false;
        bool statvfsDone = false;
        struct statvfs fileSystem {};
        bool statDone = false;
        struct stat directory {};
        // The device path is a symbolic link: its target.
        bool deviceIsLink = false;
        std::string deviceTarget;
        bool deviceStatDone = false;
        struct stat device {};
    };

    explicit FileSystemProbe(int64_t lookWait = kLookWait, int64_t passWait = kPassWait);
    // Ends the probe's thread; a thread left in a look is not waited for.
    ~FileSystemProbe();
    FileSystemProbe(const FileSystemProbe&) = delete;
    FileSystemProbe& operator=(const FileSystemProbe&) = delete;

    // Looks at every target; looks[i] for targets[i].
    void look(const std::vector<Target>& targets, std::vector<Look>& looks);
    // Looks given up and not come back yet.
    int stuckLooks() const;

    // The look itself, on the calling thread (the probe's threads run it).
    static Look lookAt(const Target& target);

private:
    struct Shared;
    struct Batch;
    struct Worker;

    // Makes the thread that takes the looks (under the shared mutex); false when there is none.
    bool startWorker();

    const int64_t m_lookWait;
    const int64_t m_passWait;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace util
