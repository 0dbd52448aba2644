/*
 * Checks how JNI status codes turn into text, once in the exception type JniError and once in the
 * log lines of JniUtil::logJniError. Both tests walk a table of codes, including codes outside the
 * named range. The second one captures what reaches the log, so the returned flag and the written
 * line are checked together.
 */
#include "technology/java/JniError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../agent/ConfigTestSupport.h"
#include "technology/java/JniUtil.h"
#include "util/Log.h"

namespace {

using technology::java::JniError;
using technology::java::JniUtil;

// The codes -7 and 12 fall outside the named range and get the same text as -1, so only getCode()
// tells such errors apart.
TEST(JniErrorTest, NamesEachJniCodeAndKeepsAGivenText) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "success"},
        {-1, "unknown error"},
        {-2, "thread detached from the VM"},
        {-3, "JNI version error"},
        {-4, "not enough memory"},
        {-5, "VM already created"},
        {-6, "invalid arguments"},
        {-7, "unknown error"},
        {12, "unknown error"},
    };
    for (const auto& entry : cases) {
        const JniError error(entry.code);
        EXPECT_STREQ(entry.text, error.what()) << entry.code;
        EXPECT_EQ(entry.code, error.getCode());
    }
    // An error built from text alone has no code of its own and reports -1, the value of JNI_ERR.
    const JniError named("Could not find Class.");
    EXPECT_STREQ("Could not find Class.", named.what());
    EXPECT_EQ(-1, named.getCode());
}

TEST(JniErrorTest, LogsAJniErrorWithItsNameOrCode) {
    const struct {
        int32_t code;
        // With false the message goes out bare, as for -6. With true a named code adds its text
        // and an unnamed one its number, so -9 ends in "-9" here, although JniError calls it
        // "unknown error".
        bool withName;
        bool logged;
        const char* line;
    } cases[] = {
        {0, true, false, nullptr},
        {-4, true, true, "RegisterNatives failed not enough memory"},
        {-1, true, true, "RegisterNatives failed unknown error"},
        {-6, false, true, "RegisterNatives failed"},
        {-9, true, true, "RegisterNatives failed -9"},
        {17, true, true, "RegisterNatives failed 17"},
    };
    std::unique_ptr<util::Log> log = configtest::makeLog(util::Log::kWarning);
    for (const auto& entry : cases) {
        bool result = false;
        const auto entries = configtest::capture([&] {
            result = JniUtil::logJniError(log.get(), util::Log::kWarning, entry.code,
                                          "RegisterNatives failed", entry.withName);
        });
        EXPECT_EQ(entry.logged, result) << entry.code;
        if (entry.line == nullptr) {
            EXPECT_TRUE(entries.empty()) << entry.code;
        } else {
            EXPECT_EQ(std::vector<configtest::Entry>{(configtest::Entry{"warning", entry.line})}, entries);
        }
    }
    // Below the thresholds nothing is written, but the code still counts as an error.
    const auto quiet = configtest::capture(
        [&] { EXPECT_TRUE(JniUtil::logJniError(log.get(), util::Log::kFine, -4, "quiet", true)); });
    EXPECT_TRUE(quiet.empty());
}

}  // namespace
