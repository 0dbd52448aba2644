/*
 * Implements a copy-on-write byte string with its formatting, search, parsing, splitting and
 * joining helpers. A copy shares the counted representation of its source, and an edit first
 * obtains one that this string alone owns, through reserve or getBuffer, before it writes. Three
 * kinds of representation take part: the static empty one with a reference count of 0, owned
 * buffers that die with their last reference, and attached caller memory, which is neither written
 * nor freed here. Lengths are explicit, so a text can hold NUL bytes, yet operations built on C
 * string functions stop at the first one.
 */
#include "util/String.h"

#include <apr_strings.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include "util/ArrayList.h"
#include "util/Exceptions.h"

namespace util {

namespace {

// Text of the static empty representation and of a cleared attachment. Neither counts as unique,
// so an edit moves to fresh storage instead of writing here.
char s_emptyText[1] = {'\0'};

// Largest text length a representation can hold (capacity = length + 1 must fit an int32).
constexpr int64_t kMaxLength = INT32_MAX - 1;

// Size of the first formatting pass.
constexpr int kFormatBufferSize = 514;

// Takes 64 bits so that callers can add two int lengths without overflow before the check.
// 2147483646 is accepted; 2147483647 is refused because the NUL would push the capacity past an
// int32.
int checkedLength(int64_t n) {
    if (n < 0 || n > kMaxLength) {
        throw std::bad_alloc();
    }
    return static_cast<int>(n);
}

// A unique owned representation of capacity n + 1 holding the first `copy` bytes of bytes and a NUL.
StringRep* makeRep(int n, const char* bytes, int copy) {
    checkedLength(n);
    char* data = new char[static_cast<size_t>(n) + 1];
    StringRep* rep;
    try {
        // The length starts at copy, not n: room beyond the copied bytes is only capacity until
        // the caller writes it and sets the length.
        rep = new StringRep(data, n + 1, copy, 1, false);
    } catch (...) {
        delete[] data;
        throw;
    }
    if (copy > 0) {
        memcpy(data, bytes, static_cast<size_t>(copy));
    }
    data[copy] = '\0';
    return rep;
}

void freeRep(StringRep* rep) noexcept {
    // Attached bytes belong to the caller, so only the bookkeeping object goes away.
    if (!rep->m_external) {
        delete[] rep->m_data;
    }
    delete rep;
}

inline int lowerByte(char c) {
    // The ctype functions accept only unsigned char values or EOF; a plain char above 0x7f may be
    // negative, hence the cast here and in the two helpers below.
    return tolower(static_cast<unsigned char>(c));
}
inline int upperByte(char c) {
    return toupper(static_cast<unsigned char>(c));
}
inline bool isSpaceByte(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Length of the text up to its first NUL (at most length).
int cLength(const char* data, int length) {
    const void* nul = memchr(data, '\0', static_cast<size_t>(length));
    return nul == nullptr ? length : static_cast<int>(static_cast<const char*>(nul) - data);
}

// Replaces every byte before the first NUL by map(byte); a text that map leaves unchanged is not copied.
void mapBytes(String& text, int (*map)(char)) {
    const char* bytes = text.c_str();
    const int end = cLength(bytes, text.length());
    int first = 0;
    // Looking for the first byte that changes lets a shared text stay shared: lower-casing "abc"
    // ends here, while "abC" gives first = 2 and only then pays for a copy.
    while (first < end && map(bytes[first]) == static_cast<unsigned char>(bytes[first])) {
        ++first;
    }
    if (first == end) {
        return;
    }
    // Reserving the current length detaches a shared or attached text. The pointer in bytes may be
    // stale from here on, so the loop reads through data.
    text.reserve(text.length());
    char* data = text.getBuffer();
    for (int i = first; i < end; ++i) {
        data[i] = static_cast<char>(map(data[i]));
    }
}

// Indexed by the unsigned source byte, so a lookup needs no range check.
const unsigned char kEbcdicToAscii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9c, 0x09, 0x86, 0x7f, 0x97, 0x8d, 0x8e, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,  // 0_
    0x10, 0x11, 0x12, 0x13, 0x9d, 0x0a, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8f, 0x1c, 0x1d, 0x1e, 0x1f,  // 1_
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0a, 0x17, 0x1b, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x05, 0x06, 0x07,  // 2_
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9a, 0x9b, 0x14, 0x15, 0x9e, 0x1a,  // 3_
    0x20, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0x5b, 0x21, 0x2e, 0x3c, 0x28, 0x2b, 0x21,  // 4_
    0x26, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0x21, 0x24, 0x2a, 0x29, 0x3b, 0x5e,  // 5_
    0x2d, 0x2f, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0x7c, 0x2c, 0x25, 0x5f, 0x3e, 0x3f,  // 6_
    0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0, 0xc1, 0xc2, 0x60, 0x3a, 0x23, 0x40, 0x27, 0x3d, 0x22,  // 7_
    0xc3, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,  // 8_
    0xca, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f, 0x70, 0x71, 0x72, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0x5d,  // 9_
    0xd1, 0x7e, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0xd2, 0xd3, 0xd4, 0x5b, 0xd6, 0xd7,  // A_
    0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0x5d, 0xe6, 0xe7,  // B_
    0x7b, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed,  // C_
    0x7d, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50, 0x51, 0x52, 0xee, 0xef, 0xf0, 0xf1, 0xf2, 0xf3,  // D_
    0x5c, 0x9f, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9,  // E_
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,  // F_
};

// Parses an unsigned number in the given base into value when it fits 32 bits; a minus sign is refused.
bool parseUnsigned(const char* text, int base, unsigned& value) {
    if (text == nullptr) {
        return false;
    }
    const char* p = text;
    while (isSpaceByte(*p)) {
        ++p;
    }
    // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come
    // back as 1 if it were let through.
    if (*p == '-') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno only on failure; without the reset an old ERANGE would reject a good
    // number.
    errno = 0;
    unsigned long long v = strtoull(p, &end, base);
    // end == p means that no digit was read. Text behind the digits is not an error: in base 16,
    // "1Fz" yields 31.
    if (end == p || errno == ERANGE || v > UINT_MAX) {
        return false;
    }
    value = static_cast<unsigned>(v);
    return true;
}

}  // namespace

#if defined(__clang__)
// Strings built by static initializers elsewhere point at this representation, so it must be ready
// before dynamic initialization starts; the attribute makes clang reject the build if it is not.
// Its reference count of 0 is what isStatic looks for.
[[clang::require_constant_initialization]]
#endif
StringRep g_emptyStringRep(s_emptyText, 0, 0, 0, false);

// --- construction and assignment

String::String(const char* text) : m_rep(&g_emptyStringRep) {
    // Null and empty text both keep the static representation, so an empty string costs no
    // allocation.
    if (text != nullptr && text[0] != '\0') {
        int n = checkedLength(static_cast<int64_t>(strlen(text)));
        m_rep = makeRep(n, text, n);
    }
}

String::String(const char* bytes, int n) : m_rep(&g_emptyStringRep) {
    // Exactly n bytes are taken, embedded NULs included; a null pointer or a count of zero or less
    // gives the empty string.
    if (bytes != nullptr && n > 0) {
        m_rep = makeRep(n, bytes, n);
    }
}

String::String(const String& other) : m_rep(&g_emptyStringRep) {
    StringRep* rep = other.m_rep;
    // Static representations are shared without counting; raising the count from 0 would make them
    // look like owned ones that release could free.
    if (isStatic(rep)) {
        m_rep = rep;
        return;
    }
    if (rep->m_external) {
        // Attached caller memory is never shared: the copy owns its bytes.
        if (rep->m_length > 0) {
            m_rep = makeRep(rep->m_length, rep->m_data, rep->m_length);
        }
        return;
    }
    // Relaxed order is enough, because other already holds a reference and the count cannot drop
    // to zero meanwhile.
    rep->m_references.fetch_add(1, std::memory_order_relaxed);
    m_rep = rep;
}

String::String(String&& other) noexcept : m_rep(other.m_rep) {
    other.m_rep = &g_emptyStringRep;
}

String& String::operator=(const String& other) {
    if (this != &other && m_rep != other.m_rep) {
        // The copy is taken first, so a failed allocation leaves this string as it was. After the
        // exchange the old representation sits in copy and is released at the end of the block.
        String copy(other);
        StringRep* rep = copy.m_rep;
        copy.m_rep = m_rep;
        m_rep = rep;
    }
    return *this;
}

String& String::operator=(String&& other) noexcept {
    // On self-assignment release would drop the very representation that is about to be taken
    // over.
    if (this != &other) {
        release();
        m_rep = other.m_rep;
        other.m_rep = &g_emptyStringRep;
    }
    return *this;
}

String& String::operator=(const char* text) {
    // text may point into this string's own buffer, so it is copied before the old representation
    // goes away with copy.
    String copy(text);
    StringRep* rep = copy.m_rep;
    copy.m_rep = m_rep;
    m_rep = rep;
    return *this;
}

String::~String() {
    release();
}

void String::release() noexcept {
    StringRep* rep = m_rep;
    // The string is left on the static empty representation, so it stays valid whatever follows;
    // clear and reserve use release alone to empty a string.
    m_rep = &g_emptyStringRep;
    if (isStatic(rep)) {
        return;
    }
    // Whoever takes the count from 1 to 0 frees the storage. The acquire side makes the other
    // holders' earlier accesses complete before the delete.
    if (rep->m_references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        freeRep(rep);
    }
}

bool String::isStatic(const StringRep* rep) {
    // Counted representations have at least one reference while a string holds them.
    return rep->m_references.load(std::memory_order_relaxed) == 0;
}

bool String::isUnique() const {
    // True only when the bytes may be written in place: attached memory is excluded even with a
    // single holder, and so is the static representation with its count of 0.
    return !m_rep->m_external && m_rep->m_references.load(std::memory_order_acquire) == 1;
}

String String::clone(const String& other) {
    // Going through the byte constructor gives the result its own storage, where the copy
    // constructor would share it.
    return String(other.c_str(), other.length());
}

void String::attachExternal(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        clear();
        return;
    }
    // The bytes are not copied here, so the caller must keep them alive and unchanged for as long
    // as they stay attached.
    int n = checkedLength(static_cast<int64_t>(strlen(text)));
    // The string's own bytes (all of them or a tail) belong to its representation, which the attach would
    // release (or, when shared, leave to its other holders): they are copied instead.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(m_rep->m_data);
    // Compared as integers because ordering pointers into unrelated arrays has no defined result.
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    if (!m_rep->m_external && !isStatic(m_rep) && at >= begin &&
        at < begin + static_cast<uintptr_t>(m_rep->m_capacity)) {
        String copy(text, n);
        // After the swap copy holds the old representation and drops it on return, when text has
        // already been read.
        std::swap(m_rep, copy.m_rep);
        return;
    }
    // A representation that already describes attached memory is pointed at the new text, which
    // saves an allocation on repeated attaches.
    if (m_rep->m_external && m_rep->m_references.load(std::memory_order_acquire) == 1) {
        m_rep->m_data = const_cast<char*>(text);
        m_rep->m_length = n;
        m_rep->m_capacity = n + 1;
        return;
    }
    StringRep* rep = new StringRep(const_cast<char*>(text), n + 1, n, 1, true);
    release();
    m_rep = rep;
}

