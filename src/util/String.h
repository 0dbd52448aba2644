#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

namespace util {

template <typename T>
class ArrayList;

// The heap record behind a String. Strings that are copies of each other share one record until one of them
// changes (copy-on-write with an atomic reference count).
struct StringRep {
    char* m_data;                       // the bytes, always followed by a NUL at m_length
    int32_t m_capacity;                 // bytes allocated for m_data, the NUL included
    int32_t m_length;                   // bytes of text, the NUL excluded
    std::atomic<int32_t> m_references;  // number of String objects pointing here
    bool m_external;                    // m_data belongs to the caller: never freed, never written

    constexpr StringRep(char* data, int32_t capacity, int32_t length, int32_t references,
                        bool external) noexcept
        : m_data(data),
          m_capacity(capacity),
          m_length(length),
          m_references(references),
          m_external(external) {}
    StringRep(const StringRep&) = delete;
    StringRep& operator=(const StringRep&) = delete;
};

// A representation of a text with static storage duration, for constant strings that are usable during static
// initialisation: `util::StringRep g_dashRep = util::staticStringRep("-");` then
// `const util::String kDash(g_dashRep);` are both constant-initialised. Such a representation (references 0)
// is never counted, never freed and never written; changing a string that shows it copies the text first.
template <int N>
constexpr StringRep staticStringRep(const char (&text)[N]) noexcept {
    return StringRep(const_cast<char*>(text), N, N - 1, 0, false);
}

// The program-wide empty representation. It is constant-initialised, so empty strings (and strings built
// during static initialisation of any translation unit) never depend on the order of dynamic initialisation.
// It is never counted, never freed and never written.
extern StringRep g_emptyStringRep;

// Byte string, always NUL-terminated, positions and lengths are int. Copies share one representation until
// one of them is changed. Index errors throw util::OutOfRangeException ("Out of range"); searches yield -1
// when they find nothing. Text operations work on bytes in the C locale.
class String {
public:
    // --- construction and assignment
    constexpr String() noexcept : m_rep(&g_emptyStringRep) {}
    // Shows a static representation made with staticStringRep (constant-initialised, no allocation).
    constexpr explicit String(StringRep& staticRep) noexcept : m_rep(&staticRep) {}
    // Copy of a NUL-terminated text; null or "" gives the empty string.
    String(const char* text);  // NOLINT(google-explicit-constructor): texts convert implicitly
    // Copy of exactly n bytes (embedded NULs allowed) plus a NUL; null or n < 1 gives the empty string.
    String(const char* bytes, int n);
    // Shares the representation; an attached (external) text is copied so that the copy owns its bytes.
    String(const String& other);
    String(String&& other) noexcept;
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);
    ~String();

    // A new string with its own copy of the bytes (never shared).
    static String clone(const String& other);

    // Shows a caller-owned NUL-terminated text without copying; any later change copies it first. The caller
    // keeps the text alive while this string (not its copies, which own their bytes) shows it. Text that
    // lies in this string's own storage is copied instead (the string owns those bytes, not the caller).
    void attachExternal(const char* text);
    // Empties the string; a unique owned representation keeps its storage.
    void clear();
    // n < 0 throws "Out of range"; makes room for n bytes, sets the length and the NUL at n (bytes between
    // the old and the new length are not initialised).
    void setLength(int n);
    // n < 0 throws "Out of range"; the text becomes n copies of c.
    void fill(char c, int n);
    // Makes the representation unique and writable and returns its data (room for length() bytes plus the
    // NUL; call reserve first to write more, then setLength).
    char* getBuffer();
    // Makes the string writable for a text of n bytes (the step in front of every change). A unique owned
    // representation grows to exactly n + 1 bytes when it is smaller; a shared, external or empty one is
    // replaced by a unique copy of the first min(n, length) bytes (the empty string when n <= 0).
    void reserve(int n);

