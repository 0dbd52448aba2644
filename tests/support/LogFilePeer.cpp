/*
 * Handles log file answers in two halves: the reader functions pull an answer off the channel
 * field by field and re-encode it into a byte string, and the parse functions later decode that
 * string without a channel. Both halves walk the fields in the same order, so a change to one
 * needs the matching change in the other.
 */
#include "support/LogFilePeer.h"

#include "support/WireCodec.h"

namespace testsupport {

namespace {

void copyText(WireWriter& out, const WireText& text) {
    // Null and empty texts take separate paths, so a null one is passed on as null together with
    // its ccsid.
    if (text.isNull) {
        out.nullText(text.ccsid);
    } else {
        out.text(text.ccsid, text.bytes);
    }
}

}  // namespace

std::string readLogFileListing(CollectorChannel& channel) {
    WireWriter out;
    const int32_t count = channel.readInt32();
    out.int32(count);
    // A zero or negative count runs no iterations; the result then holds just the count, which the
    // parser turns into an empty list.
    for (int32_t i = 0; i < count; ++i) {
        copyText(out, channel.readText());
        out.int64(channel.readInt64()).int64(channel.readInt64()).int64(channel.readInt64());
    }
    return out.bytes();
}

std::vector<ListedLogFile> parseLogFileListing(const std::string& bytes) {
    WireReader in(bytes);
    const int32_t count = in.int32();
    std::vector<ListedLogFile> files;
    for (int32_t i = 0; i < count; ++i) {
        ListedLogFile file;
        file.path = in.text();
        file.statusChangeTime = in.int64();
        file.modificationTime = in.int64();
        file.size = in.int64();
        files.push_back(file);
    }
    if (!in.atEnd()) {
        throw WireError("bytes after the listing");
    }
    return files;
}

std::function<std::string(CollectorChannel&)> logFileReader(std::function<void()> afterHeader) {
    return [afterHeader](CollectorChannel& channel) {
        WireWriter out;
        const uint8_t found = channel.readInt8();
        out.int8(found);
        if (found == 0) {
            return out.bytes();
        }
        copyText(out, channel.readText());
        out.int64(channel.readInt64()).int64(channel.readInt64()).int64(channel.readInt64());
        const uint32_t length = static_cast<uint32_t>(channel.readInt32());
        const uint32_t parity = static_cast<uint32_t>(channel.readInt32());
        out.uint32(length).uint32(parity);
        if (afterHeader) {
            afterHeader();
        }
        // With a wrong parity the length cannot tell how many bytes follow, so the content stays
        // unread and the header alone is returned.
        if ((length ^ kBlobParityMask) == parity && static_cast<int32_t>(length) >= 0) {
            out.raw(channel.readRaw(length));
        }
        return out.bytes();
    };
}

std::string readLogFile(CollectorChannel& channel) {
    return logFileReader()(channel);
}

FetchedLogFile parseLogFile(const std::string& bytes) {
    WireReader in(bytes);
    FetchedLogFile file;
    file.found = in.int8() != 0;
    if (file.found) {
        file.path = in.text();
        file.statusChangeTime = in.int64();
        file.modificationTime = in.int64();
        file.size = in.int64();
        file.length = in.uint32();
        file.parity = in.uint32();
        // This check precedes raw() because the reader leaves out the content when the parity is
        // wrong.
        if ((file.length ^ kBlobParityMask) != file.parity) {
            throw WireError("blob parity mismatch");
        }
        file.content = in.raw(file.length);
    }
    if (!in.atEnd()) {
        throw WireError("bytes after the file answer");
    }
    return file;
}

}  // namespace testsupport
