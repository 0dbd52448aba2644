/*
 * Runs one child program through APR. Pipes and working directory are set first, create() applies
 * them and stores the pid, and waitFor() or wait() collects the exit, after which finished()
 * records the code and clears the pid. A pid of 0 means no child, and waiting and signalling
 * return early on it. These methods copy the pid under the mutex and then work on a local process
 * record, so a long wait never holds the lock against a thread that wants to signal.
 */
#include "util/AprProcess.h"

#include <apr_errno.h>
#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "util/AutoLock.h"
#include "util/DynamicModule.h"
#include "util/Log.h"

namespace util {

namespace {

// size counts the terminator, so 100 gives at most 99 characters; anything above 256 is cut to the
// buffer.
String aprText(int32_t status, size_t size) {
    char text[256];
    if (size > sizeof(text)) {
        size = sizeof(text);
    }
    apr_strerror(status, text, size);
    return String(text);
}

}  // namespace

AprProcess::AprProcess(Log* log, apr_pool_t* parent)
    : m_pool(parent, "AprProcess_mAprPool"),
      m_log(log),
      m_attributes(nullptr),
      m_status(0),
      m_attributesStatus(0),
      m_pidMutex(m_pool.get(), "SyncPidMutex"),
      m_exitCode(0),
      m_exitWhy(0),
      m_pipeIn(APR_NO_PIPE),
      m_pipeOut(APR_NO_PIPE),
      m_pipeErr(APR_NO_PIPE) {
    // Zeroing gives pid 0 and null pipes, so the getters and the closing methods work before any
    // child was started.
    std::memset(&m_process, 0, sizeof(m_process));
    m_status = apr_procattr_create(&m_attributes, m_pool.get());
    m_attributesStatus = m_status;
}

// Only this side's pipe ends are closed; the child is neither signalled nor waited for.
AprProcess::~AprProcess() {
    closeStdin();
    closeStdout();
    closeStderr();
}

// Takes the pointer by reference to null the field itself, which makes a second close, such as the
// destructor's, do nothing.
void AprProcess::closePipe(apr_file_t*& file) {
    if (file != nullptr) {
        apr_file_close(file);
        file = nullptr;
    }
}

void AprProcess::closeStdin() {
    closePipe(m_process.in);
}
void AprProcess::closeStdout() {
    closePipe(m_process.out);
}
void AprProcess::closeStderr() {
    closePipe(m_process.err);
}

void AprProcess::setPipes(int32_t in, int32_t out, int32_t err) {
    m_pipeIn = in;
    m_pipeOut = out;
    m_pipeErr = err;
}

int32_t AprProcess::setWorkingDirectory(const char* path) {
    // Kept even when APR refuses the path, so getWorkingDirectory() gives the last one requested.
    m_workingDirectory = path;
    if (m_attributes == nullptr) {
        // APR_ENOPROC stands in when the attributes are missing without a recorded failure, so
        // this path never returns 0.
        return m_status = m_attributesStatus != APR_SUCCESS ? m_attributesStatus : APR_ENOPROC;
    }
    m_status = apr_procattr_dir_set(m_attributes, m_workingDirectory.c_str());
    return m_status;
}

// Returns the status it was given, so a caller can record the failure and leave in one statement.
// Without a detail, the APR text of the status is used.
int32_t AprProcess::fail(int32_t status, const char* message, const char* detail) {
    m_status = status;
    m_errorMessage = message;
    m_errorDetail = detail != nullptr ? String(detail) : aprText(status, 100);
    return status;
}

// Runs at each start on the same attribute object, which is how a setPipes() call made after an
// earlier start takes effect.
int32_t AprProcess::prepareAttributes() {
    if (m_attributesStatus != APR_SUCCESS || m_attributes == nullptr) {
        return fail(m_attributesStatus != APR_SUCCESS ? m_attributesStatus : APR_ENOPROC,
                    "Failed to create process attributes");
    }
    apr_status_t status = apr_procattr_io_set(m_attributes, m_pipeIn, m_pipeOut, m_pipeErr);
    if (status != APR_SUCCESS) {
        return fail(status, "Failed to set default IO pipes for new process");
    }
    // This command type runs the program without a shell and with the parent's environment, so the
    // env given to create() has no effect.
    status = apr_procattr_cmdtype_set(m_attributes, APR_PROGRAM_ENV);
    if (status != APR_SUCCESS) {
        return fail(status, "Failed to set command type");
    }
    // Asks APR to detect problems such as an unusable directory in the parent, where they come
    // back as a status instead of as a child that exits early.
    status = apr_procattr_error_check_set(m_attributes, 1);
    if (status != APR_SUCCESS) {
        return fail(status, "Failed to set error check flag");
    }
    return APR_SUCCESS;
}

int32_t AprProcess::create(const char* path, const char* const* args, const char* const* env) {
    m_program = path;
    const int32_t prepared = prepareAttributes();
    if (prepared != APR_SUCCESS) {
        return prepared;
    }
    if (path == nullptr || !pathExists(path)) {
        return fail(kNotFound, "Failed to create new process", "Executable not found");
    }
    // Declared outside the branch because args may point to it until apr_proc_create has run.
    const char* const defaultArgs[] = {path, nullptr};
    if (args == nullptr) {
        args = defaultArgs;
    }
    // The log's file is opened close-on-exec, so the child does not inherit it and the log stays open
    // for the other threads while the child starts.
    apr_status_t status;
    int32_t pid;
    {
        // APR writes the pid straight into m_process, so the lock spans the whole call and
        // getPid() in another thread waits for the outcome.
        AutoLock<Mutex> lock(m_pidMutex);
        status = apr_proc_create(&m_process, path, args, env, m_attributes, m_pool.get());
        if (status != APR_SUCCESS) {
            // A failed start can leave a value such as -1 behind, and signalling -1 would address
            // every process this one may signal. 0 restores the mark for no child.
            m_process.pid = 0;
        }
        pid = m_process.pid;
    }
    if (status != APR_SUCCESS) {
        return fail(status, "Failed to create new process");
    }
    m_status = APR_SUCCESS;
    m_errorMessage.clear();
    m_errorDetail.clear();
    if (m_log != nullptr && m_log->isLoggable(Log::kInfo)) {
        m_log->logFormatted(Log::kInfo, "Process created successfully, pid: %d", static_cast<int>(pid));
    }
    return APR_SUCCESS;
}

int32_t AprProcess::getPid() const {
    AutoLock<Mutex> lock(m_pidMutex);
    return m_process.pid;
}

void AprProcess::setPid(int32_t pid) {
    AutoLock<Mutex> lock(m_pidMutex);
    m_process.pid = pid;
}

void AprProcess::clearPid() {
    setPid(0);
}

void AprProcess::logExit(int32_t pid, int32_t exitCode) {
    if (m_log == nullptr || !m_log->isLoggable(Log::kInfo)) {
        return;
    }
    // This is the form finished() stores for a signal: 137 is logged as signal 9, 143 as signal
    // 15. A program that itself exits with such a code is logged the same way.
    if (exitCode >= 129 && exitCode <= 255) {
        m_log->logFormatted(Log::kInfo, "Process %d terminated, exitcode: %d (signal: %d)",
                            static_cast<int>(pid), static_cast<int>(exitCode),
                            static_cast<int>(exitCode - 128));
    } else {
        m_log->logFormatted(Log::kInfo, "Process %d terminated, exitcode: %d", static_cast<int>(pid),
                            static_cast<int>(exitCode));
    }
}

// The pid comes as an argument because the stored one is already cleared when the exit is logged.
void AprProcess::finished(int32_t pid, int exitCode, apr_exit_why_e why) {
    // A child ended by a signal reports the shell's form, 128 + the signal number.
    m_exitCode = APR_PROC_CHECK_SIGNALED(why) ? 128 + exitCode : exitCode;
    m_exitWhy = why;
    clearPid();
    logExit(pid, m_exitCode);
}

bool AprProcess::waitFor(int64_t timeoutMillis) {
    const int32_t pid = getPid();
    if (pid == 0) {
        return false;
    }
    const int64_t start = apr_time_as_msec(apr_time_now());
    // A time-out too long to add to the clock waits without end.
    const int64_t deadline = timeoutMillis > INT64_MAX - start ? INT64_MAX : start + timeoutMillis;
    // The clock is checked before the child, so a time-out of 0 or less returns false even if the
    // child has ended. The full pause can overrun the deadline: 250 ms polls at about 0, 100 and
    // 200 and returns at about 300.
    while (apr_time_as_msec(apr_time_now()) < deadline) {
        apr_proc_t child;
        std::memset(&child, 0, sizeof(child));
        child.pid = pid;
        int exitCode = 0;
        apr_exit_why_e why = APR_PROC_EXIT;
        // Any other result, an error included, counts as not ended and is polled again until the
        // deadline.
        if (apr_proc_wait(&child, &exitCode, &why, APR_NOWAIT) == APR_CHILD_DONE) {
            finished(pid, exitCode, why);
            return true;
        }
        apr_sleep(apr_time_from_msec(kWaitStepMillis));
    }
    return false;
}

int32_t AprProcess::wait() {
    const int32_t pid = getPid();
    if (pid == 0) {
        return -1;
    }
    apr_proc_t child;
    std::memset(&child, 0, sizeof(child));
    child.pid = pid;
    for (int32_t attempt = 1; attempt <= kWaitAttempts; ++attempt) {
        int exitCode = 0;
        apr_exit_why_e why = APR_PROC_EXIT;
        const apr_status_t status = apr_proc_wait(&child, &exitCode, &why, APR_WAIT);
        if (status == APR_CHILD_DONE) {
            finished(pid, exitCode, why);
            return m_exitCode;
        }
        if (m_log != nullptr && m_log->isLoggable(Log::kWarning)) {
            m_log->logFormatted(Log::kWarning, "Failed to wait for child process %d: %s",
                                static_cast<int>(pid), aprText(status, 256).c_str());
        }
        // Resumes the child if it is stopped, so that it can run on to its end before the next
        // attempt.
        apr_proc_kill(&child, SIGCONT);
        // No pause follows the last attempt: three failures sleep twice, about 200 ms in all.
        if (attempt < kWaitAttempts) {
            apr_sleep(apr_time_from_msec(kWaitStepMillis));
        }
    }
    // Giving up also forgets the child: a later wait() returns -1 and signal() does nothing. The
    // code returned is the one an earlier wait stored, or 0 if there was none.
    clearPid();
    return m_exitCode;
}

int32_t AprProcess::signal(int32_t number) {
    const int32_t pid = getPid();
    if (pid == 0) {
        return 0;
    }
    apr_proc_t child;
    std::memset(&child, 0, sizeof(child));
    child.pid = pid;
    m_status = apr_proc_kill(&child, number);
    // The caller gets 0 for a vanished child, while getStatus() still gives ESRCH. The pid is not
    // cleared here.
    if (m_status == ESRCH) {
        if (m_log != nullptr && m_log->isLoggable(Log::kInfo)) {
            m_log->logFormatted(Log::kInfo,
                                "Signal %d sent to process %d; it seems that it does not exist anymore",
                                static_cast<int>(number), static_cast<int>(pid));
        }
        return 0;
    }
    if (m_status != APR_SUCCESS) {
        if (m_log != nullptr && m_log->isLoggable(Log::kWarning)) {
            m_log->logFormatted(Log::kWarning, "Failed to send signal %d to child process: %d. %s",
                                static_cast<int>(number), static_cast<int>(pid),
                                aprText(m_status, 256).c_str());
        }
    } else if (m_log != nullptr && m_log->isLoggable(Log::kInfo)) {
        m_log->logFormatted(Log::kInfo, "Signal %d sent to process %d", static_cast<int>(number),
                            static_cast<int>(pid));
    }
    return m_status;
}

}  // namespace util
