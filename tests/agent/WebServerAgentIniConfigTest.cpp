/*
 * Feeds short ini texts to the settings reader and checks both the record it fills and the log
 * entries it raises. Each run has a fixed order: register the directives on a ConfigFile, parse
 * the text, then read the root section into a record. The fixture shares one file, record and log
 * within a test, while the table tests build new ones for each row so that no value carries over.
 * Log texts are compared word for word, so a change of wording in the reader must be repeated
 * here.
 */
#include "agent/WebServerAgentIniConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "agent/ConfigFile.h"
#include "util/Log.h"

using agent::WebServerAgentIniConfig;
using configtest::Entry;

namespace {

class WebServerAgentIniConfigTest : public ::testing::Test {
protected:
    // Parses settings text and reads it into m_record; returns the log entries of the reading.
    std::vector<Entry> read(const std::string& text) {
        // Registration comes first, so that the directive names are known by the time the text is
        // parsed. Entries logged by the parse go to the same log but stay outside the capture
        // below.
        WebServerAgentIniConfig::registerDirectives(m_file);
        m_file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", m_log.get());
        return configtest::capture(
            [&] { WebServerAgentIniConfig::read(m_record, m_log.get(), m_file.getRootSection()); });
    }

    // GoogleTest builds a new fixture for each test, so the file starts without directives and the
    // record with its constructed values.
    agent::ConfigFile m_file;
    WebServerAgentIniConfig m_record;
    std::unique_ptr<util::Log> m_log = configtest::makeLog();
};

// Pins the values of a record that was never read. Several differ from the defaults that reading
// applies: heap size 1024 against 4194304, port 0 against 8001, web server metrics off against on.
// A test of those defaults therefore proves that the reader wrote them.
TEST_F(WebServerAgentIniConfigTest, BeforeReading) {
    EXPECT_TRUE(m_record.m_name.isEmpty());
    EXPECT_TRUE(m_record.m_server.isEmpty());
    EXPECT_TRUE(m_record.m_sharedMemoryFileName.isEmpty());
    EXPECT_EQ(1024u, m_record.m_sharedMemoryHeapSize);
    EXPECT_EQ(0660, m_record.m_sharedMemoryFilePermissions);
    EXPECT_EQ(0, m_record.m_masterAgentPort);
    EXPECT_FALSE(m_record.m_removeTag);
    EXPECT_TRUE(m_record.m_compressInjectedResponse);
    EXPECT_TRUE(m_record.m_handleInternalRedirects);
    EXPECT_TRUE(m_record.m_iisIncomingHeader.isEmpty());
    EXPECT_FALSE(m_record.m_enableWebServerMetrics);
    EXPECT_TRUE(m_record.m_iisInjectionSpeedup.isEmpty());
    EXPECT_EQ(2000, m_record.m_udpQueueLowWatermark);
    EXPECT_EQ(50000, m_record.m_udpQueueHighWatermark);
}

TEST_F(WebServerAgentIniConfigTest, RegistersTopLevelDirectives) {
    WebServerAgentIniConfig::registerDirectives(m_file);
    for (const char* name :
         {"port", "sharedmemoryfilename", "sharedmemoryheapsize", "sharedmemoryunixfilepermissions",
          "removetag", "compressinjectedresponse", "iisincomingheader", "enablewebservermetrics",
          "iisinjectionspeedup", "udpqueuelowwatermark", "udpqueuehighwatermark",
          "ismasteragentserviceinstalled", "handleinternalredirects"}) {
        // The streamed name tells which directive failed, since the assertion itself is the same
        // for each pass of the loop.
        EXPECT_TRUE(m_file.isKnownDirective(name)) << name;
    }
}

// A name alone is enough for a successful read; the remaining settings fall back to their
// defaults.
TEST_F(WebServerAgentIniConfigTest, OnlyName) {
    const auto entries = read("name=ws1\n");
    EXPECT_STREQ("ws1", m_record.m_name.c_str());
    EXPECT_TRUE(m_record.m_sharedMemoryFileName.isEmpty());
    EXPECT_EQ(4194304u, m_record.m_sharedMemoryHeapSize);
    EXPECT_EQ(0660, m_record.m_sharedMemoryFilePermissions);
    EXPECT_EQ(8001, m_record.m_masterAgentPort);
    EXPECT_STREQ("x-ibm-incoming-enc-url", m_record.m_iisIncomingHeader.c_str());
    EXPECT_TRUE(m_record.m_enableWebServerMetrics);
    EXPECT_STREQ("htm:always,html:always,aspx:never", m_record.m_iisInjectionSpeedup.c_str());
    EXPECT_TRUE(m_record.m_handleInternalRedirects);
    // Comparing the whole vector fixes the order, the levels and the number of entries. The
    // missing heap size is logged at "fine" while the other two are "info", and missing
    // permissions produce no entry.
    EXPECT_EQ(
        (std::vector<Entry>{
            {"info", "No sharedmemoryfilename directive supplied in configuration. Using default."},
            {"fine", "No sharedmemoryheapsize directive supplied in configuration. Using default: 4194304"},
            {"info", "No port directive supplied in configuration. Using default: 8001"},
        }),
        entries);
}

// The optional values checked here differ from their defaults, so a directive that was ignored
// would show up as a failed check.
TEST_F(WebServerAgentIniConfigTest, AllDirectives) {
    const auto entries = read(
        "name=ws1\nserver=collector:9998\nsharedmemoryfilename=/tmp/shm\nsharedmemoryheapsize=2mib\n"
        "sharedmemoryunixfilepermissions=600\nport=8010\nremovetag=true\ncompressinjectedresponse=false\n"
        "handleinternalredirects=false\niisincomingheader=x-h\nenablewebservermetrics=false\n"
        "iisinjectionspeedup=htm:never\nudpqueuelowwatermark=10\nudpqueuehighwatermark=20\n"
        "ismasteragentserviceinstalled=true\n");
    EXPECT_STREQ("ws1", m_record.m_name.c_str());
    EXPECT_STREQ("collector:9998", m_record.m_server.c_str());
    EXPECT_STREQ("/tmp/shm", m_record.m_sharedMemoryFileName.c_str());
    // The suffix multiplies by 1048576, so 2mib becomes 2 * 1048576 = 2097152 bytes.
    EXPECT_EQ(2097152u, m_record.m_sharedMemoryHeapSize);
    // The digits are taken as octal: 600 in the text is 0600, which is 384 in decimal.
    EXPECT_EQ(0600, m_record.m_sharedMemoryFilePermissions);
    EXPECT_EQ(8010, m_record.m_masterAgentPort);
    EXPECT_TRUE(m_record.m_removeTag);
    EXPECT_FALSE(m_record.m_compressInjectedResponse);
    EXPECT_FALSE(m_record.m_handleInternalRedirects);
    EXPECT_STREQ("x-h", m_record.m_iisIncomingHeader.c_str());
    EXPECT_FALSE(m_record.m_enableWebServerMetrics);
    EXPECT_STREQ("htm:never", m_record.m_iisInjectionSpeedup.c_str());
    EXPECT_EQ(10, m_record.m_udpQueueLowWatermark);
    EXPECT_EQ(20, m_record.m_udpQueueHighWatermark);
    // Only the shared memory settings and the port are logged when supplied. The other directives
    // are stored without an entry, and the exact comparison fails if one starts to log.
    EXPECT_EQ((std::vector<Entry>{
                  {"info", "Shared memory file: /tmp/shm"},
                  {"info", "Shared memory heap size: 2097152"},
                  {"info", "Using 0600 as shared memory unix file permissions"},
                  {"info", "Master agent port: 8010"},
              }),
              entries);
}

// Unreadable values do not stop the reading. The boolean fallbacks are not all the same: removetag
// ends false and the other three end true. Metrics start out false in a new record, so true there
// shows that the fallback was assigned.
TEST_F(WebServerAgentIniConfigTest, UnreadableBooleansAndNumbersTakeTheirDefaults) {
    read(
        "name=n\nremovetag=maybe\ncompressinjectedresponse=maybe\nenablewebservermetrics=maybe\n"
        "handleinternalredirects=maybe\nudpqueuelowwatermark=x\nudpqueuehighwatermark=y\n");
    EXPECT_FALSE(m_record.m_removeTag);
    EXPECT_TRUE(m_record.m_compressInjectedResponse);
    EXPECT_TRUE(m_record.m_enableWebServerMetrics);
    EXPECT_TRUE(m_record.m_handleInternalRedirects);
    EXPECT_EQ(2000, m_record.m_udpQueueLowWatermark);
    EXPECT_EQ(50000, m_record.m_udpQueueHighWatermark);
}

// The lower bound is accepted and the upper one is not: 1048576 passes, while 128mib, which is
// 134217728, falls back to 4194304. The largest passing row is 127mib, 127 * 1048576 = 133169152.
// One byte below the minimum, a negative number and a word are handled by the same fallback.
TEST(WebServerAgentIniConfigTableTest, HeapSize) {
    struct Case {
        const char* value;
        uint32_t expected;
        bool warning;
    };
    for (const Case& c :
         {Case{"1mib", 1048576u, false}, Case{"127mib", 133169152u, false}, Case{"128mib", 4194304u, true},
          Case{"1048575", 4194304u, true}, Case{"1024kib", 1048576u, false}, Case{"lots", 4194304u, true},
          Case{"-5", 4194304u, true}}) {
        agent::ConfigFile file;
        WebServerAgentIniConfig::registerDirectives(file);
        const std::string text = std::string("name=n\nsharedmemoryheapsize=") + c.value + "\n";
        // The parse gets no log, so the entries examined below come from the reading alone.
        file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", nullptr);
        auto log = configtest::makeLog();
        WebServerAgentIniConfig record;
        const auto entries = configtest::capture(
            [&] { WebServerAgentIniConfig::read(record, log.get(), file.getRootSection()); });
        EXPECT_EQ(c.expected, record.m_sharedMemoryHeapSize) << c.value;
        // The warning quotes the text as configured, 128mib for instance, and not the byte count
        // derived from it. A row without a warning expects an empty list, which also catches
        // warnings on good values.
        const std::vector<std::string> warnings =
            c.warning
                ? std::vector<std::string>{std::string("Invalid shared memory heap size: ") + c.value +
                                           ". Must be between 1048576 and 134217728. Using default: 4194304."}
                : std::vector<std::string>{};
        EXPECT_EQ(warnings, configtest::textsAt(entries, "warning")) << c.value;
    }
}

// Values are octal, with two separate failures. 1777 parses but lies above 0777, so it is
// "invalid"; 68 has a digit that octal lacks, and the long row of sevens overflows, so both "could
// not parse". Trailing letters, a sign and a hex prefix are refused too, while leading zeros do no
// harm.
TEST(WebServerAgentIniConfigTableTest, Permissions) {
    struct Case {
        const char* value;
        int32_t expected;
        const char* warning;
    };
    for (const Case& c : {
             Case{"640", 0640, nullptr},
             Case{"0666", 0666, nullptr},
             Case{"777", 0777, nullptr},
             Case{"0", 0, nullptr},
             Case{"1777", 0660, "Invalid shared memory unix file permissions 1777. Using default."},
             Case{"-1", 0660, "Could not parse shared memory unix file permissions -1. Using default."},
             Case{"rw", 0660, "Could not parse shared memory unix file permissions rw. Using default."},
             Case{"0x1ff", 0660, "Could not parse shared memory unix file permissions 0x1ff. Using default."},
             Case{"600abc", 0660,
                  "Could not parse shared memory unix file permissions 600abc. Using default."},
             Case{"68", 0660, "Could not parse shared memory unix file permissions 68. Using default."},
             Case{"77777777777777777777777", 0660,
                  "Could not parse shared memory unix file permissions 77777777777777777777777. Using "
                  "default."},
             Case{"0000640", 0640, nullptr},
         }) {
        agent::ConfigFile file;
        WebServerAgentIniConfig::registerDirectives(file);
        const std::string text = std::string("name=n\nsharedmemoryunixfilepermissions=") + c.value + "\n";
        file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", nullptr);
        auto log = configtest::makeLog();
        WebServerAgentIniConfig record;
        const auto entries = configtest::capture(
            [&] { WebServerAgentIniConfig::read(record, log.get(), file.getRootSection()); });
        EXPECT_EQ(c.expected, record.m_sharedMemoryFilePermissions) << c.value;
        const std::vector<std::string> warnings =
            c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
        EXPECT_EQ(warnings, configtest::textsAt(entries, "warning")) << c.value;
        // The message repeats the permissions in octal, so 0640 gives "Using 0640" and a value of
        // 0 gives "Using 00". The longest text here takes 50 bytes with its terminator, well
        // within the array.
        char used[80];
        std::snprintf(used, sizeof used, "Using 0%o as shared memory unix file permissions",
                      static_cast<unsigned>(c.expected));
        const std::vector<std::string> infos = configtest::textsAt(entries, "info");
        // The permissions in effect are logged after a fallback as well. A search is used because
        // the missing file name and port directives add info entries of their own.
        EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), std::string(used))) << c.value;
    }
}

