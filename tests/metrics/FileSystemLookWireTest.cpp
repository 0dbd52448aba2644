// The exchange between the agent and its file system probe program: requests and answers go through whole,
// every cut of them waits for more, and what the other side could not have sent is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "metrics/FileSystemLookChecks.h"
#include "metrics/FileSystemLookWire.h"

namespace {

using util::FileSystemLook;
using util::FileSystemLookWire;
using Parse = FileSystemLookWire::Parse;

// Offsets into an answer: flags, the directory's st_mode, the link target's length.
constexpr size_t kFlagsAt = 4;
// The flags at 4 take four bytes, so the file system values start at 8, each 8 bytes wide; another
// 16 bytes come before the mode.
constexpr size_t kDirectoryModeAt = 8 + 8 * FileSystemLookWire::kFileSystemFields + 16;
// The length is the last four bytes of the fixed part, and the target's bytes follow directly.
constexpr size_t kLinkLengthAt = FileSystemLookWire::kAnswerFixedBytes - 4;

// Sets all four results that the flags report. The block count and the inode number need more than
// 32 bits, so a field cut to 32 bits on the way shows up in the comparison, and the free counts 77
// and 66 differ so that swapping them does too.
FileSystemLook sampleLook() {
    FileSystemLook look;
    look.statvfsDone = true;
    look.fileSystem.f_bsize = 4096;
    look.fileSystem.f_frsize = 1024;
    look.fileSystem.f_blocks = 0x1234567890ull;
    look.fileSystem.f_bfree = 77;
    look.fileSystem.f_bavail = 66;
    look.fileSystem.f_fsid = 12345;
    look.fileSystem.f_namemax = 255;
    look.statDone = true;
    look.directory.st_dev = 0x10305;
    look.directory.st_ino = 0xfedcba9876ull;
    look.directory.st_mode = S_IFDIR | 0755;
    look.deviceIsLink = true;
    look.deviceTarget = "../dm-0";
    look.deviceStatDone = true;
    look.device.st_mode = S_IFBLK | 0660;
    look.device.st_rdev = 0xfd00;
    return look;
}

// Overwrites four bytes in place, lowest byte first: 0x1f becomes 1f 00 00 00. The string must
// already reach to at + 4, as indexing does not make it grow.
void set32(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// The same order over eight bytes: 1 << 40 puts a 1 in the byte at + 5 and zeros in the other
// seven.
void set64(std::string& bytes, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

TEST(FileSystemLookWireTest, AnAnswerGoesThroughWholeAndEveryCutOfItWaitsForMore) {
    const FileSystemLook sent = sampleLook();
    std::string bytes;
    FileSystemLookWire::encodeAnswer(41, sent, bytes);
    EXPECT_EQ(FileSystemLookWire::kAnswerFixedBytes + sent.deviceTarget.size(), bytes.size());
    // Starts at 0, so no bytes at all also means waiting, not an error.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        FileSystemLook look;
        size_t consumed = 0;
        ASSERT_EQ(Parse::kIncomplete,
                  FileSystemLookWire::parseAnswer(bytes.data(), cut, 41, true, look, consumed))
            << cut;
    }
    FileSystemLook look;
    size_t consumed = 0;
    // More bytes behind the answer are not part of it.
    const std::string more = bytes + "next";
    ASSERT_EQ(Parse::kComplete,
              FileSystemLookWire::parseAnswer(more.data(), more.size(), 41, true, look, consumed));
    // The count is what lets a reader drop this answer from its buffer and keep the bytes of the
    // next one.
    EXPECT_EQ(bytes.size(), consumed);
    // A parsed answer leaves this field alone, even when it is complete.
    EXPECT_FALSE(look.answered);
    // The free counts can be compared here, as both looks stem from the same bytes and not from
    // two calls to the system.
    metricstest::expectSameLook(sent, look, true);
    EXPECT_EQ("../dm-0", look.deviceTarget);

    // A look whose calls all failed.
    std::string failed;
    FileSystemLookWire::encodeAnswer(7, FileSystemLook(), failed);
    FileSystemLook none;
    ASSERT_EQ(Parse::kComplete,
              FileSystemLookWire::parseAnswer(failed.data(), failed.size(), 7, false, none, consumed));
    EXPECT_FALSE(none.statvfsDone || none.statDone || none.deviceIsLink || none.deviceStatDone);
}

TEST(FileSystemLookWireTest, AnAnswerTheProgramCouldNotHaveSentIsRefused) {
    std::string good;
    FileSystemLookWire::encodeAnswer(5, sampleLook(), good);
    const std::string link(FileSystemLook::kMaxLinkTarget + 1, 'x');
    // Each case begins with a good answer to request 5 for which the device was asked, and breaks
    // one rule, so the refusal can be put down to that rule.
    const struct {
        const char* what;
        std::string bytes;
        uint32_t sequence;
        bool askedDevice;
    } kCases[] = {
        {"another request's answer", good, 6, true},
        {"a flag that does not exist",
         [&] {
             std::string bytes = good;
             // 0x1f has five bits set, one more than the four results a look can report.
             set32(bytes, kFlagsAt, 0x1f);
             return bytes;
         }(),
         5, true},
        {"the device looked at though none was asked for", good, 5, false},
        {"a mode wider than the field",
         [&] {
             std::string bytes = good;
             // The value travels in 64 bits, but the field it goes to is narrower; a plain
             // conversion would drop bit 40 and turn the mode into 0 unnoticed.
             set64(bytes, kDirectoryModeAt, 1ull << 40);
             return bytes;
         }(),
         5, true},
        {"a link target past the limit",
         [&] {
             // Cuts the answer off before the length, then puts in a new length and a target one
             // byte over the limit, so the length and the bytes still agree.
             std::string bytes = good.substr(0, kLinkLengthAt);
             bytes.append(4, '\0');
             set32(bytes, kLinkLengthAt, static_cast<uint32_t>(link.size()));
             return bytes + link;
         }(),
         5, true},
        {"a link target with a NUL byte",
         [&] {
             std::string bytes = good;
             // Replaces the "-" of "../dm-0". The length stays 7, so the NUL itself is the reason
             // for the refusal.
             bytes[bytes.size() - 2] = '\0';
             return bytes;
         }(),
         5, true},
        {"a link without a target",
         [&] {
             // The link flag is still set, but the length is now zero and nothing follows it.
             std::string bytes = good.substr(0, kLinkLengthAt);
             bytes.append(4, '\0');
             return bytes;
         }(),
         5, true},
        {"a target without a link",
         [&] {
             std::string bytes = good;
             // Clears the link and device flags while the seven bytes of the target stay in the
             // answer.
             set32(bytes, kFlagsAt, FileSystemLookWire::kFlagStatvfs | FileSystemLookWire::kFlagStat);
             return bytes;
         }(),
         5, true},
    };
    for (const auto& bad : kCases) {
        FileSystemLook look;
        size_t consumed = 0;
        EXPECT_EQ(Parse::kInvalid,
                  FileSystemLookWire::parseAnswer(bad.bytes.data(), bad.bytes.size(), bad.sequence,
                                                  bad.askedDevice, look, consumed))
            << bad.what;
        // The sample has statvfs done, so a parser that filled in the look before checking all of
        // the answer would show here.
        EXPECT_FALSE(look.statvfsDone) << bad.what << ": the look stays as it was";
    }
}

TEST(FileSystemLookWireTest, RequestsCarryPathsOfAnyBytesButNulUpToTheLimit) {
    std::string odd;
    // The counter is an int because a byte-wide one could not reach 256 and the loop would not
    // end.
    for (int byte = 1; byte < 256; ++byte) {
        odd.push_back(static_cast<char>(byte));
    }
    const FileSystemLook::Target sent{"/mnt/" + odd, "/dev/\xff\n"};
    std::string bytes;
    ASSERT_TRUE(FileSystemLookWire::encodeRequest(9, sent, bytes));
    uint32_t sequence = 0;
    FileSystemLook::Target target;
    size_t consumed = 0;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        ASSERT_EQ(Parse::kIncomplete,
                  FileSystemLookWire::parseRequest(bytes.data(), cut, sequence, target, consumed))
            << cut;
    }
    // Two requests back to back: the parser must stop after the first and report its size alone.
    const std::string two = bytes + bytes;
    ASSERT_EQ(Parse::kComplete,
              FileSystemLookWire::parseRequest(two.data(), two.size(), sequence, target, consumed));
    EXPECT_EQ(bytes.size(), consumed);
    EXPECT_EQ(9u, sequence);
    EXPECT_EQ(sent.directory, target.directory);
    EXPECT_EQ(sent.devicePath, target.devicePath);

    // The limit, and what the agent never sends.
    const std::string longest = "/" + std::string(FileSystemLookWire::kMaxPathBytes - 1, 'a');
    std::string out;
    // The leading slash counts towards the limit, hence the - 1 above. Two paths of full length
    // must fill the largest request exactly, which ties the two constants together.
    EXPECT_TRUE(FileSystemLookWire::encodeRequest(1, {longest, longest}, out));
    EXPECT_EQ(FileSystemLookWire::kMaxRequestBytes, out.size());
    // Emptied so that the check below can tell that a refused request adds nothing to the output.
    out.clear();
    EXPECT_FALSE(FileSystemLookWire::encodeRequest(1, {longest + "a", ""}, out));
    // The length 8 is given because a plain literal would end at the NUL and become the valid path
    // "/dev/a".
    EXPECT_FALSE(FileSystemLookWire::encodeRequest(1, {"/", std::string("/dev/a\0b", 8)}, out));
    EXPECT_TRUE(out.empty());

    // And what the program refuses.
    for (const std::string& path : {longest + "a", std::string("/mnt/a\0b", 8)}) {
        // Built by hand, since encodeRequest refuses these paths: four bytes of sequence number,
        // the directory's length and bytes, then a zero length for the device path.
        std::string request(4, '\0');
        request += std::string(4, '\0');
        set32(request, 4, static_cast<uint32_t>(path.size()));
        request += path;
        request.append(4, '\0');
        EXPECT_EQ(Parse::kInvalid, FileSystemLookWire::parseRequest(request.data(), request.size(), sequence,
                                                                    target, consumed));
    }
}

TEST(FileSystemLookWireTest, OnlyTheProgramsGreetingIsAGreeting) {
    const std::string greeting(FileSystemLookWire::kGreeting, FileSystemLookWire::kGreetingSize);
    for (size_t cut = 0; cut < greeting.size(); ++cut) {
        EXPECT_EQ(Parse::kIncomplete, FileSystemLookWire::parseGreeting(greeting.data(), cut));
    }
    EXPECT_EQ(Parse::kComplete, FileSystemLookWire::parseGreeting(greeting.data(), greeting.size()));
    EXPECT_EQ(Parse::kInvalid, FileSystemLookWire::parseGreeting("qvfsprb2", 8));
    // Two wrong bytes are refused at once, whereas the beginning of the right greeting waits for
    // more.
    EXPECT_EQ(Parse::kInvalid, FileSystemLookWire::parseGreeting("#!", 2));
}

}  // namespace
