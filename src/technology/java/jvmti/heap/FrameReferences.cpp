/*
 * Computes, per method, how many slots a frame can need: its local variables plus the deepest its
 * operand stack can get, each slot being a possible reference. The JVMTI calls at the end fetch a
 * method's bytecode and its class's constant pool, and the bytecode functions before them turn
 * these into a depth. A walk over the control flow gives the closest figure; where it gives up
 * with -1, a straight sum over the instructions takes over, then an estimate from the code's size,
 * then a fixed charge. Results are kept per method, so a repeated query does not measure again.
 */
#include "technology/java/jvmti/heap/FrameReferences.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "technology/java/jvmti/JvmtiBlock.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// Sums are cut off at a quarter of the int64_t range, so one more addition to a capped value
// cannot overflow.
constexpr int64_t kMostSlots = INT64_MAX / 4;

// The length of the instruction at pc (0: unknown or cut short), and in adds the most slots it adds to the
// operand stack.
int64_t instruction(const unsigned char* code, int64_t length, int64_t pc, int64_t& adds) {
    // The caller keeps pc inside the code; bytes after the opcode are read only once they are
    // known to lie within length.
    const unsigned op = code[pc];
    adds = 0;
    // Reads a big-endian signed number; INT32_MIN doubles as the sign of a read past the end,
    // which the switch code turns into length 0.
    const auto four = [&](int64_t at) {
        return at + 4 <= length
                   ? static_cast<int32_t>((static_cast<uint32_t>(code[at]) << 24) |
                                          (static_cast<uint32_t>(code[at + 1]) << 16) |
                                          (static_cast<uint32_t>(code[at + 2]) << 8) | code[at + 3])
                   : INT32_MIN;
    };
    // These figures are upper limits that ignore most pops, which lets them be added up without
    // knowing the path taken: iadd counts 0, although it takes one slot off.
    if (op == 0x01 || (op >= 0x02 && op <= 0x08) || (op >= 0x0b && op <= 0x0d) || op == 0x10 || op == 0x11 ||
        op == 0x12 || op == 0x13 || op == 0x15 || op == 0x17 || op == 0x19 || (op >= 0x1a && op <= 0x1d) ||
        (op >= 0x22 && op <= 0x25) || (op >= 0x2a && op <= 0x2d) || op == 0x59 || op == 0x5a || op == 0x5b ||
        op == 0x85 || op == 0x87 || op == 0x8c || op == 0x8d || op == 0xa8 || op == 0xb4 || op == 0xb6 ||
        op == 0xb7 || op == 0xb9 || op == 0xbb || op == 0xc9) {
        // One slot: a push or load of one, a dup, a widening to two slots of one (i2l, i2d, f2l, f2d), jsr, a
        // getfield (its object popped), an instance invoke (its receiver popped), new.
        adds = 1;
    }
    if (op == 0x09 || op == 0x0a || op == 0x0e || op == 0x0f || op == 0x14 || op == 0x16 || op == 0x18 ||
        (op >= 0x1e && op <= 0x21) || (op >= 0x26 && op <= 0x29) || op == 0x5c || op == 0x5d || op == 0x5e ||
        op == 0xb2 || op == 0xb8 || op == 0xba) {
        // Two slots: a long or double pushed or loaded, dup2 and its kin, getstatic, a static or dynamic
        // invoke.
        adds = 2;
    }
    if (op == 0xb6 || op == 0xb7 || op == 0xb9) {
        // A result of two slots, the receiver popped.
        adds = 1;
    }
    if (op <= 0x0f || (op >= 0x1a && op <= 0x35) || (op >= 0x3b && op <= 0x83) ||
        (op >= 0x85 && op <= 0x98) || (op >= 0xac && op <= 0xb1) || op == 0xbe || op == 0xbf || op == 0xc2 ||
        op == 0xc3) {
        return 1;
    }
    if (op == 0x10 || op == 0x12 || (op >= 0x15 && op <= 0x19) || (op >= 0x36 && op <= 0x3a) || op == 0xa9 ||
        op == 0xbc) {
        return pc + 2 <= length ? 2 : 0;
    }
    if (op == 0x11 || op == 0x13 || op == 0x14 || op == 0x84 || (op >= 0x99 && op <= 0xa8) ||
        (op >= 0xb2 && op <= 0xb8) || op == 0xbb || op == 0xbd || op == 0xc0 || op == 0xc1 || op == 0xc6 ||
        op == 0xc7) {
        return pc + 3 <= length ? 3 : 0;
    }
    if (op == 0xb9 || op == 0xba || op == 0xc8 || op == 0xc9) {
        return pc + 5 <= length ? 5 : 0;
    }
    if (op == 0xc5) {
        return pc + 4 <= length ? 4 : 0;
    }
    if (op == 0xc4) {
        // wide: a load, store or ret with an index of two bytes, or iinc with two more.
        if (pc + 1 >= length) {
            return 0;
        }
        const unsigned wrapped = code[pc + 1];
        if (wrapped == 0x15 || wrapped == 0x17 || wrapped == 0x19) {
            adds = 1;
        } else if (wrapped == 0x16 || wrapped == 0x18) {
            adds = 2;
        }
        // A wide iinc holds the prefix, the opcode, a two-byte index and a two-byte constant,
        // which makes 6; the others lack the constant and take 4.
        const int64_t size = wrapped == 0x84 ? 6 : 4;
        return pc + size <= length ? size : 0;
    }
    // Adding 4 and clearing the low two bits rounds pc + 1 up to a multiple of four: for pc 5 the
    // table starts at 8, for pc 3 at 4.
    if (op == 0xaa || op == 0xab) {
        // The switches: padding to four bytes from the method's start, then their tables.
        const int64_t table = (pc + 4) & ~int64_t{3};
        int64_t end = 0;
        if (op == 0xaa) {
            const int32_t low = four(table + 4);
            const int32_t high = four(table + 8);
            if (low == INT32_MIN || high == INT32_MIN || high < low) {
                return 0;
            }
            // The default, low and high take 12 bytes, then comes one offset per value: table 8,
            // low 1 and high 3 end at 8 + 12 + 12 = 32. The 64-bit difference keeps a wide range
            // from overflowing.
            end = table + 12 + 4 * (static_cast<int64_t>(high) - low + 1);
        } else {
            const int32_t pairs = four(table + 4);
            if (pairs < 0) {
                return 0;
            }
            // The default and the pair count take 8 bytes, and each pair holds a match value and
            // an offset.
            end = table + 8 + 8 * static_cast<int64_t>(pairs);
        }
        return end <= length ? end - pc : 0;
    }
    return 0;
}