TEST(WebServerAgentIniConfigTableTest, Port) {
    struct Case {
        // Holds a complete directive with its newline, so that an empty string can stand for a
        // configuration without a port.
        const char* line;
        uint16_t expected;
        const char* warning;
        bool portLine;
    };
    // Accepted ports end at 65535 and exclude 0. The range has to be checked before narrowing to
    // 16 bits, because 70000 would otherwise turn into 70000 - 65536 = 4464 and look valid.
    for (const Case& c : {
             Case{"port=8080\n", 8080, nullptr, true},
             Case{"port=65535\n", 65535, nullptr, true},
             Case{"port=0\n", 8001, "Invalid value for directive port: '0'.", true},
             Case{"port=70000\n", 8001, "Invalid value for directive port: '70000'.", true},
             Case{"port=http\n", 8001, "Invalid value for directive port: 'http'.", true},
             Case{"", 8001, nullptr, false},
         }) {
        agent::ConfigFile file;
        WebServerAgentIniConfig::registerDirectives(file);
        const std::string text = std::string("name=n\n") + c.line;
        file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", nullptr);
        auto log = configtest::makeLog();
        WebServerAgentIniConfig record;
        const auto entries = configtest::capture(
            [&] { WebServerAgentIniConfig::read(record, log.get(), file.getRootSection()); });
        EXPECT_EQ(c.expected, record.m_masterAgentPort) << c.line;
        const std::vector<std::string> warnings =
            c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{};
        EXPECT_EQ(warnings, configtest::textsAt(entries, "warning")) << c.line;
        bool portLine = false;
        for (const Entry& entry : entries) {
            // A rejected port is still followed by the "Master agent port" entry, whereas an
            // absent one is reported in other words that this search does not match.
            portLine = portLine || entry.text.find("Master agent port") != std::string::npos;
        }
        EXPECT_EQ(c.portLine, portLine) << c.line;
    }
}

