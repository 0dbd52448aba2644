// Listing and fetching the agent's log files over the control channel, against the fake Collector.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/ChannelTestSupport.h"
#include "agent/ControlTestSupport.h"
#include "agent/Controller.h"
#include "support/ControlPeer.h"
#include "support/LogFilePeer.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/Log.h"

using agent::Controller;
using controltest::ControlSession;
using testsupport::ControlStep;
using testsupport::FetchedLogFile;
using testsupport::ListedLogFile;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

const std::string kPid = std::to_string(getpid());
// The session's log is "agent.log": its base name is "agent".
const std::string kOwn = "agent_" + kPid + ".log";
const std::string kOwnOther = "agent_x_" + kPid + ".log";
const std::string kRotation = "agent_" + kPid + ".2.log";
const std::string kAged = "agent_" + kPid + ".4.log";
const std::string kEmpty = "agent_" + kPid + ".1.log";
const std::string kOtherProcess = "agent_1.log";
const std::string kOwnText = "agent_" + kPid + ".txt";
const std::string kForeign = "other_" + kPid + ".log";
const std::string kSubdirectory = "agent_dir_" + kPid + ".log";
const std::string kLink = "agent_link_" + kPid + ".log";
const std::string kFifo = "agent_fifo_" + kPid + ".log";
// 2020-01-01 00:00:00 UTC.
const int64_t kAgedSeconds = 1577836800;

void writeFile(const std::string& path, const std::string& content) {
    ASSERT_TRUE(testsupport::writeFile(path, content)) << path;
}

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('A' + i % 23);
    }
    return bytes;
}

std::string request(const std::string& name) {
    return WireWriter().shortText(name).bytes();
}

// A started control session whose log directory holds files of every kind: this process's logs, another
// process's, another agent's, an aged one, and entries that are no regular files.
class LogFileRetrievalTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_session.start();
        m_directory = m_session.agent().getLog()->getDirectory().c_str();
        const std::map<std::string, std::string> files = {
            {kOwn, "own log\n"},           {kOwnOther, "own other\n"},     {kRotation, pattern(50000)},
            {kAged, "aged\n"},             {kEmpty, ""},                    {kOtherProcess, "other process\n"},
            {kOwnText, "own text\n"},      {kForeign, "foreign agent\n"},
        };
        for (const auto& file : files) {
            writeFile(path(file.first), file.second);
        }
        struct timeval aged[2] = {{kAgedSeconds, 0}, {kAgedSeconds, 0}};
        ASSERT_EQ(0, utimes(path(kAged).c_str(), aged));
        ASSERT_EQ(0, mkdir(path(kSubdirectory).c_str(), 0700));
        ASSERT_EQ(0, symlink("/etc/passwd", path(kLink).c_str()));
        ASSERT_EQ(0, mkfifo(path(kFifo).c_str(), 0600));
    }

    std::string path(const std::string& name) const { return m_directory + "/" + name; }

    std::vector<ListedLogFile> list(int32_t value) {
        return testsupport::parseLogFileListing(
            exchange(ControlStep::command(Controller::kListLogFiles, value, "", testsupport::readLogFileListing)));
    }
    FetchedLogFile fetch(const std::string& name) {
        return testsupport::parseLogFile(exchange(
            ControlStep::command(Controller::kRequestLogFile, 0, request(name), testsupport::readLogFile)));
    }
    std::string exchange(const ControlStep& step) {
        const size_t before = m_session.control().exchangeCount();
        m_session.control().queue(step);
        EXPECT_TRUE(m_session.control().waitForExchanges(m_session.collector(), before + 1));
        std::vector<testsupport::ControlExchange> all = m_session.control().exchanges();
        return all.size() > before ? all[before].answer : std::string();
    }
    // The channel is still in step: a no-op is answered with 200 and the time stamps.
    void expectInStep() {
        const std::string answer = m_session.exchange(Controller::kNoop, 0, "", 12);
        EXPECT_EQ(WireWriter().int32(200).bytes(), answer.substr(0, 4));
    }

    ControlSession m_session;
    std::string m_directory;
};

std::set<std::string> names(const std::vector<ListedLogFile>& files, const std::string& directory) {
    std::set<std::string> result;
    for (const ListedLogFile& file : files) {
        result.insert(file.path.bytes.compare(0, directory.size() + 1, directory + "/") == 0
                          ? file.path.bytes.substr(directory.size() + 1)
                          : file.path.bytes);
    }
    return result;
}

