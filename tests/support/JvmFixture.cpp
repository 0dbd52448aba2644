#include "support/JvmFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/JvmRecorder.h"
#include "support/SanitizerBuild.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// ---- the console

// The standard error the process started with, kept before any test could capture it (GoogleTest's
// CaptureStderr points file descriptor 2 at a file that nobody reads once the watchdog ends the binary).
// Unbuffered, and close-on-exec: only gdb gets it, as its standard output and error.
FILE* keepConsole() {
    const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* console = kept >= 0 ? fdopen(kept, "w") : nullptr;
    if (console == nullptr) {
        if (kept >= 0) {
            close(kept);
        }
        return stderr;
    }
    setvbuf(console, nullptr, _IONBF, 0);
    return console;
}
FILE* const g_console = keepConsole();

// While set, what the JVM prints goes to the console instead (the watchdog's report).
std::atomic<bool> g_reporting{false};

// A line of the watchdog's report, on the console.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(g_console, format, args);
    va_end(args);
}

// ---- what the JVM prints

std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}
// Under outputMutex.
std::string g_output;
size_t g_outputTotal = 0;

// The JVM's vfprintf hook: every line the JVM prints (warnings, -Xcheck:jni findings, thread dumps) passes
// here. It is kept for the tests and still written to the stream the JVM chose.
extern "C" jint JNICALL captureVfprintf(FILE* stream, const char* format, va_list args) {
    char small[1024];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return needed;
    }
    std::string text;
    if (static_cast<size_t>(needed) < sizeof small) {
        text.assign(small, static_cast<size_t>(needed));
    } else {
        text.resize(static_cast<size_t>(needed) + 1);
        va_copy(copy, args);
        std::vsnprintf(&text[0], text.size(), format, copy);
        va_end(copy);
        text.resize(static_cast<size_t>(needed));
    }
    {
        std::lock_guard<std::mutex> lock(outputMutex());
        g_output += text;
        g_outputTotal += text.size();
    }
    FILE* const to = g_reporting.load() ? g_console : stream != nullptr ? stream : stderr;
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
    return needed;
}

// Whether the JVM printed text since the capture held mark bytes in total (mark from capturedTotal()).
bool printedSince(size_t mark, const char* text) {
    std::lock_guard<std::mutex> lock(outputMutex());
    const size_t taken = g_outputTotal - g_output.size();
    const size_t from = mark > taken ? mark - taken : 0;
    return from <= g_output.size() && g_output.find(text, from) != std::string::npos;
}

size_t capturedTotal() {
    std::lock_guard<std::mutex> lock(outputMutex());
    return g_outputTotal;
}

// ---- options

// File-scope JvmOptions of a test file are made during static initialisation, maybe before this file's
// globals: the options live in one object made on first use.
struct ExtraOptions {
    std::mutex mutex;
    std::vector<std::string> options;
    bool created = false;
};

ExtraOptions& extraOptions() {
    static ExtraOptions* instance = new ExtraOptions();  // never destroyed: used until the process ends
    return *instance;
}

