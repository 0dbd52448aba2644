#include "technology/java/jvmpi/heap/HeapElementDumper.h"

#include <gtest/gtest.h>

#include <cstdint>

using technology::java::jvmpi::heap::syntheticArrayClassIndex;

namespace {

TEST(HeapElementDumperTest, SyntheticArrayClassIndicesLieAboveEveryRealIndex) {
    struct Case {
        int32_t records;
        const char* name;
        int64_t index;
    };
    const Case cases[] = {
        {10, "[I", 9 + 'I'},
        {10, "[Ljava/lang/Object;", 9 + 'L'},
        // Names too short for a second character take 'L'.
        {10, "[", 9 + 'L'},
        {10, "", 9 + 'L'},
        {10, nullptr, 9 + 'L'},
        // A byte above 0x7f counts as unsigned; a record count near the top does not wrap.
        {10, "[\xc3\xa9", 9 + 0xc3},
        {INT32_MAX, "[J", static_cast<int64_t>(INT32_MAX) - 1 + 'J'},
        {0, "[Z", -1 + 'Z'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(c.index, syntheticArrayClassIndex(c.records, c.name));
        EXPECT_GT(syntheticArrayClassIndex(c.records, c.name), static_cast<int64_t>(c.records));
    }
}

}  // namespace
