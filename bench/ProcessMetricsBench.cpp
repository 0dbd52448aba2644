// One collection pass of the process metrics over made-up /proc trees of 1 000 and 10 000 processes and over
// this host's /proc, with a pattern that never matches and with "*", beside its floor measured in the same
// loop: the process directories listed and the stat and cmdline files of each opened, read whole into one
// buffer and closed with plain system calls (what a pass that keeps nothing from the last one does at the
// least; the metrics read a command line only for a process they did not see running the same program
// before, so their passes after the first come in under it). Counters per pass: pass_us and floor_us, their ratio (goal for
// the pattern that never matches: at most 2), hold_us (the metrics' mutex is held for the whole pass, so
// this is the longest a new pattern from the Collector waits) and processes (the number reported).
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "FloorTiming.h"
#include "metrics/ProcessMetricsImpl.h"
#include "support/ProcFixture.h"

namespace {

const bool g_aprStarted = apr_initialize() == APR_SUCCESS;

const char* const kNeverMatches = "qv-pattern-that-matches-no-process";

void readWhole(int directory, const std::string& relative, char* buffer, std::size_t size) {
    const int fd = openat(directory, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    std::size_t total = 0;
    ssize_t n;
    while (total < size && (n = read(fd, buffer + total, size - total)) > 0) {
        total += static_cast<std::size_t>(n);
    }
    close(fd);
}

// What a pass must do at the least.
void runFloor(const std::string& procPath, char* buffer, std::size_t size) {
    DIR* dir = opendir(procPath.c_str());
    if (dir == nullptr) {
        return;
    }
    const int directory = dirfd(dir);
    while (const struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const std::string name = entry->d_name;
        readWhole(directory, name + "/stat", buffer, size);
        readWhole(directory, name + "/cmdline", buffer, size);
    }
    closedir(dir);
}

// A made-up /proc of the given number of processes with typical names and command lines (kept for the run).
const testsupport::ProcFixture& fixtureProc(int processes) {
    static std::map<int, std::unique_ptr<testsupport::ProcFixture> > trees;
    std::unique_ptr<testsupport::ProcFixture>& slot = trees[processes];
    if (!slot) {
        slot.reset(new testsupport::ProcFixture());
        slot->addNonProcessEntries();
        for (int i = 0; i < processes; ++i) {
            testsupport::ProcFixture::Process process;
            process.pid = 1000 + i;
            switch (i % 4) {
                case 0:
                    process.name = "kworker/" + std::to_string(i % 8) + ":" + std::to_string(i % 3);
                    process.state = 'I';
                    break;
                case 1:
                    process.name = "java";
                    process.arguments = {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "-Xmx2g",
                                         "-Dapp.instance=" + std::to_string(i), "-jar", "/opt/app/app.jar"};
                    break;
                case 2:
                    process.name = "bash";
                    process.arguments = {"-bash"};
                    break;
                default:
                    process.name = "python3";
                    process.state = 'R';
                    process.arguments = {"/usr/bin/python3", "/opt/tools/worker.py", "--queue",
                                         "q" + std::to_string(i)};
            }
            slot->addProcess(process);
        }
    }
    return *slot;
}

void measure(benchmark::State& state, const std::string& root, const char* pattern) {
    if (!g_aprStarted) {
        state.SkipWithError("APR did not start");
        return;
    }
    util::ProcessMetrics::Services services;
    services.root = root.c_str();
    util::ProcessMetricsImpl metrics(services);
    if (!metrics.setProcessPattern(pattern)) {
        state.SkipWithError("the pattern was not applied");
        return;
    }
    const std::string procPath = (root == "/" ? std::string() : root) + "/proc";
    std::unique_ptr<char[]> buffer(new char[util::ProcessMetricsImpl::kMaxReadBytes]);
    util::ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);  // warm the caches of both
    runFloor(procPath, buffer.get(), util::ProcessMetricsImpl::kMaxReadBytes);
    const double passMicros = benchsupport::timeBesideFloor(
        state, [&] { runFloor(procPath, buffer.get(), util::ProcessMetricsImpl::kMaxReadBytes); },
        [&] { metrics.collect(snapshot); });
    // The mutex is taken first and released last in collect.
    state.counters["hold_us"] = passMicros;
    state.counters["processes"] = snapshot.m_processInfo.getProcesses().size();
}

void BM_ProcessMetricsPassOnFixture(benchmark::State& state) {
    const testsupport::ProcFixture& proc = fixtureProc(static_cast<int>(state.range(0)));
    measure(state, proc.root(), state.range(1) != 0 ? "*" : kNeverMatches);
}
BENCHMARK(BM_ProcessMetricsPassOnFixture)
    ->ArgNames({"processes", "star"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ProcessMetricsPassOnThisHost(benchmark::State& state) {
    measure(state, "/", state.range(0) != 0 ? "*" : kNeverMatches);
}
BENCHMARK(BM_ProcessMetricsPassOnThisHost)
    ->ArgName("star")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
