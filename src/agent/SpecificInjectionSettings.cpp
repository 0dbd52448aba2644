/*
 * Keeps injection rules in the order they were added and answers a lookup with the first match.
 */
#include "agent/SpecificInjectionSettings.h"

namespace agent {

void SpecificInjectionSettings::add(const util::StringMatchRule& rule, const InjectionBehavior& behavior) {
    Setting setting;
    setting.m_rule = rule;
    setting.m_behavior = behavior;
    m_settings.add(setting);
}

InjectionBehavior SpecificInjectionSettings::find(const util::String& text) const {
    // A broad rule added early hides narrower ones behind it, so the add() order matters.
    for (const Setting& setting : m_settings) {
        if (setting.m_rule.matches(text)) {
            return setting.m_behavior;
        }
    }
    return InjectionBehavior(InjectionBehavior::kAutomatic, util::String());
}

}  // namespace agent
