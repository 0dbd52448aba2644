/*
 * Parses, orders and formats four-part version numbers and keeps the values that the launcher
 * hands over at start. Parsing and the validity check share one scanner, and both number-to-text
 * functions share one formatter. The launcher's numbers sit in atomics that a flag publishes, so a
 * reader on another thread has to see the flag as true before it can rely on them. The core path
 * is a text and is guarded by a mutex instead.
 */
#include "util/Version.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace util {

namespace {

// The release numbers of this build.
#define QV_VERSION_MAJOR 7
#define QV_VERSION_MINOR 2
#define QV_VERSION_REVISION 0
#define QV_VERSION_BUILD 1697
// Two levels are needed because # does not expand its argument: used directly on QV_VERSION_MAJOR
// it would give that name, while the outer macro first turns it into 7.
#define QV_STRINGIFY2(x) #x
#define QV_STRINGIFY(x) QV_STRINGIFY2(x)

constexpr int32_t kVersionMajor = QV_VERSION_MAJOR;
constexpr int32_t kVersionMinor = QV_VERSION_MINOR;
constexpr int32_t kVersionRevision = QV_VERSION_REVISION;
constexpr int32_t kVersionBuild = QV_VERSION_BUILD;
// Adjacent literals are joined at compile time, here to "7.2.0.1697", so text and integer
// constants come from the same macros.
constexpr const char* kVersionText = QV_STRINGIFY(QV_VERSION_MAJOR) "." QV_STRINGIFY(
    QV_VERSION_MINOR) "." QV_STRINGIFY(QV_VERSION_REVISION) "." QV_STRINGIFY(QV_VERSION_BUILD);

#if defined(__x86_64__)
constexpr const char* kArchName = "x86_64";
constexpr const char* kPlatformString = "linux-x86-64";
#elif defined(__i386__)
constexpr const char* kArchName = "x86";
constexpr const char* kPlatformString = "linux-x86-32";
#else
#error "unsupported architecture: x86_64 and i386 only"
#endif

// Compares instead of subtracting, since a - b can overflow, for example with INT32_MIN and 1.
int compareParts(int32_t a, int32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Reads up to four dot-separated ints the way "%d.%d.%d.%d" does (blanks before a number and a sign
// allowed), but refuses a number outside the int range instead of storing an undefined value. Returns the
// count of parts read, or EOF when the text holds nothing but blanks. Parts that were not read are left.
int scanVersionParts(const char* text, int32_t parts[4]) {
    const char* cursor = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // The dot must follow the previous number directly: "7.2 .1" stops here with 2 parts
            // read.
            if (*cursor != '.') {
                return i;
            }
            ++cursor;
        }
        while (std::isspace(static_cast<unsigned char>(*cursor))) {
            ++cursor;
        }
        // Just the first part can give EOF; "7." runs out of text at the second part and returns
        // 1.
        if (i == 0 && *cursor == '\0') {
            return EOF;
        }
        char* end = nullptr;
        // strtol does not reset errno on success, so an old ERANGE would reject a good number.
        errno = 0;
        const long value = std::strtol(cursor, &end, 10);
        // Where long has 64 bits, 3000000000 parses without ERANGE, so the int range is tested
        // too. "1.3000000000.5" returns 1 and leaves parts[1] alone.
        if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
            return i;
        }
        parts[i] = static_cast<int32_t>(value);
        cursor = end;
    }
    return 4;
}

String formatVersion(int32_t a, int32_t b, int32_t c, int32_t d) {
    // Four ints of at most 11 characters, three dots and the NUL take 48 bytes, so n is the full
    // length.
    char text[64];
    const int n = std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a, b, c, d);
    return String(text, n);
}

// Launcher-set values: written on the launcher's thread before the agent starts, read by agent threads. The
// flags publish their values (release / acquire); the path is a text and is read as a copy under its lock.
std::atomic<bool> g_bootstrapped{false};
std::atomic<int32_t> g_bootstrapVersion[4] = {{0}, {0}, {0}, {0}};
std::atomic<bool> g_waitConsumedSet{false};
std::atomic<int64_t> g_waitConsumed{0};
std::atomic<bool> g_agentCorePathSet{false};

// A function-local static is built on first use, which also covers calls made during static
// initialization.
std::mutex& agentCorePathMutex() {
    static std::mutex mutex;
    return mutex;
}

String& agentCorePath() {
    static String path;
    return path;
}

}  // namespace

Version::Version(const char* text) {
    parse(text);
}

void Version::parse(const char* text) {
    if (text == nullptr) {
        return;
    }
    // Starts from the present values, so "8.1" parsed into 7.2.0.1697 gives 8.1.0.1697.
    int32_t parts[4] = {m_major, m_minor, m_revision, m_build};
    scanVersionParts(text, parts);
    m_major = parts[0];
    m_minor = parts[1];
    m_revision = parts[2];
    m_build = parts[3];
}