    // --- appending and editing
    String& append(const String& other);
    String& append(const char* text);
    String& append(const char* bytes, int n);
    String& append(char c);
    String& operator+=(const String& other) { return append(other); }
    String& operator+=(const char* text) { return append(text); }
    String& operator+=(char c) { return append(c); }
    // Inserts at pos (0 <= pos <= length); any other pos leaves the string unchanged.
    String& insert(int pos, const String& other);
    // Every byte equal to from becomes to, up to the first NUL.
    String& replace(char from, char to);
    // Replaces each occurrence present before the call exactly once; text inside an inserted replacement is
    // never searched again. An empty search text changes nothing.
    String& replaceAll(const String& search, const String& replacement);
    String& replace(const String& search, const String& replacement);
    String& toLowerCase();
    String& toUpperCase();
    // Removes isspace bytes at both ends in place.
    String& trim();
    // Replaces the text by the printf-style result (C library vsnprintf).
    String& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    String& vformat(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    // For each of the n bytes appends "%02x" (hex) or "%02d" (!hex), separator between two bytes.
    String& appendHex(const void* bytes, int n, bool hex = true, const char* separator = "");

    // --- access, comparison and search (none changes the string)
    int length() const { return m_rep->m_length; }
    bool isEmpty() const { return m_rep->m_length == 0; }
    const char* c_str() const { return m_rep->m_data; }
    // i < 0 or i >= length throws "Out of range".
    char charAt(int i) const;
    char operator[](int i) const { return charAt(i); }

    // Exact byte comparison over the whole length.
    bool equals(const String& other) const;
    // False for null; else the same bytes as the NUL-terminated text.
    bool equals(const char* text) const;
    // Byte comparison with tolower on both sides.
    bool equalsIgnoreCase(const String& other) const;
    bool equalsIgnoreCase(const char* text) const;
    // Natural order (runs of digits compare as numbers): <0, 0, >0.
    int compareTo(const String& other) const;
    int compareToIgnoreCase(const String& other) const;
    bool startsWith(const String& prefix, int offset = 0) const;
    bool startsWith(const char* prefix, int offset = 0) const;
    bool endsWith(const String& suffix) const;
    bool endsWith(const char* suffix) const;
    // False when n < 0 or either length < n; else whether the first n bytes agree.
    bool regionEquals(const String& other, int n) const;

    int indexOf(char c) const;
    // -1 when from < 0 or from >= length.
    int indexOf(char c, int from) const;
    // -1 when from < 0 or from >= length (always -1 on an empty string).
    int indexOf(const String& s, int from = 0) const;
    static int indexOfIgnoreCase(const String& text, const String& s, int from = 0);
    int lastIndexOf(char c) const;
    // The last c strictly before from; -1 when from < 0 or from >= length.
    int lastIndexOf(char c, int from) const;
    // The greatest p <= from where s occurs; -1 when from < 0, from >= length or s is empty.
    int lastIndexOf(const String& s, int from) const;
    int lastIndexOf(const String& s) const;

    // Bytes [begin, end); throws "Out of range" when begin < 0, begin > length, end < 0, end > length or
    // begin > end.
    String substring(int begin, int end) const;
    String substring(int begin) const;

    // h = h * 31 + (signed byte) over the length, 32-bit wrap-around.
    int hashCode() const;

    // '*' matches any run of bytes, '?' exactly one byte; contains adds '*' at both ends.
    bool matchesWildcard(const String& pattern, bool ignoreCase, bool contains) const;
    // The same over byte ranges (text and pattern need no NUL and are not copied); a null pointer or a
    // length below 1 is the empty text.
    static bool matchesWildcard(const char* text, int textLength, const char* pattern, int patternLength,
                                bool ignoreCase, bool contains);

    // --- numbers. Leading white space and trailing text are accepted ("12abc" gives 12); out-of-range
    // values, texts without digits and null give false and leave the output alone.
    static bool parseInt(const char* text, int& value);
    // Strictly the decimal digits of [begin, end) (not empty, no sign, no blanks) with a value of at most
    // INT32_MAX; anything else gives false and leaves the output alone.
    static bool parseDigits(const char* begin, const char* end, int32_t& value);
    static bool parseLongLong(const char* text, long long& value);
    static bool parseHex(const char* text, unsigned& value);
    static bool parseOctal(const char* text, unsigned& value);
    // The value 0..15 of one hex digit (either case); -1 for any other byte.
    static int hexDigitValue(char c);
    // "true" / "false" ignoring case; anything else or null gives false and leaves the output alone.
    static bool parseBool(const char* text, bool& value);
    static String valueOf(int value);
    static String valueOf(unsigned value);
    static String valueOf(long value);
    static String valueOf(unsigned long value);
    static String valueOf(long long value);
    static String valueOf(unsigned long long value);
    // Converts n bytes in place; true when no resulting byte has bit 7 set. n <= 0 returns true.
    static bool ebcdicToAscii(char* bytes, long long n);

    // --- splitting and joining
    // Empties out, then adds the pieces between separators and the rest after the last one (empty pieces
    // stay; an empty text gives one empty piece), each trimmed when asked.
    void split(char sep, bool trim, ArrayList<String>& out) const;
    // Splits at any byte of seps; null or "" gives the whole string as the only piece.
    void split(const char* seps, bool trim, ArrayList<String>& out) const;
    // The elements with sep between them; with skipEmpty empty elements are left out with their separator.
    static String join(char sep, const ArrayList<String>& list, bool skipEmpty);

private:
    static bool isStatic(const StringRep* rep);
    bool isUnique() const;
    void release() noexcept;
    void assignCopyOf(const String& other);
    String& appendBytes(const char* bytes, int n);

    StringRep* m_rep;
};

bool operator==(const String& a, const String& b);
bool operator==(const String& a, const char* b);
bool operator==(const char* a, const String& b);
bool operator!=(const String& a, const String& b);
bool operator!=(const String& a, const char* b);
bool operator!=(const char* a, const String& b);

String operator+(const String& a, const String& b);
String operator+(const String& a, const char* b);
String operator+(const char* a, const String& b);

// The elements of list with sep between them, empty ones skipped when asked.
String joinStrings(const ArrayList<String>& list, char sep, bool skipEmpty);

}  // namespace util
