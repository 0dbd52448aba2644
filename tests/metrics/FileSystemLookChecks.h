#pragma once

// Comparison of two looks at a file system, field by field, for the probe's tests.

#include <gtest/gtest.h>

#include "metrics/FileSystemLook.h"

namespace metricstest {

// Whether actual found what expected found: the same calls done, and where done the same figures (the free
// counts only with freeCounts: a file system in use changes them between two looks).
inline void expectSameLook(const util::FileSystemLook& expected, const util::FileSystemLook& actual,
                           bool freeCounts) {
    EXPECT_EQ(expected.statvfsDone, actual.statvfsDone);
    if (expected.statvfsDone) {
        EXPECT_EQ(expected.fileSystem.f_bsize, actual.fileSystem.f_bsize);
        EXPECT_EQ(expected.fileSystem.f_frsize, actual.fileSystem.f_frsize);
        EXPECT_EQ(expected.fileSystem.f_blocks, actual.fileSystem.f_blocks);
        EXPECT_EQ(expected.fileSystem.f_files, actual.fileSystem.f_files);
        EXPECT_EQ(expected.fileSystem.f_fsid, actual.fileSystem.f_fsid);
        EXPECT_EQ(expected.fileSystem.f_flag, actual.fileSystem.f_flag);
        EXPECT_EQ(expected.fileSystem.f_namemax, actual.fileSystem.f_namemax);
        if (freeCounts) {
            EXPECT_EQ(expected.fileSystem.f_bfree, actual.fileSystem.f_bfree);
            EXPECT_EQ(expected.fileSystem.f_bavail, actual.fileSystem.f_bavail);
            EXPECT_EQ(expected.fileSystem.f_ffree, actual.fileSystem.f_ffree);
            EXPECT_EQ(expected.fileSystem.f_favail, actual.fileSystem.f_favail);
        }
    }
    EXPECT_EQ(expected.statDone, actual.statDone);
    if (expected.statDone) {
        EXPECT_EQ(expected.directory.st_dev, actual.directory.st_dev);
        EXPECT_EQ(expected.directory.st_ino, actual.directory.st_ino);
        EXPECT_EQ(expected.directory.st_mode, actual.directory.st_mode);
        EXPECT_EQ(expected.directory.st_uid, actual.directory.st_uid);
    }
    EXPECT_EQ(expected.deviceIsLink, actual.deviceIsLink);
    EXPECT_EQ(expected.deviceTarget, actual.deviceTarget);
    EXPECT_EQ(expected.deviceStatDone, actual.deviceStatDone);
    if (expected.deviceStatDone) {
        EXPECT_EQ(expected.device.st_mode, actual.device.st_mode);
        EXPECT_EQ(expected.device.st_rdev, actual.device.st_rdev);
    }
}

}  // namespace metricstest