// The constant pool's entries (JVMTI's GetConstantPool: the class file's constant_pool items from index 1):
// where each starts, and its tag.
class ConstantPool {
public:
    // A true result means that each recorded entry lies whole within length, which descriptorOf
    // relies on for its reads. The bytes are not copied, so they must outlive this object.
    bool parse(const unsigned char* bytes, int64_t length, int64_t count) {
        if (count <= 0 || count > 65536) {
            return false;
        }
        m_bytes = bytes;
        // -1 marks index 0 and the second index of a long or double, which have no entry of their
        // own.
        m_starts.assign(static_cast<size_t>(count), -1);
        int64_t at = 0;
        for (int64_t index = 1; index < count; ++index) {
            if (at >= length) {
                return false;
            }
            m_starts[static_cast<size_t>(index)] = at;
            const unsigned tag = bytes[at];
            int64_t size = 0;
            switch (tag) {
                case 1:
                    size = at + 3 <= length ? 3 + u2(at + 1) : 0;
                    break;
                case 3:
                case 4:
                case 9:
                case 10:
                case 11:
                case 12:
                case 17:
                case 18:
                    size = 5;
                    break;
                case 5:
                case 6:
                    size = 9;
                    // A long or double takes two indices.
                    ++index;
                    break;
                case 7:
                case 8:
                case 16:
                case 19:
                case 20:
                    size = 3;
                    break;
                case 15:
                    size = 4;
                    break;
                default:
                    return false;
            }
            if (size == 0 || at + size > length) {
                return false;
            }
            at += size;
        }
        return true;
    }
    // The descriptor of a field, method or dynamic constant's entry at index (through its NameAndType);
    // false when the entry is not one.
    bool descriptorOf(int64_t index, std::string& descriptor) const {
        const int64_t entry = start(index);
        if (entry < 0) {
            return false;
        }
        const unsigned tag = m_bytes[entry];
        // In these five kinds of entry the second two-byte field, at offset 3, is the NameAndType
        // index; NameAndType in turn keeps its descriptor's index at offset 3.
        if (tag != 9 && tag != 10 && tag != 11 && tag != 17 && tag != 18) {
            return false;
        }
        const int64_t nameAndType = start(u2(entry + 3));
        if (nameAndType < 0 || m_bytes[nameAndType] != 12) {
            return false;
        }
        const int64_t text = start(u2(nameAndType + 3));
        if (text < 0 || m_bytes[text] != 1) {
            return false;
        }
        descriptor.assign(reinterpret_cast<const char*>(m_bytes + text + 3),
                          static_cast<size_t>(u2(text + 1)));
        return true;
    }

private:
    int64_t u2(int64_t at) const { return (static_cast<int64_t>(m_bytes[at]) << 8) | m_bytes[at + 1]; }
    int64_t start(int64_t index) const {
        return index > 0 && index < static_cast<int64_t>(m_starts.size())
                   ? m_starts[static_cast<size_t>(index)]
                   : -1;
    }

