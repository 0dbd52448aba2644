/*
 * Checks how APR status codes turn into exceptions and text: success passes through quietly, while
 * a failing status throws an AprException carrying the number and a message. Expected texts are
 * mostly fetched from getAprErrorText, so they follow the platform's wording.
 */
#include <apr_errno.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "util/AprException.h"

using util::AprException;

TEST(AprException, CheckStatusZeroReturnsZero) {
    EXPECT_EQ(0, util::checkAprStatus(APR_SUCCESS));
    EXPECT_NO_THROW(util::checkAprStatus("Could not create APR pool: %s", APR_SUCCESS));
}

TEST(AprException, CheckStatusThrowsWithStatusAndAprText) {
    try {
        util::checkAprStatus(APR_EBUSY);
        FAIL() << "no exception";
    } catch (const AprException& e) {
        EXPECT_EQ(70025, e.getStatus());
        EXPECT_STREQ(util::getAprErrorText(APR_EBUSY).c_str(), e.what());
        EXPECT_STREQ(e.what(), e.what());  // stable after the first call
    }
}

TEST(AprException, FormattedMessageIsKept) {
    try {
        util::checkAprStatus("Unable to open file: %s", ENOENT);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        std::string expected = std::string("Unable to open file: ") + util::getAprErrorText(ENOENT).c_str();
        EXPECT_EQ(expected, e.what());
        // The cast by reference throws std::bad_cast for an exception of another type, which fails
        // the test too.
        EXPECT_EQ(ENOENT, dynamic_cast<const AprException&>(e).getStatus());
    }
}

TEST(AprException, DescribeStatus) {
    std::string text = util::getAprErrorText(ENOENT).c_str();
    EXPECT_FALSE(text.empty());
    // ENOENT is 2 on Linux, hence the number in brackets.
    EXPECT_EQ(text + " (2)", util::describeAprStatus(ENOENT).c_str());
    // A status APR does not know still gives a text.
    EXPECT_NE('\0', AprException(123456789).what()[0]);
}
