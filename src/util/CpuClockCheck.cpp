/*
 * Walks the processor blocks of /proc/cpuinfo line by line, gathers one record at a time and hands
 * out the values of the last block closed through reference parameters. A "processor" line starts
 * a record and fetches the frequency limits, from sysfs first and from /proc/sys/cpu when sysfs
 * gives no minimum. The "cpu MHz" and "flags" lines fill in the rest, and a line that starts with
 * white space, such as the blank line after a block, closes the record. Closing also compares the
 * processor with the one accepted before it, and a difference ends the walk early.
 */
#include "util/CpuClockCheck.h"

#include <apr_file_io.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "util/AprFile.h"
#include "util/Log.h"
#include "util/RootedPath.h"
#include "util/String.h"

namespace util {

namespace {

// A longer line comes back from apr_file_gets in pieces, and each piece is then matched against
// the keywords like a line of its own.
constexpr size_t kLineSize = 4096;
constexpr const char* kSysfsMinimum = "/sys/devices/system/cpu/cpu%i/cpufreq/cpuinfo_min_freq";
constexpr const char* kSysfsMaximum = "/sys/devices/system/cpu/cpu%i/cpufreq/cpuinfo_max_freq";
constexpr const char* kProcMinimum = "/proc/sys/cpu/%i/speed-min";
constexpr const char* kProcMaximum = "/proc/sys/cpu/%i/speed-max";

void info(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void info(Log* log, const char* format, ...) {
    if (log == nullptr || !log->isLoggable(Log::kInfo)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(Log::kInfo, format, args);
    va_end(args);
}

// The match is anchored at the start of the line, so "vmx flags" does not count as "flags".
bool startsWithIgnoreCase(const char* line, const char* keyword) {
    return strncasecmp(line, keyword, strlen(keyword)) == 0;
}

// The first digit at or after offset, or null.
const char* firstDigitFrom(const char* line, size_t offset) {
    // Keeps line + offset inside the string before the scan starts there.
    if (strlen(line) <= offset) {
        return nullptr;
    }
    for (const char* p = line + offset; *p != '\0'; ++p) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            return p;
        }
    }
    return nullptr;
}

struct Processor {
    int32_t index = 0;
    float currentMhz = 0;
    float minimumMhz = 0;
    float maximumMhz = 0;
    bool hasTsc = false;
    bool invariantTsc = false;
    String flags;
};

}  // namespace

// mhz is written only when a line was read, so after a failed open or read the caller's value
// stands. The status tells whether a line was read, not whether it held a usable number: that case
// is only logged.
int32_t readCpuFrequencyFile(Log* log, apr_pool_t* pool, const char* pathFormat, int32_t processor,
                             float& mhz, const char* root) {
    char path[4096];
    snprintf(path, sizeof(path), pathFormat, processor);
    AprFile file;
    int32_t status = file.open(rootedPath(root, path).c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool);
    if (status != APR_SUCCESS) {
        return status;
    }
    char line[128];
    status = apr_file_gets(line, sizeof(line), file.get());
    if (status == APR_SUCCESS) {
        float value = 0;
        if (sscanf(line, "%f", &value) != 1 || value <= 10000.0f) {
            info(log, "Failed reading CPU frequency from sysfs/procfs");
        }
        // The file holds kHz: 2400000 becomes 2400 MHz. Text without a number leaves value at 0
        // and stores 0.
        mhz = value / 1000.0f;
    }
    file.close();
    return status;
}

int32_t CpuClockCheck(Log* log, apr_pool_t* pool, float& currentMhz, float& minimumMhz, float& maximumMhz,
                      bool& hasTsc, bool& invariantTsc, const char* root) {
    // Cleared before the open, so that a caller sees zeros and false when the file cannot be read.
    currentMhz = 0;
    minimumMhz = 0;
    maximumMhz = 0;
    hasTsc = false;
    invariantTsc = false;
    AprFile file;
    const int32_t status =
        file.open(rootedPath(root, "/proc/cpuinfo").c_str(), APR_FOPEN_READ, APR_OS_DEFAULT, pool);
    if (status != APR_SUCCESS) {
        return status;
    }
    // One record serves all blocks in turn. previousIndex starts at -1 so that processor 0 counts
    // as new.
    Processor cpu;
    int32_t previousIndex = -1;
    char line[kLineSize];
    while (apr_file_gets(line, sizeof(line), file.get()) == APR_SUCCESS) {
        if (startsWithIgnoreCase(line, "processor")) {
            // Offset 10 skips the nine letters of the keyword and the tab: in "processor\t: 3" the
            // search starts at the colon and finds the 3.
            const char* digits = firstDigitFrom(line, 10);
            int index = -1;
            if (digits == nullptr || sscanf(digits, "%i", &index) != 1 || index < 0) {
                info(log, "Failed reading CPU info from procfs");
            } else {
                cpu.index = index;
            }
            // Without this reset a block that lacks a line would show the values of the processor
            // before it.
            cpu.currentMhz = 0;
            cpu.minimumMhz = 0;
            cpu.maximumMhz = 0;
            cpu.hasTsc = false;
            cpu.invariantTsc = false;
            // The maximum is taken from the same source as the minimum. Its status is not looked
            // at: when it cannot be read, the maximum stays 0.
            if (readCpuFrequencyFile(log, pool, kSysfsMinimum, cpu.index, cpu.minimumMhz, root) ==
                APR_SUCCESS) {
                readCpuFrequencyFile(log, pool, kSysfsMaximum, cpu.index, cpu.maximumMhz, root);
            } else if (readCpuFrequencyFile(log, pool, kProcMinimum, cpu.index, cpu.minimumMhz, root) ==
                       APR_SUCCESS) {
                readCpuFrequencyFile(log, pool, kProcMaximum, cpu.index, cpu.maximumMhz, root);
            }
        } else if (startsWithIgnoreCase(line, "cpu MHz")) {
            const char* digits = firstDigitFrom(line, 8);
            float value = 0;
            if (digits == nullptr || sscanf(digits, "%f", &value) != 1 || value <= 100.0f) {
                info(log, "Failed reading CPU frequency from procfs");
            }
            // A value at or below 100 is logged above but still stored; without a digit the 0 from
            // the start of the block stays.
            if (digits != nullptr) {
                cpu.currentMhz = value;
            }
        } else if (startsWithIgnoreCase(line, "flags")) {
            // Offset 6 passes the keyword and one tab. The colon and the spaces stay, so the first
            // flag also has a space before it, which the searches below rely on.
            cpu.flags = String(strlen(line) > 6 ? line + 6 : "");
            // The leading space keeps constant_tsc and nonstop_tsc from being taken for tsc.
            cpu.hasTsc = cpu.flags.indexOf(" tsc") >= 0;
            // Both flags are needed: the counter must tick at a constant rate and must also keep
            // running in deep idle states.
            cpu.invariantTsc =
                cpu.flags.indexOf(" constant_tsc") >= 0 && cpu.flags.indexOf(" nonstop_tsc") >= 0;
        } else if (isspace(static_cast<unsigned char>(line[0])) && cpu.index != previousIndex) {
            String flags(cpu.flags);
            flags.replace(':', ' ');
            flags.trim();
            info(log,
                 "CPU%i: cpu MHz: %7.4f (min/max MHz: %7.4f/%7.4f)  has TSC: %s, supports Invariant TSC: %s",
                 cpu.index, static_cast<double>(cpu.currentMhz), static_cast<double>(cpu.minimumMhz),
                 static_cast<double>(cpu.maximumMhz), cpu.hasTsc ? "yes" : "no",
                 cpu.invariantTsc ? "yes" : "no");
            info(log, "CPU%i: flags='%s'", cpu.index, flags.c_str());
            previousIndex = cpu.index;
            // Processor 0 has nothing to be compared with. With an invariant TSC the maximum is
            // compared, since the current clock moves with the load: two processors at 1200 and
            // 3400 MHz still agree when both have a maximum of 3600. The outputs still hold the
            // processor accepted before.
            if (cpu.index > 0) {
                const float reference = cpu.invariantTsc ? cpu.maximumMhz : cpu.currentMhz;
                const float previous = invariantTsc ? maximumMhz : currentMhz;
                if (reference != previous) {
                    info(log,
                         "Processors have different CPU frequencies (%7.4f vs. %7.4f). To ensure accurate "
                         "timing, "
                         "the hardware timer has been disabled.",
                         static_cast<double>(reference), static_cast<double>(previous));
                    file.close();
                    // Leaves before the outputs are assigned, so they describe the last processor
                    // that was accepted, not the one that differs.
                    return kCpuClockMismatch;
                }
            }
            // These outputs are also the reference for the next block.
            currentMhz = cpu.currentMhz;
            minimumMhz = cpu.minimumMhz;
            maximumMhz = cpu.maximumMhz;
            hasTsc = cpu.hasTsc;
            invariantTsc = cpu.invariantTsc;
        }
    }
    file.close();
    return 0;
}

}  // namespace util
