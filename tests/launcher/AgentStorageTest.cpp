// The agent storage: storing and replacing libraries, the trust rules for every library that may be loaded,
// the scan for the newest version and the local module.
#include "launcher/AgentStorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "LauncherTestSupport.h"
#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/PlatformInfo.h"

namespace {

using launcher::AgentStorage;
using launcher::PlatformKinds;
using launchertest::binOf;
using launchertest::captureLog;
using launchertest::exists;
using launchertest::md5Of;
using launchertest::modeOf;
using testsupport::listDir;
using testsupport::readFile;
using testsupport::writeFileMakingDirs;

// The last part of each library path in these tests. A downloaded library lies at agent/downloads,
// a product folder, a version, a platform and then this name, all below the storage root. The
// tests put files there by hand or through store, then ask the storage to check one path or to
// scan for the newest version.
const char kLibrary[] = "libqvagentcore.so";

// A storage whose hook after the digest check runs a test's action (the moment between the complete
// temporary file and the rename).
class HookedStorage : public AgentStorage {
public:
    using AgentStorage::AgentStorage;
    // Left empty, store runs undisturbed. A test may read the temporary file here, throw, or end
    // the process.
    std::function<void(const util::String&)> m_onVerified;

protected:
    // store calls this once the temporary file is complete and its digest matches. An exception
    // thrown from here comes out of store as its status code, and the library already in place
    // stays as it was.
    void onLibraryVerified(const util::String& temporaryPath) override {
        if (m_onVerified) {
            m_onVerified(temporaryPath);
        }
    }
};

class AgentStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_storagePath = m_root.file("storage");
        // The mode matters: a root that others may write to makes the storage refuse everything
        // below it.
        ASSERT_EQ(0, mkdir(m_storagePath.c_str(), 0700));
        m_exeFolder = m_root.file("bin");
        ASSERT_EQ(0, mkdir(m_exeFolder.c_str(), 0755));
        // No such executable is created; the path only tells the storage which folder to search
        // for a local module.
        s_bootstrap->setAgentPath(m_exeFolder + "/qvhostagent");
        m_storage.reset(new HookedStorage(*s_bootstrap, m_storagePath.c_str(), "", s_bootstrap->getPool()));
    }

    std::string platform() const { return m_platform.toString().c_str(); }
    std::string downloads() const { return m_storagePath + "/agent/downloads"; }
    // The library of a version below zelmok/native (or another sub-path).
    std::string versioned(const std::string& version, const char* subPath = "zelmok/native") const {
        return downloads() + "/" + subPath + "/" + version + "/" + platform() + "/" + kLibrary;
    }
    // Writes a library file with private folders and mode 0600.
    void putLibrary(const std::string& path, const std::string& content = "library") {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(writeFileMakingDirs(path, content));
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        // Walks up from the library's folder and stops at the storage root. The explicit modes are
        // needed because the umask could leave new folders writable for the group, and the storage
        // would then refuse the library for a reason the test does not intend.
        for (std::string folder = path.substr(0, path.rfind('/')); folder.size() > m_storagePath.size();
             folder = folder.substr(0, folder.rfind('/'))) {
            ASSERT_EQ(0, chmod(folder.c_str(), 0700));
        }
    }
    // A null digest is passed on as it is, and store treats it as a mismatch.
    apr_status_t storeText(const std::string& path, const util::Bin* digest, const std::string& content) {
        return m_storage->store(path.c_str(), digest, binOf(content));
    }

    testsupport::TempDir m_root;
    std::string m_storagePath;
    std::string m_exeFolder;
    // One bootstrap for all tests (making its TLS context costs time); each test sets its agent path.
    static void SetUpTestSuite() { s_bootstrap = new launchertest::TestBootstrap(); }
    static void TearDownTestSuite() {
        delete s_bootstrap;
        s_bootstrap = nullptr;
    }
    static launchertest::TestBootstrap* s_bootstrap;
    std::unique_ptr<HookedStorage> m_storage;
    const PlatformKinds m_platform = PlatformKinds::ofThisBuild();
};

launchertest::TestBootstrap* AgentStorageTest::s_bootstrap = nullptr;

