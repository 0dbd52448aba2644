#pragma once

#include <apr_hash.h>
#include <stdint.h>

namespace util {

// Hash functions with the signature of an APR hash function (apr_hashfunc_t), and the bucket hashes of
// util::Map and util::Set.

// The int stored in the key bytes (keys of agent-wide integer identifiers). A key shorter than an int (or a
// null key) hashes to 0.
unsigned int intHashFunc(const char* key, apr_ssize_t* length);

// 64-bit text hash: the key is read in little-endian 8-byte blocks, H = (H + block) * 31, the rest of fewer
// than 8 bytes is added shifted to the top; the result is the low word of H XOR its high word. With a length
// of APR_HASH_KEY_STRING the text's strlen is computed and stored back through length.
unsigned int stringHash64Func(const char* key, apr_ssize_t* length);

// A 64-bit key (the 8 key bytes in host order): its low word XOR its high word.
unsigned int longLongHashFunc(const char* key, apr_ssize_t* length);

// Folds a 64-bit value to 32 bits: low word XOR high word.
inline uint32_t foldHash64(uint64_t value) {
    return static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
}

}  // namespace util
