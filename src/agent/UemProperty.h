#pragma once

#include <cstdint>

#include "agent/ByteArray.h"
#include "agent/SensorPatterns.h"
#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

// Five values that describe one browser matcher of end-user monitoring, in wire order.
struct BrowserMatcherDesc {
    BrowserMatcherDesc() = default;
    BrowserMatcherDesc(int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5)
        : m_value1(value1), m_value2(value2), m_value3(value3), m_value4(value4), m_value5(value5) {}

    bool operator==(const BrowserMatcherDesc& other) const {
        return m_value1 == other.m_value1 && m_value2 == other.m_value2 && m_value3 == other.m_value3 &&
               m_value4 == other.m_value4 && m_value5 == other.m_value5;
    }

    int32_t m_value1 = 0;
    int32_t m_value2 = 0;
    int32_t m_value3 = 0;
    int32_t m_value4 = 0;
    int32_t m_value5 = 0;
};

// One end-user monitoring property as the Collector sends it (the control payload reader fills it; its wire
// order differs from the member order). A plain record copied member by member; texts share their
// representation, lists are copied element by element.
struct UemProperty {
    // Values of m_mode and m_injectionStrategy that are kept; any other received value is stored as 1.
    static constexpr int32_t kModeActive = 1;
    static constexpr int32_t kInjectionSync = 1;

    int32_t m_mode = kModeActive;
    util::String m_name;
    bool m_flag1 = false;
    bool m_flag2 = false;
    int32_t m_injectionStrategy = kInjectionSync;
    util::String m_text1;
    util::String m_text3;
    util::String m_text4;
    util::String m_text2;
    // Items key=value separated by "|".
    util::String m_options;
    bool m_flag3 = false;
    // Filled pairwise: one element each per wire pair.
    util::ArrayList<ByteArray<16u> > m_hashes1;
    util::ArrayList<ByteArray<16u> > m_hashes2;
    bool m_flag4 = false;
    util::ArrayList<BrowserMatcherDesc> m_browserMatchers;
    int64_t m_value64 = 0;
    bool m_flag5 = false;
    // Each enabled, with an empty second pattern of kind 1.
    util::ArrayList<SensorPatterns> m_patterns;
    bool m_flag6 = false;
    bool m_flag7 = false;
    int32_t m_value1 = 0;
    int32_t m_value2 = 0;
    int32_t m_value3 = 0;
    int32_t m_value4 = 0;
    int32_t m_value5 = 0;
    // The "reportUrl=" item of the options, or "vantOrellMonitor" when it is missing or empty.
    util::String m_monitorName;
    util::String m_versionText;
    util::String m_versionNumber;
    bool m_flag8 = false;
};

}  // namespace agent
