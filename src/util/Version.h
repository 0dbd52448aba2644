#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// A four-part version number a.b.c.d; parts that are not given are 0.
class Version {
public:
    Version() = default;
    Version(int32_t major, int32_t minor, int32_t revision, int32_t build)
        : m_major(major), m_minor(minor), m_revision(revision), m_build(build) {}
    // Zeroed, then parsed from text.
    explicit Version(const char* text);
    Version(const Version& other) = default;
    Version& operator=(const Version& other) = default;
    virtual ~Version() = default;

    // Reads "%d.%d.%d.%d"; parts that do not parse keep their values. A null text changes nothing.
    void parse(const char* text);
    // -1, 0 or 1: major, then minor, revision and build decide, each as a signed number.
    int32_t compare(const Version& other) const;
    bool operator<(const Version& other) const { return compare(other) < 0; }
    bool operator>(const Version& other) const { return compare(other) > 0; }
    bool operator==(const Version& other) const { return compare(other) == 0; }
    bool operator!=(const Version& other) const { return compare(other) != 0; }
    // "%d.%d.%d.%d"
    String toString() const;

    // Whether text holds at least minimumParts leading numbers of the form a.b.c.d.
    static bool isValid(const char* text, int minimumParts);

    int32_t getMajor() const { return m_major; }
    int32_t getMinor() const { return m_minor; }
    int32_t getRevision() const { return m_revision; }
    int32_t getBuild() const { return m_build; }

private:
    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_revision = 0;
    int32_t m_build = 0;
};

// Build information: the constants of this build. Bits and architecture come from the compiler.
int32_t getVersionMajor();
int32_t getVersionMinor();
int32_t getVersionRevision();
int32_t getVersionBuild();
// "%d.%d.%d.%d" of the four numbers above.
const char* getVersionString();
// The release date, "YYYY.MM.DD".
const char* getVersionDate();
const char* getSourceRevision();
// The compiler's date ("Mmm dd yyyy") and time ("hh:mm:ss") of the build.
const char* getBuildDate();
const char* getBuildTime();
// "Linux".
const char* getBuildOsName();
// "x86_64" on a 64-bit x86 build, "x86" on a 32-bit one.
const char* getBuildArchName();
// Pointer width of the build: 64 or 32.
int32_t getBuildBits();
// "linux-x86-64" on a 64-bit x86 build, "linux-x86-32" on a 32-bit one.
const char* getBuildPlatformString();
const char* getVendorName();
const char* getVendorNotice();
const char* getVendorUrl();

// Values the launcher hands in once, on its main thread, right after loading the agent core and before
// any agent thread starts; they stay unset when no launcher loaded the core.
// The launcher's own version; also marks the core as bootstrapped.
void setBootstrapVersion(int32_t major, int32_t minor, int32_t revision, int32_t build);
bool isBootstrapped();
void getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& revision, int32_t& build);
String getBootstrapVersionString();

// The time already spent waiting for the Collector, in microseconds.
void storeWaitConsumed(int64_t microseconds);
bool isWaitConsumedSet();
int64_t getWaitConsumed();

// The path from which the agent core was loaded; a null or empty path leaves it unset. The path is kept under
// a lock and read as a copy.
void storeAgentCorePath(const char* path);
bool isAgentCorePathSet();
String getAgentCorePath();

}  // namespace util
