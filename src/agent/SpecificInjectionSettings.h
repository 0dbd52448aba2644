#pragma once

#include "agent/InjectionBehavior.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/StringMatchRule.h"

namespace agent {

// The ordered rules that decide how the JavaScript agent is injected for a request URL or name: the first
// rule whose pattern matches gives the behaviour. Filled by the control channel's payload reader; used from
// one thread at a time.
class SpecificInjectionSettings {
public:
    struct Setting {
        util::StringMatchRule m_rule;
        InjectionBehavior m_behavior;
    };

    SpecificInjectionSettings() = default;

    // Removes every rule; the storage is kept for the next rules.
    void clear() { m_settings.clear(); }
    // Appends a rule holding copies of rule and behaviour.
    void add(const util::StringMatchRule& rule, const InjectionBehavior& behavior);
    // The behaviour of the first rule that matches text; automatic with an empty text when none matches.
    InjectionBehavior find(const util::String& text) const;

    int size() const { return m_settings.size(); }
    const Setting& get(int index) const { return m_settings.get(index); }
    uint32_t capacity() const { return m_settings.capacity(); }

private:
    util::ArrayList<Setting> m_settings;
};

}  // namespace agent
