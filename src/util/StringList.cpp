#include "util/StringList.h"

#include <stdint.h>
#include <string.h>

namespace util {

template <>
String ArrayList<String>::toString() const {
    // The length first, so that the text is allocated once rather than grown with every element.
    int64_t length = 4;
    for (int i = 0; i < size(); ++i) {
        length += get(i).length() + (i > 0 ? 2 : 0);
    }
    String text;
    if (length < INT32_MAX) {
        text.reserve(static_cast<int>(length));  // longer texts fail in the appends, as ever
    }
    text.append("[ ");
    for (int i = 0; i < size(); ++i) {
        if (i > 0) {
            text.append(", ");
        }
        text.append(get(i));
    }
    text.append(" ]");
    return text;
}

void StringList::splitWhitespace(const String& text) {
    text.split(" \n\t\r", true, *this);
    removeEmptyEntries();
}

void StringList::splitNulSeparated(const String& text) {
    String source(text);  // text may be an element of this list
    clear();
    const char* data = source.c_str();
    int n = source.length();
    int start = 0;
    while (start < n) {
        const void* nul = memchr(data + start, '\0', static_cast<size_t>(n - start));
        int end = nul == nullptr ? n : static_cast<int>(static_cast<const char*>(nul) - data);
        String item(data + start, end - start);
        item.trim();
        if (item.length() > 0) {
            add(item);
        }
        start = end + 1;
    }
}

void StringList::removeEmptyEntries() {
    int kept = 0;
    for (int i = 0; i < size(); ++i) {
        if (get(i).length() > 0) {
            if (kept != i) {
                get(kept) = get(i);
            }
            ++kept;
        }
    }
    while (size() > kept) {
        removeAt(size() - 1);
    }
}

String StringList::toString() const {
    return ArrayList<String>::toString();
}

}  // namespace util
