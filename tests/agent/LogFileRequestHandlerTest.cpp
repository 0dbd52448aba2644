#include "agent/LogFileRequestHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/Agent.h"
#include "agent/ChannelTestSupport.h"
#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "support/LogFilePeer.h"
#include "support/MemoryConnection.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "support/WireCodec.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/String.h"

using agent::ControllerClient;
using agent::LogFileRequestHandler;
using agent::communication::ByteBuffer;
using testsupport::WireWriter;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

const std::string kPid = std::to_string(getpid());

std::unique_ptr<ByteBuffer> payload(const std::string& bytes) {
    std::unique_ptr<ByteBuffer> buffer(new ByteBuffer(static_cast<uint32_t>(bytes.size())));
    buffer->put(bytes.data(), static_cast<uint32_t>(bytes.size()));
    buffer->flip();
    return buffer;
}

std::unique_ptr<ByteBuffer> request(const std::string& name) {
    return payload(WireWriter().shortText(name).bytes());
}

void writeFile(const std::string& path, const std::string& content) {
    ASSERT_TRUE(testsupport::writeFile(path, content)) << path;
}

std::string pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + i % 26);
    }
    return bytes;
}

// A memory connection that runs a callback once more than a given number of bytes were sent (unbuffered
// writes reach the transport at once when the buffer is small).
class TripwireConnection : public testsupport::MemoryConnection {
public:
    TripwireConnection() : MemoryConnection(64) {}
    int sendExactOnce(const char* data, int32_t* length) override {
        const int status = MemoryConnection::sendExactOnce(data, length);
        if (m_trip && sent().size() > m_after) {
            std::function<void()> trip;
            trip.swap(m_trip);
            trip();
        }
        return status;
    }
    size_t m_after = 0;
    std::function<void()> m_trip;
};

// The control client answering into memory, with special log files of its own.
class SpecialFilesClient : public ControllerClient {
public:
    SpecialFilesClient(agent::BaseAgent* agent, agent::Configuration* configuration)
        : ControllerClient(agent, configuration, nullptr) {
        useConnection(&m_memory);
    }
    void listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>& files) override {
        for (const std::string& path : m_special) {
            files.add(LogFileRequestHandler::newEntry(path.c_str()));
        }
    }
    std::string sent() {
        flush();
        return m_memory.sent();
    }
    std::vector<std::string> m_special;
    testsupport::MemoryConnection m_memory;
};

// A log writing "qv_handler_<pid>.0.log" in a temporary directory and a handler on it, answering into
// memory.
class LogFileRequestHandlerTest : public ::testing::Test {
protected:
    LogFileRequestHandlerTest() : m_agent(m_dir), m_handler(m_agent.agent().getLog()) {
        util::Log* log = m_agent.agent().getLog();
        log->setFileLevel(util::Log::kFinest);
        log->setFile(false, util::String(m_dir.file("qv_handler.log").c_str()), 10485760, true, true);
        log->logFormatted(util::Log::kInfo, "started");
        log->flush();
        m_handler.setConnection(&m_memory);
    }

    std::string sent() {
        m_memory.flush();
        return m_memory.sent();
    }
    std::string logText() {
        m_agent.agent().getLog()->flush();
        return testsupport::readFile(m_agent.agent().getLog()->getFileName().c_str());
    }

    testsupport::TempDir m_dir;
    testsupport::TestAgentWithConfiguration m_agent;
    testsupport::MemoryConnection m_memory;
    LogFileRequestHandler m_handler;
};

TEST(LogFileNameTest, OwnLogFileTestTakesThisProcessOrEveryProcessWithTheBaseName) {
    struct Row {
        const char* name;
        bool own;   // flag clear, process 4711
        bool any;   // flag set
    };
    const Row rows[] = {
        {"base_4711.log", true, true},
        {"base_x_4711.log", true, true},
        {"base_4712.log", false, true},
        {"other_4711.log", false, false},
        {"base_4711.txt", false, true},
        // The log's own rotation files and the counter it adds when a name is taken.
        {"base_4711.0.log", true, true},
        {"base_4711.4.log", true, true},
        {"base_4711(2).1.log", true, true},
        {"base_47110.0.log", false, true},
        {"base_4711.x.log", false, true},
        {"base_4711(.0.log", false, true},
        {"base_4711.log.gz", false, true},
        {"base4711.log", false, false},
        {"base_", false, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.own, LogFileRequestHandler::isAgentLogFileName(row.name, "base", false, 4711)) << row.name;
        EXPECT_EQ(row.any, LogFileRequestHandler::isAgentLogFileName(row.name, "base", true, 4711)) << row.name;
    }
}

