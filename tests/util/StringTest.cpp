/*
 * Checks the string class, whose copies share one counted representation until one of them is
 * changed. Many tests therefore compare c_str() pointers as well as text: equal pointers prove
 * sharing, different ones prove that a private copy was made. Empty strings and constants use
 * static representations that must stay uncounted and unwritten, and a string can also show memory
 * owned by the caller. The later tests run tables over editing, searching, wildcard matching,
 * number parsing, character conversion, splitting and joining, with embedded NULs and arguments
 * that point into the string itself as recurring edge cases.
 */
#include "util/String.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/ArrayList.h"
#include "util/Exceptions.h"

using util::String;

namespace {

// Copies by length and not up to the first NUL, so embedded NULs take part in the comparisons.
std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Strings that share the program-wide empty representation show its data.
bool isStaticEmpty(const String& s) {
    // The pointer comparison is what matters: an empty string with storage of its own also has
    // length 0 but fails here.
    return s.c_str() == util::g_emptyStringRep.m_data && s.length() == 0;
}

// Constant strings: representation and string are constant-initialised, usable by any static initialiser.
util::StringRep g_parensRep = util::staticStringRep("()");
#if defined(__clang__)
// Makes the build fail under clang if the string below would need code to run at startup.
[[clang::require_constant_initialization]]
#endif
const String kParens(g_parensRep);

// Built during dynamic initialisation of this file: the empty representation is usable before any code runs.
const String kBuiltAtLoad = String() + "-";
// Evaluated while globals are still being set up; the result is only asserted later, once the test
// framework runs.
const bool kEmptyWorksAtLoad = String().length() == 0 && String("").c_str()[0] == '\0';

// Runs the call and passes only if it throws OutOfRangeException with the exact message. An
// exception of another type is not caught here and fails the test by escaping.
template <typename F>
void expectOutOfRange(F f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const util::OutOfRangeException& e) {
        EXPECT_STREQ("Out of range", e.what());
    }
}

}  // namespace

// --- construction, sharing and copy-on-write

TEST(String, EmptyTextsShareTheStaticRepresentation) {
    EXPECT_TRUE(isStaticEmpty(String()));
    EXPECT_TRUE(isStaticEmpty(String(nullptr)));
    EXPECT_TRUE(isStaticEmpty(String("")));
    EXPECT_TRUE(isStaticEmpty(String("abc", 0)));
    EXPECT_TRUE(isStaticEmpty(String("abc", -3)));
    EXPECT_TRUE(isStaticEmpty(String(nullptr, 5)));
    // After all these strings the count is still 0: the static representation takes no part in
    // reference counting, so no release can ever free it.
    EXPECT_EQ(0, util::g_emptyStringRep.m_references.load());
    EXPECT_TRUE(kEmptyWorksAtLoad);
    EXPECT_EQ("-", str(kBuiltAtLoad));
}

TEST(String, StaticRepresentationIsNeverCountedOrWritten) {
    EXPECT_EQ("()", str(kParens));
    String copy(kParens);
    String assigned;
    assigned = kParens;
    EXPECT_EQ(kParens.c_str(), copy.c_str());
    EXPECT_EQ(kParens.c_str(), assigned.c_str());
    EXPECT_EQ(0, g_parensRep.m_references.load());
    // Four ways to change a string that still points at the constant: append, clear, direct
    // writing and shortening. Each must leave the shared representation first, otherwise kParens
    // itself would change.
    copy.append("!");
    assigned.clear();
    String buffered(kParens);
    buffered.getBuffer()[0] = '[';
    String trimmed(kParens);
    trimmed.setLength(1);
    EXPECT_EQ("()!", str(copy));
    EXPECT_EQ(0, assigned.length());
    EXPECT_EQ("[)", str(buffered));
    EXPECT_EQ("(", str(trimmed));
    EXPECT_EQ("()", str(kParens));
    // The length lives in the representation, so setLength(1) on the sharing string would show
    // here if it had not made its own copy.
    EXPECT_EQ(2, g_parensRep.m_length);
    EXPECT_EQ(0, g_parensRep.m_references.load());
}

TEST(String, ExplicitLengthKeepsEmbeddedNul) {
    String s("a\0b", 3);
    EXPECT_EQ(3, s.length());
    EXPECT_EQ('b', s.charAt(2));
    // The terminator sits behind the counted bytes, at index 3, and is not part of the length.
    EXPECT_EQ('\0', s.c_str()[3]);
    String copy(s);
    EXPECT_EQ(3, copy.length());
    EXPECT_TRUE(copy.equals(s));
}

TEST(String, CopiesShareUntilChanged) {
    struct Case {
        const char* name;
        void (*change)(String&);
        const char* expected;
    };
    // Each row names one changing operation. The lambdas capture nothing, so they convert to the
    // plain function pointer in Case. A new operation that changes a string belongs in this table.
    const Case cases[] = {
        {"append", [](String& s) { s.append("!"); }, "Hello World!"},
        {"appendChar", [](String& s) { s += 'x'; }, "Hello Worldx"},
        {"insert", [](String& s) { s.insert(0, String(">")); }, ">Hello World"},
        {"replaceChar", [](String& s) { s.replace('o', '0'); }, "Hell0 W0rld"},
        {"replaceAll", [](String& s) { s.replaceAll("World", "There"); }, "Hello There"},
        {"upper", [](String& s) { s.toUpperCase(); }, "HELLO WORLD"},
        {"lower", [](String& s) { s.toLowerCase(); }, "hello world"},
        {"trim", [](String& s) { s.trim(); }, "Hello World"},
        {"setLength", [](String& s) { s.setLength(5); }, "Hello"},
        {"fill", [](String& s) { s.fill('z', 2); }, "zz"},
        {"clear", [](String& s) { s.clear(); }, ""},
        {"format", [](String& s) { s.format("%d", 7); }, "7"},
        {"getBuffer", [](String& s) { s.getBuffer()[0] = 'J'; }, "Jello World"},
        {"appendHex", [](String& s) { s.appendHex("\x01", 1, true, ""); }, "Hello World01"},
    };
    for (const Case& c : cases) {
        String original("Hello World");
        String copy(original);
        // Still the same bytes: copying alone must not duplicate the text.
        EXPECT_EQ(original.c_str(), copy.c_str()) << c.name;
        String assigned;
        assigned = original;
        c.change(copy);
        EXPECT_EQ(c.expected, str(copy)) << c.name;
        EXPECT_EQ("Hello World", str(original)) << c.name;
        EXPECT_EQ("Hello World", str(assigned)) << c.name;
        // Three strings shared the text and one left. The other two must go on sharing it, which
        // also shows that the change did not detach the wrong one.
        EXPECT_EQ(original.c_str(), assigned.c_str()) << c.name;
    }
}

