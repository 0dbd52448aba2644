#pragma once

#include <cstdint>

#include "util/String.h"

namespace util {

// One candidate file of a log ageing run.
struct MyFinfo {
    String name;       // file name without directory
    int64_t size = 0;  // bytes, 0 when not available
    int64_t time = 0;  // APR microseconds: modification time, else status-change time
};

// Orders candidates by time, oldest first.
struct age_less {
    bool operator()(const MyFinfo& a, const MyFinfo& b) const { return a.time < b.time; }
};

// The candidates of one ageing run, oldest first; a new entry goes after entries of equal time. A run
// deletes a bounded number of files, so the list is bounded too: it keeps the oldest kCapacity entries.
class MyFinfoList {
public:
    static constexpr int32_t kCapacity = 64;

    // Inserts in time order; when the list is full the newest entry (possibly the new one) is dropped.
    void insert(const MyFinfo& info);
    void removeNewest();
    int32_t size() const { return m_size; }
    const MyFinfo& at(int32_t index) const { return m_items[index]; }

private:
    MyFinfo m_items[kCapacity];
    int32_t m_size = 0;
};

// Matches the file names a log produces: <prefix>[_<pid>][(<n>)].<index><suffix>, and
// qv_<name>_<pid>[(<n>)].<index>.log of any agent; the numbers as a log writes them: the index a rotation
// index (0 to 4), n from 1 to 100000, pid from 1 to 4194304, none with a leading zero.
bool isProducedLogName(const char* name, const char* prefix, const char* suffix);

}  // namespace util
