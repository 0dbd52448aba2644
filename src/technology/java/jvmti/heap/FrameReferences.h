#pragma once

#include <jni.h>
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
// JVMTI does not give a method's largest operand stack; its bytecodes (GetBytecodes, which needs
// can_get_bytecodes) and its class's constant pool (GetConstantPool, can_get_constant_pool; HotSpot gives
// both at any time) bound it. The verifier fixes the stack's depth before each instruction, whatever the path
// to it, and each instruction pops and pushes a fixed number of slots (the invokes and field instructions as
// their descriptors in the constant pool say): following the paths from the method's start gives each
// instruction's depth exactly, and the deepest is the bound. Code no such path reaches runs only from an
// exception handler (whose stack holds the exception alone) along paths of such code alone, so its depth is
// at most 1 and what each of its instructions may add once (operandStackBound below). For the short methods
// that deep stacks are made of this is the class file's maximum; a frame of 100 object locals is charged its
// 100 and the few slots its calls use.
//
// Without the constant pool, or for code the paths cannot be followed through (an unknown instruction, depths
// that differ where paths meet), every instruction counts by the most it adds, once: 1 plus the sum over all
// instructions (an invoke of a method with arguments and a result of two slots, a getstatic of a long: 2; a
// dup2: 2; a load or push of a reference: 1; stores, arithmetic and branches: nothing). Without the bytecodes
// every instruction is taken as one byte that adds 2: 1 plus twice the code's length (GetMethodLocation).
//
// A native frame's references are its JNI local references, which nothing counts: it is charged
// kNativeFrameReferences. Charges are kept per method for the object's life.
class FrameReferences {
public:
    static constexpr int64_t kNativeFrameReferences = 8;
    // What a method's frame is charged when JVMTI cannot tell anything of it.
    static constexpr int64_t kUnknownFrameReferences = 256;

    // Asks for can_get_bytecodes and can_get_constant_pool when the VM can give them (kept for good, as
    // HotSpot keeps them); env: for the local references of the methods' classes (may be null).
    FrameReferences(jvmtiEnv* jvmti, JNIEnv* env);

    // The most references a frame of method holds.
    int64_t of(jmethodID method);
    bool hasBytecodes() const { return m_bytecodes; }

    // The most slots the operand stack of code (a method's bytecodes) holds at any instruction; -1 when the
    // code holds an instruction that is not known or ends in the middle of one.
    static int64_t operandStackBound(const unsigned char* code, int64_t length);
    // The deepest the operand stack of code gets on the paths from its start, with its class's constant pool
    // (GetConstantPool's bytes and count), and what the code these paths do not reach may hold; -1 when that
    // cannot be told.
    static int64_t operandStackDepth(const unsigned char* code, int64_t length, const unsigned char* pool,
                                     int64_t poolBytes, int64_t poolCount);

private:
    int64_t measure(jmethodID method);
    int64_t depthWithPool(jmethodID method, const unsigned char* code, int64_t length);

    jvmtiEnv* m_jvmti;
    JNIEnv* m_env;
    bool m_bytecodes;
    bool m_constantPools;
    std::unordered_map<jmethodID, int64_t> m_charges;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
