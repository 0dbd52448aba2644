#include "apputil/ConsoleApp.h"

#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "apputil/DirTool.h"
#include "util/Exceptions.h"
#include "util/ArrayList.h"
#include "util/Log.h"
#include "util/Platform.h"
#include "util/Version.h"

namespace apputil {

namespace {

ConsoleApp* g_currentFrame = nullptr;

util::String currentDirectory() {
    char buffer[ConsoleApp::kPathBufferSize];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        return util::String();
    }
    return util::String(buffer);
}

// An empty text stays empty: when the current directory cannot be read, "bin/tool" stays relative
// and does not become "/bin/tool".
util::String withTrailingSlash(const util::String& text) {
    if (!text.isEmpty() && !text.endsWith("/")) {
        return text + "/";
    }
    return text;
}

}  // namespace

ConsoleApp::AprUser::AprUser() : m_started(util::initializeApr() == APR_SUCCESS) {
    if (!m_started) {
        throw std::bad_alloc();
    }
}

ConsoleApp::AprUser::~AprUser() {
    if (m_started) {
        util::terminateApr();
    }
}

ConsoleApp::ConsoleApp(const char* title, int count, const char* const* vector)
    : m_pool(new util::AprPool(static_cast<apr_pool_t*>(nullptr), "ConsoleApp_pool")),
      m_initialized(false),
      m_title(title != nullptr ? title : ""),
      m_logLevel(kDefaultLogLevel),
      m_fileLogOpened(false),
      m_config(nullptr),
      m_exitStatus(0),
      m_banner(nullptr),
      m_copyright(nullptr),
      m_quiet(false),
      m_versionOnly(false),
      m_help(false),
      m_hiddenHelp(false) {
    // This pass uses a command line of its own, only to find "outerlauncher"; m_commandLine stays
    // empty until parseCommandLine(). Without arguments the paths and the name stay empty, and
    // processCommandLine() fills them from its own first argument.
    if (count >= 1 && vector != nullptr) {
        CommandLine arguments;
        try {
            arguments.parse(count, vector);
        } catch (const util::OutOfRangeException&) {
            // A blank argument ends the scan; the options before it still count.
        }
        const ConfValue* outer = arguments.getValue("outerlauncher");
        if (outer != nullptr) {
            m_applicationPath = outer->getValue();
            getParentDirectory(m_applicationPath, m_applicationDirectory);
        } else {
            resolveApplicationPath(vector[0]);
        }
        deriveApplicationName();
    }
    m_log.reset(new util::Log(m_pool->get()));
    m_log->init();
    m_log->setConsoleLevel(m_logLevel);
    m_log->setSource(util::Log::kSourceNative);
    m_config.setLog(m_log.get());
    g_currentFrame = this;
}

ConsoleApp::~ConsoleApp() {
    // A frame constructed later may have taken over the pointer, and the end of an older one must
    // not clear it.
    if (g_currentFrame == this) {
        g_currentFrame = nullptr;
    }
    // m_config is a member and outlives this body, so it lets go of the log before the log is
    // deleted.
    m_config.setLog(nullptr);
    m_log.reset();
}

ConsoleApp* ConsoleApp::getInstance() {
    return g_currentFrame;
}

util::Log* ConsoleApp::getLog() {
    return g_currentFrame != nullptr ? g_currentFrame->m_log.get() : nullptr;
}

const char* ConsoleApp::getVersion() {
    return util::getVersionString();
}

bool ConsoleApp::resolveApplicationPath(const char* firstArgument) {
    findExecutable(firstArgument, m_applicationPath);
    getParentDirectory(m_applicationPath, m_applicationDirectory);
    return DirTool::exists(m_applicationPath.c_str());
}

bool ConsoleApp::isRegularFile(const char* path) {
    struct stat info;
    // stat() follows links, so a link to a regular file counts. The type field is compared as a
    // whole, since other types, such as sockets, share the S_IFREG bit.
    return path != nullptr && ::stat(path, &info) == 0 && (info.st_mode & S_IFMT) == S_IFREG;
}

bool ConsoleApp::isNumber(const char* text) {
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return true;
}

void ConsoleApp::getParentDirectory(const util::String& path, util::String& directory) {
    const int slash = path.lastIndexOf('/');
    if (slash > 0) {
        directory = path.substring(0, slash);
        return;
    }
    if (directory.isEmpty()) {
        directory = ".";
    }
    directory.append('/');
}

