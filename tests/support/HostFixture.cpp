/*
 * Builds a fake Linux host out of files: a temporary directory is made on construction, filled
 * with the /proc, /sys, /dev and /etc entries a test asks for, and deleted on destruction. The
 * setters compose the text of a kernel file and hand it to write(), which creates missing parents
 * and replaces the whole file, so a later call overrides an earlier one. Mounts are different:
 * their lines gather in m_mtab, and the table is rewritten from it on each change. Failures while
 * building throw with the errno text, while failures during removal are ignored.
 */
#include "support/HostFixture.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Reads errno, so call it before anything else can overwrite the failing call's value. It always
// throws.
void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

// Makes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then "/a/b".
// The search starts one past the last slash, so the leading one yields no empty prefix. EEXIST is
// fine because fixture paths share parents.
void makeDirectories(const std::string& path) {
    std::string current;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        current = path.substr(0, position);
        if (!current.empty() && mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            fail("mkdir", current);
        }
    }
}

void removeTree(const std::string& path) {
    // lstat rather than stat, so a symbolic link is unlinked itself and never entered. Links may
    // point out of the fixture, as /kernelproc does to the real /proc. A path that doesn't exist
    // is silently accepted.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (const struct dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            closedir(dir);
        }
        // rmdir takes only an empty directory, hence the children go first.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string parentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// Blanks, tabs, newlines and backslashes as the mount table writes them.
std::string escapeMountField(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case ' ':
                out += "\\040";
                break;
            case '\t':
                out += "\\011";
                break;
            case '\n':
                out += "\\012";
                break;
            // The backslash is escaped too, otherwise a name that really contains "\040" would
            // read back as a blank.
            case '\\':
                out += "\\134";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

HostFixture::HostFixture() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qvhost.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer, which
    // afterwards holds the real name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        fail("mkdtemp", pattern);
    }
    m_root = name.data();
    write("/etc/mtab", "");
}

HostFixture::~HostFixture() {
    removeTree(m_root);
}

void HostFixture::write(const std::string& absolutePath, const std::string& content) const {
    const std::string full = path(absolutePath);
    makeDirectories(parentOf(full));
    FILE* file = fopen(full.c_str(), "wb");
    if (file == nullptr) {
        fail("fopen", full);
    }
    // The result is kept instead of thrown at once so that fclose runs in either case. fclose is
    // checked as well, because buffered data may fail only when it is flushed there.
    const bool written = fwrite(content.data(), 1, content.size(), file) == content.size();
    if (fclose(file) != 0 || !written) {
        fail("write", full);
    }
}

void HostFixture::remove(const std::string& absolutePath) const {
    removeTree(path(absolutePath));
}

void HostFixture::link(const std::string& absolutePath, const std::string& target) const {
    const std::string full = path(absolutePath);
    makeDirectories(parentOf(full));
    // symlink refuses an existing name, so an old file or link goes first; nothing there is fine.
    // A directory stays, and symlink then throws.
    unlink(full.c_str());
    if (symlink(target.c_str(), full.c_str()) != 0) {
        fail("symlink", full);
    }
}

void HostFixture::makeDirectory(const std::string& absolutePath) const {
    makeDirectories(path(absolutePath));
}

void HostFixture::setCpuTimes(const std::vector<int64_t>& columns) const {
    std::string line = "cpu ";
    for (int64_t value : columns) {
        line += " " + std::to_string(value);
    }
    write("/proc/stat", line + "\ncpu0 1 2 3 4\nintr 12345\nctxt 99\n");
}

// With 2 sockets, 2 cores and 2 threads, processors 0-3 are the first threads and 4-7 the second.
// Processor 5 repeats processor 1's physical id 0 and core id 1, with siblings 4. Core ids restart
// in each socket, so only the pair identifies a core. Without topology just the processor count
// can be told.
void HostFixture::setCpuInfo(int sockets, int coresPerSocket, int threadsPerCore, bool withTopology) const {
    std::string text;
    int processor = 0;
    // Threads of one core are listed apart, as the kernel does with hyper-threading.
    for (int thread = 0; thread < threadsPerCore; ++thread) {
        for (int socket = 0; socket < sockets; ++socket) {
            for (int core = 0; core < coresPerSocket; ++core) {
                text += "processor\t: " + std::to_string(processor++) + "\n";
                text += "vendor_id\t: GenuineIntel\n";
                text += "model name\t: Example CPU @ 2.40GHz\n";
                if (withTopology) {
                    text += "physical id\t: " + std::to_string(socket) + "\n";
                    text += "siblings\t: " + std::to_string(coresPerSocket * threadsPerCore) + "\n";
                    text += "core id\t\t: " + std::to_string(core) + "\n";
                }
                text += "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr\n\n";
            }
        }
    }
    write("/proc/cpuinfo", text);
}

void HostFixture::setPageFaults(int64_t majorFaults) const {
    write("/proc/vmstat", "nr_free_pages 12345\npgfault 999999\npgmajfault " + std::to_string(majorFaults) +
                              "\npgrefill 0\n");
}

