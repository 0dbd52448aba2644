#pragma once

#include <stdint.h>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

// "[ a, b ]": the elements joined by ", " between "[ " and " ]"; an empty list gives "[  ]".
template <>
String ArrayList<String>::toString() const;

// A list of strings with the splitting helpers of texts read from files and the process tables.
class StringList : public ArrayList<String> {
public:
    StringList() = default;
    explicit StringList(uint32_t initialCapacity) : ArrayList<String>(initialCapacity) {}
    StringList(const ArrayList<String>& other) : ArrayList<String>(other) {}  // NOLINT: lists convert
    StringList(const StringList& other) = default;
    StringList& operator=(const StringList& other) = default;
    StringList& operator=(const ArrayList<String>& other) {
        ArrayList<String>::operator=(other);
        return *this;
    }
    ~StringList() override = default;

    // The list becomes the pieces of text split at any of " \n\t\r", each trimmed, empty ones removed.
    void splitWhitespace(const String& text);
    // The list becomes the items of a NUL-separated text (such as /proc/<pid>/cmdline): every NUL byte inside
    // the length ends an item, the end of the text ends the last one; items trimmed, empty ones removed.
    void splitNulSeparated(const String& text);
    // Removes every empty element, keeping the order of the others.
    void removeEmptyEntries();
    String toString() const;
};

}  // namespace util
