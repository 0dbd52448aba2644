// The bootstrap object: its life cycle, the loaded library, the bookkeeping files in the storage and the
// bootstrap log.
#include "launcher/Bootstrap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"
#include "support/HttpProbePeer.h"
#include "support/LoopbackServer.h"
#include "support/TestHelpers.h"
#include "support/TlsTestPeer.h"
#include "util/SSLSocket.h"

namespace {

using launcher::AgentStorage;
using launcher::Bootstrap;
using launchertest::captureLog;
using launchertest::exists;
using launchertest::modeOf;
using launchertest::TestBootstrap;
using launchertest::TestConfiguration;
using testsupport::listDir;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::writeFile;
using testsupport::writeFileMakingDirs;

// Copies with the stored length instead of up to the first zero byte, and returns standard strings
// that gtest can compare and print as one list.
std::vector<std::string> texts(const util::ArrayList<util::String>& list) {
    std::vector<std::string> result;
    for (const util::String& text : list) {
        result.emplace_back(text.c_str(), static_cast<size_t>(text.length()));
    }
    return result;
}

// Gives the tests a bootstrap that is configured and has its storage in a temporary folder. The
// agent is called "host", which is why that name ends or appears in the file names expected below.
// Tests that need other settings, or a bootstrap without any, build their own objects beside
// these.
class BootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The guards stay in m_env, so these variables are held for the whole test and restored
        // with the fixture, not at the end of this loop.
        for (const char* name : {"QV_AGENTNAME", "QV_STORAGE", "QV_HOME", "QVD_HOME", "QV_LOGFILE",
                                 "QV_DEBUGFLAGS", "QV_LOGLEVELFILE", "QV_LOGLEVELCON", "QV_COLLECTORLIST"}) {
            m_env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        m_storagePath = m_root.file("storage");
        ASSERT_EQ(0, mkdir(m_storagePath.c_str(), 0700));
        // Together with the storage folder this is all that the root holds at the start. The test
        // of unusable agent names compares the root's listing with exactly these two entries.
        ASSERT_EQ(0, mkdir(m_root.file("bin").c_str(), 0755));
        m_bootstrap.reset(new TestBootstrap());
        m_config.reset(new TestConfiguration(m_bootstrap->getLog()));
        // createStorage needs to know where the agent's executable lies. A configuration without
        // this path makes it fail with APR_ENOENT, as the last test shows.
        m_config->m_agentPath = m_root.file("bin/qvhostagent");
        // File logging starts switched off, so a test that wants a log file has to raise the level
        // itself before it calls setupLog.
        captureLog([&] {
            m_config->parse(
                {"storage=" + m_storagePath, "agentname=host", "loglevelfile=none", "loglevelcon=info"});
        });
        // The bootstrap goes on using this configuration object after the call: tests change the
        // agent name or the file log level in m_config later and the bootstrap follows without
        // another configure.
        m_bootstrap->configure(Bootstrap::kTechnologySdk, *m_config, "qvagentcore", "");
        // An ASSERT inside a lambda leaves the lambda only; it does not return from the function
        // around it.
        captureLog([&] { ASSERT_EQ(APR_SUCCESS, m_bootstrap->createStorage()); });
    }

    std::string platform() const { return m_bootstrap->getPlatform().toString().c_str(); }
    std::string conf() const { return m_storagePath + "/agent/conf"; }
    // The agent name is the extension, after the technology, the library's base name and the
    // platform, so agents with different names keep separate files in one conf folder.
    std::string binaryPathFile() const { return conf() + "/agent_sdk_qvagentcore_" + platform() + ".host"; }
    // Path of a downloaded library as the bootstrap lays it out without the Brisquel setting. With
    // that setting the two folders below downloads are different ones, see the test of the
    // versioned path.
    std::string library(const std::string& version) const {
        return m_storagePath + "/agent/downloads/zelmok/native/" + version + "/" + platform() +
               "/libqvagentcore.so";
    }
    // The content is plain text and not a shared object. That is enough for tests about paths and
    // readability; a test that really loads a library uses putTestCore or writes other content
    // over it. The mode is set explicitly so that it does not depend on the umask.
    void putLibrary(const std::string& path) {
        ASSERT_TRUE(writeFileMakingDirs(path, "library"));
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
    }

    // Declared first and therefore destroyed last, after the bootstrap and the configuration whose
    // files lie in it.
    testsupport::TempDir m_root;
    std::string m_storagePath;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::unique_ptr<TestBootstrap> m_bootstrap;
    std::unique_ptr<TestConfiguration> m_config;
};