TEST_F(AgentStorageTest, StoreReplaceAndDigestMismatch) {
    const std::string target = versioned("7.2.0.1697");
    // An MD5 digest has 16 bytes. These 15 are all correct, so only the length can cause the
    // refusal.
    const util::Bin shortDigest(md5Of("new").getData(), 15);
    struct Case {
        const char* name;
        const char* before;  // null: no library yet
        const util::Bin* digest;
        apr_status_t status;
        const char* after;  // null: no library afterwards
    };
    const util::Bin goodDigest = md5Of("new");
    const util::Bin otherDigest = md5Of("other");
    const Case cases[] = {
        {"store", nullptr, &goodDigest, APR_SUCCESS, "new"},
        {"replace", "old", &goodDigest, APR_SUCCESS, "new"},
        {"mismatch keeps the old library", "old", &otherDigest, AgentStorage::kDigestMismatch, "old"},
        {"mismatch stores nothing", nullptr, &otherDigest, AgentStorage::kDigestMismatch, nullptr},
        {"no digest", "old", nullptr, AgentStorage::kDigestMismatch, "old"},
        {"digest of 15 bytes", nullptr, &shortDigest, AgentStorage::kDigestMismatch, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a leftover from the one before, as all of them use the same
        // target.
        std::filesystem::remove_all(downloads() + "/zelmok");
        if (c.before != nullptr) {
            putLibrary(target, c.before);
        }
        std::string log = captureLog([&] { EXPECT_EQ(c.status, storeText(target, c.digest, "new")); });
        if (c.after != nullptr) {
            EXPECT_EQ(c.after, readFile(target));
            // 022 are the write bits of group and others; neither may be set.
            EXPECT_EQ(0u, modeOf(target) & 022);
            // The library is the only entry, so no temporary file was left behind, whether the
            // store succeeded or not.
            EXPECT_EQ(std::vector<std::string>{kLibrary}, listDir(target.substr(0, target.rfind('/'))));
        } else {
            EXPECT_FALSE(exists(target));
            EXPECT_TRUE(listDir(target.substr(0, target.rfind('/'))).empty());
        }
        // (The log folds a repeated line, so the first mismatch shows it.)
        if (c.before != nullptr && c.digest == &otherDigest) {
            EXPECT_NE(std::string::npos, log.find("checkHash(): downloaded Agent has different hash")) << log;
        }
    }
    // The folders the storage made are private.
    for (std::string folder = target.substr(0, target.rfind('/')); folder.size() > downloads().size();
         folder = folder.substr(0, folder.rfind('/'))) {
        EXPECT_EQ(0u, modeOf(folder) & 022) << folder;
    }
}

// Makes store fail at the last moment before the rename. The caller gets the error code, the
// temporary file is removed and the old library remains.
TEST_F(AgentStorageTest, FailureBeforeTheRenameKeepsTheOldLibrary) {
    const std::string target = versioned("7.2.0.1");
    putLibrary(target, "old");
    std::string temporary;
    m_storage->m_onVerified = [&temporary](const util::String& path) {
        temporary = path.c_str();
        EXPECT_EQ("new", readFile(temporary));
        throw util::AprException(APR_FROM_OS_ERROR(EIO));
    };
    const util::Bin digest = md5Of("new");
    EXPECT_EQ(APR_FROM_OS_ERROR(EIO), storeText(target, &digest, "new"));
    // The temporary name begins with the whole target path, so the file lies in the same folder.
    // The rename then stays within one file system and swaps the library in a single step.
    EXPECT_EQ(0u, temporary.find(target)) << temporary;
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ("old", readFile(target));
}

// Simulates the crash with a child process that exits inside store. The parent then checks what is
// on disk: the complete old library or none at all, but never a partial one.
TEST_F(AgentStorageTest, CrashBetweenWriteAndRenameLeavesNoPartialLibrary) {
    for (bool hadOld : {true, false}) {
        SCOPED_TRACE(hadOld ? "replacing" : "first store");
        const std::string target = versioned(hadOld ? "7.2.0.2" : "7.2.0.3");
        if (hadOld) {
            putLibrary(target, "old");
        }
        const std::string library(200000, 'x');
        const util::Bin digest = md5Of(library);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child dies the moment the new library is complete and verified, before it is renamed.
            m_storage->m_onVerified = [](const util::String&) { _exit(0); };
            // The hook ends the child during this call, so the exit with 1 is reached only if the
            // hook never ran, and the parent reports that as a failure. _exit skips destructors
            // and exit handlers: the temporary file stays as after a real crash, and the child
            // does not clean up folders the parent still uses.
            m_storage->store(target.c_str(), &digest, binOf(library));
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (hadOld) {
            EXPECT_EQ("old", readFile(target));
            const util::Bin oldDigest = md5Of("old");
            EXPECT_EQ(APR_SUCCESS, m_storage->checkAgentBinary(target.c_str(), &oldDigest));
        } else {
            EXPECT_FALSE(exists(target));
            // A missing library gives the plain "not found" error, which differs from kRefused.
            EXPECT_EQ(APR_ENOENT, m_storage->isReadable(target.c_str()));
        }
        // The dead process's temporary file is left beside it; the next store is not disturbed by it.
        EXPECT_EQ(hadOld ? 2u : 1u, listDir(target.substr(0, target.rfind('/'))).size());
        // The child set its hook in its own copy of the memory, so in the parent m_onVerified is
        // still empty and this store runs to its end.
        EXPECT_EQ(APR_SUCCESS, storeText(target, &digest, library));
        EXPECT_EQ(library, readFile(target));
    }
}

TEST_F(AgentStorageTest, DigestCoversTheWholeFile) {
    // Three full blocks and 7 more bytes, so the last read is a short one. The final byte differs
    // from the rest, which puts the deciding byte into that short block.
    const std::string target = versioned("7.2.0.4");
    std::string content(3 * AgentStorage::kHashBlockSize + 7, 'a');
    content.back() = 'z';
    putLibrary(target, content);
    const util::Bin whole = md5Of(content);
    EXPECT_EQ(APR_SUCCESS, m_storage->checkAgentBinary(target.c_str(), &whole));
    std::string changed = content;
    // Only the last byte changes. A digest computed over full blocks alone would not notice it.
    changed.back() = 'y';
    const util::Bin ofChanged = md5Of(changed);
    // This would match if hashing stopped after the first block.
    const util::Bin ofFirstBlock = md5Of(content.substr(0, AgentStorage::kHashBlockSize));
    captureLog([&] {
        EXPECT_EQ(AgentStorage::kDigestMismatch, m_storage->checkAgentBinary(target.c_str(), &ofChanged));
        EXPECT_EQ(AgentStorage::kDigestMismatch, m_storage->checkAgentBinary(target.c_str(), &ofFirstBlock));
    });
    // No digest: readability alone.
    EXPECT_EQ(APR_SUCCESS, m_storage->checkAgentBinary(target.c_str(), nullptr));
}

// One hostile change made to a library and its folders.
struct HostileCase {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& storage, const std::string& library)> make;
};