    const unsigned char* m_bytes = nullptr;
    std::vector<int64_t> m_starts;
};

// The slots of a value of a field descriptor's type.
int64_t slotsOf(char type) {
    return type == 'J' || type == 'D' ? 2 : 1;
}

// The slots a method descriptor's arguments take, and its result's (0 for void); false when it is malformed.
bool methodSlots(const std::string& descriptor, int64_t& arguments, int64_t& result) {
    arguments = 0;
    size_t i = 1;
    if (descriptor.empty() || descriptor[0] != '(') {
        return false;
    }
    // For (I[JLjava/lang/String;D)J the loop adds 1, 1, 1 and 2, so arguments is 5, and the result
    // is 2. The type is taken before the brackets are skipped, so an array counts one slot
    // whatever it holds.
    while (i < descriptor.size() && descriptor[i] != ')') {
        const char type = descriptor[i];
        while (i < descriptor.size() && descriptor[i] == '[') {
            ++i;
        }
        if (i < descriptor.size() && descriptor[i] == 'L') {
            i = descriptor.find(';', i);
            if (i == std::string::npos) {
                return false;
            }
        }
        ++i;
        arguments += type == '[' ? 1 : slotsOf(type);
    }
    // Also catches a descriptor with no ')', where i has reached the end, and one with nothing
    // after it.
    if (i + 1 >= descriptor.size()) {
        return false;
    }
    result = descriptor[i + 1] == 'V' ? 0 : slotsOf(descriptor[i + 1]);
    return true;
}

