#pragma once

#include <cstdint>
#include <string>

namespace util {
class Log;
}

namespace technology {
namespace java {

// The files the VM's own heap dumper writes for the agent: in a directory of the agent's storage that only
// the process's user may enter ("heapdump", mode 0700; the VM makes each file 0600), named after the process
// and its process namespace ("qvheapdump_<pid>_<namespace mark>_<n>.hprof"), so that processes of two
// containers that share the storage never meet on one name. A dump removes its file once it is read; one that
// a process left behind (it ended during a dump) is removed at the next start of an agent of the same process
// namespace that uses the storage, unless its process still runs; files of other namespaces are left to
// their own agents.
class HeapDumpFiles {
public:
    static constexpr const char* kDirectory = "heapdump";
    static constexpr const char* kPrefix = "qvheapdump_";
    static constexpr const char* kSuffix = ".hprof";

    // The directory below storage, made when missing. Empty (with the reason in problem) when it cannot be
    // made, or when what stands there is not a directory of the process's user that no one else may enter
    // (a symbolic link, another owner, group or other bits).
    static std::string directory(const std::string& storage, std::string& problem);
    // The mark of the process's process namespace in the names (the namespace's inode number in hex; 0 where
    // it cannot be read).
    static const std::string& namespaceMark();
    // A name for the next file in the directory.
    static std::string nextFile(const std::string& directory);
    // Bytes the file system of the path may still take for the process's user; -1 when unknown.
    static int64_t freeBytes(const std::string& path);
    // Removes the files of processes of this process namespace that no longer run (or of this process's
    // earlier life) from the directory below storage, one info line each; the number removed.
    static int removeLeftovers(const std::string& storage, util::Log* log);
};

}  // namespace java
}  // namespace technology