TEST(String, AssignmentAndMove) {
    String a("abc");
    const String& alias = a;
    // Self-assignment of the only owner: dropping the old reference before taking the new one
    // would free the text that is about to be shared.
    a = alias;
    EXPECT_EQ("abc", str(a));
    String b("xyz");
    b = a;
    EXPECT_EQ(a.c_str(), b.c_str());
    String c(std::move(b));
    EXPECT_EQ("abc", str(c));
    EXPECT_TRUE(isStaticEmpty(b));  // NOLINT(bugprone-use-after-move): the moved-from string is empty
    b = std::move(c);
    EXPECT_EQ("abc", str(b));
    a = "text";
    EXPECT_EQ("text", str(a));
    // The new text lies inside the buffer being replaced, so it has to be copied before that
    // buffer is released or overwritten.
    a = a.c_str() + 1;
    EXPECT_EQ("ext", str(a));
    a = nullptr;
    EXPECT_TRUE(isStaticEmpty(a));
}

TEST(String, CloneNeverShares) {
    String a("abc");
    String b = String::clone(a);
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ("abc", str(b));
    // The empty string is the exception to the rule: its representation is never written, so
    // sharing it is harmless even for a clone.
    EXPECT_TRUE(isStaticEmpty(String::clone(String())));
}

TEST(String, AttachedTextIsShownUntilChangedAndCopiesOwnTheirBytes) {
    char buffer[] = "external";
    String s;
    // The string now points at the caller's array without copying it, so the array must outlive
    // this use. The pointer comparison below proves that nothing was copied.
    s.attachExternal(buffer);
    EXPECT_EQ(buffer, s.c_str());
    EXPECT_EQ(8, s.length());

    // A copy may live longer than the caller's buffer, so copy construction, assignment and adding
    // to a list must each take their own bytes instead of sharing the attached pointer.
    String copy(s);
    String assigned;
    assigned = s;
    util::ArrayList<String> list;
    list.add(s);
    EXPECT_NE(buffer, copy.c_str());
    EXPECT_NE(buffer, assigned.c_str());
    EXPECT_NE(buffer, list.get(0).c_str());

    s.toUpperCase();  // copies first, never writes the caller's memory
    EXPECT_STREQ("external", buffer);
    EXPECT_EQ("EXTERNAL", str(s));

    s.attachExternal(buffer);
    s.attachExternal("other");  // an unshared attached representation is reused
    EXPECT_EQ("other", str(s));
    // The terminator is left in place. The three copies must still read "external" although the
    // array now holds only x characters.
    memset(buffer, 'x', sizeof(buffer) - 1);  // the caller reuses its memory
    EXPECT_EQ("external", str(copy));
    EXPECT_EQ("external", str(assigned));
    EXPECT_EQ("external", str(list.get(0)));

    s.clear();
    EXPECT_EQ(0, s.length());
    EXPECT_STREQ("", s.c_str());
    s.append("more");
    EXPECT_EQ("more", str(s));
    // Attaching null gives an empty string, the same as attaching "".
    s.attachExternal(nullptr);
    EXPECT_EQ(0, s.length());
    s.attachExternal("");
    EXPECT_EQ(0, s.length());
}

