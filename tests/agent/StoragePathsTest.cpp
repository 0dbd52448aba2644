/*
 * Runs the storage directory lookup against real directories in a temporary folder and checks
 * which candidate is taken, which warnings reach standard error and what is created on disk. A
 * stub context supplies the option, the agent path and the temporary directory, while scoped
 * guards control the environment variables. The tests about refused directories share a helper
 * that offers one candidate with a usable fallback behind it. Tests that change owners skip
 * themselves without root, and the one about a read-only folder skips itself as root.
 */
#include "agent/StoragePaths.h"

#include <apr_pools.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/Log.h"

using testsupport::listDir;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The getters read the fields at the time of the call, so a test can change the option or a path
// between two lookups on the same StoragePaths object.
class TestContext : public agent::StorageContext {
public:
    util::String getStorageOption() const override { return m_option; }
    util::String getAgentPath(apr_pool_t*) override {
        if (m_agentPathFails) {
            // Stands for an agent path that cannot be determined. The lookup has to treat it as a
            // step without a candidate and must not let the exception out.
            throw util::AprException(APR_ENOENT);
        }
        return m_agentPath;
    }
    bool isStorageDebugEnabled() const override { return m_debug; }
    util::String getTemporaryDirectory(apr_pool_t*) override { return m_temporary; }

    util::String m_option;
    util::String m_agentPath;
    bool m_agentPathFails = false;
    bool m_debug = false;
    util::String m_temporary;
};

// stat() follows links, so the mode is that of the target. The failure value 0xffff has bits
// outside the 07777 mask, so a missing path cannot match an expected mode.
unsigned modeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0xffffu;
}

class StoragePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr));
        m_log = new util::Log(m_pool);
        // The tests read warnings from captured standard error, so the console level is set to
        // warning and the file output is off.
        m_log->setFileLevel(util::Log::kNone);
        m_log->setConsoleLevel(util::Log::kWarning);
        // A regular file: every path below it is unusable, also for root.
        ASSERT_TRUE(writeFile(m_dir.file("blocker"), "x"));
        // By default the agent path offers no candidate; tests that need one clear this flag and
        // set a path.
        m_context.m_agentPathFails = true;
    }
    void TearDown() override {
        // The log was built on the pool, so it has to go before the pool is destroyed.
        delete m_log;
        apr_pool_destroy(m_pool);
    }

    util::String blocked(const char* name) const {
        return util::String(m_dir.file("blocker/").c_str()) + name;
    }
    util::String good(const char* name) const { return util::String(m_dir.file(name).c_str()); }

    // Resolves with the storage option set to candidate and QV_HOME naming a usable fallback: the warnings
    // written, and whether the candidate (rather than the fallback) was taken.
    struct Resolution {
        bool taken;
        std::string output;
    };
    Resolution resolveOption(const std::string& candidate) {
        m_context.m_option = candidate.c_str();
        // With a usable fallback, a refusal shows up as a different path and does not depend on
        // what the later steps would find on the machine.
        ScopedEnv home("QV_HOME", m_dir.file("fallback").c_str());
        agent::StoragePaths paths(m_context, m_log);
        testing::internal::CaptureStderr();
        const std::string result = paths.getStoragePath(m_pool).c_str();
        // The texts are compared exactly, so a candidate has to be passed in the form the lookup
        // returns, without doubled or trailing slashes.
        Resolution resolution{result == candidate, testing::internal::GetCapturedStderr()};
        // A result that is neither the candidate nor the fallback fails here instead of passing as
        // a refusal.
        if (!resolution.taken) {
            EXPECT_EQ(m_dir.file("fallback"), result);
        }
        return resolution;
    }

    apr_pool_t* m_pool = nullptr;
    util::Log* m_log = nullptr;
    TempDir m_dir;
    TestContext m_context;
    // These guards keep the developer's own settings from adding candidates. A test that needs a
    // variable puts a guard of its own on top, which ends before these do.
    ScopedEnv m_storage = ScopedEnv::unset("QV_STORAGE");
    ScopedEnv m_home = ScopedEnv::unset("QV_HOME");
    ScopedEnv m_developmentHome = ScopedEnv::unset("QVD_HOME");
};