bool ConsoleApp::findExecutable(const char* firstArgument, util::String& path, const char* selfLink) {
    char buffer[kPathBufferSize];
    // readlink() adds no terminator, so one byte of the buffer is kept for it. A readable link
    // settles the result, and firstArgument is then not looked at.
    const ssize_t length = selfLink != nullptr ? ::readlink(selfLink, buffer, sizeof buffer - 1) : -1;
    if (length > 0) {
        buffer[length] = '\0';
        path = buffer;
        return isRegularFile(path.c_str());
    }
    const util::String argument(firstArgument);
    if (argument.startsWith("/") || (argument.length() > 2 && argument.charAt(1) == ':')) {
        path = argument;
        return isRegularFile(path.c_str());
    }
    if (argument.indexOf('/') >= 0) {
        util::String relative = argument;
        // With "/opt" as current directory, "./tool" becomes "/opt/tool". A name such as
        // "./../tool" keeps its start and becomes "/opt/./../tool".
        if (relative.length() > 2 && relative.startsWith("./") && relative.charAt(2) != '.' &&
            relative.charAt(2) != '/') {
            relative = relative.substring(2);
        }
        path = withTrailingSlash(currentDirectory()) + relative;
        return isRegularFile(path.c_str());
    }
    const char* variable = std::getenv("PATH");
    if (variable != nullptr) {
        util::String list(variable);
        util::ArrayList<util::String> entries;
        list.split(':', false, entries);
        for (const util::String& entry : entries) {
            const util::String folder =
                entry.equals(".") || entry.equals("./") || entry.isEmpty() ? currentDirectory() : entry;
            const util::String candidate = withTrailingSlash(folder) + argument;
            if (isRegularFile(candidate.c_str())) {
                path = candidate;
                return true;
            }
        }
    }
    path = argument;
    return isRegularFile(path.c_str());
}

void ConsoleApp::deriveApplicationName() {
    m_applicationName = m_applicationPath.substring(m_applicationPath.lastIndexOf('/') + 1);
    if (m_applicationName.endsWith(".exe") || m_applicationName.endsWith(".EXE")) {
        m_applicationName = m_applicationName.substring(0, m_applicationName.length() - 4);
    }
}

bool ConsoleApp::processCommandLine(int count, const char* const* vector) {
    if (vector == nullptr) {
        count = 0;
    }
    // After a completed start-up the new arguments are parsed apart, so their other options do not
    // reach m_commandLine. The level is copied there because applyLogLevel() reads it from
    // m_commandLine.
    if (m_initialized) {
        CommandLine arguments;
        arguments.parse(count, vector);
        const ConfValue* level = arguments.getValue("loglevel");
        if (level != nullptr) {
            m_commandLine.addValue(*level);
            applyLogLevel();
        }
        return true;
    }
    m_quiet = false;
    m_versionOnly = false;
    m_help = false;
    m_hiddenHelp = false;
    if (m_applicationName.isEmpty() && count >= 1) {
        resolveApplicationPath(vector[0]);
        deriveApplicationName();
    }
    // The flags are read from the raw elements before m_commandLine is parsed: help and version
    // then work even with a blank argument that would make parse() throw, and quiet mutes the
    // console before the duplicate warning of parseCommandLine() can appear.
    for (int i = 0; i < count; ++i) {
        const char* argument = vector[i] != nullptr ? vector[i] : "";
        if (std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "/?") == 0 ||
            std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            m_help = true;
        } else if (std::strcmp(argument, "---?") == 0) {
            m_help = true;
            m_hiddenHelp = true;
        } else if (std::strcmp(argument, "-v") == 0) {
            m_versionOnly = true;
        } else if (std::strcmp(argument, "-q") == 0 || std::strcmp(argument, "--launcher.suppressErrors") == 0) {
            m_quiet = true;
        }
    }
    // Leaves with the exit status unchanged and m_initialized still false, so a later call runs
    // the whole start-up again.
    if (m_help || m_versionOnly) {
        std::fputs(getBanner(), stdout);
        std::fflush(stdout);
        return false;
    }
    if (m_quiet) {
        m_log->setConsoleLevel(util::Log::kNone);
    } else {
        std::fputs(getBanner(), stdout);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    parseCommandLine(count, vector);
    if (!applyLogLevel()) {
        m_exitStatus = 1;
        return false;
    }
    try {
        // For the program "/opt/a/tool", no "ini" option gives "/opt/a/tool.ini" and "my.ini"
        // gives "/opt/a/my.ini"; an absolute path is taken as it is. "ignore" is kept as a word
        // for AppConfig::readFromFile(), which reads nothing for it. A value of one or two
        // characters falls back to the default, so charAt(1) is in range.
        const ConfValue* ini = m_commandLine.getValue("ini");
        const util::String iniValue = ini != nullptr ? ini->getValue() : util::String();
        if (iniValue.equals("ignore")) {
            m_configurationFilePath = iniValue;
        } else if (iniValue.length() > 2) {
            if (iniValue.charAt(0) == '/' || iniValue.charAt(0) == '\\' || iniValue.charAt(1) == ':') {
                m_configurationFilePath = iniValue;
            } else {
                m_configurationFilePath = m_applicationDirectory + "/" + iniValue;
            }
        } else {
            util::String base = m_applicationPath;
            if (base.endsWith(".exe") || base.endsWith(".EXE")) {
                base = base.substring(0, base.length() - 4);
            }
            m_configurationFilePath = base + ".ini";
        }
        // Built from the first argument as typed, not from the resolved path.
        // "/usr/bin/qvTool.exe" becomes "qvtool.exe", "tool.exe" and then "tool"; with "/opt/a" as
        // application directory the log file is "/opt/a/log/tool/Tool.log". Lower case comes first
        // so that both cuts match in any spelling.
        util::String shortName(count >= 1 && vector[0] != nullptr ? vector[0] : "");
        shortName = shortName.substring(shortName.lastIndexOf('/') + 1);
        shortName.toLowerCase();
        if (shortName.startsWith("qv")) {
            shortName = shortName.substring(2);
        }
        if (shortName.endsWith(".exe")) {
            shortName = shortName.substring(0, shortName.length() - 4);
        }
        // Nothing is left when there is no first argument, when it ends in a slash or when it is
        // just "qv"; the handler below then reports the error and sets exit status 1.
        if (shortName.isEmpty()) {
            throw util::OutOfRangeException();
        }
        util::String first(shortName.substring(0, 1));
        first.toUpperCase();
        m_logName = first + shortName.substring(1);
        util::String path;
        path.format("%s%c%s%c%s%c", m_applicationDirectory.c_str(), '/', "log", '/', shortName.c_str(), '/');
        m_logFilePath = path + m_logName + ".log";
        m_initialized = true;
        return true;
    } catch (const util::OutOfRangeException& e) {
        fail("Error during initialization phase: %s. Application: %s. Configuration: %s", e.what(),
             m_applicationPath.c_str(), m_configurationFilePath.c_str());
        m_exitStatus = 1;
        return false;
    }
}

