/*
 * Builds option entries and keeps them in a table that ignores the case of names. Each factory
 * records the target address and, except for lists and aliases, a copy of the target's present
 * value as the default, so the target must already hold its default when the factory runs. The
 * table pairs a map for lookups with a list of keys for the order, and both hold the same
 * lower-cased names.
 */
#include "agent/Option.h"

#include <cstring>

namespace agent {

namespace {

Option make(const char* env, int32_t kind, void* target) {
    Option option;
    option.m_environmentVariable = env;
    option.m_kind = kind;
    option.m_target = target;
    return option;
}

}  // namespace

Option Option::charBuffer(const char* env, char* buffer, int64_t size) {
    Option option = make(env, kCharBuffer, buffer);
    option.m_multiplier = size;
    if (buffer != nullptr && size > 0) {
        // The length is bounded by the buffer size, so an array filled to its last byte without a
        // terminating zero is not read past its end.
        option.m_defaultText =
            util::String(buffer, static_cast<int>(strnlen(buffer, static_cast<size_t>(size))));
    }
    return option;
}

Option Option::text(const char* env, util::String* target) {
    Option option = make(env, kText, target);
    if (target != nullptr) {
        option.m_defaultText = *target;
    }
    return option;
}

Option Option::flag(const char* env, bool* target) {
    Option option = make(env, kFlag, target);
    option.m_defaultNumber = target != nullptr && *target ? 1 : 0;
    return option;
}

Option Option::triState(const char* env, int32_t* target) {
    Option option = make(env, kTriState, target);
    option.m_defaultNumber = target != nullptr ? *target : -1;
    return option;
}

namespace {

// The number options of both widths: scaled by the multiplier, refused below the minimum.
template <typename T>
Option numberOption(Option option, const T* target, int64_t multiplier, int64_t minimum) {
    option.m_multiplier = multiplier;
    option.m_minimum = minimum;
    // The default is the field as it stands, already in the field's unit, while the minimum
    // applies to the typed number: with multiplier 1000 and minimum 5, "4" is refused and "5"
    // stores 5000.
    option.m_defaultNumber = target != nullptr ? *target : 0;
    return option;
}

}  // namespace

Option Option::int64(const char* env, int64_t* target, int64_t multiplier, int64_t minimum) {
    return numberOption(make(env, kInt64, target), target, multiplier, minimum);
}

Option Option::int32(const char* env, int32_t* target, int64_t multiplier, int64_t minimum) {
    return numberOption(make(env, kInt32, target), target, multiplier, minimum);
}

Option Option::endPoint(const char* env, EndPoint* target) {
    Option option = make(env, kEndPoint, target);
    if (target != nullptr) {
        option.m_defaultEndPoint = *target;
    }
    return option;
}

Option Option::logLevel(const char* env, int32_t* target) {
    Option option = make(env, kLogLevel, target);
    option.m_defaultNumber = target != nullptr ? *target : -1;
    return option;
}

Option Option::pairList(const char* env, ExclusionList* target) {
    return make(env, kPairList, target);
}

Option Option::alias(const char* env, const char* fullName) {
    // The target is a void pointer shared by all kinds, hence the cast; setOption reads it back as
    // const char* and does not write through it.
    return make(env, kAlias, const_cast<char*>(fullName));
}

OptionTable::OptionTable() : m_options(nullptr, util::String("OptionTable_options"), true) {}

bool OptionTable::add(const char* name, const Option& option) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    util::String key(name);
    key.toLowerCase();
    if (!m_options.putIfAbsent(key, option)) {
        return false;
    }
    // Reached only when the map took the key, so a repeated name adds no second entry here and
    // each name in the order list can be found in the map.
    m_order.add(key);
    return true;
}

bool OptionTable::get(const util::String& name, Option& out) const {
    util::String key(name);
    key.toLowerCase();
    return m_options.get(key, out);
}

bool OptionTable::contains(const util::String& name) const {
    util::String key(name);
    key.toLowerCase();
    return m_options.containsKey(key);
}

}  // namespace agent