std::vector<std::string> splitBlanks(const char* text) {
    std::vector<std::string> words;
    std::istringstream in(text != nullptr ? text : "");
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

[[noreturn]] void failCreation(const char* why, jint code) {
    std::fprintf(stderr, "JVM test: %s (JNI_CreateJavaVM returned %d)\n", why, static_cast<int>(code));
    std::fflush(stderr);
    std::_Exit(1);
}

JavaVM* createVm() {
    std::vector<std::string> texts = {
        std::string("-Djava.class.path=") + Jvm::classPath(),
        "-Xcheck:jni",
        "-XX:+UseSerialGC",
        "-Xms16m",
        "-Xmx256m",
        "-XX:-UsePerfData",
    };
    {
        ExtraOptions& extra = extraOptions();
        std::lock_guard<std::mutex> lock(extra.mutex);
        texts.insert(texts.end(), extra.options.begin(), extra.options.end());
        extra.created = true;
    }
    const std::vector<std::string> fromEnvironment = splitBlanks(std::getenv("QV_JVM_OPTIONS"));
    texts.insert(texts.end(), fromEnvironment.begin(), fromEnvironment.end());

    std::vector<JavaVMOption> options;
    for (std::string& text : texts) {
        options.push_back(JavaVMOption{&text[0], nullptr});
    }
    char hookName[] = "vfprintf";
    options.push_back(JavaVMOption{hookName, reinterpret_cast<void*>(&captureVfprintf)});

    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JavaVM* vm = nullptr;
    void* env = nullptr;
    const jint result = JNI_CreateJavaVM(&vm, &env, &args);
    if (result != JNI_OK || vm == nullptr) {
        failCreation("the JVM could not be created", result);
    }
    return vm;
}

// ---- the watchdog

class Watchdog {
public:
    void arm(const std::string& testName) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started) {
            std::thread(&Watchdog::run, this).detach();
            m_started = true;
        }
        m_test = testName;
        m_deadline = Clock::now() + std::chrono::seconds(JvmWatchdog::seconds());
        m_armed = true;
        ++m_generation;
        m_wake.notify_all();
    }

    void disarm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        ++m_generation;
        m_wake.notify_all();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_armed; });
            const uint64_t generation = m_generation;
            const bool changed = m_wake.wait_until(lock, m_deadline,
                                                   [this, generation] { return m_generation != generation; });
            if (!changed && m_armed) {
                const std::string test = m_test;
                lock.unlock();
                fire(test);
            }
        }
    }

    // The report goes to the console the binary started with, whatever the test did with its standard
    // output and error (and without their locks, which the hung test may hold).
    [[noreturn]] static void fire(const std::string& test) {
        g_reporting.store(true);
        report(
            "\n[ WATCHDOG ] %s has not ended within %d s: the JVM's thread dump and the native stacks of "
            "every thread follow\n",
            test.c_str(), JvmWatchdog::seconds());
        printThreadDump();
        printNativeStacks();
        report("[  FAILED  ] %s (stopped by the JVM test watchdog)\n", test.c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }

    // SIGQUIT makes the JVM print every Java thread's stack (through the capture hook); its last line names
    // the JNI global references.
    static void printThreadDump() {
        const size_t mark = capturedTotal();
        kill(getpid(), SIGQUIT);
        const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
        while (!printedSince(mark, "JNI global refs") && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!printedSince(mark, "JNI global refs")) {
            report("[ WATCHDOG ] the JVM printed no complete thread dump within 20 s\n");
        }
    }

    // Every thread's native stack, from gdb attached to this process (bounded to 120 s).
    static void printNativeStacks() {
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string pid = std::to_string(getpid());
        const pid_t child = fork();
        if (child == 0) {
            // The console becomes gdb's standard output and error (copies without close-on-exec).
            dup2(fileno(g_console), STDOUT_FILENO);
            dup2(fileno(g_console), STDERR_FILENO);
            execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-q", "-ex", "set pagination off", "-ex",
                   "thread apply all bt 40", static_cast<char*>(nullptr));
            report("[ WATCHDOG ] gdb could not be started: %s\n", std::strerror(errno));
            _exit(127);
        }
        if (child < 0) {
            report("[ WATCHDOG ] fork for gdb failed: %s\n", std::strerror(errno));
            return;
        }
        const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                report("[ WATCHDOG ] gdb did not end within 120 s\n");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_started = false;
    bool m_armed = false;
    uint64_t m_generation = 0;
    std::string m_test;
    Clock::time_point m_deadline;
};

Watchdog& watchdog() {
    static Watchdog* instance = new Watchdog();  // never destroyed: its thread outlives main
    return *instance;
}

}  // namespace

// ---- Jvm

Jvm& Jvm::get() {
    static Jvm* instance = [] {
        Jvm* jvm = new Jvm();  // lives as long as the process, as the VM does
        jvm->m_vm = createVm();
        return jvm;
    }();
    return *instance;
}

JNIEnv* Jvm::currentEnv() const {
    void* env = nullptr;
    return m_vm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK ? static_cast<JNIEnv*>(env) : nullptr;
}

std::string Jvm::takeOutput() {
    std::lock_guard<std::mutex> lock(outputMutex());
    std::string taken;
    taken.swap(g_output);
    return taken;
}

std::vector<std::string> Jvm::findProblems(const std::string& output) {
    std::vector<std::string> problems;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const bool nativeMethodWarning = line.find("WARNING in native method") != std::string::npos;
        const bool capacityWarning = line.find("JNI local refs:") != std::string::npos &&
                                     line.find("exceeds capacity") != std::string::npos;
        if (nativeMethodWarning || capacityWarning) {
            problems.push_back(line);
        }
    }
    return problems;
}

int Jvm::majorVersion() {
    return QV_RUNTIME_JAVA_MAJOR;
}

