/*
 * Checks the option text character for character, because the order of the items and the
 * separators between them are part of the result. The fixture holds a configuration and a log, and
 * its build helper parses a settings text into a fresh configuration file, hands the root section
 * to the builder and returns the text. Whatever is logged on the way is kept until the next call,
 * so a case has to look at the warnings before it builds again. The last test calls the second
 * builder and the level names directly, without any settings.
 */
#include "launcher/BrisquelOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/ConfigFile.h"
#include "agent/WebServerAgentIniConfig.h"
#include "launcher/LauncherTestSupport.h"
#include "technology/ws/WebserverDebugFlagsSpec.h"
#include "util/ArrayList.h"
#include "util/Log.h"

// The agent option text of a web server bootstrap handed over to the newer product: the items in their
// order, the translation of the settings file, and values that would add items of their own.
namespace {

using launchertest::captureLog;
using launchertest::TestConfiguration;

util::ArrayList<util::String> urls(const std::vector<std::string>& list) {
    util::ArrayList<util::String> out;
    for (const std::string& url : list) {
        out.add(util::String(url.c_str()));
    }
    return out;
}

class BrisquelOptionsTest : public ::testing::Test {
protected:
    BrisquelOptionsTest()
        : m_pool(static_cast<apr_pool_t*>(nullptr), "BrisquelOptionsTest"), m_log(m_pool.get()) {
        // These two levels belong to the test's own log: warnings and above reach the console,
        // where the capture picks them up, so that an empty m_warnings means nothing was left out.
        // The levels set on the configuration below are input data and show up as loglevel=info
        // and loglevelcon=none.
        m_log.setFileLevel(util::Log::kNone);
        m_log.setConsoleLevel(util::Log::kWarning);
        m_configuration.reset(new TestConfiguration(&m_log));
        m_configuration->setAgentName("web1");
        m_configuration->setFileLogLevel(util::Log::kInfo);
        m_configuration->setConsoleLogLevel(util::Log::kNone);
    }

    // The option text for the settings text (null: no section) and the URLs; warnings land in m_warnings.
    std::string build(const char* settings,
                      const std::vector<std::string>& endpoints = {"https://u1.example/x",
                                                                   "https://u2.example"},
                      const char* environment = "Nginx") {
        // A new file object for each call keeps directives of an earlier case out of the next one.
        agent::ConfigFile file;
        agent::WebServerAgentIniConfig::registerDirectives(file);
        technology::ws::registerWebserverDebugFlagDirectives(file);
        std::string text;
        // The capture spans both parsing and building, so a complaint from either lands in
        // m_warnings, replacing the text of the previous call.
        m_warnings = captureLog([&] {
            if (settings != nullptr) {
                file.parse(settings, static_cast<int64_t>(strlen(settings)), "qvwsagent.ini", &m_log);
            }
            // An empty settings text still passes a root section, whereas null passes none; the
            // two are different inputs for the builder. The result is copied into a std::string
            // while the returned temporary is still alive.
            text = launcher::buildBrisquelOptionString(*m_configuration, urls(endpoints),
                                                       settings != nullptr ? file.getRootSection() : nullptr,
                                                       environment)
                       .c_str();
        });
        return text;
    }

