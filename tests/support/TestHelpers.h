#pragma once

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace util {
class Bitset;
class Log;
}  // namespace util

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or, with unset(), removes) an environment variable for the scope and restores the old state after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    static ScopedEnv unset(const char* name) { return ScopedEnv(name, nullptr); }
    ~ScopedEnv();
    ScopedEnv(ScopedEnv&& other) noexcept;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& operator=(ScopedEnv&&) = delete;

private:
    std::string m_name;
    std::string m_oldValue;
    bool m_hadValue = false;
    bool m_active = true;
};

// Seconds of the steady clock since start (for the bounds a test holds a stop or a start to).
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes a whole file (binary), creating or truncating it; returns false on failure.
bool writeFile(const std::string& path, const std::string& content);
// writeFile after creating the missing parent directories of path.
bool writeFileMakingDirs(const std::string& path, const std::string& content);
// Reads a whole file; returns an empty string when it cannot be read.
std::string readFile(const std::string& path);
// Names in a directory except "." and "..", in the order readdir gives them; empty when it cannot be opened.
std::vector<std::string> listDir(const std::string& path);

// Makes a FIFO at path that no one writes to and runs call on another thread: true when call returns within
// waitMs. A call stuck on the FIFO is released by opening and closing its writing end, so a test of code that
// must not wait for a FIFO fails instead of hanging. Exceptions leaving call are swallowed (call checks
// them).
bool returnsDespiteFifo(const std::string& path, const std::function<void()>& call, int waitMs = 10000);

// What the log writes to the console (standard error) while call runs with the log's console level at level;
// the level is put back afterwards.
std::string consoleOutput(util::Log& log, int32_t level, const std::function<void()>& call);
// How often part occurs in text.
size_t occurrences(const std::string& text, const std::string& part);
// The set bits of a bit set, in rising order.
std::vector<int> bitsOf(const util::Bitset& set);

// Fixture base: a root APR pool (m_pool) and a util::Log in it (m_log) that writes no file, with the console
// level given at construction (kKeepConsoleLevel keeps the log's own). TearDown deletes the log before the
// pool; subclasses that override SetUp or TearDown call these.
class LogFixture : public ::testing::Test {
protected:
    static constexpr int32_t kKeepConsoleLevel = -1;

    explicit LogFixture(int32_t consoleLevel = kKeepConsoleLevel) : m_consoleLevel(consoleLevel) {}
    void SetUp() override;
    void TearDown() override;

    apr_pool_t* m_pool = nullptr;
    util::Log* m_log = nullptr;

private:
    int32_t m_consoleLevel;
};

}  // namespace testsupport
