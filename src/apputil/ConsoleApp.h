#pragma once

#include <apr_pools.h>

#include <cstdarg>

#include <cstdint>
#include <memory>

#include "apputil/AppConfig.h"
#include "apputil/CommandLine.h"
#include "util/AprPool.h"
#include "util/Log.h"
#include "util/String.h"

namespace apputil {

// The frame of a console program: one per process, owning the application's APR pool, the frame log, the
// paths of the running executable, its command line and configuration values, the start-up flags and the
// process exit status. The launcher constructs it without command-line processing (its own option handling
// lives in its service host) and uses the executable's path, the display name, the help and quiet flags and
// the exit status; other programs call processCommandLine from their start-up.
class ConsoleApp {
public:
    static constexpr int32_t kDefaultLogLevel = 4;
    static constexpr int kPathBufferSize = 8192;
    static constexpr int kLogLineSize = 4096;
    static constexpr int64_t kLogFileSize = 10485760;
    static constexpr const char* kLauncherComponent = "Native Launcher";
    static constexpr const char* kBuildDate = "2018.10.04";
    static constexpr const char* kCopyrightNotice = "Copyright (c) 2008-2018";
    static constexpr const char* kMakerName = "all rights reserved";

    // Starts APR and creates the application pool (std::bad_alloc when that fails) and the frame log
    // (console threshold info, source "native"); title null gives "". The frame becomes the current one.
    // With arguments, the application path is the "outerlauncher" option when given, else the resolved
    // executable, and the application name its file name less ".exe".
    explicit ConsoleApp(const char* title, int count = 0, const char* const* vector = nullptr);
    // Clears the current frame (when it is this one), deletes the frame log, destroys the pool and ends APR.
    virtual ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    // The program's body; its result is the program's to use.
    virtual int32_t run() = 0;

    // The frame's start-up: help, version and quiet flags, banner, command line, log level, configuration
    // file and log file paths. False when the program should stop (help or version shown, or an error, the
    // exit status tells which). Once done, later calls only re-apply a "loglevel" option. An argument that
    // is blank throws util::OutOfRangeException.
    virtual bool processCommandLine(int count, const char* const* vector);
    // Parses the arguments into the frame's command line and reports its warning.
    bool parseCommandLine(int count, const char* const* vector);
    // A level number 0..8 or a level name ("finest" .. "none"); anything else fails, sets help and
    // returns false.
    bool setLogLevel(const char* text);
    // The level of the "loglevel" or "l" option, else of the configuration's "loglevel"; none is success.
    bool applyLogLevel();
    // Opens the frame's log file with its header, once and only when a log file path is set.
    void openFileLog(const char* component);
    // Formats into the pool, opens the file log and logs at severe (fail) or warning (warn) level.
    const char* fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs when the level passes a threshold of the frame log (text cut at kLogLineSize - 1 bytes).
    void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    const char* getBanner();
    const char* getCopyright();
    const util::String& getUsage();
    // Stores the setting name into the configuration from the command line, or re-types an existing one,
    // or stores the default; returns 1 (the configuration's result).
    int setDefaultValue(const char* name, int32_t type, const char* defaultValue, char prefix, char separator);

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
    const util::String& getApplicationName() const { return m_applicationName; }
    const util::String& getLogName() const { return m_logName; }
    const util::String& getConfigurationFilePath() const { return m_configurationFilePath; }
    const util::String& getLogFilePath() const { return m_logFilePath; }
    int32_t getLogLevel() const { return m_logLevel; }
    bool isInitialized() const { return m_initialized; }
    bool isVersionOnly() const { return m_versionOnly; }
    bool isHiddenHelp() const { return m_hiddenHelp; }
    CommandLine& getCommandLine() { return m_commandLine; }
    AppConfig& getConfig() { return m_config; }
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

    const char* formatIntoPool(int32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    void deriveApplicationName();

    AprUser m_apr;
    std::unique_ptr<util::AprPool> m_pool;
    bool m_initialized;
    util::String m_title;
    util::String m_applicationPath;
    util::String m_applicationDirectory;
    util::String m_applicationName;
    util::String m_logName;
    util::String m_configurationFilePath;
    util::String m_logFilePath;
    int32_t m_logLevel;
    bool m_fileLogOpened;
    CommandLine m_commandLine;
    AppConfig m_config;
    int32_t m_exitStatus;
    const char* m_banner;
    const char* m_copyright;
    bool m_quiet;
    bool m_versionOnly;
    bool m_help;
    bool m_hiddenHelp;
    // Last: deleted first, while the pool it lives in still exists.
    std::unique_ptr<util::Log> m_log;
};

}  // namespace apputil
