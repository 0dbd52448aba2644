#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "agent/JsAgentFeature.h"
#include "agent/SensorPatterns.h"
#include "agent/UemProperty.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/RelaxedAtomic.h"
#include "util/SpinLock.h"
#include "util/String.h"

namespace util {
class Bitset;
}

namespace agent {

// Sensor patterns with three conditions (the logging sensor).
struct SensorPatternTriple {
    bool m_enabled = false;
    util::String m_pattern1;
    int32_t m_matchKind1 = 0;
    util::String m_pattern2;
    int32_t m_matchKind2 = 0;
    util::String m_pattern3;
    int32_t m_matchKind3 = 0;
};

// One web request attribute to capture.
struct SensorAttribute {
    int32_t m_kind = 0;
    util::String m_text1;
    util::String m_text2;
};

// One heap sensor entry.
struct HeapProperty {
    int32_t m_id = 0;
    bool m_flag1 = false;
    bool m_flag2 = false;
    util::ArrayList<SensorPatterns> m_patterns;
};

// The heap size entry that goes with the heap entry of the same id (second patterns always empty, kind 0).
struct HeapSizeProperty {
    int32_t m_id = 0;
    bool m_flag = false;
    util::ArrayList<SensorPatterns> m_patterns;
};

// Everything the Collector sends down on the control channel that the agent keeps as state. One instance
// lives in every controller; the control payload readers and command handlers fill it. All members are
// public.
//
// Threads: only the "controller" thread writes. Scalars are relaxed atomics, so any thread may read them
// at any time (and handlers assign them like plain values). The sensor-type lists are arrays of relaxed
// atomics, updated in place value by value. Texts, lists and the contents of the method bit sets are larger
// than a word: the controller thread reads them directly, but it changes them only through `replace`
// (a swap under the parameters' lock), and every other thread reads them only through `snapshot` (a copy
// taken under that lock).
class AgentParameters {
public:
    // Elements of each sensor-type list; a list ends at its first 0.
    static constexpr int kSensorTypeListSize = 256;
    // Bits of each method list (one per method id); the controller creates the sets.
    static constexpr int kMethodListBits = 16384;

    using SensorTypeList = std::unique_ptr<util::RelaxedAtomic<int32_t>[]>;

    AgentParameters();
    virtual ~AgentParameters();

    AgentParameters(const AgentParameters&) = delete;
    AgentParameters& operator=(const AgentParameters&) = delete;

    // Controller thread: member takes fresh's contents under the lock, fresh leaves with the old ones (to be
    // destroyed by the caller, outside the lock). member must be a text, list or bit set of this object.
    template <typename T>
    void replace(T& member, T& fresh) {
        util::AutoLock<util::SpinLock> guard(m_lock);
        using std::swap;
        swap(member, fresh);
    }

    // Any thread: a copy of member taken under the lock.
    template <typename T>
    T snapshot(const T& member) const {
        util::AutoLock<util::SpinLock> guard(m_lock);
        return T(member);
    }

    util::RelaxedAtomic<bool> m_capture{true};
    util::RelaxedAtomic<int16_t> m_stringCaptureLength{250};
    util::RelaxedAtomic<bool> m_jdbcFlag1{false};
    util::RelaxedAtomic<bool> m_jdbcFlag2{false};
    util::RelaxedAtomic<int16_t> m_jdbcValue{4096};
    util::RelaxedAtomic<uint8_t> m_msmqValue{0};
    // Created and deleted by the controller (null until then); the pointers never change while its
    // thread runs.
    util::Bitset* m_methodCaptureBlacklist = nullptr;
    util::Bitset* m_methodEntrypointWhitelist = nullptr;
    SensorTypeList m_sensorCaptureBlacklist;
    SensorTypeList m_sensorEntrypointWhitelist;
    SensorTypeList m_sensorEnableWhitelist;
    // 0 disabled, 1 enabled, any other value automatic.
    util::RelaxedAtomic<int32_t> m_captureCpuTimes{2};
    util::RelaxedAtomic<bool> m_cpuTimesOn{true};
    util::RelaxedAtomic<bool> m_eventStatisticsOn{false};
    // Share of transaction paths to capture in thousandths of a percent (100000 = 100 %).
    util::RelaxedAtomic<int32_t> m_execPathPercentage{100000};
    util::RelaxedAtomic<int32_t> m_serverId{0};
    util::ArrayList<SensorPatterns> m_webRequestPatterns;
    util::RelaxedAtomic<bool> m_webRequestFlag1{false};
    util::RelaxedAtomic<bool> m_webRequestFlag2{true};
    util::ArrayList<SensorAttribute> m_webRequestAttributes;
    util::RelaxedAtomic<bool> m_webRequestInfoReceived{false};
    util::RelaxedAtomic<bool> m_webserviceFlag{false};
    util::RelaxedAtomic<bool> m_webRequestOption1{false};
    util::RelaxedAtomic<bool> m_webRequestOption2{true};
    util::ArrayList<SensorPatterns> m_clientSideWebRequestPatterns;
    util::RelaxedAtomic<int16_t> m_clientSideWebRequestValue{0};
    util::RelaxedAtomic<bool> m_clientSideWebRequestFlag{false};
    util::RelaxedAtomic<bool> m_clientSideWebRequestInfoReceived{false};
    util::ArrayList<SensorPatternTriple> m_loggingPatterns;
    util::RelaxedAtomic<bool> m_loggingFlag{true};
    util::ArrayList<SensorPatterns> m_exceptionPatterns;
    util::RelaxedAtomic<bool> m_exceptionFlag1{true};
    util::RelaxedAtomic<bool> m_exceptionFlag2{false};
    util::RelaxedAtomic<bool> m_exceptionFlag3{true};
    util::RelaxedAtomic<int32_t> m_exceptionValue1{30};
    util::RelaxedAtomic<int32_t> m_exceptionValue2{100};
    util::ArrayList<HeapProperty> m_heapProperties;
    util::ArrayList<HeapSizeProperty> m_heapSizeProperties;
    util::String m_sessionRecordingFirst;
    util::String m_sessionRecordingText;
    util::RelaxedAtomic<bool> m_sessionRecordingFlag{false};
    util::ArrayList<JsAgentFeature> m_jsAgentFeatures;
    util::ArrayList<UemProperty> m_uemProperties;
    util::String m_endUserTaggingText1;
    util::String m_endUserTaggingText2;
    util::ArrayList<util::String> m_headersList1;
    util::ArrayList<util::String> m_headersList2;
    // Empty while end-user monitoring debugging is off.
    util::String m_uemDebuggingState;

private:
    mutable util::SpinLock m_lock;
};

}  // namespace agent