// Writes the path and reads it back. The storage's own prefix is cut off in the file and put in
// front again on reading, so the file's text holds no absolute path.
TEST_F(BootstrapTest, BinaryPathFileKeepsTheLastLibraryRelativeToTheStorage) {
    EXPECT_EQ(binaryPathFile(), std::string(m_bootstrap->getBinaryPathFile().c_str()));
    const std::string loaded = library("7.2.0.1697");
    putLibrary(loaded);
    m_bootstrap->persistBinaryPath(loaded.c_str());
    EXPECT_EQ("agent/downloads/zelmok/native/7.2.0.1697/" + platform() + "/libqvagentcore.so",
              readFile(binaryPathFile()));
    // 022 is the write permission of group and others. It must be absent on the file and on the
    // folder, because the reader refuses a conf folder that others can write to.
    EXPECT_EQ(0u, modeOf(binaryPathFile()) & 022);
    EXPECT_EQ(0u, modeOf(conf()) & 022);
    // An exact listing, so it also fails if writing leaves a temporary file behind.
    EXPECT_EQ(std::vector<std::string>{"agent_sdk_qvagentcore_" + platform() + ".host"}, listDir(conf()));
    EXPECT_EQ(loaded, std::string(m_bootstrap->readPersistedBinaryPath().c_str()));
}

// The accepted spellings must all end in the same absolute path, and a refused one in an empty
// string. The library files are real ones, so a refusal comes from the place or form of the path
// unless the case is about a missing file.
TEST_F(BootstrapTest, PersistedBinaryPathOnlyInsideTheDownloadFolder) {
    const std::string loaded = library("7.2.0.1697");
    putLibrary(loaded);
    const std::string outside = m_root.file("evil.so");
    putLibrary(outside);
    // Readable and inside the storage, but not below the downloads. This call also creates the
    // conf folder into which the cases write their file; createStorage does not make it.
    putLibrary(m_storagePath + "/agent/conf/lib.so");
    const std::string relative =
        "agent/downloads/zelmok/native/7.2.0.1697/" + platform() + "/libqvagentcore.so";
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
        // A null here means that the log is not checked, not that it must be empty.
        const char* logged;
    };
    // The path is resolved before its place is judged. "zelmok/../zelmok" collapses to a path
    // below the downloads and is accepted, while "../evil.so", seen from the storage, is the
    // existing file beside it and is refused. In the last case trimming the 4096 blanks would
    // leave a valid path, so the empty result proves that the size limit comes first.
    const Case cases[] = {
        {"relative", relative, loaded, nullptr},
        {"absolute", loaded, loaded, nullptr},
        {"blanks around", "  " + relative + "\n", loaded, nullptr},
        {"dots inside",
         "agent/downloads/zelmok/../zelmok/native/7.2.0.1697/" + platform() + "/libqvagentcore.so", loaded,
         nullptr},
        {"climbs out", "../evil.so", "", "outside of the agent storage"},
        {"absolute outside", outside, "", "outside of the agent storage"},
        {"storage but not downloads", "agent/conf/lib.so", "", "outside of the agent storage"},
        {"vanished library", "agent/downloads/zelmok/native/7.9.0.1/x/libqvagentcore.so", "", "not readable"},
        {"empty", "", "", nullptr},
        {"over 4 KiB", relative + std::string(4096, ' '), "", "Could not read persisted agent binary path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(binaryPathFile(), c.content));
        std::string found;
        const std::string log = captureLog([&] { found = m_bootstrap->readPersistedBinaryPath().c_str(); });
        EXPECT_EQ(c.expected, found);
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
        }
    }
    // No file, a link in its place and an open conf folder give nothing either.
    ASSERT_EQ(0, unlink(binaryPathFile().c_str()));
    EXPECT_EQ("", std::string(m_bootstrap->readPersistedBinaryPath().c_str()));
    const std::string elsewhere = m_root.file("pointer");
    ASSERT_TRUE(writeFile(elsewhere, relative));
    // The link leads to a file with a valid path in it, so the refusal can only be due to the link
    // itself.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), binaryPathFile().c_str()));
    std::string log =
        captureLog([&] { EXPECT_EQ("", std::string(m_bootstrap->readPersistedBinaryPath().c_str())); });
    EXPECT_NE(std::string::npos, log.find("is a symbolic link")) << log;
    // The link has to go first, or writing would follow it and change the file it points to
    // instead of creating a regular one.
    ASSERT_EQ(0, unlink(binaryPathFile().c_str()));
    ASSERT_TRUE(writeFile(binaryPathFile(), relative));
    // File and content are valid again here; the folder's mode is the one thing left that can
    // cause the refusal.
    ASSERT_EQ(0, chmod(conf().c_str(), 0777));
    log = captureLog([&] { EXPECT_EQ("", std::string(m_bootstrap->readPersistedBinaryPath().c_str())); });
    EXPECT_NE(std::string::npos, log.find("writable by others")) << log;
    ASSERT_EQ(0, chmod(conf().c_str(), 0700));
}