void HostFixture::addInterface(const Interface& nic) const {
    const std::string device = "/sys/devices/virtual/net/" + nic.name;
    write(device + "/type", std::to_string(nic.type) + "\n");
    if (nic.hasSpeed) {
        write(device + "/speed", std::to_string(nic.speedMbps) + "\n");
    }
    write(device + "/statistics/rx_bytes", std::to_string(nic.rxBytes) + "\n");
    write(device + "/statistics/tx_bytes", std::to_string(nic.txBytes) + "\n");
    // The relative target resolves from /sys/class/net to /sys/devices/virtual/net inside the
    // fixture; an absolute one would lead to the real host's /sys.
    link("/sys/class/net/" + nic.name, "../../devices/virtual/net/" + nic.name);
}

// Rewrites the two counters only; type, speed and the class link stay as addInterface left them.
void HostFixture::setInterfaceCounters(const std::string& name, int64_t rxBytes, int64_t txBytes) const {
    const std::string device = "/sys/devices/virtual/net/" + name;
    write(device + "/statistics/rx_bytes", std::to_string(rxBytes) + "\n");
    write(device + "/statistics/tx_bytes", std::to_string(txBytes) + "\n");
}

void HostFixture::addMount(const std::string& device, const std::string& directory, const std::string& type,
                           const std::string& options) {
    makeDirectory(directory);
    m_mtab +=
        escapeMountField(device) + " " + escapeMountField(directory) + " " + type + " " + options + " 0 0\n";
    write("/etc/mtab", m_mtab);
}

// Empties the table only; the mount point directories remain.
void HostFixture::clearMounts() {
    m_mtab.clear();
    write("/etc/mtab", m_mtab);
}

// For sda with 1000, 20000, 500 and 8000 the long form gives "1000 7 20000 1234 500 9 8000 5678
// ...", the short one just the four values. The fixed numbers between them show up if a reader
// takes the wrong column.
std::string HostFixture::diskStatsLine(int major, int minor, const std::string& name, int64_t reads,
                                       int64_t sectorsRead, int64_t writes, int64_t sectorsWritten,
                                       bool oldPartitionFormat) {
    char head[64];
    snprintf(head, sizeof head, "%4d %7d ", major, minor);
    std::string line = head + name;
    if (oldPartitionFormat) {
        return line + " " + std::to_string(reads) + " " + std::to_string(sectorsRead) + " " +
               std::to_string(writes) + " " + std::to_string(sectorsWritten) + "\n";
    }
    return line + " " + std::to_string(reads) + " 7 " + std::to_string(sectorsRead) + " 1234 " +
           std::to_string(writes) + " 9 " + std::to_string(sectorsWritten) +
           " 5678 0 4321 9999 0 0 0 0 0 0\n";
}

void HostFixture::writeStandardHost() {
    setCpuInfo(1, 4, 1);
    setCpuTimes({100, 10, 50, 1000, 20, 5, 5, 0, 0, 0});
    // Free, buffers and cached add up to 10100000 kB, unlike MemAvailable's 9000000, so results
    // show which way was used. Swap in use is 1000000 kB.
    setMemInfo(
        "MemTotal:       16000000 kB\nMemFree:         8000000 kB\nMemAvailable:    9000000 kB\n"
        "Buffers:          100000 kB\nCached:          2000000 kB\nSwapCached:            0 kB\n"
        "SReclaimable:     300000 kB\nSwapTotal:       4000000 kB\nSwapFree:        3000000 kB\n");
    setPageFaults(4242);
    Interface lo;
    lo.name = "lo";
    lo.type = 772;
    lo.hasSpeed = false;
    addInterface(lo);
    Interface eth0;
    eth0.name = "eth0";
    eth0.speedMbps = 1000;
    eth0.rxBytes = 123456789;
    eth0.txBytes = 987654321;
    addInterface(eth0);
    // A plain file among the interface links, which a scan of this directory has to cope with.
    write("/sys/class/net/bonding_masters", "\n");
    setDiskStats(diskStatsLine(8, 0, "sda", 1000, 20000, 500, 8000) +
                 diskStatsLine(8, 1, "sda1", 900, 18000, 400, 6000) +
                 diskStatsLine(253, 0, "dm-0", 50, 1000, 25, 400));
    write("/dev/sda", "");
    write("/dev/sda1", "");
    // The target ends in dm-0, the name of the third disk statistics row, which ties the /boot
    // device to its counters.
    link("/dev/mapper/vg-boot", "../dm-0");
    addMount("/dev/sda1", "/", "ext4", "rw,relatime");
    addMount("/dev/mapper/vg-boot", "/boot", "xfs", "rw,relatime");
    // The kernel's own proc file system: it reports 0 blocks.
    link("/kernelproc", "/proc");
    // Must follow the link: addMount's mkdir then meets EEXIST and keeps it. The other way round a
    // real directory would stand there and link() would throw.
    addMount("proc", "/kernelproc", "proc", "rw,nosuid");
}

}  // namespace testsupport
