#pragma once

// Shared pieces of the launcher tests: a bootstrap whose inner state a test may set, a configuration with a
// chosen agent path, digests computed with OpenSSL (independent of the launcher's own MD5) and capture of
// the log lines a step writes.

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/Configuration.h"
#include "launcher/Bootstrap.h"
#include "util/AprException.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "support/BootstrapCollector.h"
#include "support/TestHelpers.h"

namespace launchertest {

// The stand-in agent core of the tests (tests/launcher/testcore) and the launcher program, from the build.
constexpr const char* kTestCoreLibrary = QV_TEST_CORE_LIBRARY;
constexpr const char* kLauncherProgram = QV_LAUNCHER_PROGRAM;
// The file system probe program, installed beside the launcher.
constexpr const char* kProbeProgram = QV_FS_PROBE_PROGRAM;
// The test core without the web server and nginx exports.
constexpr const char* kBareTestCoreLibrary = QV_TEST_BARE_CORE_LIBRARY;

// The bytes of the test core.
inline std::string testCoreBytes() {
    return testsupport::readFile(kTestCoreLibrary);
}

// The test core cut in the middle of what its loadable segments take of the file: a loader that maps it
// touches pages past its end.
inline std::string truncatedTestCore() {
    const std::string bytes = testCoreBytes();
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof(header)) {
        return std::string();
    }
    std::memcpy(&header, bytes.data(), sizeof(header));
    size_t extent = 0;
    for (size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        const size_t at = header.e_phoff + i * sizeof(segment);
        if (at + sizeof(segment) > bytes.size()) {
            return std::string();
        }
        std::memcpy(&segment, bytes.data() + at, sizeof(segment));
        if (segment.p_type == PT_LOAD) {
            extent = std::max<size_t>(extent, segment.p_offset + segment.p_filesz);
        }
    }
    return bytes.substr(0, extent / 2);
}

// Copies the (non-empty) file from to path (folders made as needed) with the given mode.
inline bool copyFile(const std::string& from, const std::string& path, mode_t mode) {
    const std::string bytes = testsupport::readFile(from);
    return !bytes.empty() && testsupport::writeFileMakingDirs(path, bytes) && chmod(path.c_str(), mode) == 0;
}

// Copies the test core to path (folders made as needed) with the given mode.
inline bool putTestCore(const std::string& path, mode_t mode = 0600) {
    return copyFile(kTestCoreLibrary, path, mode);
}

// Copies the bare test core to path (folders made as needed) with mode 0600.
inline bool putBareTestCore(const std::string& path) {
    return copyFile(kBareTestCoreLibrary, path, 0600);
}

// Waits until condition holds, looking again every millisecond, for at most timeoutMs; for states that
// have no event to wait on (files other code writes).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A bootstrap whose agent path and received file name a test sets; its log writes no file and shows
// everything from info up on standard error.
class TestBootstrap : public launcher::Bootstrap {
public:
    TestBootstrap() {
        m_log->setFileLevel(util::Log::kNone);
        m_log->setConsoleLevel(util::Log::kInfo);
    }
    void setAgentPath(const std::string& path) { m_agentPath = path.c_str(); }
    void setReceivedFileName(const util::String& name) { m_receivedFileName = name; }
    void setBrisquel(bool brisquel) { m_brisquel = brisquel; }
    void setDebug(bool debug) { m_debug = debug; }
};

// A launcher configuration whose agent library path is the given one (or which cannot find it).
class TestConfiguration : public agent::Configuration {
public:
    explicit TestConfiguration(util::Log* log)
        : agent::Configuration(log, "qvagentcore", agent::ConfigFlavour::kLauncher) {}
    util::String getAgentPath(apr_pool_t*) override {
        if (m_agentPath.empty()) {
            throw util::AprException(APR_ENOENT);
        }
        return util::String(m_agentPath.c_str());
    }
    // Parses key=value arguments without reading the environment's options.
    void parse(const std::vector<std::string>& arguments) {
        std::vector<const char*> vector;
        for (const std::string& argument : arguments) {
            vector.push_back(argument.c_str());
        }
        parseArguments(static_cast<int>(vector.size()), vector.data(), false);
    }

    std::string m_agentPath;
};

// The MD5 digest of the bytes, computed with OpenSSL.
inline util::Bin md5Of(const std::string& bytes) {
    const std::string digest = testsupport::BootstrapScript::md5(bytes);
    return util::Bin(digest.data(), static_cast<uint32_t>(digest.size()));
}

inline util::Bin binOf(const std::string& bytes) {
    return util::Bin(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// What body wrote to standard error (the bootstrap log's console).
inline std::string captureLog(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

inline mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace launchertest
