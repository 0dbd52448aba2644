#pragma once

#include <cstdint>
#include <cstring>

#include "util/String.h"

namespace technology {
namespace shared {

// A class as the Collector identifies it: the class name (internal form with '/') and the 16-byte MD5
// digest of its class file.
struct MetaClassKey {
    static constexpr int32_t kDigestSize = 16;

    util::String m_name;
    uint8_t m_digest[kDigestSize] = {};

    MetaClassKey() = default;
    MetaClassKey(const util::String& name, const uint8_t digest[kDigestSize]) : m_name(name) {
        std::memcpy(m_digest, digest, kDigestSize);
    }

    bool hasDigest(const uint8_t digest[kDigestSize]) const {
        return std::memcmp(m_digest, digest, kDigestSize) == 0;
    }
};

}  // namespace shared
}  // namespace technology