TEST(LogFileNameTest, BaseHandlerHasNoRemoteFilesAndTheLargestBlob) {
    LogFileRequestHandler handler(nullptr);
    EXPECT_EQ(0, handler.getRemoteFileCount());
    EXPECT_EQ(2147483647, handler.getMaxFileSize());
    EXPECT_FALSE(handler.isRemoteFileName("agent!1/log.txt"));
    EXPECT_FALSE(handler.isRemoteFileName("agent.log"));
    // Without a log the listing is empty, never missing.
    testsupport::MemoryConnection memory;
    handler.setConnection(&memory);
    handler.listLogFiles(false, nullptr);
    memory.flush();
    EXPECT_EQ(WireWriter().int32(0).bytes(), memory.sent());
}

TEST_F(LogFileRequestHandlerTest, BaseNameAndDirectoryComeFromTheRequestedFile) {
    EXPECT_STREQ("qv_handler", m_handler.getLogBaseName().c_str());
    EXPECT_STREQ(m_dir.path().c_str(), m_handler.getLogDirectory().c_str());
}

TEST_F(LogFileRequestHandlerTest, EmptyFileIsAnHeaderAndAnEmptyBlob) {
    const std::string path = m_dir.file("qv_handler_" + kPid + ".log");
    writeFile(path, "");
    ASSERT_TRUE(m_handler.requestLogFile(*request(path), nullptr));
    testsupport::FetchedLogFile file = testsupport::parseLogFile(sent());
    EXPECT_TRUE(file.found);
    EXPECT_EQ(path, file.path.bytes);
    EXPECT_EQ(0, file.size);
    EXPECT_EQ(0u, file.length);
    EXPECT_EQ(0xAAAAAAAAu, file.parity);
    EXPECT_EQ("", file.content);
}

