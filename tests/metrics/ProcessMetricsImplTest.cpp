/*
 * Tests the scan that turns a proc directory into process records, from its static parsing helpers
 * up to whole passes. The fixture holds a fake tree under a root of its own; a test fills it, sets
 * a pattern, collects a snapshot and looks records up by pid. Single-pass tests get a new scanner
 * for each pass, while the last tests keep one scanner and change files between passes, because
 * what it remembers of a process is what they check.
 */
#include "metrics/ProcessMetricsImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metrics/ProcessMetricsTestSupport.h"
#include "metrics/Utf8Text.h"
#include "support/ProcFixture.h"

using configtest::capture;
using configtest::textsAt;
using processmetricstest::pidsOf;
using testsupport::ProcFixture;
using util::ProcessInfo;
using util::ProcessMetrics;
using util::ProcessMetricsImpl;
using util::ProcessState;
using util::String;

namespace {

// U+FFFD in UTF-8. It takes three bytes, so a text in which single bad bytes are replaced can grow
// threefold.
const std::string kReplacement = "\xEF\xBF\xBD";

// All bytes of a literal but its terminating NUL (inner NULs included).
template <std::size_t N>
std::string bytesOf(const char (&literal)[N]) {
    // N counts the terminating NUL, so N - 1 drops just that one: "java\0-jar\0app.jar\0" gives 18
    // bytes, the last of them zero. A string built from the pointer alone would end after "java".
    return std::string(literal, N - 1);
}

bool isValidUtf8(const String& text) {
    // The util:: qualifier is needed, since lookup of the plain name would stop at this function.
    return util::isValidUtf8(text.c_str(), static_cast<std::size_t>(text.length()));
}

// Runs the scan on a tree of the test's own, so results do not depend on the processes of the
// machine. Each test gets a new fixture object, so pids can be used again from test to test.
class ProcessMetricsImplTest : public processmetricstest::ProcessMetricsFixture {
protected:
    void SetUp() override {
        // An override replaces the inherited SetUp(), so it has to be called by hand, and before
        // the inherited m_log is used.
        ProcessMetricsFixture::SetUp();
        m_log->setConsoleLevel(util::Log::kWarning);
    }

    // One pass with the pattern over the fixture.
    ProcessMetrics::Snapshot collect(const char* pattern) {
        // A new scanner for each call, so nothing remembered from an earlier pass can influence
        // the result.
        ProcessMetricsImpl metrics(services(m_proc.root()));
        EXPECT_TRUE(metrics.setProcessPattern(pattern));
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        return snapshot;
    }

    // A missing pid fails the test without a null access, and the checks that follow run on an
    // empty record. Otherwise the reference points into the snapshot, which must outlive it.
    const ProcessInfo& at(const ProcessMetrics::Snapshot& snapshot, int pid) {
        const ProcessInfo* record = snapshot.m_processInfo.getProcesses().get(pid);
        if (record == nullptr) {
            ADD_FAILURE() << "no process " << pid;
            // Static, so that the reference stays valid after the return.
            static const ProcessInfo none;
            return none;
        }
        return *record;
    }

    ProcFixture m_proc;
};

}  // namespace

TEST(ProcessMetricsImplStates, LettersMapToStates) {
    const struct {
        char letter;
        int32_t state;
    } cases[] = {
        {'R', ProcessState::Running},    {'S', ProcessState::Sleeping}, {'D', ProcessState::Wait},
        {'W', ProcessState::Wait},       {'T', ProcessState::Stopped},  {'Z', ProcessState::Zombied},
        {'X', ProcessState::Terminated}, {'t', ProcessState::Unknown},  {'I', ProcessState::Unknown},
        {'x', ProcessState::Unknown},    {'K', ProcessState::Unknown},  {'P', ProcessState::Unknown},
        {'1', ProcessState::Unknown},    {'\0', ProcessState::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.state, ProcessMetricsImpl::stateOfLetter(c.letter)) << c.letter;
    }
}