TEST_F(AgentStorageTest, HostileFoldersAndFilesAreRefused) {
    const std::string good = versioned("7.2.0.1");
    const auto parentOf = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
    const HostileCase cases[] = {
        {"version folder is a link", false,
         [&](const std::string&, const std::string& library) {
             const std::string version = parentOf(parentOf(library));
             // The folder is moved aside and linked back under its old name. Content, owner and
             // modes stay the same, so the link itself is the only ground for refusal. The next
             // two cases do this one level further down each time.
             ASSERT_EQ(0, rename(version.c_str(), (version + ".real").c_str()));
             ASSERT_EQ(0, symlink((version + ".real").c_str(), version.c_str()));
         }},
        {"platform folder is a link", false,
         [&](const std::string&, const std::string& library) {
             const std::string folder = parentOf(library);
             ASSERT_EQ(0, rename(folder.c_str(), (folder + ".real").c_str()));
             ASSERT_EQ(0, symlink((folder + ".real").c_str(), folder.c_str()));
         }},
        {"library is a link", false,
         [&](const std::string&, const std::string& library) {
             ASSERT_EQ(0, rename(library.c_str(), (library + ".real").c_str()));
             ASSERT_EQ(0, symlink((library + ".real").c_str(), library.c_str()));
         }},
        {"library is a FIFO", false,
         [&](const std::string&, const std::string& library) {
             ASSERT_EQ(0, unlink(library.c_str()));
             // A plain open for reading would block on a FIFO without a writer, so the check must
             // get by without waiting.
             ASSERT_EQ(0, mkfifo(library.c_str(), 0600));
         }},
        {"library is a folder", false,
         [&](const std::string&, const std::string& library) {
             ASSERT_EQ(0, unlink(library.c_str()));
             ASSERT_EQ(0, mkdir(library.c_str(), 0700));
         }},
        {"version folder 0777", false,
         [&](const std::string&, const std::string& library) {
             // The library and its own folder stay private; a writable folder further up is
             // enough, since whoever may write there can exchange what lies below.
             ASSERT_EQ(0, chmod(parentOf(parentOf(library)).c_str(), 0777));
         }},
        {"library 0666", false,
         [&](const std::string&, const std::string& library) { ASSERT_EQ(0, chmod(library.c_str(), 0666)); }},
        {"library group-writable", false,
         [&](const std::string&, const std::string& library) { ASSERT_EQ(0, chmod(library.c_str(), 0620)); }},
        {"library of another user", true,
         [&](const std::string&, const std::string& library) {
             // Any id will do that is not the one the test runs under.
             ASSERT_EQ(0, chown(library.c_str(), 12345, 12345));
         }},
        {"platform folder of another user", true,
         [&](const std::string&, const std::string& library) {
             ASSERT_EQ(0, chown(parentOf(library).c_str(), 12345, 12345));
         }},
    };
    int number = 0;
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A version of its own per case, so that no two cases log the same line.
        const std::string hostile = versioned("7.9.0." + std::to_string(++number));
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "skipped '" << c.name << "': giving a file to another user needs root\n";
            continue;
        }
        std::filesystem::remove_all(downloads());
        putLibrary(good, "good");
        putLibrary(hostile, "hostile");
        // A failed ASSERT inside a case returns only from its lambda, and the checks below still
        // run.
        c.make(m_storagePath, hostile);
        std::string found;
        const std::string log = captureLog([&] {
            EXPECT_EQ(AgentStorage::kRefused, m_storage->isReadable(hostile.c_str()));
            found = m_storage->findLatestAgentBinary(kLibrary, m_platform).c_str();
        });
        EXPECT_NE(std::string::npos, log.find("Refusing agent library")) << log;
        // The scan falls back to the older, sound library.
        EXPECT_EQ(good, found);
    }
}

