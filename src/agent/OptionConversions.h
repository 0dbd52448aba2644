#pragma once

#include "agent/Option.h"
#include "util/String.h"

namespace agent {

// Appends the pairs of a text of key ':' value items separated by ';' to the list. A text without ':' (or
// with ':' only as its first byte) adds nothing. Keys and values are not trimmed; a piece between two ';'
// without ':' is joined to the key of the next pair.
void parseKeyValueList(const util::String& text, ExclusionList& list);

// Every byte that is neither a letter nor a digit (C locale) nor one of allowed becomes '_'.
void replaceDisallowedChars(util::String& text, const char* allowed);
// replaceDisallowedChars with "_-.".
void cleanName(util::String& text);

// True when the option name contains "password", "passwd", "secret" or "token" (any case): such values are
// never written to the log in clear.
bool isSecretOptionName(const char* name);
inline bool isSecretOptionName(const util::String& name) {
    return isSecretOptionName(name.c_str());
}
// The value as it may be logged: "***" for a secret option, else the value itself.
util::String maskOptionValue(const util::String& name, const util::String& value);
// An item "key=value" or "key:value" (or "key=value=more") as it may be logged: the part behind the first
// '=' or ':', whichever comes first, masked when the key in front of it names a secret; else the part behind
// the first '=' when the text in front of it names one ("-XX:password=x").
util::String maskOptionItem(const util::String& item);
// An option text ("key=value,key=value,...") as it may be logged: each comma-separated item as
// maskOptionItem shows it, empty items and the commas kept.
util::String maskOptionText(const util::String& text);

}  // namespace agent