TEST_F(StoragePathsTest, ResolutionChain) {
    // Step k gets a usable directory, every step in front of it an unusable one, every later step a usable
    // one (which must not be chosen).
    const char* const names[] = {"option", "QV_STORAGE", "QV_HOME", "QVD_HOME", "agentpath", "temporary"};
    // k is the number of unusable steps at the front. For k = 0 the option itself is expected, for
    // k = 5 the temporary directory, and for k = 6 nothing is left and the result is '.'.
    for (int k = 0; k <= 6; ++k) {
        SCOPED_TRACE(k);
        // For k = 2, steps 0 and 1 lie below the blocker file and the later ones are usable, so
        // QV_HOME has to win although QVD_HOME would do as well.
        auto pick = [&](int step) { return step < k ? blocked(names[step]) : good(names[step]); };
        m_context.m_option = pick(0);
        ScopedEnv storage("QV_STORAGE", pick(1).c_str());
        ScopedEnv home("QV_HOME", pick(2).c_str());
        ScopedEnv developmentHome("QVD_HOME", pick(3).c_str());
        m_context.m_agentPathFails = false;
        // The storage path is the part in front of '/agent/downloads', so this file path leads
        // back to the directory named by step 4.
        m_context.m_agentPath = pick(4) + "/agent/downloads/1.0/linux-x86-64/libqvagent.so";
        // Set apart from pick() because the lookup adds a folder of its own below the temporary
        // directory, which the check for k == 5 spells out.
        m_context.m_temporary = k > 5 ? blocked("tmp") : good("tmp");
        // a log of its own: the log folds an entry that repeats the previous one
        util::Log log(m_pool);
        log.setFileLevel(util::Log::kNone);
        log.setConsoleLevel(util::Log::kWarning);
        agent::StoragePaths paths(m_context, &log);
        testing::internal::CaptureStderr();
        const util::String result = paths.getStoragePath(m_pool);
        const std::string output = testing::internal::GetCapturedStderr();
        if (k == 6) {
            EXPECT_STREQ(".", result.c_str());
        } else if (k == 5) {
            EXPECT_EQ(m_dir.file("tmp/vantOrell"), result.c_str());
        } else {
            EXPECT_EQ(m_dir.file(names[k]), result.c_str());
        }
        // From k = 1 on the option is blocked, so its warning has to appear whichever later step
        // is taken.
        if (k > 0) {
            EXPECT_NE(std::string::npos, output.find("Unable to create storage directory '" +
                                                     std::string(blocked(names[0]).c_str()) + "': "));
        }
        // The '.' result is left out because it is the working directory of the test run, whose
        // contents the test does not control.
        if (k < 6) {
            // The mode check also proves that the folder exists, since a missing one would give
            // 0xffff. The empty listing then shows that the lookup left no file behind.
            EXPECT_EQ(0700u, modeOf(std::string(result.c_str()) + "/agent/downloads"));
            EXPECT_TRUE(listDir(std::string(result.c_str()) + "/agent/downloads").empty());
        }
    }
}

TEST_F(StoragePathsTest, EmptyVariableIsSkippedAndDebugLinesNeedTheFlag) {
    // Set but empty is not the same as unset: the variable must not be taken as a path, and the
    // output must not mention it.
    ScopedEnv storage("QV_STORAGE", "");
    ScopedEnv home("QV_HOME", m_dir.file("home").c_str());
    for (bool debug : {true, false}) {
        SCOPED_TRACE(debug);
        m_context.m_debug = debug;
        // The level is debug in both passes, so it cannot be what hides the lines; the context's
        // flag has to decide.
        m_log->setConsoleLevel(util::Log::kDebug);
        // A new object per pass, because a cached path would skip the lookup that writes the
        // expected lines.
        agent::StoragePaths paths(m_context, m_log);
        testing::internal::CaptureStderr();
        EXPECT_EQ(m_dir.file("home"), paths.getStoragePath(m_pool).c_str());
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string::npos, output.find("QV_STORAGE"));
        EXPECT_EQ(debug,
                  output.find("[getStoragePath] Trying to use QV_HOME as storage path") != std::string::npos);
        EXPECT_EQ(debug, output.find("[getStoragePath] Storage path determined: " + m_dir.file("home")) !=
                             std::string::npos);
    }
}