// store must not write through a link at any level, below a writable root, or outside the download
// folder. The folder "elsewhere" is where each link leads, so it has to stay empty.
TEST_F(AgentStorageTest, StoreRefusesHostileFolders) {
    const std::string target = versioned("7.2.0.5");
    const std::string folder = target.substr(0, target.rfind('/'));
    const std::string elsewhere = m_root.file("elsewhere");
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    // Creates the folders down to the version; the platform folder is then the link.
    std::filesystem::create_directories(folder.substr(0, folder.rfind('/')));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
    const util::Bin digest = md5Of("new");
    captureLog([&] { EXPECT_EQ(AgentStorage::kRefused, storeText(target, &digest, "new")); });
    EXPECT_TRUE(listDir(elsewhere).empty());

    // A link higher up: no folder is made through it.
    std::filesystem::remove_all(downloads() + "/zelmok");
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (downloads() + "/zelmok").c_str()));
    captureLog([&] { EXPECT_EQ(AgentStorage::kRefused, storeText(target, &digest, "new")); });
    EXPECT_TRUE(listDir(elsewhere).empty());
    ASSERT_EQ(0, unlink((downloads() + "/zelmok").c_str()));
    // Puts back the folders down to the version, so that the next step meets no link on the way.
    std::filesystem::create_directories(folder.substr(0, folder.rfind('/')));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));

    // A storage root that everybody may write is refused as a whole.
    ASSERT_EQ(0, unlink(folder.c_str()));
    // Only the root's mode is wrong now.
    ASSERT_EQ(0, chmod(m_storagePath.c_str(), 0777));
    captureLog([&] {
        EXPECT_EQ(AgentStorage::kRefused, storeText(target, &digest, "new"));
        // The library does not exist, yet the answer is kRefused and not "not found": the root's
        // mode decides first.
        EXPECT_EQ(AgentStorage::kRefused, m_storage->isReadable(target.c_str()));
    });
    // Restored so that the refusals below can come only from the paths themselves.
    ASSERT_EQ(0, chmod(m_storagePath.c_str(), 0700));

    // Outside of the download folder nothing is stored or used.
    const std::string outside = m_storagePath + "/agent/conf/" + kLibrary;
    captureLog([&] {
        EXPECT_EQ(AgentStorage::kRefused, storeText(outside, &digest, "new"));
        // This path begins with the download folder, so a bare comparison of prefixes would accept
        // it, although ".." leads out to agent/conf.
        EXPECT_EQ(AgentStorage::kRefused, storeText(downloads() + "/../conf/x.so", &digest, "new"));
        EXPECT_EQ(AgentStorage::kRefused, m_storage->isReadable((m_root.path() + "/x.so").c_str()));
    });
    EXPECT_FALSE(exists(outside));
}

