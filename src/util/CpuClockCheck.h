#pragma once

#include <apr_pools.h>

#include <cstdint>

namespace util {

class Log;

// Status of CpuClockCheck when two processors report different frequencies.
constexpr int32_t kCpuClockMismatch = 11;

// Reads the processor blocks of /proc/cpuinfo (below root) with every processor's frequency limits from
// cpufreq (or /proc/sys/cpu) and reports the values of the last completed block: 0 when the file was read
// through, the APR status when it cannot be opened, 11 when two processors differ in frequency.
int32_t CpuClockCheck(Log* log, apr_pool_t* pool, float& currentMhz, float& minimumMhz, float& maximumMhz,
                      bool& hasTsc, bool& invariantTsc, const char* root = "/");

// Reads one frequency (kHz) from the file pathFormat names for processor (below root) as MHz. Returns the APR
// status of the open and the line read (0 = read).
int32_t readCpuFrequencyFile(Log* log, apr_pool_t* pool, const char* pathFormat, int32_t processor,
                             float& mhz, const char* root = "/");

}  // namespace util
