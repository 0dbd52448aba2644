/*
 * Reads the packed records of a level-0 dump, either one at a time from the buffer or into a
 * vector that can be sorted and searched. sort must run before search, which relies on ascending
 * ids.
 */
#include "technology/java/jvmpi/heap/Level0Dump.h"

#include <algorithm>

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// Integer division drops an incomplete last record: with 9-byte records, 20 bytes give 2 records
// and 2 trailing bytes.
int64_t Level0Dump::countRecords(const char* begin, const char* end, int64_t* trailingBytes) {
    int64_t bytes = 0;
    if (begin != nullptr && end != nullptr && end > begin) {
        bytes = static_cast<int64_t>(end - begin);
    }
    if (trailingBytes != nullptr) {
        *trailingBytes = bytes % kRecordSize;
    }
    return bytes / kRecordSize;
}

Level0Dump::Record Level0Dump::readRecord(const char* begin, const char* end, int64_t index) {
    util::Stream in(begin + index * kRecordSize, end);
    Record record;
    // The type byte precedes the id in the buffer, so the two reads must keep this order.
    record.m_type = in.readByte();
    record.m_id = in.readId();
    return record;
}

Level0Dump::Level0Dump(const char* begin, const char* end) {
    const int64_t count = countRecords(begin, end, nullptr);
    m_records.reserve(static_cast<size_t>(count));
    util::Stream in(begin, end);
    for (int64_t i = 0; i < count; ++i) {
        Record record;
        record.m_type = in.readByte();
        record.m_id = in.readId();
        m_records.push_back(record);
    }
}

void Level0Dump::sort() {
    std::sort(m_records.begin(), m_records.end(),
              [](const Record& left, const Record& right) { return left.m_id < right.m_id; });
}

// With sorted ids 10, 20, 30, a search for 30 tries index 1, then index 2, and returns 3.
int32_t Level0Dump::search(uintptr_t id) const {
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(m_records.size()) - 1;
    while (low <= high) {
        const int64_t middle = low + (high - low) / 2;
        const uintptr_t found = m_records[static_cast<size_t>(middle)].m_id;
        if (found == id) {
            return static_cast<int32_t>(middle + 1);
        }
        if (found < id) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return -1;
}

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