TEST_F(StoragePathsTest, RefusesDirectoriesOthersCanWrite) {
    struct Case {
        const char* name;
        const char* directory;  // below the candidate, "" for the candidate itself
        unsigned mode;
        bool refused;
    };
    // Write permission for the group or for others is enough to refuse, on the candidate or on a
    // folder below it. In 0703 the last digit grants write and search to others. Mode 0750 lets
    // the group read and enter but not write, so it is accepted.
    const Case cases[] = {
        {"world-writable candidate", "", 0777, true},
        {"group-writable candidate", "", 0770, true},
        {"world-writable conf", "agent/conf", 0757, true},
        {"world-writable agent folder", "agent", 0703, true},
        {"world-writable downloads", "agent/downloads", 0777, true},
        {"group-readable candidate", "", 0750, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string candidate = m_dir.file("candidate" + std::to_string(n++));
        ASSERT_EQ(
            0, system(("mkdir -p " + candidate + "/agent/conf " + candidate + "/agent/downloads").c_str()));
        // The modes that mkdir leaves depend on the umask. A group-writable candidate would be
        // refused for a reason other than the one the case is about.
        ASSERT_EQ(0, chmod(candidate.c_str(), 0700));
        const std::string target = *c.directory == '\0' ? candidate : candidate + "/" + c.directory;
        ASSERT_EQ(0, chmod(target.c_str(), c.mode));
        const Resolution resolution = resolveOption(candidate);
        EXPECT_EQ(!c.refused, resolution.taken);
        // The warning has to name the folder at fault, such as the candidate's 'agent/conf', and
        // not just the candidate.
        EXPECT_EQ(c.refused, resolution.output.find("Refusing storage directory '" + target +
                                                    "': writable by ") != std::string::npos);
    }
}

TEST_F(StoragePathsTest, RefusesForeignOwnedDirectory) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the owner needs root";
    }
    const std::string foreign = m_dir.file("foreign");
    ASSERT_EQ(0, mkdir(foreign.c_str(), 0700));
    ASSERT_EQ(0, chown(foreign.c_str(), 54321, 54321));
    const Resolution resolution = resolveOption(foreign);
    EXPECT_FALSE(resolution.taken);
    EXPECT_NE(std::string::npos,
              resolution.output.find("Refusing storage directory '" + foreign + "': owned by user 54321"));
    // The refusal has to come before the subfolders are made, so nothing may appear in another
    // user's directory.
    EXPECT_TRUE(listDir(foreign).empty());
}

TEST_F(StoragePathsTest, SymbolicLinksAreTrustedOnlyWhenTheyAndTheirTargetsAreOwn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the owner of a link needs root";
    }
    // A sound directory of root (0700) to point links at, and one of another user.
    const std::string sound = m_dir.file("sound");
    ASSERT_EQ(0, system(("mkdir -p " + sound + "/agent/downloads").c_str()));
    ASSERT_EQ(0, chmod(sound.c_str(), 0700));
    const std::string foreignTarget = m_dir.file("foreigntarget");
    ASSERT_EQ(0, mkdir(foreignTarget.c_str(), 0700));
    ASSERT_EQ(0, chown(foreignTarget.c_str(), 54321, 54321));
    const std::string foreignLink = m_dir.file("foreignlink");
    ASSERT_EQ(0, symlink(sound.c_str(), foreignLink.c_str()));
    // lchown() changes the link itself. chown() would follow it and give 'sound' to the other
    // user, which would spoil the cases that rely on root owning it.
    ASSERT_EQ(0, lchown(foreignLink.c_str(), 54321, 54321));
    struct Case {
        const char* name;
        const char* target;  // relative to the test directory
        uid_t linkOwner;
        const char* refusal;  // text of the warning, null when the link is accepted
    };
    // Both ends of a link count: its own owner and the directory it leads to. The last case is a
    // chain in which the first link and the final directory belong to root and only the link
    // between them does not, so checking the two ends alone would accept it. The warning still
    // names the path that was offered, not the link in the middle.
    const Case cases[] = {
        {"foreign link to a sound directory", "sound", 54321, "': a symbolic link owned by user 54321"},
        {"own link to a foreign directory", "foreigntarget", 0, "': owned by user 54321"},
        {"own link to a sound directory", "sound", 0, nullptr},
        {"own link to a foreign link", "foreignlink", 0, "': a symbolic link owned by user 54321"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = m_dir.file("link" + std::to_string(n++));
        ASSERT_EQ(0, symlink(m_dir.file(c.target).c_str(), link.c_str()));
        ASSERT_EQ(0, lchown(link.c_str(), c.linkOwner, c.linkOwner));
        const Resolution resolution = resolveOption(link);
        EXPECT_EQ(c.refusal == nullptr, resolution.taken);
        if (c.refusal != nullptr) {
            EXPECT_NE(std::string::npos,
                      resolution.output.find("Refusing storage directory '" + link + c.refusal))
                << resolution.output;
        }
        util::String reason;
        // The check is also called directly, so its answer has to agree with what the lookup did.
        EXPECT_EQ(c.refusal == nullptr, agent::StoragePaths::isTrustedDirectory(link.c_str(), reason));
    }
    // The refused link leads here, and no folder may have been created through it.
    EXPECT_TRUE(listDir(foreignTarget).empty());
}

