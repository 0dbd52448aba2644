/*
 * Turns key=value settings text into a tree of nodes and reads typed values back from it. Loading
 * checks the size, reads the whole file into memory and passes the text to the parser, which cuts
 * it into lines and looks each key up in a table of registered directives. Accepted lines become
 * children of the root or of the section opened last. Directives must therefore be registered
 * before the text is parsed. The typed readers answer a null node with the default, so a missing
 * directive needs no test by the caller.
 */
#include "agent/ConfigFile.h"

#include <apr_file_info.h>
#include <apr_file_io.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "agent/OptionConversions.h"
#include "agent/SecretMask.h"
#include "util/AprException.h"
#include "util/AprFile.h"
#include "util/Log.h"

namespace agent {

namespace config {

// The text goes into a fixed buffer, cut at 511 characters and terminated, so creating and copying
// the exception takes nothing from the heap. Null becomes an empty text.
ConfigException::ConfigException(const char* text) noexcept {
    std::snprintf(m_text, sizeof m_text, "%s", text == nullptr ? "" : text);
}

ConfigException ConfigException::formatted(const char* format, ...) noexcept {
    ConfigException exception("");
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(exception.m_text, sizeof exception.m_text, format, args) < 0) {
        std::snprintf(exception.m_text, sizeof exception.m_text, "%s", format);
    }
    va_end(args);
    return exception;
}

ConfigException::ConfigException(const ConfigException& other) noexcept : std::exception(other) {
    std::memcpy(m_text, other.m_text, sizeof m_text);
}

ConfigException& ConfigException::operator=(const ConfigException& other) noexcept {
    if (this != &other) {
        std::memcpy(m_text, other.m_text, sizeof m_text);
    }
    return *this;
}

ConfigNode::~ConfigNode() {
    clear();
}

// Appends at the tail through m_lastChild, so siblings keep the order of the file. findDirective
// depends on that order, since it returns the first match.
ConfigNode* ConfigNode::addChild(const util::String& key, const util::String& value) {
    ConfigNode* child = new ConfigNode(key, value, this);
    if (m_lastChild == nullptr) {
        m_firstChild = child;
    } else {
        m_lastChild->m_nextSibling = child;
    }
    m_lastChild = child;
    return child;
}

void ConfigNode::clear() {
    // Without recursion, so that deeply nested sections cannot exhaust the stack: the children of a node
    // move into the chain of its siblings before the node itself is deleted.
    ConfigNode* node = m_firstChild;
    m_firstChild = nullptr;
    m_lastChild = nullptr;
    while (node != nullptr) {
        ConfigNode* next = node->m_nextSibling;
        if (node->m_firstChild != nullptr) {
            // Splices the children in front of the remaining siblings: for A with children A1 and
            // A2 and sibling B, A2 now points to B and the walk goes on with A1, A2, B.
            node->m_lastChild->m_nextSibling = next;
            next = node->m_firstChild;
            // The node must look childless before the delete, because its destructor calls clear()
            // too and would delete the children that the chain still needs.
            node->m_firstChild = nullptr;
            node->m_lastChild = nullptr;
        }
        delete node;
        node = next;
    }
}

}  // namespace config

