/*
 * Checks the texts and the type hierarchy of the util exceptions. Texts are read back through
 * what() after default construction, throwing, assigning, copying and formatting, so both the
 * fallback messages and the storage behind them are covered. The hierarchy is checked at compile
 * time, because handlers catch these types through std::exception or util::GenericError.
 */
#include "util/Exceptions.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <type_traits>

namespace {

TEST(Exceptions, DefaultAndGivenTexts) {
    EXPECT_STREQ("Out of range", util::OutOfRangeException().what());
    EXPECT_STREQ("Illegal state", util::IllegalStateException().what());
    EXPECT_STREQ("GetEnv returned an error", util::IllegalStateException("GetEnv returned an error").what());
    EXPECT_STREQ("", util::GenericError(nullptr).what());

    try {
        throw util::NullPointerException("callStaticMethodV: env is NULL!");
    } catch (const util::GenericError& e) {
        EXPECT_STREQ("callStaticMethodV: env is NULL!", e.what());
    }
    try {
        throw util::UnsupportedVMVersionError("Java versions below 1.4 are not supported!");
    } catch (const std::exception& e) {
        EXPECT_STREQ("Java versions below 1.4 are not supported!", e.what());
    }
}

TEST(Exceptions, Hierarchy) {
    static_assert(std::is_base_of_v<std::exception, util::OutOfRangeException>);
    static_assert(std::is_base_of_v<std::exception, util::IllegalStateException>);
    static_assert(std::is_base_of_v<util::GenericError, util::NullPointerException>);
    static_assert(std::is_base_of_v<util::GenericError, util::UnsupportedVMVersionError>);
    // If copying an exception object throws while a handler that catches by value is being
    // entered, std::terminate is called. These types must therefore stay nothrow copyable.
    static_assert(std::is_nothrow_copy_constructible_v<util::OutOfRangeException>);
    static_assert(std::is_nothrow_copy_constructible_v<util::GenericError>);
    static_assert(std::is_nothrow_copy_constructible_v<util::IllegalStateException>);
}

TEST(Exceptions, TextIsCopiedAndOutlivesTheThrower) {
    util::GenericError error(nullptr);
    {
        std::string local = "formatted at the throw site";
        error = util::GenericError(local.c_str());
        // Overwriting the characters and then ending the scope exposes an exception that kept the
        // pointer instead of the text.
        local.assign(local.size(), 'x');
    }
    EXPECT_STREQ("formatted at the throw site", error.what());

    std::string longText(3000, 'a');
    util::IllegalStateException cut(longText.c_str());
    // kCapacity includes the terminating NUL, so an over-long text is cut to kCapacity - 1
    // characters.
    EXPECT_EQ(util::ExceptionText::kCapacity - 1, std::string(cut.what()).size());

    util::OutOfRangeException formatted = util::OutOfRangeException::formatted("bit %d of %d", 9, 8);
    EXPECT_STREQ("bit 9 of 8", formatted.what());
    util::ExceptionText text;
    text.format("%lld %s", static_cast<long long>(INT64_MIN), "x");
    EXPECT_STREQ("-9223372036854775808 x", text.get());
    // Formatting again replaces the earlier text, and it is cut at the same limit.
    text.format("%s", longText.c_str());
    EXPECT_EQ(util::ExceptionText::kCapacity - 1, std::string(text.get()).size());

    util::OutOfRangeException copy = formatted;
    EXPECT_STREQ("bit 9 of 8", copy.what());
}

}  // namespace
