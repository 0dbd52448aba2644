#pragma once

#include <stdio.h>

#include <type_traits>

#include "util/String.h"

namespace util {

// The text of a key or value in the text forms of the maps: integers in decimal, bool as "true"/"false",
// C texts as they are ("null" for a null pointer), other pointers as "%p", strings unchanged, and any other
// type by its own toString().
template <typename T>
String textOf(const T& value) {
    if constexpr (std::is_same<T, String>::value) {
        return value;
    } else if constexpr (std::is_same<T, bool>::value) {
        return String(value ? "true" : "false");
    } else if constexpr (std::is_integral<T>::value && std::is_signed<T>::value) {
        return String::valueOf(static_cast<long long>(value));
    } else if constexpr (std::is_integral<T>::value) {
        return String::valueOf(static_cast<unsigned long long>(value));
    } else if constexpr (std::is_same<T, const char*>::value || std::is_same<T, char*>::value) {
        return value == nullptr ? String("null") : String(value);
    } else if constexpr (std::is_pointer<T>::value) {
        String text;
        text.format("%p", static_cast<const void*>(value));
        return text;
    } else {
        return value.toString();
    }
}

// "{ a, b }": appendItem(text, item) appends each item of range in its iteration order, the items separated
// by ", " between open and close ("{ " and " }" unless given); an empty range gives "{  }".
template <typename Range, typename AppendItem>
String bracedText(const Range& range, AppendItem appendItem, const char* open = "{ ",
                  const char* close = " }") {
    String text(open);
    bool first = true;
    for (const auto& item : range) {
        if (!first) {
            text += ", ";
        }
        first = false;
        appendItem(text, item);
    }
    text += close;
    return text;
}

}  // namespace util
