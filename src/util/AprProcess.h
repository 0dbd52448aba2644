#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>

#include <cstdint>

#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/String.h"

namespace util {

class Log;

// Starts one child program and later waits for it or signals it, writing what happens to a log. The pid is
// the only state shared between threads (one thread may wait while another signals); it is read and written
// under "SyncPidMutex", which process creation also holds.
class AprProcess {
public:
    // Status of a failed start of a missing program.
    static constexpr int32_t kNotFound = 20014;
    // Poll step of waitFor and pause between failed waits, in milliseconds.
    static constexpr int64_t kWaitStepMillis = 100;
    static constexpr int32_t kWaitAttempts = 3;

    // log may be null (nothing is logged); the process pool is a child of parent.
    AprProcess(Log* log, apr_pool_t* parent);
    virtual ~AprProcess();
    AprProcess(const AprProcess&) = delete;
    AprProcess& operator=(const AprProcess&) = delete;

    // Pipe settings for the child's standard input, output and error (APR_NO_PIPE, APR_FULL_BLOCK, ...);
    // all APR_NO_PIPE by default. Used by the next create.
    void setPipes(int32_t in, int32_t out, int32_t err);
    // Sets the child's working directory; returns the APR status.
    int32_t setWorkingDirectory(const char* path);
    // The working directory set, or "".
    String getWorkingDirectory() const { return m_workingDirectory; }

    // Starts path directly (no shell) with the argument vector (null-terminated; null gives just the path)
    // and inheriting the environment (env is unused). Returns 0 or the status of the failure, whose
    // description getErrorMessage and getErrorDetail give: a missing program gives 20014 with the detail
    // "Executable not found".
    int32_t create(const char* path, const char* const* args, const char* const* env = nullptr);

    // The child's pid, 0 when there is none.
    int32_t getPid() const;
    void setPid(int32_t pid);
    void clearPid();

    // Polls the child every 100 ms until it ended (true) or timeoutMillis passed (false: it still runs, or
    // there is no child). A time-out of 0 returns at once.
    bool waitFor(int64_t timeoutMillis);
    // Blocks until the child ended and returns its exit code (128 + the signal number for a child ended by a
    // signal); -1 without a child. Three failed waits give up and return the last exit code stored.
    int32_t wait();
    // Sends a signal to the child; 0 without a child or when it no longer exists, else the APR status.
    int32_t signal(int32_t number);

    // The child's pipes (null unless configured with setPipes) and their closing.
    apr_file_t* getStdin() const { return m_process.in; }
    apr_file_t* getStdout() const { return m_process.out; }
    apr_file_t* getStderr() const { return m_process.err; }
    void closeStdin();
    void closeStdout();
    void closeStderr();

    int32_t getStatus() const { return m_status; }
    const String& getProgram() const { return m_program; }
    int32_t getExitCode() const { return m_exitCode; }
    // APR_PROC_EXIT, APR_PROC_SIGNAL or APR_PROC_SIGNAL_CORE of the last wait.
    int32_t getExitWhy() const { return m_exitWhy; }
    const String& getErrorMessage() const { return m_errorMessage; }
    const String& getErrorDetail() const { return m_errorDetail; }

private:
    int32_t fail(int32_t status, const char* message, const char* detail = nullptr);
    int32_t prepareAttributes();
    // Stores the outcome of a finished wait, clears the pid and logs the exit.
    void finished(int32_t pid, int exitCode, apr_exit_why_e why);
    void logExit(int32_t pid, int32_t exitCode);
    static void closePipe(apr_file_t*& file);

    AprPool m_pool;
    Log* m_log;
    String m_program;
    apr_procattr_t* m_attributes;
    apr_proc_t m_process;
    int32_t m_status;
    // Status of creating the attributes; later failures set m_status only, so they do not stop the next
    // start.
    int32_t m_attributesStatus;
    mutable Mutex m_pidMutex;
    int32_t m_exitCode;
    int32_t m_exitWhy;
    String m_workingDirectory;
    String m_errorMessage;
    String m_errorDetail;
    int32_t m_pipeIn;
    int32_t m_pipeOut;
    int32_t m_pipeErr;
};

}  // namespace util