void String::clear() {
    StringRep* rep = m_rep;
    if (rep == &g_emptyStringRep) {
        return;
    }
    // A sole owner keeps its buffer, so refilling a cleared string up to the old capacity needs no
    // allocation.
    if (isUnique()) {
        rep->m_length = 0;
        rep->m_data[0] = '\0';
    } else if (rep->m_external && rep->m_references.load(std::memory_order_acquire) == 1) {
        // The object is kept for the next attachExternal but lets go of the caller's memory. It
        // remains marked external, so s_emptyText is never passed to delete.
        rep->m_data = s_emptyText;
        rep->m_capacity = 0;
        rep->m_length = 0;
    } else {
        release();  // shared or static
    }
}

void String::reserve(int n) {
    StringRep* rep = m_rep;
    if (isUnique()) {
        // Capacity counts the NUL, so a capacity of 6 holds 5 bytes of text: n = 5 returns
        // unchanged, n = 6 allocates 7. The new block exists before the old one is deleted, so a
        // failed allocation loses nothing.
        if (n >= rep->m_capacity) {
            checkedLength(n);
            char* data = new char[static_cast<size_t>(n) + 1];
            memcpy(data, rep->m_data, static_cast<size_t>(rep->m_length) + 1);
            delete[] rep->m_data;
            rep->m_data = data;
            rep->m_capacity = n + 1;
        }
        return;
    }
    // For a shared, attached or static string a size of zero or less means dropping the text, not
    // keeping it.
    if (n <= 0) {
        release();
        return;
    }
    // The text is cut to n when it is longer, unlike the unique case above, which never shortens.
    // Editing methods therefore pass at least the current length. The copy must precede release,
    // which may free the source bytes.
    StringRep* fresh = makeRep(n, rep->m_data, n < rep->m_length ? n : rep->m_length);
    release();
    m_rep = fresh;
}