TEST_F(LogFileRequestHandlerTest, FileHeaderCarriesTimesInMillisecondsAndTheWholeContent) {
    const std::string path = m_dir.file("qv_handler_" + kPid + ".3.log");
    const std::string content = pattern(40000);
    writeFile(path, content);
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    ASSERT_TRUE(m_handler.requestLogFile(*request(path), nullptr));
    testsupport::FetchedLogFile file = testsupport::parseLogFile(sent());
    EXPECT_EQ(static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000,
              file.modificationTime);
    EXPECT_EQ(static_cast<int64_t>(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000,
              file.statusChangeTime);
    EXPECT_EQ(40000, file.size);
    EXPECT_EQ(content, file.content);
}

TEST_F(LogFileRequestHandlerTest, StreamAnnouncedLongerThanTheFileIsPaddedWithZeros) {
    const std::string path = m_dir.file("short");
    writeFile(path, pattern(5000));
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    m_handler.streamLogFile(fileno(file), 20000);
    std::fclose(file);
    testsupport::WireReader in(sent());
    EXPECT_EQ(20000u, in.uint32());
    EXPECT_EQ(20000u ^ 0xAAAAAAAAu, in.uint32());
    EXPECT_EQ(pattern(5000), in.raw(5000));
    EXPECT_EQ(std::string(15000, '\0'), in.raw(15000));
    EXPECT_TRUE(in.atEnd());
    EXPECT_NE(std::string::npos, logText().find("Unable to read file completely, 15000 bytes remaining"));
}

// A handler whose largest file is small, for the cut at the announced length.
class SmallBlobHandler : public LogFileRequestHandler {
public:
    using LogFileRequestHandler::LogFileRequestHandler;
    int32_t getMaxFileSize() override { return 100; }
};

TEST_F(LogFileRequestHandlerTest, FileLargerThanTheLargestBlobIsCutAfterOneWarning) {
    SmallBlobHandler handler(m_agent.agent().getLog());
    handler.setConnection(&m_memory);
    const std::string path = m_dir.file("qv_handler_" + kPid + ".1.log");
    writeFile(path, pattern(1000));
    ASSERT_TRUE(handler.requestLogFile(*request(path), nullptr));
    testsupport::FetchedLogFile file = testsupport::parseLogFile(sent());
    EXPECT_EQ(1000, file.size);
    EXPECT_EQ(100u, file.length);
    EXPECT_EQ(pattern(100), file.content);
    EXPECT_NE(std::string::npos, logText().find("File larger than 100 bytes, truncating"));
}

TEST_F(LogFileRequestHandlerTest, FileThatShrinksOrGrowsWhileSentKeepsItsAnnouncedLength) {
    const std::string path = m_dir.file("qv_handler_" + kPid + ".2.log");
    struct Row {
        const char* name;
        std::function<void()> change;
        std::string expected;
    };
    const size_t size = 100000;
    const size_t header = 1 + 6 + path.size() + 24 + 8;
    const Row rows[] = {
        {"truncated", [&] { ASSERT_EQ(0, truncate(path.c_str(), 0)); },
         pattern(LogFileRequestHandler::kChunkSize) + std::string(size - LogFileRequestHandler::kChunkSize, '\0')},
        {"grown",
         [&] {
             FILE* file = std::fopen(path.c_str(), "ab");
             std::fputs("more bytes after the length was sent", file);
             std::fclose(file);
         },
         pattern(size)},
    };
    for (const Row& row : rows) {
        writeFile(path, pattern(size));
        TripwireConnection connection;
        // Once the first chunk of content went out.
        connection.m_after = header + LogFileRequestHandler::kChunkSize - 1;
        connection.m_trip = row.change;
        m_handler.setConnection(&connection);
        ASSERT_TRUE(m_handler.requestLogFile(*request(path), nullptr));
        connection.flush();
        testsupport::FetchedLogFile file = testsupport::parseLogFile(connection.sent());
        EXPECT_EQ(size, file.length) << row.name;
        EXPECT_TRUE(file.content == row.expected) << row.name;
    }
}

TEST_F(LogFileRequestHandlerTest, RemoteQueueIsListedInOrderAndConsumed) {
    SpecialFilesClient client(&m_agent.agent(), &m_agent.configuration());
    ControllerClient::ControllerLogFileRequestHandler& handler = client.getLogFileHandler();
    EXPECT_TRUE(handler.isRemoteFileName("agent!1/log.txt"));
    EXPECT_FALSE(handler.isRemoteFileName("agent.log"));
    LogFileRequestHandler::EntryList remote;
    for (int i = 1; i <= 2; ++i) {
        apr_finfo_t* entry = LogFileRequestHandler::newEntry(("agent!" + std::to_string(i) + "/a.log").c_str());
        entry->ctime = 1000001 * i;
        entry->mtime = 2000002 * i;
        entry->size = 7 * i;
        remote.add(entry);
    }
    handler.setRemoteFiles(remote);
    EXPECT_TRUE(remote.isEmpty());
    EXPECT_EQ(2, handler.getRemoteFileCount());
    client.listLogFiles(false);
    std::vector<testsupport::ListedLogFile> files = testsupport::parseLogFileListing(client.sent());
    EXPECT_EQ(0, handler.getRemoteFileCount());
    ASSERT_EQ(3u, files.size());
    // Remote entries first, their times as they came; then this process's log.
    EXPECT_EQ("agent!1/a.log", files[0].path.bytes);
    EXPECT_EQ(1000001, files[0].statusChangeTime);
    EXPECT_EQ(2000002, files[0].modificationTime);
    EXPECT_EQ(7, files[0].size);
    EXPECT_EQ("agent!2/a.log", files[1].path.bytes);
    EXPECT_EQ(14, files[1].size);
    EXPECT_EQ(m_agent.agent().getLog()->getFileName().c_str(), files[2].path.bytes);
    // A remote name is not served here: nothing is written.
    const size_t before = client.sent().size();
    EXPECT_FALSE(client.requestLogFile(*request("agent!1/a.log")));
    EXPECT_EQ(before, client.sent().size());
}

TEST_F(LogFileRequestHandlerTest, SpecialFilesAreListedAndServedButNoFifoOrDeviceAmongThem) {
    testsupport::TempDir elsewhere;
    const std::string special = elsewhere.file("hs_err_pid1.log");
    writeFile(special, "crash");
    const std::string fifo = elsewhere.file("fifo.log");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    SpecialFilesClient client(&m_agent.agent(), &m_agent.configuration());
    client.m_special = {special, fifo, "/dev/null"};

    client.listLogFiles(false);
    std::vector<testsupport::ListedLogFile> files = testsupport::parseLogFileListing(client.sent());
    ASSERT_EQ(4u, files.size());
    EXPECT_EQ(special, files[1].path.bytes);
    EXPECT_EQ(5, files[1].size);
    EXPECT_EQ(fifo, files[2].path.bytes);
    EXPECT_EQ("/dev/null", files[3].path.bytes);

    struct Row {
        std::string name;
        bool found;
    };
    const Row rows[] = {{special, true}, {fifo, false}, {"/dev/null", false}, {elsewhere.file("other.log"), false}};
    for (const Row& row : rows) {
        const size_t before = client.sent().size();
        ASSERT_TRUE(client.requestLogFile(*request(row.name)));
        testsupport::FetchedLogFile file = testsupport::parseLogFile(client.sent().substr(before));
        EXPECT_EQ(row.found, file.found) << row.name;
        if (row.found) {
            EXPECT_EQ("crash", file.content);
        }
    }
}

// A kit agent whose sub-agents write "sub_*.log".
class SubAgentsAgent : public agent::Agent {
public:
    SubAgentsAgent() : Agent("Test", kNativeAgent, "test", nullptr) {}
    bool isSubAgentLogFile(const char* name) override { return std::string(name).compare(0, 4, "sub_") == 0; }
};

class MemorySubAgentClient : public agent::Agent::ControllerClient {
public:
    MemorySubAgentClient(agent::Agent* agent, agent::Configuration* configuration, agent::Agent* keptAgent)
        : agent::Agent::ControllerClient(agent, configuration, nullptr, keptAgent) {
        useConnection(&m_memory);
    }
    testsupport::MemoryConnection m_memory;
};

TEST_F(LogFileRequestHandlerTest, SubAgentClientOffersTheFilesItsAgentClaims) {
    SubAgentsAgent agent;
    agent.getLog()->setConsoleLevel(util::Log::kNone);
    testsupport::TempDir dir;
    agent.getLog()->setFile(false, util::String(dir.file("kit.log").c_str()), 10485760, true, true);
    writeFile(dir.file("kit_" + kPid + ".log"), "own");
    writeFile(dir.file("sub_1.log"), "sub-agent");
    writeFile(dir.file("other_1.log"), "other");
    MemorySubAgentClient client(&agent, &m_agent.configuration(), &agent);
    client.listLogFiles(false);
    client.flush();
    std::vector<std::string> listed;
    for (const testsupport::ListedLogFile& file : testsupport::parseLogFileListing(client.m_memory.sent())) {
        listed.push_back(file.path.bytes.substr(dir.path().size() + 1));
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"kit_" + kPid + ".log", "sub_1.log"}), listed);

    struct Row {
        std::string name;
        bool found;
    };
    const Row rows[] = {{dir.file("sub_1.log"), true}, {dir.file("other_1.log"), false}};
    for (const Row& row : rows) {
        const size_t before = client.m_memory.sent().size();
        ASSERT_TRUE(client.requestLogFile(*request(row.name)));
        client.flush();
        EXPECT_EQ(row.found, testsupport::parseLogFile(client.m_memory.sent().substr(before)).found) << row.name;
    }

    // Without an agent every regular file of the directory is offered.
    MemorySubAgentClient bare(&agent, &m_agent.configuration(), nullptr);
    apr_finfo_t entry = apr_finfo_t();
    entry.name = "other_1.log";
    EXPECT_TRUE(bare.isAgentLogFile(entry, util::String("kit"), false));
    EXPECT_FALSE(client.isAgentLogFile(entry, util::String("kit"), false));
}

