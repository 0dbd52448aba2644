// The directory of agent class files for the bootstrap class loader: only the agent's own bytes end up in
// it, whatever was planted there before.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "support/TestHelpers.h"
#include "technology/java/jvmti/BootstrapClassDirectory.h"
#include "util/AprException.h"
#include "util/AprPool.h"
#include "util/Exceptions.h"

namespace {

using technology::java::jvmti::BootstrapClassDirectory;

const std::string kClass = "com/vantorell/diagnostics/agent/Agent";
const std::string kBytes = "\xca\xfe\xba\xbe the agent's class";

bool makeDirectories(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return !error;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

class BootstrapClassDirectoryTest : public ::testing::Test {
protected:
    std::string classesPath() const { return m_dir.file("agent/downloads/7.2.0.5/classes"); }
    std::string classFile() const { return classesPath() + "/" + kClass + ".class"; }
    bool write(BootstrapClassDirectory& directory, const std::string& bytes) {
        return directory.writeClass(util::String(kClass.c_str()),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }

    testsupport::TempDir m_dir;
    util::AprPool m_pool{nullptr, "test"};
};

// A new directory is the user's alone; the class files are read-only for everybody; writing the same bytes
// again leaves the file alone.
TEST_F(BootstrapClassDirectoryTest, TheClassFilesAreWrittenIntoADirectoryOfTheUsersOwn) {
    BootstrapClassDirectory directory(util::String(classesPath().c_str()), m_pool.get());
    EXPECT_TRUE(write(directory, kBytes));
    EXPECT_EQ(kBytes, testsupport::readFile(classFile()));
    EXPECT_EQ(mode_t{0700}, modeOf(classesPath()) & 0777);
    EXPECT_EQ(mode_t{0700}, modeOf(classesPath() + "/com/vantorell") & 0777);
    EXPECT_EQ(mode_t{0444}, modeOf(classFile()) & 0777);

    struct stat before;
    ASSERT_EQ(0, ::stat(classFile().c_str(), &before));
    EXPECT_FALSE(write(directory, kBytes));
    struct stat after;
    ASSERT_EQ(0, ::stat(classFile().c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Whatever lies at a class file's path and is not exactly the agent's bytes is replaced: other bytes, a
// longer or shorter file, a symbolic link (never followed), a FIFO (never opened blocking).
TEST_F(BootstrapClassDirectoryTest, APlantedFileIsReplacedByTheAgentsBytes) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
    };
    const std::string target = m_dir.file("elsewhere.class");
    const std::vector<Case> cases = {
        {"other bytes", [](const std::string& path) { testsupport::writeFile(path, "planted bytes"); }},
        {"longer", [](const std::string& path) { testsupport::writeFile(path, kBytes + "more"); }},
        {"shorter", [](const std::string& path) { testsupport::writeFile(path, kBytes.substr(0, 4)); }},
        {"link",
         [&target](const std::string& path) {
             testsupport::writeFile(target, kBytes);
             ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
         }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapClassDirectory directory(util::String(classesPath().c_str()), m_pool.get());
        ::unlink(classFile().c_str());
        c.plant(classFile());
        EXPECT_TRUE(write(directory, kBytes));
        EXPECT_TRUE(S_ISREG(modeOf(classFile())));
        EXPECT_EQ(kBytes, testsupport::readFile(classFile()));
    }
    // The link's target was never written through.
    EXPECT_EQ(kBytes, testsupport::readFile(target));
}

// A directory that others may write, or that belongs to another user, is refused, and nothing is written.
TEST_F(BootstrapClassDirectoryTest, ADirectoryOthersCouldWriteIsRefused) {
    ASSERT_TRUE(makeDirectories(classesPath()));
    ASSERT_EQ(0, ::chmod(classesPath().c_str(), 0777));
    EXPECT_THROW(BootstrapClassDirectory(util::String(classesPath().c_str()), m_pool.get()),
                 util::IllegalStateException);
    ASSERT_EQ(0, ::chmod(classesPath().c_str(), 0700));

    // A package directory planted writable for everybody is refused as well.
    BootstrapClassDirectory directory(util::String(classesPath().c_str()), m_pool.get());
    ASSERT_TRUE(makeDirectories(classesPath() + "/com/vantorell/diagnostics/agent"));
    ASSERT_EQ(0, ::chmod((classesPath() + "/com/vantorell/diagnostics/agent").c_str(), 0777));
    EXPECT_THROW(write(directory, kBytes), util::IllegalStateException);
    EXPECT_EQ(mode_t{0}, modeOf(classFile()));

    if (::geteuid() == 0) {
        ASSERT_EQ(0, ::chmod((classesPath() + "/com/vantorell/diagnostics/agent").c_str(), 0700));
        ASSERT_EQ(0, ::chown(classesPath().c_str(), 4321, 4321));
        EXPECT_THROW(BootstrapClassDirectory(util::String(classesPath().c_str()), m_pool.get()),
                     util::IllegalStateException);
    }
}

TEST_F(BootstrapClassDirectoryTest, ClassNamesThatWouldLeaveTheDirectoryAreRefused) {
    BootstrapClassDirectory directory(util::String(classesPath().c_str()), m_pool.get());
    for (const char* name :
         {"../escape", "/tmp/absolute", "a//b", "a/./b", "a/../../b", "a/..", ".", "", "back\\slash", "a/"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(BootstrapClassDirectory::isSafeClassName(util::String(name)));
        EXPECT_THROW(directory.writeClass(util::String(name), reinterpret_cast<const uint8_t*>("x"), 1),
                     util::IllegalStateException);
    }
    EXPECT_TRUE(BootstrapClassDirectory::isSafeClassName(util::String("a/b/C$1")));
    EXPECT_TRUE(BootstrapClassDirectory::isSafeClassName(util::String("..a/b..")));
    EXPECT_NE(0, ::access(m_dir.file("escape.class").c_str(), F_OK));
}

}  // namespace
