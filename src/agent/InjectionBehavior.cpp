/*
 * Turns an injection setting into a short text, quoting the insert text only for the before and
 * after kinds.
 */
#include "agent/InjectionBehavior.h"

namespace agent {

util::String InjectionBehavior::toString() const {
    switch (m_kind) {
        case kNoInjection:
            return util::String("noop");
        case kAutomatic:
            return util::String("auto");
        case kBefore:
            return util::String("before '") + m_text + "'";
        case kAfter:
            return util::String("after '") + m_text + "'";
        case kBlock:
            return util::String("block");
        // m_kind is public and unchecked, so any other number ends here.
        default:
            return util::String("(faulty InjectionBehavior)");
    }
}

}  // namespace agent
