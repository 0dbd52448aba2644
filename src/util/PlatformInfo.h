#pragma once

#include <apr_thread_proc.h>

#include <cstddef>
#include <cstdint>

#include "util/String.h"

namespace util {

// Descriptions of the machine and the process. Readers of /proc, /sys and /etc take a root (default "/", see
// rootedPath) so that they can be pointed at a fixture tree. Nothing here throws or logs.
class PlatformInfo {
public:
    // Operating-system kinds.
    static constexpr int32_t kOsUnknown = 0;
    static constexpr int32_t kOsWindows = 1;
    static constexpr int32_t kOsLinux = 2;
    static constexpr int32_t kOsHpux = 3;
    static constexpr int32_t kOsAix = 4;
    static constexpr int32_t kOsSolaris = 5;
    static constexpr int32_t kOsZos = 6;
    static constexpr int32_t kOsDarwin = 7;
    // Architecture kinds.
    static constexpr int32_t kArchUnknown = 0;
    static constexpr int32_t kArchX86 = 1;
    static constexpr int32_t kArchIa64 = 2;
    static constexpr int32_t kArchParisc = 3;
    static constexpr int32_t kArchPpc = 4;
    static constexpr int32_t kArchSparc = 5;
    static constexpr int32_t kArchS390 = 6;
    static constexpr int32_t kArchArm = 7;
    static constexpr int32_t kArchPpcle = 8;

    static constexpr uint32_t kAgentThreadStackSize = 1048576;

    // Build facts.
    static int32_t getOsType() { return kOsLinux; }
    static int32_t getArchitecture() { return kArchX86; }
    // 64 or 32, from the build.
    static int32_t getPointerBits() { return static_cast<int32_t>(sizeof(void*) * 8); }
    static uint32_t getAgentThreadStackSize() { return kAgentThreadStackSize; }

    // uname fields; "Unknown" when uname fails. The text is cut to the buffer and terminated.
    static void getMachine(char* buffer, size_t size);
    static void getOsName(char* buffer, size_t size);
    static void getOsVersion(char* buffer, size_t size);
    // Physical memory in bytes ("%lld"); "Unknown" when sysconf fails.
    static void getPhysicalMemory(char* buffer, size_t size);
    // Configured processors ("%li"); "Unknown" when sysconf fails.
    static void getProcessorCount(char* buffer, size_t size);

    // The calling thread's POSIX handle folded to 32 bits (XOR of its halves).
    static uint32_t getCurrentThreadId();
    // The soft RLIMIT_STACK (cut to 32 bits; unlimited is all ones); 0 when getrlimit fails.
    static uint32_t getStackSizeLimit();
    // The stack size of a fresh POSIX thread attribute, cached after the first call.
    static uint32_t getDefaultThreadStackSize();

    // "" for windows, else "lib".
    static const char* getLibraryPrefix(int32_t osType);
    // "sl" for hpux, "dylib" for darwin, "dll" for windows, else "so".
    static const char* getLibraryExtension(int32_t osType);
    static const char* getOsTypeName(int32_t osType);
    static const char* getArchitectureName(int32_t architecture);
    // "<os>-<architecture>-<bits>".
    static String formatPlatformString(int32_t osType, int32_t architecture, int32_t bits);
    // "linux-x86-64" on x86_64, "linux-x86-32" on i386.
    static String getPlatformString();

    // Executes CPUID(leaf). False when there is no CPUID instruction, or when a basic (below 0x40000000) or
    // extended (0x80000000 and up) leaf lies above the highest leaf of its range; hypervisor leaves
    // (0x40000000 up to 0x7fffffff) run without such a limit.
    static bool cpuid(uint32_t leaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx);

    // The first line of /sys/class/dmi/id/bios_vendor (bios_version), trimmed; "" when unreadable.
    static String getBiosVendor(const char* root = "/");
    static String getBiosVersion(const char* root = "/");
    // "docker", "lxc" or "" from /proc/1/cgroup.
    static String detectContainer(const char* root = "/");
    // Local time of the runlevel record of the login accounting database, or "unknown".
    static String getRunlevelTime();
    // The login name of the effective user, else its id.
    static String getUserName();
    // The distribution from the release files below /etc, as one line; "unknown" when none exists.
    static String getOsDistribution(const char* root = "/");
    // The C library (and thread library) version, or "non-glibc".
    static String getLibcVersion();
    // "<vendor> Family f, Model m, Stepping s" from CPUID, or "unknown".
    static String getCpuModel();
    // Runs argv[0] (searched in PATH) with the arguments argv (null-terminated) directly, without a shell,
    // and returns what it wrote to standard output; "" when it cannot be started.
    static String runCommand(const char* const* argv);
};

// Gives an APR thread attribute the requested stack size when that is at least the system default (known);
// otherwise changes nothing and returns 0.
apr_status_t ensureAprThreadAttrStackSize(apr_threadattr_t* attribute, uint32_t requested);

}  // namespace util
