// The class-file header parser on made-up images: what a sound class yields, and a table of hostile images
// (cut at every byte, counts at their limits, wrong kinds of entries) that each fail with their message and
// never read outside the image.

#include "technology/java/ByteCodeParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ClassFileBuilder.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using technology::java::ByteCodeParser;
using testsupport::be16;
using testsupport::ClassFileBuilder;

class ByteCodeParserTest : public testsupport::LogFixture {
protected:
    // Passes kNone to the log fixture. A test that checks logged text raises the level with
    // setConsoleLevel before it captures stderr.
    ByteCodeParserTest() : LogFixture(util::Log::kNone) {}

    // Parses a copy of the image in a block of exactly its size, so that a read past its end is caught by
    // the address sanitizer.
    bool parse(ByteCodeParser& parser, const std::string& image, bool allowDynamic = true) {
        // Replacing m_copy frees the image of the previous call, so a parser must not be asked for
        // its class bytes after a later parse() of the fixture. An empty image still gets a
        // one-byte block, while the length handed on stays 0.
        m_copy.reset(new unsigned char[image.size() == 0 ? 1 : image.size()]);
        std::copy(image.begin(), image.end(), m_copy.get());
        return parser.parse(m_copy.get(), static_cast<int32_t>(image.size()), allowDynamic);
    }

    // Owns the bytes behind the last parse. The parser keeps the pointer it was given rather than
    // a copy, as the getClassBytes check below shows, so the block has to outlive that use.
    std::unique_ptr<unsigned char[]> m_copy;
};

// Copies the names out so that they compare with a plain vector. With no interfaces
// getInterfaces() is null, and the count of 0 keeps the loop from touching it.
std::vector<std::string> interfacesOf(const ByteCodeParser& parser) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < parser.getInterfaceCount(); ++i) {
        names.push_back(parser.getInterfaces()[i].c_str());
    }
    return names;
}

TEST_F(ByteCodeParserTest, ReadsTheNamesAccessFlagsAndInterfacesOfAClass) {
    // The two interfaces are given in an order that the comparison below also expects, so the
    // parser has to keep the order of the indices in the image.
    ClassFileBuilder b = ClassFileBuilder::simple("com/acme/Widget", "com/acme/Base",
                                                  {"java/io/Serializable", "java/lang/Runnable"});
    // Three unused entries of different sizes: payloads of 4, 8 and 4 bytes, with the Long taking
    // two indices. The access flags and name indices come after the pool, so one wrong step over
    // an entry would make the checks below read the wrong bytes.
    b.raw(ClassFileBuilder::kInteger, {0, 0, 0, 7});
    b.longValue(42);
    b.raw(ClassFileBuilder::kNameAndType, {0, 1, 0, 1});
    // 0x0421 is public (0x0001), super (0x0020) and abstract (0x0400) together. The tail text
    // follows the header and does not disturb the parse.
    b.access(0x0421).tail("fields and methods are not read");
    const std::string image = b.build();
    ByteCodeParser parser(m_log);
    // Stops the test on failure, since the getters below are only worth comparing after a
    // successful parse.
    ASSERT_TRUE(parse(parser, image)) << parser.getErrorMessage().c_str();
    EXPECT_FALSE(parser.hasError());
    EXPECT_STREQ("com/acme/Widget", parser.getClassName().c_str());
    EXPECT_STREQ("com/acme/Base", parser.getSuperClassName().c_str());
    EXPECT_EQ(0x0421, parser.getAccessFlags());
    EXPECT_EQ((std::vector<std::string>{"java/io/Serializable", "java/lang/Runnable"}), interfacesOf(parser));
    // The parser hands back the caller's own pointer, and the length covers the whole image, tail
    // included, not just the header that was read.
    EXPECT_EQ(m_copy.get(), parser.getClassBytes());
    EXPECT_EQ(static_cast<int32_t>(image.size()), parser.getClassLength());
    // None of the entries added above is of a dynamic kind, so the flag stays false although the
    // parse ran with allowDynamic at its default of true.
    EXPECT_FALSE(parser.usesDynamicInvocation());
}

