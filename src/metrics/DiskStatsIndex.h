#pragma once

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

#include "metrics/HostMetrics.h"
#include "util/HashMap.h"

namespace util {

// The lines of /proc/diskstats of one collection pass, indexed by device name and by device number. The
// text is read once into one growing block (at most kMaxTextBytes) that the index points into; clear frees
// it. Belongs to the collecting thread.
class DiskStatsIndex {
public:
    // A longer /proc/diskstats is not indexed (the caller reports it).
    static constexpr std::size_t kMaxTextBytes = 4u * 1024u * 1024u;
    static constexpr std::size_t kInitialBlockBytes = 8192;

    // One indexed line: major and minor number, the device name and the statistics text after it (both
    // pointing into the block).
    struct Line {
        int32_t m_major;
        int32_t m_minor;
        const char* m_name;
        const char* m_statistics;
    };

    enum ReadStatus { kIndexed, kNotOpened, kTooLarge };

    // The maps live in their own pools below parent.
    explicit DiskStatsIndex(apr_pool_t* parent);
    ~DiskStatsIndex();
    DiskStatsIndex(const DiskStatsIndex&) = delete;
    DiskStatsIndex& operator=(const DiskStatsIndex&) = delete;

    // Empties both maps, then reads the file at path in one pass into the block and indexes it. Throws
    // std::bad_alloc when the block cannot grow.
    ReadStatus read(const char* path);
    // Indexes text (NUL-terminated, changed in place, kept by the caller while the index is used) after the
    // lines already indexed. A line without major number, minor number and name, or whose numbers do not
    // parse, is skipped alone. The first line of a name and of a number wins.
    void index(char* text);
    // Empties both maps and frees the block.
    void clear();

    bool findByName(const char* name, Line& line) const;
    bool findByNumber(int32_t major, int32_t minor, Line& line) const;
    uint32_t getNameCount() const { return m_byName.size(); }

    // Sets index and the four counters of record from line: reads, sectors read, writes and sectors written
    // are statistics 1, 3, 5 and 7 when there are seven or more, 1 to 4 when there are four to six (older
    // kernels' partition lines); with fewer the record keeps its -1 values. Byte counts are sectors times
    // 512. The counters are the kernel's unsigned ones, kept to 63 bits so that they never turn negative.
    static void fillCounters(const Line& line, HostMetrics::PhysicalDisk& record);

private:
    static int64_t deviceKey(int32_t major, int32_t minor);

    char* m_text;
    std::size_t m_capacity;
    HashMap<const char*, Line> m_byName;
    HashMap<int64_t, Line> m_byNumber;
};

}  // namespace util