void String::setLength(int n) {
    if (n < 0) {
        throw OutOfRangeException();
    }
    // When the string grows, the bytes between the old text and position n are not set here; the
    // caller has to write them.
    reserve(n);
    // After reserve(0) on a shared or static string this is the common empty representation, which
    // must not be modified.
    if (m_rep == &g_emptyStringRep) {
        return;
    }
    m_rep->m_length = n;
    m_rep->m_data[n] = '\0';
}

void String::fill(char c, int n) {
    if (n < 0) {
        throw OutOfRangeException();
    }
    if (n == 0) {
        clear();
        return;
    }
    // With n above zero, reserve always ends with a representation of this string's own, so the
    // writes below reach no other holder.
    reserve(n);
    memset(m_rep->m_data, c, static_cast<size_t>(n));
    m_rep->m_length = n;
    m_rep->m_data[n] = '\0';
}

char* String::getBuffer() {
    // Even an empty string gets its own one-byte buffer here. The pointer is good for length()
    // bytes plus the NUL, or more after a reserve, until the next call that reallocates or
    // releases.
    if (!isUnique()) {
        int n = m_rep->m_length;
        StringRep* fresh = makeRep(n, m_rep->m_data, n);
        release();
        m_rep = fresh;
    }
    return m_rep->m_data;
}

// --- appending and editing

String& String::appendBytes(const char* bytes, int n) {
    if (bytes == nullptr || n <= 0) {
        return *this;
    }
    int oldLength = m_rep->m_length;
    int total = checkedLength(static_cast<int64_t>(oldLength) + n);
    // Bytes that lie inside this string's own storage must survive the reallocation: keep the old
    // representation alive through a second reference, which also makes reserve copy.
    String keep;
    uintptr_t begin = reinterpret_cast<uintptr_t>(m_rep->m_data);
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    if (!m_rep->m_external && at >= begin && at < begin + static_cast<uintptr_t>(m_rep->m_capacity)) {
        keep = *this;
    }
    // Growth is exact, with no spare room added, so a loop of small appends reallocates again and
    // again unless the caller reserves the final size first, as join does.
    reserve(total);
    memcpy(m_rep->m_data + oldLength, bytes, static_cast<size_t>(n));
    m_rep->m_length = total;
    m_rep->m_data[total] = '\0';
    return *this;
}

String& String::append(const String& other) {
    if (other.length() == 0) {
        return *this;
    }
    String keep(other);  // other may be this string
    return appendBytes(keep.c_str(), keep.length());
}

String& String::append(const char* text) {
    if (text == nullptr) {
        return *this;
    }
    return appendBytes(text, checkedLength(static_cast<int64_t>(strlen(text))));
}

