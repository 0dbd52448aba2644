#pragma once

#include <jvmti.h>

#include <cstdint>

namespace technology {
namespace shared {
class ClassInfo;
class SharedAgent;
}  // namespace shared

namespace java {

class ByteCodeParser;
class JavaClassServices;
class JavaConfiguration;
class JavaInstrumentorClient;
struct TransformationResult;

// The transformation entry of the Java agent, between the virtual machine's class-load hooks and the
// Collector: one exchange of a parsed class through the instrumentation channel, the new class bytes copied
// into memory the virtual machine takes over, the time warnings, and the class's record for the loaded-class
// registry. Runs on every class-loading thread at once; it keeps no state of its own (the channel serialises
// the exchanges).
class ClassTransformation {
public:
    // How the new class bytes are allocated: with the virtual machine's allocation function (JVMPI), or with
    // JVMTI Allocate on the given environment.
    static constexpr int32_t kAllocateWithFunction = 0;
    static constexpr int32_t kAllocateWithJvmti = 1;
    // The JVMPI class-load hook's allocation function.
    using AllocateFunction = void* (*)(unsigned int);

    // None of the arguments is owned; all outlive the object.
    ClassTransformation(shared::SharedAgent& agent, JavaInstrumentorClient& client,
                        const JavaConfiguration& configuration, JavaClassServices& services);
    ClassTransformation(const ClassTransformation&) = delete;
    ClassTransformation& operator=(const ClassTransformation&) = delete;

    // Offers the parsed class to the Collector. With new bytes, *newLength and *newBytes receive them
    // (allocated as mode says; the virtual machine owns them). Returns the class's record (owned by the
    // caller) for new bytes and for classes the Collector left as they are with a record (no new bytes or
    // blacklisted), null when the class is not to be tracked (shutting down, agent classes missing, the
    // channel down or instrumentation off, a failed exchange, names that could not be interned). exchange
    // receives what else came back (additional agent classes, an extra class file); the record takes its
    // class key and recovery information. Throws std::bad_alloc only when the new bytes cannot be allocated.
    shared::ClassInfo* transformClass(int32_t classLoaderId, int32_t* newLength, unsigned char** newBytes,
                                      AllocateFunction allocate, jvmtiEnv* jvmti, int32_t mode,
                                      const ByteCodeParser& parser, TransformationResult& exchange);

    // Microseconds of a tick interval: ticks * 1000000 / frequency without overflow (the quotient and the
    // remainder are scaled apart); 0 for a frequency below 1, the largest value when it does not fit.
    static int64_t ticksToMicros(int64_t ticks, int64_t frequency);

private:
    // The time warnings of one exchange.
    void checkTimes(const char* className, int64_t start, int64_t end, int64_t processingMicros);
    // The record of the class, or null (with the warnings) when a name cannot be interned.
    shared::ClassInfo* makeRecord(const ByteCodeParser& parser, int32_t classLoaderId,
                                  TransformationResult& exchange);

    shared::SharedAgent& m_agent;
    JavaInstrumentorClient& m_client;
    const JavaConfiguration& m_configuration;
    JavaClassServices& m_services;
};

}  // namespace java
}  // namespace technology
