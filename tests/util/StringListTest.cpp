/*
 * Checks a list of strings that fills itself by splitting text, drops empty entries and prints
 * itself. The split tests run tables of input and expected entries, and items() turns a list into
 * standard strings so that a whole result is compared at once. The last test moves contents
 * between this list and the plain array list it builds on, by construction, copy and assignment.
 */
#include "util/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using util::String;
using util::StringList;

namespace {

using Items = std::vector<std::string>;

Items items(const StringList& list) {
    Items out;
    for (const String& s : list) {
        out.push_back(std::string(s.c_str(), static_cast<size_t>(s.length())));
    }
    return out;
}

}  // namespace

TEST(StringList, SplitWhitespace) {
    struct Case {
        const char* text;
        Items expected;
    };
    const Case cases[] = {
        {"  a b\t\tc\r\nd  ", {"a", "b", "c", "d"}},
        {"", {}},
        {" \n\t\r ", {}},
        {"single", {"single"}},
    };
    for (const Case& c : cases) {
        StringList list;
        // The leftover entry must vanish: splitting replaces the contents instead of adding to
        // them.
        list.add("stale");
        list.splitWhitespace(c.text);
        EXPECT_EQ(c.expected, items(list)) << "'" << c.text << "'";
    }
}

TEST(StringList, SplitNulSeparated) {
    struct Case {
        std::string bytes;
        Items expected;
    };
    // Runs of NULs give no empty entries, and blanks around an entry are trimmed, so " -jar "
    // becomes "-jar".
    const Case cases[] = {
        {std::string("x\0y", 3), {"x", "y"}},
        {std::string("x\0y\0", 4), {"x", "y"}},
        {std::string("java\0-Xmx1g\0\0 -jar \0app.jar\0", 29), {"java", "-Xmx1g", "-jar", "app.jar"}},
        {std::string("\0\0", 2), {}},
        {"", {}},
        {"one", {"one"}},
    };
    for (const Case& c : cases) {
        StringList list;
        list.add("stale");
        list.splitNulSeparated(String(c.bytes.data(), static_cast<int>(c.bytes.size())));
        EXPECT_EQ(c.expected, items(list));
    }
}

TEST(StringList, RemoveEmptyEntriesKeepsOrder) {
    StringList list;
    for (const char* s : {"", "a", "", "", "b", "c", ""}) {
        list.add(s);
    }
    list.removeEmptyEntries();
    EXPECT_EQ(Items({"a", "b", "c"}), items(list));
    StringList empties;
    empties.add("");
    empties.removeEmptyEntries();
    EXPECT_EQ(0, empties.size());
}

TEST(StringList, ToString) {
    StringList list;
    EXPECT_STREQ("[  ]", list.toString().c_str());
    list.add("a");
    list.add("b");
    EXPECT_STREQ("[ a, b ]", list.toString().c_str());
    // Printing through the base type must give the same text.
    const util::ArrayList<String>& base = list;
    EXPECT_STREQ("[ a, b ]", base.toString().c_str());
}

TEST(StringList, IsAnArrayListOfStrings) {
    util::ArrayList<String> plain;
    String("a,b").split(',', false, plain);
    StringList list(plain);
    EXPECT_EQ(Items({"a", "b"}), items(list));
    StringList copy(list);
    // Emptying the source must leave the copy's entries alone.
    list.clear();
    EXPECT_EQ(Items({"a", "b"}), items(copy));
    list = plain;
    EXPECT_EQ(2, list.size());
}
