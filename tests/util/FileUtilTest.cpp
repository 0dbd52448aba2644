/*
 * Tests the file helpers against a real file system: opening regular files only, atomic writes,
 * whole-file reads, renames and permissions. An atomic write goes to a temporary file in the
 * target's directory, is optionally checked there and is then renamed over the target, so the
 * tests list the directory afterwards to prove that nothing was left behind. Failures arrive as an
 * AprException carrying the status, except from openRegularFile, setFilePermissions and AprFile,
 * which return it.
 */
#include <apr_errno.h>
#include <apr_file_info.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TestHelpers.h"
#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/AprPool.h"
#include "util/FileUtil.h"

using testsupport::listDir;
using testsupport::TempDir;

namespace {

// Masks off the file type bits, so the result can be compared directly with an octal mode such as
// 0640. A failed stat is recorded as a test failure and yields 0, because the structure starts out
// zeroed.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

// Gives each test its own directory and pool. Members are destroyed in reverse order, so the pool
// goes before the directory whose files were opened with it.
class FileUtilTest : public ::testing::Test {
protected:
    TempDir m_dir;
    util::AprPool m_pool{static_cast<apr_pool_t*>(nullptr), "FileUtilTest_m_pool"};
};

// Settings files may be links; what the link names must still be a regular file, and an AprFile opened this
// way reads like any other.
TEST_F(FileUtilTest, OpeningARegularFileThroughLinks) {
    const std::string real = m_dir.file("real");
    ASSERT_TRUE(testsupport::writeFile(real, "abc"));
    const std::string link = m_dir.file("link");
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    const std::string fifo = m_dir.file("fifo");
    // Nobody opens the other end of this FIFO, so a plain blocking open for reading would hang the
    // test instead of returning a status.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string fifoLink = m_dir.file("fifolink");
    ASSERT_EQ(0, symlink(fifo.c_str(), fifoLink.c_str()));
    struct Case {
        std::string path;
        bool followLinks;
        apr_status_t status;
    };
    // ELOOP is expected only for a link that must not be followed. Once links are followed, the
    // kind of the target decides: the regular file opens, while a FIFO or a directory gives
    // APR_EINVAL.
    const Case cases[] = {
        {link, true, APR_SUCCESS},
        {link, false, APR_FROM_OS_ERROR(ELOOP)},
        {fifoLink, true, APR_EINVAL},
        {fifo, true, APR_EINVAL},
        {m_dir.path(), true, APR_EINVAL},
    };
    for (const Case& c : cases) {
        // Starting at -1 lets the check below prove that a refused open hands out no descriptor.
        int fd = -1;
        EXPECT_EQ(c.status, util::openRegularFile(c.path.c_str(), fd, c.followLinks)) << c.path;
        EXPECT_EQ(c.status == APR_SUCCESS, fd >= 0) << c.path;
        if (fd >= 0) {
            // The caller must get an ordinary blocking descriptor, even if the open itself used
            // O_NONBLOCK to avoid waiting on a FIFO.
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << c.path;
            close(fd);
        }
    }
    util::AprFile file;
    // openRegular takes no link option and follows the link to the regular file.
    ASSERT_EQ(APR_SUCCESS, file.openRegular(link.c_str(), APR_FOPEN_BUFFERED, m_pool.get()));
    char buffer[8];
    // In: the size of the buffer; out: the bytes read, here 3 of 8.
    apr_size_t length = sizeof buffer;
    EXPECT_EQ(APR_SUCCESS, apr_file_read(file.get(), buffer, &length));
    EXPECT_EQ("abc", std::string(buffer, length));
    EXPECT_EQ(APR_SUCCESS, file.close());
    // The closed object is used again, and the refused open must leave it closed.
    EXPECT_EQ(APR_EINVAL, file.openRegular(fifoLink.c_str(), 0, m_pool.get()));
    EXPECT_FALSE(file.isOpen());
}

}  // namespace

TEST_F(FileUtilTest, AtomicWriteOfEmptyFileHasModeAndLeavesNoTemporary) {
    std::string path = m_dir.file("empty.dat");
    // A null data pointer is allowed together with length 0 and still creates the file.
    EXPECT_EQ(0u, util::writeFileAtomically(path.c_str(), nullptr, 0, m_pool.get(),
                                            APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD));
    // Owner read and write are 0600 and group read is 0040, together 0640.
    EXPECT_EQ(0640, modeOf(path));
    EXPECT_EQ("", testsupport::readFile(path));
    EXPECT_EQ(std::vector<std::string>{"empty.dat"}, listDir(m_dir.path()));
}

