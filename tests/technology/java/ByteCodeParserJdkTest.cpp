// The class-file header parser against the installed JDK: every class file of java.base (extracted from the
// JDK's run-time image at run time) parses to the class, super-class and interface names that the virtual
// machine itself reports for the class, asked through a small Java program in a child process.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/JdkClassCorpus.h"
#include "support/TestHelpers.h"
#include "technology/java/ByteCodeParser.h"
#include "util/Log.h"

namespace {

using technology::java::ByteCodeParser;
using testsupport::JdkClassCorpus;

constexpr int32_t kAccInterface = 0x0200;
const char* const kModuleInfo = "module-info.class";

class ByteCodeParserJdkTest : public testsupport::LogFixture {
protected:
    ByteCodeParserJdkTest() : LogFixture(util::Log::kNone) {}

    static void SetUpTestSuite() { s_corpus = new JdkClassCorpus("java.base"); }
    static void TearDownTestSuite() {
        delete s_corpus;
        s_corpus = nullptr;
    }

    void SetUp() override {
        LogFixture::SetUp();
        if (!s_corpus->ok()) {
            GTEST_SKIP() << "no java.base classes from the JDK: " << s_corpus->error();
        }
    }

    static bool parse(ByteCodeParser& parser, const std::string& bytes, bool allowDynamic) {
        return parser.parse(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int32_t>(bytes.size()), allowDynamic);
    }