// The attached pointer lies inside the string's own storage, which the call would normally give
// up. Each row checks that the bytes outlive that, for the whole text and for its tail, with one
// owner and with two.
TEST(String, AttachingItsOwnBytesKeepsThem) {
    const struct {
        const char* name;
        int offset;
        bool shared;
    } cases[] = {
        {"whole text", 0, false},
        {"tail", 6, false},
        {"whole text of a shared representation", 0, true},
        {"tail of a shared representation", 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "hello wonderful world";
        String s(text.c_str());
        String other;
        // With a second owner the old storage survives the attach call itself and is released only
        // when that owner lets go.
        if (c.shared) {
            other = s;
        }
        s.attachExternal(s.c_str() + c.offset);
        // Drops what may be the last reference to the old storage; from here on, s must not depend
        // on it.
        other = String();
        // Whatever was freed is handed out again and overwritten.
        std::vector<char*> blocks;
        // Blocks of the same size are likely to reuse freed memory. If s still pointed there, it
        // would now show X characters instead of its text.
        for (int i = 0; i < 8; ++i) {
            blocks.push_back(new char[text.size() + 1]);
            memset(blocks.back(), 'X', text.size());
            blocks.back()[text.size()] = '\0';
        }
        EXPECT_EQ(text.substr(static_cast<size_t>(c.offset)), str(s));
        for (char* block : blocks) {
            delete[] block;
        }
    }
}

TEST(String, ClearSetLengthFill) {
    String s("abcdef");
    const char* data = s.c_str();
    s.clear();
    EXPECT_EQ(0, s.length());
    EXPECT_EQ(data, s.c_str());  // a unique representation keeps its storage
    s.append("xy");
    EXPECT_EQ(data, s.c_str());
    // With a second owner, clear() may not empty the storage in place; it switches to the static
    // empty representation and leaves "xy" to the other string.
    String shared(s);
    s.clear();
    EXPECT_TRUE(isStaticEmpty(s));
    EXPECT_EQ("xy", str(shared));

    String t("abcdef");
    t.setLength(3);
    EXPECT_EQ("abc", str(t));
    t.setLength(0);
    EXPECT_EQ(0, t.length());
    // A negative length is a caller error and throws, unlike the constructor, which turns a
    // negative length into an empty string.
    expectOutOfRange([&] { t.setLength(-1); });

    String f;
    f.fill('x', 4);
    EXPECT_EQ("xxxx", str(f));
    f.fill('y', 0);
    EXPECT_EQ(0, f.length());
    expectOutOfRange([&] { f.fill('x', -1); });
}

TEST(String, GetBufferIsUniqueAndWritable) {
    String empty;
    // A writable buffer must never be the static empty one: a byte written there would appear in
    // every empty string of the program.
    char* buffer = empty.getBuffer();
    EXPECT_NE(util::g_emptyStringRep.m_data, buffer);
    buffer[0] = '\0';
    EXPECT_TRUE(isStaticEmpty(String()));

    String s;
    // The order matters: reserve room, take the buffer, write the bytes, then set the length.
    // Until setLength(5) the string does not count the bytes as its text.
    s.reserve(5);
    char* data = s.getBuffer();
    memcpy(data, "hello", 5);
    s.setLength(5);
    EXPECT_EQ("hello", str(s));
}

// --- appending and editing

TEST(String, Append) {
    String s;
    // Appending nothing, be it an empty string, null or "", must not allocate; the string keeps
    // the static empty representation.
    s.append(String());
    EXPECT_TRUE(isStaticEmpty(s));
    s.append(static_cast<const char*>(nullptr)).append("");
    EXPECT_TRUE(isStaticEmpty(s));
    s += "ab";
    s += String("cd");
    s += 'e';
    s.append("fgh", 2);
    EXPECT_EQ("abcdefg", str(s));
    // A NUL appended as a character counts as content, so the length grows from 7 to 8. The next
    // call cuts it off again.
    s.append('\0');
    EXPECT_EQ(8, s.length());
    s.setLength(7);
    // Source and target are the same string, so growing the storage must not lose the 7 bytes
    // being appended.
    s.append(s);
    EXPECT_EQ("abcdefgabcdefg", str(s));
    // The text now has 14 bytes, so offset 12 points at the final "fg". The source pointer goes
    // stale if the storage is reallocated before the copy.
    s.append(s.c_str() + 12);  // bytes of the string itself
    EXPECT_EQ("abcdefgabcdefgfg", str(s));
    EXPECT_EQ("ab-cd", str(String("ab") + "-" + String("cd")));
    EXPECT_EQ("x-y", str("x" + String("-y")));
}

TEST(String, Insert) {
    struct Case {
        const char* text;
        int pos;
        const char* inserted;
        const char* expected;
    };
    // Positions 0 to length are valid, and position 3 of "abc" appends. Outside that range, as
    // with 4 or -1, the call changes nothing and does not throw.
    const Case cases[] = {
        {"abc", 0, "X", "Xabc"}, {"abc", 1, "XY", "aXYbc"}, {"abc", 3, "X", "abcX"}, {"abc", 4, "X", "abc"},
        {"abc", -1, "X", "abc"}, {"abc", 1, "", "abc"},     {"", 0, "X", "X"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        s.insert(c.pos, String(c.inserted));
        EXPECT_EQ(c.expected, str(s)) << c.text << " at " << c.pos;
    }
    String self("ab");
    // The inserted text is the string itself: "a" + "ab" + "b" gives "aabb". Shifting the tail
    // before the source is secured would insert altered bytes.
    self.insert(1, self);
    EXPECT_EQ("aabb", str(self));
}

TEST(String, ReplaceCharacterStopsAtNul) {
    String s("a.b\0.c", 6);
    // Only the dot before the NUL is replaced; the one after it stays, although the length covers
    // all 6 bytes.
    s.replace('.', '/');
    EXPECT_EQ(std::string("a/b\0.c", 6), str(s));
}

TEST(String, ReplaceAll) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
    };
    // Matches are taken from left to right without overlap, so "aaa" with "aa" to "b" gives "ba".
    // Inserted text is not searched again, which is why "a" to "ba" ends. An empty search text
    // changes nothing.
    const Case cases[] = {
        {"aa", "a", "ba", "baba"},
        {"abab", "ab", "x", "xx"},
        {"aaa", "aa", "b", "ba"},
        {"hello", "l", "", "heo"},
        {"aa", "a", "", ""},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},
        {"", "a", "b", ""},
        {"a.b.c", ".", "::", "a::b::c"},
        {"xabcx", "abc", "abcabc", "xabcabcx"},
        {"path/to/file", "/", "\\", "path\\to\\file"},
    };
    for (const Case& c : cases) {
        String s(c.text);
        s.replaceAll(c.search, c.replacement);
        EXPECT_EQ(c.expected, str(s)) << c.text << " / " << c.search;
        // The same row runs through replace() with two strings, which must agree with
        // replaceAll().
        String t(c.text);
        t.replace(String(c.search), String(c.replacement));
        EXPECT_EQ(c.expected, str(t));
    }
    String self("abab");
    // All three roles are played by one string, so neither search text nor replacement may be read
    // after the target has been altered.
    self.replaceAll(self, self);
    EXPECT_EQ("abab", str(self));

    // A search text with an embedded NUL replaces only where all of its bytes are present.
    const String nulSearch("a\0b", 3);
    struct NulCase {
        std::string text;
        const char* replacement;
        std::string expected;
    };
    // In the first two rows the text ends in "a" followed by its terminator, which looks like the
    // first two bytes of the search text. A comparison that stopped at the NUL would wrongly match
    // there.
    const NulCase nulCases[] = {
        {"xa", "yyyy", "xa"},
        {"xa", "", "xa"},
        {std::string("a\0bxa\0b", 7), "-", "-x-"},
        {std::string("xxa\0b", 5), "long replacement", "xxlong replacement"},
    };
    for (const NulCase& c : nulCases) {
        String s(c.text.data(), static_cast<int>(c.text.size()));
        s.replaceAll(nulSearch, c.replacement);
        EXPECT_EQ(c.expected, str(s));
    }
}

