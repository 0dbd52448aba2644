// The JVM test harness itself and the agent's Java-side test classes: the classes carry exactly the native
// methods the agent registers, the recording knob works, and the harness catches what it promises to catch
// (-Xcheck:jni findings, local-reference growth, a hung test).

#include <apr_pools.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/JvmFixture.h"
#include "support/JvmRecorder.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using testsupport::JvmRecorder;

// Checks the Java-side test classes and the JVM harness from inside a running VM. A static table
// of class names and "name descriptor" strings is compared with what the Java side declares, then
// handed to RegisterNatives so that the VM confirms it too. Further tests drive the recorder
// through a static Java method and provoke -Xcheck:jni output on purpose, which they must take
// from the harness themselves. The watchdog test starts this same binary again for each disabled
// hanging test, because the watchdog ends the whole process, and judges it by exit code and
// output.
struct NativeClass {
    const char* name;
    std::vector<std::string> methods;  // "name descriptor"
};

// The native methods of the Java side, by class, as the agent registers them.
const std::vector<NativeClass>& nativeClasses() {
    // Built once on the first call and kept until the process ends, so the references and the
    // c_str() pointers taken from it stay valid. Each method string needs exactly one blank,
    // between name and descriptor, because the registration test splits it there.
    static const std::vector<NativeClass> classes = {
        {"com/vantorell/diagnostics/agent/EventSenderNative",
         {"addInsertLinkEvent (IIB)Z", "addInsertLinkEvent (IIIB)Z", "addInsertAsyncLinkEvent (IIB)Z",
          "addInsertAsyncLinkEvent (IIIB)Z", "addEndPathEventNative (III)Z",
          "addInsertCustomLinkEvent (IIBZ[B)Z", "incrementSkippedEvents (I)V",
          "addMethodEntryEventNative (JIJJII)Z", "addMethodExitNative (IJJI)Z", "nextSerialNo ()I"}},
        {"com/vantorell/diagnostics/agent/EventBuffer",
         {"put (JB)V", "put2 (JBB)V", "put3 (JBBB)V", "putShort (JS)V", "putChar (JC)V", "putInt (JI)V",
          "putInt2 (JII)V", "putInt3 (JIII)V", "putVarInt (JI)V", "putVarInt2 (JII)V", "putVarUInt (JI)V",
          "putLong (JJ)V", "putLong2 (JJJ)V", "putFloat (JF)V", "putDouble (JD)V", "skip (JI)V",
          "skipInt (J)J", "fixupInt (JI)V", "putStackTrace (JI)V"}},
        {"com/vantorell/diagnostics/agent/BufferManager",
         {"requestBuffer (I)J", "releaseBuffer (J)V", "revertBuffer (J)V"}},
        {"com/vantorell/diagnostics/agent/AgentNative",
         {"getLoadedClassesJVMPI ()I",
          "getUnloadedClassesJVMPI ()J",
          "getTotalLoadedClassesJVMPI ()J",
          "getGCActivationsJVMPI ()J",
          "getGCCollectionTimeJVMPI ()J",
          "tickCount ()J",
          "getConnectTickCount ()J",
          "getConnectTimeStamp ()J",
          "getTickFrequency ()J",
          "getLibraryStatus ()I",
          "getCurrentThreadCpuTime ()J",
          "isGettingThreadCpuTimeExpensive ()Z",
          "getCurrentThreadCount ()I",
          "logNative (ILjava/lang/String;)V",
          "setNativeLoglevels (II)V",
          "setProcessPerformanceSubscriptions (Ljava/util/BitSet;)V",
          "getAbiBits ()I",
          "getOperatingSystem ()Ljava/lang/String;",
          "getArchitecture ()Ljava/lang/String;",
          "getNativeProperty (Ljava/lang/String;)Ljava/lang/String;",
          "setNativePropertiesNative ([Ljava/lang/String;[Ljava/lang/String;)V",
          "startWeakRefDump ()Z",
          "writeWeakRefDump ([BJ)V",
          "finishWeakRefDump ()V",
          "isInstrumentorConnected ()Z",
          "sendMetricBrowseData (Ljava/nio/ByteBuffer;I)V",
          "sendStartMetricBrowse (II)V",
          "sendEndMetricBrowse ()V",
          "sendAbortMetricBrowse (B)V",
          "logOff ()V",
          "startThreadSampling (I)V",
          "stopThreadSampling (I)V",
          "getSudStackTraceElement (I)[Ljava/lang/String;",
          "getVantOrellThreadGroup ()Ljava/lang/ThreadGroup;",
          "setThreadName (Ljava/lang/Thread;Ljava/lang/String;)V",
          "defineAdditionalAgentClass (Ljava/lang/ClassLoader;Ljava/lang/String;)V",
          "publishGcNames (Ljava/lang/String;)V",
          "fakeLoadClass ([B)V",
          "updateTransactionStacks (IJJ)V"}},
        {"com/vantorell/diagnostics/agent/introspection/CICSIntrospection",
         {"endPath ()I", "startLinkedPath ([B)I"}},
    };
    return classes;
}

