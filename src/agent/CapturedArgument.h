#pragma once

#include <cstdint>

namespace agent {

// One captured method argument or return value, as the method entry and exit events carry it: a kind code,
// the value, and for a text its bytes (not owned), byte length and CCSID.
struct CapturedArgument {
    // Kind codes; only the low seven bits travel.
    static constexpr int32_t kBoolean = 1;
    static constexpr int32_t kByte = 2;
    static constexpr int32_t kShort = 3;
    static constexpr int32_t kDouble = 4;
    static constexpr int32_t kFloat = 5;
    static constexpr int32_t kInt = 6;
    static constexpr int32_t kLong = 7;
    static constexpr int32_t kChar = 8;
    static constexpr int32_t kText = 17;
    static constexpr int32_t kSingleByte = 19;

    struct Text {
        const char* m_bytes;
        int32_t m_length;
    };

    int32_t m_kind = 0;
    union Value {
        int64_t m_long;
        double m_double;
        float m_float;
        int32_t m_int;
        int16_t m_short;
        int8_t m_byte;
        Text m_text;
    } m_value = {0};
    int16_t m_ccsid = 0;

    static CapturedArgument ofLong(int32_t kind, int64_t value) {
        CapturedArgument argument;
        argument.m_kind = kind;
        argument.m_value.m_long = value;
        return argument;
    }
    static CapturedArgument ofInt(int32_t kind, int32_t value) {
        CapturedArgument argument;
        argument.m_kind = kind;
        argument.m_value.m_int = value;
        return argument;
    }
    static CapturedArgument ofDouble(double value) {
        CapturedArgument argument;
        argument.m_kind = kDouble;
        argument.m_value.m_double = value;
        return argument;
    }
    static CapturedArgument ofFloat(float value) {
        CapturedArgument argument;
        argument.m_kind = kFloat;
        argument.m_value.m_float = value;
        return argument;
    }
    static CapturedArgument ofText(const char* bytes, int32_t length, int16_t ccsid) {
        CapturedArgument argument;
        argument.m_kind = kText;
        argument.m_value.m_text.m_bytes = bytes;
        argument.m_value.m_text.m_length = length;
        argument.m_ccsid = ccsid;
        return argument;
    }
};

}  // namespace agent
