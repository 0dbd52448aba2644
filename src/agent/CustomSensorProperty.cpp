/*
 * Copies, empties and prints one typed value. m_type decides which of m_value, m_texts and
 * m_numbers holds the payload; the members are public, so whoever sets the type must fill the
 * matching one. Both print methods switch on m_type, and hexText handles just the numeric kinds
 * itself and leaves the rest to valueToText.
 */
#include "agent/CustomSensorProperty.h"

#include <cstdio>
#include <utility>

namespace agent {

namespace {

// A copy of list with room for exactly its elements.
template <typename T>
util::ArrayList<T> exactCopy(const util::ArrayList<T>& list) {
    // The capacity is set up front, so the adds below need no growth.
    util::ArrayList<T> copy(static_cast<uint32_t>(list.size()));
    for (const T& element : list) {
        copy.add(element);
    }
    return copy;
}

// "%d" (or "%08x" with hex) of a number.
util::String numberText(int number, bool hex) {
    // Sixteen bytes cover the longest results for a 32-bit int: "-2147483648" takes 12 with its
    // terminator and eight hex digits take 9.
    char digits[16];
    if (hex) {
        // The cast makes a negative number print as its bit pattern, so -1 becomes "ffffffff" and
        // 255 becomes "000000ff".
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(number));
    } else {
        std::snprintf(digits, sizeof digits, "%d", number);
    }
    return util::String(digits);
}

// The numbers as numberText, joined with ";".
util::String joinNumbers(const util::ArrayList<int>& numbers, bool hex) {
    util::String text;
    for (int i = 0; i < numbers.size(); ++i) {
        // Separators go only between numbers: 1, 2, 3 give "1;2;3", one number has none, and an
        // empty list gives an empty text.
        if (i > 0) {
            text.append(';');
        }
        text.append(numberText(numbers.get(i), hex));
    }
    return text;
}

}  // namespace

CustomSensorProperty::CustomSensorProperty() : m_type(kNoValue), m_value(0), m_texts(1), m_numbers(1) {}

CustomSensorProperty::CustomSensorProperty(const CustomSensorProperty& other)
    : m_type(other.m_type),
      m_name(other.m_name),
      m_value(other.m_value),
      m_texts(exactCopy(other.m_texts)),
      m_numbers(exactCopy(other.m_numbers)) {}

CustomSensorProperty& CustomSensorProperty::operator=(const CustomSensorProperty& other) {
    if (this != &other) {
        // The whole copy is made first; if making it throws, this object still has its old type
        // and value.
        CustomSensorProperty copy(other);
        m_type = copy.m_type;
        m_name = copy.m_name;
        m_value = copy.m_value;
        m_texts = std::move(copy.m_texts);
        m_numbers = std::move(copy.m_numbers);
    }
    return *this;
}

void CustomSensorProperty::clear() {
    m_type = kNoValue;
    m_value = 0;
    m_texts.clear();
    m_numbers.clear();
}

util::String CustomSensorProperty::valueToText() const {
    switch (m_type) {
        case kBool:
            return util::String(m_value != 0 ? "true" : "false");
        case kInt:
            return numberText(m_value, false);
        case kText:
            return m_texts.get(0);
        case kTextList: {
            util::String text;
            for (int i = 0; i < m_texts.size(); ++i) {
                if (i > 0) {
                    text.append(';');
                }
                text.append(m_texts.get(i));
            }
            return text;
        }
        case kIntList:
            return joinNumbers(m_numbers, false);
        default:
            return util::String("<undef>");
    }
}

util::String CustomSensorProperty::hexText() const {
    switch (m_type) {
        case kInt:
            return numberText(m_value, true);
        case kIntList:
            return joinNumbers(m_numbers, true);
        default:
            return valueToText();
    }
}

}  // namespace agent
