/*
 * Collects facts about the host and the current process from system calls, CPUID, text files and
 * child processes, and formats them for display. A source that cannot be read gives a fallback
 * such as "Unknown", an empty text or 0 in place of an error, so callers have to compare against
 * that value. The methods are independent static calls; the one value kept between them is the
 * cached default thread stack size, which ensureAprThreadAttrStackSize also uses.
 */
#include "util/PlatformInfo.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>

#include "util/FileReader.h"
#include "util/ProcFsReader.h"
#include "util/RootedPath.h"

extern char** environ;

namespace util {

namespace {

// Indexed by the kOs constants, as the next table is by the kArch constants, so the order must
// follow those values. A new kind needs an entry here and a new upper bound in the lookup method.
const char* const kOsNames[] = {"unknown", "windows", "linux", "hpux", "aix", "solaris", "zos", "darwin"};
const char* const kArchitectureNames[] = {"unknown", "x86",  "ia64", "parisc", "ppc",
                                          "sparc",   "s390", "arm",  "ppcle"};

void copyText(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    // The text goes in as an argument, so a percent sign in it is harmless. A size of 4 turns
    // "linux" into "lin" plus the terminator.
    snprintf(buffer, size, "%s", text);
}

enum class UnameField { kMachine, kSysname, kRelease };

void copyUname(char* buffer, size_t size, UnameField field) {
    struct utsname name;
    if (uname(&name) != 0) {
        copyText(buffer, size, "Unknown");
        return;
    }
    switch (field) {
        case UnameField::kMachine:
            copyText(buffer, size, name.machine);
            break;
        case UnameField::kSysname:
            copyText(buffer, size, name.sysname);
            break;
        case UnameField::kRelease:
            copyText(buffer, size, name.release);
            break;
    }
}

bool hasCpuidInstruction() {
#if defined(__x86_64__)
    return true;
#else
    // CPUID exists when bit 21 (ID) of EFLAGS can be toggled.
    uint32_t before;
    uint32_t after;
    // EFLAGS is pushed twice: one copy is popped into both registers and has its ID bit flipped,
    // the other stays on the stack until the last popfl restores the caller's flags. The second
    // pushfl shows whether the processor kept the flipped bit.
    __asm__ __volatile__(
        "pushfl\n\t"
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "popfl\n\t"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    // Other flag bits may differ between the two reads, so the mask leaves just bit 21.
    return ((before ^ after) & 0x200000u) != 0;
#endif
}

// 0 stands for "not known yet". Relaxed access is enough, since threads that race here compute the
// value independently and no other data depends on it.
std::atomic<uint32_t> g_defaultThreadStackSize{0};

String readTrimmedFirstLine(const char* root, const char* path) {
    char buffer[1024];
    if (!ProcFsReader::readFirstLine(rootedPath(root, path).c_str(), buffer, sizeof(buffer))) {
        return String();
    }
    return String(ProcFsReader::trimBlanks(buffer));
}

// The whole file as one line: control characters and bytes from 0x80 up become blanks.
String readAsOneLine(FileReader& reader) {
    String text;
    reader.readToString(text, ' ', 0, 0);
    char* data = text.getBuffer();
    for (int i = 0; i < text.length(); ++i) {
        // The signed view lets one comparison catch both groups: a tab is 9, and byte 0xC3 reads
        // as -61. Byte 0x7F is 127 and stays.
        if (static_cast<signed char>(data[i]) < 32) {
            data[i] = ' ';
        }
    }
    return text;
}

}  // namespace

void PlatformInfo::getMachine(char* buffer, size_t size) {
    copyUname(buffer, size, UnameField::kMachine);
}

void PlatformInfo::getOsName(char* buffer, size_t size) {
    copyUname(buffer, size, UnameField::kSysname);
}

void PlatformInfo::getOsVersion(char* buffer, size_t size) {
    copyUname(buffer, size, UnameField::kRelease);
}

void PlatformInfo::getPhysicalMemory(char* buffer, size_t size) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages < 0 || pageSize < 0) {
        copyText(buffer, size, "Unknown");
        return;
    }
    if (buffer != nullptr && size > 0) {
        // Widened before multiplying, because long may have 32 bits: 2097152 pages of 4096 bytes
        // are 8589934592 bytes.
        snprintf(buffer, size, "%lld", static_cast<long long>(pages) * static_cast<long long>(pageSize));
    }
}

void PlatformInfo::getProcessorCount(char* buffer, size_t size) {
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    if (count < 0) {
        copyText(buffer, size, "Unknown");
        return;
    }
    if (buffer != nullptr && size > 0) {
        snprintf(buffer, size, "%li", count);
    }
}

