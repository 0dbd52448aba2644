// JavaScript agent records: the digest against an independent MD5, the buffer form against the independent
// codec, and malformed lengths that must be refused without touching the record or the buffer.

#include "agent/JsAgentFeature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/communication/ByteBuffer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace {

using agent::JsAgentFeature;
using agent::communication::Buffer;
using agent::communication::ByteBuffer;
using testsupport::hexBytes;
using testsupport::WireWriter;

// The constant mixed into the digest. It is part of the stored digests' meaning: a change here must be a
// deliberate change of the agent's constant too.
const std::string kConstant =
    "qvagent/js-agent-feature/digest: the minified, debug and gzipped variants of one key, checked as one "
    "whole.";

// Returns the raw digest bytes, 16 for MD5, not hex text. They may include zero bytes, so the
// string is built with the length that EVP_Digest reports. EXPECT_EQ is used because ASSERT_EQ
// returns without a value and does not compile in a function that returns one.
std::string md5(const std::string& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(1, EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr));
    return std::string(reinterpret_cast<char*>(out), n);
}

// The constant stands before, between and after the variants, so moving a byte from one variant to
// the next changes the hashed bytes: minified "ab" with debug "c" does not hash like "a" with
// "bc". The key takes no part.
std::string expectedDigest(const std::string& minified, const std::string& debug,
                           const std::string& gzipped) {
    return md5(kConstant + minified + kConstant + debug + kConstant + gzipped + kConstant);
}

// Copies by length and not up to the first zero byte, because digests and gzipped data may contain
// zeros.
std::string str(const util::AbstractBin& bin) {
    return std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength());
}

