// Feeds arbitrary texts to the parsers of process and machine descriptions: /proc stat lines (command names
// are chosen by whoever starts a process), white-space lists, the -agentpath: search of a command line and
// /proc/cpuinfo with its frequency files. No crash, no hang, no empty list entries.
#include <apr_general.h>
#include <apr_pools.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/AgentLibraryPath.h"
#include "util/CpuClockCheck.h"
#include "util/ProcFsReader.h"
#include "util/StringList.h"

namespace {

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

apr_pool_t* pool() {
    static apr_pool_t* p = [] {
        apr_initialize();
        apr_pool_t* created = nullptr;
        apr_pool_create(&created, nullptr);
        return created;
    }();
    return p;
}

// A scratch root with proc/ for the cpuinfo file.
const std::string& scratchRoot() {
    static const std::string root = [] {
        char name[] = "/tmp/qvfuzz_proc.XXXXXX";
        const char* made = mkdtemp(name);
        std::string path = made != nullptr ? made : "/tmp";
        mkdir((path + "/proc").c_str(), 0700);
        return path;
    }();
    return root;
}

void checkNoEmptyEntries(const util::ArrayList<util::String>& list) {
    for (const util::String& s : list) {
        require(!s.isEmpty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const util::String text(reinterpret_cast<const char*>(data), static_cast<int>(size));

    util::StringList list;
    util::ProcFsReader::splitStatLine(list, text);
    checkNoEmptyEntries(list);
    util::ProcFsReader::splitWhitespace(list, text);
    checkNoEmptyEntries(list);

    util::String path;
    if (util::findAgentPathInCommandLineText(text, path)) {
        require(path.indexOf(util::String("-agentpath:")) < 0);
        require(path.length() < text.length());
    }

    const std::string file = scratchRoot() + "/proc/cpuinfo";
    FILE* out = fopen(file.c_str(), "wb");
    if (out != nullptr) {
        fwrite(data, 1, size, out);
        fclose(out);
        float current = 0, minimum = 0, maximum = 0;
        bool hasTsc = false, invariant = false;
        const int32_t status = util::CpuClockCheck(nullptr, pool(), current, minimum, maximum, hasTsc,
                                                   invariant, scratchRoot().c_str());
        require(status == 0 || status == util::kCpuClockMismatch);
    }
    return 0;
}
