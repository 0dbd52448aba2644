/*
 * Exercises splitting a URL into parts, putting it together again, looking up query parameters and
 * percent coding. Parsing keeps the given text, which toString returns until a setter changes a
 * part; from then on the text is composed from the parts. The first parameter lookup decodes the
 * query into a map, which a new query discards and a copied object must own separately. The coding
 * functions are static and are checked on their own with input and output tables.
 */
#include "util/Url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::String;
using util::Url;

struct ParseCase {
    const char* url;
    bool accepted;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(UrlTest, Parse) {
    // The first '#' starts the fragment and the first '?' before it starts the query, so
    // "/a?b?c#d#e" gives "b?c" and "d#e". A slash after the '?' belongs to the query, and a
    // missing path becomes "/".
    const ParseCase cases[] = {
        {"web://host:8080/a/b?x=1#top", true, "web", "host:8080", "/a/b", "x=1", "top"},
        {"web://host", true, "web", "host", "/", "", ""},
        {"web://host?x=1", true, "web", "host", "/", "x=1", ""},
        {"web://host?next=/x", true, "web", "host", "/", "next=/x", ""},
        {"web://host/", true, "web", "host", "/", "", ""},
        {"web://host/a?b?c#d#e", true, "web", "host", "/a", "b?c", "d#e"},
        {"web://host#frag", true, "web", "host", "/", "", "frag"},
        {"host/path", false, "", "", "", "", ""},
        {"://host", false, "", "", "", "", ""},
        {"web://", false, "", "", "", "", ""},
        {"web:///path", false, "", "", "", "", ""},
        {"web://?x=1", false, "", "", "", "", ""},
        {"web://#top", false, "", "", "", "", "top"},
        {"", false, "", "", "", "", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.url);
        Url url;
        EXPECT_EQ(c.accepted, url.parse(String(c.url)));
        EXPECT_STREQ(c.scheme, url.getScheme().c_str());
        EXPECT_STREQ(c.host, url.getHost().c_str());
        EXPECT_STREQ(c.path, url.getPath().c_str());
        EXPECT_STREQ(c.query, url.getQuery().c_str());
        EXPECT_STREQ(c.fragment, url.getFragment().c_str());
        EXPECT_STREQ(c.url, url.toString().c_str());  // the text as given, also when refused
    }
}

TEST(UrlTest, ToStringRebuildsAfterSetters) {
    Url url;
    ASSERT_TRUE(url.parse(String("web://host")));
    EXPECT_STREQ("web://host", url.toString().c_str());
    // Changing a part ends the use of the original text, so the default path "/" now shows up in
    // the output.
    url.setHost(String("other"));
    EXPECT_STREQ("web://other/", url.toString().c_str());
    url.setScheme(String("sweb"));
    url.setPath(String("/p/q"));
    url.setQuery(String("a=1"));
    url.setFragment(String("f"));
    EXPECT_STREQ("sweb://other/p/q?a=1#f", url.toString().c_str());
    // Empty parts also lose their '?' and '#' separators.
    url.setQuery(String());
    url.setFragment(String());
    EXPECT_STREQ("sweb://other/p/q", url.toString().c_str());

    Url fresh;
    EXPECT_STREQ("://", fresh.toString().c_str());
}

TEST(UrlTest, Parameters) {
    Url url;
    // The second "a" replaces the first, "c" without '=' has an empty value, and "d=1=2" is
    // dropped for its second '='. Of the raw spaces around "e" the leading one goes and the
    // trailing one stays, while the plus signs decode to spaces that are kept. The empty pieces at
    // the end register an empty name.
    ASSERT_TRUE(url.parse(String("web://h/p?a=1&b=x%20y&c&d=1=2&a=3& e =+z+&&")));
    struct Case {
        const char* name;
        bool present;
        const char* value;
    };
    const Case cases[] = {
        {"a", true, "3"},   {"b", true, "x y"}, {"c", true, ""},  {"d", false, ""},
        {"e ", true, " z "}, {"", true, ""},     {"x", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content proves that a failed lookup clears the output.
        String value("stale");
        EXPECT_EQ(c.present, url.getParameter(String(c.name), value));
        EXPECT_STREQ(c.value, value.c_str());
    }
    // A new query drops the decoded parameters.
    url.setQuery(String("a=9"));
    String value;
    EXPECT_TRUE(url.getParameter(String("a"), value));
    EXPECT_STREQ("9", value.c_str());
    EXPECT_FALSE(url.getParameter(String("b"), value));
    url.setQuery(String());
    value = "stale";
    EXPECT_FALSE(url.getParameter(String("a"), value));
    EXPECT_STREQ("", value.c_str());
    // Decoded keys: the name is taken as is.
    ASSERT_TRUE(url.parse(String("web://h?a%20b=1")));
    EXPECT_TRUE(url.getParameter(String("a b"), value));
    EXPECT_FALSE(url.getParameter(String("a%20b"), value));
}

TEST(UrlTest, CopiesCarryTheirOwnParameterMap) {
    // Lives on the heap so that it can be destroyed before the copies are read.
    Url* original = new Url();
    ASSERT_TRUE(original->parse(String("web://h/p?k=v&n=1")));
    String value;
    ASSERT_TRUE(original->getParameter(String("k"), value));  // builds the map
    Url copy(*original);
    Url assigned;
    ASSERT_TRUE(assigned.parse(String("web://x?z=0")));
    // Gives the target a map of its own, which the assignment has to replace; "z" must be gone
    // afterwards.
    ASSERT_TRUE(assigned.getParameter(String("z"), value));
    assigned = *original;
    delete original;  // the copies must not share anything with it
    EXPECT_TRUE(copy.getParameter(String("n"), value));
    EXPECT_STREQ("1", value.c_str());
    EXPECT_TRUE(assigned.getParameter(String("k"), value));
    EXPECT_STREQ("v", value.c_str());
    EXPECT_FALSE(assigned.getParameter(String("z"), value));
    EXPECT_STREQ("web://h/p?k=v&n=1", assigned.toString().c_str());
    // Source and target are one object here, so an assignment that released its map before copying
    // would lose "k".
    const Url& alias = assigned;
    assigned = alias;  // self-assignment keeps everything
    EXPECT_TRUE(assigned.getParameter(String("k"), value));

    // No lookup precedes this copy, so there is no map to duplicate and the copy must build one
    // from its query.
    Url withoutMap;
    ASSERT_TRUE(withoutMap.parse(String("web://h?q=1")));
    Url copyWithoutMap(withoutMap);
    EXPECT_TRUE(copyWithoutMap.getParameter(String("q"), value));
}

struct CodingCase {
    const char* input;
    const char* expected;
};

TEST(UrlTest, Encode) {
    // A space becomes '+', while letters, digits and "*-._" stay. Other bytes turn into '%' and
    // two uppercase hex digits; 0xff must give "%FF" even where char is signed.
    const CodingCase cases[] = {
        {"a b&c", "a+b%26c"},          {"AZaz09*-._", "AZaz09*-._"}, {"/?=%", "%2F%3F%3D%25"}, {"", ""},
        {"\x01\x7f\xff", "%01%7F%FF"},
    };
    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_STREQ(c.expected, Url::urlEncode(String(c.input)).c_str());
    }
}

TEST(UrlTest, Decode) {
    // A '%' without two hex digits after it is copied as it stands. In "%%41" the first one is
    // therefore kept and "%41" becomes "A".
    const CodingCase cases[] = {
        {"%4", "%4"},   {"%zz", "%zz"},         {"%4g", "%4g"},   {"a+%41", "a A"}, {"%", "%"},
        {"%%41", "%A"}, {"%e4%C3", "\xe4\xc3"}, {"100%", "100%"}, {"", ""},         {"a%2", "a%2"},
    };
    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_STREQ(c.expected, Url::urlDecode(String(c.input)).c_str());
    }
    // The decoded zero byte would end a C string comparison after "a", so length and byte are
    // checked directly.
    const String zero = Url::urlDecode(String("a%00b"));
    EXPECT_EQ(3, zero.length());
    EXPECT_EQ('\0', zero[1]);
}

TEST(UrlTest, EscapeControlCharacters) {
    // Unlike urlEncode, this writes a space as "%20" and leaves printable characters such as '!'
    // alone.
    const CodingCase cases[] = {
        {"a b", "a%20b"},           {"abc", "abc"}, {"\t\n", "%09%0A"},
        {"x\xc3\xa4y", "x%C3%A4y"}, {"!~", "!~"},   {"", ""},
    };
    for (const CodingCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_STREQ(c.expected, Url::escapeControlCharacters(String(c.input)).c_str());
    }
}

}  // namespace
