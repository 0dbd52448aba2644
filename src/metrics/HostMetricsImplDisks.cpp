/*
 * Collects the sizes and I/O counters of mounted file systems and the I/O counters of physical
 * disks. readMountTable turns /etc/mtab into a list of mounts, lookAtMounts has the probe examine
 * them, and collectFileSystems pairs mounts and looks by index to fill m_disks. The counters come
 * from the /proc/diskstats index that readDiskStats loads, so it has to run before
 * collectFileSystems and collectPhysicalDisks. findDiskStats ties a mount's device to a line of
 * that index. Errors are kept per group or, for one file system, per value.
 */
#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "metrics/HostMetricsImpl.h"
#include "metrics/KernelFile.h"
#include "metrics/PhysicalDiskNames.h"
#include "util/Log.h"

namespace util {

namespace {

// Bytes of the string buffer of one mount table entry.
constexpr std::size_t kMountEntryBufferSize = 2048;
// A mount table is not read beyond this many entries.
constexpr int kMaxMountEntries = 1 << 20;
// The "/dev/" in front of a device name.
constexpr int kDevicePrefixLength = 5;

// Closes the stream, and with it the descriptor below it, on every way out of the scope. Create it
// only after the null check, since fclose needs a valid stream.
struct FileCloser {
    FILE* file;
    ~FileCloser() { fclose(file); }
};

// Sizes of a file system from its statvfs figures, in bytes: used = (blocks - free) x fragment size, total =
// used + what unprivileged users may still take, avail = total - used. A product that does not fit int64
// sets the slot's error.
void setSizes(const struct statvfs& fs, HostMetrics::Disk& disk) {
    // statvfs counts its blocks in units of f_frsize. With 1000 blocks, 400 free, 350 available to
    // ordinary users and a fragment of 4096: used = 600 x 4096 = 2457600, total = (600 + 350) x
    // 4096 = 3891200, avail = 1433600.
    const uint64_t fragment = fs.f_frsize;
    const uint64_t blocks = fs.f_blocks;
    const uint64_t freeBlocks = fs.f_bfree;
    const uint64_t usedBlocks = blocks > freeBlocks ? blocks - freeBlocks : 0;
    uint64_t totalBlocks = 0;
    uint64_t used = 0;
    uint64_t total = 0;
    // Two limits apply: the product must not wrap in uint64, and it must also stay in the positive
    // half that int64 can hold.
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
    // The subtraction cannot wrap, because the total's blocks are the used blocks plus f_bavail.
    // If just one of the two figures fits, that one is still reported and avail gets the error.
    if (usedFits && totalFits) {
        disk.m_avail = static_cast<int64_t>(total - used);
    } else {
        disk.setError(HostMetrics::Disk::kAvailSlot, kOutOfRange);
    }
}

}  // namespace

void HostMetricsImpl::readDiskStats() {
    // The status is kept because collectPhysicalDisks decides by it whether the group's error may
    // be cleared.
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

// Tries the device's name first and its number last. "/dev/sda1" is searched as "sda1"; a link
// whose target is "../dm-3" is searched as "dm-3", the last part of the target. look may be null
// for a mount that did not answer, and then the name alone decides.
bool HostMetricsImpl::findDiskStats(const String& device, const FileSystemProbe::Look* look,
                                    DiskStatsIndex::Line& line) {
    if (m_diskStats.getNameCount() == 0) {
        return false;
    }
    const char* text = device.c_str();
    // Only absolute device paths name something below the root ("tmpfs", "server:/export" do not); what the
    // probe found at the path stands for the path.
    const bool hasPath = text[0] == '/' && look != nullptr && look->answered;
    const bool isLink = hasPath && look->deviceIsLink;
    if (isLink) {
        const char* target = look->deviceTarget.c_str();
        const char* slash = std::strrchr(target, '/');
        if (m_diskStats.findByName(slash != nullptr ? slash + 1 : target, line)) {
            return true;
        }
    } else {
        // Keeps the offset below inside the text: "tmpfs" has five characters, so nothing would be
        // left behind the prefix.
        if (device.length() <= kDevicePrefixLength) {
            return false;
        }
        if (m_diskStats.findByName(text + kDevicePrefixLength, line)) {
            return true;
        }
    }
    // st_rdev is the number of the disk the node stands for; st_dev would be that of the file
    // system holding the node. This finds disks whose node is named differently from their
    // diskstats line.
    if (hasPath && look->deviceStatDone && S_ISBLK(look->device.st_mode)) {
        return m_diskStats.findByNumber(static_cast<int32_t>(major(look->device.st_rdev)),
                                        static_cast<int32_t>(minor(look->device.st_rdev)), line);
    }
    return false;
}

// Appends to mounts the entries worth a look, in table order. False means that the table could not
// be opened; an empty table gives true and adds nothing.
bool HostMetricsImpl::readMountTable(std::vector<Mount>& mounts) {
    const int fd = KernelFile::openForReading(pathBelowRoot("/etc/mtab").c_str());
    FILE* table = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (table == nullptr) {
        // A failed fdopen leaves the descriptor with the caller, so it is closed here. After a
        // successful one the stream owns it.
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    FileCloser closer{table};
    // Switches off stdio's locking per call, which is possible because the stream stays inside
    // this function.
    __fsetlocking(table, FSETLOCKING_BYCALLER);

    struct mntent entry;
    char buffer[kMountEntryBufferSize];
    // Skipped entries count toward the limit as well. The strings of entry point into buffer,
    // which the next call overwrites, so whatever is kept has to be taken out within the same
    // round.
    for (int entries = 0;
         entries < kMaxMountEntries && getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr;
         ++entries) {
        // A bind mount shows a directory tree that is already mounted elsewhere. The substring
        // test matches "rbind" too.
        if (std::strstr(entry.mnt_opts, "bind") != nullptr) {
            continue;
        }
        // An automounter's trigger directory would mount on the look below; the rules decide before any look,
        // so that an excluded network mount that hangs is never looked at.
        if (std::strcmp(entry.mnt_type, "autofs") == 0 || isDiskExcluded(entry.mnt_type, entry.mnt_dir)) {
            continue;
        }
        mounts.push_back(Mount{entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
    }
    return true;
}

// Builds one target per mount in the same order, since collectFileSystems pairs mounts[i] with
// looks[i]; leaving a mount out here would shift the later pairs. A device that is no absolute
// path ("tmpfs") leaves devicePath unset.
void HostMetricsImpl::lookAtMounts(const std::vector<Mount>& mounts, std::vector<FileSystemProbe::Look>& looks) {
    std::vector<FileSystemProbe::Target> targets;
    targets.reserve(mounts.size());
    for (const Mount& mount : mounts) {
        FileSystemProbe::Target target;
        target.directory = pathBelowRoot(mount.directory.c_str()).c_str();
        if (!mount.device.empty() && mount.device[0] == '/') {
            target.devicePath = pathBelowRoot(mount.device.c_str()).c_str();
        }
        targets.push_back(std::move(target));
    }
    m_probe.look(targets, looks);
}

// Works in two passes: the first settles which mounts become entries, the second adds the I/O
// counters. m_disks, m_diskDevices, m_diskMountDirectories and lookOfDisk share one index, so
// m_disks has to be empty on entry and the four must grow together.
void HostMetricsImpl::collectFileSystems(bool tableOpened, const std::vector<Mount>& mounts,
                                         const std::vector<FileSystemProbe::Look>& looks) {
    m_diskSlotByDevice.clear();
    m_diskDevices.clear();
    m_diskMountDirectories.clear();
    // Returns before m_silentMounts is touched, so a table that fails to open once does not cause
    // old warnings to be repeated.
    if (!tableOpened) {
        setError(kGroupDisks, "unable to open /etc/mtab for reading");
        return;
    }
    const char* const kNotAnswering = "file system not answering";
    std::vector<std::string> silent;
    // The looks of the reported entries, in the order of m_disks (null: not answering).
    std::vector<const FileSystemProbe::Look*> lookOfDisk;
    for (size_t i = 0; i < mounts.size() && i < looks.size(); ++i) {
        const Mount& mount = mounts[i];
        const FileSystemProbe::Look& look = looks[i];
        Disk disk;
        disk.setMountPoint(mount.directory.c_str());
        disk.setFsType(mount.type.c_str());
        if (!look.answered) {
            // Reported with its sizes' errors, every time until it answers, on an entry of its own.
            silent.push_back(mount.directory);
            disk.setError(Disk::kTotalSlot, kNotAnswering);
            disk.setError(Disk::kAvailSlot, kNotAnswering);
            disk.setError(Disk::kUsedSlot, kNotAnswering);
            if (m_disks.size() < getMaxListEntries()) {
                m_diskDevices.add(String(mount.device.c_str()));
                m_diskMountDirectories.add(String(mount.directory.c_str()));
                m_disks.add(disk);
                lookOfDisk.push_back(nullptr);
            }
            continue;
        }
        // Drops pseudo file systems such as proc, which have no blocks, and mounts on something
        // other than a directory, such as a single file mounted into a container.
        if (!look.statvfsDone || look.fileSystem.f_blocks == 0 || !look.statDone ||
            !S_ISDIR(look.directory.st_mode)) {
            continue;
        }
        setSizes(look.fileSystem, disk);

        // One file system per device and device number: mounts that share the device column (tmpfs) but sit
        // on different file systems are entries of their own.
        String key(mount.device.c_str());
        // Holds the newline, up to 20 digits and the terminator. The newline keeps name and number
        // apart: without it "sd1" with 23 and "sd12" with 3 would both give "sd123".
        char number[32];
        std::snprintf(number, sizeof number, "\n%llu", static_cast<unsigned long long>(look.directory.st_dev));
        key += number;
        int32_t slot = -1;
        if (m_diskSlotByDevice.get(key, slot)) {
            // The mount whose directory is not below the kept one's replaces it.
            if (std::strstr(mount.directory.c_str(), m_diskMountDirectories.get(slot).c_str()) == nullptr) {
                // With "/data/sub" kept, "/data" replaces it; with "/" kept, "/home" on the same
                // device does not. m_diskDevices needs no update, because equal keys mean equal
                // device columns.
                m_disks.get(slot) = disk;
                m_diskMountDirectories.get(slot) = String(mount.directory.c_str());
                lookOfDisk[static_cast<size_t>(slot)] = &look;
            }
        } else if (m_disks.size() < getMaxListEntries()) {
            // The size before the add is the index the new entry gets, so the slot must be stored
            // first.
            m_diskSlotByDevice.put(key, m_disks.size());
            m_diskDevices.add(String(mount.device.c_str()));
            m_diskMountDirectories.add(String(mount.directory.c_str()));
            m_disks.add(disk);
            lookOfDisk.push_back(&look);
        }
    }
    // Runs with an empty list too, so that mounts which answer again are forgotten.
    reportSilentMounts(silent);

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

    // Done after the first pass because a slot's mount, and with it the look, can still be
    // replaced there. The pointers in lookOfDisk refer to elements of looks, which stays unchanged
    // meanwhile.
    for (int i = 0; i < m_disks.size(); ++i) {
        DiskStatsIndex::Line line;
        if (findDiskStats(m_diskDevices.get(i), lookOfDisk[static_cast<size_t>(i)], line)) {
            DiskStatsIndex::fillCounters(line, m_disks.get(i));
        }
    }
    // Silent mounts do not count as a failure of the group; their errors sit on their own entries.
    clearError(kGroupDisks);
}

// Warns about a mount when it turns silent, not on every collection, by comparing with the list of
// the previous call.
void HostMetricsImpl::reportSilentMounts(const std::vector<std::string>& silent) {
    Log* log = getLog();
    for (const std::string& directory : silent) {
        bool known = false;
        for (const std::string& reported : m_silentMounts) {
            known = known || reported == directory;
        }
        if (!known && log != nullptr && log->isLoggable(Log::kWarning)) {
            log->logFormatted(Log::kWarning,
                              "Host metrics: the file system mounted on %s does not answer; it is reported "
                              "without its sizes and not looked at again until it answers",
                              directory.c_str());
        }
    }
    // Replaced as a whole: a directory that answered this time drops out, so it is warned about
    // again if it falls silent later. A directory is remembered even when the log did not take the
    // warning.
    m_silentMounts = silent;
}

void HostMetricsImpl::collectPhysicalDisks() {
    if (m_diskStats.getNameCount() > 0) {
        for (const char* device : PhysicalDiskNames::instance()) {
            struct stat status;
            DiskStatsIndex::Line line;
            // Both must hold: the device node exists below the root, and the name without its
            // prefix ("sda" for "/dev/sda") has a line in the index.
            if (stat(pathBelowRoot(device).c_str(), &status) != 0 ||
                !m_diskStats.findByName(device + kDevicePrefixLength, line)) {
                continue;
            }
            PhysicalDisk disk;
            DiskStatsIndex::fillCounters(line, disk);
            m_physicalDisks.add(disk);
        }
    }
    // Clearing without this test would wipe out the error that readDiskStats has just set for a
    // file it could not open or that was too large.
    if (m_diskStatsStatus == DiskStatsIndex::kIndexed) {
        clearError(kGroupPhysicalDisks);
    }
}

}  // namespace util