TEST(String, CaseAndTrim) {
    // Only ASCII letters change case; the byte 0xC4 must come through both conversions as it is.
    String s("MiXeD 123 \xC4");
    s.toLowerCase();
    EXPECT_EQ("mixed 123 \xC4", str(s));
    s.toUpperCase();
    EXPECT_EQ("MIXED 123 \xC4", str(s));

    struct Case {
        const char* text;
        const char* expected;
    };
    // Trimming removes spaces, tabs and line ends from both ends and keeps inner blanks. The byte
    // 0xA0 does not count as blank, and a text of blanks alone becomes empty.
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\t\r\n x\n", "x"}, {"   ", ""},
        {"", ""},           {"abc", "abc"},      {"\xA0x\xA0", "\xA0x\xA0"},
    };
    for (const Case& c : cases) {
        String t(c.text);
        t.trim();
        EXPECT_EQ(c.expected, str(t)) << "'" << c.text << "'";
    }
}

TEST(String, FormatLengthsAroundTheFirstBuffer) {
    // The lengths step over the point where the result stops fitting the first buffer, where a
    // miscounted terminator would cut off or add a character.
    for (int n : {0, 1, 512, 513, 514, 515, 10000}) {
        std::string expected(static_cast<size_t>(n), 'q');
        String s("old");
        s.format("%s", expected.c_str());
        EXPECT_EQ(n, s.length()) << n;
        EXPECT_EQ(expected, str(s)) << n;
        String padded;
        // The width comes from an argument. The number 5 needs one character by itself, so widths
        // 0 and 1 both give length 1.
        padded.format("%*d", n, 5);
        EXPECT_EQ(n > 1 ? n : 1, padded.length()) << n;
    }
}

TEST(String, FormatLongLongExtremes) {
    String s;
    s.format("%lld %llu %s", static_cast<long long>(INT64_MIN), static_cast<unsigned long long>(UINT64_MAX),
             "end");
    EXPECT_EQ("-9223372036854775808 18446744073709551615 end", str(s));
    s.format("%d|%5.2f|%x|%c|%%", -1, 3.14159, 255u, 'z');
    EXPECT_EQ("-1| 3.14|ff|z|%", str(s));
}

TEST(String, FormatMayReadItsOwnText) {
    std::string longText(600, 'L');
    for (const std::string& text : {std::string("short"), longText}) {
        String s(text.c_str());
        String copy(s);
        // The arguments point into the text being replaced, so the result must be complete before
        // the old text is given up. The long row yields 2 * 600 + 3 = 1203 characters, well beyond
        // the lengths around 512 tested above.
        s.format("[%s|%s]", s.c_str(), s.c_str());
        EXPECT_EQ("[" + text + "|" + text + "]", str(s));
        EXPECT_EQ(text, str(copy));
    }
}

TEST(String, AppendHex) {
    const unsigned char bytes[] = {0x00, 0x0a, 0xff, 0x64};
    String s("id=");
    // The separator goes between the bytes only, neither after "id=" nor at the end. Hex output
    // has two digits per byte; the decimal form below is not padded.
    s.appendHex(bytes, 4, true, ":");
    EXPECT_EQ("id=00:0a:ff:64", str(s));
    String d;
    d.appendHex(bytes, 4, false, " ");
    EXPECT_EQ("00 10 255 100", str(d));
    String none("x");
    none.appendHex(bytes, 0, true, ":");
    // Null data is ignored even with a positive count, so the text stays "x".
    none.appendHex(nullptr, 3, true, ":");
    EXPECT_EQ("x", str(none));
    String self("AB");
    // Reads the string's own bytes while appending to it: 'A' is 0x41 and 'B' is 0x42, hence
    // "4142" behind the original text.
    self.appendHex(self.c_str(), 2, true, "");
    EXPECT_EQ("AB4142", str(self));
}

// --- access, comparison and search

TEST(String, CharAtChecksIndex) {
    String s("abc");
    EXPECT_EQ('a', s.charAt(0));
    EXPECT_EQ('c', s[2]);
    expectOutOfRange([&] { s.charAt(-1); });
    // Index 3 would reach the terminator, which exists in memory but is not a valid character
    // position.
    expectOutOfRange([&] { s.charAt(3); });
    expectOutOfRange([&] { String().charAt(0); });
}