TEST_F(FileUtilTest, AtomicWriteReplacesContent) {
    std::string path = m_dir.file("data.txt");
    // The old content is longer than the new, so writing over it without replacing the file would
    // leave a tail behind.
    ASSERT_TRUE(testsupport::writeFile(path, "old content that is longer"));
    const std::string data = "new";
    EXPECT_EQ(3u, util::writeFileAtomically(path.c_str(), data.data(), data.size(), m_pool.get(),
                                            APR_FPROT_UREAD | APR_FPROT_UWRITE));
    EXPECT_EQ("new", testsupport::readFile(path));
    EXPECT_EQ(0600, modeOf(path));
    EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(m_dir.path()));
}

TEST_F(FileUtilTest, AtomicWriteNeverGrantsGroupOrWorldWrite) {
    std::string path = m_dir.file("open.txt");
    // The requested bits add up to 0666. The group and world write bits, 0020 and 0002, must be
    // dropped, which leaves 0644.
    util::writeFileAtomically(path.c_str(), "x", 1, m_pool.get(),
                              APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_GREAD | APR_FPROT_GWRITE |
                                  APR_FPROT_WREAD | APR_FPROT_WWRITE);
    EXPECT_EQ(0644, modeOf(path));
}

TEST_F(FileUtilTest, FailedAtomicWriteLeavesTargetAndNoTemporary) {
    // The target is a non-empty directory: the temporary file is written, the rename fails.
    std::string target = m_dir.file("target");
    ASSERT_EQ(0, mkdir(target.c_str(), 0700));
    ASSERT_TRUE(testsupport::writeFile(target + "/inside.txt", "kept"));
    try {
        util::writeFileAtomically(target.c_str(), "abc", 3, m_pool.get(), APR_FPROT_UREAD | APR_FPROT_UWRITE);
        // FAIL returns from the test function and, by default, throws nothing, so the handler
        // below sees only exceptions of the helper.
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_NE(0, e.getStatus());
    }
    // Only the directory itself is listed, so the temporary file is removed on the failure path
    // too.
    EXPECT_EQ(std::vector<std::string>{"target"}, listDir(m_dir.path()));
    EXPECT_EQ("kept", testsupport::readFile(target + "/inside.txt"));
}

TEST_F(FileUtilTest, AtomicWriteIntoMissingDirectoryThrows) {
    std::string path = m_dir.file("missing/file.txt");
    try {
        util::writeFileAtomically(path.c_str(), "abc", 3, m_pool.get(), APR_FPROT_UREAD | APR_FPROT_UWRITE);
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_TRUE(APR_STATUS_IS_ENOENT(e.getStatus())) << e.getStatus();
    }
    // The missing parent directory must not be created as a side effect.
    EXPECT_TRUE(listDir(m_dir.path()).empty());
}

TEST_F(FileUtilTest, ReadMissingFileThrowsNotFound) {
    std::string path = m_dir.file("nothing");
    // Kind 0 reads into a String and kind 1 into a Bin; both must report a missing file the same
    // way.
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0) {
                util::readFileToString(path.c_str());
            } else {
                util::readFileToBin(path.c_str());
            }
            FAIL() << "no exception";
        } catch (const util::AprException& e) {
            EXPECT_TRUE(APR_STATUS_IS_ENOENT(e.getStatus())) << e.getStatus();
        }
    }
}

TEST_F(FileUtilTest, ReadWholeFiles) {
    std::string empty = m_dir.file("empty");
    ASSERT_TRUE(testsupport::writeFile(empty, ""));
    EXPECT_EQ(0, util::readFileToString(empty.c_str()).length());
    EXPECT_EQ(0u, util::readFileToBin(empty.c_str()).getLength());

    std::string path = m_dir.file("bytes");
    // A zero byte, a byte above 127 and a final newline must all come back: whole-file reads
    // neither stop at NUL nor trim, unlike FileReader::readToString.
    const std::string content("a\0b\xff\n", 5);
    ASSERT_TRUE(testsupport::writeFile(path, content));
    util::String text = util::readFileToString(path.c_str());
    EXPECT_EQ(content, std::string(text.c_str(), static_cast<std::size_t>(text.length())));
    util::Bin bin = util::readFileToBin(path.c_str());
    ASSERT_EQ(5u, bin.getLength());
    EXPECT_EQ(content, std::string(reinterpret_cast<const char*>(bin.getData()), bin.getLength()));
}