TEST_F(ByteCodeParserTest, ObjectAloneHasNoSuperClassAndTheVersionIsNotExamined) {
    // An image without a super class passes only under the name java/lang/Object. The extreme
    // version values here and the low ones below change nothing about either result.
    ByteCodeParser object(m_log);
    EXPECT_TRUE(
        parse(object, ClassFileBuilder::simple("java/lang/Object", "").version(0xffff, 0xffff).build()));
    EXPECT_TRUE(object.getSuperClassName().isEmpty());
    EXPECT_EQ(0, object.getInterfaceCount());
    EXPECT_EQ(nullptr, object.getInterfaces());

    ByteCodeParser other(m_log);
    // The same shape under another name is refused, and the message shows that the missing super
    // class is the reason, not the version.
    EXPECT_FALSE(parse(other, ClassFileBuilder::simple("java/lang/Other", "").version(1, 0).build()));
    EXPECT_STREQ(ByteCodeParser::kMissingSuperClass, other.getErrorMessage().c_str());
}

TEST_F(ByteCodeParserTest, AConstantPoolLargerThanTheInlineTableIsReadAndTheParserParsesAgainAfterSuccess) {
    for (int round = 0; round < 2; ++round) {
        ClassFileBuilder b;
        // Round 0 adds exactly kInlineEntries fillers, and the class entries that follow push the
        // pool over the inline size. Round 1 adds 100 more, for a pool well beyond it.
        for (uint32_t i = 0; i < ByteCodeParser::kInlineEntries + 100 * round; ++i) {
            b.utf8("filler" + std::to_string(i));
        }
        // The names are added after the fillers, which fill indices 1 to kInlineEntries. The
        // indices that the header looks up therefore lie above kInlineEntries, so the test covers
        // reading the larger table as well as filling it.
        b.thisClass(b.className("big/Class" + std::to_string(round)))
            .superClass(b.className("java/lang/Object"));
        b.addInterface(b.className("big/Marker"));
        ByteCodeParser parser(m_log);
        ASSERT_TRUE(parse(parser, b.build())) << parser.getErrorMessage().c_str();
        EXPECT_STREQ(("big/Class" + std::to_string(round)).c_str(), parser.getClassName().c_str());
        // The same parser takes a second image after a success.
        const std::string small = ClassFileBuilder::simple("small/One", "java/lang/Object").build();
        // Goes from a large pool to a small one in the same parser. The interface count of 0
        // checks that big/Marker from the first image has not survived into the second result.
        ASSERT_TRUE(parse(parser, small));
        EXPECT_STREQ("small/One", parser.getClassName().c_str());
        EXPECT_EQ(0, parser.getInterfaceCount());
    }
}

