#pragma once

#include <cstdint>

namespace technology {
namespace java {
namespace jvmti {

// The layout of the 64-bit JVMTI object tags the agent writes on class loaders and classes:
//
//   bits  0 to 30  id: the class loader id or the class id of the loaded-class registry
//   bits 31 to 60  second field: 0 (the heap dumps keep their ids in a JVMTI environment of their own,
//                  JvmtiHeap, and never read or write the agent's tags)
//   bit  61        class flag
//   bit  62        class loader flag
//   bit  63        0
//
// The registry owns the id and the two flags and writes only those bits (mergeRegistryTag), whatever the
// second field holds.

constexpr int64_t kTagIdMask = 0x7FFFFFFFLL;
constexpr int kTagSecondFieldShift = 31;
constexpr int64_t kTagSecondFieldMax = 0x3FFFFFFFLL;
constexpr int64_t kTagSecondFieldMask = kTagSecondFieldMax << kTagSecondFieldShift;
constexpr int64_t kTagClassFlag = int64_t{1} << 61;
constexpr int64_t kTagClassLoaderFlag = int64_t{1} << 62;
// The bits of the loaded-class registry: the id and the two flags.
constexpr int64_t kTagRegistryMask = kTagIdMask | kTagClassFlag | kTagClassLoaderFlag;

// A tag from its parts; id and second field are cut to their 31 and 30 bits.
constexpr int64_t makeObjectTag(int32_t id, int32_t secondField, bool classFlag, bool classLoaderFlag) {
    return (static_cast<int64_t>(id) & kTagIdMask) |
           ((static_cast<int64_t>(secondField) & kTagSecondFieldMax) << kTagSecondFieldShift) |
           (classFlag ? kTagClassFlag : 0) | (classLoaderFlag ? kTagClassLoaderFlag : 0);
}

constexpr int32_t getTagId(int64_t tag) {
    return static_cast<int32_t>(tag & kTagIdMask);
}

constexpr int32_t getTagSecondField(int64_t tag) {
    return static_cast<int32_t>((tag >> kTagSecondFieldShift) & kTagSecondFieldMax);
}

constexpr bool hasClassFlag(int64_t tag) {
    return (tag & kTagClassFlag) != 0;
}

constexpr bool hasClassLoaderFlag(int64_t tag) {
    return (tag & kTagClassLoaderFlag) != 0;
}

// The tag with its second field replaced (cut to 30 bits); every other bit stays.
constexpr int64_t withTagSecondField(int64_t tag, int32_t secondField) {
    return (tag & ~kTagSecondFieldMask) |
           ((static_cast<int64_t>(secondField) & kTagSecondFieldMax) << kTagSecondFieldShift);
}

// The registry's bits of a tag alone (the second field and bit 63 cleared): the form the registry keys its
// records by.
constexpr int64_t getRegistryTag(int64_t tag) {
    return tag & kTagRegistryMask;
}

// The tag the registry writes on an object that currently carries current: the registry's bits from
// registryTag, the second field from current.
constexpr int64_t mergeRegistryTag(int64_t current, int64_t registryTag) {
    return (registryTag & kTagRegistryMask) | (current & kTagSecondFieldMask);
}

// The tag with its id one higher; an id that wraps to 0 becomes 1, since id 0 means "none" (the bootstrap
// loader, an untracked class). The other bits stay.
constexpr int64_t incrementTagId(int64_t tag) {
    const int64_t next = (tag + 1) & kTagIdMask;
    return (tag & ~kTagIdMask) | (next == 0 ? 1 : next);
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