TEST(String, EqualityIsByteExact) {
    struct Case {
        String a;
        const char* b;
        bool equal;
        bool equalIgnoringCase;
    };
    // Equality compares bytes and length. "file2" and "file02" differ although they hold the same
    // number, and "a" differs from a text that goes on after a NUL.
    const Case cases[] = {
        {"abc", "abc", true, true},
        {"a b", "ab ", false, false},
        {"abc", "abcd", false, false},
        {"ABC", "abc", false, true},
        {"", "", true, true},
        {"x01", "x1", false, false},
        {"file2", "file02", false, false},
        {String("a\0b", 3), "a", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, c.a.equals(c.b)) << str(c.a) << " vs " << c.b;
        EXPECT_EQ(c.equal, c.a.equals(String(c.b)));
        EXPECT_EQ(c.equal, c.a == c.b);
        // Needs the operator with the C string on the left, a separate overload from the one
        // above.
        EXPECT_EQ(c.equal, c.b == c.a);
        EXPECT_EQ(!c.equal, c.a != String(c.b));
        EXPECT_EQ(c.equalIgnoringCase, c.a.equalsIgnoreCase(c.b)) << str(c.a) << " vs " << c.b;
        EXPECT_EQ(c.equalIgnoringCase, c.a.equalsIgnoreCase(String(c.b)));
        // Equal strings must have equal hashes, or lookups in a hash table would miss them.
        if (c.equal) {
            EXPECT_EQ(c.a.hashCode(), String(c.b).hashCode());
        }
    }
    // Null is not the empty text: comparing with it gives false and does not crash.
    EXPECT_FALSE(String("").equals(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(String("").equalsIgnoreCase(static_cast<const char*>(nullptr)));
}

TEST(String, CompareToIsNatural) {
    // Runs of digits compare by value, so 2 comes before 10, although a byte comparison would put
    // '1' before '2'. Do not use this order to test equality; equals() is the byte-exact one.
    EXPECT_LT(String("file2").compareTo("file10"), 0);
    EXPECT_GT(String("file10").compareTo("file2"), 0);
    EXPECT_EQ(0, String("abc").compareTo("abc"));
    EXPECT_LT(String("abc").compareTo("abd"), 0);
    EXPECT_EQ(0, String("ABC").compareToIgnoreCase("abc"));
    EXPECT_LT(String("File2").compareToIgnoreCase("file10"), 0);
}

TEST(String, StartsEndsRegion) {
    String s("prefix-body-suffix");
    EXPECT_TRUE(s.startsWith("prefix"));
    EXPECT_TRUE(s.startsWith(String("body"), 7));
    // The text has 18 characters. An empty prefix fits at offset 18, exactly at the end, but no
    // longer at 19.
    EXPECT_TRUE(s.startsWith("", 18));
    EXPECT_FALSE(s.startsWith("", 19));
    // Only 6 characters are left from offset 12, one fewer than the 7 asked for.
    EXPECT_FALSE(s.startsWith("suffixx", 12));
    EXPECT_FALSE(s.startsWith("x", -1));
    EXPECT_FALSE(s.startsWith(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(s.startsWith("Prefix"));

    EXPECT_TRUE(s.endsWith(String("suffix")));
    EXPECT_TRUE(s.endsWith(""));
    EXPECT_TRUE(s.endsWith(s));
    EXPECT_FALSE(s.endsWith(String("x") + s));
    EXPECT_FALSE(String("file2").endsWith("02"));  // byte exact, not natural
    EXPECT_FALSE(String("a b").endsWith("ab "));
    EXPECT_FALSE(s.endsWith(static_cast<const char*>(nullptr)));

    // The first 4 characters, "pref", agree; the fifth is 'i' here and 'a' there. A count of 0 is
    // true, while a negative count or one beyond the given text is false.
    EXPECT_TRUE(s.regionEquals("prefab", 4));
    EXPECT_FALSE(s.regionEquals("prefab", 5));
    EXPECT_TRUE(s.regionEquals("p", 0));
    EXPECT_FALSE(s.regionEquals("pre", 4));
    EXPECT_FALSE(s.regionEquals("pre", -1));
}

TEST(String, IndexOf) {
    struct Case {
        const char* text;
        const char* search;
        int from;
        int expected;
    };
    // The start offset must lie inside the text: 6 in "abcabc" finds nothing. An empty search text
    // is found at the start offset, as in 1 for "abc", but not in an empty text. "aXbYbc" has a
    // false start at 2 before the match at 4.
    const Case cases[] = {
        {"", "a", 0, -1},        {"", "", 0, -1},         {"abcabc", "bc", 0, 1},   {"abcabc", "bc", 2, 4},
        {"abcabc", "bc", 5, -1}, {"abcabc", "bc", 6, -1}, {"abcabc", "bc", -1, -1}, {"abc", "", 1, 1},
        {"abc", "abcd", 0, -1},  {"aXbYbc", "bc", 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, String(c.text).indexOf(String(c.search), c.from)) << c.text << " " << c.search;
    }
    String s("abca");
    EXPECT_EQ(0, s.indexOf('a'));
    EXPECT_EQ(-1, s.indexOf('z'));
    EXPECT_EQ(3, s.indexOf('a', 1));
    EXPECT_EQ(-1, String("abc").indexOf('c', 3));
    EXPECT_EQ(-1, s.indexOf('a', -1));
    // A NUL inside the counted bytes is found, while the terminator behind "ab" is not part of the
    // search.
    EXPECT_EQ(1, String("a\0b", 3).indexOf('\0'));
    EXPECT_EQ(-1, String("ab").indexOf('\0'));
    EXPECT_EQ(2, String::indexOfIgnoreCase("xxABC", "abc"));
    // From offset 3 only "BC" is left, so the match at 2 is out of reach.
    EXPECT_EQ(-1, String::indexOfIgnoreCase("xxABC", "abc", 3));
}

TEST(String, LastIndexOf) {
    String aa("aa");
    // For a character, the offset is an exclusive upper limit: 0 leaves nothing to search and 1
    // looks at index 0 alone. An offset equal to the length, here 2, is refused and gives -1.
    EXPECT_EQ(-1, aa.lastIndexOf('a', 0));
    EXPECT_EQ(0, aa.lastIndexOf('a', 1));
    EXPECT_EQ(-1, aa.lastIndexOf('a', 2));
    EXPECT_EQ(1, aa.lastIndexOf('a'));
    EXPECT_EQ(-1, aa.lastIndexOf('b'));
    EXPECT_EQ(4, String("/a/b/c").lastIndexOf('/'));

    struct Case {
        const char* text;
        const char* search;
        int from;  // -2: use the overload without from
        int expected;
    };
    // For a text, the offset is the last position where a match may begin, so 3 in "abcabc" finds
    // the match at 3 and 2 falls back to the one at 0. An offset of 6, the length, gives -1, and
    // so does an empty search text.
    const Case cases[] = {
        {"abcabc", "abc", -2, 3}, {"abcabc", "abc", 2, 0},   {"abcabc", "abc", 3, 3}, {"abcabc", "abc", 5, 3},
        {"abcabc", "abc", 6, -1}, {"abcabc", "abc", -1, -1}, {"abcabc", "", 2, -1},   {"ab", "abc", -2, -1},
        {"abc", "abc", -2, 0},    {"", "a", -2, -1},
    };
    for (const Case& c : cases) {
        String s(c.text);
        int got = c.from == -2 ? s.lastIndexOf(String(c.search)) : s.lastIndexOf(String(c.search), c.from);
        EXPECT_EQ(c.expected, got) << c.text << " " << c.search << " " << c.from;
    }
}

TEST(String, Substring) {
    struct Case {
        int begin;
        int end;               // -2: the overload without end
        const char* expected;  // null: throws
    };
    // The rule is 0 <= begin <= end <= length. Both ends may equal the length, which gives an
    // empty result, so 3 is legal for "abc" and 4 throws. An explicit end of -1 throws too and
    // does not mean the end of the text.
    const Case cases[] = {
        {0, 3, "abc"},   {1, 2, "b"},      {2, 2, ""},       {3, -2, ""},
        {0, -2, "abc"},  {4, -2, nullptr}, {-1, 2, nullptr}, {2, 1, nullptr},
        {0, 4, nullptr}, {1, -1, nullptr}, {3, 3, ""},
    };
    String s("abc");
    for (const Case& c : cases) {
        auto call = [&] { return c.end == -2 ? s.substring(c.begin) : s.substring(c.begin, c.end); };
        if (c.expected == nullptr) {
            expectOutOfRange(call);
        } else {
            String sub = call();
            EXPECT_EQ(c.expected, str(sub)) << c.begin << ".." << c.end;
            // An empty result must use the static representation instead of allocating one.
            if (sub.length() == 0) {
                EXPECT_TRUE(isStaticEmpty(sub));
            }
        }
    }
    EXPECT_EQ(std::string("\0b", 2), str(String("a\0b", 3).substring(1)));
}

TEST(String, HashCode) {
    EXPECT_EQ(0, String().hashCode());
    // Each step multiplies by 31 and adds the next byte: 97 * 961 + 98 * 31 + 99 = 96354.
    EXPECT_EQ(96354, String("abc").hashCode());
    // Bytes enter the hash as signed values, so 0xFF adds -1 and not 255.
    EXPECT_EQ(-1, String("\xFF").hashCode());
    // 31-based hash with 32-bit wrap-around, as Java's String.hashCode
    EXPECT_EQ(1302335171, String("the quick brown fox").hashCode());
}

TEST(String, MatchesWildcard) {
    struct Case {
        const char* text;
        const char* pattern;
        bool ignoreCase;
        bool contains;
        bool expected;
    };
    // A '*' takes any run of characters including none, a '?' exactly one. Several rows need a
    // second try: for "abcbc" and "*bc", the first "bc" at 1 leaves text over, so the star must
    // grow until the one at 3 fits. Ignoring case folds ASCII letters only, so 0xC4 and 0xE4 stay
    // different.
    const Case cases[] = {
        {"abbc", "a*c", false, false, true},
        {"ac", "a*c", false, false, true},
        {"abd", "a*c", false, false, false},
        {"abc", "B", true, true, true},
        {"abc", "B", false, true, false},
        {"abc", "b", false, false, false},
        {"ab", "??", false, false, true},
        {"a", "??", false, false, false},
        {"abc", "??", false, false, false},
        {"", "", false, false, true},
        {"a", "", false, false, false},
        {"", "*", false, false, true},
        {"", "?", false, false, false},
        {"aXbYbc", "a*b*c", false, false, true},
        {"aXbYbd", "a*b*c", false, false, false},
        {"abcbcx", "*bc", false, false, false},
        {"abcbc", "*bc", false, false, true},
        {"mississippi", "m*iss*ppi", false, false, true},
        {"mississippi", "m*i?s*pi", false, false, true},
        {"mississippi", "m*x*", false, false, false},
        {"aaa", "a*a*a*a", false, false, false},
        {"aaaa", "a*a*a*a", false, false, true},
        {"Hello.World", "hello.*", true, false, true},
        {"Hello.World", "hello.*", false, false, false},
        {"com.example.Foo", "*.Foo", false, false, true},
        {"com.example.Foo", "example", false, true, true},
        {"abc", "**", false, false, true},
        {"abc", "a**c", false, false, true},
        {"abc", "*?*?*?*", false, false, true},
        {"ab", "*?*?*?*", false, false, false},
        {"\xC4x", "\xE4X", true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, String(c.text).matchesWildcard(c.pattern, c.ignoreCase, c.contains))
            << "'" << c.text << "' ~ '" << c.pattern << "' ignoreCase=" << c.ignoreCase
            << " contains=" << c.contains;
    }
}

// Contains mode implies a '*' at both ends without copying the pattern: over every pair of a set of texts and
// patterns it must agree with the plain match of the wrapped pattern, also on byte ranges cut from longer
// buffers.
TEST(String, MatchesWildcardContainsAgreesWithWrappedPattern) {
    const char* texts[] = {"", "a", "ab", "abc", "abcabc", "mississippi", "java -jar app.jar", "a) b", "aaa"};
    const char* patterns[] = {"",   "*",   "?",   "a",    "c",         "bc",    "b?a", "a*c",  "*a", "a*",
                              "??", "s*s", "iss", "-jar", "java -jar", "j*r a", "x",   "aaaa", "a?a"};
    for (const char* text : texts) {
        for (const char* pattern : patterns) {
            const std::string wrapped = std::string("*") + pattern + "*";
            const bool expected = String(text).matchesWildcard(String(wrapped.c_str()), false, false);
            EXPECT_EQ(expected, String(text).matchesWildcard(String(pattern), false, true))
                << "'" << text << "' ~ '" << pattern << "'";
            // The padding puts other bytes right behind the range. Code that ran on to the NUL
            // instead of obeying the given lengths would read "#tail" and give another answer.
            const std::string paddedText = std::string(text) + "#tail";
            const std::string paddedPattern = std::string(pattern) + "#tail";
            EXPECT_EQ(expected, String::matchesWildcard(paddedText.c_str(), static_cast<int>(strlen(text)),
                                                        paddedPattern.c_str(),
                                                        static_cast<int>(strlen(pattern)), false, true))
                << "'" << text << "' ~ '" << pattern << "' as ranges";
        }
    }
    // A null text counts as empty, which a lone star matches. Its length is not trusted: with a
    // claimed 5 bytes, "?" still finds no character.
    EXPECT_TRUE(String::matchesWildcard(nullptr, 0, "*", 1, false, false));
    EXPECT_FALSE(String::matchesWildcard(nullptr, 5, "?", 1, false, true));
}

// --- numbers

TEST(String, ParseDigitsTakesOnlyWholeDecimalFieldsUpToInt32Max) {
    const struct {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0", true, 0},           {"42", true, 42},
        {"007", true, 7},         {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0}, {"99999999999", false, 0},
        {"", false, 0},           {"-1", false, 0},
        {"+1", false, 0},         {" 1", false, 0},
        {"1 ", false, 0},         {"12a", false, 0},
        {"self", false, 0},
    };
    for (const auto& c : cases) {
        // The starting value must survive a refused parse, so callers can set a default
        // beforehand.
        int32_t value = -5;
        EXPECT_EQ(c.ok, String::parseDigits(c.text, c.text + strlen(c.text), value)) << c.text;
        EXPECT_EQ(c.ok ? c.value : -5, value) << c.text;
    }
    int32_t value = -5;
    // A null range is treated like an empty field and refused.
    EXPECT_FALSE(String::parseDigits(nullptr, nullptr, value));
    const char* digits = "123456";
    // The field ends at the given pointer and not at a NUL: characters 1 and 2 of the text are
    // "23".
    EXPECT_TRUE(String::parseDigits(digits + 1, digits + 3, value));  // a field inside a longer text
    EXPECT_EQ(23, value);
}

TEST(String, ParseInt) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Leading blanks and one sign are accepted, and parsing stops at the first character that is
    // not a digit, so "12abc" gives 12 and "0x10" gives 0. At least one digit is required. Values
    // outside the int range are refused and not clamped.
    const Case cases[] = {
        {"12abc", true, 12},
        {"  42", true, 42},
        {"-7", true, -7},
        {"+8", true, 8},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"0x10", true, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so both a missed write and an unwanted one are noticed.
        int value = -12345;
        EXPECT_EQ(c.ok, String::parseInt(c.text, value)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.ok ? c.value : -12345, value) << (c.text ? c.text : "null");
    }
}

TEST(String, ParseLongLong) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    };
    // The limits themselves are accepted and the next value on either side is refused, with the
    // same rules for blanks and trailing text as parseInt().
    const Case cases[] = {
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {" 12abc", true, 12},
        {"x", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        long long value = -1;
        EXPECT_EQ(c.ok, String::parseLongLong(c.text, value)) << (c.text ? c.text : "null");
        EXPECT_EQ(c.ok ? c.value : -1, value);
    }
}

TEST(String, ParseHexAndOctal) {
    struct Case {
        const char* text;
        int base;
        bool ok;
        unsigned value;
    };
    // A prefix of valid digits is enough: "12g" gives 0x12. Hex "100000000" and octal
    // "40000000000" both stand for 2 to the power of 32, one more than 32 bits can hold, and are
    // refused. A minus sign is refused as well.
    const Case cases[] = {
        {"ff", 16, true, 255u},       {"0x1F", 16, true, 31u},       {" FFFFFFFF", 16, true, 0xFFFFFFFFu},
        {"100000000", 16, false, 0u}, {"-1", 16, false, 0u},         {"zz", 16, false, 0u},
        {"12g", 16, true, 0x12u},     {"17", 8, true, 15u},          {"8", 8, false, 0u},
        {"777x", 8, true, 0777u},     {"40000000000", 8, false, 0u}, {nullptr, 16, false, 0u},
        {nullptr, 8, false, 0u},
    };
    for (const Case& c : cases) {
        unsigned value = 4711;
        bool ok = c.base == 16 ? String::parseHex(c.text, value) : String::parseOctal(c.text, value);
        EXPECT_EQ(c.ok, ok) << (c.text ? c.text : "null") << " base " << c.base;
        EXPECT_EQ(c.ok ? c.value : 4711u, value);
    }
}

TEST(String, ParseBool) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    // Only the two words count, in any case. Numbers, other words and a trailing blank are
    // refused.
    const Case cases[] = {{"true", true, true},    {"TRUE", true, true},   {"False", true, false},
                          {"yes", false, false},   {"1", false, false},    {"", false, false},
                          {"true ", false, false}, {nullptr, false, false}};
    for (const Case& c : cases) {
        // A bool has no spare value to mark it as untouched, so each row runs from both starting
        // values; a refused parse must keep either one.
        for (bool start : {false, true}) {
            bool value = start;
            EXPECT_EQ(c.ok, String::parseBool(c.text, value)) << (c.text ? c.text : "null");
            EXPECT_EQ(c.ok ? c.value : start, value);
        }
    }
}

TEST(String, ValueOf) {
    EXPECT_EQ("-2147483648", str(String::valueOf(INT_MIN)));
    EXPECT_EQ("0", str(String::valueOf(0)));
    EXPECT_EQ("-9223372036854775808", str(String::valueOf(static_cast<long long>(INT64_MIN))));
    EXPECT_EQ("18446744073709551615", str(String::valueOf(static_cast<unsigned long long>(UINT64_MAX))));
    // The largest unsigned value would print as -1 if it were passed on as a signed int.
    EXPECT_EQ("4294967295", str(String::valueOf(4294967295u)));
    // The fixed-width types stand for different basic types on different platforms, so these calls
    // also check that the overloads resolve without ambiguity.
    EXPECT_EQ("-5", str(String::valueOf(static_cast<int64_t>(-5))));
    EXPECT_EQ("5", str(String::valueOf(static_cast<uint64_t>(5))));
}

TEST(String, EbcdicToAscii) {
    struct Case {
        std::string ebcdic;
        std::string ascii;
        bool plain;
    };
    // The last column is the return value: true if no converted byte has bit 7 set. Conversion
    // replaces each byte in place and keeps the length, so a NUL is converted like any other byte.
    const Case cases[] = {
        {"\xC8\x85\x93\x93\x96\x40\xE6\x96\x99\x93\x84", "Hello World", true},
        {"\xF0\xF9\x4B\x6B\x7A", "09.,:", true},
        {"\x15\x25", "\n\n", true},     // both line ends
        {"\x41", "\xA0", false},        // bit 7 set
        {"\x5A\x4F\x4A", "!!!", true},  // several codes give "!"
        {std::string("\x00\x05\x07", 3), std::string("\x00\x09\x7f", 3), true},
        {"\xAD\xBD\xBA\xBB\xC0\xD0\xE0\xA1", "[]\xE2\xE3{}\\~", false},
        {"\xFF\x04", "\xFF\x9C", false},
    };
    for (const Case& c : cases) {
        std::string bytes = c.ebcdic;
        EXPECT_EQ(c.plain, String::ebcdicToAscii(&bytes[0], static_cast<long long>(bytes.size())));
        EXPECT_EQ(c.ascii, bytes);
    }
    char untouched[] = "\xC1";
    // With no length, a negative one or no data there is nothing to convert, which counts as
    // plain. The byte 0xC1 must stay; a conversion would turn it into 'A'.
    EXPECT_TRUE(String::ebcdicToAscii(untouched, 0));
    EXPECT_TRUE(String::ebcdicToAscii(untouched, -5));
    EXPECT_TRUE(String::ebcdicToAscii(nullptr, 5));
    EXPECT_STREQ("\xC1", untouched);
    // Every code converts to the table's byte; spot checks of the rows
    const unsigned char codes[] = {0x00, 0x2F, 0x5F, 0x6D, 0x79, 0x7C, 0x81, 0xA9, 0xC1, 0xD9, 0xE2, 0xF9};
    const char expected[] = {'\x00', '\x07', '^', '_', '`', '@', 'a', 'z', 'A', 'R', 'S', '9'};
    for (size_t i = 0; i < sizeof(codes); ++i) {
        char b = static_cast<char>(codes[i]);
        String::ebcdicToAscii(&b, 1);
        EXPECT_EQ(expected[i], b) << std::hex << static_cast<int>(codes[i]);
    }
}

// --- splitting and joining

namespace {

std::vector<std::string> items(const util::ArrayList<String>& list) {
    std::vector<std::string> out;
    for (const String& s : list) {
        out.push_back(str(s));
    }
    return out;
}

using Items = std::vector<std::string>;

}  // namespace

TEST(String, SplitAtCharacter) {
    struct Case {
        const char* text;
        char sep;
        bool trim;
        Items expected;
    };
    // The number of fields is one more than the number of separators, so "a,,b," gives four and an
    // empty text gives one empty field. Trimming applies to each field after the split.
    const Case cases[] = {
        {"a,,b,", ',', false, {"a", "", "b", ""}},
        {"", ',', false, {""}},
        {"abc", ',', false, {"abc"}},
        {" a , b ", ',', true, {"a", "b"}},
        {" a , b ", ',', false, {" a ", " b "}},
        {",", ',', false, {"", ""}},
        {"k=v=w", '=', false, {"k", "v", "w"}},
    };
    for (const Case& c : cases) {
        util::ArrayList<String> out;
        // An entry left from earlier use; split() must clear the list before filling it.
        out.add("stale");
        String(c.text).split(c.sep, c.trim, out);
        EXPECT_EQ(c.expected, items(out)) << "'" << c.text << "'";
    }
    util::ArrayList<String> out;
    // The text is cut by its length, so the NUL stays inside the first field.
    String(std::string("a\0b,c", 5).c_str(), 5).split(',', false, out);
    EXPECT_EQ(Items({std::string("a\0b", 3), "c"}), items(out));
}

TEST(String, SplitAtAnyOfSeparators) {
    struct Case {
        const char* text;
        const char* seps;
        bool trim;
        Items expected;
    };
    // Any character of the set ends a field, and two in a row enclose an empty one. With a null or
    // empty set the whole text is one field, which is still trimmed if asked.
    const Case cases[] = {
        {"a b\tc\nd", " \t\n", false, {"a", "b", "c", "d"}},
        {"a;b,c", ",;", false, {"a", "b", "c"}},
        {"a;;b", ";,", false, {"a", "", "b"}},
        {" a b ", nullptr, false, {" a b "}},
        {" a b ", "", true, {"a b"}},
        {"", " ,", false, {""}},
        {"x,y; z", ",;", true, {"x", "y", "z"}},
    };
    for (const Case& c : cases) {
        util::ArrayList<String> out;
        String text(c.text);
        text.split(c.seps, c.trim, out);
        EXPECT_EQ(c.expected, items(out)) << "'" << c.text << "'";
        EXPECT_EQ(c.text, str(text));  // the string itself is untouched
    }
}

TEST(String, SplitIntoListHoldingTheText) {
    util::ArrayList<String> out;
    out.add("a,b");
    // The string being split is an entry of the list that receives the result. Clearing the list
    // destroys that entry, so split() must hold on to the text until it is done.
    out.get(0).split(',', false, out);
    EXPECT_EQ(Items({"a", "b"}), items(out));
}

TEST(String, Join) {
    util::ArrayList<String> list;
    EXPECT_EQ("", str(String::join(',', list, false)));
    list.add("a");
    list.add("");
    list.add("b");
    list.add("");
    EXPECT_EQ("a,,b,", str(String::join(',', list, false)));
    // Skipping empty entries also skips their separators, otherwise the result would be "a,,b,".
    EXPECT_EQ("a,b", str(String::join(',', list, true)));
    EXPECT_EQ("a b", str(util::joinStrings(list, ' ', true)));
    util::ArrayList<String> empties;
    empties.add("");
    empties.add("");
    // Two empty entries still need one separator between them; with skipping on, nothing is left
    // at all.
    EXPECT_EQ(",", str(String::join(',', empties, false)));
    EXPECT_EQ("", str(String::join(',', empties, true)));

    util::ArrayList<String> back;
    // Splitting undoes joining only while empty entries are kept and no entry contains the
    // separator: "a,,b," gives back all four.
    String::join(',', list, false).split(',', false, back);
    EXPECT_EQ(items(list), items(back));
}