uint32_t PlatformInfo::getCurrentThreadId() {
    const uint64_t handle = static_cast<uint64_t>(pthread_self());
    // Handle 0x00007f1234567000 gives 0x34567000 ^ 0x00007f12 = 0x34560f12. Different handles can
    // fold to the same number, so the result suits display better than identity. A 32-bit handle
    // comes out unchanged.
    return static_cast<uint32_t>(handle ^ (handle >> 32));
}

uint32_t PlatformInfo::getStackSizeLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return 0;
    }
    // A limit of 4 GiB or more and an unlimited one give the same result, so callers cannot tell
    // them apart.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > UINT32_MAX) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(limit.rlim_cur);
}

uint32_t PlatformInfo::getDefaultThreadStackSize() {
    uint32_t size = g_defaultThreadStackSize.load(std::memory_order_relaxed);
    if (size == 0) {
        pthread_attr_t attribute;
        size_t stackSize = 0;
        if (pthread_attr_init(&attribute) == 0) {
            pthread_attr_getstacksize(&attribute, &stackSize);
            pthread_attr_destroy(&attribute);
        }
        // If the attribute could not be set up, 0 is stored, which the next call takes for an
        // empty cache and asks again.
        size = stackSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(stackSize);
        g_defaultThreadStackSize.store(size, std::memory_order_relaxed);
    }
    return size;
}

apr_status_t ensureAprThreadAttrStackSize(apr_threadattr_t* attribute, uint32_t requested) {
    const uint32_t system = PlatformInfo::getDefaultThreadStackSize();
    // A request can raise the stack size but not lower it: with a default of 8388608, asking for
    // 1048576 leaves the attribute alone and still reports success.
    if (system != 0 && requested >= system) {
        return apr_threadattr_stacksize_set(attribute, requested);
    }
    return APR_SUCCESS;
}

const char* PlatformInfo::getLibraryPrefix(int32_t osType) {
    return osType == kOsWindows ? "" : "lib";
}

const char* PlatformInfo::getLibraryExtension(int32_t osType) {
    switch (osType) {
        case kOsHpux:
            return "sl";
        case kOsDarwin:
            return "dylib";
        case kOsWindows:
            return "dll";
        default:
            return "so";
    }
}

const char* PlatformInfo::getOsTypeName(int32_t osType) {
    // Both ends are checked before indexing, so -1 and 8 each give "unknown".
    return osType >= 0 && osType <= kOsDarwin ? kOsNames[osType] : kOsNames[0];
}

const char* PlatformInfo::getArchitectureName(int32_t architecture) {
    return architecture >= 0 && architecture <= kArchPpcle ? kArchitectureNames[architecture]
                                                           : kArchitectureNames[0];
}

String PlatformInfo::formatPlatformString(int32_t osType, int32_t architecture, int32_t bits) {
    String text;
    text.format("%s-%s-%i", getOsTypeName(osType), getArchitectureName(architecture), bits);
    return text;
}

String PlatformInfo::getPlatformString() {
    return formatPlatformString(getOsType(), getArchitecture(), getPointerBits());
}

bool PlatformInfo::cpuid(uint32_t leaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx) {
    if (!hasCpuidInstruction()) {
        return false;
    }
    const bool hypervisorLeaf = leaf >= 0x40000000u && leaf < 0x80000000u;
    if (!hypervisorLeaf) {
        uint32_t highest;
        uint32_t b;
        uint32_t c;
        uint32_t d;
        // The mask picks the first leaf of the range, 0 or 0x80000000, whose eax holds the highest
        // leaf available there: leaf 0x80000002 is checked against the answer of 0x80000000.
        // Without this check a processor may answer an unsupported leaf with data of another one.
        __cpuid(leaf & 0x80000000u, highest, b, c, d);
        if (leaf > highest) {
            return false;
        }
    }
    // Some leaves also read ecx as a subleaf number, so it is set to 0 explicitly. The caller's
    // four registers are written here alone and keep their old values when false is returned.
    __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
    return true;
}

String PlatformInfo::getBiosVendor(const char* root) {
    return readTrimmedFirstLine(root, "/sys/class/dmi/id/bios_vendor");
}

String PlatformInfo::getBiosVersion(const char* root) {
    return readTrimmedFirstLine(root, "/sys/class/dmi/id/bios_version");
}

String PlatformInfo::detectContainer(const char* root) {
    FILE* file = fopen(rootedPath(root, "/proc/1/cgroup").c_str(), "re");
    if (file == nullptr) {
        return String();
    }
    String result;
    char line[1024];
    while (fgets(line, sizeof(line), file) != nullptr) {
        line[sizeof(line) - 1] = '\0';
        String lowered(line);
        lowered.toLowerCase();
        // A line naming both yields "docker"; otherwise the earliest line naming either one
        // decides.
        if (lowered.indexOf(String("docker")) >= 0) {
            result = "docker";
            break;
        }
        if (lowered.indexOf(String("lxc")) >= 0) {
            result = "lxc";
            break;
        }
    }
    fclose(file);
    return result;
}

