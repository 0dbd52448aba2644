/*
 * Checks util::PlatformInfo on the Linux machine that runs the tests. For facts read from files
 * such as etc/os-release or proc/1/cgroup, the tests build a small tree with FixtureRoot and pass
 * its root, so the host's own files do not affect the result. Other facts are compared with a
 * second source: uname(), sysconf(), getrlimit() or /proc/cpuinfo. Names and platform strings are
 * compared with literal values, and runCommand() is tried with real programs.
 */
#include "util/PlatformInfo.h"

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/TestHelpers.h"
#include "util/Version.h"

namespace {

using util::PlatformInfo;
using util::String;

// Stands in for the root of the file system. Files are written below a temporary directory owned
// by the object, so an instance made inside a loop gives each case a tree without files from the
// case before.
class FixtureRoot {
public:
    void write(const std::string& relative, const std::string& content) {
        const std::string path = m_dir.file(relative);
        // A fatal assertion returns from this function only: the calling test is marked as failed
        // but goes on.
        ASSERT_TRUE(testsupport::writeFileMakingDirs(path, content));
    }
    const char* root() const { return m_dir.path().c_str(); }

private:
    testsupport::TempDir m_dir;
};

// Whether this test runs under user-mode emulation (the 32-bit build runs under qemu), where CPUID describes
// the emulated processor rather than the one in /proc/cpuinfo.
bool isEmulated() {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    return testsupport::readFile("/proc/self/comm").rfind("qemu", 0) == 0;
}

TEST(PlatformInfoTest, BuildFacts) {
    // The numbers are those of the tables below: os type 2 is named "linux", and os 2 with
    // architecture 1 formats as "linux-x86".
    EXPECT_EQ(2, PlatformInfo::getOsType());
    EXPECT_EQ(1, PlatformInfo::getArchitecture());
    EXPECT_EQ(static_cast<int32_t>(sizeof(void*) * 8), PlatformInfo::getPointerBits());
    EXPECT_STREQ(util::getBuildPlatformString(), PlatformInfo::getPlatformString().c_str());
#if defined(__x86_64__)
    EXPECT_STREQ("linux-x86-64", PlatformInfo::getPlatformString().c_str());
#else
    EXPECT_STREQ("linux-x86-32", PlatformInfo::getPlatformString().c_str());
#endif
    EXPECT_EQ(1048576u, PlatformInfo::getAgentThreadStackSize());
}

TEST(PlatformInfoTest, NamesAndLibraryFiles) {
    struct Case {
        int32_t os;
        const char* prefix;
        const char* extension;
        const char* name;
    } cases[] = {{0, "lib", "so", "unknown"}, {1, "", "dll", "windows"},     {2, "lib", "so", "linux"},
                 {3, "lib", "sl", "hpux"},    {4, "lib", "so", "aix"},       {5, "lib", "so", "solaris"},
                 {6, "lib", "so", "zos"},     {7, "lib", "dylib", "darwin"}, {8, "lib", "so", "unknown"},
                 {-1, "lib", "so", "unknown"}};
    // Numbers outside 1 to 7, here 0, 8 and -1, fall back to "lib", "so" and "unknown".
    for (const Case& c : cases) {
        EXPECT_STREQ(c.prefix, PlatformInfo::getLibraryPrefix(c.os)) << c.os;
        EXPECT_STREQ(c.extension, PlatformInfo::getLibraryExtension(c.os)) << c.os;
        EXPECT_STREQ(c.name, PlatformInfo::getOsTypeName(c.os)) << c.os;
    }
    EXPECT_STREQ("linux-x86-32", PlatformInfo::formatPlatformString(2, 1, 32).c_str());
    EXPECT_STREQ("aix-ppc-64", PlatformInfo::formatPlatformString(4, 4, 64).c_str());
    // An unknown os or architecture number is replaced by "unknown" in its own position only; the
    // other parts are still formatted.
    EXPECT_STREQ("unknown-ppcle-64", PlatformInfo::formatPlatformString(9, 8, 64).c_str());
    EXPECT_STREQ("linux-unknown-64", PlatformInfo::formatPlatformString(2, 9, 64).c_str());
}

// File contents are reduced to one line of ASCII. Line ends and tabs become blanks, outer blanks
// go, and each non-ASCII byte becomes a blank of its own, so the two-byte letter in the second
// case leaves two blanks. The b after it is written as \x62 because a plain b would be read as
// part of the hex escape before it.
TEST(PlatformInfoTest, OsDistribution) {
    struct Case {
        const char* name;
        const char* file;
        const char* content;
        const char* expected;
    } cases[] = {
        {"several lines become one", "etc/os-release", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n",
         "NAME=\"Debian\" VERSION_ID=\"12\""},
        {"non-ASCII bytes become blanks", "etc/os-release", "NAME=\"D\xc3\xa9\x62ian\"\tX\n",
         "NAME=\"D  bian\" X"},
        {"an empty os-release wins over the Debian file", "etc/os-release", "", ""},
        {"redhat", "etc/redhat-release", "Red Hat Enterprise Linux release 9.2 (Plow)\n",
         "Red Hat Enterprise Linux release 9.2 (Plow)"},
        {"lsb", "etc/lsb-release", "DISTRIB_ID=Ubuntu\n", "DISTRIB_ID=Ubuntu"},
        {"debian_version only", "etc/debian_version", "12.4\n", "Debian 12.4"},
        {"nothing", nullptr, nullptr, "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureRoot fixture;
        // Creates the etc directory for every case. The file is removed again below unless the
        // case is about debian_version, so the case "nothing" has an etc directory with no release
        // file in it.
        fixture.write("etc/debian_version", "");
        if (c.file != nullptr) {
            fixture.write(c.file, c.content);
        }
        if (c.file == nullptr || std::string(c.file) != "etc/debian_version") {
            std::filesystem::remove(std::string(fixture.root()) + "/etc/debian_version");
        }
        EXPECT_STREQ(c.expected, PlatformInfo::getOsDistribution(fixture.root()).c_str());
    }
}

// The container name is found anywhere in a line and in either letter case. The third text names
// both lxc and docker and gives lxc, whose line comes first.
TEST(PlatformInfoTest, ContainerFromCgroup) {
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {"12:cpuset:/docker/0123abcd\n", "docker"},
        {"0::/system.slice/DOCKER-0123.scope\n", "docker"},
        {"11:memory:/lxc/web\n1:name=systemd:/docker/abc\n", "lxc"},
        {"1:name=systemd:/init.scope\n0::/\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        FixtureRoot fixture;
        fixture.write("proc/1/cgroup", c.content);
        EXPECT_STREQ(c.expected, PlatformInfo::detectContainer(fixture.root()).c_str()) << c.content;
    }
    // A missing cgroup file gives the same empty answer as one that names no container.
    FixtureRoot missing;
    EXPECT_STREQ("", PlatformInfo::detectContainer(missing.root()).c_str());
}

TEST(PlatformInfoTest, BiosTexts) {
    FixtureRoot fixture;
    // Only the first line is used, trimmed of blanks and tabs at both ends; the blanks inside it
    // stay.
    fixture.write("sys/class/dmi/id/bios_vendor", " \tSome Vendor Inc. \t\nsecond line\n");
    fixture.write("sys/class/dmi/id/bios_version", "1.2.3\n");
    EXPECT_STREQ("Some Vendor Inc.", PlatformInfo::getBiosVendor(fixture.root()).c_str());
    EXPECT_STREQ("1.2.3", PlatformInfo::getBiosVersion(fixture.root()).c_str());
    // Without the files both getters give an empty text.
    FixtureRoot empty;
    EXPECT_STREQ("", PlatformInfo::getBiosVendor(empty.root()).c_str());
    EXPECT_STREQ("", PlatformInfo::getBiosVersion(empty.root()).c_str());
}

TEST(PlatformInfoTest, UnameAndSysconfTexts) {
    struct utsname name;
    ASSERT_EQ(0, uname(&name));
    char buffer[256];
    PlatformInfo::getOsName(buffer, sizeof(buffer));
    EXPECT_STREQ(name.sysname, buffer);
    PlatformInfo::getOsVersion(buffer, sizeof(buffer));
    EXPECT_STREQ(name.release, buffer);
    PlatformInfo::getMachine(buffer, sizeof(buffer));
    EXPECT_STREQ(name.machine, buffer);
    // Room for two characters and the terminator. A longer name is cut to fit, so "Linux" would
    // give "Li".
    char small[3];
    PlatformInfo::getOsName(small, sizeof(small));
    EXPECT_EQ(std::string(name.sysname).substr(0, 2), small);

    PlatformInfo::getProcessorCount(buffer, sizeof(buffer));
    // The reference is the number of configured processors, which can be higher than the number
    // online.
    EXPECT_EQ(std::to_string(sysconf(_SC_NPROCESSORS_CONF)), buffer);
    PlatformInfo::getPhysicalMemory(buffer, sizeof(buffer));
    // The amount depends on the machine, so it only has to be positive. stoll() throws if the text
    // does not start with a number.
    EXPECT_GT(std::stoll(buffer), 0);
}

TEST(PlatformInfoTest, StackSizes) {
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_STACK, &limit));
    // The limit can be wider than the 32-bit result, so an unlimited or too large value is capped
    // at UINT32_MAX instead of losing its upper bits.
    const uint32_t expected = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX
                                  ? UINT32_MAX
                                  : static_cast<uint32_t>(limit.rlim_cur);
    EXPECT_EQ(expected, PlatformInfo::getStackSizeLimit());