TEST_F(AgentStorageTest, VersionScanTakesOnlyWholeVersionNames) {
    const char* const ignored[] = {
        "7.99.0",    "7.99.0.1.2", "7.99.0.x",          "-7.99.0.1",       "+7.99.0.1",
        " 7.99.0.1", "07.99.0.1",  "7.99.0.1 ",         "7.99..1",         "7.99.0.",
        "7.99.0.01", "0x7.0.0.1",  "99999999999.0.0.1", "2147483648.0.0.0"};
    for (const char* name : ignored) {
        putLibrary(versioned(name), name);
    }
    putLibrary(versioned("7.2.0.1"), "7.2.0.1");
    // Numbers are compared, not text: 10 is above 2, while as text "7.10" sorts before "7.2".
    putLibrary(versioned("7.10.0.1"), "7.10.0.1");
    // A newer version without its library, and a file named like a version, do not count.
    std::filesystem::create_directories(downloads() + "/zelmok/native/8.0.0.0/" + platform());
    ASSERT_TRUE(testsupport::writeFile(downloads() + "/zelmok/native/9.0.0.0", "file"));
    EXPECT_EQ(versioned("7.10.0.1"), m_storage->findLatestAgentBinary(kLibrary, m_platform).c_str());

    // Below "native" only versions under 7.0.0.0 count; it is searched when zelmok/native has nothing.
    std::filesystem::remove_all(downloads() + "/zelmok");
    putLibrary(versioned("6.5.0.1", "native"));
    putLibrary(versioned("6.3.0.9", "native"));
    putLibrary(versioned("7.1.0.0", "native"));
    EXPECT_EQ(versioned("6.5.0.1", "native"), m_storage->findLatestAgentBinary(kLibrary, m_platform).c_str());

    // The newer product's folder is never searched.
    std::filesystem::remove_all(downloads() + "/native");
    putLibrary(versioned("7.3.0.1", "bris/quel"));
    EXPECT_EQ("", std::string(m_storage->findLatestAgentBinary(kLibrary, m_platform).c_str()));
}

// These checks look only at the text and touch no files, so they need neither the fixture nor its
// bootstrap.
TEST(AgentStorageNames, VersionNamesFileNamesAndBrisquelPaths) {
    util::Version version;
    EXPECT_TRUE(AgentStorage::parseVersionName("7.2.0.1697", version));
    EXPECT_EQ("7.2.0.1697", std::string(version.toString().c_str()));
    EXPECT_TRUE(AgentStorage::parseVersionName("0.0.0.0", version));
    // The largest value a part may have; one more is refused, as the scan test shows.
    EXPECT_TRUE(AgentStorage::parseVersionName("2147483647.0.0.10", version));
    EXPECT_EQ(2147483647, version.getMajor());
    for (const char* bad : {"", "7", "7.2.0", "7.2.0.1.", ".7.2.0.1", "7.2.0.1a", "7.2.-0.1", "7,2,0,1"}) {
        EXPECT_FALSE(AgentStorage::parseVersionName(bad, version)) << bad;
    }
    EXPECT_FALSE(AgentStorage::parseVersionName(nullptr, version));

    for (const char* good : {"libqvagentcore.so", "web[1]", "a.b", "x y", "-"}) {
        EXPECT_TRUE(AgentStorage::isSafeFileName(good)) << good;
    }
    // Besides path separators, any ".." is refused, even inside a name as in "a..b", and so are
    // control characters, including 0x7f.
    for (const char* bad :
         {"", ".", "..", "../lib.so", "a/b", "/abs", "a..b", "tab\tname", "new\nline", "\x7f"}) {
        EXPECT_FALSE(AgentStorage::isSafeFileName(bad)) << bad;
    }
    // The length is given because a C string would end at the zero byte. File functions would see
    // just "a", a different name from the one checked.
    EXPECT_FALSE(AgentStorage::isSafeFileName(util::String("a\0b", 3)));

    EXPECT_TRUE(AgentStorage::isBrisquelPath("/s/agent/downloads/bris/quel/7.0.0.1/p/lib.so"));
    EXPECT_FALSE(AgentStorage::isBrisquelPath("/s/agent/downloads/zelmok/native/7.0.0.1/p/lib.so"));
    // "quelx" only starts like the folder name; whole path components have to match.
    EXPECT_FALSE(AgentStorage::isBrisquelPath("/s/bris/quelx/lib.so"));
}