TEST_F(ByteCodeParserTest, DynamicInvocationEntriesFailOnlyWhenNotAllowed) {
    // One kind of entry and the step that appends it, so that each image differs from a sound
    // class in that single entry.
    struct Case {
        const char* kind;
        std::function<void(ClassFileBuilder&)> add;
    };
    // The payload sizes differ: 3 bytes for MethodHandle, 2 for MethodType and 4 for the other
    // two. The MethodHandle and MethodType payloads point at index 1, a Utf8, and are still
    // accepted when allowed, because the parser does not check what these entries refer to.
    const Case cases[] = {
        {"MethodHandle",
         [](ClassFileBuilder& b) {
             b.raw(ClassFileBuilder::kMethodHandle, {6, 0, 1});
         }},
        {"MethodType",
         [](ClassFileBuilder& b) {
             b.raw(ClassFileBuilder::kMethodType, {0, 1});
         }},
        {"Dynamic",
         [](ClassFileBuilder& b) {
             b.raw(ClassFileBuilder::kDynamic, {0, 0, 0, 1});
         }},
        {"InvokeDynamic",
         [](ClassFileBuilder& b) {
             b.raw(ClassFileBuilder::kInvokeDynamic, {0, 0, 0, 1});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ClassFileBuilder b = ClassFileBuilder::simple("dyn/Lambda", "java/lang/Object");
        c.add(b);
        const std::string image = b.build();
        // Each setting needs its own parser, since one that has failed refuses further images. The
        // checks on this one finish before the next parse replaces the shared copy.
        ByteCodeParser allowed(m_log);
        EXPECT_TRUE(parse(allowed, image, true));
        EXPECT_TRUE(allowed.usesDynamicInvocation());
        ByteCodeParser refused(m_log);
        // The refusal is recorded but does not end the parse, which is why the class name can
        // still be read from the failed parser.
        EXPECT_FALSE(parse(refused, image, false));
        EXPECT_STREQ(ByteCodeParser::kDynamicNotSupported, refused.getErrorMessage().c_str());
        // The header is still read.
        EXPECT_STREQ("dyn/Lambda", refused.getClassName().c_str());
    }
    // A later failure of the header replaces the message.
    ClassFileBuilder b = ClassFileBuilder::simple("dyn/BadInterface", "java/lang/Object");
    b.raw(ClassFileBuilder::kMethodType, {0, 1});
    ByteCodeParser parser(m_log);
    // Two failures in one image: the MethodType entry in the pool, then interface index 0 in the
    // header. The pool is read first, so the later interface message is the one left standing.
    EXPECT_FALSE(parse(parser, b.addInterface(0).build(), false));
    EXPECT_STREQ(ByteCodeParser::kInvalidClassIndex, parser.getErrorMessage().c_str());
}

// Every image cut short, at every length, fails as a seek out of scope: no read passes the end.
TEST_F(ByteCodeParserTest, AnImageCutAtAnyByteFailsAsASeekOutOfScope) {
    // The image mixes entries with payloads of 8, 3 and 4 bytes, names and an interface list, so
    // that the cuts fall inside many kinds of field as well as between them.
    ClassFileBuilder b = ClassFileBuilder::simple("cut/Class", "cut/Base", {"cut/I1", "cut/I2"});
    b.longValue(1);
    // Allowed by the default of parse(), so this entry adds no message of its own that could mask
    // the expected one.
    b.raw(ClassFileBuilder::kMethodHandle, {6, 0, 1});
    b.raw(ClassFileBuilder::kMethodref, {0, 1, 0, 1});
    const std::string image = b.build();
    const ClassFileBuilder::Layout layout = b.layout();
    // Makes sure that nothing follows the header. Bytes behind it are not read, so a cut there
    // would leave a sound image and the loop below would fail for the wrong reason.
    ASSERT_EQ(layout.end, image.size());
    // Starts at 1 because an empty image fails earlier with a different message, and stops one
    // short of the full size because the whole image is sound.
    for (size_t length = 1; length < image.size(); ++length) {
        SCOPED_TRACE(length);
        ByteCodeParser parser(m_log);
        EXPECT_FALSE(parse(parser, image.substr(0, length)));
        EXPECT_STREQ(ByteCodeParser::kOutOfScope, parser.getErrorMessage().c_str());
    }
}

// One row of the table below. The image is a function, so it is built while the test runs and not
// during static initialization, and a check inside a builder step reports to the running test.
struct HostileCase {
    const char* name;
    std::function<std::string()> image;
    const char* message;
};

// Writes the fixed start of a class file by hand: 4 bytes of magic, 2 each for the minor and major
// version, and 2 for the count, 10 in all. The count and the bytes after it need not agree, which
// is what the callers want.
std::string withPoolCount(uint16_t count, const std::string& rest) {
    return testsupport::be32(0xCAFEBABEu) + be16(0) + be16(61) + be16(count) + rest;
}

// In the images from simple(), entries 1 and 3 are Utf8 names and 2 and 4 are the Class entries
// for this class and its super class, so the next entry added gets index 5. An index of 0, or one
// at or above the pool count, gives kInvalidClassIndex, while one inside the pool that holds the
// wrong kind gives kInvalidEntry. Strings that hold zero bytes carry an explicit length, as they
// would otherwise end at the first one.
const HostileCase kHostileCases[] = {
    {"wrong magic",
     [] {
         std::string image = ClassFileBuilder::simple("a/B", "java/lang/Object").build();
         // Changes the last magic byte from 0xBE to 0xBF, a single bit, and leaves the rest sound,
         // so all four bytes have to be compared.
         image[3] = '\xbf';
         return image;
     },
     ByteCodeParser::kInvalidFormat},
    {"pool count 0", [] { return ClassFileBuilder().poolCount(0).thisClass(1).build(); },
     ByteCodeParser::kInvalidClassIndex},
    {"pool count 1", [] { return ClassFileBuilder().poolCount(1).thisClass(1).build(); },
     ByteCodeParser::kInvalidClassIndex},
    // 65,535 entries asked for by a 10-byte image: refused before the table is sized.
    {"pool count 65535 without entries", [] { return withPoolCount(65535, ""); },
     ByteCodeParser::kOutOfScope},
    {"pool count 65535 with a few entries",
     [] { return withPoolCount(65535, std::string(30, '\x07') + std::string(100, '\0')); },
     ByteCodeParser::kOutOfScope},
    {"pool count one above the entries",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").poolCount(6).build(); },
     ByteCodeParser::kCannotReadConstantPool},
    {"tag 0", [] { return withPoolCount(2, std::string("\0\0\0", 3) + std::string(8, '\0')); },
     ByteCodeParser::kCannotReadConstantPool},
    {"tag 2", [] { return withPoolCount(2, std::string("\2\0\1", 3) + std::string(8, '\0')); },
     ByteCodeParser::kCannotReadConstantPool},
    {"tag 13", [] { return withPoolCount(2, std::string("\15\0\1", 3) + std::string(8, '\0')); },
     ByteCodeParser::kCannotReadConstantPool},
    {"tag 14", [] { return withPoolCount(2, std::string("\16\0\1", 3) + std::string(8, '\0')); },
     ByteCodeParser::kCannotReadConstantPool},
    {"tag 255", [] { return withPoolCount(2, std::string("\377\0\1", 3) + std::string(8, '\0')); },
     ByteCodeParser::kCannotReadConstantPool},
    {"Module entry",
     [] {
         // This class also lacks a super class, yet the pool message is expected: the pool is read
         // to its end before the header's super class is looked at.
         ClassFileBuilder b = ClassFileBuilder::simple("module-info", "");
         b.raw(ClassFileBuilder::kModule, {0, 1});
         return b.build();
     },
     ByteCodeParser::kCannotReadConstantPool},
    {"Package entry",
     [] {
         // Here the class is otherwise complete, so the Package entry is the one reason to fail.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         b.raw(ClassFileBuilder::kPackage, {0, 1});
         return b.build();
     },
     ByteCodeParser::kCannotReadConstantPool},
    {"this_class 0", [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").thisClass(0).build(); },
     ByteCodeParser::kInvalidClassIndex},
    {"this_class at the pool count",
     [] {
         // Four entries give a pool count of 5, so index 5 is the first one out of range. It tests
         // the edge itself, where a check with "greater than" in place of "at least" would let it
         // through.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.nextIndex()).build();
     },
     ByteCodeParser::kInvalidClassIndex},
    {"this_class 65535",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").thisClass(65535).build(); },
     ByteCodeParser::kInvalidClassIndex},
    // The name check accepts Class entries only, pointing at Utf8 entries only.
    {"this_class at a Utf8 entry",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").thisClass(1).build(); },
     ByteCodeParser::kInvalidEntry},
    {"this_class at a String entry",
     [] {
         // A String entry has the same shape as a Class entry, a single index of a Utf8, and here
         // it even leads to "a/B". Only its tag tells the two apart.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.raw(ClassFileBuilder::kString, {0, 1})).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"this_class at a Methodref whose first value is a Utf8",
     [] {
         // The first two payload bytes name Utf8 entry 1, so reading them as a Class entry's name
         // index without looking at the tag would yield "a/B".
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.raw(ClassFileBuilder::kMethodref, {0, 1, 0, 1})).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"Class entry naming a Class entry",
     [] {
         // The new entry 5 is a proper Class entry, but its name index leads to entry 2, which is
         // again a Class entry and not a Utf8. The second step of the lookup needs its own check.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.classRef(2)).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"Class entry naming an Integer entry",
     [] {
         // The Integer becomes entry 5 and the Class entry 6, with 5 as its name index.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.classRef(b.raw(ClassFileBuilder::kInteger, {0, 0, 0, 1}))).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"Class entry naming index 0",
     [] {
         // The value of this_class is in range here. The failure comes from the name index inside
         // the entry, which goes through the same range rule.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.classRef(0)).build();
     },
     ByteCodeParser::kInvalidClassIndex},
    {"Class entry naming an index past the pool",
     [] {
         // The same second lookup with the largest index that two bytes can hold.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.thisClass(b.classRef(65535)).build();
     },
     ByteCodeParser::kInvalidClassIndex},
    // A Long at index 5 makes index 6 unusable.
    {"this_class at the second index of a Long",
     [] {
         // The Long takes 5 and 6, so the pool count is 7. Index 6 passes the range check and has
         // to be refused as an entry that is not there, hence kInvalidEntry and not
         // kInvalidClassIndex.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         // Guards the literal 6 on the next line: if simple() laid out its entries differently,
         // this check would fail along with the case.
         EXPECT_EQ(5, b.longValue(1));
         return b.thisClass(6).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"class name with a NUL byte",
     [] {
         // The length of 5 keeps the bytes after the zero. Without it the name would be plain
         // "a/B", and the image would be sound.
         ClassFileBuilder b;
         b.thisClass(b.className(std::string("a/B\0C", 5))).superClass(b.className("java/lang/Object"));
         return b.build();
     },
     ByteCodeParser::kInvalidEntry},
    {"empty class name",
     [] {
         // The entry is well formed and of the right kind, so the lookup succeeds. An empty result
         // is reported separately, as a missing name.
         ClassFileBuilder b;
         return b.thisClass(b.className("")).superClass(b.className("java/lang/Object")).build();
     },
     ByteCodeParser::kMissingClassName},
    {"super_class at a NameAndType",
     [] {
         // As with the Methodref above, the first value of the NameAndType is a Utf8 index. This
         // shows that the kind check covers super_class as well as this_class.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "");
         return b.superClass(b.raw(ClassFileBuilder::kNameAndType, {0, 1, 0, 1})).build();
     },
     ByteCodeParser::kInvalidEntry},
    {"super_class past the pool", [] { return ClassFileBuilder::simple("a/B", "").superClass(300).build(); },
     ByteCodeParser::kInvalidClassIndex},
    {"last Utf8 running past the end",
     [] {
         // Declares 65,535 bytes but supplies 5. The header that follows is far shorter than the
         // rest, so the skip over the text has to be refused before anything behind it is read.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         b.utf8Raw(65535, "short");
         return b.build();
     },
     ByteCodeParser::kOutOfScope},
    {"interfaces_count 65535",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").interfaceCount(65535).build(); },
     ByteCodeParser::kOutOfScope},
    {"interfaces_count one above the indices",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object", {"a/I"}).interfaceCount(2).build(); },
     ByteCodeParser::kOutOfScope},
    {"interface index 0",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").addInterface(0).build(); },
     ByteCodeParser::kInvalidClassIndex},
    {"interface at a Utf8 entry",
     [] { return ClassFileBuilder::simple("a/B", "java/lang/Object").addInterface(1).build(); },
     ByteCodeParser::kInvalidEntry},
    {"interface name with a NUL byte",
     [] {
         // A name made of one zero byte has length 1, so it counts as a bad entry and not as an
         // empty name.
         ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
         return b.addInterface(b.className(std::string("\0", 1))).build();
     },
     ByteCodeParser::kInvalidEntry},
};

TEST_F(ByteCodeParserTest, HostileImagesFailWithTheirMessage) {
    for (const HostileCase& c : kHostileCases) {
        SCOPED_TRACE(c.name);
        ByteCodeParser parser(m_log);
        EXPECT_FALSE(parse(parser, c.image()));
        EXPECT_TRUE(parser.hasError());
        // Has to come before the second parse, which replaces the message.
        EXPECT_STREQ(c.message, parser.getErrorMessage().c_str());
        // A parser that failed does not parse again, not even a sound image.
        EXPECT_FALSE(parse(parser, ClassFileBuilder::simple("a/B", "java/lang/Object").build()));
        EXPECT_STREQ(ByteCodeParser::kInvalidByteCode, parser.getErrorMessage().c_str());
    }
}

TEST_F(ByteCodeParserTest, ALongOrDoubleAtTheLastIndexDoesNotMarkAnIndexPastThePool) {
    // With the four entries of simple() in front, the Long lands at index 5, at kInlineEntries and
    // at kInlineEntries + 25, so the rule is tried for a small pool, around the inline size and
    // above it.
    for (uint32_t fill : {0u, ByteCodeParser::kInlineEntries - 5, ByteCodeParser::kInlineEntries + 20}) {
        SCOPED_TRACE(fill);
        ClassFileBuilder b = ClassFileBuilder::simple("a/B", "java/lang/Object");
        for (uint32_t i = 0; i < fill; ++i) {
            b.raw(ClassFileBuilder::kInteger, {0, 0, 0, 0});
        }
        const uint16_t last = b.longValue(7);
        // The Long's second index is the pool count itself: entries 1 .. last only.
        ByteCodeParser parser(m_log);
        // Overrides the count the builder would write. With no fillers the Long is entry 5 and the
        // count is 6, so index 6, its second one, lies outside the pool. The class name is checked
        // afterwards to show that the header was found in the right place.
        ASSERT_TRUE(parse(parser, b.poolCount(static_cast<uint16_t>(last + 1)).build()))
            << parser.getErrorMessage().c_str();
        EXPECT_STREQ("a/B", parser.getClassName().c_str());
    }
}

TEST_F(ByteCodeParserTest, NoImageOrAnEmptyOneIsInvalidByteCode) {
    // The first byte of a valid magic, so the content gives no reason to refuse it and the length
    // alone decides.
    const unsigned char byte = 0xca;
    for (int32_t length : {0, -1}) {
        ByteCodeParser parser(m_log);
        // Calls the parser directly, because the fixture's helper takes its length from a string
        // and can pass neither a negative length nor a null pointer.
        EXPECT_FALSE(parser.parse(&byte, length, true));
        EXPECT_STREQ(ByteCodeParser::kInvalidByteCode, parser.getErrorMessage().c_str());
    }
    ByteCodeParser parser(m_log);
    // A plausible length does not help when there is no image.
    EXPECT_FALSE(parser.parse(nullptr, 100, true));
    EXPECT_STREQ(ByteCodeParser::kInvalidByteCode, parser.getErrorMessage().c_str());
}

TEST_F(ByteCodeParserTest, TracesTheHeaderAtFinestAndWarnsAboutAMissingSuperClass) {
    // Raised before the parsers run, as the fixture starts at kNone and the header trace is
    // written during the parse.
    m_log->setConsoleLevel(util::Log::kFinest);
    testing::internal::CaptureStderr();
    ByteCodeParser good(m_log);
    EXPECT_TRUE(parse(good, ClassFileBuilder::simple("t/Good", "t/Base").access(0x0031).build()));
    ByteCodeParser orphan(m_log);
    // This parse fails, but its warning names the class, since the name is read before the super
    // class is found missing.
    EXPECT_FALSE(parse(orphan, ClassFileBuilder::simple("t/Orphan", "").build()));
    // Ends the capture and returns the output of both parses together. The searches below
    // therefore look for whole phrases with the class name or value in them.
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("BCP: Class: t/Good")) << output;
    EXPECT_NE(std::string::npos, output.find("BCP: + Super: t/Base")) << output;
    // The flags are printed as hex padded to four digits, so 0x0031 appears as 0031.
    EXPECT_NE(std::string::npos, output.find("BCP: + AccessFlags: 0031")) << output;
    EXPECT_NE(std::string::npos, output.find("BCP: t/Orphan has no superclass")) << output;
}

}  // namespace