bool ConsoleApp::parseCommandLine(int count, const char* const* vector) {
    const bool parsed = m_commandLine.parse(count, vector);
    if (!m_commandLine.getWarning().isEmpty()) {
        warn("%s", m_commandLine.getWarning().c_str());
    }
    return parsed;
}

bool ConsoleApp::setLogLevel(const char* text) {
    // The position in the table is the level, so the order is fixed: "finest" is 0, "info" is 4
    // and "none" is 8. Names match only in lower case.
    static const char* const kNames[] = {"finest", "finer", "fine",   "config", "info",
                                         "warning", "severe", "debug", "none"};
    int32_t level = -1;
    if (text != nullptr && *text != '\0' && isNumber(text)) {
        // At most 8: longer digit runs cannot be a level and are not converted.
        if (std::strlen(text) <= 9) {
            const long value = std::strtol(text, nullptr, 10);
            level = value <= util::Log::kNone ? static_cast<int32_t>(value) : -1;
        }
    } else if (text != nullptr) {
        for (int32_t i = 0; i < static_cast<int32_t>(sizeof kNames / sizeof kNames[0]); ++i) {
            if (std::strcmp(text, kNames[i]) == 0) {
                level = i;
                break;
            }
        }
    }
    if (level < 0) {
        fail("Invalid loglevel specified: %s", text != nullptr ? text : "");
        m_help = true;
        return false;
    }
    m_logLevel = level;
    if (!m_quiet) {
        m_log->setConsoleLevel(level);
    }
    m_log->setFileLevel(level);
    log(4, "Log level set %s(%d)", text, level);
    return true;
}

bool ConsoleApp::applyLogLevel() {
    // The first source that has the setting decides, even with an empty value: a bare "-loglevel"
    // leaves the level as it is, and "l" is not asked.
    const ConfValue* value = m_commandLine.getValue("loglevel");
    if (value == nullptr) {
        value = m_commandLine.getValue("l");
    }
    if (value == nullptr) {
        value = m_config.getValue("loglevel");
    }
    if (value == nullptr || value->getValue().isEmpty()) {
        return true;
    }
    const util::String text = value->getValue();
    log(4, "Setting log level %s ...", text.c_str());
    return setLogLevel(text.c_str());
}