TEST_F(LogFileRetrievalTest, ListingHoldsThisProcessesLogsOrEveryProcessesWithTheBaseName) {
    std::vector<ListedLogFile> own = list(0);
    EXPECT_EQ((std::set<std::string>{kOwn, kOwnOther, kRotation, kAged, kEmpty}), names(own, m_directory));
    for (const ListedLogFile& file : own) {
        struct stat info;
        ASSERT_EQ(0, stat(file.path.bytes.c_str(), &info)) << file.path.bytes;
        EXPECT_EQ(static_cast<int64_t>(info.st_size), file.size) << file.path.bytes;
        EXPECT_EQ(static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000,
                  file.modificationTime);
        if (file.path.bytes == path(kAged)) {
            EXPECT_EQ(kAgedSeconds * 1000, file.modificationTime);
        }
    }
    // With the flag every file with the base name, still no directory, link or FIFO, nor another agent's.
    EXPECT_EQ((std::set<std::string>{kOwn, kOwnOther, kRotation, kAged, kEmpty, kOtherProcess, kOwnText}),
              names(list(1), m_directory));
    expectInStep();
}

TEST_F(LogFileRetrievalTest, ListingAddsTheSpecialFiles) {
    testsupport::TempDir elsewhere;
    writeFile(elsewhere.file("hs_err_pid1.log"), "crash\n");
    m_session.controller().setSpecialLogFiles({elsewhere.file("hs_err_pid1.log")});
    std::vector<ListedLogFile> files = list(0);
    ASSERT_EQ(6u, files.size());
    EXPECT_EQ(elsewhere.file("hs_err_pid1.log"), files.back().path.bytes);
    EXPECT_EQ(6, files.back().size);
}

TEST_F(LogFileRetrievalTest, EveryListedKindIsFetchedWhole) {
    testsupport::TempDir elsewhere;
    writeFile(elsewhere.file("hs_err_pid1.log"), "crash\n");
    m_session.controller().setSpecialLogFiles({elsewhere.file("hs_err_pid1.log")});
    struct Row {
        std::string name;
        std::string content;
    };
    const Row rows[] = {
        {path(kOwn), "own log\n"},
        {path(kOwnOther), "own other\n"},
        {path(kRotation), pattern(50000)},
        {path(kAged), "aged\n"},
        {path(kEmpty), ""},
        {path(kOtherProcess), "other process\n"},
        {path(kOwnText), "own text\n"},
        {elsewhere.file("hs_err_pid1.log"), "crash\n"},
    };
    for (const Row& row : rows) {
        FetchedLogFile file = fetch(row.name);
        ASSERT_TRUE(file.found) << row.name;
        EXPECT_EQ(row.name, file.path.bytes);
        EXPECT_EQ(static_cast<int64_t>(row.content.size()), file.size) << row.name;
        EXPECT_EQ(row.content, file.content) << row.name;
    }
    FetchedLogFile aged = fetch(path(kAged));
    EXPECT_EQ(kAgedSeconds * 1000, aged.modificationTime);
    expectInStep();
}

TEST_F(LogFileRetrievalTest, NamesOutsideTheAgentsLogFilesGetTheNoFileAnswer) {
    testsupport::TempDir outside;
    writeFile(outside.file(kOwn), "outside\n");
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0700));
    writeFile(path("sub/" + kOwn), "below\n");
    ASSERT_EQ(0, symlink(outside.path().c_str(), path("outside-link").c_str()));
    // A file of somewhere else placed under an own log name as a hard link, and an own log name of a file
    // another user owns (only root can make one).
    const std::string hardLink = "agent_hard_" + kPid + ".log";
    writeFile(outside.file("secret"), "secret\n");
    ASSERT_EQ(0, chmod(outside.file("secret").c_str(), 0600));
    ASSERT_EQ(0, link(outside.file("secret").c_str(), path(hardLink).c_str()));
    const std::string foreignOwner = "agent_owner_" + kPid + ".log";
    writeFile(path(foreignOwner), "another user's\n");
    const bool chowned = geteuid() == 0 && chown(path(foreignOwner).c_str(), 65534, 65534) == 0;
    const std::string leaf = m_directory.substr(m_directory.rfind('/') + 1);
    struct Row {
        std::string name;
        const char* reason;
    };
    const Row rows[] = {
        {path("../" + leaf + "/" + kOwn), "the name leaves its directory"},
        {path("sub/../" + kOwn), "the name leaves its directory"},
        {"../" + kOwn, "the name leaves its directory"},
        {"/etc/passwd", "not in the log directory"},
        {outside.file(kOwn), "not in the log directory"},
        {path("outside-link/" + kOwn), "not in the log directory"},
        {path("sub/" + kOwn), "not in the log directory"},
        {kOwn, "not in the log directory"},
        {"/dev/null", "not in the log directory"},
        {path(kLink), "a symbolic link"},
        {path(kFifo), "not a regular file"},
        {path(kSubdirectory), "not a regular file"},
        {path(hardLink), "a file with more than one link"},
        {path(kForeign), "not a log file of this agent"},
        {path("agent.log"), "not a log file of this agent"},
        {path(""), "not a file name"},
        {path("."), "not a file name"},
        {"", "empty name"},
        {path(kOwn) + std::string(1, '\0') + "x", "the name holds a NUL byte"},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    if (chowned) {
        all.push_back({path(foreignOwner), "a file of another user"});
    }
    for (const Row& row : all) {
        FetchedLogFile file = fetch(row.name);
        EXPECT_FALSE(file.found) << row.name;
        const std::string line = "Refusing the request for log file " + std::string(row.name.c_str()) + ": " + row.reason;
        EXPECT_NE(std::string::npos, m_session.logText().find(line)) << line;
    }
    // A missing own file is no refusal, just not there.
    EXPECT_FALSE(fetch(path("agent_" + kPid + ".3.log")).found);
    EXPECT_NE(std::string::npos, m_session.logText().find("Could not open file " + path("agent_" + kPid + ".3.log")));
    expectInStep();
}

