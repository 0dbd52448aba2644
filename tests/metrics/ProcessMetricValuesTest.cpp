/*
 * Checks two metrics computed from a table of process records: one keeps the records themselves,
 * the other counts them per matched pattern and per executable. The helpers build small tables by
 * hand, so no process scan takes part. The tests follow the life of a metric: in error when new,
 * valid after a calculation, in error again after a reset, and independent of its copies.
 */
#include <gtest/gtest.h>

#include "metrics/ProcessInfo.h"
#include "metrics/ProcessMetricCount.h"
#include "metrics/ProcessMetricInfo.h"

using util::ProcessInfo;
using util::ProcessMetricCount;
using util::ProcessMetricInfo;
using util::ProcessTable;
using util::String;

namespace {

// All records get the same name, so the tests tell them apart by pid and command line. The state
// stays as the constructor leaves it, which the text form shows as Unknown.
ProcessInfo record(int pid, const char* commandLine, std::initializer_list<const char*> patterns) {
    ProcessInfo info(pid);
    info.m_name = "n";
    info.m_commandLine = commandLine;
    for (const char* pattern : patterns) {
        info.m_matchedPatterns.add(pattern);
    }
    return info;
}

// Two records share pattern and executable and differ only in their arguments, the third stands
// apart, so one calculation must give java 2 and sh 1.
ProcessTable javaAndShell() {
    ProcessTable table;
    table.put(10, record(10, "/usr/bin/java -jar a.jar", {"java"}));
    table.put(11, record(11, "/usr/bin/java -jar b.jar", {"java"}));
    table.put(12, record(12, "/bin/sh", {"sh"}));
    return table;
}

// A missing key gives -1, so it cannot be mistaken for a key with a count of 0.
int countOf(const ProcessMetricCount::CountMap& map, const char* key) {
    const int* value = map.get(key);
    return value != nullptr ? *value : -1;
}

// Looks up the pattern first and the executable within it second; -1 means that either of them is
// missing.
int executableCountOf(const ProcessMetricCount& metric, const char* pattern, const char* executable) {
    const ProcessMetricCount::CountMap* inner = metric.getPatternProcessCounts().get(pattern);
    return inner != nullptr ? countOf(*inner, executable) : -1;
}

}  // namespace

TEST(ProcessMetricInfo, NewResetAndCalculatedStates) {
    ProcessMetricInfo metric;
    EXPECT_TRUE(metric.isError());
    EXPECT_STREQ("Process metric 'info' not supported!", metric.getError().c_str());
    EXPECT_STREQ("Process metric 'info' not supported!", metric.toString().c_str());
    EXPECT_EQ(0u, metric.getProcesses().size());

    // The false return goes together with a cleared error: an empty table is a valid result, not a
    // failure.
    EXPECT_FALSE(metric.calculate(ProcessTable()));
    EXPECT_FALSE(metric.isError());
    EXPECT_STREQ("{  }", metric.toString().c_str());

    EXPECT_FALSE(metric.calculate(javaAndShell()));
    EXPECT_EQ(3u, metric.getProcesses().size());
    metric.reset();
    EXPECT_TRUE(metric.isError());
    EXPECT_STREQ("Metric value not set!", metric.toString().c_str());
    EXPECT_EQ(0u, metric.getProcesses().size());
    // Not only the records but also the bucket array is back to its small size after a reset.
    EXPECT_EQ(16u, metric.getProcesses().bucketCount());
}

TEST(ProcessMetricInfo, TextFormIsTheMapOfRecords) {
    ProcessMetricInfo metric;
    ProcessTable table;
    table.put(4711, record(4711, "/usr/bin/java", {"java"}));
    metric.calculate(table);
    // The map key is printed plain, while the record pads its pid with blanks to eight characters,
    // here four blanks and four digits.
    EXPECT_STREQ("{ 4711: { [    4711], [ java ], n, Unknown, /usr/bin/java } }", metric.toString().c_str());
}

TEST(ProcessMetricInfo, SetErrorKeepsValuesAndEmptyTextClearsTheFlag) {
    ProcessMetricInfo metric;
    metric.calculate(javaAndShell());
    metric.setError("Failed to access procfs folder '/proc'");
    EXPECT_TRUE(metric.isError());
    // An error hides the records from the text form only; getProcesses() still gives all three.
    EXPECT_STREQ("Failed to access procfs folder '/proc'", metric.toString().c_str());
    EXPECT_EQ(3u, metric.getProcesses().size());
    metric.setError("");
    EXPECT_FALSE(metric.isError());
    EXPECT_EQ(3u, metric.getProcesses().size());
}

TEST(ProcessMetricInfo, CalculateCopiesAndCalculateFromTakesOver) {
    ProcessTable table = javaAndShell();
    ProcessMetricInfo copied;
    copied.calculate(table);
    // The source is changed after the calculation, so the old name in the metric shows that it
    // holds a record of its own.
    table.get(10)->m_name = "changed";
    EXPECT_STREQ("n", copied.getProcesses().get(10)->m_name.c_str());
    // Were the metric to empty its table before copying, all three records would be lost here.
    copied.calculate(copied.getProcesses());  // its own table: unchanged
    EXPECT_EQ(3u, copied.getProcesses().size());

    ProcessMetricInfo taken;
    taken.setError("old");
    EXPECT_FALSE(taken.calculateFrom(table));
    EXPECT_FALSE(taken.isError());
    EXPECT_EQ(3u, taken.getProcesses().size());
    // The record arrives with the name changed above, and the source ends up empty, so a caller
    // must not count on its table after calculateFrom().
    EXPECT_STREQ("changed", taken.getProcesses().get(10)->m_name.c_str());
    EXPECT_EQ(0u, table.size());
    EXPECT_EQ(16u, table.bucketCount());
}