    static JdkClassCorpus* s_corpus;
};

JdkClassCorpus* ByteCodeParserJdkTest::s_corpus = nullptr;

// The line ClassHeaders.java prints for a class, made from what the parser read. The virtual machine
// reports no super class for an interface, whose class file names java/lang/Object.
std::string headerLine(const ByteCodeParser& parser) {
    const bool isInterface = (parser.getAccessFlags() & kAccInterface) != 0;
    std::string line = parser.getClassName().c_str();
    line += '\t';
    line += isInterface || parser.getSuperClassName().isEmpty() ? "-" : parser.getSuperClassName().c_str();
    line += isInterface ? "\tinterface" : "\tclass";
    for (int32_t i = 0; i < parser.getInterfaceCount(); ++i) {
        line += '\t';
        line += parser.getInterfaces()[i].c_str();
    }
    return line;
}

TEST_F(ByteCodeParserJdkTest, EveryJavaBaseClassParsesToTheNamesTheVirtualMachineReports) {
    std::vector<std::string> names;
    std::vector<std::string> expected;
    for (const JdkClassCorpus::ClassFile& file : s_corpus->classes()) {
        if (file.path == kModuleInfo) {
            continue;
        }
        ByteCodeParser parser(m_log);
        ASSERT_TRUE(parse(parser, file.bytes, true)) << file.path << ": " << parser.getErrorMessage().c_str();
        ASSERT_EQ(file.path, std::string(parser.getClassName().c_str()) + ".class");
        if ((parser.getAccessFlags() & kAccInterface) != 0) {
            EXPECT_STREQ("java/lang/Object", parser.getSuperClassName().c_str()) << file.path;
        }
        names.push_back(parser.getClassName().c_str());
        expected.push_back(headerLine(parser));
    }
    ASSERT_GT(names.size(), 5000u);

    const std::string input = s_corpus->folder() + "/names.txt";
    const std::string output = s_corpus->folder() + "/headers.txt";
    {
        std::ofstream out(input);
        for (const std::string& name : names) {
            out << name << '\n';
        }
    }
    std::string error;
    const int status = testsupport::runProgram({testsupport::jdkHome() + "/bin/java", "-Xshare:auto",
                                                "-XX:TieredStopAtLevel=1", QV_CLASS_HEADERS_JAVA},
                                               input, output, 300000, error);
    ASSERT_EQ(0, status) << error << "\n" << testsupport::readFile(output);

    std::istringstream reported(testsupport::readFile(output));
    std::string line;
    size_t index = 0;
    int mismatches = 0;
    while (std::getline(reported, line)) {
        ASSERT_LT(index, expected.size()) << "more lines than classes: " << line;
        if (line != expected[index] && ++mismatches <= 20) {
            ADD_FAILURE() << "parser: " << expected[index] << "\nJVM:    " << line;
        }
        ++index;
    }
    EXPECT_EQ(expected.size(), index);
    EXPECT_EQ(0, mismatches);
}

TEST_F(ByteCodeParserJdkTest, TheModuleDescriptorIsRefused) {
    const JdkClassCorpus::ClassFile* moduleInfo = s_corpus->find(kModuleInfo);
    ASSERT_NE(nullptr, moduleInfo);
    ByteCodeParser parser(m_log);
    EXPECT_FALSE(parse(parser, moduleInfo->bytes, true));
    EXPECT_STREQ(ByteCodeParser::kCannotReadConstantPool, parser.getErrorMessage().c_str());
}

// Without the flag that admits them, the classes with entries of dynamic invocation (lambdas, string
// concatenation) fail after their header was read, and every other class reads the same.
TEST_F(ByteCodeParserJdkTest, ClassesOfDynamicInvocationFailOnlyWithoutTheFlag) {
    size_t dynamic = 0;
    size_t plain = 0;
    for (const JdkClassCorpus::ClassFile& file : s_corpus->classes()) {
        if (file.path == kModuleInfo) {
            continue;
        }
        ByteCodeParser allowed(m_log);
        ASSERT_TRUE(parse(allowed, file.bytes, true)) << file.path;
        ByteCodeParser refused(m_log);
        const bool parsed = parse(refused, file.bytes, false);
        EXPECT_EQ(!allowed.usesDynamicInvocation(), parsed) << file.path;
        if (parsed) {
            ++plain;
            EXPECT_EQ(headerLine(allowed), headerLine(refused));
        } else {
            ++dynamic;
            EXPECT_STREQ(ByteCodeParser::kDynamicNotSupported, refused.getErrorMessage().c_str())
                << file.path;
            EXPECT_STREQ(allowed.getClassName().c_str(), refused.getClassName().c_str());
        }
    }
    EXPECT_GT(dynamic, 100u);
    EXPECT_GT(plain, 1000u);
    const JdkClassCorpus::ClassFile* string = s_corpus->find("java/lang/String.class");
    ASSERT_NE(nullptr, string);
    ByteCodeParser parser(m_log);
    EXPECT_TRUE(parse(parser, string->bytes, true));
    EXPECT_TRUE(parser.usesDynamicInvocation());
}

// Cut at any byte before the end of its interfaces a real class fails as a seek out of scope; from there on
// (a cut among fields, methods or attributes, which the parser does not read) it parses.
TEST_F(ByteCodeParserJdkTest, RealClassesCutBeforeTheEndOfTheHeaderFailAsASeekOutOfScope) {
    for (const char* path :
         {"java/lang/Object.class", "java/lang/Comparable.class", "java/util/ArrayList.class"}) {
        const JdkClassCorpus::ClassFile* file = s_corpus->find(path);
        ASSERT_NE(nullptr, file) << path;
        size_t headerEnd = 0;
        for (size_t length = 1; length <= file->bytes.size(); ++length) {
            // A block of exactly the cut length, so that a read past it is caught by the address sanitizer.
            std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
            std::copy(file->bytes.begin(), file->bytes.begin() + static_cast<std::ptrdiff_t>(length),
                      copy.get());
            ByteCodeParser parser(m_log);
            const bool parsed = parser.parse(copy.get(), static_cast<int32_t>(length), true);
            if (headerEnd == 0 && parsed) {
                headerEnd = length;
            }
            if (headerEnd == 0) {
                ASSERT_STREQ(ByteCodeParser::kOutOfScope, parser.getErrorMessage().c_str())
                    << path << " at " << length;
            } else {
                ASSERT_TRUE(parsed) << path << " at " << length << ": " << parser.getErrorMessage().c_str();
            }
        }
        EXPECT_GT(headerEnd, 10u) << path;
    }
}

}  // namespace
