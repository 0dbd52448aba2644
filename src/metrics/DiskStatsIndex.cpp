/*
 * Loads a disk statistics file into one text buffer, cuts it in place into lines and fields, and
 * indexes the lines by device name and by device number. Reading replaces the earlier contents, so
 * lookups belong after a read and before the next one or a clear. The counters stay as text until
 * fillCounters parses those of one line that a lookup returned.
 */
#include "metrics/DiskStatsIndex.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "metrics/KernelFile.h"
#include "util/Platform.h"
#include "util/String.h"

namespace util {

namespace {

// The newline is missing here because the text is cut into lines first; a carriage return counts
// as blank, so it never sticks to a field.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next field of the line at *cursor: its start, with *cursor moved behind it; null at the end of the
// line.
char* nextField(char*& cursor) {
    while (isBlank(*cursor)) {
        ++cursor;
    }
    if (*cursor == '\0') {
        return nullptr;
    }
    char* start = cursor;
    while (*cursor != '\0' && !isBlank(*cursor)) {
        ++cursor;
    }
    return start;
}

// A decimal int32 that fills the whole field.
bool parseNumber(const char* field, const char* end, int32_t& value) {
    return String::parseDigits(field, end, value);
}

// Decimal digits as an unsigned counter that wraps like the kernel's; anything else ends the number.
uint64_t parseCounter(const char* text, const char** end) {
    // Text that starts with no digit gives 0 and leaves the end at its start, so the caller has to
    // move on by itself.
    uint64_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<uint64_t>(*text - '0');
        ++text;
    }
    *end = text;
    return value;
}

constexpr uint64_t kSectorBytes = 512;
// The highest position that fillCounters uses is 6, so later values need no room.
constexpr int kMaxStatistics = 7;

}  // namespace

DiskStatsIndex::DiskStatsIndex(apr_pool_t* parent)
    : m_text(nullptr),
      m_capacity(0),
      m_byName(parent, "DiskStatsByName"),
      m_byNumber(parent, "DiskStatsByNumber") {}

DiskStatsIndex::~DiskStatsIndex() {
    clear();
}

void DiskStatsIndex::clear() {
    // The maps are emptied before the text their entries were cut from is freed. A line looked up
    // earlier must not be used after this.
    m_byNumber.clear();
    m_byName.clear();
    free(m_text);
    m_text = nullptr;
    m_capacity = 0;
}

int64_t DiskStatsIndex::deviceKey(int32_t major, int32_t minor) {
    // The major number fills the upper 32 bits and the minor the lower: 8 and 1 give 34359738369.
    // The minor goes through an unsigned type so that a negative value cannot spread its sign into
    // the major's half.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(major)) << 32) |
                                static_cast<uint32_t>(minor));
}

