// Cost of the class-file header parser per class over the classes of java.base (extracted from the installed
// JDK's run-time image when the benchmark starts), beside its floor from the same run: one plain pass that
// sums every byte of the same class files. The parser reads the constant pool and the header but no further,
// so the floor touches more bytes than the parser does; the goal is at most 3 times the floor.
#include <benchmark/benchmark.h>

#include <apr_general.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FloorTiming.h"
#include "support/JdkClassCorpus.h"
#include "technology/java/ByteCodeParser.h"
#include "util/Log.h"

namespace {

using technology::java::ByteCodeParser;

struct Corpus {
    Corpus() : corpus("java.base") {
        apr_initialize();
        apr_pool_create(&pool, nullptr);
        log = new util::Log(pool);
        log->setConsoleLevel(util::Log::kNone);
        log->setFileLevel(util::Log::kNone);
        if (!corpus.ok()) {
            std::fprintf(stderr, "no java.base corpus: %s\n", corpus.error().c_str());
        }
        for (const testsupport::JdkClassCorpus::ClassFile& file : corpus.classes()) {
            if (file.path != "module-info.class") {
                classes.push_back(&file.bytes);
                bytes += file.bytes.size();
            }
        }
    }
    testsupport::JdkClassCorpus corpus;
    apr_pool_t* pool = nullptr;
    util::Log* log = nullptr;
    std::vector<const std::string*> classes;
    size_t bytes = 0;
};

Corpus& corpus() {
    static Corpus* c = new Corpus();
    return *c;
}

void BM_ParseJavaBase(benchmark::State& state) {
    Corpus& c = corpus();
    if (c.classes.empty()) {
        state.SkipWithError("no java.base corpus");
        return;
    }
    uint64_t sum = 0;
    int64_t parsed = 0;
    benchsupport::timeBesideFloor(
        state,
        [&] {
            for (const std::string* bytes : c.classes) {
                for (const char b : *bytes) {
                    sum += static_cast<unsigned char>(b);
                }
            }
            benchmark::DoNotOptimize(sum);
        },
        [&] {
            for (const std::string* bytes : c.classes) {
                ByteCodeParser parser(c.log);
                parsed += parser.parse(reinterpret_cast<const unsigned char*>(bytes->data()),
                                       static_cast<int32_t>(bytes->size()), true);
                benchmark::DoNotOptimize(parser.getInterfaceCount());
            }
        });
    if (parsed != static_cast<int64_t>(state.iterations() * c.classes.size())) {
        state.SkipWithError("a class of java.base did not parse");
    }
    const double count = static_cast<double>(c.classes.size());
    state.counters["classes"] = count;
    state.counters["bytes_per_class"] = static_cast<double>(c.bytes) / count;
    state.counters["parse_ns_per_class"] = state.counters["pass_us"] * 1000.0 / count;
    state.counters["floor_ns_per_class"] = state.counters["floor_us"] * 1000.0 / count;
    state.SetItemsProcessed(state.iterations() * c.classes.size());
}
BENCHMARK(BM_ParseJavaBase)->Unit(benchmark::kMillisecond);

}  // namespace
