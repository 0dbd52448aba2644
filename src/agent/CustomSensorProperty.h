#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace agent {

// One named, typed value the Collector sends to a custom sensor of the agent. The control channel collects
// them in a util::TypedLinkedList<CustomSensorProperty> and hands the list to the property callback the
// agent keeps for the sensor's name.
//
// A copy takes every member; its lists get room for exactly their elements (texts share their
// representation).
class CustomSensorProperty {
public:
    static constexpr int32_t kNoValue = -1;
    static constexpr int32_t kBool = 0;
    static constexpr int32_t kInt = 1;
    static constexpr int32_t kText = 2;
    static constexpr int32_t kTextList = 3;
    static constexpr int32_t kIntList = 4;

    // No value, empty name, both lists empty with room for one element.
    CustomSensorProperty();
    CustomSensorProperty(const CustomSensorProperty& other);
    CustomSensorProperty& operator=(const CustomSensorProperty& other);
    ~CustomSensorProperty() = default;

    // No value again, both lists emptied (their room stays); the name stays.
    void clear();

    // "true"/"false" (bool), "%d" (int), the text (text; util::OutOfRangeException "Out of range" when
    // there is none), the texts or the numbers joined with ";" (lists), "<undef>" for any other type.
    util::String valueToText() const;
    // The int as "%08x" and the numbers as "%08x" joined with ";"; other types as valueToText.
    util::String hexText() const;

    int32_t m_type;
    util::String m_name;
    // kBool: 0 or 1; kInt: the number.
    int32_t m_value;
    // kText: one text; kTextList: the texts in wire order.
    util::ArrayList<util::String> m_texts;
    // kIntList: the numbers in wire order.
    util::ArrayList<int> m_numbers;
};

}  // namespace agent