DiskStatsIndex::ReadStatus DiskStatsIndex::read(const char* path) {
    clear();
    const int fd = KernelFile::openForReading(path);
    if (fd < 0) {
        return kNotOpened;
    }
    // Closes the descriptor on every way out, including the early return for a file that is too
    // large.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    std::size_t length = 0;
    // Reads until nothing more comes instead of asking for a size first. The buffer doubles
    // whenever it is full, up to the cap.
    for (;;) {
        if (length == m_capacity) {
            if (m_capacity >= kMaxTextBytes) {
                // Full at the cap: one more byte means the file is too large.
                char probe;
                if (KernelFile::readSome(fd, &probe, 1) > 0) {
                    clear();
                    return kTooLarge;
                }
                // A file of exactly the cap's size ends here and is accepted.
                break;
            }
            std::size_t grown = m_capacity == 0 ? kInitialBlockBytes : m_capacity * 2;
            if (grown > kMaxTextBytes) {
                grown = kMaxTextBytes;
            }
            // One byte more for the terminating NUL.
            m_text = static_cast<char*>(checkedRealloc(m_text, grown + 1));
            m_capacity = grown;
        }
        const long n = KernelFile::readSome(fd, m_text + length, m_capacity - length);
        // A read error ends the loop like the end of the file, and what was read up to then is
        // indexed.
        if (n <= 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    if (m_text == nullptr) {
        return kIndexed;
    }
    m_text[length] = '\0';
    // A stray NUL byte must not hide the lines behind it.
    for (char* p = static_cast<char*>(std::memchr(m_text, '\0', length)); p != nullptr;
         p = static_cast<char*>(std::memchr(p, '\0', length - static_cast<std::size_t>(p - m_text)))) {
        *p = ' ';
    }
    index(m_text);
    return kIndexed;
}

void DiskStatsIndex::index(char* text) {
    char* line = text;
    // An empty line does not end the loop, because its newline is still in place when this test
    // runs; only the end of the text does.
    while (line != nullptr && *line != '\0') {
        char* newline = std::strchr(line, '\n');
        if (newline != nullptr) {
            *newline = '\0';
        }
        char* cursor = line;
        char* major = nextField(cursor);
        // The number fields are not terminated, so each end is kept for the parser, which must
        // reach exactly that point. Lines with fewer than three fields or with bad numbers are
        // skipped.
        char* majorEnd = cursor;
        char* minor = major != nullptr ? nextField(cursor) : nullptr;
        char* minorEnd = cursor;
        char* name = minor != nullptr ? nextField(cursor) : nullptr;
        Line entry;
        if (name != nullptr && parseNumber(major, majorEnd, entry.m_major) &&
            parseNumber(minor, minorEnd, entry.m_minor)) {
            // The statistics follow the blank that ends the name.
            char* statistics = cursor;
            // Terminates the name in place. When the line ends right after it, the statistics are
            // an empty text and the device is still found.
            if (*statistics != '\0') {
                *statistics = '\0';
                ++statistics;
            }
            entry.m_name = name;
            entry.m_statistics = statistics;
            Line named;
            // The first line of a name wins, and a later line with that name files its own number
            // under the first line. After "8 0 sda" and "9 0 sda", looking up 9 and 0 returns the
            // line with major 8.
            if (!m_byName.get(name, named)) {
                m_byName.putIfAbsent(name, entry);
                named = entry;
            }
            m_byNumber.putIfAbsent(deviceKey(entry.m_major, entry.m_minor), named);
        }
        line = newline != nullptr ? newline + 1 : nullptr;
    }
}

bool DiskStatsIndex::findByName(const char* name, Line& line) const {
    return name != nullptr && m_byName.get(name, line);
}

bool DiskStatsIndex::findByNumber(int32_t major, int32_t minor, Line& line) const {
    return m_byNumber.get(deviceKey(major, minor), line);
}

// Picks the layout from the number of fields. With seven or more, "120 5 4096 30 80 2 1024" gives
// 120 reads, 4096 * 512 = 2097152 bytes read, 80 writes and 524288 bytes written. With four to
// six, "10 16 4 8" gives 10 reads, 8192 bytes, 4 writes and 4096 bytes. With fewer, the record is
// left untouched.
void DiskStatsIndex::fillCounters(const Line& line, HostMetrics::PhysicalDisk& record) {
    uint64_t values[kMaxStatistics];
    int count = 0;
    const char* p = line.m_statistics;
    while (p != nullptr && *p != '\0') {
        while (isBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* end;
        const uint64_t value = parseCounter(p, &end);
        if (count < kMaxStatistics) {
            values[count] = value;
        }
        // Counts fields beyond the array too, since the count selects the layout.
        ++count;
        // Skip what is left of the field (text that is no number counts as 0).
        p = end;
        // This also guarantees progress on a field without digits, where the parser did not
        // advance; "12x" counts as 12.
        while (*p != '\0' && !isBlank(*p)) {
            ++p;
        }
    }
    int reads, sectorsRead, writes, sectorsWritten;
    if (count >= 7) {
        reads = 0;
        sectorsRead = 2;
        writes = 4;
        sectorsWritten = 6;
    } else if (count >= 4) {
        reads = 0;
        sectorsRead = 1;
        writes = 2;
        sectorsWritten = 3;
    } else {
        return;
    }
    // Clearing the top bit keeps the unsigned counters non-negative in the signed fields, even
    // after the byte product has wrapped.
    const uint64_t kMask = static_cast<uint64_t>(INT64_MAX);
    record.m_index = line.m_major;
    record.m_reads = static_cast<int64_t>(values[reads] & kMask);
    record.m_writes = static_cast<int64_t>(values[writes] & kMask);
    record.m_readBytes = static_cast<int64_t>((values[sectorsRead] * kSectorBytes) & kMask);
    record.m_writeBytes = static_cast<int64_t>((values[sectorsWritten] * kSectorBytes) & kMask);
}

}  // namespace util
