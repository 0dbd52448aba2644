/*
 * Checks how a file is mapped as memory that several attachments share: what becomes of its
 * length, permissions and content, and which paths are turned down. The cases call attachOrCreate
 * and compare its result and the mapped address with what lstat and the file's content show on
 * disk. Several refusals are recognised by the text the log writes to standard error, so capture
 * must start before the call, and the fixture's console level must let the message through.
 */
#include "util/SharedMemory.h"

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using util::SharedMemory;
using util::String;

class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr));
        m_log = new util::Log(m_pool);
        // The finest level lets messages of any level reach standard error, where the tests
        // capture them; with the file level off, no log file is written.
        m_log->setConsoleLevel(util::Log::kFinest);
        m_log->setFileLevel(util::Log::kNone);
    }
    void TearDown() override {
        // The log was built on the pool and must go before it.
        delete m_log;
        apr_pool_destroy(m_pool);
    }

    // Uses lstat, so a symbolic link is reported as itself and not as its target. The structure is
    // zeroed first, so a failed call returns zeros along with the recorded failure.
    static struct stat statOf(const std::string& path) {
        struct stat info;
        std::memset(&info, 0, sizeof info);
        EXPECT_EQ(0, ::lstat(path.c_str(), &info));
        return info;
    }

    apr_pool_t* m_pool = nullptr;
    util::Log* m_log = nullptr;
};

TEST_F(SharedMemoryTest, NewPathIsCreatedWithExactSizeAndPrivatePermissions) {
    testsupport::TempDir dir;
    const std::string path = dir.file("shm");
    SharedMemory first(m_log);
    ASSERT_TRUE(first.attachOrCreate(String(path.c_str()), 4096));
    ASSERT_NE(nullptr, first.getAddress());
    EXPECT_EQ(4096u, first.getSize());
    const struct stat info = statOf(path);
    EXPECT_EQ(4096, info.st_size);
    // The mask takes off the file type: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(0600u, info.st_mode & 07777u);

    // A second attachment sees what the first writes.
    SharedMemory second(m_log);
    ASSERT_TRUE(second.attachOrCreate(String(path.c_str()), 4096));
    // The two mappings may lie at different addresses, so the text is written and read at the same
    // offset, not through the same pointer.
    std::strcpy(static_cast<char*>(first.getAddress()) + 100, "shared");
    EXPECT_STREQ("shared", static_cast<char*>(second.getAddress()) + 100);

    first.detach();
    EXPECT_EQ(nullptr, first.getAddress());
    EXPECT_EQ(0u, first.getSize());
    // A second detach, with nothing mapped, must do no harm.
    first.detach();
}

TEST_F(SharedMemoryTest, PermissionsAreNeverWorldWritable) {
    testsupport::TempDir dir;
    const std::string path = dir.file("shm");
    SharedMemory memory(m_log);
    // Only the write bit for others, 0002, is taken out, giving 0664. A umask of 022 would by
    // itself leave 0644, so under such a umask the mode has to be set explicitly.
    ASSERT_TRUE(memory.attachOrCreate(String(path.c_str()), 64, 0666));
    EXPECT_EQ(0664u, statOf(path).st_mode & 07777u);
    // An existing file gets the bits asked for.
    memory.detach();
    ASSERT_TRUE(memory.attachOrCreate(String(path.c_str()), 64, 0640));
    EXPECT_EQ(0640u, statOf(path).st_mode & 07777u);
}

TEST_F(SharedMemoryTest, ExistingFilesKeepALargerLengthAndGrowASmallerOne) {
    testsupport::TempDir dir;
    const std::string larger = dir.file("larger");
    ASSERT_TRUE(testsupport::writeFile(larger, std::string(10000, 'x')));
    SharedMemory memory(m_log);
    ASSERT_TRUE(memory.attachOrCreate(String(larger.c_str()), 4096));
    // The mapped size is the one asked for, not the file's 10,000 bytes, and the file is not cut
    // to fit.
    EXPECT_EQ(4096u, memory.getSize());
    EXPECT_EQ('x', static_cast<char*>(memory.getAddress())[4095]);
    EXPECT_EQ(10000, statOf(larger).st_size);

    const std::string smaller = dir.file("smaller");
    ASSERT_TRUE(testsupport::writeFile(smaller, "abc"));
    testing::internal::CaptureStderr();
    // The object is still attached to the larger file; attaching again replaces that mapping
    // without a detach by the caller.
    ASSERT_TRUE(memory.attachOrCreate(String(smaller.c_str()), 4096));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              output.find("SharedMemory::attachOrCreate: The size of " + smaller +
                          " is 3, which does not match the current configuration size 4096"));
    EXPECT_EQ(4096, statOf(smaller).st_size);
    EXPECT_EQ('a', static_cast<char*>(memory.getAddress())[0]);
    // Growing from 3 to 4,096 bytes keeps the old content and fills the rest with zeros.
    EXPECT_EQ('\0', static_cast<char*>(memory.getAddress())[4095]);
}