// Never called: RegisterNatives only needs a function per entry.
void unusedNative() {}

// Both helpers work through the fixture's m_env and delete the local references they make, so that
// calling them in a loop does not pile up references under -Xcheck:jni.
class JvmHarnessJvmTest : public testsupport::JvmTest {
protected:
    // Natives.declared(class) of the Java side.
    std::vector<std::string> declaredNatives(jclass type) {
        std::vector<std::string> result;
        jclass natives = findClass("com/vantorell/diagnostics/agent/testing/Natives");
        jmethodID declared =
            m_env->GetStaticMethodID(natives, "declared", "(Ljava/lang/Class;)[Ljava/lang/String;");
        EXPECT_NE(declared, nullptr);
        auto array = static_cast<jobjectArray>(m_env->CallStaticObjectMethod(natives, declared, type));
        EXPECT_FALSE(m_env->ExceptionCheck());
        // The null test comes first because GetArrayLength must not be given a null array; a
        // failed call then yields an empty list, and the comparison in the test fails instead of
        // the VM crashing.
        for (jsize i = 0; array != nullptr && i < m_env->GetArrayLength(array); ++i) {
            auto entry = static_cast<jstring>(m_env->GetObjectArrayElement(array, i));
            // GetObjectArrayElement can throw, so the exception state is asked for before the next
            // JNI call; otherwise -Xcheck:jni would print a warning of its own.
            EXPECT_FALSE(m_env->ExceptionCheck());
            result.push_back(text(entry));
            // Released in each round: AgentNative alone has more than the 16 entries for which JNI
            // guarantees local references.
            m_env->DeleteLocalRef(entry);
        }
        m_env->DeleteLocalRef(array);
        m_env->DeleteLocalRef(natives);
        return result;
    }

    // Passes null for the ByteBuffer. An exception thrown by the Java method is still pending on
    // return and the result then means nothing, so the caller has to check or clear it before
    // making further JNI calls; DeleteLocalRef is one of the few calls allowed in that state.
    jint callHandleCommand(jint code, jint value) {
        jclass controller = findClass("com/vantorell/diagnostics/agent/Controller");
        jmethodID handle =
            m_env->GetStaticMethodID(controller, "handleCommand", "(IILjava/nio/ByteBuffer;)I");
        const jint result = m_env->CallStaticIntMethod(controller, handle, code, value, nullptr);
        m_env->DeleteLocalRef(controller);
        return result;
    }
};

