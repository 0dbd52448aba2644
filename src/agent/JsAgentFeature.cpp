/*
 * Turns a record of script variants into bytes and back, and ties the variants together with an
 * MD5 digest. Writing computes the digest afresh and leaves m_digest alone, while reading stores
 * the digest it finds without comparing it. A caller that wants the comparison calls verify after
 * readFrom. The key is not part of the digest, so a changed key alone does not make verify fail.
 */
#include "agent/JsAgentFeature.h"

#include <cstdint>

#include "agent/communication/ByteBuffer.h"
#include "util/Log.h"
#include "util/Md5Digest.h"

namespace agent {

namespace {

using communication::Buffer;

// Mixed into the digest between the variants; every writer and reader of the digest uses the same bytes.
constexpr char kDigestConstant[] =
    "qvagent/js-agent-feature/digest: the minified, debug and gzipped variants of one key, checked as one "
    "whole.";
// sizeof also counts the terminating zero, hence the minus one. Any change to the text changes
// every digest, so records written with the old text would no longer verify.
static_assert(sizeof(kDigestConstant) - 1 == 107, "the digest constant has 107 bytes");

void update(util::Md5Digest& md5, const util::String& text) {
    md5.update(text.c_str(), text.length());
}

// A length read from the buffer that must be 0 or lie within what remains after it.
uint32_t checkedLength(int32_t n, const communication::ByteBuffer& buffer, const char* text) {
    // The sign is tested before the cast, which would turn -1 into 4294967295. With 20 bytes
    // remaining, 20 is accepted and 21 throws.
    if (n < 0 || static_cast<uint32_t>(n) > buffer.remaining()) {
        throw Buffer::BufferUnderflowException(text, static_cast<int32_t>(buffer.position()),
                                               static_cast<int32_t>(buffer.limit()));
    }
    return static_cast<uint32_t>(n);
}

}  // namespace

util::Bin JsAgentFeature::computeDigest() const {
    util::Md5Digest md5;
    const int32_t constantLength = static_cast<int32_t>(sizeof(kDigestConstant) - 1);
    // The constant marks where one variant ends. Without it "ab" followed by "c" would give the
    // same digest as "a" followed by "bc".
    md5.update(kDigestConstant, constantLength);
    update(md5, m_minified);
    md5.update(kDigestConstant, constantLength);
    update(md5, m_debug);
    md5.update(kDigestConstant, constantLength);
    update(md5, m_gzipped);
    md5.update(kDigestConstant, constantLength);
    uint8_t digest[util::Md5Digest::kDigestSize];
    md5.final(digest);
    return util::Bin(digest, util::Md5Digest::kDigestSize);
}

bool JsAgentFeature::verify() const {
    return computeDigest().equals(m_digest);
}

void JsAgentFeature::writeTo(communication::ByteBuffer& buffer) const {
    // Three text frames, the gzipped bytes and the digest, each with its header.
    const uint64_t total = 3 * 6 + static_cast<uint64_t>(m_key.length()) + m_minified.length() +
                           m_debug.length() + 4 + m_gzipped.length() + 4 + kDigestSize;
    if (total > buffer.remaining()) {
        throw Buffer::BufferOverflowException("buffer overflow: JsAgentFeature");
    }
    buffer.putUTF8(m_key.c_str(), static_cast<uint32_t>(m_key.length()));
    buffer.putUTF8(m_minified.c_str(), static_cast<uint32_t>(m_minified.length()));
    buffer.putUTF8(m_debug.c_str(), static_cast<uint32_t>(m_debug.length()));
    buffer.putInt(m_gzipped.length());
    if (m_gzipped.length() >= 1) {
        buffer.put(m_gzipped.c_str(), static_cast<uint32_t>(m_gzipped.length()));
    }
    const util::Bin digest = computeDigest();
    buffer.putInt(static_cast<int32_t>(digest.getLength()));
    buffer.put(digest.getData(), digest.getLength());
}

void JsAgentFeature::readFrom(communication::ByteBuffer& buffer) {
    const uint32_t start = buffer.position();
    try {
        util::String key;
        util::String minified;
        util::String debug;
        buffer.getUTF8(key);
        buffer.getUTF8(minified);
        buffer.getUTF8(debug);
        util::String gzipped;
        // getInt has already advanced the buffer when checkedLength looks at it, so remaining() no
        // longer counts the length field itself.
        const uint32_t n = checkedLength(buffer.getInt(), buffer, "buffer underflow: JsAgentFeature gzipped");
        if (n > 0) {
            // The length is passed explicitly because gzip data can contain zero bytes.
            gzipped = util::String(reinterpret_cast<const char*>(buffer.array() + buffer.position()),
                                   static_cast<int>(n));
            buffer.skip(n);
        }
        util::Bin digest;
        const uint32_t m = checkedLength(buffer.getInt(), buffer, "buffer underflow: JsAgentFeature digest");
        if (m > 0) {
            digest.reassign(buffer.array() + buffer.position(), m);
            buffer.skip(m);
        }
        // Members are assigned only after the last read and check, so a short or malformed buffer
        // has thrown before this point.
        m_key = key;
        m_minified = minified;
        m_debug = debug;
        if (n > 0) {
            m_gzipped = gzipped;
        }
        if (m > 0) {
            m_digest = digest;
        }
    } catch (...) {
        // Rewinds for every kind of exception, including those of getUTF8, and passes the original
        // one on.
        buffer.setPosition(start);
        throw;
    }
}

void JsAgentFeature::describe(const JsAgentFeature& feature, util::Log* log) {
    if (log == nullptr) {
        return;
    }
    log->logAligned(2, 30, "    JS Agent key", "\"%s\"", feature.m_key.c_str());
    log->logAligned(2, 30, "        minified", "%d bytes", feature.m_minified.length());
    log->logAligned(2, 30, "        debug", "%d bytes", feature.m_debug.length());
    log->logAligned(2, 30, "        gzipped", "%d bytes", feature.m_gzipped.length());
}

}  // namespace agent
