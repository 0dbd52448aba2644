/*
 * Turns requests and answers about mounted file systems into bytes and back, with little-endian
 * numbers of fixed width and texts preceded by their length. The parsers work on a buffer that may
 * still be filling: they start at its front on each call and report incomplete until the whole
 * message is there. They build the result in local variables and write the caller's outputs,
 * including the number of bytes consumed, only on completion. Encoder and parser must list the
 * fields in the same order, since nothing on the wire names them.
 */
#include "metrics/FileSystemLookWire.h"

#include <cstring>

namespace util {

namespace {

// Appends the number, little-endian, in the width of its type.
template <typename Number>
void put(std::string& out, Number value) {
    // The lowest byte goes first: a 32-bit 258 (0x0102) becomes 02 01 00 00.
    for (size_t byte = 0; byte < sizeof value; ++byte) {
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
    }
}

// Reads fixed-width numbers and byte runs from the front of a buffer; a read past its end fails.
class Reader {
public:
    Reader(const char* data, size_t size)
        : m_data(reinterpret_cast<const unsigned char*>(data)), m_size(size) {}

    // A little-endian number in the width of its type.
    template <typename Number>
    bool get(Number& value) {
        // The position never exceeds the size, so this subtraction cannot wrap, whereas adding a
        // huge length to the position could.
        if (m_size - m_at < sizeof value) {
            return false;
        }
        value = 0;
        // Goes from the highest byte down, shifting as it goes: 02 01 00 00 gives 0, 0, 1 and then
        // 1 * 256 + 2 = 258.
        for (size_t byte = sizeof value; byte > 0; --byte) {
            value = static_cast<Number>((value << 8) | m_data[m_at + byte - 1]);
        }
        m_at += sizeof value;
        return true;
    }
    bool bytes(size_t length, const char*& start) {
        if (m_size - m_at < length) {
            return false;
        }
        // The run is not copied; it points into the caller's buffer and lives only as long as that
        // does.
        start = reinterpret_cast<const char*>(m_data + m_at);
        m_at += length;
        return true;
    }
    size_t position() const { return m_at; }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Stores a number of the wire into a field of the local type; false when it does not fit.
template <typename Field>
bool store(uint64_t value, Field& field) {
    // Casting there and back exposes lost bits: 4294967297 in a 32-bit field becomes 1, which
    // differs. The field is overwritten even on failure, so callers pass a scratch structure.
    field = static_cast<Field>(value);
    return static_cast<uint64_t>(field) == value;
}

void putStat(std::string& out, const struct stat& status) {
    // Each field is widened to 64 bits, so the layout does not depend on the local struct stat.
    // The order is the one getStat reads.
    for (uint64_t field : {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                           static_cast<uint64_t>(status.st_mode), static_cast<uint64_t>(status.st_nlink),
                           static_cast<uint64_t>(status.st_uid), static_cast<uint64_t>(status.st_gid),
                           static_cast<uint64_t>(status.st_rdev), static_cast<uint64_t>(status.st_size)}) {
        put(out, field);
    }
}

// kIncomplete, or whether every field was there and fits.
FileSystemLookWire::Parse getStat(Reader& reader, struct stat& status) {
    uint64_t values[FileSystemLookWire::kStatFields];
    // All values are read before any is checked for fit, so a short buffer is reported as
    // incomplete and not as invalid.
    for (uint64_t& value : values) {
        if (!reader.get(value)) {
            return FileSystemLookWire::Parse::kIncomplete;
        }
    }
    const bool fits = store(values[0], status.st_dev) && store(values[1], status.st_ino) &&
                      store(values[2], status.st_mode) && store(values[3], status.st_nlink) &&
                      store(values[4], status.st_uid) && store(values[5], status.st_gid) &&
                      store(values[6], status.st_rdev) && store(values[7], status.st_size);
    return fits ? FileSystemLookWire::Parse::kComplete : FileSystemLookWire::Parse::kInvalid;
}

// A path of the wire: kIncomplete, kInvalid (too long, or a NUL byte), else kComplete with the path.
FileSystemLookWire::Parse getPath(Reader& reader, size_t maxBytes, std::string& path) {
    uint32_t length = 0;
    if (!reader.get(length)) {
        return FileSystemLookWire::Parse::kIncomplete;
    }
    // The limit is checked before waiting for the bytes; otherwise an oversized length would keep
    // the reader asking for more data.
    if (length > maxBytes) {
        return FileSystemLookWire::Parse::kInvalid;
    }
    const char* start = nullptr;
    if (!reader.bytes(length, start)) {
        return FileSystemLookWire::Parse::kIncomplete;
    }
    if (std::memchr(start, '\0', length) != nullptr) {
        return FileSystemLookWire::Parse::kInvalid;
    }
    path.assign(start, length);
    return FileSystemLookWire::Parse::kComplete;
}

// Applies the same limits as getPath, so a path accepted here is not refused by parseRequest.
bool isWirePath(const std::string& path) {
    return path.size() <= FileSystemLookWire::kMaxPathBytes && path.find('\0') == std::string::npos;
}

}  // namespace

bool FileSystemLookWire::encodeRequest(uint32_t sequence, const FileSystemLook::Target& target,
                                       std::string& out) {
    // Both paths are checked before anything is appended, so a refusal leaves out unchanged.
    if (!isWirePath(target.directory) || !isWirePath(target.devicePath)) {
        return false;
    }
    put<uint32_t>(out, sequence);
    put<uint32_t>(out, static_cast<uint32_t>(target.directory.size()));
    out += target.directory;
    put<uint32_t>(out, static_cast<uint32_t>(target.devicePath.size()));
    out += target.devicePath;
    return true;
}

FileSystemLookWire::Parse FileSystemLookWire::parseGreeting(const char* data, size_t size) {
    // Compares only what has arrived, so a wrong greeting is refused at its first differing byte,
    // while a correct beginning, even an empty one, is incomplete.
    const size_t compared = size < kGreetingSize ? size : kGreetingSize;
    if (std::memcmp(data, kGreeting, compared) != 0) {
        return Parse::kInvalid;
    }
    return compared == kGreetingSize ? Parse::kComplete : Parse::kIncomplete;
}

FileSystemLookWire::Parse FileSystemLookWire::parseAnswer(const char* data, size_t size, uint32_t sequence,
                                                          bool askedDevice, FileSystemLook& look,
                                                          size_t& consumed) {
    Reader reader(data, size);
    uint32_t answered = 0;
    uint32_t flags = 0;
    if (!reader.get(answered) || !reader.get(flags)) {
        return Parse::kIncomplete;
    }
    const uint32_t deviceFlags = kFlagDeviceLink | kFlagDeviceStat;
    // These checks need only the first 8 bytes. They refuse an answer to another request, unknown
    // flag bits, and device results when no device was asked about.
    if (answered != sequence || (flags & ~(kFlagStatvfs | kFlagStat | deviceFlags)) != 0 ||
        (!askedDevice && (flags & deviceFlags) != 0)) {
        return Parse::kInvalid;
    }
    FileSystemLook found;
    uint64_t figures[kFileSystemFields];
    for (uint64_t& figure : figures) {
        if (!reader.get(figure)) {
            return Parse::kIncomplete;
        }
    }
    struct statvfs& fs = found.fileSystem;
    // The indexes follow the order in which encodeAnswer writes the figures; a change on one side
    // needs the same change on the other.
    if (!store(figures[0], fs.f_bsize) || !store(figures[1], fs.f_frsize) ||
        !store(figures[2], fs.f_blocks) || !store(figures[3], fs.f_bfree) ||
        !store(figures[4], fs.f_bavail) || !store(figures[5], fs.f_files) || !store(figures[6], fs.f_ffree) ||
        !store(figures[7], fs.f_favail) || !store(figures[8], fs.f_fsid) || !store(figures[9], fs.f_flag) ||
        !store(figures[10], fs.f_namemax)) {
        return Parse::kInvalid;
    }
    // Both blocks are read whatever the flags say, because the encoder writes both even for a stat
    // that was not done.
    for (struct stat* status : {&found.directory, &found.device}) {
        const Parse parsed = getStat(reader, *status);
        if (parsed != Parse::kComplete) {
            return parsed;
        }
    }
    const Parse link = getPath(reader, FileSystemLook::kMaxLinkTarget, found.deviceTarget);
    if (link != Parse::kComplete) {
        return link;
    }
    found.statvfsDone = (flags & kFlagStatvfs) != 0;
    found.statDone = (flags & kFlagStat) != 0;
    found.deviceIsLink = (flags & kFlagDeviceLink) != 0;
    found.deviceStatDone = (flags & kFlagDeviceStat) != 0;
    // A link has a target, and only a link has one.
    if (found.deviceIsLink == found.deviceTarget.empty()) {
        return Parse::kInvalid;
    }
    // Replaces the whole look, including answered, which is false in the new one; the caller has
    // to set it afterwards.
    look = found;
    consumed = reader.position();
    return Parse::kComplete;
}

FileSystemLookWire::Parse FileSystemLookWire::parseRequest(const char* data, size_t size, uint32_t& sequence,
                                                           FileSystemLook::Target& target, size_t& consumed) {
    Reader reader(data, size);
    uint32_t number = 0;
    if (!reader.get(number)) {
        return Parse::kIncomplete;
    }
    FileSystemLook::Target found;
    for (std::string* path : {&found.directory, &found.devicePath}) {
        const Parse parsed = getPath(reader, kMaxPathBytes, *path);
        if (parsed != Parse::kComplete) {
            return parsed;
        }
    }
    sequence = number;
    target = found;
    // Lets the caller drop exactly this request and keep what follows. With directory "/data" and
    // no device path that is 4 + 4 + 5 + 4 = 17 bytes.
    consumed = reader.position();
    return Parse::kComplete;
}

// Appends one answer: sequence and flags (8 bytes), eleven file system figures (88), two stat
// blocks of eight numbers (128) and the link target with its length (4 and more). Without a link
// it is 228 bytes.
void FileSystemLookWire::encodeAnswer(uint32_t sequence, const FileSystemLook& look, std::string& out) {
    uint32_t flags = 0;
    flags |= look.statvfsDone ? kFlagStatvfs : 0;
    flags |= look.statDone ? kFlagStat : 0;
    // A link target is never empty on the wire (readlink gave at least one byte).
    const bool link = look.deviceIsLink && !look.deviceTarget.empty();
    flags |= link ? kFlagDeviceLink : 0;
    flags |= look.deviceStatDone ? kFlagDeviceStat : 0;
    put<uint32_t>(out, sequence);
    put<uint32_t>(out, flags);
    const struct statvfs& fs = look.fileSystem;
    for (uint64_t figure : {static_cast<uint64_t>(fs.f_bsize), static_cast<uint64_t>(fs.f_frsize),
                            static_cast<uint64_t>(fs.f_blocks), static_cast<uint64_t>(fs.f_bfree),
                            static_cast<uint64_t>(fs.f_bavail), static_cast<uint64_t>(fs.f_files),
                            static_cast<uint64_t>(fs.f_ffree), static_cast<uint64_t>(fs.f_favail),
                            static_cast<uint64_t>(fs.f_fsid), static_cast<uint64_t>(fs.f_flag),
                            static_cast<uint64_t>(fs.f_namemax)}) {
        put(out, figure);
    }
    putStat(out, look.directory);
    putStat(out, look.device);
    // Cut to the limit that parseAnswer enforces, since a longer target would make it refuse the
    // whole answer. Without a link the text is empty, as the parser requires.
    const std::string target =
        link ? look.deviceTarget.substr(0, FileSystemLook::kMaxLinkTarget) : std::string();
    put<uint32_t>(out, static_cast<uint32_t>(target.size()));
    out += target;
}

}  // namespace util
