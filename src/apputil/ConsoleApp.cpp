#include "apputil/ConsoleApp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "apputil/DirTool.h"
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

ConsoleApp::ConsoleApp(const char* title)
    : m_pool(new util::AprPool(static_cast<apr_pool_t*>(nullptr), "ConsoleApp_pool")),
      m_log(new util::Log(m_pool->get())),
      m_title(title != nullptr ? title : ""),
      m_logLevel(kDefaultLogLevel),
      m_exitStatus(0),
      m_quiet(false),
      m_help(false) {
    g_currentFrame = this;
    m_log->init();
    m_log->setConsoleLevel(m_logLevel);
    m_log->setSource(util::Log::kSourceNative);
}

ConsoleApp::~ConsoleApp() {
    if (g_currentFrame == this) {
        g_currentFrame = nullptr;
    }
    m_log.reset();
    m_pool.reset();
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

}  // namespace apputil
