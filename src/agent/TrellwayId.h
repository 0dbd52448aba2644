#pragma once

#include <cstdint>

#include "util/HashMap.h"

namespace agent {

// The host's identity of one transaction path; the master agent keys its open paths with it. Two
// identities are the same path when their bytes are equal.
class TrellwayId {
public:
    // ---- virtual operations, in slot order
    // The identity bytes and their count.
    virtual const void* getData() const = 0;
    virtual int32_t getLength() const = 0;
    // The tag id to give a new root path; -1 for the agent's next tag id.
    virtual int32_t getTagId() const = 0;
    // A new identity equal to this one (owned by the caller).
    virtual TrellwayId* clone() const = 0;
    virtual ~TrellwayId() = default;
};

}  // namespace agent

namespace util {

// A path identity is looked up by its bytes; the map stores the pointer it was given (the agent's clone).
// A null identity, or one with a negative length, is never stored and never found.
template <>
struct HashMapKey<agent::TrellwayId*> {
    static agent::TrellwayId* store(agent::TrellwayId* key) { return key; }
    static bool isValid(agent::TrellwayId* key) {
        return key != nullptr && key->getLength() >= 0 && (key->getLength() == 0 || key->getData() != nullptr);
    }
    static const void* bytes(agent::TrellwayId* key) { return key->getLength() > 0 ? key->getData() : ""; }
    static apr_ssize_t length(agent::TrellwayId* key) { return static_cast<apr_ssize_t>(key->getLength()); }
};

}  // namespace util