    // The order of the members matters: the log is built on the pool and the configuration holds a
    // pointer to the log, so they are destroyed in reverse, the configuration first.
    util::AprPool m_pool;
    util::Log m_log;
    std::unique_ptr<TestConfiguration> m_configuration;
    std::string m_warnings;
};

// There is no trailing comma, which is why the expected additions below each begin with one.
const char kBase[] =
    "name=web1,environmentname=Nginx,server=https://u1.example/x;https://u2.example,loglevel=info,"
    "loglevelcon=none";

TEST_F(BrisquelOptionsTest, TheItemsWithoutASettingsSection) {
    EXPECT_EQ(kBase, build(nullptr));
    // An empty URL list still yields "server=" with nothing behind it, while an empty environment
    // drops its item altogether.
    EXPECT_EQ("name=web1,server=,loglevel=info,loglevelcon=none", build(nullptr, {}, ""));
    // A level of -1 stands for no item at all, not for an item with an empty value.
    m_configuration->setFileLogLevel(-1);
    m_configuration->setConsoleLogLevel(-1);
    EXPECT_EQ("name=web1,server=https://a.example", build(nullptr, {"https://a.example"}, ""));
    EXPECT_TRUE(m_warnings.empty()) << m_warnings;
}

TEST_F(BrisquelOptionsTest, TheSettingsDirectivesBecomeItems) {
    struct Case {
        const char* settings;
        const char* items;  // what follows the base items
    };
    // Several rows pin more than a renaming. The value of removetag is inverted, sizes become
    // bytes (2kib is 2 * 1024 = 2048), and a size of zero or one that is no number gives no item.
    // Two directives that lead to the same debug item write it once, and debugtraffic switches on
    // two items. The log path is normalized before the file name, made of the agent name and the
    // environment in brackets, is appended.
    const Case cases[] = {
        {"", ""},
        {"logfilepath=/var/log/qv/../qv\n", ",logfile=/var/log/qv/qv_web1[Nginx].log"},
        {"removetag=true\n", ",trellwaytagging=false"},
        {"removetag=false\n", ",trellwaytagging=true"},
        {"logfilesize=0\n", ""},
        {"logfilesize=many\n", ""},
        {"logfilesize=2kib\nsharedmemoryheapsize=1mib\n", ",logfilesize=2048,shmheapsize=1048576"},
        {"debugrequests=true\n", ",debugRUMNative=true"},
        {"debuginjection=true\ndebughttpfilterwrapper=true\n", ",debugRUMNative=true"},
        {"debuginjection=false\n", ""},
        {"debugreportprotocol=true\n", ",debugBrokerTrafficNative=true"},
        {"debugtraffic=true\n", ",debugBrokerTrafficNative=true,debugTrafficNative=true"},
        {"debugmodule=true\ndebugdisableiisinjectionspeedup=false\n",
         ",debugHookingNative=true,debugIISDisableCompressionSpeedupNative=false"},
        // Every row at once, written in another order: the items come in the table's order.
        {"overridehostname=web.example\ndebugsuppresswebrequestheadermodification=true\ndebugfiltertimings="
         "true\n"
         "debuguemmobilestatus60=true\niisinjectionspeedup=htm:always\niisincomingheader=x-enc\n"
         "compressinjectedresponse=false\nstorage=/opt/qv\ndebugbootstrap=true\n",
         ",debugbootstrap=true,storage=/opt/qv,allowinjectedhtmlcompression=false,iisurlheadername=x-enc,"
         "iisinjectionspeedup=htm:always,debugUemMobileStatus60Native=true,debugFilterTimingsNative=true,"
         "debugSuppressWebRequestHeaderModificationNative=true,overridehostname=web.example"},
    };
    for (const Case& c : cases) {
        // The expectation does not stop the loop, so the trace tells which settings text a failure
        // belongs to.
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(std::string(kBase) + c.items, build(c.settings));
    }
    // Without an environment the log file name loses its bracketed part too.
    EXPECT_EQ("name=web1,server=https://a.example,loglevel=info,loglevelcon=none,logfile=/logs/qv_web1.log",
              build("logfilepath=/logs\n", {"https://a.example"}, ""));
}

TEST_F(BrisquelOptionsTest, ValuesThatWouldAddItemsAreLeftOut) {
    // A comma in a value would start another item, a control character could cut the text.
    EXPECT_EQ(kBase, build("storage=/opt/qv,debugTrafficNative=true\n"));
    EXPECT_NE(std::string::npos, m_warnings.find("The agent option storage is left out")) << m_warnings;
    // Only the offending item is dropped; the one after it is still written.
    EXPECT_EQ(std::string(kBase) + ",overridehostname=ok",
              build("iisincomingheader=a\tb\noverridehostname=ok\n"));
    // The warning names the option, not the directive iisincomingheader it was read from.
    EXPECT_NE(std::string::npos, m_warnings.find("iisurlheadername is left out")) << m_warnings;
    EXPECT_EQ(kBase, build("logfilepath=/var/log,x\n"));

    // Endpoint URLs that are not valid URLs are dropped; an empty one stays empty.
    EXPECT_EQ("name=web1,server=https://a.example;;https://b.example,loglevel=info,loglevelcon=none",
              build(nullptr,
                    {"https://a.example", "", "https://x.example,active=false", "ftp://c.example",
                     "https://b.example"},
                    ""));
    // Of the five URLs two are dropped, the one with the comma and the ftp one; the empty entry
    // remains as the gap between the two semicolons.
    EXPECT_NE(std::string::npos, m_warnings.find("'ftp://c.example' is not valid")) << m_warnings;

    // The agent name is held to the same rule as the settings, so the text now begins with the
    // environment.
    m_configuration->setAgentName("web,active=false");
    EXPECT_EQ("environmentname=Nginx,server=,loglevel=info,loglevelcon=none", build(nullptr, {}));
    EXPECT_NE(std::string::npos, m_warnings.find("The agent option name is left out")) << m_warnings;
}

// This text starts with the active flag and has no environment item; the host name override comes
// from the configuration here, and an empty one adds nothing.
TEST_F(BrisquelOptionsTest, TheAgentOptionText) {
    m_configuration->setOverrideHostName("web.example");
    EXPECT_EQ(
        "active=true,name=web1,server=https://a.example,loglevel=info,loglevelcon=none,"
        "overridehostname=web.example",
        std::string(
            launcher::buildAgentOptionString(*m_configuration, true, urls({"https://a.example"})).c_str()));
    m_configuration->setOverrideHostName("");
    EXPECT_EQ("active=false,name=web1,server=,loglevel=info,loglevelcon=none",
              std::string(launcher::buildAgentOptionString(*m_configuration, false, urls({})).c_str()));
    EXPECT_EQ("finest", std::string(launcher::getLevelOptionName(0).c_str()));
    EXPECT_EQ("none", std::string(launcher::getLevelOptionName(8).c_str()));
    // A level past 8 has no name and gives an empty string.
    EXPECT_EQ("", std::string(launcher::getLevelOptionName(9).c_str()));
}

}  // namespace