String& String::append(const char* bytes, int n) {
    return appendBytes(bytes, n);
}

String& String::append(char c) {
    // c is a parameter on the stack, so its address cannot lie inside this string's storage.
    return appendBytes(&c, 1);
}

String& String::insert(int pos, const String& other) {
    int oldLength = length();
    // A position outside 0..length is ignored without an exception; pos equal to the length
    // appends.
    if (pos < 0 || pos > oldLength || other.length() == 0) {
        return *this;
    }
    String source(other);  // keeps the inserted bytes alive when other is this string
    int n = source.length();
    int total = checkedLength(static_cast<int64_t>(oldLength) + n);
    reserve(total);
    char* data = m_rep->m_data;
    // The tail moves together with its NUL: inserting "cd" at 2 in "abef" shifts "ef" and the NUL,
    // 3 bytes, from offset 2 to 4. The ranges can overlap, hence memmove.
    memmove(data + pos + n, data + pos, static_cast<size_t>(oldLength - pos) + 1);
    memcpy(data + pos, source.c_str(), static_cast<size_t>(n));
    m_rep->m_length = total;
    return *this;
}

String& String::replace(char from, char to) {
    int end = cLength(c_str(), length());
    // The text is searched before it is detached, so a replace without a hit leaves a shared
    // representation shared. Bytes behind an embedded NUL are not changed.
    const char* hit = static_cast<const char*>(memchr(c_str(), from, static_cast<size_t>(end)));
    if (hit == nullptr || from == to) {
        return *this;
    }
    // Kept as an index, because reserve may move the bytes and leave hit dangling.
    int first = static_cast<int>(hit - c_str());
    reserve(length());
    char* data = m_rep->m_data;
    for (int i = first; i < end; ++i) {
        if (data[i] == from) {
            data[i] = to;
        }
    }
    return *this;
}

String& String::replaceAll(const String& search, const String& replacement) {
    int searchLength = search.length();
    if (searchLength == 0 || length() == 0) {
        return *this;
    }
    // Both copies share storage cheaply. They keep the source text and the replacement readable
    // even if replacement is this very string.
    String text(*this);
    String with(replacement);
    int replacementLength = with.length();
    // The search stops at a NUL inside the search text: a hit counts only where all of its bytes are present.
    auto find = [&text, &search, searchLength](int from) {
        for (int p = text.indexOf(search, from); p >= 0; p = text.indexOf(search, p + 1)) {
            if (searchLength <= text.length() - p &&
                memcmp(text.c_str() + p, search.c_str(), static_cast<size_t>(searchLength)) == 0) {
                return p;
            }
        }
        return -1;
    };
    // Each hit in the result continues the search right behind the inserted replacement, which is the same as
    // searching the original text right behind the replaced occurrence.
    int hits = 0;
    // The first pass only counts, so the result can be allocated once at its exact size. Hits do
    // not overlap: "aa" occurs once in "aaa".
    for (int p = find(0); p >= 0; p = find(p + searchLength)) {
        ++hits;
    }
    if (hits == 0) {
        return *this;
    }
    int oldLength = text.length();
    // Replacing "." by "--" in "a.b.c" gives 5 + 2 * (2 - 1) = 7. The 64-bit product keeps many
    // hits with a long replacement from overflowing before the check.
    int total = checkedLength(static_cast<int64_t>(oldLength) +
                              static_cast<int64_t>(hits) * (replacementLength - searchLength));
    if (total == 0) {
        clear();
        return *this;
    }
    // The result is built beside the current text, and this string changes only after the last
    // byte is in place. A length of 0 stands until then.
    StringRep* rep = makeRep(total, nullptr, 0);
    char* out = rep->m_data;
    const char* in = text.c_str();
    int from = 0;
    for (int p = find(0); p >= 0; p = find(p + searchLength)) {
        // Copies the untouched stretch between the previous hit and this one, then the
        // replacement.
        memcpy(out, in + from, static_cast<size_t>(p - from));
        out += p - from;
        memcpy(out, with.c_str(), static_cast<size_t>(replacementLength));
        out += replacementLength;
        from = p + searchLength;
    }
    if (from < oldLength) {
        memcpy(out, in + from, static_cast<size_t>(oldLength - from));
        out += oldLength - from;
    }
    *out = '\0';
    rep->m_length = static_cast<int>(out - rep->m_data);
    release();
    m_rep = rep;
    return *this;
}

String& String::replace(const String& search, const String& replacement) {
    return replaceAll(search, replacement);
}

String& String::toLowerCase() {
    mapBytes(*this, lowerByte);
    return *this;
}

String& String::toUpperCase() {
    mapBytes(*this, upperByte);
    return *this;
}

String& String::trim() {
    const char* data = c_str();
    int begin = 0;
    int end = length();
    // Length-based, so unlike the case conversions it also looks past embedded NULs. A text of
    // nothing but spaces leaves begin == end and is cleared below.
    while (begin < end && isSpaceByte(data[begin])) {
        ++begin;
    }
    while (end > begin && isSpaceByte(data[end - 1])) {
        --end;
    }
    if (begin == 0 && end == length()) {
        return *this;
    }
    if (begin == end) {
        clear();
        return *this;
    }
    // Makes the bytes writable without changing their offsets, so begin and end still apply to the
    // new storage.
    reserve(length());
    char* out = m_rep->m_data;
    memmove(out, out + begin, static_cast<size_t>(end - begin));
    out[end - begin] = '\0';
    m_rep->m_length = end - begin;
    return *this;
}

