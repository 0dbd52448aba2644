/*
 * Checks how a text is mapped to an injection behaviour. The settings are an ordered list of match
 * rules, each with a behaviour; a lookup returns the behaviour of the first rule that matches, or
 * the automatic one if none does. The tests compare behaviours mostly by their printed form, which
 * shows kind and text together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/InjectionBehavior.h"
#include "agent/SpecificInjectionSettings.h"
#include "util/StringMatchRule.h"

using agent::InjectionBehavior;
using agent::SpecificInjectionSettings;

namespace {

TEST(InjectionBehaviorTest, Texts) {
    struct Case {
        int32_t kind;
        const char* text;
        const char* expected;
        bool injecting;
    };
    // Kinds 0 to 4 are valid, and 5 and -1 lie just outside on either side. The text is printed
    // for kinds 2 and 3 only, so the "x" of kind 0 disappears.
    const std::vector<Case> cases = {
        {0, "x", "noop", false},
        {1, "", "auto", true},
        {2, "</head>", "before '</head>'", true},
        {3, "<body>", "after '<body>'", true},
        {4, "", "block", false},
        {5, "", "(faulty InjectionBehavior)", false},
        {-1, "", "(faulty InjectionBehavior)", false},
    };
    for (const Case& c : cases) {
        const InjectionBehavior behavior(c.kind, c.text);
        EXPECT_STREQ(c.expected, behavior.toString().c_str()) << c.kind;
        EXPECT_EQ(c.injecting, behavior.isInjecting()) << c.kind;
    }
    // A default behaviour injects nothing, unlike the automatic one that a lookup without a match
    // returns.
    const InjectionBehavior none;
    EXPECT_EQ(0, none.getKind());
    EXPECT_TRUE(none.getText().isEmpty());
}

TEST(SpecificInjectionSettingsTest, EmptyListIsAutomatic) {
    SpecificInjectionSettings settings;
    for (const char* text : {"", "/index.html", "anything"}) {
        const InjectionBehavior behavior = settings.find(text);
        EXPECT_EQ(InjectionBehavior::kAutomatic, behavior.getKind());
        EXPECT_TRUE(behavior.getText().isEmpty());
    }
}

TEST(SpecificInjectionSettingsTest, FirstMatchWins) {
    SpecificInjectionSettings settings;
    settings.add(util::StringMatchRule("/shop", util::StringMatchRule::kStarts, false),
                 InjectionBehavior(InjectionBehavior::kBefore, "</head>"));
    // The last argument makes the match ignore case, so ".HTML" also fits "/about.Html".
    settings.add(util::StringMatchRule(".HTML", util::StringMatchRule::kEnds, true),
                 InjectionBehavior(InjectionBehavior::kBlock, ""));
    settings.add(util::StringMatchRule("/shop/cart", util::StringMatchRule::kEquals, false),
                 InjectionBehavior(InjectionBehavior::kNoInjection, ""));
    struct Case {
        const char* text;
        const char* expected;
    };
    // "/shop/cart" fits both the first and the third rule, and the earlier one wins although the
    // later is exact. "/Shop" fits none, because the first rule respects case.
    for (const Case& c :
         {Case{"/shop/index.html", "before '</head>'"}, Case{"/shop/cart", "before '</head>'"},
          Case{"/about.Html", "block"}, Case{"/about.htm", "auto"}, Case{"/Shop", "auto"}}) {
        EXPECT_STREQ(c.expected, settings.find(c.text).toString().c_str()) << c.text;
    }
}

TEST(SpecificInjectionSettingsTest, ClearKeepsStorage) {
    SpecificInjectionSettings settings;
    // Ten entries fill more than the single slot used after the clear, so stale ones would be left
    // behind it.
    for (int i = 0; i < 10; ++i) {
        settings.add(util::StringMatchRule("/old", util::StringMatchRule::kContains, false),
                     InjectionBehavior(InjectionBehavior::kBlock, ""));
    }
    const uint32_t capacity = settings.capacity();
    settings.clear();
    EXPECT_EQ(0, settings.size());
    EXPECT_EQ(capacity, settings.capacity());
    EXPECT_EQ(InjectionBehavior::kAutomatic, settings.find("/old").getKind());
    settings.add(util::StringMatchRule("/new", util::StringMatchRule::kStarts, false),
                 InjectionBehavior(InjectionBehavior::kAfter, "<body>"));
    EXPECT_EQ(capacity, settings.capacity());
    // Nine old entries may still lie in the kept storage; the lookup must stop at the current
    // size, which is 1.
    EXPECT_EQ(InjectionBehavior::kAutomatic, settings.find("/old").getKind());
    EXPECT_STREQ("after '<body>'", settings.find("/new/x").toString().c_str());
}

TEST(SpecificInjectionSettingsTest, KeepsCopies) {
    SpecificInjectionSettings settings;
    {
        util::String text("</head>");
        InjectionBehavior behavior(InjectionBehavior::kBefore, text);
        settings.add(util::StringMatchRule::create("/", util::StringMatchRule::kStarts), behavior);
        // Both sources are changed after the add and then go out of scope, so the lookup can only
        // succeed from the settings' own copies.
        text.append("changed");
        behavior.m_text = "other";
    }
    EXPECT_STREQ("before '</head>'", settings.find("/x").toString().c_str());
}

}  // namespace