TEST_F(AgentStorageTest, VersionedPaths) {
    struct Case {
        util::Version version;
        bool brisquel;
        const char* file;
        std::string expected;
    };
    const Case cases[] = {
        {util::Version(7, 2, 0, 1697), false, kLibrary, versioned("7.2.0.1697")},
        {util::Version(7, 0, 0, 0), false, kLibrary, versioned("7.0.0.0")},
        {util::Version(6, 99, 0, 1), false, kLibrary, versioned("6.99.0.1", "native")},
        {util::Version(6, 99, 0, 1), true, kLibrary, versioned("6.99.0.1", "bris/quel")},
        {util::Version(7, 2, 0, -1), false, kLibrary, ""},
        {util::Version(7, 2, 0, 1), false, "../../../conf/x.so", ""},
        {util::Version(7, 2, 0, 1), false, "sub/lib.so", ""},
        {util::Version(7, 2, 0, 1), false, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            c.expected,
            std::string(m_storage->getVersionedAgentPath(c.version, c.brisquel, c.file, m_platform).c_str()))
            << c.file << " " << c.version.toString().c_str();
    }
}

TEST_F(AgentStorageTest, LocalModuleComesFromTheExecutableNeverTheWorkingDirectory) {
    const std::string workingDir = m_root.file("cwd");
    // A decoy with a valid layout and private modes: if the working directory were searched, it
    // would be found.
    putLibrary(workingDir + "/" + platform() + "/" + kLibrary, "cwd");
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(workingDir.c_str()));
    // The working directory belongs to the whole process, so the answers are only collected here
    // and compared after the change back.
    const std::string none = m_storage->getLocalAgentPath(kLibrary, m_platform).c_str();

    const std::string besideExe = m_exeFolder + "/" + platform() + "/" + kLibrary;
    ASSERT_TRUE(writeFileMakingDirs(besideExe, "exe"));
    // Others may read the file but not write it, which is enough to be accepted.
    ASSERT_EQ(0, chmod(besideExe.c_str(), 0644));
    const std::string fromExe = m_storage->getLocalAgentPath(kLibrary, m_platform).c_str();
    // Removed so that the next answer can come only from the storage.
    ASSERT_EQ(0, unlink(besideExe.c_str()));

    // The storage's own folder is agent/lib64 for a 64-bit build and agent/lib otherwise.
    const std::string inStorage =
        m_storagePath + "/agent/lib" + (m_platform.m_pointerBits == 64 ? "64" : "") + "/" + kLibrary;
    putLibrary(inStorage, "storage");
    const std::string fromStorage = m_storage->getLocalAgentPath(kLibrary, m_platform).c_str();
    // No version was ever downloaded in this test, so the scan falls back to the local module.
    const std::string latest = m_storage->findLatestAgentBinary(kLibrary, m_platform).c_str();
    ASSERT_EQ(0, chdir(previous));

    EXPECT_EQ("", none);
    EXPECT_EQ(besideExe, fromExe);
    EXPECT_EQ(inStorage, fromStorage);
    EXPECT_EQ(inStorage, latest);
}

}  // namespace