TEST(ProcessMetricsImplStat, NameAndStateOfStatLines) {
    // The name lies between the first '(' and the last ')', so parentheses inside it survive, and
    // the state is the word that follows. Without such a pair the line is taken as words, the
    // second being the name and the third the state: "8 plain R 1 2 3" gives plain and Running,
    // and "10 ) odd ( S" gives ")" and, from "odd", Unknown.
    const struct {
        std::string line;
        const char* name;
        int32_t state;
        bool complete;
    } cases[] = {
        {ProcFixture::statLine(1, "systemd", 'S'), "systemd", ProcessState::Sleeping, true},
        {ProcFixture::statLine(2, "a) b", 'R'), "a) b", ProcessState::Running, true},
        {ProcFixture::statLine(3, "(x) (y)", 'T'), "(x) (y)", ProcessState::Stopped, true},
        {ProcFixture::statLine(4, "  padded  ", 'Z'), "padded", ProcessState::Zombied, true},
        {ProcFixture::statLine(5, "", 'D'), "", ProcessState::Wait, true},  // nothing shifts into the name
        {"6 (short)", "short", ProcessState::Unknown, false},
        {"7 (tab)\t\r\n X 1 2", "tab", ProcessState::Terminated, true},
        {"8 plain R 1 2 3", "plain", ProcessState::Running, true},
        {"9 nostate", "nostate", ProcessState::Unknown, false},
        {"10 ) odd ( S", ")", ProcessState::Unknown, true},  // ')' before '(': plain words
        {"", "", ProcessState::Unknown, false},
    };
    for (const auto& c : cases) {
        ProcessInfo record(1);
        // Old values show that both fields are written even if the line lacks them: a missing
        // state must become Unknown, not stay Idle.
        record.m_name = "stale";
        record.m_state = ProcessState::Idle;
        // A false answer does not mean an untouched record: "6 (short)" still delivers its name
        // and lacks only the state.
        EXPECT_EQ(c.complete, ProcessMetricsImpl::parseStat(c.line.data(), c.line.size(), record)) << c.line;
        EXPECT_STREQ(c.name, record.m_name.c_str()) << c.line;
        EXPECT_EQ(c.state, record.m_state) << c.line;
    }
}

// Each zero byte becomes one blank, then both ends are trimmed. An empty argument therefore leaves
// two blanks in "java  -jar", while a buffer of three zero bytes ends as an empty text.
TEST(ProcessMetricsImplCommandLine, ZeroBytesBlanksTrimmingAndUtf8) {
    const struct {
        std::string bytes;
        bool truncated;
        std::string text;
    } cases[] = {
        {bytesOf("java\0-jar\0app.jar\0"), false, "java -jar app.jar"},
        {bytesOf("java\0\0-jar\0"), false, "java  -jar"},
        {bytesOf("\0\0\0"), false, ""},
        {bytesOf(" sh \0-c\0"), false, "sh  -c"},
        {bytesOf("setproctitle text"), false, "setproctitle text"},
        {bytesOf("bad\xff\xfe end\0"), false, "bad" + kReplacement + kReplacement + " end"},
        {bytesOf("caf\xc3\xa9\0"), false, "caf\xc3\xa9"},
        {bytesOf("cut\xc3"), true, "cut"},                  // a character cut by the read limit is dropped
        {bytesOf("cut\xc3"), false, "cut" + kReplacement},  // the file really ends there
        {bytesOf("x\xe2\x82"), true, "x"},
        {bytesOf("x\xed\xa0\x80"), false, "x" + kReplacement + kReplacement + kReplacement},  // surrogate
    };
    // Undecodable bytes are replaced one by one, so the three bytes of the encoded surrogate give
    // three replacements.
    for (const auto& c : cases) {
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        const String text = ProcessMetricsImpl::commandLineOf(buffer.data(), buffer.size(), c.truncated);
        // Built with the length, so a zero byte left in the text would show up as a difference
        // instead of ending the comparison early.
        EXPECT_EQ(c.text, std::string(text.c_str(), text.length())) << c.bytes;
    }
}

