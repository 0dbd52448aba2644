#pragma once

#include <cstdint>
#include <exception>

#include "util/AprPool.h"
#include "util/HashMap.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace config {

// A settings file that cannot be used: too large, short read, required directive missing.
class ConfigException : public std::exception {
public:
    static constexpr int kMaxLength = 511;

    explicit ConfigException(const char* text) noexcept;
    // The text formatted printf-style (cut at kMaxLength characters).
    static ConfigException formatted(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

    ConfigException(const ConfigException& other) noexcept;
    ConfigException& operator=(const ConfigException& other) noexcept;
    ~ConfigException() override = default;

    const char* what() const noexcept override { return m_text; }

private:
    char m_text[kMaxLength + 1];
};

// A directive the settings reader accepts.
struct KnownDirective {
    util::String m_name;          // lower case
    bool m_topLevel = false;      // always belongs to the root section
    bool m_opensSection = false;  // the following directives that are not top-level belong to it
};

// One directive of a settings file; a node with children is a section. The reader owns every node.
class ConfigNode {
public:
    ConfigNode(const util::String& key, const util::String& value, ConfigNode* parent)
        : m_key(key), m_value(value), m_parent(parent) {}
    ~ConfigNode();
    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;

    const util::String& getKey() const { return m_key; }
    const util::String& getValue() const { return m_value; }
    ConfigNode* getParent() const { return m_parent; }
    ConfigNode* getFirstChild() const { return m_firstChild; }
    ConfigNode* getLastChild() const { return m_lastChild; }
    ConfigNode* getNextSibling() const { return m_nextSibling; }

    // Appends a new child node (owned by this node) and returns it.
    ConfigNode* addChild(const util::String& key, const util::String& value);
    // Deletes every child.
    void clear();

    util::String m_key;
    util::String m_value;
    ConfigNode* m_parent;
    ConfigNode* m_firstChild = nullptr;
    ConfigNode* m_lastChild = nullptr;
    ConfigNode* m_nextSibling = nullptr;
};

}  // namespace config

// Reader of the key=value settings files of the host agent ("qvhostagent.ini") and the web server agent
// ("qvwsagent.ini"): at most 100000 bytes, lines ended by LF, CR LF or CR, '#' comments, "key=value" or
// "key value" (one leading '-' of the key dropped, the key lower-cased). Only registered directives are
// kept; a directive may repeat and readers use the first one. Used by one thread during start-up.
class ConfigFile {
public:
    static constexpr int64_t kMaxFileSize = 100000;

    // An empty root and the directives name, server, collector, debugbootstrap, nobootstrap, storage,
    // logfilesize, loglevel, logfilepath, consoleloglevel and overridehostname.
    ConfigFile();
    ~ConfigFile();
    ConfigFile(const ConfigFile&) = delete;
    ConfigFile& operator=(const ConfigFile&) = delete;

    // Adds a directive under its lower-cased name, or sets the flags of one already known.
    void registerDirective(const util::String& name, bool topLevel, bool opensSection);
    bool isKnownDirective(const util::String& name) const;
    void setWarnUnknownDirectives(bool warn) { m_warnUnknown = warn; }

    // Reads the file into the tree (replacing what an earlier load read). Throws util::AprException when
    // it cannot be opened, examined or read, and config::ConfigException when it is larger than
    // kMaxFileSize or shorter than its size; then the tree stays empty. Bad lines and unknown directives
    // are warnings (log may be null).
    void load(const util::String& path, util::Log* log);
    // Reads settings text that is already in memory; path names it in warnings.
    void parse(const char* text, int64_t length, const util::String& path, util::Log* log);

    config::ConfigNode* getRootSection() { return &m_root; }

    // The first child of section with that key (lower case), or null.
    static config::ConfigNode* findDirective(const config::ConfigNode* section, const char* name);
    // The value read as "true"/"false" (any case); otherwise, or for a null node, the default.
    static bool getBoolValue(const config::ConfigNode* node, bool defaultValue);
    // The value read as a decimal int that fits; otherwise the default.
    static int getIntValue(const config::ConfigNode* node, int defaultValue);
    // The value as a byte count: a number, optionally followed by "kib" (times 1024) or "mib" (times
    // 1048576), any case. A value that does not read as a number, is negative or overflows gives the
    // default.
    static int64_t getSizeValue(const config::ConfigNode* node, int64_t defaultValue);
    // A level number 0 to 8 or a level name (finest, finer, fine, config, info, warning, severe, debug,
    // none; any case); anything else gives the default.
    static int32_t getLevelValue(const config::ConfigNode* node, int32_t defaultValue);

    // Writes the node's "C: <indent blanks>key = value" line (none for the root) and its children with
    // indent + 5.
    static void dump(const config::ConfigNode* node, util::Log* log, int32_t level, int indent);

private:
    void warning(util::Log* log, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    void parseLine(const util::String& line, int lineNumber, const util::String& path, util::Log* log,
                   config::ConfigNode*& section);

    config::ConfigNode m_root;
    util::AprPool m_pool;
    bool m_warnUnknown;
    util::HashMap<util::String, config::KnownDirective, &apr_hashfunc_default> m_directives;
};

}  // namespace agent
