/*
 * Writes the fixed message that opens a z bootstrap: a five-byte prefix and a 76-byte block, field
 * by field, straight to the connection. Since nothing is measured at run time, a field that
 * changes width must change the length constants too.
 */
#include "launcher/ZBootstrapRequest.h"

#include <cstdio>
#include <cstring>

#include "util/Connection.h"

namespace launcher {

namespace {

void writeEbcdic(util::Connection& connection, const char* text, int length) {
    for (int i = 0; i < length; ++i) {
        connection.writeByte(ZBootstrapRequest::toEbcdic(text[i]));
    }
}

}  // namespace

uint8_t ZBootstrapRequest::toEbcdic(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(0xF0 + (c - '0'));
    }
    return c == '.' ? 0x4B : 0x6F;
}

void ZBootstrapRequest::write(util::Connection& connection, const PlatformKinds& platform) {
    // Both texts have fixed widths that the writes below repeat: the version becomes "06.02.00", 8
    // characters, and the launcher text "72", 2 characters.
    char version[16];
    std::snprintf(version, sizeof version, "%02i.%02i.%02i", 6, 2, 0);
    char launcher[8];
    std::snprintf(launcher, sizeof launcher, "%i%i", 7, 2);

    connection.writeInt(kBlockLength);
    connection.writeByte(0);
    connection.writeInt(kBlockLength);
    connection.writeShort(1);
    connection.writeShort(0);
    connection.writeLong(0);
    connection.writeShort(52);
    connection.writeShort(2);
    // The dots become 0x4B, so "06.02.00" goes out as F0 F6 4B F0 F2 4B F0 F0.
    writeEbcdic(connection, version, 8);
    connection.writeByte(4);
    connection.writeShort(kAsciiCcsid);
    connection.writeBytes("BOOT", 4);
    connection.writeBytes("BOOTSTRP", 8);
    connection.writeBytes("BOOTSTRAP ZREMOTE", 17);
    connection.writeBytes("BOOT", 4);
    writeEbcdic(connection, launcher, 2);
    connection.writeShort(0);
    connection.writeShort(8);
    connection.writeShort(75);
    connection.writeByte(platform.m_osType);
    connection.writeByte(platform.m_architecture);
    connection.writeByte(platform.m_pointerBits);
    connection.writeByte(4);
}

}  // namespace launcher