TEST_F(LogFileRetrievalTest, RemoteNameIsAskedOfTheAgentAndAnsweredWithoutAFileWhenNoneComes) {
    m_session.controller().setLogFileWait(1000);
    FetchedLogFile file = fetch("remote!1/agent.log");
    EXPECT_FALSE(file.found);
    EXPECT_TRUE(m_session.calls().contains("requestLogFile(remote!1/agent.log)"));
    expectInStep();
}

// What the Collector saw of a file answer whose file was cut once the blob's length was read: the announced
// length, how many bytes matched the file's content, and whether only zeros came after them.
struct CutFile {
    int64_t size = -1;
    uint32_t length = 0;
    uint32_t parity = 0;
    size_t matched = 0;
    size_t received = 0;
    bool zerosAfter = true;
};

TEST_F(LogFileRetrievalTest, FileTruncatedDuringTheSendIsPaddedToItsAnnouncedLength) {
    // Larger than what the socket buffers hold, so that most of it is read after the truncation.
    const size_t size = 8 * 1024 * 1024;
    const std::string name = path(kRotation);
    const std::string expected = pattern(size);
    writeFile(name, expected);
    CutFile cut;
    // The content is checked piece by piece as it comes, not kept.
    auto reader = [&](testsupport::CollectorChannel& channel) {
        if (channel.readInt8() != 1) {
            return std::string("no file");
        }
        channel.readText();
        channel.readInt64();
        channel.readInt64();
        cut.size = channel.readInt64();
        cut.length = static_cast<uint32_t>(channel.readInt32());
        cut.parity = static_cast<uint32_t>(channel.readInt32());
        if (truncate(name.c_str(), 0) != 0 || (cut.length ^ testsupport::kBlobParityMask) != cut.parity) {
            return std::string("bad header");
        }
        bool matching = true;
        while (cut.received < cut.length) {
            const std::string piece = channel.readRaw(std::min<size_t>(65536, cut.length - cut.received));
            size_t same = 0;
            if (matching) {
                const size_t comparable = std::min(piece.size(), size - cut.received);
                same = static_cast<size_t>(
                    std::mismatch(piece.begin(), piece.begin() + comparable, expected.begin() + cut.received).first -
                    piece.begin());
                matching = same == piece.size();
                cut.matched += same;
            }
            cut.zerosAfter = cut.zerosAfter && piece.find_first_not_of('\0', same) == std::string::npos;
            cut.received += piece.size();
        }
        return std::string("file");
    };
    EXPECT_EQ("file", exchange(ControlStep::command(Controller::kRequestLogFile, 0, request(name), reader)));
    EXPECT_EQ(static_cast<int64_t>(size), cut.size);
    EXPECT_EQ(size, cut.length);
    EXPECT_EQ(size, cut.received);
    // The file's bytes up to where it was cut, then zeros.
    EXPECT_LT(cut.matched, size);
    EXPECT_TRUE(cut.zerosAfter);
    const std::string log = m_session.logText();
    EXPECT_NE(std::string::npos, log.find("Unable to read file completely"));
    // The padding of the whole rest is logged once, not once per chunk.
    size_t paddings = 0;
    for (size_t at = log.find("writeFully2, size="); at != std::string::npos; at = log.find("writeFully2, size=", at + 1)) {
        ++paddings;
    }
    EXPECT_EQ(1u, paddings);
    expectInStep();
}

}  // namespace
