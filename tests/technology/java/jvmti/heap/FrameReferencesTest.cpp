#include "technology/java/jvmti/heap/FrameReferences.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using technology::java::jvmti::heap::FrameReferences;

struct Code {
    const char* name;
    std::vector<unsigned char> bytes;
    int64_t bound;  // -1: not known
};

// 1 for an exception handler's stack, then what each instruction may add.
const Code kCodes[] = {
    {"return", {0xb1}, 1},
    {"aload_0, areturn", {0x2a, 0xb0}, 2},
    // lload_1 (2), ldc2_w (2), ladd, lreturn
    {"longs", {0x1f, 0x14, 0x00, 0x01, 0x61, 0xad}, 5},
    // aload_0, dup2 (2), pop2, pop, invokestatic (2), invokevirtual (1), invokeinterface (1), return
    {"dups and invokes",
     {0x2a, 0x5c, 0x58, 0x57, 0xb8, 0x00, 0x01, 0xb6, 0x00, 0x02, 0xb9, 0x00, 0x03, 0x01, 0x00, 0xb1},
     8},
    // wide aload 300 (1), wide iinc, wide lload (2), return
    {"wide", {0xc4, 0x19, 0x01, 0x2c, 0xc4, 0x84, 0x00, 0x01, 0x00, 0x05, 0xc4, 0x16, 0x00, 0x02, 0xb1}, 4},
    // nop, iload_0 (1), tableswitch padded to 4: default, 0..1, two offsets; return
    {"tableswitch",
     {0x00, 0x1a, 0xaa, 0x00, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 20, 0, 0, 0, 20, 0xb1},
     2},
    // iload_0 (1), lookupswitch at 1 padded to 4: default, one pair; return
    {"lookupswitch", {0x1a, 0xab, 0x00, 0x00, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 16, 0xb1}, 2},
    {"cut short", {0x2a, 0xb6, 0x00}, -1},
    {"a table that runs past the end", {0xaa, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, -1},
    {"an unknown instruction", {0x2a, 0xca}, -1},
};

// The operand stack's bound counts every instruction once by the most it adds, from a handler's stack of
// one; code cut short or not known gives none.
TEST(FrameReferencesTest, TheOperandStackIsBoundedByWhatEachInstructionMayAdd) {
    for (const Code& c : kCodes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bound,
                  FrameReferences::operandStackBound(c.bytes.data(), static_cast<int64_t>(c.bytes.size())));
    }
}

}  // namespace
