#pragma once

#include <apr_hash.h>

#include <cstdint>

#include "agent/EndPoint.h"
#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/Pair.h"
#include "util/String.h"
#include "util/TypedLinkedList.h"

namespace agent {

// The pairs of the "exclude" option (match kind, pattern).
using ExclusionList = util::TypedLinkedList<util::KeyValuePair<util::String, util::String> >;

// One entry of the option table: where the value of an option may come from, how its text is converted and
// which field receives it. The default is the field's value when the entry was made (the value a warning
// names as kept).
class Option {
public:
    // Kinds: how the value text is converted.
    static constexpr int32_t kCharBuffer = 0;  // fixed char array, size in the multiplier
    static constexpr int32_t kText = 1;        // util::String
    static constexpr int32_t kFlag = 2;        // bool: yes, true, no, false
    static constexpr int32_t kTriState = 3;    // int32: yes/true 1, no/false 0, auto -1
    static constexpr int32_t kInt64 = 4;       // int64 decimal, times the multiplier
    static constexpr int32_t kEndPoint = 5;    // agent::EndPoint: host or host:port
    static constexpr int32_t kLogLevel = 6;    // int32 level of util::Log
    static constexpr int32_t kPairList = 7;    // ExclusionList: key:value items separated by ';'
    static constexpr int32_t kAlias = 8;       // the full name of an agent option or debug flag
    static constexpr int32_t kInt32 = 9;       // int32 decimal, times the multiplier

    Option() = default;

    // Each factory copies the target's current value into the default. env may be null (no variable).
    static Option charBuffer(const char* env, char* buffer, int64_t size);
    static Option text(const char* env, util::String* target);
    static Option flag(const char* env, bool* target);
    static Option triState(const char* env, int32_t* target);
    // Numbers below minimum are refused (kinds 4 and 9 always refuse negative numbers).
    static Option int64(const char* env, int64_t* target, int64_t multiplier, int64_t minimum = 0);
    static Option int32(const char* env, int32_t* target, int64_t multiplier, int64_t minimum = 0);
    static Option endPoint(const char* env, EndPoint* target);
    static Option logLevel(const char* env, int32_t* target);
    static Option pairList(const char* env, ExclusionList* target);
    // fullName must outlive the option (a literal).
    static Option alias(const char* env, const char* fullName);

    const char* m_environmentVariable = nullptr;
    int32_t m_kind = kText;
    // The field; for kind 7 the list; for kind 8 the full option name (const char*).
    void* m_target = nullptr;
    // Factor of kinds 4 and 9; the buffer size of kind 0; 0 otherwise.
    int64_t m_multiplier = 0;
    // Kinds 2 (0 or 1), 3, 4, 6 and 9: the field's value at registration.
    int64_t m_defaultNumber = 0;
    // Kinds 4 and 9: the smallest accepted number (before the multiplier).
    int64_t m_minimum = 0;
    // Kind 5: the field's endpoint at registration.
    EndPoint m_defaultEndPoint;
    // Kinds 0 and 1: the field's text at registration.
    util::String m_defaultText;
};

// The option table of one evaluation: options by their lower-cased name, kept in registration order so that
// options that write the same field are always applied in the same order. The first registration of a name
// wins. The lookups hold the map's re-entrant "HashMapMutex".
class OptionTable {
public:
    OptionTable();
    OptionTable(const OptionTable&) = delete;
    OptionTable& operator=(const OptionTable&) = delete;

    // Adds the option under the lower-cased name unless that name is taken; true when added.
    bool add(const char* name, const Option& option);
    // A copy of the option of that name (compared lower-cased); false when unknown.
    bool get(const util::String& name, Option& out) const;
    bool contains(const util::String& name) const;

    int size() const { return m_order.size(); }
    // The lower-cased name of the i-th registered option.
    const util::String& nameAt(int i) const { return m_order.get(i); }

private:
    util::HashMap<util::String, Option, &apr_hashfunc_default> m_options;
    util::ArrayList<util::String> m_order;
};

}  // namespace agent
