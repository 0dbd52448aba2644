/*
 * Takes absolute URLs apart, puts them together again and converts text to and from its
 * percent-encoded form. parse fills the parts and keeps the text as given; a setter changes one
 * part and marks that text stale, and toString then rebuilds and caches it. The decoded query
 * parameters are a second cache, filled by getParameter and dropped by parse and setQuery. Both
 * caches change without a lock, so threads that share an object must guard even toString.
 */
#include "util/Url.h"

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Plain range tests do not depend on the locale and accept negative char values, unlike isalnum.
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The byte is unsigned so that the shift gives a table index from 0 to 15; '/' (0x2f) becomes
// "%2F".
void appendEscaped(String& out, unsigned char byte) {
    const char escaped[3] = {'%', kHexDigits[byte >> 4], kHexDigits[byte & 0x0f]};
    out.append(escaped, 3);
}

}  // namespace

Url::Url() : m_dirty(true), m_parameters(nullptr) {}

Url::Url(const Url& other)
    : m_dirty(other.m_dirty),
      m_text(other.m_text),
      m_scheme(other.m_scheme),
      m_host(other.m_host),
      m_path(other.m_path),
      m_query(other.m_query),
      m_fragment(other.m_fragment),
      m_parameters(other.m_parameters != nullptr ? new ParameterMap(*other.m_parameters) : nullptr) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        // The new map is made before the old one is deleted, so a copy that throws leaves this
        // object as it was.
        ParameterMap* parameters =
            other.m_parameters != nullptr ? new ParameterMap(*other.m_parameters) : nullptr;
        delete m_parameters;
        m_parameters = parameters;
        m_dirty = other.m_dirty;
        m_text = other.m_text;
        m_scheme = other.m_scheme;
        m_host = other.m_host;
        m_path = other.m_path;
        m_query = other.m_query;
        m_fragment = other.m_fragment;
    }
    return *this;
}

Url::~Url() {
    delete m_parameters;
}

bool Url::parse(const String& url) {
    m_text = url;
    m_dirty = false;
    m_scheme.clear();
    m_host.clear();
    m_path.clear();
    m_query.clear();
    m_fragment.clear();
    delete m_parameters;
    m_parameters = nullptr;

    String rest = url;
    // The fragment is cut off first, so that a "://", '/' or '?' inside it cannot be taken for a
    // separator.
    const int hash = url.indexOf('#');
    if (hash >= 0) {
        m_fragment = url.substring(hash + 1);
        rest = url.substring(0, hash);
    }
    const int separator = rest.indexOf(String("://"));
    if (separator <= 0) {
        return false;
    }
    const int hostStart = separator + 3;
    if (hostStart >= rest.length()) {
        return false;
    }
    const int slash = rest.indexOf('/', hostStart);
    const int question = rest.indexOf('?', hostStart);
    int hostEnd = slash;
    if (hostEnd < 0 || (question >= 0 && question < hostEnd)) {
        hostEnd = question;
    }
    if (hostEnd == hostStart) {
        return false;
    }
    m_scheme = rest.substring(0, separator);
    // Neither '/' nor '?' follows, so the rest is all host.
    if (hostEnd < 0) {
        m_host = rest.substring(hostStart);
        m_path = "/";
        return true;
    }
    m_host = rest.substring(hostStart, hostEnd);
    const int queryStart = rest.indexOf('?', hostEnd);
    m_path = rest.substring(hostEnd, queryStart >= 0 ? queryStart : rest.length());
    if (m_path.isEmpty()) {
        m_path = "/";
    }
    if (queryStart >= 0) {
        m_query = rest.substring(queryStart + 1);
    }
    return true;
}

void Url::setScheme(const String& scheme) {
    m_scheme = scheme;
    m_dirty = true;
}

void Url::setHost(const String& host) {
    m_host = host;
    m_dirty = true;
}

void Url::setPath(const String& path) {
    m_path = path;
    m_dirty = true;
}

void Url::setQuery(const String& query) {
    m_query = query;
    delete m_parameters;
    m_parameters = nullptr;
    m_dirty = true;
}

void Url::setFragment(const String& fragment) {
    m_fragment = fragment;
    m_dirty = true;
}

String Url::toString() const {
    if (m_dirty) {
        String text(m_scheme);
        text += "://";
        text += m_host;
        text += m_path;
        if (!m_query.isEmpty()) {
            text += '?';
            text += m_query;
        }
        if (!m_fragment.isEmpty()) {
            text += '#';
            text += m_fragment;
        }
        m_text = text;
        m_dirty = false;
    }
    return m_text;
}

// Splits before decoding, so an escaped separator stays part of its value: "a=b%26c" gives a the
// value "b&c". The map is filled aside and replaces the member only when complete; if anything
// throws, it is deleted and the next getParameter tries again.
void Url::buildParameters() {
    ParameterMap* parameters = new ParameterMap(4);
    try {
        ArrayList<String> pieces;
        m_query.split('&', true, pieces);
        ArrayList<String> parts;
        for (const String& piece : pieces) {
            piece.split('=', false, parts);
            if (parts.size() == 1) {
                parameters->put(urlDecode(parts[0]), String());
            } else if (parts.size() == 2) {
                parameters->put(urlDecode(parts[0]), urlDecode(parts[1]));
            }
        }
    } catch (...) {
        delete parameters;
        throw;
    }
    delete m_parameters;
    m_parameters = parameters;
}

bool Url::getParameter(const String& name, String& value) {
    value.clear();
    if (m_query.isEmpty()) {
        return false;
    }
    // Null means not decoded yet; a query without usable pairs still leaves an empty map, so it is
    // not split again.
    if (m_parameters == nullptr) {
        buildParameters();
    }
    return m_parameters->get(name, value);
}

String Url::urlEncode(const String& text) {
    String out;
    out.reserve(text.length());
    const char* bytes = text.c_str();
    for (int n = 0; n < text.length(); ++n) {
        const char c = bytes[n];
        if (isAsciiAlnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendEscaped(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

String Url::escapeControlCharacters(const String& text) {
    const char* bytes = text.c_str();
    int n = 0;
    // Finds the first byte to escape, so that text without one is returned unchanged. '%' is not
    // escaped here, which keeps existing escapes intact: "a b%20" becomes "a%20b%20".
    while (n < text.length() && static_cast<signed char>(bytes[n]) > 32) {
        ++n;
    }
    if (n == text.length()) {
        return text;
    }
    String out(bytes, n);
    for (; n < text.length(); ++n) {
        if (static_cast<signed char>(bytes[n]) <= 32) {
            appendEscaped(out, static_cast<unsigned char>(bytes[n]));
        } else {
            out += bytes[n];
        }
    }
    return out;
}

String Url::urlDecode(const String& text) {
    String out;
    out.reserve(text.length());
    const char* bytes = text.c_str();
    const int length = text.length();
    for (int n = 0; n < length; ++n) {
        const char c = bytes[n];
        if (c == '+') {
            // Both digits must lie inside the text, so the '%' that ends "100%" is copied. Decoded
            // bytes are not looked at again: "%2541" gives "%41", not "A".
            out += ' ';
        } else if (c == '%' && n + 2 < length && String::hexDigitValue(bytes[n + 1]) >= 0 &&
                   String::hexDigitValue(bytes[n + 2]) >= 0) {
            out += static_cast<char>((String::hexDigitValue(bytes[n + 1]) << 4) |
                                     String::hexDigitValue(bytes[n + 2]));
            n += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace util
