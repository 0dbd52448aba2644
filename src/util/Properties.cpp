/*
 * Adds typed access to a string map: integers are stored as text, and getters parse a copy of the
 * value, falling back to the caller's default when it is absent or unusable.
 */
#include "util/Properties.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include "util/AutoLock.h"
#include "util/Mutex.h"

namespace util {

Properties::Properties(bool synchronised) : HashMap(nullptr, kPoolName, synchronised) {}

Properties::~Properties() = default;

void Properties::putInt(const String& key, int value) {
    String text;
    text.format("%d", value);
    put(key, text);
}

String Properties::getString(const String& key, const char* defaultValue) const {
    String value;
    if (get(key, value)) {
        return value;
    }
    return String(defaultValue);
}

int Properties::getInt(const String& key, int defaultValue) const {
    String value;
    if (!get(key, value)) {
        return defaultValue;
    }
    const char* start = value.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    // With base 0, "0x10" gives 16 and "010" gives 8, while "12kB" stops before the end and gives
    // the default.
    errno = 0;
    long number = strtol(start, &end, 0);
    // The value counts when strtol consumed all of it; an empty value is fully consumed and reads 0.
    if (errno == ERANGE || end != start + value.length() || number < INT_MIN || number > INT_MAX) {
        return defaultValue;
    }
    return static_cast<int>(number);
}

bool Properties::getBool(const String& key, bool defaultValue) const {
    String value;
    if (!get(key, value)) {
        return defaultValue;
    }
    if (value.equalsIgnoreCase("true")) {
        return true;
    }
    if (value.equalsIgnoreCase("false")) {
        return false;
    }
    return defaultValue;
}

String Properties::toString() const {
    // Held across the whole walk, since another thread changing the table would disturb the
    // iteration.
    AutoLock<Mutex> lock(getMutex());
    String text;
    for (const Entry& entry : *this) {
        text += ' ';
        text += entry.m_key;
        text += '=';
        text += entry.m_value;
    }
    return text;
}

}  // namespace util
