#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/Log.h"
#include "util/String.h"

namespace apputil {

// The frame of a console program: one per process, owning the application's APR pool, the frame log, the
// paths of the running executable, the start-up flags and the process exit status. The launcher constructs
// it without command-line processing (its own option handling lives in its service host) and uses the
// executable's path, the display name, the help and quiet flags and the exit status.
class ConsoleApp {
public:
    static constexpr int32_t kDefaultLogLevel = 4;
    static constexpr int kPathBufferSize = 8192;

    // Starts APR and creates the application pool (std::bad_alloc when that fails) and the frame log
    // (console threshold info, source "native"); title null gives "". The frame becomes the current one.
    explicit ConsoleApp(const char* title);
    // Clears the current frame (when it is this one), deletes the frame log, destroys the pool and ends APR.
    virtual ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    // The program's body; its result is the program's to use.
    virtual int32_t run() = 0;

    // Application path = findExecutable of the argument, application directory = its parent directory;
    // true when the path exists.
    bool resolveApplicationPath(const char* firstArgument);

    // The running executable: the link selfLink (default /proc/self/exe) when it can be read; else the
    // argument when absolute; else, when it holds a '/', the argument resolved against the current
    // directory; else the first PATH entry holding it as a regular file (else the argument itself). True when
    // the result is a regular file.
    static bool findExecutable(const char* firstArgument, util::String& path,
                               const char* selfLink = "/proc/self/exe");
    // The text before the last '/' at a position above 0; without one, directory becomes "./" when it was
    // empty, else gets a '/' appended.
    static void getParentDirectory(const util::String& path, util::String& directory);
    // stat succeeds and the mode has the regular-file bit.
    static bool isRegularFile(const char* path);
    // Every character a decimal digit (an empty text counts).
    static bool isNumber(const char* text);
    static const char* getVersion();
    // The current frame (the one constructed last, until it goes) and its log; null when none.
    static ConsoleApp* getInstance();
    static util::Log* getLog();

    const util::String& getTitle() const { return m_title; }
    void setTitle(const util::String& title) { m_title = title; }
    const util::String& getApplicationPath() const { return m_applicationPath; }
    const util::String& getApplicationDirectory() const { return m_applicationDirectory; }
    int32_t getExitStatus() const { return m_exitStatus; }
    void setExitStatus(int32_t status) { m_exitStatus = status; }
    bool isQuiet() const { return m_quiet; }
    void setQuiet(bool quiet) { m_quiet = quiet; }
    bool isHelp() const { return m_help; }
    void setHelp(bool help) { m_help = help; }
    apr_pool_t* getPool() const { return m_pool->get(); }

private:
    // Starts APR before the pool exists and ends it after the pool went.
    struct AprUser {
        AprUser();
        ~AprUser();
        bool m_started;
    };

    AprUser m_apr;
    std::unique_ptr<util::AprPool> m_pool;
    std::unique_ptr<util::Log> m_log;
    util::String m_title;
    util::String m_applicationPath;
    util::String m_applicationDirectory;
    int32_t m_logLevel;
    int32_t m_exitStatus;
    bool m_quiet;
    bool m_help;
};

}  // namespace apputil