// The slots the instruction at pc pops and pushes, exactly; false for one that is not known. Its length comes
// from instruction().
bool effect(const unsigned char* code, int64_t pc, const ConstantPool& pool, int64_t& pops, int64_t& pushes) {
    const unsigned op = code[pc];
    pops = 0;
    pushes = 0;
    std::string descriptor;
    switch (op) {
        case 0xb2:
        case 0xb3:
        case 0xb4:
        case 0xb5: {
            if (!pool.descriptorOf((static_cast<int64_t>(code[pc + 1]) << 8) | code[pc + 2], descriptor) ||
                descriptor.empty()) {
                return false;
            }
            const int64_t size = slotsOf(descriptor[0]);
            // A putfield of a long pops 3, the object and two slots; a getstatic of an int pops
            // nothing and pushes 1.
            pops = (op == 0xb4 || op == 0xb5 ? 1 : 0) + (op == 0xb3 || op == 0xb5 ? size : 0);
            pushes = op == 0xb2 || op == 0xb4 ? size : 0;
            return true;
        }
        case 0xb6:
        case 0xb7:
        case 0xb8:
        case 0xb9:
        case 0xba: {
            int64_t arguments = 0;
            int64_t result = 0;
            if (!pool.descriptorOf((static_cast<int64_t>(code[pc + 1]) << 8) | code[pc + 2], descriptor) ||
                !methodSlots(descriptor, arguments, result)) {
                return false;
            }
            // Static and dynamic invokes have no receiver. An instance invoke of (IJ)D pops 1 + 2
            // + 1 = 4 and pushes 2.
            pops = arguments + (op == 0xb8 || op == 0xba ? 0 : 1);
            pushes = result;
            return true;
        }
        case 0xc4: {
            const unsigned wrapped = code[pc + 1];
            if (wrapped >= 0x15 && wrapped <= 0x19) {
                pushes = wrapped == 0x16 || wrapped == 0x18 ? 2 : 1;
            } else if (wrapped >= 0x36 && wrapped <= 0x3a) {
                pops = wrapped == 0x37 || wrapped == 0x39 ? 2 : 1;
            } else if (wrapped != 0x84 && wrapped != 0xa9) {
                return false;
            }
            return true;
        }
        case 0xc5:
            // multianewarray takes one int per dimension, and the count of dimensions is its
            // fourth byte.
            pops = code[pc + 3];
            pushes = 1;
            return true;
        default:
            break;
    }
    // Loads and constants.
    if (op <= 0x2d) {
        // One entry per opcode from 0x00 to 0x2d, indexed by the opcode itself; these pop nothing,
        // so pops stays 0.
        static const unsigned char kPushed[0x2e] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 2, 2,
                                                    1, 1, 1, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 2, 2,
                                                    2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1};
        pushes = kPushed[op];
        return true;
    }
    if (op <= 0x35) {
        pops = 2;
        pushes = op == 0x2f || op == 0x31 ? 2 : 1;
        return true;
    }
    if (op <= 0x4e) {
        // Stores: istore lstore fstore dstore astore, then their four short forms each.
        const unsigned kind = op <= 0x3a ? op - 0x36 : (op - 0x3b) / 4;
        // Kinds 1 and 3 are long and double. The short forms come in fours, so lstore_2 (0x41)
        // gives (0x41 - 0x3b) / 4 = 1, the same kind as lstore (0x37).
        pops = kind == 1 || kind == 3 ? 2 : 1;
        return true;
    }
    if (op <= 0x56) {
        pops = op == 0x50 || op == 0x52 ? 4 : 3;
        return true;
    }
    if (op <= 0x5f) {
        // The duplicating instructions count what they read as popped and pushed again, so that
        // the caller's depth check covers it: dup pops 1 and pushes 2.
        static const unsigned char kStackPops[9] = {1, 2, 1, 2, 3, 2, 3, 4, 2};
        static const unsigned char kStackPushes[9] = {0, 0, 2, 3, 4, 4, 5, 6, 2};
        pops = kStackPops[op - 0x57];
        pushes = kStackPushes[op - 0x57];
        return true;
    }
    if (op <= 0x73) {
        // add, sub, mul, div, rem of int, long, float, double.
        const bool wide = (op - 0x60) % 4 == 1 || (op - 0x60) % 4 == 3;
        // The four types alternate in opcode order, so remainder 1 is long and 3 is double: dmul,
        // 0x6b, is 11 past iadd and leaves 3.
        pops = wide ? 4 : 2;
        pushes = wide ? 2 : 1;
        return true;
    }
    if (op <= 0x77) {
        pops = pushes = op == 0x75 || op == 0x77 ? 2 : 1;
        return true;
    }
    if (op <= 0x7d) {
        // Shifts: the count is an int.
        const bool wide = (op - 0x78) % 2 == 1;
        // An lshl takes the count and a long, 3 slots, and leaves 2.
        pops = wide ? 3 : 2;
        pushes = wide ? 2 : 1;
        return true;
    }
    if (op <= 0x83) {
        const bool wide = (op - 0x7e) % 2 == 1;
        pops = wide ? 4 : 2;
        pushes = wide ? 2 : 1;
        return true;
    }
    if (op == 0x84) {
        return true;
    }
    if (op <= 0x93) {
        static const unsigned char kFrom[15] = {1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2, 1, 1, 1};
        static const unsigned char kTo[15] = {2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1, 1, 1, 1};
        // Both tables are indexed from 0x85, the first conversion: i2l takes 1 and leaves 2.
        pops = kFrom[op - 0x85];
        pushes = kTo[op - 0x85];
        return true;
    }
    if (op <= 0x98) {
        pops = op == 0x94 || op == 0x97 || op == 0x98 ? 4 : 2;
        pushes = 1;
        return true;
    }
    if (op <= 0x9e || op == 0xc6 || op == 0xc7) {
        pops = 1;
        return true;
    }
    if (op <= 0xa6) {
        pops = 2;
        return true;
    }
    switch (op) {
        case 0xa7:
        case 0xa9:
        case 0xb1:
        case 0xc8:
            return true;
        case 0xa8:
        case 0xc9:
        case 0xbb:
            pushes = 1;
            return true;
        case 0xaa:
        case 0xab:
        case 0xac:
        case 0xae:
        case 0xb0:
        case 0xbf:
        case 0xc2:
        case 0xc3:
            pops = 1;
            return true;
        case 0xad:
        case 0xaf:
            pops = 2;
            return true;
        case 0xbc:
        case 0xbd:
        case 0xbe:
        case 0xc0:
        case 0xc1:
            pops = 1;
            pushes = 1;
            return true;
        default:
            // An unknown opcode ends the whole walk, since every depth after it would be a guess;
            // measure() then falls back on its other figures.
            return false;
    }
}