TEST_F(JvmHarnessJvmTest, NativeClassesDeclareExactlyTheRegisteredNatives) {
    for (const NativeClass& expected : nativeClasses()) {
        SCOPED_TRACE(expected.name);
        jclass type = findClass(expected.name);
        ASSERT_NE(type, nullptr);
        // Sorted in a copy, since declaredNatives is compared element by element and has to
        // deliver its entries in this same order. The table below keeps using expected.methods,
        // whose strings outlive it.
        std::vector<std::string> sorted = expected.methods;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(declaredNatives(type), sorted);

        std::vector<JNINativeMethod> table;
        for (const std::string& method : expected.methods) {
            // For "put (JB)V" the blank is at 3, so the signature pointer starts at 4 and reads
            // "(JB)V" up to the string's own terminator. The name pointer still covers the whole
            // text here and is replaced further down.
            const size_t blank = method.find(' ');
            table.push_back(JNINativeMethod{const_cast<char*>(method.c_str()),
                                            const_cast<char*>(method.c_str() + blank + 1),
                                            reinterpret_cast<void*>(&unusedNative)});
        }
        // The table's names end at the blank for RegisterNatives.
        std::vector<std::string> names;
        for (const std::string& method : expected.methods) {
            names.push_back(method.substr(0, method.find(' ')));
        }
        // A separate loop, run only once names is complete: a push_back may move the strings, and
        // a short string keeps its characters inside the object, so pointers taken earlier could
        // dangle.
        for (size_t i = 0; i < table.size(); ++i) {
            table[i].name = const_cast<char*>(names[i].c_str());
        }
        // RegisterNatives looks up every entry in the class and fails with NoSuchMethodError where
        // no native method has that name and descriptor, so the VM checks the table independently
        // of Natives.declared.
        EXPECT_EQ(m_env->RegisterNatives(type, table.data(), static_cast<jint>(table.size())), 0);
        EXPECT_FALSE(m_env->ExceptionCheck());
        // Clears what a failed registration leaves pending, so that it cannot disturb
        // UnregisterNatives or the next class.
        m_env->ExceptionClear();
        // Takes the bindings to unusedNative away again; it has none of the parameters or results
        // these methods declare, so no Java call may reach it.
        EXPECT_EQ(m_env->UnregisterNatives(type), 0);
        m_env->DeleteLocalRef(type);
    }
}

TEST_F(JvmHarnessJvmTest, ClassesTheNativeSideCallsAreThere) {
    const char* const names[] = {
        "com/vantorell/diagnostics/agent/BootstrapAgent",
        "com/vantorell/diagnostics/agent/AgentOptions",
        "com/vantorell/diagnostics/agent/DebugFlags",
        "com/vantorell/diagnostics/agent/Agent",
        "com/vantorell/diagnostics/agent/AgentInterface",
        "com/vantorell/diagnostics/agent/Controller",
        "com/vantorell/diagnostics/agent/EventSender",
        "com/vantorell/diagnostics/agent/introspection/Introspection",
        "com/vantorell/diagnostics/agent/introspection/jmx/JMXIntrospection",
        "com/vantorell/diagnostics/agent/sysinfo/JvmErrorLogHarvester",
        "com/vantorell/diagnostics/agent/BufferOverflowException",
        "com/vantorell/diagnostics/agent/JvmtiException",
    };
    for (const char* name : names) {
        jclass type = findClass(name);
        EXPECT_NE(type, nullptr) << name;
        m_env->DeleteLocalRef(type);
    }
}