    const uint32_t system = PlatformInfo::getDefaultThreadStackSize();
    ASSERT_GT(system, 0u);
    // Asking again must give the same answer.
    EXPECT_EQ(system, PlatformInfo::getDefaultThreadStackSize());

    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    apr_threadattr_t* attribute = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_threadattr_create(&attribute, pool));
    EXPECT_EQ(APR_SUCCESS, util::ensureAprThreadAttrStackSize(attribute, system - 1));  // below: unchanged
    // Above the default the attribute has to be raised, which must succeed as well. The attribute
    // lives in the pool, so destroying the pool below releases it.
    EXPECT_EQ(APR_SUCCESS, util::ensureAprThreadAttrStackSize(attribute, system + 65536));
    apr_pool_destroy(pool);
}

TEST(PlatformInfoTest, CpuVendorAgreesWithProcCpuinfo) {
    if (isEmulated()) {
        GTEST_SKIP() << "CPUID describes the emulated processor";
    }
    uint32_t eax, ebx, ecx, edx;
    ASSERT_TRUE(PlatformInfo::cpuid(0, eax, ebx, ecx, edx));
    const std::string cpuinfo = testsupport::readFile("/proc/cpuinfo");
    const std::string::size_type at = cpuinfo.find("vendor_id");
    ASSERT_NE(std::string::npos, at);
    const std::string::size_type colon = cpuinfo.find(": ", at);
    // Skips the colon and the blank after it; the length then runs up to the end of that line.
    const std::string vendor = cpuinfo.substr(colon + 2, cpuinfo.find('\n', colon) - colon - 2);
    const std::string model = PlatformInfo::getCpuModel().c_str();
    // Checks vendor and layout on their own first, so a wrong vendor is reported apart from wrong
    // numbers.
    EXPECT_EQ(0u, model.rfind(vendor + " Family ", 0)) << model << " vs " << vendor;

    // family, model and stepping as the kernel reports them
    auto field = [&](const char* key) {
        // The newline in front ties the key to the start of a line. A key that is not found gives
        // an empty text.
        const std::string::size_type p = cpuinfo.find(std::string("\n") + key);
        return p == std::string::npos ? std::string()
                                      : cpuinfo.substr(cpuinfo.find(": ", p) + 2,
                                                       cpuinfo.find('\n', p + 1) - cpuinfo.find(": ", p) - 2);
    };
    // The tab after "model" keeps the search from matching the "model name" line.
    const std::string expected = vendor + " Family " + field("cpu family") + ", Model " + field("model\t") +
                                 ", Stepping " + field("stepping");
    EXPECT_EQ(expected, model);
}

