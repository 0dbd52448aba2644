#pragma once

#include <cstdint>

#include "util/String.h"

namespace agent {

// Two text conditions of a sensor as the Collector sends them: each pattern with its match kind forms a
// string match rule (util::StringMatchRule kinds: 1 starts with, 2 ends with, 3 contains, 4 equals). A plain
// record copied member by member; the texts share their representation.
struct SensorPatterns {
    SensorPatterns() = default;
    SensorPatterns(bool enabled, const util::String& pattern1, int32_t matchKind1,
                   const util::String& pattern2, int32_t matchKind2)
        : m_enabled(enabled),
          m_pattern1(pattern1),
          m_matchKind1(matchKind1),
          m_pattern2(pattern2),
          m_matchKind2(matchKind2) {}

    bool operator==(const SensorPatterns& other) const {
        return m_enabled == other.m_enabled && m_pattern1 == other.m_pattern1 &&
               m_matchKind1 == other.m_matchKind1 && m_pattern2 == other.m_pattern2 &&
               m_matchKind2 == other.m_matchKind2;
    }
    bool operator!=(const SensorPatterns& other) const { return !(*this == other); }

    bool m_enabled = false;
    util::String m_pattern1;
    int32_t m_matchKind1 = 0;
    util::String m_pattern2;
    int32_t m_matchKind2 = 0;
};

}  // namespace agent