TEST_F(JvmHarnessJvmTest, TheRecorderKeepsCallsAndObeysItsSwitches) {
    // 400 is the answer while no switch is set; the same value after the reset below shows that
    // the switches are gone.
    EXPECT_EQ(callHandleCommand(7, 8), 400);
    ASSERT_FALSE(m_env->ExceptionCheck());
    JvmRecorder::returnIntOn(m_env, "Controller.handleCommand", 500);
    EXPECT_EQ(callHandleCommand(9, 10), 500);
    ASSERT_FALSE(m_env->ExceptionCheck());
    // Calls come out in the order they were made, with arguments, a null buffer written as "null",
    // and the calling thread after the "@".
    EXPECT_EQ(JvmRecorder::drainWithThreads(m_env),
              (std::vector<std::string>{"Controller.handleCommand(7, 8, null) @ main",
                                        "Controller.handleCommand(9, 10, null) @ main"}));
    // Draining also empties the record, so the next expectation sees only later calls.
    EXPECT_TRUE(JvmRecorder::drain(m_env).empty());

    JvmRecorder::throwOn(m_env, "Controller.handleCommand", "java.lang.IllegalStateException", "refused");
    // The result is ignored because the call ends in an exception.
    callHandleCommand(1, 2);
    jthrowable thrown = m_env->ExceptionOccurred();
    ASSERT_NE(thrown, nullptr);
    // The exception has to be cleared before findClass, as looking up a class is not allowed while
    // one is pending; the reference in thrown stays valid.
    m_env->ExceptionClear();
    jclass expected = findClass("java/lang/IllegalStateException");
    EXPECT_TRUE(m_env->IsInstanceOf(thrown, expected));
    // A call is recorded even when the switch makes it throw.
    EXPECT_EQ(JvmRecorder::drain(m_env), std::vector<std::string>{"Controller.handleCommand(1, 2, null)"});

    // Without the reset the next call would still be subject to the switches set above.
    JvmRecorder::reset(m_env);
    EXPECT_EQ(callHandleCommand(3, 4), 400);
    ASSERT_FALSE(m_env->ExceptionCheck());
}

TEST_F(JvmHarnessJvmTest, CapturesACheckJniWarningOfANativeMethod) {
    jclass system = findClass("java/lang/System");
    jmethodID gc = m_env->GetStaticMethodID(system, "gc", "()V");
    m_env->CallStaticVoidMethod(system, gc);
    // A JNI call after a Java call without asking for an exception first: -Xcheck:jni warns.
    jclass again = m_env->FindClass("java/lang/System");
    // Comes after the second FindClass on purpose: a check between the gc call and that lookup
    // would satisfy -Xcheck:jni and no warning would appear.
    ASSERT_FALSE(m_env->ExceptionCheck());
    const std::vector<std::string> problems = testsupport::Jvm::findProblems(takeJvmOutput());
    // Exactly one problem is expected, so each other JNI call in this test has to keep to the
    // rules.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("WARNING in native method"), std::string::npos) << problems[0];
    m_env->DeleteLocalRef(again);
    m_env->DeleteLocalRef(system);
}

TEST_F(JvmHarnessJvmTest, CapturesLocalReferenceGrowthBeyondTheCapacity) {
    if (!testsupport::Jvm::checksLocalCapacity()) {
        GTEST_SKIP() << "the VM of JDK " << testsupport::Jvm::majorVersion()
                     << " does not report local references beyond the capacity";
    }
    // Asks for room for 4 references; the class and its 100 copies below go far beyond that.
    ASSERT_EQ(m_env->PushLocalFrame(4), 0);
    jclass system = findClass("java/lang/System");
    for (int i = 0; i < 100; ++i) {
        m_env->NewLocalRef(system);
    }
    // Frees every local reference made since the push, which is why the loop deletes none.
    m_env->PopLocalFrame(nullptr);
    const std::vector<std::string> problems = testsupport::Jvm::findProblems(takeJvmOutput());
    // Only the first problem is examined, as the number of reports is left open.
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems[0].find("exceeds capacity"), std::string::npos) << problems[0];
}

// The hung tests of the watchdog test below, which starts this binary for each; they run only then.
TEST_F(JvmHarnessJvmTest, DISABLED_HangsInJava) {
    jclass thread = findClass("java/lang/Thread");
    jmethodID sleep = m_env->GetStaticMethodID(thread, "sleep", "(J)V");
    m_env->CallStaticVoidMethod(thread, sleep, static_cast<jlong>(LLONG_MAX));
}

