#include "technology/java/jvmti/heap/FrameReferences.h"

#include <algorithm>
#include <cstring>

#include "technology/java/jvmti/JvmtiBlock.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

constexpr int64_t kMostSlots = INT64_MAX / 4;

// The length of the instruction at pc (0: unknown or cut short), and in adds the most slots it adds to the
// operand stack.
int64_t instruction(const unsigned char* code, int64_t length, int64_t pc, int64_t& adds) {
    const unsigned op = code[pc];
    adds = 0;
    const auto four = [&](int64_t at) {
        return at + 4 <= length ? static_cast<int32_t>((static_cast<uint32_t>(code[at]) << 24) |
                                                       (static_cast<uint32_t>(code[at + 1]) << 16) |
                                                       (static_cast<uint32_t>(code[at + 2]) << 8) | code[at + 3])
                                : INT32_MIN;
    };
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
    if (op <= 0x0f || (op >= 0x1a && op <= 0x35) || (op >= 0x3b && op <= 0x83) || (op >= 0x85 && op <= 0x98) ||
        (op >= 0xac && op <= 0xb1) || op == 0xbe || op == 0xbf || op == 0xc2 || op == 0xc3) {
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
        const int64_t size = wrapped == 0x84 ? 6 : 4;
        return pc + size <= length ? size : 0;
    }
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
            end = table + 12 + 4 * (static_cast<int64_t>(high) - low + 1);
        } else {
            const int32_t pairs = four(table + 4);
            if (pairs < 0) {
                return 0;
            }
            end = table + 8 + 8 * static_cast<int64_t>(pairs);
        }
        return end <= length ? end - pc : 0;
    }
    return 0;
}

}  // namespace

FrameReferences::FrameReferences(jvmtiEnv* jvmti) : m_jvmti(jvmti), m_bytecodes(false) {
    jvmtiCapabilities held;
    std::memset(&held, 0, sizeof held);
    if (m_jvmti->GetCapabilities(&held) == JVMTI_ERROR_NONE && held.can_get_bytecodes) {
        m_bytecodes = true;
        return;
    }
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    if (m_jvmti->GetPotentialCapabilities(&potential) == JVMTI_ERROR_NONE && potential.can_get_bytecodes) {
        jvmtiCapabilities wanted;
        std::memset(&wanted, 0, sizeof wanted);
        wanted.can_get_bytecodes = 1;
        m_bytecodes = m_jvmti->AddCapabilities(&wanted) == JVMTI_ERROR_NONE;
    }
}

int64_t FrameReferences::operandStackBound(const unsigned char* code, int64_t length) {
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

int64_t FrameReferences::of(jmethodID method) {
    const auto known = m_charges.find(method);
    if (known != m_charges.end()) {
        return known->second;
    }
    const int64_t charge = measure(method);
    m_charges.emplace(method, charge);
    return charge;
}

int64_t FrameReferences::measure(jmethodID method) {
    jboolean native = JNI_FALSE;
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
            stack = operandStackBound(code.get(), length);
        }
    }
    if (stack < 0) {
        jlocation start = 0;
        jlocation end = 0;
        if (m_jvmti->GetMethodLocation(method, &start, &end) != JVMTI_ERROR_NONE || end < start) {
            return kUnknownFrameReferences;
        }
        stack = 1 + 2 * (static_cast<int64_t>(end - start) + 1);
    }
    return std::max<int64_t>(locals, 0) + stack;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
