#pragma once

#include <jni.h>

#include <atomic>

namespace technology {
namespace java {

class JavaAgent;

// Java classes and member ids the JNI helpers look up once and keep (a member of the Java agent). Each entry
// is looked up on first use, without a lock: two threads may both look it up, and either result is valid.
// A class is kept as a global reference that is published once: the first thread to store it wins, and a
// thread that lost the race deletes its own reference. The cache deletes nothing when it ends: its global
// references live as long as the process.
class JniCache {
public:
    // A global class reference, published once.
    class ClassEntry {
    public:
        jclass get() const { return m_class.load(std::memory_order_acquire); }
        // Makes a global reference of localClass and stores it unless another thread stored one first (then
        // the new reference is deleted). Returns the stored reference; null when localClass is null or
        // NewGlobalRef gave none (an OutOfMemoryError may then be pending). The local reference stays the
        // caller's.
        jclass publish(JNIEnv* env, jclass localClass);

    private:
        std::atomic<jclass> m_class{nullptr};
    };

    // A method id (the same for every thread that looks it up).
    class MethodEntry {
    public:
        jmethodID get() const { return m_id.load(std::memory_order_acquire); }
        void set(jmethodID id) { m_id.store(id, std::memory_order_release); }

    private:
        std::atomic<jmethodID> m_id{nullptr};
    };

    JniCache() = default;
    JniCache(const JniCache&) = delete;
    JniCache& operator=(const JniCache&) = delete;
    // Deletes none of the references.
    virtual ~JniCache() = default;

    // The agent's cache; a process-wide one for helpers called without an agent.
    static JniCache& of(JavaAgent* agent);

    // java.util.BitSet: nextSetBit (I)I, set (I)V, length ()I; ready once all three are known.
    bool isBitSetReady() const { return m_bitSetReady.load(std::memory_order_acquire); }
    void setBitSetReady() { m_bitSetReady.store(true, std::memory_order_release); }
    MethodEntry& bitSetNextSetBit() { return m_bitSetNextSetBit; }
    MethodEntry& bitSetSet() { return m_bitSetSet; }
    MethodEntry& bitSetLength() { return m_bitSetLength; }

    // java.lang.Throwable with toString, getStackTrace and getCause.
    ClassEntry& throwableClass() { return m_throwableClass; }
    MethodEntry& throwableToString() { return m_throwableToString; }
    MethodEntry& throwableGetStackTrace() { return m_throwableGetStackTrace; }
    MethodEntry& throwableGetCause() { return m_throwableGetCause; }

    // java.lang.StackTraceElement with toString.
    ClassEntry& stackTraceElementClass() { return m_stackTraceElementClass; }
    MethodEntry& stackTraceElementToString() { return m_stackTraceElementToString; }

    // The agent's BufferOverflowException.
    ClassEntry& bufferOverflowExceptionClass() { return m_bufferOverflowExceptionClass; }

private:
    std::atomic<bool> m_bitSetReady{false};
    MethodEntry m_bitSetNextSetBit;
    MethodEntry m_bitSetSet;
    MethodEntry m_bitSetLength;
    ClassEntry m_throwableClass;
    MethodEntry m_throwableToString;
    MethodEntry m_throwableGetStackTrace;
    MethodEntry m_throwableGetCause;
    ClassEntry m_stackTraceElementClass;
    MethodEntry m_stackTraceElementToString;
    ClassEntry m_bufferOverflowExceptionClass;
};

}  // namespace java
}  // namespace technology