TEST(ProcessMetricInfo, CopiesAreIndependent) {
    ProcessMetricInfo original;
    original.calculate(javaAndShell());
    ProcessMetricInfo copy(original);
    original.reset();
    EXPECT_EQ(3u, copy.getProcesses().size());
    EXPECT_FALSE(copy.isError());
    ProcessMetricInfo assigned;
    assigned = copy;
    // Setting the error on the source after the assignment must not reach the assigned metric.
    copy.setError("x");
    EXPECT_FALSE(assigned.isError());
}

TEST(ProcessMetricCount, CountsPerPatternAndExecutable) {
    ProcessMetricCount metric;
    EXPECT_TRUE(metric.isError());
    EXPECT_STREQ("Metric value not set!", metric.toString().c_str());

    EXPECT_FALSE(metric.calculate(javaAndShell()));
    EXPECT_FALSE(metric.isError());
    EXPECT_EQ(2, countOf(metric.getPatternCounts(), "java"));
    EXPECT_EQ(1, countOf(metric.getPatternCounts(), "sh"));
    // Pids 10 and 11 run the same executable with a.jar and b.jar; the arguments do not split the
    // count.
    EXPECT_EQ(2, executableCountOf(metric, "java", "/usr/bin/java"));
    EXPECT_EQ(1, executableCountOf(metric, "sh", "/bin/sh"));

    // a second calculation without reset doubles; after reset only the last table counts
    metric.calculate(javaAndShell());
    EXPECT_EQ(4, countOf(metric.getPatternCounts(), "java"));
    EXPECT_EQ(4, executableCountOf(metric, "java", "/usr/bin/java"));
    metric.reset();
    EXPECT_TRUE(metric.isError());
    // Both maps must be emptied, as calculate() adds to what is there: a leftover java count would
    // make the next result 4 instead of 2.
    EXPECT_EQ(0u, metric.getPatternCounts().size());
    EXPECT_EQ(0u, metric.getPatternProcessCounts().size());
    metric.calculate(javaAndShell());
    EXPECT_EQ(2, countOf(metric.getPatternCounts(), "java"));
}

TEST(ProcessMetricCount, TextForm) {
    ProcessMetricCount metric;
    metric.calculate(ProcessTable());
    EXPECT_STREQ("ProcessMetricCount: { PatternCounts : {  }, PatternProcessCounts : {  } }",
                 metric.toString().c_str());
    ProcessTable table;
    table.put(1, record(1, "/usr/bin/java -jar a.jar", {"java"}));
    table.put(2, record(2, "/usr/bin/java -cp b", {"java"}));
    metric.reset();
    metric.calculate(table);
    EXPECT_STREQ(
        "ProcessMetricCount: { PatternCounts : { java: 2 }, PatternProcessCounts : { java: { /usr/bin/java: "
        "2 } } }",
        metric.toString().c_str());
}

TEST(ProcessMetricCount, ExecutableIsTheFirstWordUnlessTheLineStartsWithABlank) {
    const struct {
        const char* commandLine;
        const char* executable;
    } cases[] = {
        {"/usr/bin/java -jar a.jar", "/usr/bin/java"}, {"/bin/sh", "/bin/sh"},
        {" leading blank", " leading blank"},          {"", ""},
        {"tab\tseparated words", "tab\tseparated"},
    };
    // The executable ends at the first blank unless that is the very first character:
    // "/usr/bin/java -jar a.jar" is cut at index 13, but " leading blank" has its blank at index 0
    // and stays whole. A tab does not end the word.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.executable, ProcessMetricCount::executableOf(c.commandLine).c_str()) << c.commandLine;
    }
    ProcessTable table;
    table.put(1, record(1, "", {"a"}));
    table.put(2, record(2, "x", {}));                 // no pattern: not counted
    table.put(3, record(3, "/bin/x y", {"a", "b"}));  // counted under both
    ProcessMetricCount metric;
    metric.calculate(table);
    EXPECT_EQ(2, countOf(metric.getPatternCounts(), "a"));
    EXPECT_EQ(1, countOf(metric.getPatternCounts(), "b"));
    // An empty command line counts under an empty executable, so the 2 of pattern a splits into
    // one for "" and one for /bin/x.
    EXPECT_EQ(1, executableCountOf(metric, "a", ""));
    EXPECT_EQ(1, executableCountOf(metric, "a", "/bin/x"));
    EXPECT_EQ(1, executableCountOf(metric, "b", "/bin/x"));
    EXPECT_EQ(-1, executableCountOf(metric, "x", "x"));
}

TEST(ProcessMetricCount, CopiesAreIndependent) {
    ProcessMetricCount original;
    original.calculate(javaAndShell());
    ProcessMetricCount copy(original);
    // This doubles the original to 4. The copy must stay at 2 in the inner maps as well, so these
    // have to be copied too.
    original.calculate(javaAndShell());
    EXPECT_EQ(2, countOf(copy.getPatternCounts(), "java"));
    EXPECT_EQ(2, executableCountOf(copy, "java", "/usr/bin/java"));
    ProcessMetricCount assigned;
    assigned = original;
    original.reset();
    EXPECT_EQ(4, countOf(assigned.getPatternCounts(), "java"));
}
