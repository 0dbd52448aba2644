/*
 * Checks how CommandLine turns program arguments into the same named, typed values that a
 * configuration file yields. The parse helper puts a program name in front and feeds the elements
 * in, and storedValues then lists the outcome for comparison. Declared parameters, supplied
 * through NamedParameter, decide whether a value keeps the type of its section or gets type 5, and
 * they also provide the usage text. Values, the warning and declarations live in the CommandLine
 * object and carry over from one parse call to the next.
 */
#include "apputil/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"

namespace {

using apputil::CommandLine;
using apputil::ConfValue;

struct Stored {
    std::string name;
    std::string value;
    int32_t type;
};

bool operator==(const Stored& a, const Stored& b) {
    return a.name == b.name && a.value == b.value && a.type == b.type;
}

void PrintTo(const Stored& s, std::ostream* os) {
    *os << "{" << s.name << "=" << s.value << " type " << s.type << "}";
}

// The walk uses a position kept inside the CommandLine, so finish it before starting another on
// the same object.
std::vector<Stored> storedValues(CommandLine& line) {
    std::vector<Stored> result;
    for (ConfValue* value = line.first(); value != nullptr; value = line.next()) {
        result.push_back({value->getName().c_str(), value->getValue().c_str(), value->getType()});
    }
    return result;
}

// Takes the vector by copy because it is changed here. The parser does not store the first
// element, so without the inserted name the first real argument would be lost.
void parse(CommandLine& line, std::vector<const char*> elements) {
    elements.insert(elements.begin(), "program");
    EXPECT_TRUE(line.parse(static_cast<int>(elements.size()), elements.data()));
}

// A parameter whose answers are fixed by the test. The name may be a pattern: a trailing '*' or a
// part after ':' lets it cover more than one option.
class NamedParameter : public apputil::Parameter {
public:
    NamedParameter(const char* name, const char* usage, bool hidden)
        : m_name(name), m_usage(usage), m_hidden(hidden) {}
    util::String getName() const override { return m_name; }
    util::String getUsageLine() const override { return m_usage; }
    bool isHidden() const override { return m_hidden; }

private:
    util::String m_name;
    util::String m_usage;
    bool m_hidden;
};

// Nothing is declared, so a first value gets type 5 even after -vmargs. Repeating -x replaces the
// value and gives it the type of the section, here 1. Just one minus is removed, which is why
// --add-opens is stored as "-add-opens". In contrast to a configuration file, values are trimmed
// and unnamed ones repeat.
TEST(CommandLineTest, ParsesElementsWithoutParameters) {
    struct Case {
        const char* label;
        std::vector<const char*> elements;
        std::vector<Stored> expected;
    };
    const std::vector<Case> cases = {
        {"only the program name", {}, {}},
        {"lone options", {"-a", "-b"}, {{"a", "", 5}, {"b", "", 5}}},
        {"option with its value and an unnamed value", {"-a", "x", "y"}, {{"a", "x", 5}, {"", "y", 5}}},
        {"the later value wins and takes its section's type", {"-x=1", "-x=2"}, {{"x", "2", 1}}},
        {"add-opens repeats", {"--add-opens=a", "--add-opens=b"}, {{"-add-opens", "a", 5}, {"-add-opens", "b", 5}}},
        {"server and add-modules repeat", {"-server", "h1", "-server=h2", "--add-modules", "m1", "--add-modules=m2"},
         {{"server", "h1", 5}, {"server", "h2", 5}, {"-add-modules", "m1", 5}, {"-add-modules", "m2", 5}}},
        {"blanks are trimmed", {" - x ", "  v  "}, {{"x", "v", 5}}},
        {"values after -vmargs", {"-a=1", "-vmargs", "-Xmx1m", "v"}, {{"a", "1", 5}, {"Xmx1m", "v", 5}}},
        {"unnamed values repeat", {"u1", "u2"}, {{"", "u1", 5}, {"", "u2", 5}}},
        {"value text after the first '='", {"-a=b=c"}, {{"a", "b=c", 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandLine line;
        parse(line, c.elements);
        EXPECT_EQ(c.expected, storedValues(line));
    }
}

// Two parse calls on one object show that the second still sees the value 1 left by the first and
// can name both in its warning.
TEST(CommandLineTest, SecondValueWarnsWithBothValues) {
    CommandLine line;
    parse(line, {"-x=1"});
    EXPECT_TRUE(line.getWarning().isEmpty());
    parse(line, {"-x=2"});
    EXPECT_STREQ("Command line parameter -x specified twice, new value '2' overwrites '1'", line.getWarning().c_str());
    EXPECT_STREQ("2", line.getValueOrEmpty("x").getValue().c_str());
}

// -prefixed matches "pre*", and -opt:y matches "opt:x" by the part up to the colon, so both keep
// section type 1. -pr is shorter than the prefix and gets 5, as does -other. The second -exact
// comes after -vmargs, so its entry keeps its place in the list but changes to value 5 and type 2.
TEST(CommandLineTest, DeclaredParametersKeepTheSectionType) {
    CommandLine line;
    line.addParameter(new NamedParameter("exact", "  -exact  an exact option\n", false));
    line.addParameter(new NamedParameter("pre*", "  -pre*    a prefix option\n", false));
    line.addParameter(new NamedParameter("opt:x", "", true));
    parse(line, {"-exact=1", "-prefixed=2", "-opt:y=3", "-other=4", "-vmargs", "-exact=5", "-pr=6"});
    EXPECT_EQ((std::vector<Stored>{{"exact", "5", 2}, {"prefixed", "2", 1}, {"opt:y", "3", 1}, {"other", "4", 5},
                                   {"pr", "6", 5}}),
              storedValues(line));
    EXPECT_STREQ("-exact=5", line.getValue("exact")->toString().c_str());
    // The lookup wants the declared name itself, star included; it does not apply the pattern.
    EXPECT_NE(nullptr, line.findParameter("pre*"));
    EXPECT_EQ(nullptr, line.findParameter("pre"));
    // True needs a parameter that is declared and has an empty usage line; an unknown name gives
    // false.
    EXPECT_TRUE(line.isParameterWithoutUsage("opt:x"));
    EXPECT_FALSE(line.isParameterWithoutUsage("exact"));
    EXPECT_FALSE(line.isParameterWithoutUsage("missing"));

    EXPECT_STREQ("\nAvailable options:\n  -exact  an exact option\n  -pre*    a prefix option\n\n",
                 line.getUsage(false).c_str());
    // The hidden heading lists secret but not opt:x, which is hidden too but has no usage line to
    // show.
    line.addParameter(new NamedParameter("secret", "  -secret\n", true));
    EXPECT_STREQ("\nAvailable options:\n  -exact  an exact option\n  -pre*    a prefix option\n"
                 "\nHidden options:\n  -secret\n\n",
                 line.getUsage(true).c_str());
    line.clear();
    EXPECT_EQ(0, line.size());
    // clear drops the declarations along with the values, so parameters must be added again before
    // the object is reused.
    EXPECT_EQ(nullptr, line.findParameter("exact"));
}

// The blank element is empty after trimming and stops the parse with an exception. -a=1 was stored
// before it and stays, while -b=2 is never reached.
TEST(CommandLineTest, EmptyElementThrowsKeepingEarlierValues) {
    CommandLine line;
    const char* elements[] = {"program", "-a=1", "   ", "-b=2"};
    EXPECT_THROW(line.parse(4, elements), util::OutOfRangeException);
    EXPECT_EQ((std::vector<Stored>{{"a", "1", 5}}), storedValues(line));
}

}  // namespace