TEST_F(StoragePathsTest, RefusesCandidatesBelowAFolderOthersCanWriteWithoutStickyBit) {
    struct Case {
        unsigned parentMode;
        bool refused;
    };
    // In a folder with mode 0777 another user could rename or replace what lies below it. The
    // sticky bit in 01777 restricts that to the owners, so this mode is accepted like 0755.
    const Case cases[] = {{0777, true}, {01777, false}, {0755, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parentMode);
        const std::string parent = m_dir.file("parent" + std::to_string(n++));
        ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
        // The mode given to mkdir() is reduced by the umask, so the exact mode is set separately.
        ASSERT_EQ(0, chmod(parent.c_str(), c.parentMode));
        // With 'existing' the folders below the parent are there to be examined. With 'missing'
        // the parent is the nearest folder that exists, and the check has to reach it before
        // anything is created.
        for (const char* existing : {"existing", "missing"}) {
            const std::string candidate = parent + "/" + existing + "/deeper";
            if (std::string(existing) == "existing") {
                // Mode 700 on both levels leaves the parent as the sole reason for a refusal.
                ASSERT_EQ(
                    0, system(("mkdir -p " + candidate + " && chmod 700 " + parent + "/existing " + candidate)
                                  .c_str()));
            }
            const Resolution resolution = resolveOption(candidate);
            EXPECT_EQ(!c.refused, resolution.taken);
            // The parent is two levels above the candidate, and the warning has to name both.
            EXPECT_EQ(c.refused, resolution.output.find(
                                     "Refusing storage directory '" + candidate + "': below '" + parent +
                                     "', which others can write without the sticky bit") != std::string::npos)
                << resolution.output;
            // nothing is created below the unsafe folder
            EXPECT_EQ(!c.refused, !listDir(candidate).empty());
        }
    }
}

TEST_F(StoragePathsTest, FifoAtTheCandidateIsRefusedWithoutBlocking) {
    const std::string fifo = m_dir.file("fifo");
    // Opening a FIFO for reading normally waits for a writer. A lookup that opened the candidate
    // that way would hang here instead of failing an expectation.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const Resolution resolution = resolveOption(fifo);
    EXPECT_FALSE(resolution.taken);
    EXPECT_NE(std::string::npos,
              resolution.output.find("Refusing storage directory '" + fifo + "': not a directory"));
}

TEST_F(StoragePathsTest, CreatedDirectoriesAreOwnerOnly) {
    const std::string shared = m_dir.file("shared");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
    // This mode is the source of the 0750 expected below: the group's read and search rights carry
    // over from 0755 and those of others are dropped.
    ASSERT_EQ(0, chmod(shared.c_str(), 0755));
    agent::StoragePaths paths(m_context, m_log);
    // Doubled and trailing slashes are removed from the result, so '/a//b/' comes back as '/a/b'.
    EXPECT_EQ(shared + "/a/b", paths.validateStoragePath(m_pool, (shared + "/a//b/").c_str()).c_str());
    // group read is inherited, never write and nothing for others
    EXPECT_EQ(0750u, modeOf(shared + "/a"));
    EXPECT_EQ(0750u, modeOf(shared + "/a/b/agent/downloads"));
}