TEST_F(BootstrapTest, EndpointsFileHoldsValidUrlsOnly) {
    util::ArrayList<util::String> urls;
    for (const char* url : {"https://a:8043/communication", "", "http://b:8042/communication"}) {
        urls.add(url);
    }
    // The empty entry in the middle is dropped on writing, so the file has one separator between
    // the two URLs and not two.
    m_bootstrap->persistEndpointUrls(urls);
    const std::string file = conf() + "/endpoints.host";
    EXPECT_EQ("https://a:8043/communication;http://b:8042/communication", readFile(file));
    EXPECT_EQ(0u, modeOf(file) & 022);
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ((std::vector<std::string>{"https://a:8043/communication", "http://b:8042/communication"}),
              texts(m_bootstrap->readPersistedEndpointUrls()));

    struct Case {
        std::string content;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {" https://a/x ; http://b/y \n", {"https://a/x", "http://b/y"}},
        {"http://a/;", {"http://a/"}},
        {"http://a/;;http://b/", {"http://a/", "http://b/"}},
        {"ftp://x/;javascript:alert(1);file:///etc/passwd;http://ok/;http://with space/", {"http://ok/"}},
        {"", {}},
        {"http://a/;" + std::string(Bootstrap::kMaxEndpointsFileSize, 'x'), {}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(writeFile(file, c.content));
        std::vector<std::string> found;
        captureLog([&] { found = texts(m_bootstrap->readPersistedEndpointUrls()); });
        // Cuts the failure message short, since one case is larger than the maximum file size.
        EXPECT_EQ(c.expected, found) << c.content.substr(0, 80);
    }
    ASSERT_EQ(0, unlink(file.c_str()));
    captureLog([&] { EXPECT_TRUE(m_bootstrap->readPersistedEndpointUrls().isEmpty()); });
}

// A name with a path separator, a control character or only dots must make the file name getters
// return an empty string, and the calls built on them must neither write nor read. Two of the
// names contain escapes: "tab\there" is "tab", a tab character and "here", and "bell\a" ends in
// the alert character.
TEST_F(BootstrapTest, AgentNamesThatCannotBeFileNamesWriteNoFiles) {
    util::ArrayList<util::String> urls;
    urls.add("http://a/");
    for (const char* name : {"../../evil", "a/b", "tab\there", "bell\a", ".."}) {
        SCOPED_TRACE(name);
        m_config->setAgentName(name);
        const std::string log = captureLog([&] {
            EXPECT_TRUE(m_bootstrap->getBinaryPathFile().isEmpty());
            EXPECT_TRUE(m_bootstrap->getEndpointsFile().isEmpty());
            EXPECT_TRUE(m_bootstrap->getBootstrapLogName(m_storagePath.c_str()).isEmpty());
            m_bootstrap->persistBinaryPath(library("7.2.0.1").c_str());
            m_bootstrap->persistEndpointUrls(urls);
            EXPECT_TRUE(m_bootstrap->readPersistedEndpointUrls().isEmpty());
            EXPECT_NE(APR_SUCCESS, m_bootstrap->setupLogIn(m_root.file("log").c_str()));
        });
        EXPECT_NE(std::string::npos, log.find("The agent name cannot be part of a file name")) << log;
    }
    // The conf folder appears with the first file persisted into it, so its absence shows that
    // neither persist call got as far as preparing the place.
    EXPECT_FALSE(exists(conf()));
    EXPECT_FALSE(exists(m_root.file("log")));
    std::vector<std::string> rootEntries = listDir(m_root.path());
    // The order in which a folder is listed is not defined, hence the sorting before the
    // comparison. An extra entry would mean that a name such as "../../evil" had climbed out of
    // the storage.
    std::sort(rootEntries.begin(), rootEntries.end());
    EXPECT_EQ((std::vector<std::string>{"bin", "storage"}), rootEntries);

    // Brackets do not make a name unusable; they are replaced. "web[1]" becomes "web_1", without a
    // doubled underscore in front of "bootstrap".
    m_config->setAgentName("web[1]");
    EXPECT_EQ(m_storagePath + "/log/qv_web_1_bootstrap.log",
              std::string(m_bootstrap->getBootstrapLogName((m_storagePath + "/log").c_str()).c_str()));
}

TEST_F(BootstrapTest, BootstrapLogNames) {
    struct Case {
        const char* logfile;
        const char* expected;
    };
    // The suffix goes before the last dot of the last path component. "b.c.d" becomes
    // "b.c_bootstrap.d", and the dot in the folder "log.d" does not count, so "agent" there gets
    // the suffix at its end.
    const Case cases[] = {
        {"/var/log/agent.log", "/var/log/agent_bootstrap.log"},
        {"/var/log.d/agent", "/var/log.d/agent_bootstrap"},
        {"agent", "agent_bootstrap"},
        {"/a/b.c.d", "/a/b.c_bootstrap.d"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, Bootstrap::insertBootstrapSuffix(c.logfile).c_str());
    }

    // No logfile option: qv_<name>_bootstrap.log in the storage's log folder, the process id added by the
    // log.
    m_config->setFileLogLevel(util::Log::kInfo);
    // Works because the file level has just been raised from the fixture's "none"; with "none" no
    // file would be opened.
    EXPECT_EQ(APR_SUCCESS, m_bootstrap->setupLog());
    // setupLog writes the name it worked out back into the configuration. That name lacks the
    // process id, whereas the log reports the file it really opened.
    EXPECT_EQ(m_storagePath + "/log/qv_host_bootstrap.log", std::string(m_config->getLogFile().c_str()));
    const std::string opened = m_bootstrap->getLog()->getFileName().c_str();
    // Position 0 means that the name starts with this text. The rest varies from run to run and is
    // left unchecked.
    EXPECT_EQ(0u, opened.find(m_storagePath + "/log/qv_host_bootstrap_")) << opened;
    EXPECT_EQ(util::Log::kInfo, m_bootstrap->getLog()->getFileLevel());

    // With the option the name gets "_bootstrap" inserted.
    TestBootstrap other;
    TestConfiguration config(other.getLog());
    config.m_agentPath = m_root.file("bin/qvhostagent");
    // The "logs" folder does not exist yet when this option is parsed, and setting up the log
    // there must still succeed.
    const std::string logfile = m_root.file("logs/agent.log");
    captureLog([&] { config.parse({"storage=" + m_storagePath, "agentname=host", "logfile=" + logfile}); });
    other.configure(Bootstrap::kTechnologySdk, config, "qvagentcore", "");
    EXPECT_EQ(APR_SUCCESS, other.setupLog());
    EXPECT_EQ(m_root.file("logs/agent_bootstrap.log"), std::string(config.getLogFile().c_str()));

    // Level none: no file, only the thresholds.
    TestBootstrap quiet;
    TestConfiguration none(quiet.getLog());
    captureLog([&] { none.parse({"storage=" + m_storagePath, "loglevelfile=none", "loglevelcon=severe"}); });
    quiet.configure(Bootstrap::kTechnologySdk, none, "qvagentcore", "");
    // Neither an agent name nor an agent path was given. With level "none" that is still a
    // success, since no file name is needed.
    EXPECT_EQ(APR_SUCCESS, quiet.setupLog());
    EXPECT_FALSE(quiet.getLog()->isFileOpen());
    EXPECT_TRUE(quiet.getLog()->getFileName().isEmpty());
    EXPECT_EQ(util::Log::kNone, quiet.getLog()->getFileLevel());
    EXPECT_EQ(util::Log::kSevere, quiet.getLog()->getConsoleLevel());
}

// Follows one bootstrap through a failed load, a successful one and the unloading. Looking up a
// symbol without a library gives the bootstrap's own kSymbolNotFound, before the first load just
// as after unloadAgent.
TEST_F(BootstrapTest, LoadedLibraryAndItsSymbols) {
    void* function = nullptr;
    EXPECT_EQ(Bootstrap::kSymbolNotFound, m_bootstrap->getSymbol(&function, "getHostAgentService"));
    EXPECT_EQ("", std::string(m_bootstrap->getErrorText(APR_SUCCESS).c_str()));

    std::string log = captureLog([&] {
        const apr_status_t status = m_bootstrap->openLibrary(m_root.file("missing.so").c_str());
        EXPECT_NE(APR_SUCCESS, status);
        const std::string text = m_bootstrap->getErrorText(status).c_str();
        // The text for a status has two parts joined by " - ": the general message and the detail
        // of what failed, here with the file's name.
        EXPECT_NE(std::string::npos, text.find(" - ")) << text;
        EXPECT_NE(std::string::npos, text.find("missing.so")) << text;
    });
    EXPECT_NE(std::string::npos, log.find("Failed to load agent binary " + m_root.file("missing.so"))) << log;
    EXPECT_FALSE(m_bootstrap->isLibraryLoaded());

    const std::string core = library("7.2.0.1");
    ASSERT_TRUE(launchertest::putTestCore(core));
    captureLog([&] { ASSERT_EQ(APR_SUCCESS, m_bootstrap->openLibrary(core.c_str())); });
    ASSERT_TRUE(m_bootstrap->isLibraryLoaded());
    ASSERT_EQ(APR_SUCCESS, m_bootstrap->getSymbol(&function, "getHostAgentService"));
    EXPECT_NE(nullptr, function);
    EXPECT_NE(APR_SUCCESS, m_bootstrap->getSymbol(&function, "noSuchSymbolAnywhere"));
    // This text is asked for right after the failed symbol lookup, while a library is loaded, and
    // must have a detail after the separator too.
    EXPECT_NE(std::string::npos, std::string(m_bootstrap->getErrorText(APR_EDSOOPEN).c_str()).find(" - "));
    m_bootstrap->unloadAgent();
    EXPECT_FALSE(m_bootstrap->isLibraryLoaded());
    EXPECT_EQ(Bootstrap::kSymbolNotFound, m_bootstrap->getSymbol(&function, "getHostAgentService"));
}

// The candidates are built so that each refused one differs from the loadable core in a single
// respect, and the expected reason tells which check caught it.
TEST_F(BootstrapTest, OnlyTheCheckedFileIsLoaded) {
    const std::string core = library("7.2.0.1");
    ASSERT_TRUE(launchertest::putTestCore(core));
    const util::Bin digest = launchertest::md5Of(launchertest::testCoreBytes());
    const util::Bin wrong = launchertest::md5Of("something else");
    const std::string folder = core.substr(0, core.rfind('/'));
    const std::string link = folder + "/link.so";
    ASSERT_EQ(0, symlink(core.c_str(), link.c_str()));
    const std::string groupWritable = folder + "/group.so";
    // 0620 adds write permission for the group, which alone is enough to have the file refused
    // although its content is the valid core.
    ASSERT_TRUE(launchertest::putTestCore(groupWritable, 0620));
    const std::string fifo = folder + "/fifo.so";
    // A plain open for reading would wait until some process opens the FIFO for writing. None does
    // here, so this case would hang if the loader opened files that way.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string notALibrary = folder + "/text.so";
    ASSERT_TRUE(writeFile(notALibrary, "not a library"));
    ASSERT_EQ(0, chmod(notALibrary.c_str(), 0600));
    // Libraries whose digest matches but which the loader would map past their end or cannot run here.
    const std::string bytes = launchertest::testCoreBytes();
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns the path
    // cannot do.
    auto putBytes = [&](const std::string& name, const std::string& content) {
        const std::string path = folder + "/" + name;
        EXPECT_TRUE(writeFile(path, content));
        EXPECT_EQ(0, chmod(path.c_str(), 0600));
        return path;
    };
    const std::string half = launchertest::truncatedTestCore();
    ASSERT_FALSE(half.empty());
    const std::string truncated = putBytes("half.so", half);
    // With the digest of the truncated bytes themselves the digest check passes, so the refusal
    // has to come from the check that the ELF object is complete.
    const util::Bin digestOfHalf = launchertest::md5Of(half);
    // 64 bytes are the size of a 64-bit ELF header, so the header is whole but the parts it refers
    // to are gone.
    const std::string header = putBytes("header.so", bytes.substr(0, 64));
    std::string machine = bytes;
    // Flipping one bit gives a different machine number whatever the build platform is; on x86-64
    // the byte goes from 0x3e to 0x7e.
    machine[18] = static_cast<char>(machine[18] ^ 0x40);  // e_machine
    const std::string otherMachine = putBytes("machine.so", machine);
    std::string wordSize = bytes;
    // The class byte is 1 for 32-bit and 2 for 64-bit objects, so swapping the two always yields
    // the size that this process does not have.
    wordSize[4] = static_cast<char>(wordSize[4] == 1 ? 2 : 1);  // EI_CLASS
    const std::string otherWordSize = putBytes("class.so", wordSize);

    struct Case {
        const char* name;
        std::string path;
        // Null means that the library is opened without comparing a digest.
        const util::Bin* digest;
        bool loads;
        const char* reason;
    };
    const Case cases[] = {
        {"the library", core, nullptr, true, nullptr},
        {"with its digest", core, &digest, true, nullptr},
        {"another digest", core, &wrong, false, "differs from the Collector's"},
        {"a link to it", link, nullptr, false, "cannot open"},
        {"group-writable", groupWritable, nullptr, false, "writable"},
        {"a FIFO", fifo, nullptr, false, "cannot open"},
        {"a folder", folder, nullptr, false, "cannot open"},
        {"not a library", notALibrary, nullptr, false, "text.so"},
        {"a part with its digest", truncated, &digestOfHalf, false, "is not a complete ELF object"},
        {"a part", truncated, nullptr, false, "is not a complete ELF object"},
        {"its ELF header alone", header, nullptr, false, "is not a complete ELF object"},
        {"for another machine", otherMachine, nullptr, false, "is not a complete ELF object for this machine"},
        {"of another word size", otherWordSize, nullptr, false, "is not a complete ELF object for this machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bootstrap for each case, so that no loaded library or error detail of the previous
        // case can influence the result.
        TestBootstrap bootstrap;
        apr_status_t status = APR_SUCCESS;
        captureLog([&] { status = bootstrap.openLibrary(c.path.c_str(), c.digest); });
        EXPECT_EQ(c.loads, status == APR_SUCCESS);
        EXPECT_EQ(c.loads, bootstrap.isLibraryLoaded());
        if (c.reason != nullptr) {
            const std::string text = bootstrap.getErrorText(status).c_str();
            EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
            // APR's standard text for a mismatch speaks of passwords that do not match. That would
            // mislead anyone who reads about a differing library digest, so it must not show
            // through.
            EXPECT_EQ(std::string::npos, text.find("passwords")) << text;
        }
    }
    TestBootstrap bootstrap;
    // Three bytes cannot be an MD5 digest, which has 16. The load fails even though the same file
    // loads when no digest is given.
    util::Bin shortDigest("abc", 3);
    captureLog([&] { EXPECT_EQ(70024, bootstrap.openLibrary(core.c_str(), &shortDigest)); });
}

TEST_F(BootstrapTest, EveryLoadIsANewLibraryWithItsOwnSymbols) {
    // Two files of the same content loaded one after the other through a descriptor each (most likely of the
    // same number): the second is not taken for the first, and neither binds to the other's symbols.
    const std::string first = library("7.2.0.1");
    const std::string second = library("7.2.0.2");
    ASSERT_TRUE(launchertest::putTestCore(first));
    ASSERT_TRUE(launchertest::putTestCore(second));
    // Both bootstraps live to the end of the test, so both libraries are mapped while the
    // addresses are compared. Had the first been unloaded, the second could have received its
    // addresses.
    TestBootstrap one;
    TestBootstrap two;
    captureLog([&] {
        ASSERT_EQ(APR_SUCCESS, one.openLibrary(first.c_str()));
        ASSERT_EQ(APR_SUCCESS, two.openLibrary(second.c_str()));
    });
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(APR_SUCCESS, one.getSymbol(&a, "getHostAgentService"));
    ASSERT_EQ(APR_SUCCESS, two.getSymbol(&b, "getHostAgentService"));
    EXPECT_NE(a, b);
    // Local symbols: the program does not see them (what it finds by that name is the test's own code).
    void* global = dlsym(RTLD_DEFAULT, "getHostAgentService");
    EXPECT_NE(a, global);
    EXPECT_NE(b, global);
}

// Reads the test core's event lines from a pipe whose write end the core is told about.
class CoreEvents {
public:
    CoreEvents() {
        if (pipe(m_fds) == 0) {
            // The core is loaded into this process, so the bare descriptor number in the variable
            // is enough for it to write into the pipe.
            m_env = std::make_unique<ScopedEnv>("QVTEST_CORE_EVENT_FD", std::to_string(m_fds[1]).c_str());
        }
    }
    ~CoreEvents() {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    // Every line written so far (the core writes before it returns).
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        std::string text;
        char buffer[4096];
        for (;;) {
            // A time-out of 0 makes poll return at once when the pipe is empty. Reading without
            // asking first would block, because this object keeps the write end open and the end
            // of the data is never reported.
            pollfd ready = {m_fds[0], POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0) {
                break;
            }
            const ssize_t n = read(m_fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        size_t start = 0;
        // Takes the text up to each newline and goes on behind it; characters after the last
        // newline are not returned. What was read has left the pipe, so the next call starts with
        // the events written since.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

private:
    int m_fds[2] = {-1, -1};
    std::unique_ptr<ScopedEnv> m_env;
};

struct PreparationSeen {
    int calls = 0;
    std::vector<std::string> urls;
    void* argument = nullptr;
};

// The last argument of loadLibrary arrives as record.argument, which is how this plain function
// reaches the test's local object. The URLs are copied so that the test can compare them after the
// load has returned.
void notePreparation(launcher::PreparationRecord& record) {
    PreparationSeen* seen = static_cast<PreparationSeen*>(record.argument);
    ++seen->calls;
    seen->argument = record.argument;
    seen->urls = texts(record.endpointUrls);
}

TEST_F(BootstrapTest, LoadingBindsTheSetUpExports) {
    const std::string core = library("7.2.0.1");
    ASSERT_TRUE(launchertest::putTestCore(core));
    // Created before the first load so that the core finds the variable, and declared before the
    // bootstraps so that the pipe is still open while they are destroyed.
    CoreEvents events;

    // The newer product: the preparation callback first, then setBootstrapped (the core has no
    // setBootstrapped2), the loaded path and the consumed wait.
    {
        TestBootstrap bootstrap;
        bootstrap.setBrisquel(true);
        bootstrap.setDebug(true);
        // The lowest threshold on the console lets the fine-grained messages about the fallback
        // and the consumed wait into the captured log.
        bootstrap.getLog()->setConsoleLevel(util::Log::kFinest);
        bootstrap.getEndpointUrls().add("https://a/communication");
        PreparationSeen seen;
        // The wait is given in microseconds. The log shows it in whole seconds, 7500000 / 1000000
        // = 7 with the half second cut off, but the core receives the full 7500000.
        std::string log =
            captureLog([&] { EXPECT_EQ(APR_SUCCESS, bootstrap.loadLibrary(core.c_str(), 7500000, notePreparation, &seen)); });
        EXPECT_EQ(1, seen.calls);
        EXPECT_EQ(std::vector<std::string>{"https://a/communication"}, seen.urls);
        EXPECT_NE(std::string::npos, log.find("setBootstrapped2 not found - trying setBootstrapped")) << log;
        EXPECT_NE(std::string::npos, log.find("Setting waitConsumed(7s)")) << log;
        EXPECT_NE(std::string::npos, log.find("Successfully loaded agent binary " + core)) << log;
        // The comparison covers the order too: the version is announced first, then the core's
        // path, then the wait.
        EXPECT_EQ((std::vector<std::string>{"setBootstrapped 7.2.0.1697", "setAgentCorePath " + core,
                                            "setWaitConsumed 7500000"}),
                  events.take());

        // Without a callback: a warning, and the loading goes on.
        TestBootstrap other;
        other.setBrisquel(true);
        log = captureLog([&] { EXPECT_EQ(APR_SUCCESS, other.loadLibrary(core.c_str(), 0, nullptr, nullptr)); });
        // This bootstrap was never configured, hence the technology type 0 in the message.
        EXPECT_NE(std::string::npos,
                  log.find("No callback for preparing Brisquel configuration passed in for technology type 0"))
            << log;
        // Three events again: the missing callback suppresses none of them, and a wait of 0 is
        // passed on like any other.
        EXPECT_EQ(3u, events.take().size());
    }

    // A library without the exports still loads; each missing one is a warning.
    Dl_info info;
    // dladdr names the file from which zlibVersion was loaded. That gives a genuine shared object
    // for this platform which has none of the agent's exports.
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&zlibVersion), &info));
    const std::string foreign = library("7.2.0.2");
    // Creates the folders and sets the mode; the next step then replaces the placeholder text with
    // the bytes of the real library.
    putLibrary(foreign);
    ASSERT_TRUE(writeFile(foreign, readFile(info.dli_fname)));
    TestBootstrap bare;
    const std::string log = captureLog([&] { EXPECT_EQ(APR_SUCCESS, bare.loadLibrary(foreign.c_str(), 0, nullptr, nullptr)); });
    for (const char* warning : {"setBootstrapped not found", "setAgentCorePath not found", "setWaitConsumed not found"}) {
        EXPECT_NE(std::string::npos, log.find(warning)) << log;
    }
    EXPECT_TRUE(bare.isLibraryLoaded());
}

TEST_F(BootstrapTest, LibraryFileNameAndVersionedPath) {
    EXPECT_STREQ("libqvagentcore.so", m_bootstrap->getLibraryFileName().c_str());
    m_bootstrap->setReceivedFileName("libqvagentcore-7.2.so");
    EXPECT_STREQ("libqvagentcore-7.2.so", m_bootstrap->getLibraryFileName().c_str());
    // A received name that contains a path would lead out of the version's folder. It is not
    // shortened to its last part but dropped in favour of the default name.
    for (const char* hostile : {"../../conf/agent_sdk", "/etc/ld.so.preload", "a/../../b"}) {
        m_bootstrap->setReceivedFileName(hostile);
        captureLog(
            [&] { EXPECT_STREQ("libqvagentcore.so", m_bootstrap->getLibraryFileName().c_str()) << hostile; });
    }
    // An empty received name brings the default back, which the following path checks rely on.
    m_bootstrap->setReceivedFileName("");
    EXPECT_EQ(library("7.2.0.1697"),
              std::string(m_bootstrap->calculateAgentPath(util::Version(7, 2, 0, 1697)).c_str()));
    m_bootstrap->setBrisquel(true);
    EXPECT_EQ(m_storagePath + "/agent/downloads/bris/quel/7.3.0.1/" + platform() + "/libqvagentcore.so",
              std::string(m_bootstrap->calculateAgentPath(util::Version(7, 3, 0, 1)).c_str()));

    const std::string latest = library("7.2.0.5");
    putLibrary(latest);
    EXPECT_EQ(latest, std::string(m_bootstrap->getAgentFileName().c_str()));
}

TEST_F(BootstrapTest, EndpointProbeTakesTheTlsSettingsOfTheConfiguration) {
    // The server's certificate comes from an authority made for this test, so a default trust
    // store does not know it. The URL has to say "localhost", the name the certificate is issued
    // for.
    testsupport::TestPki pki;
    ASSERT_TRUE(pki.writeCaFile(m_root.file("ca.pem")));
    const testsupport::HttpRoute ok = [](const testsupport::HttpRequest&) {
        return testsupport::headResponse(200);
    };
    testsupport::LoopbackServer server(
        testsupport::httpsResponder(pki.serverContext({"localhost"}), nullptr, ok));
    const util::String url =
        ("https://localhost:" + std::to_string(server.port()) + "/communication").c_str();

    struct Case {
        std::vector<std::string> options;
        util::UrlAvailability::Status status;
    };
    // The same server gives three answers depending on the options alone: refused by default,
    // accepted once its authority is the trusted CA file, and accepted when verification is
    // switched off.
    const Case cases[] = {
        {{}, util::UrlAvailability::kCertCheckFailed},
        {{"sslcafile=" + m_root.file("ca.pem")}, util::UrlAvailability::kOk},
        {{"sslverify=false"}, util::UrlAvailability::kOk},
    };
    for (const Case& c : cases) {
        TestBootstrap bootstrap;
        TestConfiguration config(bootstrap.getLog());
        captureLog([&] { config.parse(c.options); });
        bootstrap.configure(Bootstrap::kTechnologySdk, config, "qvagentcore", "");
        // (A long time-out: loading a trust store is slow in sanitizer builds on a busy machine.)
        EXPECT_EQ(c.status, bootstrap.createEndpointProbe()->checkUrl(url, 30000000))
            << (c.options.empty() ? "defaults" : c.options[0]);
    }
}

TEST(BootstrapNames, TechnologyNames) {
    // The lookup is by exact value: php is -128, the value of 0x80 in a signed byte, while the
    // positive 128 is unknown like 0.
    const std::pair<int32_t, const char*> cases[] = {{1, "java"},       {2, "dotnet"},  {4, "sdk"},
                                                     {16, "webserver"}, {32, "nodejs"}, {-128, "php"},
                                                     {128, "unknown"},  {0, "unknown"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.second, Bootstrap::getTechnologyName(c.first)) << c.first;
    }
}

TEST(BootstrapLifecycle, ConstructionStartsAndDestructionEndsItsServices) {
    // Other objects in the process may already use OpenSSL, so the test compares with this
    // starting count and not with zero.
    const int32_t before = util::getOpenSSLUserCount();
    {
        TestBootstrap first;
        EXPECT_EQ(before, util::getOpenSSLUserCount());
        // The TLS context is created on first request, which is when the count rises by one. Later
        // requests return the same context and do not count again, and the destructor at the end
        // of the block gives the use back.
        EXPECT_NE(nullptr, first.getTlsContext());
        EXPECT_EQ(before + 1, util::getOpenSSLUserCount());
        EXPECT_EQ(first.getTlsContext(), first.getTlsContext());
        EXPECT_EQ(before + 1, util::getOpenSSLUserCount());
        EXPECT_EQ(util::Log::kSourceNative, first.getLog()->getSource());
        EXPECT_FALSE(first.isBrisquel());
        EXPECT_STREQ("7.2.0.1697", first.getLauncherVersion().toString().c_str());
        EXPECT_STREQ("0.0.0.0", first.getCollectorVersion().toString().c_str());
        EXPECT_EQ(16u, first.getEndpointUrls().capacity());
        // A deliberately invalid, non-null start value that is never dereferenced: if getDigest
        // left the pointer alone, the check for null would fail.
        util::Bin* digest = reinterpret_cast<util::Bin*>(1);
        first.getDigest(&digest);
        EXPECT_EQ(nullptr, digest);
    }
    EXPECT_EQ(before, util::getOpenSSLUserCount());

    // The context follows the configuration's TLS settings; an agent path that cannot be found stops the
    // storage.
    TestBootstrap second;
    TestConfiguration config(second.getLog());
    captureLog([&] { config.parse({"sslverify=false"}); });
    second.configure(Bootstrap::kTechnologyWebserver, config, "qvwsagent", "qvwsagent");
    // The count is back at its start after the first bootstrap, so this request raises it by
    // exactly one again.
    EXPECT_NE(nullptr, second.getTlsContext());
    EXPECT_EQ(before + 1, util::getOpenSSLUserCount());
    apr_status_t status = APR_SUCCESS;
    // The configuration has no agent path this time. createStorage must report that and leave the
    // storage pointer null instead of handing out a half-built object.
    const std::string log = captureLog([&] { status = second.createStorage(); });
    EXPECT_EQ(APR_ENOENT, status);
    EXPECT_NE(std::string::npos, log.find("Failed to retrieve agent path.")) << log;
    EXPECT_EQ(nullptr, second.getStorage());
}

}  // namespace
