#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include "metrics/HostMetricsImpl.h"
#include "metrics/KernelFile.h"
#include "metrics/PhysicalDiskNames.h"

namespace util {

namespace {

// Bytes of the string buffer of one mount table entry.
constexpr std::size_t kMountEntryBufferSize = 2048;
// A mount table is not read beyond this many entries.
constexpr int kMaxMountEntries = 1 << 20;
// The "/dev/" in front of a device name.
constexpr int kDevicePrefixLength = 5;

struct FileCloser {
    FILE* file;
    ~FileCloser() { fclose(file); }
};

// Sizes of a file system from its statvfs figures, in bytes: used = (blocks - free) x fragment size, total =
// used + what unprivileged users may still take, avail = total - used. A product that does not fit int64
// sets the slot's error.
void setSizes(const struct statvfs& fs, HostMetrics::Disk& disk) {
    const uint64_t fragment = fs.f_frsize;
    const uint64_t blocks = fs.f_blocks;
    const uint64_t freeBlocks = fs.f_bfree;
    const uint64_t usedBlocks = blocks > freeBlocks ? blocks - freeBlocks : 0;
    uint64_t totalBlocks = 0;
    uint64_t used = 0;
    uint64_t total = 0;
    const bool usedFits = !__builtin_mul_overflow(usedBlocks, fragment, &used) && used <= INT64_MAX;
    const bool totalFits =
        !__builtin_add_overflow(usedBlocks, static_cast<uint64_t>(fs.f_bavail), &totalBlocks) &&
        !__builtin_mul_overflow(totalBlocks, fragment, &total) && total <= INT64_MAX;
    const char* const kOutOfRange = "file system size out of range";
    if (usedFits) {
        disk.m_used = static_cast<int64_t>(used);
    } else {
        disk.setError(HostMetrics::Disk::kUsedSlot, kOutOfRange);
    }
    if (totalFits) {
        disk.m_total = static_cast<int64_t>(total);
    } else {
        disk.setError(HostMetrics::Disk::kTotalSlot, kOutOfRange);
    }
    if (usedFits && totalFits) {
        disk.m_avail = static_cast<int64_t>(total - used);
    } else {
        disk.setError(HostMetrics::Disk::kAvailSlot, kOutOfRange);
    }
}

}  // namespace

void HostMetricsImpl::readDiskStats() {
    m_diskStatsStatus = m_diskStats.read(pathBelowRoot("/proc/diskstats").c_str());
    if (m_diskStatsStatus == DiskStatsIndex::kNotOpened) {
        setError(kGroupPhysicalDisks, "unable to open /proc/diskstats for reading");
    } else if (m_diskStatsStatus == DiskStatsIndex::kTooLarge) {
        String text;
        text.format("/proc/diskstats is larger than %lu bytes",
                    static_cast<unsigned long>(DiskStatsIndex::kMaxTextBytes));
        setError(kGroupPhysicalDisks, text);
    }
}

bool HostMetricsImpl::findDiskStats(const String& device, DiskStatsIndex::Line& line) {
    if (m_diskStats.getNameCount() == 0) {
        return false;
    }
    const char* text = device.c_str();
    // Only absolute device paths name something below the root ("tmpfs", "server:/export" do not).
    const bool hasPath = text[0] == '/';
    const String path = hasPath ? pathBelowRoot(text) : String();
    bool isLink = false;
    if (hasPath) {
        char target[256];
        std::memset(target, 0, sizeof target);
        if (readlink(path.c_str(), target, sizeof target - 1) > 0) {
            isLink = true;
            const char* slash = std::strrchr(target, '/');
            if (m_diskStats.findByName(slash != nullptr ? slash + 1 : target, line)) {
                return true;
            }
        }
    }
    if (!isLink) {
        if (device.length() <= kDevicePrefixLength) {
            return false;
        }
        if (m_diskStats.findByName(text + kDevicePrefixLength, line)) {
            return true;
        }
    }
    struct stat status;
    if (hasPath && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
        return m_diskStats.findByNumber(static_cast<int32_t>(major(status.st_rdev)),
                                        static_cast<int32_t>(minor(status.st_rdev)), line);
    }
    return false;
}

void HostMetricsImpl::collectFileSystems() {
    m_diskSlotByDevice.clear();
    m_diskDevices.clear();
    m_diskMountDirectories.clear();

    const int fd = KernelFile::openForReading(pathBelowRoot("/etc/mtab").c_str());
    FILE* table = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (table == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        setError(kGroupDisks, "unable to open /etc/mtab for reading");
        return;
    }
    FileCloser closer{table};
    __fsetlocking(table, FSETLOCKING_BYCALLER);

    struct mntent entry;
    char buffer[kMountEntryBufferSize];
    for (int entries = 0;
         entries < kMaxMountEntries && getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr;
         ++entries) {
        if (std::strstr(entry.mnt_opts, "bind") != nullptr) {
            continue;
        }
        // An automounter's trigger directory would mount on the look below; the rules decide before any look,
        // so that an excluded network mount that hangs never blocks the pass.
        if (std::strcmp(entry.mnt_type, "autofs") == 0 || isDiskExcluded(entry.mnt_type, entry.mnt_dir)) {
            continue;
        }
        const String directory = pathBelowRoot(entry.mnt_dir);
        struct statvfs fs;
        struct stat status;
        if (statvfs(directory.c_str(), &fs) != 0 || fs.f_blocks == 0 ||
            stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            continue;
        }
        Disk disk;
        disk.setMountPoint(entry.mnt_dir);
        disk.setFsType(entry.mnt_type);
        setSizes(fs, disk);

        String device;
        device.attachExternal(entry.mnt_fsname);
        int32_t slot = -1;
        if (m_diskSlotByDevice.get(device, slot)) {
            // One file system per device: the mount whose directory is not below the kept one's replaces it.
            if (std::strstr(entry.mnt_dir, m_diskMountDirectories.get(slot).c_str()) == nullptr) {
                m_disks.get(slot) = disk;
                m_diskMountDirectories.get(slot) = String(entry.mnt_dir);
            }
        } else if (m_disks.size() < getMaxListEntries()) {
            m_diskSlotByDevice.put(device, m_disks.size());
            m_diskDevices.add(String(entry.mnt_fsname));
            m_diskMountDirectories.add(String(entry.mnt_dir));
            m_disks.add(disk);
        }
    }

    if (isDebugEnabled()) {
        String text("{ ");
        for (int i = 0; i < m_disks.size(); ++i) {
            if (i > 0) {
                text += ", ";
            }
            text += m_diskDevices.get(i);
            text += ": ";
            text += m_disks.get(i).toString();
        }
        text += " }";
        debug("ReportedMounts: %s", text.c_str());
    }

    for (int i = 0; i < m_disks.size(); ++i) {
        DiskStatsIndex::Line line;
        if (findDiskStats(m_diskDevices.get(i), line)) {
            DiskStatsIndex::fillCounters(line, m_disks.get(i));
        }
    }
    clearError(kGroupDisks);
}

void HostMetricsImpl::collectPhysicalDisks() {
    if (m_diskStats.getNameCount() > 0) {
        for (const char* device : PhysicalDiskNames::instance()) {
            struct stat status;
            DiskStatsIndex::Line line;
            if (stat(pathBelowRoot(device).c_str(), &status) != 0 ||
                !m_diskStats.findByName(device + kDevicePrefixLength, line)) {
                continue;
            }
            PhysicalDisk disk;
            DiskStatsIndex::fillCounters(line, disk);
            m_physicalDisks.add(disk);
        }
    }
    if (m_diskStatsStatus == DiskStatsIndex::kIndexed) {
        clearError(kGroupPhysicalDisks);
    }
}

}  // namespace util