std::string str(const util::String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// The explicit length is needed: the literal holds zero bytes, and a constructor that stops at the
// first one would keep only three of the eight.
const std::string kGzipped("\x1f\x8b\x08\x00\x00\xff\x00\x03", 8);

// Leaves m_digest unset, so a test that needs a stored digest sets it itself. The variants have 8,
// 22 and 8 bytes, which the size checks further down rely on.
JsAgentFeature sample() {
    JsAgentFeature f(util::String("v1.min"));
    f.m_minified = "var a=1;";
    f.m_debug = "var a = 1; // readable";
    f.m_gzipped = util::String(kGzipped.data(), static_cast<int>(kGzipped.size()));
    return f;
}

std::unique_ptr<ByteBuffer> reading(const std::string& bytes) {
    util::Bin source(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::unique_ptr<ByteBuffer>(new ByteBuffer(source));
}

TEST(JsAgentFeatureTest, ConstantIs107Bytes) {
    EXPECT_EQ(107u, kConstant.size());
}

TEST(JsAgentFeatureTest, DigestMatchesIndependentMd5) {
    // With no variant set, the four constants alone are hashed.
    EXPECT_EQ(md5(kConstant + kConstant + kConstant + kConstant), str(JsAgentFeature().computeDigest()));
    const JsAgentFeature f = sample();
    EXPECT_EQ(expectedDigest("var a=1;", "var a = 1; // readable", kGzipped), str(f.computeDigest()));
    EXPECT_EQ(16u, f.computeDigest().getLength());
}

TEST(JsAgentFeatureTest, VerifyComparesTheStoredDigest) {
    JsAgentFeature f = sample();
    EXPECT_FALSE(f.verify()) << "no digest stored yet";
    // Covers the contents as they are now. Replacing m_gzipped below leaves this value stale,
    // which verify() has to notice.
    f.m_digest = f.computeDigest();
    EXPECT_TRUE(f.verify());
    f.m_gzipped = util::String("\x1f\x8b\x08\x01", 4);
    EXPECT_FALSE(f.verify());
}

TEST(JsAgentFeatureTest, WritesTheIndependentLayout) {
    const JsAgentFeature f = sample();
    ByteBuffer buffer(1024);
    // Moves the position to 2, so the test also shows that writeTo appends at the current position
    // and does not start at 0.
    buffer.putShort(7);
    f.writeTo(buffer);
    // sample() stores no digest, yet the expected record ends with one: writeTo computes it from
    // the variants and does not copy m_digest. The texts carry a CCSID, while gzipped and digest
    // are just a 32-bit length and the raw bytes.
    const std::string expected = WireWriter()
                                     .int16(7)
                                     .text(1209, "v1.min")
                                     .text(1209, "var a=1;")
                                     .text(1209, "var a = 1; // readable")
                                     .int32(8)
                                     .raw(kGzipped)
                                     .int32(16)
                                     .raw(expectedDigest("var a=1;", "var a = 1; // readable", kGzipped))
                                     .bytes();
    const std::string written(reinterpret_cast<const char*>(buffer.array()), buffer.position());
    EXPECT_EQ(hexBytes(expected), hexBytes(written));
}

// The digest follows the zero length directly, and its 16 bytes are written even when all three
// variants are empty.
TEST(JsAgentFeatureTest, EmptyGzippedWritesOnlyItsLength) {
    const JsAgentFeature f(util::String("k"));
    ByteBuffer buffer(256);
    f.writeTo(buffer);
    const std::string expected = WireWriter()
                                     .text(1209, "k")
                                     .text(1209, "")
                                     .text(1209, "")
                                     .int32(0)
                                     .int32(16)
                                     .raw(expectedDigest("", "", ""))
                                     .bytes();
    EXPECT_EQ(hexBytes(expected),
              hexBytes(std::string(reinterpret_cast<const char*>(buffer.array()), buffer.position())));
}

TEST(JsAgentFeatureTest, RoundTripVerifies) {
    ByteBuffer buffer(1024);
    sample().writeTo(buffer);
    // Switches the buffer from writing to reading; without it readFrom would start behind the
    // record.
    buffer.flip();
    JsAgentFeature read;
    read.readFrom(buffer);
    EXPECT_EQ(0u, buffer.remaining());
    EXPECT_EQ("v1.min", str(read.m_key));
    EXPECT_EQ("var a=1;", str(read.m_minified));
    EXPECT_EQ("var a = 1; // readable", str(read.m_debug));
    EXPECT_EQ(kGzipped, str(read.m_gzipped));
    // The left side was read from the buffer and the right side is computed from the variants that
    // were read, so equality shows that both arrived intact.
    EXPECT_TRUE(read.m_digest.equals(read.computeDigest()));
    EXPECT_TRUE(read.verify());
    read.m_debug = "var a = 2; // readable";
    EXPECT_FALSE(read.verify());
}

TEST(JsAgentFeatureTest, CopiesMemberByMember) {
    JsAgentFeature f = sample();
    f.m_digest = f.computeDigest();
    util::ArrayList<JsAgentFeature> list(1);
    list.add(f);
    list.add(f);  // grows: the first element is copied again
    // Fetched after both adds, because a reference taken before the list grew could point to the
    // old storage.
    const JsAgentFeature& copy = list.get(0);
    EXPECT_EQ(str(f.m_key), str(copy.m_key));
    EXPECT_EQ(kGzipped, str(copy.m_gzipped));
    // A true result also covers m_minified, m_debug and m_digest, which are not compared one by
    // one here.
    EXPECT_TRUE(copy.verify());
}

// The int leaves 56 of the 60 bytes. The contents alone need 6 + 8 + 22 + 8 + 16 = 60, before any
// length field, so the record cannot fit. Its first fields would, though, so the zeros checked at
// the end show that nothing was written before the refusal.
TEST(JsAgentFeatureTest, WriteThatDoesNotFitLeavesTheBuffer) {
    ByteBuffer buffer(60);
    buffer.putInt(1);
    try {
        sample().writeTo(buffer);
        FAIL() << "no exception";
    } catch (const Buffer::BufferOverflowException& e) {
        EXPECT_STREQ("buffer overflow: JsAgentFeature", e.what());
    }
    EXPECT_EQ(4u, buffer.position());
    EXPECT_EQ(std::string(56, '\0'), std::string(reinterpret_cast<const char*>(buffer.array()) + 4, 56));
}

// The input starts at the key and is a std::string because it contains zero bytes. The text is the
// complete expected message, not a part of it.
struct MalformedCase {
    const char* name;
    std::string input;
    const char* text;
};

class JsAgentFeatureMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(JsAgentFeatureMalformedTest, IsRefusedAndChangesNothing) {
    const MalformedCase& c = GetParam();
    // The extra byte puts the record at position 1, so going back to the record's start can be
    // told from going back to 0.
    std::unique_ptr<ByteBuffer> buffer = reading(WireWriter().int8(9).bytes() + c.input);
    buffer->get();
    JsAgentFeature f = sample();
    // Two bytes can never equal an MD5 digest, so any change to m_digest would show.
    f.m_digest = util::Bin("\x01\x02", 2);
    try {
        f.readFrom(*buffer);
        // Unlike FAIL(), this does not return, so the state checks below still run.
        ADD_FAILURE() << c.name << ": no exception";
    } catch (const Buffer::BufferCorruptionException& e) {
        EXPECT_STREQ(c.text, e.what()) << c.name;
    }
    EXPECT_EQ(1u, buffer->position()) << c.name;
    EXPECT_EQ("v1.min", str(f.m_key)) << c.name;
    EXPECT_EQ("var a=1;", str(f.m_minified)) << c.name;
    EXPECT_EQ(kGzipped, str(f.m_gzipped)) << c.name;
    EXPECT_EQ(std::string("\x01\x02", 2), str(f.m_digest)) << c.name;
}

// Three sound texts, so a case built on them goes wrong only in the lengths that follow. Each call
// returns a new writer, which keeps the cases independent.
WireWriter texts() {
    WireWriter w;
    w.text(1209, "k").text(1209, "m").text(1209, "d");
    return w;
}

// Each expected message names the step that must refuse. With gzipped length 4 and three bytes
// left, that is the gzipped check; with two bytes left where the digest's 32-bit length belongs,
// it is getInt. The length 0x7fffffff would overflow a signed 32-bit sum with the position. In the
// digest cases gzipped is already sound, so they show that fields read earlier do not reach the
// record either.
std::vector<MalformedCase> malformedCases() {
    return {
        {"negative gzipped length", texts().int32(-1).int32(0).bytes(),
         "buffer underflow: JsAgentFeature gzipped"},
        {"gzipped longer than what remains", texts().int32(0x7fffffff).raw("abc").bytes(),
         "buffer underflow: JsAgentFeature gzipped"},
        {"gzipped one byte short", texts().int32(4).raw("abc").bytes(),
         "buffer underflow: JsAgentFeature gzipped"},
        {"negative digest length", texts().int32(1).raw("z").int32(-16).bytes(),
         "buffer underflow: JsAgentFeature digest"},
        {"digest longer than what remains", texts().int32(0).int32(16).raw("short").bytes(),
         "buffer underflow: JsAgentFeature digest"},
        {"digest length missing", texts().int32(0).int16(0).bytes(), "buffer underflow: getInt"},
        {"text longer than what remains",
         WireWriter().text(1209, "k").int16(1209).int32(1000).raw("m").bytes(),
         "buffer underflow: get(apr_byte_t *destBuffer, apr_uint32_t length"},
        {"text of another CCSID", WireWriter().text(367, "k").bytes(), "CCSID_UTF8 mismatch"},
    };
}

INSTANTIATE_TEST_SUITE_P(Lengths, JsAgentFeatureMalformedTest, ::testing::ValuesIn(malformedCases()));

class JsAgentFeatureDescribeTest : public testsupport::LogFixture {
protected:
    JsAgentFeatureDescribeTest() : LogFixture(util::Log::kFinest) {}
};

TEST_F(JsAgentFeatureDescribeTest, KeyInQuotesAndZeroSizes) {
    testing::internal::CaptureStderr();
    JsAgentFeature::describe(JsAgentFeature(util::String("variant-a")), m_log);
    const std::string out = testing::internal::GetCapturedStderr();
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        got.push_back(line);
    }
    // Must be an ASSERT: the loop below indexes four lines.
    ASSERT_EQ(4u, got.size()) << out;
    const char* labels[] = {"    JS Agent key ", "        minified ", "        debug ", "        gzipped "};
    const char* values[] = {" \"variant-a\"", " 0 bytes", " 0 bytes", " 0 bytes"};
    // The label may stand anywhere in the line, since the log can put its own text in front, but
    // the value must end it.
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(std::string::npos, got[i].find(labels[i])) << got[i];
        const std::string value = values[i];
        // Guards the subtraction below, which is unsigned and would wrap on a line shorter than
        // the value.
        ASSERT_GE(got[i].size(), value.size());
        EXPECT_EQ(value, got[i].substr(got[i].size() - value.size())) << got[i];
    }
}

TEST_F(JsAgentFeatureDescribeTest, SizesOfTheVariants) {
    testing::internal::CaptureStderr();
    JsAgentFeature::describe(sample(), m_log);
    const std::string out = testing::internal::GetCapturedStderr();
    // The leading space keeps a size such as 18 from matching.
    EXPECT_NE(std::string::npos, out.find(" 8 bytes\n")) << out;
    EXPECT_NE(std::string::npos, out.find(" 22 bytes\n")) << out;
}

// A null log is a permitted argument: describe returns without output.
TEST_F(JsAgentFeatureDescribeTest, NullLogWritesNothing) {
    testing::internal::CaptureStderr();
    JsAgentFeature::describe(sample(), nullptr);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
