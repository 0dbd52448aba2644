#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A made-up host below a fresh temporary root: /proc files, /sys/class/net with its links into
// /sys/devices, an /etc/mtab whose mount directories are real directories below the root, and /dev entries
// (files and links). Everything is removed with the object. Needs neither GoogleTest nor the agent, so that
// benchmarks build fixtures with it too.
class HostFixture {
public:
    HostFixture();
    ~HostFixture();
    HostFixture(const HostFixture&) = delete;
    HostFixture& operator=(const HostFixture&) = delete;

    const std::string& root() const { return m_root; }
    // root() + absolutePath
    std::string path(const std::string& absolutePath) const { return m_root + absolutePath; }

    // Writes (replaces) the file at absolutePath below the root, making its directories.
    void write(const std::string& absolutePath, const std::string& content) const;
    void remove(const std::string& absolutePath) const;
    // A symbolic link at absolutePath (below the root) pointing to target as given.
    void link(const std::string& absolutePath, const std::string& target) const;
    void makeDirectory(const std::string& absolutePath) const;

    // /proc/stat with one "cpu" line of the given columns.
    void setCpuTimes(const std::vector<int64_t>& columns) const;
    // /proc/cpuinfo of sockets x cores x threads processors; without physical ids when withTopology is false.
    void setCpuInfo(int sockets, int coresPerSocket, int threadsPerCore, bool withTopology = true) const;
    // /proc/meminfo from "Key: value kB" lines as given.
    void setMemInfo(const std::string& text) const { write("/proc/meminfo", text); }
    void setPageFaults(int64_t majorFaults) const;

    struct Interface {
        std::string name;
        int type = 1;              // 772 is loopback
        int64_t speedMbps = 1000;  // -1 as the kernel writes it for no link
        bool hasSpeed = true;      // false: no speed file (wireless, down)
        int64_t rxBytes = 0;
        int64_t txBytes = 0;
    };
    // /sys/devices/virtual/net/<name>/... and the link /sys/class/net/<name> to it.
    void addInterface(const Interface& nic) const;
    void setInterfaceCounters(const std::string& name, int64_t rxBytes, int64_t txBytes) const;

    // Appends a line to /etc/mtab and makes the mount directory below the root (octal escapes for blanks).
    void addMount(const std::string& device, const std::string& directory, const std::string& type,
                  const std::string& options = "rw,relatime");
    void clearMounts();
    // /proc/diskstats as given.
    void setDiskStats(const std::string& text) const { write("/proc/diskstats", text); }
    // One /proc/diskstats line of a current kernel (17 statistics) or of an old partition line (4).
    static std::string diskStatsLine(int major, int minor, const std::string& name, int64_t reads,
                                     int64_t sectorsRead, int64_t writes, int64_t sectorsWritten,
                                     bool oldPartitionFormat = false);

    // A small complete host: 4 processors, memory, eth0 and lo, a root file system on /dev/sda1 and a boot
    // file system on /dev/mapper/vg-boot (a link to ../dm-0), the disk /dev/sda.
    void writeStandardHost();

private:
    std::string m_root;
    std::string m_mtab;
};

}  // namespace testsupport