TEST(PlatformInfoTest, CpuidLeafLimits) {
    uint32_t eax, ebx, ecx, edx;
    ASSERT_TRUE(PlatformInfo::cpuid(0, eax, ebx, ecx, edx));
    // Leaf 0 returns the highest basic leaf in eax, and 0x80000000 does the same for the extended
    // leaves. The value is saved because later calls use the same variables; one leaf beyond each
    // maximum must be refused.
    const uint32_t highestBasic = eax;
    EXPECT_FALSE(PlatformInfo::cpuid(highestBasic + 1, eax, ebx, ecx, edx));
    ASSERT_TRUE(PlatformInfo::cpuid(0x80000000u, eax, ebx, ecx, edx));
    const uint32_t highestExtended = eax;
    EXPECT_FALSE(PlatformInfo::cpuid(highestExtended + 1, eax, ebx, ecx, edx));
    // hypervisor leaves run without a range limit (virtualisation detection reads 0x40000000)
    EXPECT_TRUE(PlatformInfo::cpuid(0x40000000u, eax, ebx, ecx, edx));
    EXPECT_TRUE(PlatformInfo::cpuid(0x4000ffffu, eax, ebx, ecx, edx));
}

TEST(PlatformInfoTest, ProcessAndUserTexts) {
    // These values depend on the user and the machine, so the checks ask only that they are
    // present or begin as expected.
    EXPECT_FALSE(PlatformInfo::getUserName().isEmpty());
    const String libc = PlatformInfo::getLibcVersion();
    // Index 0 means that the text begins with "glibc ".
    EXPECT_EQ(0, libc.indexOf(String("glibc "))) << libc.c_str();
    EXPECT_FALSE(PlatformInfo::getRunlevelTime().isEmpty());
    EXPECT_NE(0u, PlatformInfo::getCurrentThreadId());
}

TEST(PlatformInfoTest, RunCommandWithoutAShell) {
    // The list ends with nullptr, as an argument vector must. A shell would start a second command
    // at the semicolon and expand $(id); here both reach echo as plain text.
    const char* echo[] = {"echo", "a; echo injected", "$(id)", nullptr};
    EXPECT_STREQ("a; echo injected $(id)\n", PlatformInfo::runCommand(echo).c_str());
    // A longer output has to come back whole, with no part cut off.
    std::string longText(1000, 'x');
    const char* printfArgs[] = {"printf", "%s", longText.c_str(), nullptr};
    EXPECT_STREQ(longText.c_str(), PlatformInfo::runCommand(printfArgs).c_str());
    // A program that cannot be started gives an empty text, and so does a null argument list.
    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_STREQ("", PlatformInfo::runCommand(missing).c_str());
    EXPECT_STREQ("", PlatformInfo::runCommand(nullptr).c_str());
}

}  // namespace