String& String::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // va_end must run on the way out of an exception too, since vformat can throw when memory runs
    // out.
    try {
        vformat(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return *this;
}

String& String::vformat(const char* fmt, va_list args) {
    if (fmt == nullptr) {
        clear();
        return *this;
    }
    // The result goes into a fresh buffer, so arguments that point into this string stay intact while they
    // are read; each pass formats from its own copy of the argument list.
    int size = kFormatBufferSize;
    char* data = new char[static_cast<size_t>(size)];
    va_list pass;
    va_copy(pass, args);
    int n = vsnprintf(data, static_cast<size_t>(size), fmt, pass);
    va_end(pass);
    // vsnprintf returns the full length without the NUL, so n equal to the buffer size is already
    // a truncation: a 600-byte result fails the first pass and gets 601 bytes for the second.
    if (n >= size) {
        // Freed before checkedLength and new, either of which may throw.
        delete[] data;
        size = checkedLength(static_cast<int64_t>(n)) + 1;
        data = new char[static_cast<size_t>(size)];
        va_copy(pass, args);
        n = vsnprintf(data, static_cast<size_t>(size), fmt, pass);
        va_end(pass);
    }
    if (n < 0 || n >= size) {
        // An encoding error or a result that changed between the passes: no partial text.
        delete[] data;
        clear();
        return *this;
    }
    StringRep* rep;
    try {
        // The formatting buffer itself becomes the storage. A short result therefore keeps a
        // capacity of 514, which leaves room for later appends.
        rep = new StringRep(data, size, n, 1, false);
    } catch (...) {
        delete[] data;
        throw;
    }
    release();
    m_rep = rep;
    return *this;
}

String& String::appendHex(const void* bytes, int n, bool hex, const char* separator) {
    if (bytes == nullptr || n <= 0) {
        return *this;
    }
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    int64_t separatorLength = separator == nullptr ? 0 : static_cast<int64_t>(strlen(separator));
    // There is one separator fewer than there are bytes. The bytes 5 and 200 in decimal with ":"
    // give "05:200": 1 for the separator plus 2 plus 3, so added is 6.
    int64_t added = separatorLength * (n - 1);
    for (int i = 0; i < n; ++i) {
        added += (hex || in[i] < 100) ? 2 : 3;
    }
    int oldLength = length();
    int total = checkedLength(oldLength + added);
    // The input may lie inside this string: format from a stable copy in that case.
    String keep;
    uintptr_t begin = reinterpret_cast<uintptr_t>(c_str());
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    // The extra 1 counts the terminating NUL as part of the string. The input keeps its offset
    // within the copy.
    if (at >= begin && at < begin + static_cast<uintptr_t>(length()) + 1) {
        keep = clone(*this);
        in = reinterpret_cast<const unsigned char*>(keep.c_str()) + (at - begin);
    }
    reserve(total);
    char* out = m_rep->m_data + oldLength;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && separatorLength > 0) {
            memcpy(out, separator, static_cast<size_t>(separatorLength));
            out += separatorLength;
        }
        // Three decimal digits and the NUL are the longest output for one byte.
        char digits[4];
        int written = snprintf(digits, sizeof(digits), hex ? "%02x" : "%02d", in[i]);
        memcpy(out, digits, static_cast<size_t>(written));
        out += written;
    }
    *out = '\0';
    m_rep->m_length = total;
    return *this;
}

// --- access, comparison and search

char String::charAt(int i) const {
    // The index of the terminating NUL is refused as well.
    if (i < 0 || i >= length()) {
        throw OutOfRangeException();
    }
    return m_rep->m_data[i];
}

bool String::equals(const String& other) const {
    return length() == other.length() && memcmp(c_str(), other.c_str(), static_cast<size_t>(length())) == 0;
}

bool String::equals(const char* text) const {
    if (text == nullptr) {
        return false;
    }
    size_t n = strlen(text);
    // The explicit length decides first, so a string with an embedded NUL never equals a C string,
    // even if both agree up to that NUL.
    return n == static_cast<size_t>(length()) && memcmp(c_str(), text, n) == 0;
}

