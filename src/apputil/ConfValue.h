#pragma once

#include <cstdint>

#include "util/String.h"

namespace apputil {

// One named setting of a console program, from its configuration file or its command line. The prefix and
// separator say how it is written back as an argument; both 0 means that they follow the type.
class ConfValue {
public:
    static constexpr int32_t kInternal = 0;
    static constexpr int32_t kApplicationArgument = 1;
    static constexpr int32_t kVmArgument = 2;
    static constexpr int32_t kJavaApplicationArgument = 3;
    static constexpr int32_t kOther = 5;

    ConfValue() : ConfValue(util::String(), util::String(), kInternal) {}
    ConfValue(const util::String& name, const util::String& value, int32_t type, char prefix = 0,
              char separator = 0);
    virtual ~ConfValue() = default;
    ConfValue(const ConfValue&) = default;
    ConfValue& operator=(const ConfValue&) = default;

    // The prefix when set, the name, and for a non-empty value the separator (": " when none) and the value.
    const util::String& toString();

    const util::String& getName() const { return m_name; }
    void setName(const util::String& name) { m_name = name; }
    const util::String& getValue() const { return m_value; }
    void setValue(const util::String& value) { m_value = value; }
    int32_t getType() const { return m_type; }
    // Sets the type; the prefix and separator follow it.
    void setType(int32_t type);
    // Sets the type with a prefix and separator of the caller's (both 0: they follow the type).
    void setType(int32_t type, char prefix, char separator);
    char getPrefix() const { return m_prefix; }
    char getSeparator() const { return m_separator; }

    static char defaultPrefix(int32_t type) { return type == 2 || type == 3 || type >= 5 ? '-' : 0; }
    static char defaultSeparator(int32_t type) { return type >= 5 ? 0 : '='; }

private:
    util::String m_name;
    util::String m_value;
    int32_t m_type;
    char m_prefix;
    char m_separator;
    util::String m_text;
};

}  // namespace apputil
