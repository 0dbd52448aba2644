/*
 * Exercises FileReader against real files in a temporary directory: opening, reading whole or
 * partial content into a String or a Bin, and reading at an offset into a caller's buffer.
 * Failures are checked twice, through the returned bool and through the lines that the fixture's
 * log writes to stderr. One reader can be opened on several files in turn, and reading needs a
 * successful open first.
 */
#include "util/FileReader.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "support/TestHelpers.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace {

using util::Bin;
using util::FileReader;
using util::Log;
using util::String;

class FileReaderTest : public testsupport::LogFixture {
protected:
    // The debug level lets the reader's failure lines through to stderr, where the tests capture
    // them.
    FileReaderTest() : LogFixture(Log::kDebug) {}

    String path(const std::string& name) const { return String(m_dir.file(name).c_str()); }

    testsupport::TempDir m_dir;
};

TEST_F(FileReaderTest, ReadToStringReplacesZeroBytes) {
    // The explicit length 6 keeps both zero bytes; without it the std::string would end at "ab".
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("f"), std::string("ab\0cd\0", 6)));
    FileReader reader(path("f"), m_log, true);
    String text;
    // A maximum of 0 means no limit. Both zero bytes become spaces, giving "ab cd ", and trimming
    // then removes the last one.
    EXPECT_TRUE(reader.readToString(text, ' ', 0, 0));
    EXPECT_STREQ("ab cd", text.c_str());
    // Four bytes from offset 1 are b, NUL, c and d; the final zero byte lies outside the range.
    EXPECT_TRUE(reader.readToString(text, '-', 4, 1));
    EXPECT_STREQ("b-cd", text.c_str());
}

TEST_F(FileReaderTest, ReadToStringTrimsAndFailsOnBlankContent) {
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("blank"), " \n\t "));
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("padded"), "  value\n"));
    FileReader reader(m_log, false);
    // The old content shows that a failed read empties the output instead of leaving it as it was.
    String text("old");
    ASSERT_TRUE(reader.open(path("blank")));
    // Content that is empty after trimming counts as a failure, although the file itself could be
    // read.
    EXPECT_FALSE(reader.readToString(text, ' ', 0, 0));
    EXPECT_TRUE(text.isEmpty());
    ASSERT_TRUE(reader.open(path("padded")));
    EXPECT_TRUE(reader.readToString(text, ' ', 0, 0));
    EXPECT_STREQ("value", text.c_str());
}

TEST_F(FileReaderTest, ReadToBinWithMaximumAndOffset) {
    std::string big(10000, 'x');
    // A different last byte proves that the end of the file arrived, not just the right number of
    // bytes.
    big[9999] = 'y';
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("five"), "12345"));
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("big"), big));
    FileReader reader(path("five"), m_log, true);
    Bin bin;
    EXPECT_TRUE(reader.readToBin(bin, 10, 0));
    EXPECT_EQ(Bin("12345", 5), bin);
    EXPECT_TRUE(reader.readToBin(bin, 2, 3));
    EXPECT_EQ(Bin("45", 2), bin);
    // Offset 5 is the end of the five-byte file: reading nothing is a failure, and the "45" from
    // the previous read must be gone.
    EXPECT_FALSE(reader.readToBin(bin, 0, 5));
    EXPECT_TRUE(bin.isEmpty());

    ASSERT_TRUE(reader.open(path("big")));
    EXPECT_TRUE(reader.readToBin(bin, 0, 0));
    EXPECT_EQ(10000u, bin.getLength());
    EXPECT_EQ('y', bin.at(9999));
    // The range ends at 4097 + 5000 = 9097, before the end of the file, so the maximum decides the
    // length here.
    EXPECT_TRUE(reader.readToBin(bin, 5000, 4097));
    EXPECT_EQ(5000u, bin.getLength());
}

TEST_F(FileReaderTest, ReadAt) {
    ASSERT_TRUE(testsupport::writeFile(m_dir.file("f"), "0123456789"));
    FileReader reader(path("f"), m_log, true);
    char buffer[16] = {};
    // The length goes in as the wanted count and comes back as the count read, so it has to be set
    // again before each call.
    apr_size_t length = 4;
    EXPECT_TRUE(reader.readAt(buffer, length, 6));
    EXPECT_EQ(4u, length);
    EXPECT_EQ("6789", std::string(buffer, length));
    length = 8;
    // Only 2 of the 8 wanted bytes exist after offset 8; a short read still succeeds.
    EXPECT_TRUE(reader.readAt(buffer, length, 8));
    EXPECT_EQ(2u, length);
    testing::internal::CaptureStderr();
    length = 4;
    // At the end of the file not a single byte can be read, which fails, and the message names the
    // wanted 4 bytes.
    EXPECT_FALSE(reader.readAt(buffer, length, 10));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed to read 4 bytes from file '" +
                                                          m_dir.file("f") + "' at offset 10!"));
}

TEST_F(FileReaderTest, FailuresAndDebugLines) {
    FileReader reader(m_log, true);
    Bin bin;
    String text;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.open(String("")));
    EXPECT_FALSE(reader.open(path("missing")));
    EXPECT_FALSE(reader.isOpen());
    EXPECT_TRUE(reader.getPath().isEmpty());
    // Neither open succeeded, so both reads must fail without a file, and the message shows the
    // empty path.
    EXPECT_FALSE(reader.readToBin(bin, 0, 0));
    EXPECT_FALSE(reader.readToString(text, ' ', 0, 0));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Invalid file path (empty)!"));
    EXPECT_NE(std::string::npos, output.find("Failed to open file '" + m_dir.file("missing") + "': "));
    EXPECT_NE(std::string::npos, output.find("FileReader for file '' not successfully initialized !"));

    ASSERT_TRUE(testsupport::writeFile(m_dir.file("f"), "abc"));
    ASSERT_TRUE(reader.open(path("f")));
    testing::internal::CaptureStderr();
    // The offset -1 appears in the message as the hexadecimal digits of its two's complement form.
    EXPECT_FALSE(reader.readToBin(bin, 0, -1));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Failed to seek offset 0xffffffff"));
    reader.close();
    // Closing an already closed reader must be harmless.
    reader.close();
    EXPECT_FALSE(reader.isOpen());

    // Without a log the failed open has nowhere to report to and must still just return false.
    FileReader quiet(nullptr, true);
    EXPECT_FALSE(quiet.open(path("missing")));
    // Here the log is present, and the false flag alone keeps the failure quiet.
    FileReader silent(m_log, false);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(silent.open(path("missing")));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