namespace {

bool sameIgnoringCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (lowerByte(a[i]) != lowerByte(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool String::equalsIgnoreCase(const String& other) const {
    return length() == other.length() &&
           sameIgnoringCase(c_str(), other.c_str(), static_cast<size_t>(length()));
}

bool String::equalsIgnoreCase(const char* text) const {
    if (text == nullptr) {
        return false;
    }
    size_t n = strlen(text);
    return n == static_cast<size_t>(length()) && sameIgnoringCase(c_str(), text, n);
}

int String::compareTo(const String& other) const {
    // Natural order compares runs of digits by their value, so "file9" sorts before "file10". The
    // comparison ends at a NUL, so a result of 0 does not imply equals.
    return apr_strnatcmp(c_str(), other.c_str());
}

int String::compareToIgnoreCase(const String& other) const {
    return apr_strnatcasecmp(c_str(), other.c_str());
}

bool String::startsWith(const String& prefix, int offset) const {
    // The remaining length is computed by subtraction, since offset plus the prefix length could
    // overflow. An empty prefix matches at any valid offset, the end included.
    if (offset < 0 || offset > length() || prefix.length() > length() - offset) {
        return false;
    }
    return memcmp(c_str() + offset, prefix.c_str(), static_cast<size_t>(prefix.length())) == 0;
}

bool String::startsWith(const char* prefix, int offset) const {
    if (prefix == nullptr || offset < 0 || offset > length()) {
        return false;
    }
    size_t n = strlen(prefix);
    if (n > static_cast<size_t>(length() - offset)) {
        return false;
    }
    return memcmp(c_str() + offset, prefix, n) == 0;
}

bool String::endsWith(const String& suffix) const {
    int n = suffix.length();
    if (n > length()) {
        return false;
    }
    // An empty suffix compares zero bytes and matches.
    return memcmp(c_str() + length() - n, suffix.c_str(), static_cast<size_t>(n)) == 0;
}

bool String::endsWith(const char* suffix) const {
    if (suffix == nullptr) {
        return false;
    }
    size_t n = strlen(suffix);
    if (n > static_cast<size_t>(length())) {
        return false;
    }
    return memcmp(c_str() + length() - n, suffix, n) == 0;
}

bool String::regionEquals(const String& other, int n) const {
    // Both texts must really have n bytes; a shorter one is not treated as padded. Bytes behind a
    // common NUL are not compared.
    if (n < 0 || length() < n || other.length() < n) {
        return false;
    }
    return strncmp(c_str(), other.c_str(), static_cast<size_t>(n)) == 0;
}

int String::indexOf(char c) const {
    // strchr would report the terminator as a hit for NUL; memchr over length() bytes finds only
    // NULs that belong to the text.
    if (c == '\0') {
        const void* hit = memchr(c_str(), '\0', static_cast<size_t>(length()));
        return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - c_str());
    }
    const char* hit = strchr(c_str(), c);
    return hit == nullptr ? -1 : static_cast<int>(hit - c_str());
}

int String::indexOf(char c, int from) const {
    if (from < 0 || from >= length()) {
        return -1;
    }
    if (c == '\0') {
        const void* hit = memchr(c_str() + from, '\0', static_cast<size_t>(length() - from));
        return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - c_str());
    }
    const char* hit = strchr(c_str() + from, c);
    return hit == nullptr ? -1 : static_cast<int>(hit - c_str());
}

int String::indexOf(const String& s, int from) const {
    if (from < 0 || from >= length()) {
        return -1;
    }
    // An empty s is found at from itself, as strstr defines it, provided from lies within the
    // text.
    const char* hit = strstr(c_str() + from, s.c_str());
    return hit == nullptr ? -1 : static_cast<int>(hit - c_str());
}

int String::indexOfIgnoreCase(const String& text, const String& s, int from) {
    String lowerText(text);
    String lowerS(s);
    // The conversion works byte for byte, so a position in the lowered copy is valid in the
    // original text too. The copies detach first, which leaves the arguments unchanged.
    lowerText.toLowerCase();
    lowerS.toLowerCase();
    return lowerText.indexOf(lowerS, from);
}

int String::lastIndexOf(char c) const {
    if (c == '\0') {
        for (int i = length() - 1; i >= 0; --i) {
            if (c_str()[i] == '\0') {
                return i;
            }
        }
        return -1;
    }
    const char* hit = strrchr(c_str(), c);
    return hit == nullptr ? -1 : static_cast<int>(hit - c_str());
}

int String::lastIndexOf(char c, int from) const {
    if (from < 0 || from >= length()) {
        return -1;
    }
    // The byte at from is not examined: in "a.b.c" a search for '.' from 3 starts at 2 and returns
    // 1. The search for a string below does include from.
    for (int i = from - 1; i >= 0; --i) {
        if (c_str()[i] == c) {
            return i;
        }
    }
    return -1;
}

int String::lastIndexOf(const String& s, int from) const {
    int n = s.length();
    if (from < 0 || from >= length() || n == 0) {
        return -1;
    }
    const char* data = c_str();
    char first = s.c_str()[0];
    for (int p = from; p >= 0; --p) {
        // Near the end fewer than n bytes may remain, but strncmp halts at the terminating NUL and
        // does not run past the buffer.
        if (data[p] == first && strncmp(data + p, s.c_str(), static_cast<size_t>(n)) == 0) {
            return p;
        }
    }
    return -1;
}

int String::lastIndexOf(const String& s) const {
    // The last place where s can fit. A longer s makes this negative and an empty one makes it
    // equal to the length; both give -1.
    return lastIndexOf(s, length() - s.length());
}

String String::substring(int begin, int end) const {
    if (begin < 0 || begin > length() || end < 0 || end > length() || begin > end) {
        throw OutOfRangeException();
    }
    // end is exclusive, so begin == end yields an empty string. The result has its own bytes and
    // does not depend on this string.
    return String(c_str() + begin, end - begin);
}

String String::substring(int begin) const {
    return substring(begin, length());
}

int String::hashCode() const {
    uint32_t h = 0;
    const char* data = c_str();
    for (int i = 0; i < length(); ++i) {
        // Each byte is widened as signed whatever the platform's plain char is, so hashes agree
        // across builds, and the unsigned arithmetic wraps without undefined overflow. "ab" gives
        // 97 * 31 + 98 = 3105.
        h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
    }
    return static_cast<int>(static_cast<int32_t>(h));
}

bool String::matchesWildcard(const String& pattern, bool ignoreCase, bool contains) const {
    return matchesWildcard(c_str(), length(), pattern.c_str(), pattern.length(), ignoreCase, contains);
}

bool String::matchesWildcard(const char* text, int textLength, const char* pattern, int patternLength,
                             bool ignoreCase, bool contains) {
    // Null pointers and lengths of zero or less become an empty range, so the loops below need no
    // further checks. An empty text matches an empty pattern or one made of '*' only.
    const char* t = text != nullptr && textLength > 0 ? text : "";
    const char* tEnd = t + (text != nullptr && textLength > 0 ? textLength : 0);
    const char* p = pattern != nullptr && patternLength > 0 ? pattern : "";
    const char* pEnd = p + (pattern != nullptr && patternLength > 0 ? patternLength : 0);
    auto same = [ignoreCase](char a, char b) {
        return a == b || (ignoreCase && lowerByte(a) == lowerByte(b));
    };

    // Where the pattern resumes after the last '*' (the implied leading one when contains), and where in the
    // text the rest after it was last tried.
    const char* starPattern = nullptr;
    const char* starText = nullptr;
    if (contains) {
        // Acts as if a '*' had just been read in front of the pattern, so a mismatch retries one
        // byte further along the text.
        starPattern = p;
        starText = t;
    } else {
        // Up to the first '*' every pattern byte takes exactly one text byte.
        while (t < tEnd && (p == pEnd || *p != '*')) {
            if (p == pEnd || (*p != '?' && !same(*p, *t))) {
                return false;
            }
            ++p;
            ++t;
        }
    }
    // Greedy scan; on a mismatch the last '*' takes one more text byte. With contains the implied trailing
    // '*' takes whatever follows a complete match.
    while (t < tEnd) {
        // Without contains, a finished pattern with text left over is a mismatch instead, and
        // falls through to the retry below.
        if (p == pEnd && contains) {
            return true;
        }
        if (p < pEnd && *p == '*') {
            if (++p == pEnd) {
                return true;
            }
            // Only the latest '*' is remembered: whatever an earlier one could take by growing,
            // this one can take as well. That keeps the scan free of recursion.
            starPattern = p;
            starText = t;
        } else if (p < pEnd && (*p == '?' || same(*p, *t))) {
            ++p;
            ++t;
        } else {
            if (starPattern == nullptr) {
                return false;
            }
            // For "a*c" on "abcbc" the 'c' at 2 matches first, but text is left over, so the scan
            // retries from 3 and then 4, where pattern and text end together.
            p = starPattern;
            t = ++starText;
        }
    }
    // With the text used up, the remaining pattern can match only if it is all '*', each taking
    // nothing.
    while (p < pEnd && *p == '*') {
        ++p;
    }
    return p == pEnd;
}

// --- numbers

bool String::parseDigits(const char* begin, const char* end, int32_t& value) {
    if (begin == nullptr || begin >= end) {
        return false;
    }
    int64_t number = 0;
    for (const char* c = begin; c != end; ++c) {
        // Signs and spaces are refused like any other non-digit, and the range needs no NUL behind
        // it. value is written only on success.
        if (*c < '0' || *c > '9') {
            return false;
        }
        number = number * 10 + (*c - '0');
        // Checked after each digit, so number stays far below the 64-bit limit however long the
        // input is. "2147483647" passes; "2147483648" fails at its last digit.
        if (number > INT32_MAX) {
            return false;
        }
    }
    value = static_cast<int32_t>(number);
    return true;
}

bool String::parseInt(const char* text, int& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // The INT limits matter where long has 64 bits; where it has 32, ERANGE reports the overflow.
    // Leading spaces, a sign and trailing text are accepted, so "12ab" gives 12.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool String::parseLongLong(const char* text, long long& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    // ERANGE is the only overflow test here, because strtoll already returns the target type.
    if (end == text || errno == ERANGE) {
        return false;
    }
    value = v;
    return true;
}

bool String::parseHex(const char* text, unsigned& value) {
    // strtoull skips an optional 0x prefix in base 16, so "1f" and "0x1F" both give 31.
    return parseUnsigned(text, 16, value);
}

bool String::parseOctal(const char* text, unsigned& value) {
    return parseUnsigned(text, 8, value);
}

int String::hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool String::parseBool(const char* text, bool& value) {
    if (text == nullptr) {
        return false;
    }
    String s;
    // Attached, not copied: s ends before this method returns, so text outlives it. Surrounding
    // spaces are not trimmed and make the parse fail.
    s.attachExternal(text);
    if (s.equalsIgnoreCase("true")) {
        value = true;
        return true;
    }
    if (s.equalsIgnoreCase("false")) {
        value = false;
        return true;
    }
    return false;
}

String String::valueOf(int value) {
    return valueOf(static_cast<long long>(value));
}
String String::valueOf(unsigned value) {
    return valueOf(static_cast<unsigned long long>(value));
}
String String::valueOf(long value) {
    return valueOf(static_cast<long long>(value));
}
String String::valueOf(unsigned long value) {
    return valueOf(static_cast<unsigned long long>(value));
}

String String::valueOf(long long value) {
    // The longest 64-bit value takes 20 characters with its sign, so snprintf cannot truncate here
    // or in the unsigned version.
    char digits[32];
    int n = snprintf(digits, sizeof(digits), "%lld", value);
    return String(digits, n);
}

String String::valueOf(unsigned long long value) {
    char digits[32];
    int n = snprintf(digits, sizeof(digits), "%llu", value);
    return String(digits, n);
}

bool String::ebcdicToAscii(char* bytes, long long n) {
    if (bytes == nullptr || n <= 0) {
        return true;
    }
    bool ascii = true;
    for (long long i = 0; i < n; ++i) {
        unsigned char converted = kEbcdicToAscii[static_cast<unsigned char>(bytes[i])];
        bytes[i] = static_cast<char>(converted);
        // One result with the top bit set makes the answer false for good, but the loop goes on
        // and converts the rest in place.
        ascii = ascii && (converted & 0x80) == 0;
    }
    return ascii;
}

// --- splitting and joining

void String::split(char sep, bool trim, ArrayList<String>& out) const {
    String text(*this);  // out may hold this string
    // Cleared only after the copy above, and the loop reads from text alone.
    out.clear();
    const char* data = text.c_str();
    int n = text.length();
    int start = 0;
    for (;;) {
        // There is always one piece more than there are separators: "a,,b" gives "a", "" and "b",
        // "a," ends with an empty piece, and an empty text gives a single empty one.
        const void* hit = memchr(data + start, sep, static_cast<size_t>(n - start));
        int end = hit == nullptr ? n : static_cast<int>(static_cast<const char*>(hit) - data);
        String piece(data + start, end - start);
        if (trim) {
            piece.trim();
        }
        out.add(piece);
        if (hit == nullptr) {
            break;
        }
        start = end + 1;
    }
}

void String::split(const char* seps, bool trim, ArrayList<String>& out) const {
    if (seps == nullptr || seps[0] == '\0') {
        // Without separators the whole text is the only piece. It is copied before out is cleared,
        // since out may hold this string.
        String whole(*this);
        if (trim) {
            whole.trim();
        }
        out.clear();
        out.add(whole);
        return;
    }
    String text(*this);
    if (seps[1] != '\0') {
        // Every other separator byte becomes the first one (in a copy).
        const char* others = seps + 1;
        // strchr also matches the terminator of others, so NUL is excluded explicitly; otherwise
        // embedded NULs would turn into separators.
        auto isOther = [others](char c) { return c != '\0' && strchr(others, c) != nullptr; };
        int n = text.length();
        int i = 0;
        while (i < n && !isOther(text.c_str()[i])) {
            ++i;
        }
        if (i < n) {
            // text still shares its bytes with this string here; getBuffer detaches it, so the
            // original keeps its separators. With ",;" the text "a;b,c" becomes "a,b,c" before the
            // split on ','.
            char* data = text.getBuffer();
            for (; i < n; ++i) {
                if (isOther(data[i])) {
                    data[i] = seps[0];
                }
            }
        }
    }
    text.split(seps[0], trim, out);
}

String String::join(char sep, const ArrayList<String>& list, bool skipEmpty) {
    int64_t total = 0;
    int count = 0;
    for (int i = 0; i < list.size(); ++i) {
        const String& element = list.get(i);
        if (skipEmpty && element.length() == 0) {
            continue;
        }
        // A separator is counted only from the second accepted element on: "a", "" and "b" need 4
        // bytes, or 3 with skipEmpty. The second loop must skip the same elements for the size to
        // fit.
        total += element.length() + (count > 0 ? 1 : 0);
        ++count;
    }
    String result;
    // Reached for an empty list, when all elements were skipped, or for one empty element. Two
    // empty elements without skipEmpty still produce a separator.
    if (total == 0) {
        return result;
    }
    // Reserving the exact total lets the appends below write in place without reallocating.
    result.reserve(checkedLength(total));
    count = 0;
    for (int i = 0; i < list.size(); ++i) {
        const String& element = list.get(i);
        if (skipEmpty && element.length() == 0) {
            continue;
        }
        if (count++ > 0) {
            result.append(sep);
        }
        result.append(element);
    }
    return result;
}

String joinStrings(const ArrayList<String>& list, char sep, bool skipEmpty) {
    return String::join(sep, list, skipEmpty);
}

// --- operators

bool operator==(const String& a, const String& b) {
    return a.equals(b);
}
bool operator==(const String& a, const char* b) {
    // A null pointer equals no string, not even an empty one, so the matching operator!= returns
    // true for it.
    return a.equals(b);
}
bool operator==(const char* a, const String& b) {
    return b.equals(a);
}
bool operator!=(const String& a, const String& b) {
    return !a.equals(b);
}
bool operator!=(const String& a, const char* b) {
    return !a.equals(b);
}
bool operator!=(const char* a, const String& b) {
    return !b.equals(a);
}

String operator+(const String& a, const String& b) {
    String result;
    // One allocation serves both appends. When both operands are empty, the reserve of 0 leaves
    // the static empty representation.
    result.reserve(checkedLength(static_cast<int64_t>(a.length()) + b.length()));
    result.append(a).append(b);
    return result;
}

String operator+(const String& a, const char* b) {
    // result first shares a's bytes; the append sees the second reference and copies, so a is not
    // changed. A null b returns a's text as it is.
    String result(a);
    result.append(b);
    return result;
}

String operator+(const char* a, const String& b) {
    String result(a);
    result.append(b);
    return result;
}

}  // namespace util