TEST(ProcessMetricsImplCommandLine, LongTextsAreCutBetweenCharacters) {
    // 0x7FFF bytes of two-byte characters cannot end on a whole character: the last one is left out
    std::string bytes;
    while (bytes.size() < 40000) {
        bytes += "\xc3\xa9";
    }
    std::vector<char> buffer(bytes.begin(), bytes.end());
    String text = ProcessMetricsImpl::commandLineOf(buffer.data(), buffer.size(), true);
    // The limit of 32767 is odd: 16383 characters of two bytes make 32766, which is 0x7FFE.
    EXPECT_EQ(0x7FFE, text.length());
    EXPECT_TRUE(isValidUtf8(text));

    // replacements grow the text: still at most 0x7FFF bytes, whole characters only
    std::string invalid(20000, '\xff');
    buffer.assign(invalid.begin(), invalid.end());
    text = ProcessMetricsImpl::commandLineOf(buffer.data(), buffer.size(), false);
    // 20000 bad bytes would grow to 60000 bytes. 32767 % 3 is 1, so 10922 replacements fit, 32766
    // bytes in all.
    EXPECT_EQ(0x7FFF - 0x7FFF % 3, text.length());
    EXPECT_TRUE(isValidUtf8(text));

    // a cut right after a blank leaves no trailing blank
    std::string blanks = std::string(0x7FFE, 'a') + bytesOf(" \xff");
    buffer.assign(blanks.begin(), blanks.end());
    text = ProcessMetricsImpl::commandLineOf(buffer.data(), buffer.size(), false);
    EXPECT_EQ(0x7FFE, text.length());
}

TEST_F(ProcessMetricsImplTest, AFixtureTreeGivesOneRecordPerReadableProcess) {
    m_proc.addNonProcessEntries();
    m_proc.addProcess({1, "systemd", 'S', {"/sbin/init", "splash"}});
    m_proc.addProcess({100, "a) b", 'R', {"/opt/a) b", "--flag"}});
    m_proc.addProcess({101, "  padded ", 'S', {"padded"}});
    m_proc.addProcess({102, "java", 'S', {"java", "", "-jar", "app.jar"}});
    // Neither the name nor the command line is valid UTF-8, so both must be repaired on their way
    // into the record.
    m_proc.addProcess({103, "bad\xc3", 'D', {"\xff\xfe", "ok"}});
    m_proc.addProcess({104, "kworker/0:1", 'I', {}});
    m_proc.addProcess({105, "defunct", 'Z', {}});
    m_proc.addProcess({2147483647, "maxpid", 'T', {"maxpid"}});
    m_proc.writeCommandLine(106, "orphan");  // no stat: ended during the scan
    m_proc.writeStat(107, "");               // empty stat: nothing to report
    // Cut to 32 bits, these two names would become the pids 0 and 1215752191 and turn up as false
    // records. The largest pid that fits, 2147483647, is accepted above.
    m_proc.write("/proc/4294967296/stat", ProcFixture::statLine(5, "toolarge", 'S'));
    m_proc.write("/proc/99999999999/stat", ProcFixture::statLine(6, "toolarge", 'S'));
    // Digits alone do not make a process; the entry must be a directory too.
    m_proc.write("/proc/999", "a regular file with a numeric name");
    // With a good stat line the process is reported, even though its command line yields nothing.
    m_proc.writeStat(108, ProcFixture::statLine(108, "fifo", 'S'));
    m_proc.makeFifo("/proc/108/cmdline");  // reads as empty, never blocks the pass
    m_proc.link("/proc/109", "1");         // a link with a numeric name is no process directory

    const ProcessMetrics::Snapshot snapshot = collect("*");
    ASSERT_FALSE(snapshot.m_processInfo.isError()) << snapshot.m_processInfo.getError().c_str();
    std::vector<int> pids = pidsOf(snapshot.m_processInfo.getProcesses());
    // Sorted first, so the test does not depend on the order in which the table hands out its
    // entries.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ((std::vector<int>{1, 100, 101, 102, 103, 104, 105, 108, 2147483647}), pids);

    const struct {
        int pid;
        std::string name;
        int32_t state;
        std::string commandLine;
    } expected[] = {
        {1, "systemd", ProcessState::Sleeping, "/sbin/init splash"},
        {100, "a) b", ProcessState::Running, "/opt/a) b --flag"},
        {101, "padded", ProcessState::Sleeping, "padded"},
        {102, "java", ProcessState::Sleeping, "java  -jar app.jar"},
        {103, "bad" + kReplacement, ProcessState::Wait, kReplacement + kReplacement + " ok"},
        {104, "kworker/0:1", ProcessState::Unknown, ""},
        {105, "defunct", ProcessState::Zombied, ""},
        {108, "fifo", ProcessState::Sleeping, ""},
        {2147483647, "maxpid", ProcessState::Stopped, "maxpid"},
    };
    // Pid 102 has an empty argument, hence the two blanks after java. Pids 104 and 105 have no
    // arguments at all and are still reported.
    for (const auto& e : expected) {
        const ProcessInfo& record = at(snapshot, e.pid);
        // The pid is checked inside the record as well, as it is stored apart from the key of the
        // table.
        EXPECT_EQ(e.pid, record.m_pid);
        EXPECT_EQ(e.name, record.m_name.c_str()) << e.pid;
        EXPECT_EQ(e.state, record.m_state) << e.pid;
        EXPECT_EQ(e.commandLine, record.m_commandLine.c_str()) << e.pid;
        // The pattern "*" matches even a process with an empty command line, and is noted in the
        // record as it was written.
        EXPECT_EQ(std::vector<std::string>{"*"}, processmetricstest::textsOf(record.m_matchedPatterns));
    }
}

