#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/Stream.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace heap {

// The records of a level-0 heap dump (type byte and object id, back to back, no header; JvmpiInterface.h),
// read with the bounded stream reader out of the virtual machine's buffer. The buffer is only read: the
// extended dump sorts its own copy (sort), the simple dump walks the buffer in the order the VM wrote it
// (readRecord).
//
// The records of the dump identify objects on the wire by their position in the sorted dump, counted from 1
// (search): the dump is sorted once and every referenced object is found by bisection, instead of a map of
// millions of objects.
class Level0Dump {
public:
    struct Record {
        uintptr_t m_id = 0;
        uint8_t m_type = 0;
    };

    static constexpr int64_t kRecordSize = 1 + util::Stream::kIdSize;
    // The most records a dump may hold: its positions and the record count of the start record are int32.
    static constexpr int64_t kMaxRecords = INT32_MAX;

    // The whole records of [begin, end) and the bytes after the last one (a dump whose length is not a
    // multiple of the record size): both 0 for null or reversed pointers.
    static int64_t countRecords(const char* begin, const char* end, int64_t* trailingBytes);
    // The record at index (0 <= index < countRecords) of the buffer [begin, end).
    static Record readRecord(const char* begin, const char* end, int64_t index);

    Level0Dump() = default;
    // A copy of the whole records of [begin, end), in the buffer's order. The caller has checked the count
    // against kMaxRecords. Throws std::bad_alloc.
    Level0Dump(const char* begin, const char* end);
    // A dump of these records (tests and the fuzz target).
    explicit Level0Dump(std::vector<Record> records) : m_records(std::move(records)) {}

    // Ascending by id (as an unsigned number).
    void sort();
    // The position of the object in the sorted dump, from 1; -1 when it is not in the dump.
    int32_t search(uintptr_t id) const;

    int32_t getCount() const { return static_cast<int32_t>(m_records.size()); }
    const Record& get(int32_t index) const { return m_records[static_cast<size_t>(index)]; }

private:
    std::vector<Record> m_records;
};

}  // namespace heap
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