TEST_F(SharedMemoryTest, DirectoriesAndSymbolicLinksAreRefused) {
    testsupport::TempDir dir;
    const std::string target = dir.file("target");
    ASSERT_TRUE(testsupport::writeFile(target, "keep"));
    const std::string link = dir.file("link");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    const std::string dangling = dir.file("dangling");
    // Creating a file through this link would make "nothing" at the place it points to; the lstat
    // at the end of the test checks that this did not happen.
    ASSERT_EQ(0, ::symlink(dir.file("nothing").c_str(), dangling.c_str()));

    for (const std::string& path : {dir.path(), link, dangling}) {
        SCOPED_TRACE(path);
        SharedMemory memory(m_log);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(memory.attachOrCreate(String(path.c_str()), 4096));
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, output.find("SharedMemory::attachOrCreate: File " + path +
                                                 " already exists and is not a regular file."))
            << output;
        EXPECT_EQ(nullptr, memory.getAddress());
    }
    EXPECT_EQ("keep", testsupport::readFile(target));
    EXPECT_EQ(0u, statOf(target).st_mode & 0111u);
    struct stat info;
    EXPECT_NE(0, ::lstat(dir.file("nothing").c_str(), &info));
}

TEST_F(SharedMemoryTest, SizeZeroIsRefusedBeforeAFileIsMade) {
    testsupport::TempDir dir;
    const std::string path = dir.file("shm");
    SharedMemory memory(m_log);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(memory.attachOrCreate(String(path.c_str()), 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "SharedMemory::attachOrCreate: Refusing a size of 0 bytes for " + path));
    // An empty directory shows that the size is checked before the path is opened for creation.
    EXPECT_TRUE(testsupport::listDir(dir.path()).empty());
}

TEST_F(SharedMemoryTest, PermissionBitsAboveTheModeAreDropped) {
    testsupport::TempDir dir;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        const std::string path = dir.file(existing ? "existing" : "new");
        if (existing) {
            ASSERT_TRUE(testsupport::writeFile(path, "x"));
            // The starting mode differs from the expected 0640, so the test passes only if the
            // existing file's mode is really changed.
            ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
        }
        SharedMemory memory(m_log);
        // The leading 7 asks for the set-user-ID, set-group-ID and sticky bits; dropping them
        // turns 07640 into 0640.
        ASSERT_TRUE(memory.attachOrCreate(String(path.c_str()), 64, 07640));
        EXPECT_EQ(0640u, statOf(path).st_mode & 07777u);
    }
}

TEST_F(SharedMemoryTest, ExistingFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing the owner needs root";
    }
    testsupport::TempDir dir;
    const std::string path = dir.file("foreign");
    ASSERT_TRUE(testsupport::writeFile(path, "theirs"));
    // The mode lets anyone write, and root could open the file regardless, so the refusal can only
    // come from the check of the owner.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
    ASSERT_EQ(0, ::chown(path.c_str(), 54321, 54321));
    SharedMemory memory(m_log);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(memory.attachOrCreate(String(path.c_str()), 4096));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("SharedMemory::attachOrCreate: Refusing " + path +
                                                          ": owned by user 54321"));
    EXPECT_EQ(nullptr, memory.getAddress());
    // neither its length nor its permissions were touched
    EXPECT_EQ("theirs", testsupport::readFile(path));
    EXPECT_EQ(0666u, statOf(path).st_mode & 07777u);
}

TEST_F(SharedMemoryTest, FailuresWithoutALog) {
    // Without a log, both failures must still come back as false and not go through the null
    // pointer.
    SharedMemory memory(nullptr);
    EXPECT_FALSE(memory.attachOrCreate(String("/nonexistent/qv/shm"), 4096));
    EXPECT_EQ(nullptr, memory.getAddress());
    testsupport::TempDir dir;
    EXPECT_FALSE(memory.attachOrCreate(String(dir.file("empty").c_str()), 0));  // nothing to map
    EXPECT_EQ(0u, memory.getSize());
}

}  // namespace
