/*
 * Checks how a class histogram's text becomes lines that can be looked up by class name, and how
 * class names in other notations are brought to the histogram's spelling. One sample text is
 * parsed, then queried for lines and instance sizes. The name conversions are static and need no
 * parsed text; their results are spelled like the keys that linesOf takes.
 */
#include "technology/java/jvmti/heap/ClassHistogram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using technology::java::jvmti::heap::ClassHistogram;

// The VM's text (JDK 17 and 25 print alike): a heading, the lines, the total.
const char* const kHistogram =
    " num     #instances         #bytes  class name (module)\n"
    "-------------------------------------------------------\n"
    "   1:          5091         426072  [B (java.base@17.0.15)\n"
    "   2:         12828         307872  java.lang.String (java.base@17.0.15)\n"
    "   3:            25            600  "
    "java.lang.management.ManagementFactory$$Lambda$19/0x00007fe1ac0577b8 "
    "(java.management@17.0.15)\r\n"
    "   4:             3             72  com.acme.Twin\n"
    "   5:             1             24  com.acme.Twin\n"
    "   6:             2             48  com.acme.Odd (name) Class\n"
    "   7:             7            224  [Lcom.acme.Twin;\n"
    "Total         17957         734912\n";

TEST(ClassHistogramTest, LinesAreReadByClassNameWithoutTheirModule) {
    ClassHistogram histogram;
    // Only the numbered rows count: the heading, the dashes and the total are skipped.
    EXPECT_EQ(7u, histogram.parse(kHistogram));
    // Fatal on null, because the next checks dereference the result.
    ASSERT_NE(nullptr, histogram.linesOf("java.lang.String"));
    EXPECT_EQ(12828, histogram.linesOf("java.lang.String")->front().m_instances);
    EXPECT_EQ(307872, histogram.linesOf("java.lang.String")->front().m_bytes);
    EXPECT_NE(nullptr, histogram.linesOf("[B"));
    // The address after the slash is part of the name, and this row ends in \r\n, so neither the
    // module nor the line ending may stick to the key.
    EXPECT_NE(nullptr,
              histogram.linesOf("java.lang.management.ManagementFactory$$Lambda$19/0x00007fe1ac0577b8"));
    // Parentheses inside a name stay; only a module at the end of the row is cut off.
    EXPECT_NE(nullptr, histogram.linesOf("com.acme.Odd (name) Class"));
    EXPECT_NE(nullptr, histogram.linesOf("[Lcom.acme.Twin;"));
    EXPECT_EQ(nullptr, histogram.linesOf("Total"));
    EXPECT_EQ(nullptr, histogram.linesOf("java.lang.Object"));
    // One instance's size; of classes of one name, that of the line whose count is nearest.
    EXPECT_EQ(24, histogram.instanceSize("java.lang.String", 12000));
    // Rows of one name are kept apart, not summed, and the array class has its own key.
    ASSERT_EQ(2u, histogram.linesOf("com.acme.Twin")->size());
    EXPECT_EQ(24, histogram.instanceSize("com.acme.Twin", 1));
    // A count of 4 is nearest to the row of 3 instances: 72 / 3 = 24.
    EXPECT_EQ(24, histogram.instanceSize("com.acme.Twin", 4));
    // An unlisted class gives 0.
    EXPECT_EQ(0, histogram.instanceSize("java.lang.Object", 1));
    ClassHistogram nothing;
    // The last row has a number and a colon, but no numeric count or size, so it is dropped.
    EXPECT_EQ(0u, nothing.parse("no histogram\n:::\n  1: x y z\n"));
}

TEST(ClassHistogramTest, NamesOfTheVmAndOfJvmtiReadAsTheHistogramHasThem) {
    struct Row {
        const char* in;
        // Chooses the converter: true for a JVMTI signature, false for the VM's internal name.
        bool signature;
        const char* out;
    };
    // Package slashes become dots, while the separator before a hidden class's address, + in the
    // internal name and . in the signature, becomes a slash. Arrays keep their [ and L...; form; a
    // plain class's signature loses L and ;.
    const std::vector<Row> rows = {
        {"java/lang/String", false, "java.lang.String"},
        {"[I", false, "[I"},
        {"[[Ljava/lang/String;", false, "[[Ljava.lang.String;"},
        {"com/acme/Shop$$Lambda$1+0x00007fe1ac000c28", false, "com.acme.Shop$$Lambda$1/0x00007fe1ac000c28"},
        {"Ljava/lang/String;", true, "java.lang.String"},
        {"[J", true, "[J"},
        {"[Ljava/lang/Object;", true, "[Ljava.lang.Object;"},
        {"Lcom/acme/Shop$$Lambda$1.0x00007fe1ac000c28;", true, "com.acme.Shop$$Lambda$1/0x00007fe1ac000c28"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.out, row.signature ? ClassHistogram::externalNameOfSignature(row.in)
                                         : ClassHistogram::externalNameOfInternal(row.in))
            << row.in;
    }
}

}  // namespace
