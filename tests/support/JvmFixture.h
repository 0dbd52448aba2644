#pragma once

// Tests inside a real Java virtual machine.
//
// How they run
// - A test file named *JvmTest.cpp (for example tests/technology/java/JniUtilJvmTest.cpp) is a JVM test: its
//   binary links the JDK's libjvm (with an rpath to it) and the support in tests/support/Jvm*, and CTest runs
//   it with the label "jvm" (ctest -L jvm). JVM tests are built and run in the plain and the asan builds
//   only; the tsan and the 32-bit x86 builds leave them out (there is no 32-bit JVM here, and ThreadSanitizer
//   does not understand a JVM's threads). Everything that needs no JVM goes into ordinary *Test.cpp files,
//   which run in all four builds.
// - One JVM per test binary (a process can create only one): Jvm::get() creates it on first use, on the
//   calling (main) thread, with -Xcheck:jni, the serial collector, a small heap, the agent's Java-side test
//   classes (tests/support/java, compiled by javac into the build tree) on the class path, and a vfprintf
//   hook that captures everything the JVM prints (and still shows it on the console). Extra options for the
//   binary's JVM come from file-scope JvmOptions objects and from the environment variable QV_JVM_OPTIONS
//   (blank-separated).
// - Every test of the fixture JvmTest runs inside a local frame of the default capacity (16) on the main
//   thread and is watched: a test that prints "WARNING in native method" (an -Xcheck:jni finding) or a
//   local-reference capacity warning ("JNI local refs: N, exceeds capacity: M"), or leaves a Java exception
//   pending, fails. A test that does not end within the watchdog's time (120 s, twice that under a sanitizer;
//   QV_JVM_WATCHDOG_SECONDS overrides; counted once the VM runs) gets the JVM's thread dump (SIGQUIT) and the
//   native stacks of every thread (gdb) printed, and the binary ends with a failure.
// - The Java test classes record every call the native code makes into them; JvmRecorder (JvmRecorder.h)
//   drains that record and sets their switches (throw, return a chosen value). The fixture resets the
//   record before each test.
//
// How to add a JVM test
// 1. Create tests/<folder>/<Name>JvmTest.cpp; derive the fixture from testsupport::JvmTest (or use it
// directly
//    with TEST_F) and use m_env, the main thread's JNIEnv. Nothing else is needed: the build picks the file
//    up.
// 2. A test that runs agent code on threads of its own attaches them itself and detaches them before they
// end.
// 3. A test that expects the JVM to print something takes it with takeJvmOutput() (and so keeps it from
//    failing the test at its end).
// 4. New Java-side classes go under tests/support/java/com/vantorell/diagnostics/agent/ and record their
// calls
//    with Recorder.enter (see testing/Recorder.java).

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// The one JVM of the test binary.
class Jvm {
public:
    // The VM, created on the first call (on the calling thread, which stays attached as "main"). Creation
    // failure is fatal to the binary: it prints why and ends with status 1.
    static Jvm& get();

    JavaVM* vm() const { return m_vm; }
    // The calling thread's JNIEnv, or null when the thread is not attached.
    JNIEnv* currentEnv() const;

    // Everything the JVM printed since the last take; the capture is emptied.
    std::string takeOutput();
    // The lines of output that fail a JVM test: -Xcheck:jni warnings in native methods and local-reference
    // capacity warnings (the JVM's exact texts).
    static std::vector<std::string> findProblems(const std::string& output);

    // The major version of the VM the tests run on (the JDK of QV_RUNTIME_JAVA_HOME: 17, 25, ...).
    static int majorVersion();
    // Whether that VM's -Xcheck:jni reports local references beyond the capacity of their frame (JDK 17 does;
    // newer VMs dropped the check, so there only the JDK 17 run of a test catches such growth).
    static bool checksLocalCapacity();

    // The folder of the compiled Java test classes.
    static const char* classPath();
    // A folder with only their testing package (the recorder and helpers). A binary that defines the agent's
    // classes in the bootstrap loader itself puts it on the boot class path (JvmOptions
    // {"-Xbootclasspath/a:..."}): the classes it defines then reach the same recorder as the test.
    static const char* testingClassPath();
    // Adds options for the binary's JVM; only before the first get() (later calls are ignored with a note).
    static void addOptions(const std::vector<std::string>& options);

private:
    Jvm() = default;
    JavaVM* m_vm = nullptr;
};

// File-scope registrar of extra JVM options for the test binary, for example
//   static testsupport::JvmOptions g_options({"-Xint"});
class JvmOptions {
public:
    JvmOptions(std::initializer_list<const char*> options);
};

// Per-test watchdog of the JVM tests. arm starts the count for one test, disarm ends it. When the time runs
// out it prints the JVM's thread dump and every thread's native stack and ends the process with status 1. The
// report goes to the standard error the process started with, also when the test hangs while it captures
// standard error or output.
class JvmWatchdog {
public:
    static void arm(const std::string& testName);
    static void disarm();
    // QV_JVM_WATCHDOG_SECONDS when set to a positive number, else 120 (240 under a sanitizer).
    static int seconds();
};

// Fixture of every JVM test (see the top of this file).
class JvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What the JVM printed since the test began (or since the last take); the fixture does not check what
    // was taken.
    std::string takeJvmOutput();

    // FindClass on m_env; a missing class fails the test (and returns null, with the exception cleared).
    jclass findClass(const char* name);
    // A new local Java string (modified UTF-8).
    jstring javaString(const char* text);
    // The characters of a Java string ("<null>" for null).
    std::string text(jstring value);

    JNIEnv* m_env = nullptr;

private:
    bool m_framePushed = false;
};

// The text of a Java string through env ("<null>" for null); no exception is left pending.
std::string javaText(JNIEnv* env, jstring value);

// One JVMTI environment of the binary's VM that can tag objects (tags belong to an environment), made on the
// first call; null when the VM refuses it.
jvmtiEnv* taggingJvmtiEnv();

}  // namespace testsupport
