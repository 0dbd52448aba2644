/*
 * Gives tests temporary directories, scoped environment variables, small file helpers, a log
 * fixture and probes that run a callable under observation. The scoped types change the outside
 * state in the constructor and undo it in the destructor. The file helpers report failure through
 * their result, whereas a temporary directory that cannot be made throws. Only the FIFO probe
 * starts a thread, and it joins that thread before it returns.
 */
#include "support/TestHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/Bitset.h"
#include "util/Log.h"

namespace testsupport {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real path only after
    // the call.
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    m_path = pattern;
}

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    // Zero keeps the walk going even when one entry could not be removed.
    return 0;
}
}  // namespace

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory after its contents, since remove needs it empty; FTW_PHYS keeps
    // the walk from following symbolic links out of the tree.
    nftw(m_path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    if (old != nullptr) {
        m_hadValue = true;
        // Copied, because the setenv or unsetenv below may invalidate what getenv returned.
        // m_hadValue tells a variable set to an empty string from one that was not set.
        m_oldValue = old;
    }
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_oldValue(std::move(other.m_oldValue)),
      m_hadValue(other.m_hadValue),
      m_active(other.m_active) {
    // Only one of the two objects may restore the variable, so the source's destructor does
    // nothing from here on.
    other.m_active = false;
}

ScopedEnv::~ScopedEnv() {
    if (!m_active) {
        return;
    }
    if (m_hadValue) {
        setenv(m_name.c_str(), m_oldValue.c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool writeFileMakingDirs(const std::string& path, const std::string& content) {
    std::error_code error;
    // The error is dropped here: if a directory is still missing, opening the file fails and
    // writeFile returns false.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    return writeFile(path, content);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

void LogFixture::SetUp() {
    // On failure the assertion leaves SetUp at once with m_log null; GoogleTest still runs
    // TearDown, which copes with null pointers.
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr));
    m_log = new util::Log(m_pool);
    if (m_consoleLevel != kKeepConsoleLevel) {
        m_log->setConsoleLevel(m_consoleLevel);
    }
    m_log->setFileLevel(util::Log::kNone);
}

void LogFixture::TearDown() {
    delete m_log;
    m_log = nullptr;
    if (m_pool != nullptr) {
        apr_pool_destroy(m_pool);
        m_pool = nullptr;
    }
}

bool returnsDespiteFifo(const std::string& path, const std::function<void()>& call, int waitMs) {
    if (mkfifo(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "cannot make a FIFO at " << path;
        return false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread caller([&] {
        try {
            call();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    });
    bool returned;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a call that ends before this wait starts. A time-out fixes the
        // result as false, even though the loop below then frees the call.
        returned = changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return done; });
    }
    while (!returned) {
        // The caller sits in an open or read of the FIFO: a writer that comes and goes ends both.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        // Without a reader the non-blocking open fails instead of waiting. The loop tries again
        // about every 100 ms, as call may open the FIFO later or more than once.
        if (fd >= 0) {
            ::close(fd);
        }
        std::unique_lock<std::mutex> lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
            break;
        }
    }
    // The thread uses this frame's mutex, flag and condition variable by reference, so it must end
    // before they go.
    caller.join();
    return returned;
}

std::string consoleOutput(util::Log& log, int32_t level, const std::function<void()>& call) {
    const int32_t before = log.getConsoleLevel();
    log.setConsoleLevel(level);
    // GoogleTest allows one stderr capture at a time, so call must not start its own.
    testing::internal::CaptureStderr();
    call();
    const std::string text = testing::internal::GetCapturedStderr();
    log.setConsoleLevel(before);
    return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs three times
    // in "aaaa". An empty part gives 0.
    for (size_t at = text.find(part); !part.empty() && at != std::string::npos;
         at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<int> bitsOf(const util::Bitset& set) {
    std::vector<int> bits;
    for (int bit = 0; bit < set.size(); ++bit) {
        if (set.isSet(bit)) {
            bits.push_back(bit);
        }
    }
    return bits;
}

}  // namespace testsupport
