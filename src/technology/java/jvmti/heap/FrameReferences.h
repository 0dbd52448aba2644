#pragma once

#include <jvmti.h>

#include <cstdint>
#include <unordered_map>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// The most references a Java frame of a method can hold, each of which the VM's heap dump writes as a root
// record: its locals (JVMTI's GetMaxLocals) and its operand stack.
//
// JVMTI does not give a method's largest operand stack. A bound that holds comes from its bytecodes
// (GetBytecodes, which needs can_get_bytecodes; HotSpot can give it at any time): the verifier fixes the
// stack's depth at each instruction, whatever the path to it, so the depth there is the sum of what the
// instructions of one path without repeats from the method's start add to it, or 1 and that sum from the
// start of an exception handler (whose stack holds the exception alone). Counting every instruction once
// by the most it adds (an invoke of a method with arguments and a result of two slots, a getstatic of a
// long: 2; a dup2: 2; a load or push of a reference: 1; stores, arithmetic and branches: nothing) bounds that
// sum: 1 plus the sum over all instructions. For the short methods that deep stacks are made of this is a
// few slots more than the class file's maximum; a frame of 100 object locals is charged its 100.
// Without the bytecodes every instruction is taken as one byte that adds 2: 1 plus twice the code's length
// (GetMethodLocation).
//
// A native frame's references are its JNI local references, which nothing counts: it is charged
// kNativeFrameReferences. Charges are kept per method for the object's life.
class FrameReferences {
public:
    static constexpr int64_t kNativeFrameReferences = 8;
    // What a method's frame is charged when JVMTI cannot tell anything of it.
    static constexpr int64_t kUnknownFrameReferences = 256;

    // Asks for can_get_bytecodes when the VM can give it (once; kept for good, as HotSpot keeps it).
    explicit FrameReferences(jvmtiEnv* jvmti);

    // The most references a frame of method holds.
    int64_t of(jmethodID method);
    bool hasBytecodes() const { return m_bytecodes; }

    // The most slots the operand stack of code (a method's bytecodes) holds at any instruction; -1 when the
    // code holds an instruction that is not known or ends in the middle of one.
    static int64_t operandStackBound(const unsigned char* code, int64_t length);

private:
    int64_t measure(jmethodID method);

    jvmtiEnv* m_jvmti;
    bool m_bytecodes;
    std::unordered_map<jmethodID, int64_t> m_charges;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