TEST_F(ProcessMetricsImplTest, AHugeCommandLineIsReadUpToTheTextLimit) {
    std::string argument;
    while (argument.size() < 100 * 1024) {
        argument += "\xe2\x82\xac";  // three-byte characters: the read limit cuts one
    }
    m_proc.addProcess({300, "big", 'R', {"/usr/bin/big", argument, "marker-at-the-end"}});
    const ProcessMetrics::Snapshot snapshot = collect("/usr/bin/big");
    const ProcessInfo& record = at(snapshot, 300);
    EXPECT_LE(record.m_commandLine.length(), 0x7FFF);
    // Together the bounds allow 32764 to 32767 bytes, which leaves room for a three-byte character
    // that did not fit whole.
    EXPECT_GT(record.m_commandLine.length(), 0x7FFF - 4);
    EXPECT_TRUE(isValidUtf8(record.m_commandLine));
    EXPECT_TRUE(record.m_commandLine.startsWith("/usr/bin/big \xe2\x82\xac"));
    // The text ends with a whole character of the long argument, so the marker behind it was never
    // reached.
    EXPECT_TRUE(record.m_commandLine.endsWith("\xe2\x82\xac"));

    // text beyond the limit does not match
    EXPECT_EQ(0u, collect("marker-at-the-end").m_processInfo.getProcesses().size());
}

TEST_F(ProcessMetricsImplTest, PatternsMatchNamesAndCommandLines) {
    m_proc.addProcess({10, "java", 'S', {"/usr/bin/java", "-jar", "app.jar"}});
    m_proc.addProcess({11, "bash", 'S', {"-bash"}});
    m_proc.addProcess({12, "kthreadd", 'S', {}});
    // The word app occurs only in the arguments of pid 10, so this hit comes from the command
    // line. The next one can come only from the name, since pid 12 has no arguments.
    EXPECT_EQ(std::vector<int>{10}, pidsOf(collect("app").m_processInfo.getProcesses()));
    EXPECT_EQ(std::vector<int>{12}, pidsOf(collect("kthread").m_processInfo.getProcesses()));
    EXPECT_TRUE(collect("never-matches-anything").m_processInfo.getProcesses().isEmpty());
    // A semicolon separates patterns, and one match is enough: pid 10 matches the first, pid 11
    // the second, pid 12 neither.
    std::vector<int> pids = pidsOf(collect("java;bash").m_processInfo.getProcesses());
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ((std::vector<int>{10, 11}), pids);
}