std::string zAnswer(const std::string& path, const std::string& content, uint32_t announced) {
    return WireWriter()
        .int8(1)
        .text(37, path)
        .int64(1)
        .int64(2)
        .int64(announced)
        .uint32(announced)
        .uint32(announced ^ 0xAAAAAAAAu)
        .raw(content)
        .bytes();
}

TEST(ZLocalLogFileTest, ContentIsConvertedToAsciiAndACutContentGetsItsOwnLength) {
    LogFileRequestHandler handler(nullptr);
    // "Hi" in EBCDIC.
    const std::string ebcdic("\xC8\x89", 2);
    util::Bin whole(zAnswer("p", ebcdic, 2).data(), static_cast<uint32_t>(zAnswer("p", ebcdic, 2).size()));
    ASSERT_TRUE(handler.convertZLocalLogFile(whole));
    const std::string converted(reinterpret_cast<const char*>(whole.getData()), whole.getLength());
    EXPECT_EQ(zAnswer("p", "Hi", 2), converted);

    const std::string cutAnswer = zAnswer("p", ebcdic, 10);
    util::Bin cut(cutAnswer.data(), static_cast<uint32_t>(cutAnswer.size()));
    ASSERT_TRUE(handler.convertZLocalLogFile(cut));
    testsupport::FetchedLogFile file =
        testsupport::parseLogFile(std::string(reinterpret_cast<const char*>(cut.getData()), cut.getLength()));
    EXPECT_EQ(10, file.size);
    EXPECT_EQ(2u, file.length);
    EXPECT_EQ("Hi", file.content);

    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row refused[] = {
        {"no file", std::string(1, '\0')},
        {"empty", ""},
        {"cut header", zAnswer("p", "", 0).substr(0, 12)},
        {"path past the answer", WireWriter().int8(1).int16(37).int32(5000).raw("xy").bytes()},
    };
    for (const Row& row : refused) {
        util::Bin bin(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()));
        EXPECT_FALSE(handler.convertZLocalLogFile(bin)) << row.name;
    }
}

}  // namespace
