/*
 * Loads settings from option files into a list that keeps their order, with an index by name for
 * lookups. readFromFile pulls lines from readLine, turns them into ConfValue entries and passes
 * them to setValue, which replaces the entry of that name or adds one. m_values owns the entries
 * and m_firstByName points to them, so both have to change together. Names that may occur several
 * times must be registered with addMultiValueName before reading, because setValue checks them
 * when it stores.
 */
#include "apputil/AppConfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/Exceptions.h"
#include "util/FileUtil.h"
#include "util/Log.h"

namespace apputil {

namespace {

bool isLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\x15';
}

// Opens a regular file for reading (links followed) without blocking on a FIFO or a device; -1 when it is
// none.
int openSettingsFile(const char* path) {
    int fd = -1;
    util::openRegularFile(path, fd, true);
    return fd;
}

struct FdCloser {
    int m_fd;
    // Closes the descriptor on every way out of readFromFile after the open, exceptions included.
    ~FdCloser() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
};

}  // namespace

AppConfig::AppConfig(util::Log* log)
    : m_empty(), m_position(0), m_log(log), m_readOffset(0), m_needMoreInput(true) {
    m_multiValueNames.reserve(16);
}

AppConfig::~AppConfig() = default;

// An empty line returned with true can mean that the buffer ran out before a line end; the caller
// skips it and calls again, which triggers the next read. For a file holding "a=1\nb" the calls
// give a=1, an empty line, b, and then false.
bool AppConfig::readLine(int fd, util::String& line) {
    if (m_needMoreInput) {
        char chunk[kReadChunk];
        ssize_t n;
        do {
            n = ::read(fd, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (m_readOffset < m_readAhead.size()) {
                line = util::String(m_readAhead.data() + m_readOffset,
                                    static_cast<int>(m_readAhead.size() - m_readOffset));
                m_readAhead.clear();
                m_readOffset = 0;
                return true;
            }
            return false;
        }
        m_readAhead.erase(0, m_readOffset);
        m_readOffset = 0;
        if (m_readAhead.size() + static_cast<size_t>(n) >= static_cast<size_t>(kMaxLineLength)) {
            throw util::OutOfRangeException("Configuration line too long");
        }
        m_readAhead.append(chunk, static_cast<size_t>(n));
        m_needMoreInput = false;
    }
    size_t end = m_readOffset;
    while (end < m_readAhead.size() && !isLineEnd(m_readAhead[end])) {
        ++end;
    }
    if (end == m_readAhead.size()) {
        line.clear();
        m_needMoreInput = true;
        return true;
    }
    line = util::String(m_readAhead.data() + m_readOffset, static_cast<int>(end - m_readOffset));
    while (end < m_readAhead.size() && isLineEnd(m_readAhead[end])) {
        ++end;
    }
    m_readOffset = end;
    return true;
}

// Adds to the values already held instead of clearing them, so a later file can override earlier
// settings. A line that is too long gives false, but the values stored up to then remain.
bool AppConfig::readFromFile(const char* path, bool trim) {
    if (path == nullptr) {
        return false;
    }
    if (std::strcmp(path, "ignore") == 0) {
        return true;
    }
    FdCloser file{openSettingsFile(path)};
    if (file.m_fd < 0) {
        return false;
    }
    m_readAhead.clear();
    m_readOffset = 0;
    m_needMoreInput = true;
    int32_t section = ConfValue::kApplicationArgument;
    ConfValue pending;
    // True while an option without '=' waits for its value on a following line: "-vm" and then
    // "/opt/java" store vm with the value /opt/java.
    bool pendingNamed = false;
    try {
        util::String line;
        while (readLine(file.m_fd, line)) {
            if (line.isEmpty() || line.charAt(0) == '#') {
                continue;
            }
            // Tested before the general '-' case, which would otherwise take this marker for an
            // option named vmargs.
            if (line.equals("-vmargs")) {
                section = ConfValue::kVmArgument;
                continue;
            }
            if (line.charAt(0) == '-') {
                if (pendingNamed) {
                    setValue(pending, trim);
                }
                pending = ConfValue();
                pendingNamed = false;
                // Only the first '=' splits the line. In "-Da=b=c" it is at index 3, which gives
                // the name Da and the value b=c.
                const int equals = line.indexOf('=', 1);
                if (equals < 0) {
                    pending = ConfValue(line.substring(1).trim(), util::String(), section);
                    pendingNamed = true;
                    continue;
                }
                util::String name = line.substring(1, equals).trim();
                const ConfValue value(name, line.substring(equals + 1), section);
                // The value was built with the old section, so the change affects only the lines
                // after this one.
                if (name.equals("Deof")) {
                    section = ConfValue::kOther;
                }
                setValue(value, trim);
                continue;
            }
            pending.setValue(line);
            pending.setType(section);
            setValue(pending, trim);
            pending = ConfValue();
            pendingNamed = false;
        }
        if (pendingNamed) {
            setValue(pending, trim);
        }
    } catch (const util::OutOfRangeException&) {
        return false;
    }
    return true;
}

int AppConfig::setValue(const ConfValue& value, bool trim) {
    // A multi-value name is not looked up, so each occurrence becomes its own entry; another name
    // reuses its entry, which keeps its place in the list.
    ConfValue* existing = isMultiValue(value.getName()) ? nullptr : getValue(value.getName());
    ConfValue* stored;
    if (existing == nullptr) {
        m_values.emplace_back(new ConfValue(value));
        stored = m_values.back().get();
        // emplace leaves an existing key alone, so for a multi-value name getValue keeps finding
        // the first entry. The stored pointer survives growth of m_values, which holds pointers
        // and not the objects themselves.
        m_firstByName.emplace(std::string(stored->getName().c_str(), stored->getName().length()), stored);
    } else {
        const util::String old = existing->getValue();
        *existing = value;
        stored = existing;
        if (!old.equals(value.getValue()) && m_log != nullptr && m_log->isLoggable(2)) {
            m_log->logFormatted(2, "Overriding existing configuration setting %s = %s (old value: %s)",
                                value.getName().c_str(), value.getValue().c_str(), old.c_str());
        }
    }
    if (trim) {
        util::String text = stored->getValue();
        stored->setValue(text.trim());
    }
    return 1;
}

ConfValue* AppConfig::getValue(const util::String& name) const {
    const auto found = m_firstByName.find(std::string(name.c_str(), name.length()));
    return found != m_firstByName.end() ? found->second : nullptr;
}

const ConfValue& AppConfig::getValueOrEmpty(const util::String& name) const {
    const ConfValue* value = getValue(name);
    return value != nullptr ? *value : m_empty;
}

int AppConfig::countByType(int32_t type) const {
    int count = 0;
    for (const auto& value : m_values) {
        if (value->getType() == type) {
            ++count;
        }
    }
    return count;
}

// The iteration methods share m_position, so two walks over one object disturb each other. A walk
// has to begin with first or firstOfType: next on a new object starts at index 1.
ConfValue* AppConfig::nextFrom(size_t position, int32_t type, bool anyType) {
    for (m_position = position; m_position < m_values.size(); ++m_position) {
        if (anyType || m_values[m_position]->getType() == type) {
            return m_values[m_position].get();
        }
    }
    return nullptr;
}

ConfValue* AppConfig::first() {
    return nextFrom(0, 0, true);
}

ConfValue* AppConfig::next() {
    return nextFrom(m_position + 1, 0, true);
}

ConfValue* AppConfig::firstOfType(int32_t type) {
    return nextFrom(0, type, false);
}

ConfValue* AppConfig::nextOfType(int32_t type) {
    return nextFrom(m_position + 1, type, false);
}

void AppConfig::clear() {
    // The index goes first because it points to objects that m_values owns. Multi-value names stay
    // registered.
    m_firstByName.clear();
    m_values.clear();
    m_position = 0;
}

void AppConfig::addMultiValueName(const util::String& name) {
    if (!isMultiValue(name)) {
        m_multiValueNames.push_back(name);
    }
}

bool AppConfig::isMultiValue(const util::String& name) const {
    // A leading no: is dropped for the comparison, so registering trace also covers no:trace.
    const util::String bare = name.startsWith("no:") ? name.substring(3) : name;
    for (const util::String& multi : m_multiValueNames) {
        if (multi.equals(name) || multi.equals(bare)) {
            return true;
        }
    }
    return false;
}

// Reads leading digits and one optional unit letter and ignores what follows: 64k gives 65536,
// 10mb gives 10485760, and a text without leading digits gives 0. The result -1 reports a value
// that does not fit.
int64_t AppConfig::parseSize(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const int64_t kMax = INT64_MAX;
    int64_t number = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const int digit = *c - '0';
        // Tests before multiplying, since signed overflow is undefined. For 9223372036854775808
        // the last digit gives the bound 922337203685477579, below the 922337203685477580
        // collected so far, so the result is -1.
        if (number > (kMax - digit) / 10) {
            return -1;
        }
        number = number * 10 + digit;
    }
    int64_t factor = 1;
    switch (*c) {
        case 'k':
        case 'K':
            factor = 1024;
            break;
        case 'm':
        case 'M':
            factor = 1048576;
            break;
        case 'g':
        case 'G':
            factor = 1073741824;
            break;
        default:
            break;
    }
    if (number > kMax / factor) {
        return -1;
    }
    return number * factor;
}

void AppConfig::dump(util::Log* log) {
    if (log == nullptr || !log->isLoggable(0)) {
        return;
    }
    static const struct {
        int32_t m_type;
        const char* m_header;
    } kGroups[] = {
        {ConfValue::kApplicationArgument, "  Application Arguments:"},
        {ConfValue::kVmArgument, "  Java VM Arguments:"},
        {ConfValue::kJavaApplicationArgument, "  Java Application Arguments:"},
        {ConfValue::kInternal, "  Internal Settings:"},
    };
    if (m_values.empty()) {
        return;
    }
    for (const auto& group : kGroups) {
        try {
            log->log(0, group.m_header);
            // Walks the whole list for each group, so entries keep their stored order within a
            // type. Types outside the table are not printed.
            for (const auto& value : m_values) {
                if (value->getType() == group.m_type) {
                    log->logFormatted(0, "    %s", value->toString().c_str());
                }
            }
        } catch (const util::OutOfRangeException&) {
            // This group's listing ends here; the next one follows.
        }
    }
}

}  // namespace apputil
