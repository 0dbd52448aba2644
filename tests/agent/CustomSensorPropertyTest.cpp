/*
 * Exercises a value tagged with its type: its plain and hexadecimal text forms, clearing, copying,
 * and storage in a linked list. The helpers build values by writing the public fields directly,
 * and the tests mostly judge the outcome through the text forms, which pick the field to read by
 * the type tag. List sizes and capacities are checked separately, because text cannot show spare
 * room.
 */
#include "agent/CustomSensorProperty.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/Exceptions.h"
#include "util/TypedLinkedList.h"

using agent::CustomSensorProperty;

namespace {

CustomSensorProperty texts(const std::vector<const char*>& values) {
    CustomSensorProperty property;
    // Adding to a list does not set the tag, so it is set by hand; left unset, the value would
    // still read as "<undef>".
    property.m_type = CustomSensorProperty::kTextList;
    for (const char* value : values) {
        property.m_texts.add(util::String(value));
    }
    return property;
}

CustomSensorProperty numbers(const std::vector<int>& values) {
    CustomSensorProperty property;
    property.m_type = CustomSensorProperty::kIntList;
    for (int value : values) {
        property.m_numbers.add(value);
    }
    return property;
}

// The tag is taken as a plain number, so a type outside the known ones, such as 9, can be built as
// well.
CustomSensorProperty scalar(int32_t type, int32_t value) {
    CustomSensorProperty property;
    property.m_type = type;
    property.m_value = value;
    return property;
}

TEST(CustomSensorPropertyTest, TextFormsOfEveryType) {
    struct Case {
        const char* name;
        CustomSensorProperty property;
        const char* text;
        const char* hex;
    };
    CustomSensorProperty oneText;
    oneText.m_type = CustomSensorProperty::kText;
    // A single text has no field of its own: it is the first element of the list that kTextList
    // uses too.
    oneText.m_texts.add(util::String("only"));
    // Only integers differ between the two forms: hex is eight lowercase digits of the 32-bit
    // two's complement, so -42 gives ffffffd6. An empty list gives an empty text, not "<undef>".
    const Case cases[] = {
        {"fresh", CustomSensorProperty(), "<undef>", "<undef>"},
        {"unknown type", scalar(9, 5), "<undef>", "<undef>"},
        {"true", scalar(CustomSensorProperty::kBool, 1), "true", "true"},
        {"false", scalar(CustomSensorProperty::kBool, 0), "false", "false"},
        {"int", scalar(CustomSensorProperty::kInt, -42), "-42", "ffffffd6"},
        {"small int", scalar(CustomSensorProperty::kInt, 26), "26", "0000001a"},
        {"text", oneText, "only", "only"},
        {"texts", texts({"a", "b"}), "a;b", "a;b"},
        {"no texts", texts({}), "", ""},
        {"numbers", numbers({1, -2}), "1;-2", "00000001;fffffffe"},
        {"no numbers", numbers({}), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.text, c.property.valueToText().c_str());
        EXPECT_STREQ(c.hex, c.property.hexText().c_str());
    }
}

TEST(CustomSensorPropertyTest, ATextValueWithoutItsTextIsOutOfRange) {
    CustomSensorProperty property;
    property.m_type = CustomSensorProperty::kText;
    // Unlike an empty kTextList, a kText value needs its one element, and reading it without one
    // throws.
    EXPECT_THROW(property.valueToText(), util::OutOfRangeException);
}

TEST(CustomSensorPropertyTest, ClearKeepsTheNameAndTheRoom) {
    CustomSensorProperty property = texts({"a", "b", "c"});
    property.m_name = util::String("size");
    // The tag says text list, yet a number goes in too, so clear() must empty both lists whatever
    // the type.
    property.m_numbers.add(3);
    const uint32_t room = property.m_texts.capacity();
    property.clear();
    EXPECT_EQ(CustomSensorProperty::kNoValue, property.m_type);
    EXPECT_EQ(0, property.m_value);
    EXPECT_STREQ("size", property.m_name.c_str());
    EXPECT_EQ(0, property.m_texts.size());
    EXPECT_EQ(0, property.m_numbers.size());
    EXPECT_EQ(room, property.m_texts.capacity());
    EXPECT_STREQ("<undef>", property.valueToText().c_str());
}

TEST(CustomSensorPropertyTest, CopiesTakeExactlyTheRoomOfTheirElements) {
    CustomSensorProperty original = numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
    original.m_name = util::String("n");
    // Guards the checks below: if growth had left no spare room, a copy with capacity 18 would
    // prove nothing.
    ASSERT_LT(18u, original.m_numbers.capacity());
    const CustomSensorProperty copy(original);
    EXPECT_EQ(18u, copy.m_numbers.capacity());
    EXPECT_EQ(0u, copy.m_texts.capacity());
    EXPECT_STREQ(original.valueToText().c_str(), copy.valueToText().c_str());
    EXPECT_STREQ("n", copy.m_name.c_str());

    // Starts as a text list, so the assignment has to drop the old "x" as well as take over the
    // numbers.
    CustomSensorProperty assigned = texts({"x"});
    assigned = original;
    EXPECT_EQ(18u, assigned.m_numbers.capacity());
    EXPECT_EQ(0, assigned.m_texts.size());
    EXPECT_STREQ(original.valueToText().c_str(), assigned.valueToText().c_str());
    const CustomSensorProperty& same = assigned;
    // Self-assignment through an alias: emptying the target before reading the source would lose
    // all 18 numbers.
    assigned = same;
    EXPECT_STREQ(original.valueToText().c_str(), assigned.valueToText().c_str());
}

TEST(CustomSensorPropertyTest, AListOfValuesKeepsTheirOrder) {
    util::TypedLinkedList<CustomSensorProperty> list;
    list.add(scalar(CustomSensorProperty::kInt, 1));
    list.add(texts({"two"}));
    list.add(numbers({3}));
    std::string seen;
    for (const CustomSensorProperty& value : list) {
        seen += value.valueToText().c_str();
    }
    EXPECT_EQ("1two3", seen);
}

}  // namespace