TEST_F(FileUtilTest, AprFileOpenCloseAndRename) {
    util::AprFile file;
    // Closing a file that was not opened yet succeeds.
    EXPECT_EQ(0, file.close());
    std::string from = m_dir.file("from");
    std::string to = m_dir.file("to");
    ASSERT_EQ(0, file.open(from.c_str(), APR_FOPEN_CREATE | APR_FOPEN_WRITE,
                           APR_FPROT_UREAD | APR_FPROT_UWRITE, m_pool.get()));
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(0, file.close());
    EXPECT_FALSE(file.isOpen());
    util::renameFile(from.c_str(), to.c_str(), m_pool.get());
    EXPECT_EQ(std::vector<std::string>{"to"}, listDir(m_dir.path()));
    // The first rename moved the source away, so the second finds nothing to rename and throws,
    // even though the target exists.
    EXPECT_THROW(util::renameFile(from.c_str(), to.c_str(), m_pool.get()), util::AprException);
    EXPECT_EQ(0, util::setFilePermissions(to.c_str(), APR_FPROT_UREAD));
    EXPECT_EQ(0400, modeOf(to));
    // The old name is gone and APR_FPROT_OS_DEFAULT creates nothing without APR_FOPEN_CREATE, so
    // the open fails and the object stays closed.
    EXPECT_NE(0, file.open(from.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, m_pool.get()));
    EXPECT_FALSE(file.isOpen());
}

TEST_F(FileUtilTest, AtomicWriteChecksTheTemporaryFileBeforeTheRename) {
    std::string path = m_dir.file("lib.so");
    ASSERT_TRUE(testsupport::writeFile(path, "old"));
    std::string seen;
    // A refusing check: the temporary file held the whole new content, the target keeps the old one.
    try {
        // The check receives the path of the temporary file. A status other than 0 stops the write
        // before the rename and becomes the status of the exception.
        util::writeFileAtomically(path.c_str(), "new", 3, m_pool.get(), APR_FPROT_UREAD | APR_FPROT_UWRITE,
                                  [&seen](const char* temporary) {
                                      // Reading through the path, not through the writer's handle,
                                      // shows that the content has already reached the file when
                                      // the check runs.
                                      seen = testsupport::readFile(temporary);
                                      return static_cast<int32_t>(APR_EMISMATCH);
                                  });
        FAIL() << "no exception";
    } catch (const util::AprException& e) {
        EXPECT_EQ(APR_EMISMATCH, e.getStatus());
    }
    EXPECT_EQ("new", seen);
    EXPECT_EQ("old", testsupport::readFile(path));
    // The refused temporary file must be removed as well.
    EXPECT_EQ(std::vector<std::string>{"lib.so"}, listDir(m_dir.path()));

    // An accepting check: the new content replaces the old.
    EXPECT_EQ(3u, util::writeFileAtomically(path.c_str(), "new", 3, m_pool.get(),
                                            APR_FPROT_UREAD | APR_FPROT_UWRITE, [](const char*) { return 0; }));
    EXPECT_EQ("new", testsupport::readFile(path));
    EXPECT_EQ(std::vector<std::string>{"lib.so"}, listDir(m_dir.path()));
}

TEST_F(FileUtilTest, ReadRegularFileRefusesLinksOtherKindsAndLargeFiles) {
    const std::string small = m_dir.file("small");
    ASSERT_TRUE(testsupport::writeFile(small, std::string("ab\0c", 4)));
    // The limit is inclusive: 4 bytes pass with a limit of 4, while the table below expects EFBIG
    // for the same file with 3.
    const util::String text = util::readRegularFile(small.c_str(), 4);
    EXPECT_EQ(std::string("ab\0c", 4), std::string(text.c_str(), static_cast<std::size_t>(text.length())));
    const std::string empty = m_dir.file("empty");
    ASSERT_TRUE(testsupport::writeFile(empty, ""));
    // An empty file fits even a limit of 0.
    EXPECT_EQ(0, util::readRegularFile(empty.c_str(), 0).length());

    const std::string link = m_dir.file("link");
    ASSERT_EQ(0, symlink(small.c_str(), link.c_str()));
    const std::string fifo = m_dir.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    struct Case {
        std::string path;
        std::size_t maxBytes;
        apr_status_t status;
    };
    // The link is refused although its target would fit, so readRegularFile does not follow a link
    // in the last path element. An empty path gives APR_EINVAL, unlike a missing file, which gives
    // ENOENT.
    const Case cases[] = {
        {small, 3, APR_FROM_OS_ERROR(EFBIG)},
        {link, 4, APR_FROM_OS_ERROR(ELOOP)},
        {fifo, 4, APR_EINVAL},
        {m_dir.path(), 4096, APR_EINVAL},
        {m_dir.file("missing"), 4, APR_FROM_OS_ERROR(ENOENT)},
        {"", 4, APR_EINVAL},
    };
    for (const Case& c : cases) {
        try {
            util::readRegularFile(c.path.c_str(), c.maxBytes);
            // ADD_FAILURE does not return, so the remaining cases still run after one that fails.
            ADD_FAILURE() << c.path << ": no exception";
        } catch (const util::AprException& e) {
            EXPECT_EQ(c.status, e.getStatus()) << c.path;
        }
    }
}