// Shows the order of the reading: shared memory settings and port are stored before the name is
// demanded, server and removetag after it. The exception therefore leaves a partly filled record,
// which callers must not take for a complete one.
TEST_F(WebServerAgentIniConfigTest, MissingNameAfterTheFirstSteps) {
    WebServerAgentIniConfig::registerDirectives(m_file);
    const std::string text =
        "sharedmemoryfilename=/tmp/shm\nsharedmemoryheapsize=2mib\nsharedmemoryunixfilepermissions=640\n"
        "port=9000\nserver=s\nremovetag=true\n";
    m_file.parse(text.data(), static_cast<int64_t>(text.size()), "qvwsagent.ini", nullptr);
    try {
        WebServerAgentIniConfig::read(m_record, nullptr, m_file.getRootSection());
        // FAIL returns from the test at once, so the checks on the partial record run only after
        // the expected exception.
        FAIL() << "no exception";
    } catch (const agent::config::ConfigException& e) {
        EXPECT_STREQ("Directive 'name' missing in the ini file.", e.what());
    }
    EXPECT_STREQ("/tmp/shm", m_record.m_sharedMemoryFileName.c_str());
    EXPECT_EQ(2097152u, m_record.m_sharedMemoryHeapSize);
    EXPECT_EQ(0640, m_record.m_sharedMemoryFilePermissions);
    EXPECT_EQ(9000, m_record.m_masterAgentPort);
    EXPECT_TRUE(m_record.m_server.isEmpty());
    EXPECT_FALSE(m_record.m_removeTag);
    // A null section raises the same exception type as a missing name, so one handler covers both.
    EXPECT_THROW(WebServerAgentIniConfig::read(m_record, nullptr, nullptr), agent::config::ConfigException);
}

}  // namespace
