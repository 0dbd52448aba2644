/*
 * Adds the VM's JVMTI clock and the VM's thread CPU clocks to the shared time provider. Selecting
 * the Java timer stores the JVMTI environment and sets a rate of one tick per nanosecond; from
 * then on getTicks reads JVMTI and falls back to wall clock time on the same scale when a read
 * fails. Thread CPU time follows the chosen source, and sources not handled here go to the base
 * class. The environment and function pointers are atomics, stored before the timer or source that
 * uses them is switched on.
 */
#include "technology/java/JavaTimeProvider.h"

#include "util/Log.h"

namespace technology {
namespace java {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

JavaTimeProvider::JavaTimeProvider(util::Log* log, apr_pool_t* pool, VmAccess* vm)
    : util::TimeProvider(log, pool),
      m_vm(vm),
      m_jvmti(nullptr),
      m_jvmpiCpuTime(nullptr),
      m_timeErrorLogged(false),
      m_cpuTimeErrorLogged(false) {}

JavaTimeProvider::~JavaTimeProvider() = default;

bool JavaTimeProvider::setUpJavaTimer() {
    if (m_vm == nullptr) {
        return false;
    }
    jvmtiEnv* jvmti = m_vm->getJvmtiEnvironment();
    if (jvmti == nullptr) {
        logMessage(util::Log::kWarning, false, "Failed to get JVMTI environment");
        return false;
    }
    // Stored before setSelectedTimer, because getTicks loads this pointer as soon as the Java
    // timer is the selected one.
    m_jvmti.store(jvmti, std::memory_order_release);
    if (m_vm->isAzulZing()) {
        logMessage(util::Log::kWarning, false, "Java-Hires-timer does not work on Azul Zing VM");
        return false;
    }
    jvmtiTimerInfo info;
    const jvmtiError error = jvmti->GetTimerInfo(&info);
    if (error != JVMTI_ERROR_NONE) {
        logMessage(util::Log::kWarning, false, "JVMTI GetTimerInfo failed with JVMTI error code %i",
                   static_cast<int>(error));
        return false;
    }
    logMessage(util::Log::kInfo, false,
               "Java Hi-Res timer capabilities: maxvalue=%lld, skipforward=%s, skipbackward=%s",
               static_cast<long long>(info.max_value), info.may_skip_forward ? "yes" : "no",
               info.may_skip_backward ? "yes" : "no");
    setSelectedTimer(kJavaTimer, kNanosPerSecond);
    return true;
}

bool JavaTimeProvider::selectSubclassTimer(int32_t mask, int32_t /*parameter*/) {
    if ((mask & kJavaTimer) == 0 || !setUpJavaTimer()) {
        return false;
    }
    // The sanity check runs only when the mask is exactly kAutoMask; a narrower mask that names
    // the Java timer takes it without this check.
    if (mask == kAutoMask && !getProbes().sanityCheck(*this, kJavaTimer)) {
        return false;
    }
    logMessage(util::Log::kInfo, true, "%s detected.", getTimerName(kJavaTimer));
    return true;
}

// Converts elapsed wall time from microseconds to nanoseconds and adds the base ticks, so it fits
// a timer of nanosecond ticks. With a base of 1000000 µs, a current time of 1000250 µs and base
// ticks of 5000000, the result is 250 * 1000 + 5000000 = 5250000.
int64_t JavaTimeProvider::getWallClockTicks() {
    return (getWallClockMicros() - getBaseWallTime()) * 1000 + getBaseTicks();
}

int64_t JavaTimeProvider::getTicks() {
    if (getTimer() != kJavaTimer) {
        return util::TimeProvider::getTicks();
    }
    jvmtiEnv* jvmti = m_jvmti.load(std::memory_order_acquire);
    jlong nanos = 0;
    // A null environment is turned into an error code so that it takes the same wall clock
    // fallback as a failed call.
    const jvmtiError error = jvmti != nullptr ? jvmti->GetTime(&nanos) : JVMTI_ERROR_INVALID_ENVIRONMENT;
    if (error == JVMTI_ERROR_NONE) {
        return static_cast<int64_t>(nanos);
    }
    // A thread the VM does not know; anything else is a fault of the VM worth one line.
    if (error != JVMTI_ERROR_UNATTACHED_THREAD && !m_timeErrorLogged.exchange(true)) {
        logMessage(util::Log::kWarning, false,
                   "JVMTI GetTime failed with JVMTI error code %i - using the wall clock",
                   static_cast<int>(error));
    }
    return getWallClockTicks();
}

// The pointer for the new source is stored before the base class switches to it. Without a VM it
// becomes null, and getCurrentThreadCpuTime then returns -1 for that source.
void JavaTimeProvider::setThreadCpuTimeSource(int32_t source) {
    if (source == kCpuTimeAutomatic) {
        m_jvmpiCpuTime.store(m_vm != nullptr ? m_vm->getJvmpiCpuTimeFunction() : nullptr,
                             std::memory_order_release);
    } else if (source == kCpuTimeAutomaticAlt) {
        m_jvmti.store(m_vm != nullptr ? m_vm->getJvmtiEnvironment() : nullptr, std::memory_order_release);
    }
    util::TimeProvider::setThreadCpuTimeSource(source);
}

// A POSIX reading of 0 is valid; only a negative one leads to the proc file reading.
int64_t JavaTimeProvider::getRealThreadCpuTime() {
    const int64_t posix = getCurrentThreadPosixCpuTime();
    return posix >= 0 ? posix : util::getCurrentThreadProcCpuTime(getRoot().c_str());
}

int64_t JavaTimeProvider::getCurrentThreadCpuTime() {
    switch (getThreadCpuTimeSource()) {
        case kCpuTimeAutomatic: {
            const JvmpiCpuTimeFunction function = m_jvmpiCpuTime.load(std::memory_order_acquire);
            return function != nullptr ? static_cast<int64_t>(function()) : -1;
        }
        case kCpuTimeAutomaticAlt: {
            jvmtiEnv* jvmti = m_jvmti.load(std::memory_order_acquire);
            if (jvmti == nullptr) {
                return -1;
            }
            jlong nanos = 0;
            const jvmtiError error = jvmti->GetCurrentThreadCpuTime(&nanos);
            switch (error) {
                case JVMTI_ERROR_NONE:
                    return static_cast<int64_t>(nanos);
                // The VM is not in a phase that permits this call, so the time is reported as
                // unavailable, with neither a fallback nor a log line.
                case JVMTI_ERROR_WRONG_PHASE:
                    return -1;
                case JVMTI_ERROR_UNATTACHED_THREAD:
                    // A thread the VM does not know: the same clock the VM reads for its own threads.
                    return getRealThreadCpuTime();
                default:
                    // exchange returns the previous value, so only the first failing thread logs,
                    // even when several fail at once.
                    if (!m_cpuTimeErrorLogged.exchange(true)) {
                        logMessage(util::Log::kWarning, false, "Error getting thread CPU time from JVMTI: %d",
                                   static_cast<int>(error));
                    }
                    return getRealThreadCpuTime();
            }
        }
        default:
            return util::TimeProvider::getCurrentThreadCpuTime();
    }
}

}  // namespace java
}  // namespace technology