TEST_F(ProcessMetricsImplTest, AMissingProcDirectoryIsTheReadersError) {
    // Gives the root some content but no proc directory, so the scan fails at its very first step.
    m_proc.write("/etc/hostname", "no proc here\n");
    std::vector<configtest::Entry> entries;
    // Declared outside the lambda, so the result is still there once capture() has returned the
    // log entries.
    ProcessMetrics::Snapshot snapshot;
    entries = capture([&] { snapshot = collect("*"); });
    EXPECT_TRUE(snapshot.m_processInfo.isError());
    // The text names /proc without the root of the fixture.
    EXPECT_STREQ("Failed to access procfs folder '/proc'", snapshot.m_processInfo.getError().c_str());
    EXPECT_EQ(1u, textsAt(entries, "warning").size());

    // The old text must be replaced, not added to. update() reports the failure by its return
    // value and gives the same text that a snapshot carries as its error.
    String errorText("stale");
    ProcessMetricsImpl metrics(services(m_proc.root()));
    EXPECT_FALSE(metrics.update(errorText));
    EXPECT_STREQ("Failed to access procfs folder '/proc'", errorText.c_str());
}

TEST_F(ProcessMetricsImplTest, DebugLinesForVanishedProcessesAndShortStats) {
    // Needed because the expected lines are logged at debug level, below the warning level set in
    // SetUp().
    enableDebug();
    m_proc.writeCommandLine(20, "gone");
    // Pid 21 has a name but no state and yields one line; pid 22 lacks both and yields two.
    m_proc.writeStat(21, "21 (short)");
    m_proc.writeStat(22, "22");
    const auto entries = capture([&] { collect("*"); });
    const std::vector<std::string> lines = textsAt(entries, "debug");
    // Looks for single lines anywhere in the log, so other debug lines and their order do not
    // matter.
    auto has = [&lines](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    EXPECT_TRUE(has("Failed to data from /proc/20/stat!"));
    EXPECT_TRUE(has("Couldn't read process state from /proc/21/stat: Out of range"));
    EXPECT_TRUE(has("Couldn't read process name from /proc/22/stat: Out of range"));
    EXPECT_TRUE(has("Couldn't read process state from /proc/22/stat: Out of range"));
}

TEST_F(ProcessMetricsImplTest, TheRootPrefixesEveryPathButNoReportedText) {
    m_proc.addProcess({30, "x", 'S', {"/usr/bin/x"}});
    // With the extra slash, joined paths may hold two in a row, which the file system treats as
    // one.
    ProcessMetricsImpl metrics(services(m_proc.root() + "/"));
    ASSERT_TRUE(metrics.setProcessPattern("x"));
    ProcessMetrics::Snapshot snapshot;
    metrics.collect(snapshot);
    EXPECT_STREQ("/usr/bin/x", at(snapshot, 30).m_commandLine.c_str());
}

// Between passes only what can change is read again. The name and the state are read every pass; a command
// line only for a process not seen before, one that started anew at the same pid (another start time) or one
// that ran another program (another argument area), so a process that stays keeps the command line of its
// first pass; a kernel thread has none to read.
TEST_F(ProcessMetricsImplTest, OnlyWhatCanChangeIsReadAgainBetweenPasses) {
    // The descriptions stay in variables, so a later step can change one field and write the stat
    // line again with all others equal. Only that field can then explain what the next pass does.
    ProcFixture::Process java{40, "java", 'S', {"java", "-jar", "a.jar"}};
    ProcFixture::Process shell{41, "bash", 'S', {"-bash"}};
    ProcFixture::Process worker{42, "kworker/0:1", 'I', {}};
    worker.kernelThread = true;
    for (const ProcFixture::Process& process : {java, shell, worker}) {
        m_proc.addProcess(process);
    }
    // One scanner serves all three passes; a new one would remember nothing and read every command
    // line again.
    ProcessMetricsImpl metrics(services(m_proc.root()));
    ASSERT_TRUE(metrics.setProcessPattern("*"));
    auto pass = [&metrics] {
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        return snapshot;
    };
    ProcessMetrics::Snapshot snapshot = pass();
    EXPECT_STREQ("java -jar a.jar", at(snapshot, 40).m_commandLine.c_str());
    EXPECT_STREQ("", at(snapshot, 42).m_commandLine.c_str());

    // Files that change under processes that stay: the command lines are not read again.
    m_proc.writeCommandLine(40, ProcFixture::commandLineBytes({"java", "-jar", "b.jar"}));
    // These bytes must not show up in any pass: the command line of pid 42 is expected to stay
    // empty to the end.
    m_proc.writeCommandLine(42, ProcFixture::commandLineBytes({"never", "read"}));
    java.state = 'R';
    m_proc.writeStat(40, ProcFixture::statLine(java));
    // The name changes while start time and argument area stay, so the record has to combine the
    // new name zsh with the remembered "-bash".
    shell.name = "zsh";
    m_proc.writeStat(41, ProcFixture::statLine(shell));
    snapshot = pass();
    EXPECT_STREQ("java -jar a.jar", at(snapshot, 40).m_commandLine.c_str());
    EXPECT_EQ(ProcessState::Running, at(snapshot, 40).m_state);
    EXPECT_STREQ("zsh", at(snapshot, 41).m_name.c_str());
    EXPECT_STREQ("-bash", at(snapshot, 41).m_commandLine.c_str());
    EXPECT_STREQ("", at(snapshot, 42).m_commandLine.c_str());

    // Another program (a new argument area) and a new process at the same pid (a new start time).
    java.argumentStart += 4096;
    java.argumentEnd += 4096;
    m_proc.writeStat(40, ProcFixture::statLine(java));
    shell.startTime += 100;
    m_proc.writeStat(41, ProcFixture::statLine(shell));
    m_proc.writeCommandLine(41, ProcFixture::commandLineBytes({"-zsh"}));
    snapshot = pass();
    // b.jar was in the file during the second pass already; the moved argument area is what makes
    // this pass read it.
    EXPECT_STREQ("java -jar b.jar", at(snapshot, 40).m_commandLine.c_str());
    EXPECT_STREQ("-zsh", at(snapshot, 41).m_commandLine.c_str());
    EXPECT_STREQ("", at(snapshot, 42).m_commandLine.c_str());
}

// A process that did not match is matched again as soon as its name or the patterns change, and one that
// ended and came back is seen anew.
TEST_F(ProcessMetricsImplTest, AProcessIsMatchedAgainWhenItsNameOrThePatternsChange) {
    ProcFixture::Process alpha{50, "alpha", 'S', {"alpha"}};
    ProcFixture::Process beta{51, "beta", 'S', {"beta", "--serve"}};
    m_proc.addProcess(alpha);
    m_proc.addProcess(beta);
    ProcessMetricsImpl metrics(services(m_proc.root()));
    // No process matches at first, so the scanner has to remember two processes that it does not
    // report.
    ASSERT_TRUE(metrics.setProcessPattern("gamma"));
    auto pids = [&metrics] {
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        std::vector<int> found = pidsOf(snapshot.m_processInfo.getProcesses());
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(std::vector<int>{}, pids());
    // Only the name changes here. A remembered "no match" must not outlive it, though the command
    // line is still "alpha".
    alpha.name = "gamma";
    m_proc.writeStat(50, ProcFixture::statLine(alpha));
    EXPECT_EQ(std::vector<int>{50}, pids());
    // No file has changed since the last pass, so pid 51 is found only if the new pattern is
    // applied to processes already known.
    ASSERT_TRUE(metrics.setProcessPattern("--serve"));
    EXPECT_EQ(std::vector<int>{51}, pids());
    m_proc.remove("/proc/51");
    EXPECT_EQ(std::vector<int>{}, pids());
    // The same pid returns one start tick later and without --serve. If the old command line or
    // the old match were kept, the next pass would still report it.
    beta.startTime += 1;
    beta.arguments = {"beta"};
    m_proc.addProcess(beta);
    EXPECT_EQ(std::vector<int>{}, pids());
    // The hit shows that the returned process was known all along and that only the pattern had
    // kept it out.
    ASSERT_TRUE(metrics.setProcessPattern("beta"));
    EXPECT_EQ(std::vector<int>{51}, pids());
}