// The branch targets of the instruction at pc of the given length (relative offsets resolved), and whether it
// can also go on to the next instruction; false for a target outside the code.
bool successors(const unsigned char* code, int64_t length, int64_t pc, int64_t size,
                std::vector<int64_t>& targets, bool& next) {
    const unsigned op = code[pc];
    // Offsets are signed and count from the instruction's own pc: at pc 10 the bytes ff fb mean
    // -5, so the target is 5.
    const auto s16 = [&](int64_t at) {
        return static_cast<int64_t>(static_cast<int16_t>((code[at] << 8) | code[at + 1]));
    };
    const auto s32 = [&](int64_t at) {
        return static_cast<int64_t>(static_cast<int32_t>(
            (static_cast<uint32_t>(code[at]) << 24) | (static_cast<uint32_t>(code[at + 1]) << 16) |
            (static_cast<uint32_t>(code[at + 2]) << 8) | code[at + 3]));
    };
    targets.clear();
    next = true;
    if ((op >= 0x99 && op <= 0xa8) || op == 0xc6 || op == 0xc7) {
        targets.push_back(pc + s16(pc + 1));
        next = op != 0xa7;
    } else if (op == 0xc8 || op == 0xc9) {
        targets.push_back(pc + s32(pc + 1));
        next = op == 0xc9;
    } else if (op == 0xaa || op == 0xab) {
        const int64_t table = (pc + 4) & ~int64_t{3};
        // The first offset of either switch is its default. The reads here need no check of their
        // own, because instruction() gave a size only when the whole table lies in the code.
        targets.push_back(pc + s32(table));
        if (op == 0xaa) {
            for (int64_t at = table + 12; at < pc + size; at += 4) {
                targets.push_back(pc + s32(at));
            }
        } else {
            for (int64_t at = table + 8; at < pc + size; at += 8) {
                targets.push_back(pc + s32(at + 4));
            }
        }
        next = false;
    } else if ((op >= 0xac && op <= 0xb1) || op == 0xbf || op == 0xa9 ||
               (op == 0xc4 && code[pc + 1] == 0xa9)) {
        // A return, athrow or ret names no successor; what follows a subroutine is reached through
        // the second way out of its jsr.
        next = false;
    }
    for (int64_t target : targets) {
        if (target < 0 || target >= length) {
            return false;
        }
    }
    // A next instruction right at length passes here; operandStackDepth refuses it.
    return !next || pc + size <= length;
}

}  // namespace