void ConsoleApp::openFileLog(const char* component) {
    // An empty path returns before the mark is set, so messages logged before processCommandLine()
    // has built the path do not use up the one opening.
    if (m_fileLogOpened || m_logFilePath.isEmpty()) {
        return;
    }
    // Marked before the attempt: a file that cannot be opened is not tried again.
    m_fileLogOpened = true;
    util::String dashes;
    dashes.fill('-', 77);
    bool open = false;
    // The console is muted while the header is written, and the file takes info level so that the
    // header appears even under a stricter m_logLevel. Both get their lasting levels at the end.
    m_log->setConsoleLevel(util::Log::kNone);
    if (m_log->setFile(false, m_logFilePath, kLogFileSize, true, true) == 0) {
        m_log->setFileLevel(util::Log::kInfo);
        m_log->log(util::Log::kInfo, dashes);
        open = m_log->isFileOpen();
    }
    if (!open) {
        m_log->setFileLevel(util::Log::kNone);
        m_log->log(util::Log::kWarning, "File logging disabled");
    }
    m_log->logFormatted(util::Log::kInfo, " %s, %s", m_title.c_str(), getCopyright());
    m_log->log(util::Log::kInfo, dashes);
    m_log->logFormatted(util::Log::kInfo, "%s version: %s - built %s", component != nullptr ? component : "",
                        getVersion(), kBuildDate);
    if (!m_quiet) {
        m_log->setConsoleLevel(m_logLevel);
    }
    m_log->setFileLevel(open ? m_logLevel : util::Log::kNone);
}

const char* ConsoleApp::formatIntoPool(int32_t level, const char* format, va_list args) {
    util::String text;
    text.vformat(format, args);
    // The pool copy keeps the returned text valid for the life of the frame; every call adds to
    // the pool, and nothing is given back before it ends.
    const char* pooled = apr_pstrdup(m_pool->get(), text.c_str());
    openFileLog(kLauncherComponent);
    m_log->log(level, pooled);
    return pooled;
}

const char* ConsoleApp::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = formatIntoPool(util::Log::kSevere, format, args);
    va_end(args);
    return text;
}

const char* ConsoleApp::warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = formatIntoPool(util::Log::kWarning, format, args);
    va_end(args);
    return text;
}

void ConsoleApp::log(int32_t level, const char* format, ...) {
    // A message that no threshold lets through neither opens the file nor costs any formatting.
    // Unlike formatIntoPool(), this uses a stack buffer, so frequent messages do not grow the
    // pool.
    if (!m_log->isLoggable(level)) {
        return;
    }
    openFileLog(kLauncherComponent);
    char buffer[kLogLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    m_log->log(level, buffer);
}

const char* ConsoleApp::getCopyright() {
    if (m_copyright == nullptr) {
        util::String text;
        text.format("%s, %s", kCopyrightNotice, kMakerName);
        m_copyright = apr_pstrdup(m_pool->get(), text.c_str());
    }
    return m_copyright;
}

const char* ConsoleApp::getBanner() {
    // Built once: a setTitle() after the first call does not change the banner.
    if (m_banner == nullptr) {
        util::String text;
        text.format("%s\nVersion: %s - built %s\n%s\n", m_title.c_str(), getVersion(), kBuildDate,
                    getCopyright());
        m_banner = apr_pstrdup(m_pool->get(), text.c_str());
    }
    return m_banner;
}

const util::String& ConsoleApp::getUsage() {
    return m_commandLine.getUsage(m_hiddenHelp);
}

// The command line wins over the configuration, and that over the default: with 1, 2 and 3 from
// these sources the result is 1, without the option 2, and with neither 3. If the default is null
// as well, nothing is stored.
int ConsoleApp::setDefaultValue(const char* name, int32_t type, const char* defaultValue, char prefix,
                                char separator) {
    const util::String key(name != nullptr ? name : "");
    ConfValue* given = m_commandLine.getValue(key);
    if (given != nullptr) {
        given->setType(type);
        return m_config.setValue(ConfValue(key, given->getValue(), type, prefix, separator), false);
    }
    ConfValue* configured = m_config.getValue(key);
    if (configured != nullptr) {
        configured->setType(type, prefix, separator);
        return 1;
    }
    if (defaultValue != nullptr) {
        return m_config.setValue(ConfValue(key, defaultValue, type, prefix, separator), false);
    }
    return 1;
}

}  // namespace apputil
