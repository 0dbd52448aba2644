#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "apputil/ConfValue.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace apputil {

// The named settings of a console program and the reader of its configuration file: a line-oriented file
// of options in command-line form ("-name=value", or "-name" followed by a value line), "#" comments, a
// "-vmargs" line that starts the Java VM arguments and a "-Deof=..." option after which every value is of
// type 5. Not thread-safe: the program's start-up thread owns it.
class AppConfig {
public:
    // Longest text the reader holds while looking for a line end.
    static constexpr int kMaxLineLength = 100000;
    static constexpr int kReadChunk = 4096;

    explicit AppConfig(util::Log* log = nullptr);
    virtual ~AppConfig();
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    void setLog(util::Log* log) { m_log = log; }
    util::Log* getLog() const { return m_log; }

    // Reads the settings of the file at path ("ignore" reads nothing and succeeds). False when the file
    // cannot be opened or is not a regular file, or a line is too long; values read before stay stored.
    bool readFromFile(const char* path, bool trim);
    // The next line of the open descriptor (line ends '\r', '\n' and 0x15 in any run); an empty line means
    // "call again". False at the end of the input. Throws util::OutOfRangeException for a line of
    // kMaxLineLength characters or more.
    bool readLine(int fd, util::String& line);

    // Stores a copy of value: appended when its name may occur several times or is new, else it replaces
    // the existing value (the change is logged at level 2). With trim the stored text is trimmed. Returns 1.
    int setValue(const ConfValue& value, bool trim);

    // The first value of that name, or null. Stored values are found by the name they were stored with:
    // callers change their value and type, not their name.
    ConfValue* getValue(const util::String& name) const;
    const ConfValue& getValueOrEmpty(const util::String& name) const;
    const util::String& getString(const util::String& name) const { return getValueOrEmpty(name).getValue(); }
    bool hasValue(const util::String& name) const { return getValue(name) != nullptr; }
    int countByType(int32_t type) const;
    int size() const { return static_cast<int>(m_values.size()); }

    ConfValue* first();
    ConfValue* next();
    ConfValue* firstOfType(int32_t type);
    ConfValue* nextOfType(int32_t type);

    void clear();
    void addMultiValueName(const util::String& name);
    // The name is a multi-value name, or "no:" followed by one.
    bool isMultiValue(const util::String& name) const;

    // Decimal digits, optionally followed by k, m or g (either case) for KiB, MiB or GiB; the first other
    // character ends the number. Null gives 0; a size past the int64 range gives -1.
    static int64_t parseSize(const char* text);

    // Lists the argument groups and their values at level 0 when the log passes that level.
    void dump(util::Log* log);

private:
    ConfValue* nextFrom(size_t position, int32_t type, bool anyType);

    std::vector<util::String> m_multiValueNames;
    ConfValue m_empty;
    std::vector<std::unique_ptr<ConfValue>> m_values;
    // The first value of every name, so that storing and looking up stay linear over a whole file.
    std::unordered_map<std::string, ConfValue*> m_firstByName;
    size_t m_position;
    util::Log* m_log;
    std::string m_readAhead;
    size_t m_readOffset;
    bool m_needMoreInput;
};

}  // namespace apputil
