/*
 * Extracts a module's class files from a JDK image into a temporary folder and loads them into
 * memory for lookup by path. The constructor finds the JDK, runs its jimage as a child process
 * under a time limit, walks the extracted tree, then sorts and reads what it found. A step that
 * fails stores a message and ends construction early, so callers check ok() first. The destructor
 * deletes the folder, also after a failed extraction.
 */
#include "support/JdkClassCorpus.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// nftw hands its callback no user pointer, so the list to fill is passed here; it is set only
// around the walk.
std::vector<std::string>* g_found = nullptr;

int collectClassFile(const char* path, const struct stat*, int type, struct FTW*) {
    const size_t length = std::strlen(path);
    // The length test keeps the pointer inside the string: "a/B.class" has 9 characters, so the
    // comparison starts at index 3.
    if (type == FTW_F && length > 6 && std::strcmp(path + length - 6, ".class") == 0) {
        g_found->push_back(path);
    }
    return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero keeps the walk going, so an entry that can't be removed doesn't stop the rest from
    // being deleted.
    return 0;
}

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    // An empty file inserts nothing and sets the fail bit of bytes, but still yields an empty
    // string and true.
    bytes << in.rdbuf();
    out = bytes.str();
    return true;
}

}  // namespace

std::string jdkHome() {
    const char* home = std::getenv("QV_TEST_JAVA_HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
#ifdef QV_JAVA_HOME
    return QV_JAVA_HOME;
#else
    return "";
#endif
}

int runProgram(const std::vector<std::string>& argv, const std::string& inputPath,
               const std::string& outputPath, int timeoutMs, std::string& errorText) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.empty() ? "/dev/null" : inputPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Runs after descriptor 1 is opened: both streams then share one file offset and don't
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errorText = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    // Bounded wait: a helper thread blocks in waitpid; past the deadline the child is killed, which ends it.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    int status = 0;
    std::thread waiter([&] {
        int s = 0;
        while (waitpid(child, &s, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        ended = true;
        changed.notify_all();
    });
    bool timedOut = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate also covers a child that ended before this wait began, whose notification
        // would otherwise be missed.
        if (!changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended; })) {
            timedOut = true;
            kill(child, SIGKILL);
        }
    }
    // The thread refers to locals of this function, so it must end before they do; afterwards
    // status can be read without the lock.
    waiter.join();
    if (timedOut) {
        errorText = argv[0] + " did not end within " + std::to_string(timeoutMs) + " ms";
        return -1;
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) != 0) {
            errorText = argv[0] + " exited with " + std::to_string(WEXITSTATUS(status));
        }
        return WEXITSTATUS(status);
    }
    errorText = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

JdkClassCorpus::JdkClassCorpus(const std::string& module) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvjdkcorpus.XXXXXX";
    // mkdtemp replaces the six X characters in place, hence the writable string.
    if (mkdtemp(&pattern[0]) == nullptr) {
        m_error = "cannot make a temporary folder: " + std::string(std::strerror(errno));
        return;
    }
    // Set only once the folder exists, so the destructor never walks a path that was not created
    // here.
    m_folder = pattern;
    const std::string home = jdkHome();
    if (home.empty()) {
        m_error = "no JDK known to the build";
        return;
    }
    const std::string root = m_folder + "/image";
    const std::string log = m_folder + "/jimage.out";
    if (runProgram({home + "/bin/jimage", "extract", "--dir", root, "--include", "regex:/" + module + "/.*",
                    home + "/lib/modules"},
                   "", log, 300000, m_error) != 0) {
        std::string output;
        readWhole(log, output);
        m_error += ": " + output;
        return;
    }
    std::vector<std::string> found;
    g_found = &found;
    nftw(root.c_str(), collectClassFile, 32, FTW_PHYS);
    g_found = nullptr;
    // find() searches by halves and needs this order; cutting the same prefix from each path keeps
    // it.
    std::sort(found.begin(), found.end());
    const std::string prefix = root + "/" + module + "/";
    for (const std::string& path : found) {
        ClassFile file;
        file.path = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
        if (!readWhole(path, file.bytes)) {
            m_error = "cannot read " + path;
            return;
        }
        m_classes.push_back(std::move(file));
    }
    // An extraction that matched nothing counts as a failure, so ok() implies at least one class.
    if (m_classes.empty()) {
        m_error = "no class files of " + module + " in " + home;
    }
}

JdkClassCorpus::~JdkClassCorpus() {
    if (!m_folder.empty()) {
        // FTW_DEPTH visits a folder after its contents, when it is empty and can be removed;
        // FTW_PHYS keeps the walk from following symbolic links out of the folder.
        nftw(m_folder.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
    }
}

const JdkClassCorpus::ClassFile* JdkClassCorpus::find(const std::string& path) const {
    const auto it = std::lower_bound(m_classes.begin(), m_classes.end(), path,
                                     [](const ClassFile& f, const std::string& p) { return f.path < p; });
    // lower_bound gives the first path not less than the wanted one, so equality still has to be
    // checked. The pointer refers into m_classes and is valid only while the corpus lives.
    return it != m_classes.end() && it->path == path ? &*it : nullptr;
}

}  // namespace testsupport
