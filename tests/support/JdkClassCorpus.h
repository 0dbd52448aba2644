#pragma once

// The class files of a module of the installed JDK, extracted from its run-time image with the JDK's own
// `jimage extract` into a private temporary folder at run time (removed again when the corpus goes away),
// for tests and benchmarks that need many real class files. Needs no test framework.

#include <string>
#include <vector>

namespace testsupport {

// The JDK the build compiles against (its jimage and java programs); QV_TEST_JAVA_HOME in the environment
// takes precedence.
std::string jdkHome();

// Runs a program (argv[0] a path) with standard input from inputPath ("/dev/null" when empty) and standard
// output and error into outputPath. Returns its exit status; -1 when it could not start, or when it did not
// end within timeoutMs (it is then killed). errorText receives a description of a failure.
int runProgram(const std::vector<std::string>& argv, const std::string& inputPath,
               const std::string& outputPath, int timeoutMs, std::string& errorText);

class JdkClassCorpus {
public:
    struct ClassFile {
        std::string path;  // inside the module, "java/lang/Object.class"
        std::string bytes;
    };

    // Extracts and reads every class file of the module; ok() tells whether that worked.
    explicit JdkClassCorpus(const std::string& module = "java.base");
    ~JdkClassCorpus();
    JdkClassCorpus(const JdkClassCorpus&) = delete;
    JdkClassCorpus& operator=(const JdkClassCorpus&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // In path order.
    const std::vector<ClassFile>& classes() const { return m_classes; }
    // The bytes of one class file by its path inside the module, or null.
    const ClassFile* find(const std::string& path) const;
    // The private folder (for files a test writes beside the corpus).
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    std::string m_error;
    std::vector<ClassFile> m_classes;
};

}  // namespace testsupport
