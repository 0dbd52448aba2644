// One collection pass of the host metrics, on made-up hosts (4 interfaces and 20 mounts, 64 and 500, 512 and
// 2000) and on this host, beside its floor measured in the same loop: the same files opened, read whole and
// closed with plain system calls, the same mount directories statvfs'ed and stat'ed, the same device links
// read and the same candidate disks stat'ed. Counters: pass_us and floor_us per pass and their ratio
// (goal: at most 2).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FloorTiming.h"
#include "metrics/HostMetricsImpl.h"
#include "metrics/PhysicalDiskNames.h"
#include "support/HostFixture.h"

namespace {

// Runs during static initialization, so APR is up before a benchmark builds its collector;
// measure() reads the result and skips the run when it is false.
const bool g_aprStarted = apr_initialize() == APR_SUCCESS;

// What a pass must do at the least, found once beforehand.
struct FloorPlan {
    // Kept apart from the file lists because runFloor() only lists this directory; the interface
    // files found in it are in files.
    std::string netDirectory;
    std::vector<std::string> files;        // opened, read whole, closed
    std::vector<std::string> directories;  // statvfs and stat
    std::vector<std::string> links;        // readlink
    std::vector<std::string> stats;        // stat
};

// Discards what it reads, since only the system calls count. A 150000-byte regular file takes
// three reads with data and a fourth that returns 0. The static buffer is shared by all calls, so
// this must stay on one thread. A file that does not open still costs its failed open.
void readWhole(const std::string& path) {
    static char buffer[65536];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

// Walks the interfaces and the mount table once, untimed, so that runFloor() has no parsing or
// choosing to do. The plan is a snapshot: interfaces or mounts that change later are not picked
// up.
FloorPlan planFor(const std::string& root) {
    // An empty base for "/" gives "/proc/stat" rather than "//proc/stat"; a fixture's root is put
    // in front as it is.
    const std::string base = root == "/" ? "" : root;
    FloorPlan plan;
    for (const char* file : {"/proc/stat", "/proc/meminfo", "/proc/vmstat", "/proc/diskstats", "/etc/mtab"}) {
        plan.files.push_back(base + file);
    }
    plan.netDirectory = base + "/sys/class/net";
    if (DIR* dir = opendir(plan.netDirectory.c_str())) {
        while (const struct dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Interfaces may be links or plain directories. The dot entries are directories too,
            // so they need the test by name.
            if ((entry->d_type != DT_DIR && entry->d_type != DT_LNK) || name == "." || name == "..") {
                continue;
            }
            const std::string nic = plan.netDirectory + "/" + name;
            // Added before the type is known, because finding it out takes a read in any case: an
            // interface of type 772 adds this one file, any other adds four.
            plan.files.push_back(nic + "/type");
            // A type that cannot be read stays empty, atoi makes 0 of it, and the interface keeps
            // all four files.
            char type[32] = {0};
            FILE* typeFile = fopen((nic + "/type").c_str(), "r");
            if (typeFile != nullptr) {
                if (fgets(type, sizeof type, typeFile) == nullptr) {
                    type[0] = '\0';
                }
                fclose(typeFile);
            }
            if (atoi(type) == 772) {
                continue;
            }
            for (const char* file : {"/speed", "/statistics/tx_bytes", "/statistics/rx_bytes"}) {
                plan.files.push_back(nic + file);
            }
        }
        closedir(dir);
    }
    // Devices that already have a link in the plan: one device mounted at two places gives two
    // directories but one link.
    std::set<std::string> devices;
    if (FILE* table = setmntent((base + "/etc/mtab").c_str(), "r")) {
        while (const struct mntent* entry = getmntent(table)) {
            if (std::strstr(entry->mnt_opts, "bind") != nullptr ||
                std::strcmp(entry->mnt_type, "autofs") == 0) {
                continue;
            }
            // getmntent reuses its storage on the next call, so the names are copied into strings
            // here.
            const std::string directory = base + entry->mnt_dir;
            plan.directories.push_back(directory);
            struct statvfs fs;
            // The order matters: the insertion comes last, so a mount whose statvfs fails or that
            // reports no blocks does not use up its device, and a later mount of it can still add
            // the link. Sources without a leading slash never get one.
            if (entry->mnt_fsname[0] == '/' && statvfs(directory.c_str(), &fs) == 0 && fs.f_blocks > 0 &&
                devices.insert(entry->mnt_fsname).second) {
                plan.links.push_back(base + entry->mnt_fsname);
            }
        }
        endmntent(table);
    }
    for (const char* device : util::PhysicalDiskNames::instance()) {
        plan.stats.push_back(base + device);
    }
    return plan;
}

// Replays the plan and ignores failures, as a path that has gone still costs its system call.
void runFloor(const FloorPlan& plan) {
    if (DIR* dir = opendir(plan.netDirectory.c_str())) {
        while (readdir(dir) != nullptr) {
        }
        closedir(dir);
    }
    for (const std::string& file : plan.files) {
        readWhole(file);
    }
    struct statvfs fs;
    struct stat status;
    for (const std::string& directory : plan.directories) {
        // DoNotOptimize keeps the otherwise unused results alive; fs and status are simply
        // overwritten each time.
        benchmark::DoNotOptimize(statvfs(directory.c_str(), &fs));
        benchmark::DoNotOptimize(stat(directory.c_str(), &status));
    }
    char target[256];
    for (const std::string& link : plan.links) {
        benchmark::DoNotOptimize(readlink(link.c_str(), target, sizeof target - 1));
    }
    for (const std::string& path : plan.stats) {
        benchmark::DoNotOptimize(stat(path.c_str(), &status));
    }
}

// A made-up host with the given numbers of interfaces and mounts (kept for the whole run).
const testsupport::HostFixture& fixtureHost(int interfaces, int mounts) {
    // The library may call a benchmark function several times while it settles the iteration
    // count, so each host is built once per pair of sizes and reused.
    static std::map<std::pair<int, int>, std::unique_ptr<testsupport::HostFixture> > hosts;
    std::unique_ptr<testsupport::HostFixture>& slot = hosts[std::make_pair(interfaces, mounts)];
    if (!slot) {
        slot.reset(new testsupport::HostFixture());
        testsupport::HostFixture& host = *slot;
        host.writeStandardHost();
        for (int i = 0; i < interfaces; ++i) {
            testsupport::HostFixture::Interface nic;
            nic.name = "ens" + std::to_string(i);
            nic.rxBytes = 1000000 + i;
            nic.txBytes = 2000000 + i;
            host.addInterface(nic);
        }
        std::string diskStats = testsupport::HostFixture::diskStatsLine(8, 0, "sda", 1000, 20000, 500, 8000) +
                                testsupport::HostFixture::diskStatsLine(8, 1, "sda1", 900, 18000, 400, 6000);
        for (int i = 0; i < mounts; ++i) {
            const std::string n = std::to_string(i);
            // The relative target keeps the link inside the fixture: /dev/mapper/vg-lv7 leads to
            // /dev/dm-7 under its root, the name that the disk statistics line for i = 7 carries.
            host.link("/dev/mapper/vg-lv" + n, "../dm-" + n);
            host.addMount("/dev/mapper/vg-lv" + n, "/mnt/volume" + n, "ext4");
            diskStats += testsupport::HostFixture::diskStatsLine(253, i, "dm-" + n, i, i * 8, i, i * 8);
        }
        // Set once after the loop, when the text holds the lines of sda, sda1 and every volume.
        host.setDiskStats(diskStats);
    }
    return *slot;
}

// Everything up to the plan is preparation outside the timed loop. The returned time is not
// needed, as the figures reach the report through the state's counters.
void measure(benchmark::State& state, const std::string& root) {
    if (!g_aprStarted) {
        state.SkipWithError("APR did not start");
        return;
    }
    util::HostMetrics::Services services;  // the model's pool has no parent
    // The pointer is into root, which the caller keeps alive until measure() returns and so longer
    // than the collector.
    services.root = root.c_str();
    util::HostMetricsImpl collector(services);
    collector.collect();  // the first pass also reads the processor topology
    const FloorPlan plan = planFor(root);
    benchsupport::timeBesideFloor(
        state, [&plan] { runFloor(plan); }, [&collector] { collector.collect(); });
}

void BM_HostMetricsPassOnFixture(benchmark::State& state) {
    const testsupport::HostFixture& host =
        fixtureHost(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    measure(state, host.root());
}
// Each iteration holds a floor and a pass, so the library's own time column covers both; pass_us
// is the figure for the pass alone. The two arguments arrive as range(0) and range(1).
BENCHMARK(BM_HostMetricsPassOnFixture)
    ->ArgNames({"interfaces", "mounts"})
    ->Args({4, 20})
    ->Args({64, 500})
    ->Args({512, 2000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_HostMetricsPassOnThisHost(benchmark::State& state) {
    measure(state, "/");
}
// Takes no arguments, since the machine itself sets the number of interfaces and mounts; compare
// the ratio rather than the times between machines.
BENCHMARK(BM_HostMetricsPassOnThisHost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
