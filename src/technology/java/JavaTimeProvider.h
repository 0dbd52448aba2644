#pragma once

#include <apr_pools.h>
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

#include "util/TimeProvider.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

// The time provider of the Java agent: the base's timers and CPU-time sources, plus the VM's own high
// resolution timer (timer kind 8, JVMTI GetTime, in nanoseconds) and the VM's CPU time of the calling thread
// (source 0 through JVMPI, source 1 through JVMTI).
//
// Both are read on any thread, also on threads the VM does not know: there JVMTI answers
// JVMTI_ERROR_UNATTACHED_THREAD, and the provider answers quietly from a real clock instead - the ticks from
// the wall clock, continuous with the VM's timer at the reference point the base recorded when it chose the
// timer, the CPU time from the POSIX thread clock (else /proc). Any other failure of the VM is logged once
// and answered from the same clocks. Before and after the VM's live phase source 1 answers -1.
class JavaTimeProvider : public util::TimeProvider {
public:
    // JVMPI's CPU time of the calling thread, in nanoseconds.
    typedef jlong (*JvmpiCpuTimeFunction)();

    // What the provider needs of the Java agent of the process; the agent implements it.
    class VmAccess {
    public:
        virtual ~VmAccess() = default;
        // The JVMTI environment of the JVMTI agent; null without one.
        virtual jvmtiEnv* getJvmtiEnvironment() = 0;
        // JVMPI's CPU-time function of the JVMPI agent; null without one.
        virtual JvmpiCpuTimeFunction getJvmpiCpuTimeFunction() = 0;
        // Whether the VM is Azul Zing, whose JVMTI timer cannot be used.
        virtual bool isAzulZing() = 0;
    };

    // log (may be null), pool and vm are not owned; vm may be null (no Java agent: the VM's timer and CPU
    // times are not available).
    JavaTimeProvider(util::Log* log, apr_pool_t* pool, VmAccess* vm);
    ~JavaTimeProvider() override;

    int64_t getTicks() override;
    // 0 takes the JVMPI agent's CPU-time function, 1 the JVMTI agent's environment; then the base records
    // the source.
    void setThreadCpuTimeSource(int32_t source) override;
    int64_t getCurrentThreadCpuTime() override;
    // The VM's timer when the mask allows kind 8 and the VM offers it (under the automatic choice it must
    // also pass the sanity check).
    bool selectSubclassTimer(int32_t mask, int32_t parameter) override;

private:
    bool setUpJavaTimer();
    // The wall clock in nanoseconds, continuous with the VM's timer at the reference point.
    int64_t getWallClockTicks();
    // The calling thread's CPU time from the POSIX thread clock, else from /proc; -1 without either.
    int64_t getRealThreadCpuTime();
    VmAccess* m_vm;
    std::atomic<jvmtiEnv*> m_jvmti;
    std::atomic<JvmpiCpuTimeFunction> m_jvmpiCpuTime;
    // One warning per kind of failure, however often it repeats.
    std::atomic<bool> m_timeErrorLogged;
    std::atomic<bool> m_cpuTimeErrorLogged;
};

}  // namespace java
}  // namespace technology
