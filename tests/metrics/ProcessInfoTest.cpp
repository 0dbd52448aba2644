/*
 * Pins down the process record's text form, its state names, and what clearing and copying do.
 * Most tests start from one filled sample record, change it and compare the printed text or single
 * fields. The expected strings fix exact spacing, so a change to the format has to be made here as
 * well.
 */
#include "metrics/ProcessInfo.h"

#include <gtest/gtest.h>

using util::ProcessInfo;
using util::ProcessState;
using util::String;

namespace {

// Returned by value, so each test can alter its record without affecting another.
ProcessInfo javaProcess() {
    ProcessInfo record(4711);
    record.m_name = "java";
    record.m_commandLine = "/usr/bin/java -jar app.jar";
    record.m_state = ProcessState::Sleeping;
    record.m_matchedPatterns.add("java");
    return record;
}

}  // namespace

TEST(ProcessInfo, NewAndClearedRecordsPrintTheirDefaults) {
    // The pid is right-aligned in eight columns: -1 gets six blanks in front. An empty pattern set
    // leaves the two blanks inside its brackets, and empty name and command line leave only their
    // separators.
    const char* expected = "{ [      -1], [  ], , Unknown,  }";
    EXPECT_STREQ(expected, ProcessInfo().toString().c_str());
    // Starts from a record with every field filled, so anything clear() misses shows up.
    ProcessInfo record = javaProcess();
    record.clear();
    EXPECT_EQ(-1, record.m_pid);
    EXPECT_TRUE(record.m_name.isEmpty());
    EXPECT_TRUE(record.m_commandLine.isEmpty());
    EXPECT_EQ(ProcessState::Unknown, record.m_state);
    EXPECT_STREQ(expected, record.toString().c_str());
}

TEST(ProcessInfo, TextFormListsPidPatternsNameStateAndCommandLine) {
    EXPECT_STREQ("{ [    4711], [ java ], java, Sleeping, /usr/bin/java -jar app.jar }",
                 javaProcess().toString().c_str());
    ProcessInfo wide = javaProcess();
    // Nine digits exceed the eight-column pad: the field widens and no digit is cut.
    wide.m_pid = 123456789;
    wide.m_matchedPatterns.add("app");
    // two patterns in the set's order: "java" and "app" hash to different buckets
    util::Set<String> order;
    // Same insertion order as in the record, so iterating this set gives the order expected in the
    // printed text.
    order.add("java");
    order.add("app");
    String expectedPatterns("[ ");
    bool first = true;
    for (const String& pattern : order) {
        expectedPatterns += first ? "" : ", ";
        expectedPatterns += pattern;
        first = false;
    }
    expectedPatterns += " ]";
    const String expected =
        String("{ [123456789], ") + expectedPatterns + ", java, Sleeping, /usr/bin/java -jar app.jar }";
    EXPECT_STREQ(expected.c_str(), wide.toString().c_str());
}

TEST(ProcessInfo, StateTexts) {
    // States are plain integers, so values outside 0 to 7 can occur; they print as the type name
    // with the number.
    const struct {
        int32_t state;
        const char* text;
    } cases[] = {
        {0, "Unknown"},
        {1, "Idle"},
        {2, "Running"},
        {3, "Sleeping"},
        {4, "Wait"},
        {5, "Stopped"},
        {6, "Zombied"},
        {7, "Terminated"},
        {8, "util::ProcessState::Enum(8)"},
        {9, "util::ProcessState::Enum(9)"},
        {-1, "util::ProcessState::Enum(-1)"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, ProcessState::toString(c.state).c_str()) << c.state;
    }
    ProcessInfo record;
    record.m_state = 9;
    EXPECT_STREQ("{ [      -1], [  ], , util::ProcessState::Enum(9),  }", record.toString().c_str());
}

TEST(ProcessInfo, ClearReturnsAGrownPatternSetToSixteenBuckets) {
    ProcessInfo record(1);
    for (int i = 0; i < 20; ++i) {
        record.m_matchedPatterns.add(String::valueOf(i));
    }
    // Proves the set really grew; otherwise the check for 16 buckets after clear() would pass
    // without showing anything.
    ASSERT_EQ(32u, record.m_matchedPatterns.bucketCount());
    record.clear();
    EXPECT_EQ(0u, record.m_matchedPatterns.size());
    EXPECT_EQ(16u, record.m_matchedPatterns.bucketCount());
}

TEST(ProcessInfo, CopiesAreIndependent) {
    ProcessInfo original = javaProcess();
    ProcessInfo copy(original);
    copy.m_matchedPatterns.add("tomcat");
    copy.m_name = "other";
    copy.m_commandLine = "changed";
    // A pattern set shared with the copy would hold two entries here, java and tomcat.
    EXPECT_EQ(1u, original.m_matchedPatterns.size());
    EXPECT_STREQ("java", original.m_name.c_str());
    EXPECT_STREQ("/usr/bin/java -jar app.jar", original.m_commandLine.c_str());

    // Declared first and assigned afterwards, so the assignment operator runs and not the copy
    // constructor. This time the original is changed and the copy checked.
    ProcessInfo assigned;
    assigned = original;
    original.m_matchedPatterns.add("x");
    original.m_name = "y";
    EXPECT_EQ(1u, assigned.m_matchedPatterns.size());
    EXPECT_TRUE(assigned.m_matchedPatterns.contains("java"));
    EXPECT_STREQ("java", assigned.m_name.c_str());
    EXPECT_EQ(4711, assigned.m_pid);
    EXPECT_EQ(ProcessState::Sleeping, assigned.m_state);
}