namespace {

const char* const kDirectives[] = {"name",        "server",          "collector",       "debugbootstrap",
                                   "nobootstrap", "storage",         "logfilesize",     "loglevel",
                                   "logfilepath", "consoleloglevel", "overridehostname"};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

ConfigFile::ConfigFile()
    : m_root(util::String(), util::String(), nullptr),
      m_pool(nullptr, "ConfigFile_pool"),
      m_warnUnknown(true),
      m_directives(m_pool.get(), "ConfigFile_directivesPool", true) {
    for (const char* name : kDirectives) {
        // These three are not top-level and go into the section that is open at their line.
        // Nothing registered here opens one, so until a caller registers an opening directive, the
        // nodes hang directly under the root.
        const bool section = std::strcmp(name, "name") == 0 || std::strcmp(name, "server") == 0 ||
                             std::strcmp(name, "collector") == 0;
        registerDirective(name, !section, false);
    }
}

ConfigFile::~ConfigFile() {
    m_root.clear();
}

void ConfigFile::registerDirective(const util::String& name, bool topLevel, bool opensSection) {
    config::KnownDirective directive;
    directive.m_name = name;
    directive.m_name.toLowerCase();
    directive.m_topLevel = topLevel;
    directive.m_opensSection = opensSection;
    m_directives.put(directive.m_name, directive);
}

bool ConfigFile::isKnownDirective(const util::String& name) const {
    util::String key(name);
    key.toLowerCase();
    return m_directives.containsKey(key);
}

void ConfigFile::warning(util::Log* log, const char* format, ...) const {
    if (log == nullptr || !log->isLoggable(util::Log::kWarning)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kWarning, format, args);
    va_end(args);
}

void ConfigFile::load(const util::String& path, util::Log* log) {
    // Cleared first, so that a throw further down leaves an empty tree rather than the previous
    // settings.
    m_root.clear();
    util::AprPool pool(m_pool, "ConfigFile_loadPool");
    util::AprFile file;
    util::checkAprStatus("Unable to open file: %s",
                         file.openRegular(path.c_str(), 0, pool));
    apr_finfo_t info;
    std::memset(&info, 0, sizeof info);
    util::checkAprStatus("Unable to get file information: %s",
                         apr_file_info_get(&info, APR_FINFO_SIZE, file.get()));
    const long long size = static_cast<long long>(info.size);
    if (size < 0 || size > kMaxFileSize) {
        throw config::ConfigException::formatted(
            "Invalid file size of file %s: %lld. Allowed maximum size: %d", path.c_str(), size,
            static_cast<int>(kMaxFileSize));
    }
    // An empty file is valid and leaves an empty tree; reading it would report end of file, which
    // counts as a short read below.
    if (size == 0) {
        return;
    }
    util::String content;
    content.setLength(static_cast<int>(size));
    apr_size_t read = static_cast<apr_size_t>(size);
    const apr_status_t status = apr_file_read(file.get(), content.getBuffer(), &read);
    if (status != APR_SUCCESS && status != APR_EOF) {
        throw util::AprException::withFormat("Unable to read file contents: %s", status);
    }
    // One read has to deliver the whole file: a file that shrank after its size was taken ends
    // here, not as half-parsed settings.
    if (status == APR_EOF || read < static_cast<apr_size_t>(size)) {
        throw config::ConfigException::formatted("Could not read %d bytes from file %s: Only %d bytes read",
                                                 static_cast<int>(size), path.c_str(),
                                                 status == APR_EOF ? 0 : static_cast<int>(read));
    }
    file.close();
    parse(content.c_str(), size, path, log);
}

// Adds to the tree without clearing it, unlike load, and starts each call with the root as the
// open section.
void ConfigFile::parse(const char* text, int64_t length, const util::String& path, util::Log* log) {
    if (text == nullptr || length <= 0) {
        return;
    }
    if (length > kMaxFileSize) {
        throw config::ConfigException::formatted(
            "Invalid file size of file %s: %lld. Allowed maximum size: %d", path.c_str(),
            static_cast<long long>(length), static_cast<int>(kMaxFileSize));
    }
    config::ConfigNode* section = &m_root;
    int lineNumber = 1;
    int64_t start = 0;
    // Runs one step past the last byte, so a final line without a line break is handled as well:
    // for "a=1" the pass with i = 3 cuts out bytes 0 to 2. Testing end first keeps text[length]
    // from being read.
    for (int64_t i = 0; i <= length; ++i) {
        const bool end = i == length;
        if (!end && text[i] != '\n' && text[i] != '\r') {
            continue;
        }
        // In a CR LF pair the CR ends the line and the LF then finds i equal to start, so the pair
        // does not produce an extra empty line.
        if (i > start) {
            util::String line(text + start, static_cast<int>(i - start));
            line.trim();
            if (!line.isEmpty() && !line.startsWith("#")) {
                parseLine(line, lineNumber, path, log, section);
            }
        }
        if (!end && text[i] == '\n') {
            ++lineNumber;
        }
        start = i + 1;
    }
}

void ConfigFile::parseLine(const util::String& line, int lineNumber, const util::String& path, util::Log* log,
                           config::ConfigNode*& section) {
    if (line.indexOf('\0') >= 0) {
        // Every reader of a value stops at its first NUL byte, so "collector=evil\0host:81" would quietly
        // become another endpoint. Only the name in front of the separator is shown.
        util::String name(line.c_str());
        for (int i = 0; i < name.length(); ++i) {
            if (name.charAt(i) == '=' || isBlank(name.charAt(i))) {
                name = name.substring(0, i);
                break;
            }
        }
        warning(log, "%s, line %d: NUL byte in directive '%s'. Skipping line", path.c_str(), lineNumber,
                maskOptionItem(name).c_str());
        return;
    }
    // '=' wins over a blank, even one further left: "server = host" splits at the '=', while "name
    // my app" has none and splits at the first blank into "name" and "my app".
    int split = line.indexOf('=');
    if (split < 0) {
        for (int i = 0; i < line.length(); ++i) {
            if (isBlank(line.charAt(i))) {
                split = i;
                break;
            }
        }
    }
    if (split < 0) {
        // "password:hunter2" has neither '=' nor a blank, but still carries a secret
        warning(log, "%s, line %d: No valid key/value pair. Skipping line '%s'", path.c_str(), lineNumber,
                maskOptionItem(line).c_str());
        return;
    }
    util::String key = line.substring(0, split);
    util::String value = line.substring(split + 1);
    key.trim();
    value.trim();
    key.toLowerCase();
    if (key.startsWith("-")) {
        key = key.substring(1);
    }
    config::KnownDirective directive;
    if (!m_directives.get(key, directive)) {
        if (m_warnUnknown) {
            // The value of a directive that names a secret stays out of the log, also when a ':' in front of
            // the separator makes it part of the key ("password:hunter2 x").
            const bool secret = isSecretOptionName(key);
            const int colon = line.indexOf(':');
            // With "password:hunter2 x" the colon is at 8 and the blank at 16, so the line is cut
            // after the colon; with "password=hunter2" it is cut after the '='. The mask replaces
            // the rest.
            const int cut = colon >= 0 && colon < split ? colon : split;
            const util::String shown = secret ? line.substring(0, cut + 1) + kSecretValueMask : line;
            warning(log, "%s, line %d. Ignoring unknown directive '%s' (line: '%s')", path.c_str(),
                    lineNumber, maskOptionItem(key).c_str(), shown.c_str());
        }
        return;
    }
    // A top-level directive goes to the root without closing the open section. If "name" opens
    // one, the lines name, server, loglevel, collector put server and collector under name, and
    // loglevel under the root.
    config::ConfigNode* parent = directive.m_topLevel ? &m_root : section;
    config::ConfigNode* node = parent->addChild(key, value);
    // Nothing ends a section but the next opening: a top-level one starts again below the root,
    // another one nests inside the current section.
    if (directive.m_opensSection) {
        section = node;
    }
}

config::ConfigNode* ConfigFile::findDirective(const config::ConfigNode* section, const char* name) {
    if (section == nullptr || name == nullptr) {
        return nullptr;
    }
    for (config::ConfigNode* child = section->m_firstChild; child != nullptr; child = child->m_nextSibling) {
        if (child->m_key.equals(name)) {
            return child;
        }
    }
    return nullptr;
}

bool ConfigFile::getBoolValue(const config::ConfigNode* node, bool defaultValue) {
    bool value = defaultValue;
    // The default is returned from the parameter, not from the local, so whatever a failed parse
    // leaves in value has no effect.
    if (node != nullptr && util::String::parseBool(node->m_value.c_str(), value)) {
        return value;
    }
    return defaultValue;
}

int ConfigFile::getIntValue(const config::ConfigNode* node, int defaultValue) {
    int value = defaultValue;
    if (node != nullptr && util::String::parseInt(node->m_value.c_str(), value)) {
        return value;
    }
    return defaultValue;
}

int64_t ConfigFile::getSizeValue(const config::ConfigNode* node, int64_t defaultValue) {
    if (node == nullptr) {
        return defaultValue;
    }
    const util::String& text = node->m_value;
    util::String number = text;
    long long factor = 1;
    int unit = util::String::indexOfIgnoreCase(text, "kib");
    if (unit >= 0) {
        factor = 1024;
    } else {
        unit = util::String::indexOfIgnoreCase(text, "mib");
        if (unit >= 0) {
            factor = 1048576;
        }
    }
    // "64 KiB" has its unit at 3, leaving "64" after the trim and 65536 as the result. Text behind
    // the unit is ignored.
    if (unit >= 0) {
        number = text.substring(0, unit);
        number.trim();
    }
    long long value = 0;
    // Dividing the limit avoids an overflow in the product: with "mib" the largest accepted number
    // is 8796093022207.
    if (!util::String::parseLongLong(number.c_str(), value) || value < 0 || value > INT64_MAX / factor) {
        return defaultValue;
    }
    return static_cast<int64_t>(value * factor);
}

int32_t ConfigFile::getLevelValue(const config::ConfigNode* node, int32_t defaultValue) {
    if (node == nullptr) {
        return defaultValue;
    }
    int number = 0;
    if (util::String::parseInt(node->m_value.c_str(), number)) {
        return util::Log::isValidLevel(number) ? number : defaultValue;
    }
    // The position is the level, so "config" is 3 and "severe" is 6; the loop bound 9 must follow
    // the length of this list.
    static const char* const kNames[] = {"finest",  "finer",  "fine",  "config", "info",
                                         "warning", "severe", "debug", "none"};
    for (int32_t level = 0; level < 9; ++level) {
        if (node->m_value.equalsIgnoreCase(kNames[level])) {
            return level;
        }
    }
    return defaultValue;
}

void ConfigFile::dump(const config::ConfigNode* node, util::Log* log, int32_t level, int indent) {
    if (node == nullptr || log == nullptr || !log->isLoggable(level)) {
        return;
    }
    // Pre-order walk without recursion; every level of nesting indents by five more blanks.
    const config::ConfigNode* current = node;
    int depth = indent;
    for (;;) {
        if (!current->m_key.isEmpty()) {
            log->logFormatted(level, "C: %*s%s = %s", depth, "", current->m_key.c_str(),
                              maskOptionValue(current->m_key, current->m_value).c_str());
        }
        if (current->m_firstChild != nullptr) {
            current = current->m_firstChild;
            depth += 5;
            continue;
        }
        // Climbs to the nearest node that has a sibling left, taking the indent back with it.
        // Stopping at the start node keeps its own siblings out of the output.
        while (current != node && current->m_nextSibling == nullptr) {
            current = current->m_parent;
            depth -= 5;
        }
        if (current == node) {
            return;
        }
        current = current->m_nextSibling;
    }
}

}  // namespace agent
