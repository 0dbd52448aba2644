/*
 * Checks the text of a hex dump by capturing stderr, where the fixture's log writes. One test
 * looks for the exact lines, the other for the absence of output.
 */
#include "util/HexDump.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

#include <string>

#include "support/TestHelpers.h"
#include "util/Bin.h"
#include "util/Log.h"

namespace {

using util::Log;

class HexDumpTest : public testsupport::LogFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LogFixture::SetUp());
        // The expected lines start with just the level and empty brackets, which depends on the
        // flags being 0.
        m_log->setFlags(0);
    }
};

TEST_F(HexDumpTest, SixteenBytesPerLine) {
    util::Bin bin;
    // 18 bytes fill one line and leave f0 and ff for the second, at offset 0010.
    for (int i = 0; i < 18; ++i) {
        bin.append(static_cast<uint8_t>(i * 15));
    }
    testing::internal::CaptureStderr();
    util::logHexDump(m_log, bin);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              output.find("debug   [] 0000: 00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \n"));
    EXPECT_NE(std::string::npos, output.find("debug   [] 0010: f0 ff \n"));
}

TEST_F(HexDumpTest, NothingWhenNotLoggable) {
    const uint8_t bytes[] = {1, 2};
    testing::internal::CaptureStderr();
    util::logHexDump(nullptr, bytes, 2);
    util::logHexDump(m_log, util::Bin());
    m_log->setConsoleLevel(Log::kNone);
    util::logHexDump(m_log, bytes, 2);
    // The level goes back up first, so that only the disabled state can silence the last call.
    m_log->setConsoleLevel(Log::kFinest);
    m_log->setEnabled(false);
    util::logHexDump(m_log, bytes, 2);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

}  // namespace
