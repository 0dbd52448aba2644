#pragma once

#include <apr_hash.h>

#include "util/HashMap.h"
#include "util/String.h"

namespace util {

// The string-to-string map of the agent: its own properties, the properties of a channel handshake and the
// settings handed over by the Java side and the environment detection. Keys compare by their bytes. Typed
// getters fall back to a default; every getter takes the map's lock (when there is one) and returns a copy,
// so a value handed out stays valid whatever other threads do to the map afterwards.
class Properties : public HashMap<String, String, &apr_hashfunc_default> {
public:
    static constexpr const char* kPoolName = "Property_Properties";

    // A root pool named "Property_Properties"; with synchronised the map carries its "HashMapMutex".
    explicit Properties(bool synchronised = true);
    ~Properties() override;

    // Stores the "%d" text of value under key.
    void putInt(const String& key, int value);

    // A copy of the value, or the default (empty for a null default) when the key is absent.
    String getString(const String& key, const char* defaultValue) const;

    // The value read as an int with base 0 (decimal, "0x" hexadecimal, leading 0 octal; leading white space
    // and a sign accepted) when the whole value is a number within the range of int (an empty value reads
    // 0); otherwise, or for an absent key, the default.
    int getInt(const String& key, int defaultValue) const;

    // "true" gives true and "false" gives false, ignoring case; anything else or an absent key gives the
    // default.
    bool getBool(const String& key, bool defaultValue) const;

    // " key=value" for each entry in the table's order, concatenated; an empty map gives the empty string.
    String toString() const;
};

}  // namespace util