// Hangs while standard error goes into GoogleTest's capture file, which nobody reads once the watchdog ends
// the binary. The file's name is removed at once, so that the binary leaves nothing behind in /tmp.
TEST_F(JvmHarnessJvmTest, DISABLED_HangsInsideAStandardErrorCapture) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    util::Log log(pool);
    testsupport::consoleOutput(log, util::Log::kInfo, [] {
        char capture[4096];
        // readlink adds no terminator, so one byte is held back for the NUL written at
        // capture[length].
        const ssize_t length = readlink("/proc/self/fd/2", capture, sizeof capture - 1);
        if (length > 0) {
            capture[length] = '\0';
            // Only the name goes; the open descriptor keeps the file usable until the process
            // ends.
            unlink(capture);
        }
        // The promise stays alive in this frame while the wait blocks. Destroying it unfulfilled
        // would make the future ready and end the hang.
        std::promise<void> never;
        never.get_future().wait();
    });
}

// The binary run for one hung test (its full name) with a watchdog of 5 s; its standard output and error.
testsupport::ChildResult runHungTest(const std::string& test) {
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    const std::string program = [&] {
        char path[4096];
        const ssize_t n = readlink(self.c_str(), path, sizeof path - 1);
        // A failed readlink gives an empty path; execve then fails and the child reports 127.
        return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
    }();
    std::vector<std::string> args = {program, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> environment = {"QV_JVM_WATCHDOG_SECONDS=5"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // rfind from position 0 is a prefix test. An inherited "QV_JVM_WATCHDOG_SECONDS=60" is
        // dropped, so the 5 set above is the only entry of that name.
        if (std::string(*entry).rfind("QV_JVM_WATCHDOG_SECONDS=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    // argv and envp point into the strings of args and environment, so neither vector may change
    // from here on. Both lists must end in a null pointer for execve.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(&entry[0]);
    }
    envp.push_back(nullptr);
    return testsupport::runInChild(
        [&] {
            // Returns only on failure; 127 then differs from the exit code 1 the watchdog test
            // expects.
            execve(argv[0], argv.data(), envp.data());
            return 127;
        },
        300000);
}

// A test that does not end gets the JVM's thread dump and every thread's native stack on the binary's own
// standard output and error, which fails it; also when it hangs while a test captures standard error.
TEST_F(JvmHarnessJvmTest, TheWatchdogDumpsTheThreadsOfAHungTestAndFailsIt) {
    struct Case {
        const char* test;
        // Where the JVM's thread dump shows the main thread, and gdb's stack of it.
        const char* javaFrame;
        const char* nativeFrame;
    };
    // The first test hangs in a Java method, so its frame can be looked for. The second waits in
    // native code called straight from the test, so only the header of "main" is sought in the
    // Java dump, and consoleOutput in the native stack.
    const Case cases[] = {
        {"JvmHarnessJvmTest.DISABLED_HangsInJava", "java.lang.Thread.sleep", "\nThread 1 ("},
        {"JvmHarnessJvmTest.DISABLED_HangsInsideAStandardErrorCapture", "\"main\"", "consoleOutput"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        const testsupport::ChildResult result = runHungTest(c.test);
        ASSERT_TRUE(result.finished) << result.describe();
        // The binary has to exit by itself with 1; death by a signal does not count.
        EXPECT_TRUE(result.exited && result.exitCode == 1) << result.describe();
        // The "5 s" repeats the value runHungTest puts into the environment; change both together.
        EXPECT_NE(result.output.find(std::string("[ WATCHDOG ] ") + c.test + " has not ended within 5 s"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Full thread dump"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.javaFrame), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("\nThread 1 ("), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.nativeFrame), std::string::npos) << result.output;
        EXPECT_NE(
            result.output.find(std::string("[  FAILED  ] ") + c.test + " (stopped by the JVM test watchdog)"),
            std::string::npos)
            << result.output;
    }
}

}  // namespace
