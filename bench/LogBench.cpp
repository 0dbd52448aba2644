// Cost of a log call that its level filters out, and of one that is formatted and written to a file.
#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "util/Log.h"
#include "util/String.h"

namespace {

struct AprSession {
    AprSession() {
        apr_initialize();
        apr_pool_create(&pool, nullptr);
    }
    ~AprSession() {
        apr_pool_destroy(pool);
        apr_terminate();
    }
    apr_pool_t* pool = nullptr;
};

AprSession& session() {
    static AprSession s;
    return s;
}

void BM_LogFilteredOut(benchmark::State& state) {
    util::Log log(session().pool);
    log.setConsoleLevel(util::Log::kInfo);
    log.setFileLevel(util::Log::kInfo);
    int i = 0;
    for (auto _ : state) {
        log.logFormatted(util::Log::kFine, "filtered entry %d of %s", ++i, "bench");
    }
    benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogWrittenToFile(benchmark::State& state) {
    char pattern[] = "/tmp/qvlogbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = pattern;
    {
        util::Log log(session().pool);
        log.setConsoleLevel(util::Log::kNone);
        log.setFileLevel(util::Log::kInfo);
        // Small rotation files keep the disk use bounded whatever the iteration count.
        log.setFile(false, util::String((dir + "/qv_bench.log").c_str()), 1 << 20, false, true);
        int i = 0;
        for (auto _ : state) {
            log.logFormatted(util::Log::kInfo, "written entry %d of %s", ++i, "bench");
        }
    }
    for (int index = 0; index < util::Log::kRotationFiles; ++index) {
        unlink((dir + "/qv_bench." + std::to_string(index) + ".log").c_str());
    }
    rmdir(dir.c_str());
}
BENCHMARK(BM_LogWrittenToFile);

}  // namespace