FrameReferences::FrameReferences(jvmtiEnv* jvmti, JNIEnv* env)
    : m_jvmti(jvmti), m_env(env), m_bytecodes(false), m_constantPools(false) {
    // Each capability on its own: AddCapabilities gives all or nothing.
    jvmtiCapabilities held;
    std::memset(&held, 0, sizeof held);
    m_jvmti->GetCapabilities(&held);
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    m_jvmti->GetPotentialCapabilities(&potential);
    m_bytecodes = held.can_get_bytecodes;
    if (!m_bytecodes && potential.can_get_bytecodes) {
        jvmtiCapabilities wanted;
        std::memset(&wanted, 0, sizeof wanted);
        wanted.can_get_bytecodes = 1;
        // A refusal leaves the flag false, which makes measure() take a coarser figure instead of
        // failing.
        m_bytecodes = m_jvmti->AddCapabilities(&wanted) == JVMTI_ERROR_NONE;
    }
    m_constantPools = held.can_get_constant_pool;
    if (!m_constantPools && potential.can_get_constant_pool) {
        jvmtiCapabilities wanted;
        std::memset(&wanted, 0, sizeof wanted);
        wanted.can_get_constant_pool = 1;
        m_constantPools = m_jvmti->AddCapabilities(&wanted) == JVMTI_ERROR_NONE;
    }
}

int64_t FrameReferences::operandStackBound(const unsigned char* code, int64_t length) {
    // Starts at 1 for the exception object a handler finds on its stack. iconst_1, iconst_2, iadd,
    // ireturn then give 1 + 1 + 1 = 3, though 2 would do.
    int64_t slots = 1;
    for (int64_t pc = 0; pc < length;) {
        int64_t adds = 0;
        const int64_t size = instruction(code, length, pc, adds);
        if (size <= 0) {
            return -1;
        }
        slots = std::min(kMostSlots, slots + adds);
        pc += size;
    }
    return slots;
}

int64_t FrameReferences::operandStackDepth(const unsigned char* code, int64_t length,
                                           const unsigned char* pool, int64_t poolBytes, int64_t poolCount) {
    ConstantPool constants;
    if (length <= 0 || !constants.parse(pool, poolBytes, poolCount)) {
        return -1;
    }
    // Where instructions start, and what each may add (for the code no path from the start reaches).
    std::vector<int64_t> sizes(static_cast<size_t>(length), 0);
    std::vector<int64_t> adds(static_cast<size_t>(length), 0);
    // A linear pass finds the starts; a size of 0 afterwards marks a byte inside an instruction,
    // which no branch may target.
    for (int64_t pc = 0; pc < length;) {
        const int64_t size = instruction(code, length, pc, adds[static_cast<size_t>(pc)]);
        if (size <= 0) {
            return -1;
        }
        sizes[static_cast<size_t>(pc)] = size;
        pc += size;
    }
    // The depth before each instruction that a path from the start reaches: the same on every path, or the
    // code is not what the verifier passed and nothing is told.
    std::vector<int64_t> depths(static_cast<size_t>(length), -1);
    // An instruction enters the list only when its depth is first set, so each is handled at most
    // once and loops end.
    std::vector<int64_t> work{0};
    depths[0] = 0;
    int64_t deepest = 0;
    std::vector<int64_t> targets;
    while (!work.empty()) {
        const int64_t pc = work.back();
        work.pop_back();
        const int64_t depth = depths[static_cast<size_t>(pc)];
        int64_t pops = 0;
        int64_t pushes = 0;
        bool next = false;
        // effect() and successors() read operand bytes unchecked; the pass above has already made
        // sure that they are there. A pop below the empty stack ends the walk.
        if (!effect(code, pc, constants, pops, pushes) || depth < pops ||
            !successors(code, length, pc, sizes[static_cast<size_t>(pc)], targets, next)) {
            return -1;
        }
        // For iconst_1, iconst_2, iadd, ireturn the depths after each are 1, 2, 1 and 0, so
        // deepest ends at 2.
        const int64_t after = depth - pops + pushes;
        deepest = std::max(deepest, after);
        if (next) {
            // Goes last, as the jsr case below tells the next instruction by its position in
            // targets.
            targets.push_back(pc + sizes[static_cast<size_t>(pc)]);
        }
        const unsigned op = code[pc];
        for (size_t t = 0; t < targets.size(); ++t) {
            const int64_t target = targets[t];
            // A subroutine's return comes back to the instruction after its jsr with the stack of before.
            const int64_t there =
                (op == 0xa8 || op == 0xc9) && t + 1 == targets.size() && next ? depth : after;
            // Running off the end and a jump into the middle of an instruction both end here.
            if (target >= length || sizes[static_cast<size_t>(target)] == 0) {
                return -1;
            }
            int64_t& known = depths[static_cast<size_t>(target)];
            if (known < 0) {
                known = there;
                work.push_back(target);
            } else if (known != there) {
                return -1;
            }
        }
    }
    // The code no path from the start reaches runs only from exception handlers (stack: the exception), along
    // paths of such code alone.
    int64_t handlers = 0;
    bool unreached = false;
    for (int64_t pc = 0; pc < length; pc += sizes[static_cast<size_t>(pc)]) {
        if (depths[static_cast<size_t>(pc)] < 0) {
            unreached = true;
            handlers = std::min(kMostSlots, handlers + adds[static_cast<size_t>(pc)]);
        }
    }
    // The extra slot is the exception a handler starts with; the adds are summed because the
    // depths of that code were not followed.
    return std::max(deepest, unreached ? handlers + 1 : 0);
}

