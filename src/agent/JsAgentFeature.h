#pragma once

#include "util/Bin.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

namespace communication {
class ByteBuffer;
}

// One set of JavaScript agent variants (minified, debug, gzipped) under its key, with a 16-byte digest over
// the variants. A plain record copied member by member.
class JsAgentFeature {
public:
    static constexpr int kDigestSize = 16;

    // Empty digest, four empty texts.
    JsAgentFeature() = default;
    // Empty digest and variants, the key given.
    explicit JsAgentFeature(const util::String& key) : m_key(key) {}

    // MD5 over a fixed 107-byte constant C and the variants: C, minified, C, debug, C, gzipped, C.
    util::Bin computeDigest() const;
    // computeDigest() equals m_digest.
    bool verify() const;

    // Key, minified and debug as UTF-8 text frames, int32 length and the gzipped bytes, int32 16 and the
    // digest computed now. The room of the whole record is checked first: BufferOverflowException
    // "buffer overflow: JsAgentFeature" leaves the buffer as it was.
    void writeTo(communication::ByteBuffer& buffer) const;
    // The same layout; the digest read becomes m_digest. A gzipped or digest length of 0 leaves that member
    // as it was. Every length is checked against what remains (a negative one is refused); on any failure
    // the buffer's position and this record are left as they were.
    void readFrom(communication::ByteBuffer& buffer);

    // Status report lines at level 2, column 30: the key in double quotes and the size of each variant.
    // Nothing when log is null.
    static void describe(const JsAgentFeature& feature, util::Log* log);

    util::Bin m_digest;
    util::String m_minified;
    util::String m_debug;
    // gzip bytes, held as a byte string of its own length.
    util::String m_gzipped;
    util::String m_key;
};

}  // namespace agent
