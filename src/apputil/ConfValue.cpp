/*
 * Stores a setting and writes it back as argument text, with a prefix and separator that come from
 * its type unless the caller gives them.
 */
#include "apputil/ConfValue.h"

namespace apputil {

ConfValue::ConfValue(const util::String& name, const util::String& value, int32_t type, char prefix,
                     char separator)
    : m_name(name), m_value(value), m_type(kInternal), m_prefix(0), m_separator(0) {
    setType(type, prefix, separator);
}

void ConfValue::setType(int32_t type) {
    setType(type, 0, 0);
}

void ConfValue::setType(int32_t type, char prefix, char separator) {
    m_type = type;
    if (prefix == 0 && separator == 0) {
        m_prefix = defaultPrefix(type);
        m_separator = defaultSeparator(type);
    } else {
        m_prefix = prefix;
        m_separator = separator;
    }
}

// Type 2 with name "a" and value "1" gives "-a=1"; type 5 has no separator and gives "-a: 1". The
// next call overwrites the returned text.
const util::String& ConfValue::toString() {
    m_text.clear();
    if (m_prefix != 0) {
        m_text.append(m_prefix);
    }
    m_text.append(m_name);
    if (!m_value.isEmpty()) {
        if (m_separator != 0) {
            m_text.append(m_separator);
        } else {
            m_text.append(": ");
        }
        m_text.append(m_value);
    }
    return m_text;
}

}  // namespace apputil