bool Jvm::checksLocalCapacity() {
    return QV_RUNTIME_CHECKS_LOCAL_CAPACITY != 0;
}

const char* Jvm::classPath() {
    return QV_TEST_JAVA_CLASSES;
}

const char* Jvm::testingClassPath() {
    return QV_TEST_JAVA_TESTING_CLASSES;
}

void Jvm::addOptions(const std::vector<std::string>& options) {
    ExtraOptions& extra = extraOptions();
    std::lock_guard<std::mutex> lock(extra.mutex);
    if (extra.created) {
        std::fprintf(stderr, "JVM test: options added after the JVM was created are ignored\n");
        return;
    }
    extra.options.insert(extra.options.end(), options.begin(), options.end());
}

JvmOptions::JvmOptions(std::initializer_list<const char*> options) {
    std::vector<std::string> texts;
    for (const char* option : options) {
        texts.emplace_back(option);
    }
    Jvm::addOptions(texts);
}

// ---- JvmWatchdog

void JvmWatchdog::arm(const std::string& testName) {
    watchdog().arm(testName);
}

void JvmWatchdog::disarm() {
    watchdog().disarm();
}

int JvmWatchdog::seconds() {
    const char* text = std::getenv("QV_JVM_WATCHDOG_SECONDS");
    if (text != nullptr) {
        const int value = std::atoi(text);
        if (value > 0) {
            return value;
        }
    }
    return isSanitizerBuild() ? 240 : 120;
}

// ---- JvmTest

void JvmTest::SetUp() {
    // The first test makes the VM before its count starts: the watchdog's thread dump needs a VM that runs,
    // and on a loaded machine the VM's start alone can take longer than a short injected bound.
    m_env = Jvm::get().currentEnv();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    JvmWatchdog::arm(std::string(info->test_suite_name()) + "." + info->name());
    ASSERT_NE(m_env, nullptr) << "the test's thread is not attached to the JVM";
    ASSERT_EQ(m_env->PushLocalFrame(16), 0) << "no local frame for the test";
    m_framePushed = true;
    JvmRecorder::reset(m_env);
}

void JvmTest::TearDown() {
    if (m_env != nullptr) {
        if (m_env->ExceptionCheck()) {
            m_env->ExceptionDescribe();
            m_env->ExceptionClear();
            ADD_FAILURE() << "the test left a Java exception pending (described above)";
        }
        if (m_framePushed) {
            m_env->PopLocalFrame(nullptr);
            m_framePushed = false;
        }
    }
    for (const std::string& problem : Jvm::findProblems(Jvm::get().takeOutput())) {
        ADD_FAILURE() << "the JVM reported: " << problem;
    }
    JvmWatchdog::disarm();
}

std::string JvmTest::takeJvmOutput() {
    return Jvm::get().takeOutput();
}

jclass JvmTest::findClass(const char* name) {
    jclass found = m_env->FindClass(name);
    if (found == nullptr || m_env->ExceptionCheck()) {
        m_env->ExceptionClear();
        ADD_FAILURE() << "no class " << name;
        return nullptr;
    }
    return found;
}

jstring JvmTest::javaString(const char* text) {
    jstring made = m_env->NewStringUTF(text);
    if (made == nullptr || m_env->ExceptionCheck()) {
        m_env->ExceptionClear();
        ADD_FAILURE() << "NewStringUTF failed";
        return nullptr;
    }
    return made;
}

std::string JvmTest::text(jstring value) {
    return javaText(m_env, value);
}

std::string javaText(JNIEnv* env, jstring value) {
    if (value == nullptr) {
        return "<null>";
    }
    const char* chars = env->GetStringUTFChars(value, nullptr);
    if (chars == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        return "<unreadable>";
    }
    std::string copy(chars);
    env->ReleaseStringUTFChars(value, chars);
    return copy;
}

jvmtiEnv* taggingJvmtiEnv() {
    static jvmtiEnv* const env = [] {
        jvmtiEnv* made = nullptr;
        if (Jvm::get().vm()->GetEnv(reinterpret_cast<void**>(&made), JVMTI_VERSION_1_0) != JNI_OK) {
            return static_cast<jvmtiEnv*>(nullptr);
        }
        jvmtiCapabilities capabilities;
        std::memset(&capabilities, 0, sizeof capabilities);
        capabilities.can_tag_objects = 1;
        return made->AddCapabilities(&capabilities) == JVMTI_ERROR_NONE ? made : nullptr;
    }();
    return env;
}

}  // namespace testsupport