TEST_F(StoragePathsTest, CachedUntilTheStorageOptionChanges) {
    m_context.m_option = good("first");
    agent::StoragePaths paths(m_context, m_log);
    EXPECT_EQ(m_dir.file("first"), paths.getStoragePath(m_pool).c_str());
    // While the option is set it ranks above this variable, which comes into play at the end of
    // the test when the option is empty.
    ScopedEnv storage("QV_STORAGE", m_dir.file("env").c_str());
    EXPECT_EQ(m_dir.file("first"), paths.getStoragePath(m_pool).c_str());
    // A changed option is noticed without a call to resetStoragePath().
    m_context.m_option = good("second");
    EXPECT_EQ(m_dir.file("second"), paths.getStoragePath(m_pool).c_str());
    EXPECT_EQ(m_dir.file("second/log"), paths.getStorageLogPath(m_pool).c_str());
    EXPECT_EQ(m_dir.file("second/agent/conf"), paths.getStorageConfPath(m_pool).c_str());
    // After the reset the lookup starts over, and the empty option passes it on to QV_STORAGE.
    paths.resetStoragePath();
    m_context.m_option = "";
    EXPECT_EQ(m_dir.file("env"), paths.getStoragePath(m_pool).c_str());
    EXPECT_STREQ("agent/downloads", agent::StoragePaths::getDownloadsSubPath());
}

TEST_F(StoragePathsTest, StorageFromAgentPath) {
    agent::StoragePaths paths(m_context, m_log);
    // The fixture makes getAgentPath() throw, and that has to come back as an empty path.
    EXPECT_TRUE(paths.getStorageFromAgentPath(m_pool).isEmpty());
    m_context.m_agentPathFails = false;
    // The path holds two 'agent' folders. The cut is at the one followed by 'downloads', so the
    // higher one stays part of the storage path.
    m_context.m_agentPath = "/opt/x/agent/y/agent/downloads/1/p/libqvagent.so";
    EXPECT_STREQ("/opt/x/agent/y", paths.getStorageFromAgentPath(m_pool).c_str());

    // Outside any agent folder: three levels up, and the warning once per process.
    m_context.m_agentPath = "/a/b/c/libqvagent.so";
    // The warning is given once per process, so a test that runs earlier in the same process must
    // not use an agent path outside an agent folder, or the warning would be missing here.
    testing::internal::CaptureStderr();
    EXPECT_STREQ("/a", paths.getStorageFromAgentPath(m_pool).c_str());
    // A second object must not repeat the warning, so remembering it per object would not be
    // enough.
    agent::StoragePaths other(m_context, m_log);
    EXPECT_STREQ("/a", other.getStorageFromAgentPath(m_pool).c_str());
    const std::string output = testing::internal::GetCapturedStderr();
    const std::string warning = "Non-standard deployment detected - assuming '/a' as storage";
    ASSERT_NE(std::string::npos, output.find(warning));
    // The search continues one character after the first hit, so it finds a repeated warning if
    // there is one.
    EXPECT_EQ(std::string::npos, output.find(warning, output.find(warning) + 1));
}

TEST_F(StoragePathsTest, UnwritableDownloadsAreRefused) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    const std::string candidate = m_dir.file("readonly");
    ASSERT_EQ(0, system(("mkdir -p " + candidate + "/agent/downloads").c_str()));
    // Mode 0500 lets the owner read and enter but not create files. It grants no write permission
    // to the group or to others, so the refusal comes from the folder not being writable and not
    // from the rule about other users.
    ASSERT_EQ(0, chmod((candidate + "/agent/downloads").c_str(), 0500));
    agent::StoragePaths paths(m_context, m_log);
    testing::internal::CaptureStderr();
    // A refusal is reported as an empty path.
    EXPECT_TRUE(paths.validateStoragePath(m_pool, candidate.c_str()).isEmpty());
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("Agent download directory '" + candidate +
                                                          "/agent/downloads' not writable: "));
    // Without write permission nothing inside the folder could be deleted, so it is given back
    // before the temporary directory goes away.
    chmod((candidate + "/agent/downloads").c_str(), 0700);
}

}  // namespace
