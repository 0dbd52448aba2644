#include "technology/java/jvmti/heap/FrameReferences.h"

#include <gtest/gtest.h>

#include <string>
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

namespace {

// A constant pool of one method reference, m of the given descriptor, as GetConstantPool gives it: the
// entries from index 1 (count: their number and 1).
std::vector<unsigned char> poolOf(const std::string& descriptor) {
    std::vector<unsigned char> pool;
    const auto utf8 = [&](const std::string& text) {
        pool.push_back(1);
        pool.push_back(static_cast<unsigned char>(text.size() >> 8));
        pool.push_back(static_cast<unsigned char>(text.size()));
        pool.insert(pool.end(), text.begin(), text.end());
    };
    utf8(descriptor);                                      // 1
    utf8("m");                                             // 2
    pool.insert(pool.end(), {12, 0, 2, 0, 1});             // 3 NameAndType m descriptor
    utf8("C");                                             // 4
    pool.insert(pool.end(), {7, 0, 4});                    // 5 Class C
    pool.insert(pool.end(), {10, 0, 5, 0, 3});             // 6 Methodref C.m
    pool.insert(pool.end(), {5, 0, 0, 0, 0, 0, 0, 0, 1});  // 7 and 8: a long
    pool.insert(pool.end(), {9, 0, 5, 0, 3});  // 9 Fieldref C.m (a field of the descriptor's type)
    return pool;
}

struct Followed {
    const char* name;
    std::string descriptor;
    std::vector<unsigned char> code;
    int64_t depth;
};

const Followed kFollowed[] = {
    // aload_0, aload_1, invokevirtual C.m(Object)Z, ireturn
    {"an invoke pops its receiver and arguments", "(Ljava/lang/Object;)Z", {0x2a, 0x2b, 0xb6, 0, 6, 0xac}, 2},
    // aload_0, lload_1, dload_3, invokestatic C.m(JD)J, lreturn: 1 + 2 + 2
    {"longs and doubles take two slots", "(JD)J", {0x2a, 0x1f, 0x29, 0xb8, 0, 6, 0xad}, 5},
    // iload_0, ifeq +8, aload_1, aload_1, goto +5, aconst_null, aconst_null, pop2, return: the same depth
    // where
    // the paths meet
    {"branches meet at one depth",
     "()V",
     {0x1a, 0x99, 0, 8, 0x2b, 0x2b, 0xa7, 0, 5, 0x01, 0x01, 0x58, 0xb1},
     2},
    // aload_0, areturn; then a handler no path reaches: astore_1, aload_1, dup, athrow: 1 and what it adds
    {"handler code", "()V", {0x2a, 0xb0, 0x4c, 0x2b, 0x59, 0xbf}, 3},
    // getstatic C.m of a long, lreturn
    {"a field's descriptor", "J", {0xb2, 0, 9, 0xad}, 2},
    // iload_0, ifeq +6, aload_0, goto +4, return: depths 1 and 0 meet
    {"depths that differ where paths meet", "()V", {0x1a, 0x99, 0, 6, 0x2a, 0xa7, 0, 4, 0xb1}, -1},
    // invokevirtual of the long entry
    {"a reference to no method", "()V", {0xb6, 0, 7, 0xb1}, -1},
    {"a pop from an empty stack", "()V", {0x57, 0xb1}, -1},
    {"a branch out of the code", "()V", {0xa7, 0, 40}, -1},
};

}  // namespace

// With the constant pool the paths from the start give each instruction's depth exactly; what they do not
// reach (handlers) is bounded by what it adds. Code that cannot be followed gives none.
TEST(FrameReferencesTest, TheOperandStackFollowsThePathsWithTheConstantPool) {
    for (const Followed& c : kFollowed) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> pool = poolOf(c.descriptor);
        EXPECT_EQ(c.depth,
                  FrameReferences::operandStackDepth(c.code.data(), static_cast<int64_t>(c.code.size()),
                                                     pool.data(), static_cast<int64_t>(pool.size()), 10));
    }
}