int32_t Version::compare(const Version& other) const {
    int result = compareParts(m_major, other.m_major);
    if (result == 0) {
        result = compareParts(m_minor, other.m_minor);
    }
    if (result == 0) {
        result = compareParts(m_revision, other.m_revision);
    }
    if (result == 0) {
        result = compareParts(m_build, other.m_build);
    }
    return result;
}

String Version::toString() const {
    return formatVersion(m_major, m_minor, m_revision, m_build);
}

bool Version::isValid(const char* text, int minimumParts) {
    if (text == nullptr) {
        return false;
    }
    int32_t parts[4];
    const int read = scanVersionParts(text, parts);
    // With minimumParts 2, "7.2" and "7.2.x" pass and "7" fails; text behind the last number read
    // is ignored.
    return read != EOF && read >= minimumParts;
}

int32_t getVersionMajor() {
    return kVersionMajor;
}
int32_t getVersionMinor() {
    return kVersionMinor;
}
int32_t getVersionRevision() {
    return kVersionRevision;
}
int32_t getVersionBuild() {
    return kVersionBuild;
}
const char* getVersionString() {
    return kVersionText;
}
const char* getVersionDate() {
    return "2026.12.13";
}
const char* getSourceRevision() {
    return "1";
}
// Fixed when this source file is compiled; relinking alone does not change it.
const char* getBuildDate() {
    return __DATE__;
}
const char* getBuildTime() {
    return __TIME__;
}
const char* getBuildOsName() {
    return "Linux";
}
const char* getBuildArchName() {
    return kArchName;
}
int32_t getBuildBits() {
    return static_cast<int32_t>(sizeof(void*) * 8);
}
const char* getBuildPlatformString() {
    return kPlatformString;
}
const char* getVendorName() {
    return "Vantorell";
}
const char* getVendorNotice() {
    return "Copyright (c) Vantorell. All rights reserved.";
}
const char* getVendorUrl() {
    return "https://www.vantorell.com";
}

void setBootstrapVersion(int32_t major, int32_t minor, int32_t revision, int32_t build) {
    g_bootstrapVersion[0].store(major, std::memory_order_relaxed);
    g_bootstrapVersion[1].store(minor, std::memory_order_relaxed);
    g_bootstrapVersion[2].store(revision, std::memory_order_relaxed);
    g_bootstrapVersion[3].store(build, std::memory_order_relaxed);
    // Has to stay the last store: a thread that sees true through isBootstrapped then also sees
    // the four numbers.
    g_bootstrapped.store(true, std::memory_order_release);
}

bool isBootstrapped() {
    return g_bootstrapped.load(std::memory_order_acquire);
}

// The relaxed loads give no ordering of their own, so call isBootstrapped first. Before the
// launcher's call the result is 0.0.0.0.
void getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& revision, int32_t& build) {
    major = g_bootstrapVersion[0].load(std::memory_order_relaxed);
    minor = g_bootstrapVersion[1].load(std::memory_order_relaxed);
    revision = g_bootstrapVersion[2].load(std::memory_order_relaxed);
    build = g_bootstrapVersion[3].load(std::memory_order_relaxed);
}

String getBootstrapVersionString() {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t revision = 0;
    int32_t build = 0;
    getBootstrapVersion(major, minor, revision, build);
    return formatVersion(major, minor, revision, build);
}

void storeWaitConsumed(int64_t microseconds) {
    g_waitConsumed.store(microseconds, std::memory_order_relaxed);
    g_waitConsumedSet.store(true, std::memory_order_release);
}

bool isWaitConsumedSet() {
    return g_waitConsumedSet.load(std::memory_order_acquire);
}
// 0 can mean unset or a stored 0; isWaitConsumedSet tells them apart.
int64_t getWaitConsumed() {
    return g_waitConsumed.load(std::memory_order_relaxed);
}

void storeAgentCorePath(const char* path) {
    // No path (null or empty) is no core path: the locator then asks its other sources.
    String copy = String::clone(String(path));
    std::lock_guard<std::mutex> lock(agentCorePathMutex());
    agentCorePath() = copy;
    // Set under the same lock as the path, so two callers cannot leave one's flag with the other's
    // path.
    g_agentCorePathSet.store(!copy.isEmpty(), std::memory_order_release);
}

bool isAgentCorePathSet() {
    return g_agentCorePathSet.load(std::memory_order_acquire);
}

String getAgentCorePath() {
    // The returned String is constructed before the guard is released, so no store can change the
    // path meanwhile.
    std::lock_guard<std::mutex> lock(agentCorePathMutex());
    return agentCorePath();
}

}  // namespace util
