#pragma once

#include <cstdint>

#include "launcher/AgentStorage.h"

namespace util {
class Connection;
}

namespace launcher {

// The request with which the launcher asks a z remote agent, on a bootstrap channel whose z handshake has
// completed, for the agent library: a fixed 81-byte message (big-endian integers, the version texts in
// EBCDIC, the eye-catchers in ASCII) that ends with this build's platform kinds. The z remote agent answers
// with two blobs: the library's MD5 digest, then the library.
class ZBootstrapRequest {
public:
    static constexpr int kLength = 81;
    // Length of the block that starts after the leading length word and its zero byte.
    static constexpr int32_t kBlockLength = 76;
    // CCSID of the ASCII eye-catchers.
    static constexpr int16_t kAsciiCcsid = 367;

    // Writes the request (without flushing).
    static void write(util::Connection& connection, const PlatformKinds& platform);
    // The EBCDIC code of a digit or '.'; '?' (0x6F) for every other character, which the request never holds.
    static uint8_t toEbcdic(char c);
};

}  // namespace launcher
