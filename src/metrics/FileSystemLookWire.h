#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/FileSystemLook.h"

namespace util {

// The exchange between the agent and its file system probe program (qvfsprobe) over one stream socket. The
// program greets once, then answers every request with one look, in order. Every number is little-endian of
// a fixed width, so that the two sides share no struct layout.
//   greeting: the kGreetingSize bytes of kGreeting
//   request:  u32 sequence, u32 length + bytes of the mount directory, u32 length + bytes of the device path
//   answer:   u32 sequence (the request's), u32 flags (kFlag...), the statvfs figures (kFileSystemFields x
//             u64), the stat of the directory and of the device (kStatFields x u64 each), u32 length + bytes
//             of the device's link target
// A path holds any bytes but NUL, at most kMaxPathBytes of them; a link target at most
// FileSystemLook::kMaxLinkTarget. Anything else is invalid, and the side that reads it gives the exchange up.
class FileSystemLookWire {
public:
    static constexpr const char* kGreeting = "qvfsprb1";
    static constexpr size_t kGreetingSize = 8;
    static constexpr size_t kMaxPathBytes = 4096;
    static constexpr size_t kMaxRequestBytes = 12 + 2 * kMaxPathBytes;
    static constexpr uint32_t kFlagStatvfs = 1;
    static constexpr uint32_t kFlagStat = 2;
    static constexpr uint32_t kFlagDeviceLink = 4;
    static constexpr uint32_t kFlagDeviceStat = 8;
    static constexpr size_t kFileSystemFields = 11;
    static constexpr size_t kStatFields = 8;
    static constexpr size_t kAnswerFixedBytes = 12 + 8 * (kFileSystemFields + 2 * kStatFields);
    static constexpr size_t kMaxAnswerBytes = kAnswerFixedBytes + FileSystemLook::kMaxLinkTarget;

    enum class Parse { kIncomplete, kComplete, kInvalid };

    // ---- the agent's side

    // The request for the target; false (nothing written) when a path is too long or holds a NUL byte.
    static bool encodeRequest(uint32_t sequence, const FileSystemLook::Target& target, std::string& out);
    // Whether the bytes begin with the greeting.
    static Parse parseGreeting(const char* data, size_t size);
    // The answer at the start of data to the request of that sequence (askedDevice: with a device path):
    // kComplete with the look (answered stays false) and the bytes it took.
    static Parse parseAnswer(const char* data, size_t size, uint32_t sequence, bool askedDevice,
                             FileSystemLook& look, size_t& consumed);

    // ---- the program's side

    // The request at the start of data: kComplete with its sequence, target and the bytes it took.
    static Parse parseRequest(const char* data, size_t size, uint32_t& sequence,
                              FileSystemLook::Target& target, size_t& consumed);
    // The answer with the look, appended to out.
    static void encodeAnswer(uint32_t sequence, const FileSystemLook& look, std::string& out);
};

}  // namespace util
