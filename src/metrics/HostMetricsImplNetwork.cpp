/*
 * Lists the network interfaces found in /sys/class/net with their speed in bits per second and
 * their cumulative sent and received bytes. collectNetworkInterfaces walks the directory, drops
 * excluded and loopback interfaces and reads one small file per value through readInterfaceFile. A
 * file that cannot be read puts an error on that value alone, while a directory that cannot be
 * opened sets the error of the whole group.
 */
#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "metrics/HostMetricsImpl.h"
#include "metrics/KernelFile.h"

namespace util {

namespace {

// The kernel's hardware type of loopback interfaces.
constexpr long kLoopbackType = 772;
// The speed file counts in megabits per second: 1000 becomes 1000000000 bits per second.
constexpr int64_t kBitsPerMegabit = 1000000;
const char kUnreadable[] = "unable to open ";
const char kForReading[] = " for reading";
const char kOutOfRange[] = "value out of range in ";

// Closes the directory on every way out of the scope, including the early end of the loop at the
// list limit.
struct DirCloser {
    DIR* dir;
    ~DirCloser() { closedir(dir); }
};

// One file of an interface below the rooted directory: its first line, false when unreadable.
bool readInterfaceFile(const char* directory, const char* name, const char* file, char* line,
                       std::size_t size) {
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s/%s", directory, name, file);
    // snprintf returns the length the whole path needs, so a result at or above the buffer size
    // means a cut path, which must not be opened.
    return n > 0 && static_cast<std::size_t>(n) < sizeof path && KernelFile::readFirstLine(path, line, size);
}

// "<what>/sys/class/net/<name>/<file><after>": the path as the system shows it, without the root.
String interfaceFileText(const char* what, const char* name, const char* file, const char* after) {
    String text(what);
    text.append("/sys/class/net/").append(name).append('/').append(file).append(after);
    return text;
}

// A cumulative counter: the kernel's unsigned value kept to 63 bits.
int64_t parseCounter(const char* text) {
    // Clearing the top bit keeps the result from turning negative: 2^63 + 5 becomes 5. Parsing
    // stops at the line's newline, and text without digits gives 0.
    return static_cast<int64_t>(strtoull(text, nullptr, 10) & static_cast<unsigned long long>(INT64_MAX));
}

}  // namespace

void HostMetricsImpl::collectNetworkInterfaces() {
    const String directory = pathBelowRoot("/sys/class/net");
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        setError(kGroupNetwork, "unable to open /sys/class/net/ for reading");
        return;
    }
    DirCloser closer{dir};
    char line[KernelFile::kLineSize];
    const struct dirent* entry;
    while ((entry = readdir(dir)) != nullptr) {
        // Interfaces appear here as symbolic links to their device directories; plain files such
        // as bonding_masters are passed over.
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK) {
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (isNicExcluded(name)) {
            continue;
        }
        // An interface whose type cannot be read is kept, since only a readable loopback type
        // excludes it.
        if (readInterfaceFile(directory.c_str(), name, "type", line, sizeof line) &&
            strtol(line, nullptr, 10) == kLoopbackType) {
            continue;
        }
        // Tested after the exclusions, so that skipped interfaces do not use up places in the
        // list.
        if (m_networkInterfaces.size() >= getMaxListEntries()) {
            break;
        }
        NetworkInterface nic;
        nic.setName(name);

        // Reading the speed commonly fails while a link is down. The interface is still reported,
        // with its byte counters.
        if (!readInterfaceFile(directory.c_str(), name, "speed", line, sizeof line)) {
            nic.setError(NetworkInterface::kSpeedSlot,
                         interfaceFileText(kUnreadable, name, "speed", kForReading));
        } else {
            const long long megabits = strtoll(line, nullptr, 10);
            int64_t bits = 0;
            if (__builtin_mul_overflow(static_cast<int64_t>(megabits), kBitsPerMegabit, &bits)) {
                nic.setError(NetworkInterface::kSpeedSlot, interfaceFileText(kOutOfRange, name, "speed", ""));
            } else {
                nic.m_speed = bits;
            }
        }

        if (readInterfaceFile(directory.c_str(), name, "statistics/tx_bytes", line, sizeof line)) {
            nic.m_tx = parseCounter(line);
        } else {
            nic.setError(NetworkInterface::kTxSlot,
                         interfaceFileText(kUnreadable, name, "statistics/tx_bytes", kForReading));
        }
        if (readInterfaceFile(directory.c_str(), name, "statistics/rx_bytes", line, sizeof line)) {
            nic.m_rx = parseCounter(line);
        } else {
            nic.setError(NetworkInterface::kRxSlot,
                         interfaceFileText(kUnreadable, name, "statistics/rx_bytes", kForReading));
        }
        m_networkInterfaces.add(nic);
    }
    // Also reached when the list was cut at its limit or single values failed, because the
    // directory itself was readable.
    clearError(kGroupNetwork);
}

}  // namespace util
