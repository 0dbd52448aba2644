/*
 * Reduces a key's bytes to a 32-bit bucket hash: an int key is its own hash, while text and 64-bit
 * keys pass through foldHash64. Null and too short keys give 0 instead of being read.
 */
#include "util/Hash.h"

#include <string.h>

namespace util {

namespace {

// Little-endian number of n (at most 8) bytes.
uint64_t readLittleEndian(const unsigned char* bytes, apr_ssize_t n) {
    uint64_t value = 0;
    // Runs from the last byte down, so the first byte ends up lowest: 01 02 gives 0x0201 on a host
    // of either byte order.
    for (apr_ssize_t i = n; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

}  // namespace

unsigned int intHashFunc(const char* key, apr_ssize_t* length) {
    if (key == nullptr || length == nullptr || *length < static_cast<apr_ssize_t>(sizeof(int))) {
        return 0;
    }
    int value;
    memcpy(&value, key, sizeof(value));
    return static_cast<unsigned int>(value);
}

unsigned int stringHash64Func(const char* key, apr_ssize_t* length) {
    if (key == nullptr || length == nullptr) {
        return 0;
    }
    if (*length == APR_HASH_KEY_STRING) {
        *length = static_cast<apr_ssize_t>(strlen(key));
    }
    if (*length <= 0) {
        return 0;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(key);
    apr_ssize_t blocks = *length / 8;
    apr_ssize_t rest = *length % 8;
    uint64_t h = 0;
    for (apr_ssize_t i = 0; i < blocks; ++i) {
        h = (h + readLittleEndian(bytes + i * 8, 8)) * 31u;
    }
    if (rest > 0) {
        // rest is 1 to 7 here, so the shift stays between 8 and 56 bits. For "abc" it is 40:
        // 0x636261 becomes 0x6362610000000000, which folds to 0x63626100.
        h += readLittleEndian(bytes + blocks * 8, rest) << (8 * (8 - rest));
    }
    return foldHash64(h);
}

unsigned int longLongHashFunc(const char* key, apr_ssize_t* length) {
    if (key == nullptr || length == nullptr || *length < static_cast<apr_ssize_t>(sizeof(uint64_t))) {
        return 0;
    }
    uint64_t value;
    memcpy(&value, key, sizeof(value));
    return foldHash64(value);
}

}  // namespace util