String PlatformInfo::getRunlevelTime() {
    char text[64] = "";
    // Rewinds the accounting database, so the search starts at its first record even after an
    // earlier walk.
    setutxent();
    for (struct utmpx* record = getutxent(); record != nullptr; record = getutxent()) {
        // Nine characters include the terminator, so a longer name that merely starts with
        // "runlevel" does not match.
        if (strncmp(record->ut_user, "runlevel", 9) == 0) {
            const time_t seconds = static_cast<time_t>(record->ut_tv.tv_sec);
            struct tm local;
            if (localtime_r(&seconds, &local) != nullptr) {
                strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
            }
            break;
        }
    }
    endutxent();
    String result(text);
    result.trim();
    return result.isEmpty() ? String("unknown") : result;
}

String PlatformInfo::getUserName() {
    const uid_t uid = geteuid();
    char buffer[4096];
    struct passwd entry;
    struct passwd* found = nullptr;
    // A uid without an account entry is reported as success with a null result, so both must be
    // tested. The name lies in the local buffer and has to become a String before returning.
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return String(found->pw_name);
    }
    return String::valueOf(static_cast<unsigned long long>(uid));
}

String PlatformInfo::getOsDistribution(const char* root) {
    static const char* const kReleaseFiles[] = {"/etc/os-release", "/etc/redhat-release", "/etc/SuSE-release",
                                                "/etc/lsb-release", "/etc/distrib-release"};
    FileReader reader(nullptr, false);
    // The first file that opens decides, even if a later one says more.
    for (const char* file : kReleaseFiles) {
        if (reader.open(rootedPath(root, file))) {
            return readAsOneLine(reader);
        }
    }
    if (reader.open(rootedPath(root, "/etc/debian_version"))) {
        // This file holds just a version, so the name is put in front.
        return String("Debian ") + readAsOneLine(reader);
    }
    return String("unknown");
}

String PlatformInfo::getLibcVersion() {
    char buffer[1024];
    const size_t n = confstr(_CS_GNU_LIBC_VERSION, buffer, sizeof(buffer));
    // The length is tested first, because a result of 0 can leave the buffer unwritten.
    if (n == 0 || buffer[0] == '\0') {
        return String("non-glibc");
    }
    String result(buffer);
    const size_t m = confstr(_CS_GNU_LIBPTHREAD_VERSION, buffer, sizeof(buffer));
    if (m > 0 && buffer[0] != '\0') {
        result.append(' ').append(buffer);
    }
    return result;
}

String PlatformInfo::getCpuModel() {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
    if (!cpuid(0, eax, ebx, ecx, edx)) {
        return String("unknown");
    }
    char vendor[13];
    // CPUID delivers the twelve vendor characters in the order ebx, edx, ecx.
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';
    String result;
    result.format("%.4s%.4s%.4s", vendor, vendor + 4, vendor + 8);
    if (cpuid(1, eax, ebx, ecx, edx)) {
        const int stepping = static_cast<int>(eax & 0xfu);
        int model = static_cast<int>((eax >> 4) & 0xfu);
        int family = static_cast<int>((eax >> 8) & 0xfu);
        const int extendedModel = static_cast<int>((eax >> 16) & 0xfu);
        // The extended fields count for certain base families only. With eax 0x000906ea, family is
        // 6, model 14 + 9 * 16 = 158 and stepping 10; with 0x00800f11, family is 15 + 8 = 23.
        if (family == 15) {
            family += static_cast<int>((eax >> 20) & 0xffu);
            model += extendedModel * 16;
        } else if (family == 6) {
            model += extendedModel * 16;
        }
        String details;
        details.format(" Family %i, Model %i, Stepping %i", family, model, stepping);
        result.append(details);
    }
    return result;
}

String PlatformInfo::runCommand(const char* const* argv) {
    if (argv == nullptr || argv[0] == nullptr) {
        return String();
    }
    int pipeEnds[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
    // the write end would hold off end of file. The duplicate made for descriptor 1 does not
    // inherit the flag, so the child can write to it.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return String();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Gives the child an empty standard input, so it can neither wait for input nor consume this
    // process's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Must precede the read loop: while this process holds a write end, read never reports end of
    // file.
    close(pipeEnds[1]);
    String output;
    if (spawned == 0) {
        char chunk[128];
        for (;;) {
            const ssize_t n = read(pipeEnds[0], chunk, sizeof(chunk));
            if (n > 0) {
                output.append(chunk, static_cast<int>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int status = 0;
        // Waiting comes after draining, since a child blocked on a full pipe would never exit.
        // This reaps the child; its exit status is dropped, so a failing command still yields what
        // it printed.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipeEnds[0]);
    return output;
}

}  // namespace util
