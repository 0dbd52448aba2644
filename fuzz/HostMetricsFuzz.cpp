// Feeds arbitrary texts to the parsers of the host metrics: /proc/diskstats (indexing and the counters of a
// line), /proc/cpuinfo and /proc/meminfo lines, the Collector's filter rules, and the UTF-8 repair of the
// texts the model reports. No crash, no read outside the input, counters never below -1, counts within the
// table, reported texts valid UTF-8.
#include <apr_general.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/DiskStatsIndex.h"
#include "metrics/HostMetrics.h"
#include "metrics/HostMetricsImpl.h"
#include "metrics/KernelFile.h"
#include "metrics/Utf8Text.h"

namespace {

void require(bool condition) {
    if (!condition) {
        abort();
    }
}

// The parsers' maps live in pools of their own (without a parent).
const bool g_aprStarted = apr_initialize() == APR_SUCCESS;

// The input cut into lines as the collector's line reader gives them: at most 1023 bytes each.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    const size_t limit = util::KernelFile::kLineSize - 1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (end - start > limit) {
            end = start + limit;
        }
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::vector<std::string> tokensOf(const std::string& text) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < text.size() && tokens.size() < 64) {
        const size_t end = text.find_first_of(" \t\n;(,)", start);
        if (end != start) {
            tokens.push_back(text.substr(start, (end == std::string::npos ? text.size() : end) - start));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return tokens;
}

void checkCounters(const util::HostMetrics::PhysicalDisk& disk) {
    require(disk.m_reads >= -1 && disk.m_writes >= -1 && disk.m_readBytes >= -1 && disk.m_writeBytes >= -1);
    require(disk.m_index >= -1);
}

void fuzzDiskStats(const std::string& text, const std::vector<std::string>& tokens) {
    // The indexed text outlives the index: its keys point into the text until the index is gone.
    std::vector<char> block(text.begin(), text.end());
    block.push_back('\0');
    util::DiskStatsIndex index(nullptr);
    index.index(block.data());
    for (const std::string& token : tokens) {
        util::DiskStatsIndex::Line line;
        if (index.findByName(token.c_str(), line)) {
            require(std::strcmp(line.m_name, token.c_str()) == 0);
            util::HostMetrics::PhysicalDisk disk;
            util::DiskStatsIndex::fillCounters(line, disk);
            checkCounters(disk);
            util::DiskStatsIndex::Line byNumber;
            require(index.findByNumber(line.m_major, line.m_minor, byNumber));
        }
    }
}

void fuzzCpuInfo(const std::vector<std::string>& lines) {
    constexpr int32_t kCount = 16;
    uint64_t entries[kCount];
    for (uint64_t& entry : entries) {
        entry = util::HostMetricsImpl::kNoProcessor;
    }
    int32_t current = 0;
    bool found = false;
    for (const std::string& line : lines) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        util::HostMetricsImpl::applyCpuInfoLine(copy.data(), current, found, entries, kCount);
    }
    uint16_t logical = 0;
    const uint16_t cores = util::HostMetricsImpl::countCores(entries, kCount, logical);
    require(cores >= 1 && cores <= kCount && logical >= 1 && logical <= kCount && cores <= logical);
}

void fuzzMemInfo(const std::vector<std::string>& lines) {
    util::HostMetricsImpl::MemInfo info;
    for (const std::string& line : lines) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        util::HostMetricsImpl::applyMemInfoLine(copy.data(), info);
    }
    for (int i = 0; i < util::HostMetricsImpl::kMemInfoKeyCount; ++i) {
        require(!info.m_present[i] || info.m_values[i] >= 0);
        require(info.m_factors[i] == 1 || info.m_factors[i] == 1024);
    }
}

void fuzzRules(const std::string& text, const std::vector<std::string>& tokens) {
    util::HostMetrics::FilterRules rules(nullptr);
    util::ArrayList<util::String> pieces;
    util::String(text.c_str()).split(';', true, pieces);
    bool inclusion = true;
    for (const util::String& piece : pieces) {
        if (!piece.isEmpty()) {
            rules.addRule(piece, inclusion);
            inclusion = !inclusion;
        }
    }
    for (size_t i = 0; i + 1 < tokens.size() && i < 16; ++i) {
        const bool excluded = rules.isDiskExcluded(tokens[i].c_str(), tokens[i + 1].c_str(), nullptr);
        require(rules.isDiskExcluded(tokens[i].c_str(), tokens[i + 1].c_str(), nullptr) == excluded);
        rules.isNicExcluded(tokens[i].c_str(), nullptr);
    }
    require(rules.getCachedDecisionCount() <= util::HostMetrics::FilterRules::kMaxCachedDecisions);
}

void fuzzUtf8(const std::string& text) {
    const std::string c(text.c_str());  // up to the first NUL, as the collector sees names
    char bounded[util::HostMetrics::kNameSize];
    util::copyUtf8Bounded(bounded, sizeof bounded, c.c_str());
    require(std::strlen(bounded) < sizeof bounded);
    require(util::isValidUtf8(bounded, std::strlen(bounded)));
    const util::String repaired = util::toValidUtf8(util::String(text.data(), static_cast<int>(text.size())));
    require(util::isValidUtf8(repaired.c_str(), static_cast<size_t>(repaired.length())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_aprStarted || size > 256 * 1024) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = linesOf(text);
    const std::vector<std::string> tokens = tokensOf(text);
    fuzzDiskStats(text, tokens);
    fuzzCpuInfo(lines);
    fuzzMemInfo(lines);
    fuzzRules(text, tokens);
    fuzzUtf8(text);
    return 0;
}