int64_t FrameReferences::of(jmethodID method) {
    const auto known = m_charges.find(method);
    if (known != m_charges.end()) {
        return known->second;
    }
    const int64_t charge = measure(method);
    // kUnknownFrameReferences is kept like a measured value, so a method that could not be read is
    // not tried again.
    m_charges.emplace(method, charge);
    return charge;
}

int64_t FrameReferences::depthWithPool(jmethodID method, const unsigned char* code, int64_t length) {
    jclass declaring = nullptr;
    if (m_jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE || declaring == nullptr) {
        return -1;
    }
    jint count = 0;
    jint bytes = 0;
    JvmtiBlock<unsigned char> pool(m_jvmti);
    const jvmtiError error = m_jvmti->GetConstantPool(declaring, &count, &bytes, pool.out());
    // The class came as a local reference. It is released before the error check, so that both
    // outcomes drop it and measuring many methods in one native call does not pile up references.
    if (m_env != nullptr) {
        m_env->DeleteLocalRef(declaring);
    }
    if (error != JVMTI_ERROR_NONE || pool.get() == nullptr) {
        return -1;
    }
    return operandStackDepth(code, length, pool.get(), bytes, count);
}

int64_t FrameReferences::measure(jmethodID method) {
    jboolean native = JNI_FALSE;
    // Native methods go first: they have no bytecode, and GetMaxLocals refuses them.
    if (m_jvmti->IsMethodNative(method, &native) == JVMTI_ERROR_NONE && native) {
        return kNativeFrameReferences;
    }
    jint locals = 0;
    if (m_jvmti->GetMaxLocals(method, &locals) != JVMTI_ERROR_NONE) {
        return kUnknownFrameReferences;
    }
    int64_t stack = -1;
    if (m_bytecodes) {
        jint length = 0;
        JvmtiBlock<unsigned char> code(m_jvmti);
        if (m_jvmti->GetBytecodes(method, &length, code.out()) == JVMTI_ERROR_NONE && code.get() != nullptr) {
            // Without the pool the descriptors, and so the slots of field accesses and calls, are
            // unknown; the sum below needs only the bytecode.
            stack = m_constantPools ? depthWithPool(method, code.get(), length) : -1;
            if (stack < 0) {
                stack = operandStackBound(code.get(), length);
            }
        }
    }
    if (stack < 0) {
        jlocation start = 0;
        jlocation end = 0;
        if (m_jvmti->GetMethodLocation(method, &start, &end) != JVMTI_ERROR_NONE || end < start) {
            return kUnknownFrameReferences;
        }
        // No instruction adds more than two slots or is shorter than a byte, and end is inclusive:
        // start 0 and end 3 give 1 + 2 * 4 = 9.
        stack = 1 + 2 * (static_cast<int64_t>(end - start) + 1);
    }
    return std::max<int64_t>(locals, 0) + stack;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
