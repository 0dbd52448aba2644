// The negotiation of JVMTI capabilities and events with the Collector: the agent offers what the VM can give
// (request 12), the Collector answers what it allows, the agent puts into effect what both agree on and
// reports back what really is in effect (request 13).

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/Client.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/shared/Environment.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {

// Wording for one run of exchangeSet, which serves both capabilities and events. defaults is
// logged when the potential set is used unanswered, and error is a format whose single %s takes
// the text of the ConnectionError. It stands outside the unnamed namespace because the member
// function exchangeSet has it in its signature.
struct SetExchangeTexts {
    const char* defaults;
    const char* sending;
    const char* receiving;
    const char* error;
};

namespace {

// Bitsets are built straight from the memory of jvmtiCapabilities and copied back into it with
// memcpy, so its size must agree with the constant.
static_assert(sizeof(jvmtiCapabilities) == JvmtiAgent::kCapabilityBytes,
              "the capability structure is 16 bytes");
// Event numbers do not start at 0: the slot of an event is its number minus
// JVMTI_MIN_EVENT_TYPE_VAL. VMInit (50) has slot 0 and ClassFileLoadHook (54) slot 4.
constexpr int kEventSlots = JVMTI_MAX_EVENT_TYPE_VAL - JVMTI_MIN_EVENT_TYPE_VAL + 1;
// hasCallback reads the table as a plain array of pointers. That works only while the structure
// has one pointer for each event number, reserved ones included, and no padding.
static_assert(sizeof(jvmtiEventCallbacks) == kEventSlots * sizeof(void*), "one callback entry per event");

const SetExchangeTexts kCapabilityTexts = {"No connection to server; setting default allowed capabilities",
                                           "Sending potential capabilities to server",
                                           "Receiving allowed capabilities from server",
                                           "Error getting capabilities from server: %s"};
const SetExchangeTexts kEventTexts = {"No connection to server; setting default allowed event notifications",
                                      "Sending potential event notifications to server",
                                      "Receiving allowed event notifications from server",
                                      "Error getting event notifications from server: %s"};

// When an event row is enabled.
enum class EventCondition {
    // No condition of the agent's own; the allowed set and the presence of a callback still
    // decide.
    kAlways,
    // instrumentation on (state 0)
    kInstrumented,
    // instrumentation on and class unload tracking (option classunloading) on
    kClassUnloading,
    // the debug flag debugExceptionNative
    kExceptionDebug,
};

// One step of the enabling loop in negotiateEvents. failedText is logged when the VM refuses the
// event or its preparation fails, unavailableText when the allowed set lacks it. Row order carries
// meaning: the loop takes the row right after ThreadStart and after GarbageCollectionStart as the
// second of a pair, so ThreadEnd and GarbageCollectionFinish must stay directly behind them, with
// the same condition.
struct EventRow {
    jvmtiEvent event;
    EventCondition condition;
    const char* failedText;
    const char* unavailableText;
};

// In the order the events are enabled.
const EventRow kEventRows[] = {
    {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, EventCondition::kInstrumented,
     "JVMTI based class load interception *FAILED*\nContinuing with uninstrumented program execution.",
     "JVMTI based class load interception not available\nContinuing with uninstrumented program execution."},
    {JVMTI_EVENT_VM_START, EventCondition::kAlways, "JVMTI VMStart event *FAILED*",
     "JVMTI VMStart event not available"},
    {JVMTI_EVENT_VM_INIT, EventCondition::kAlways, "JVMTI VMInit event *FAILED*",
     "JVMTI VMInit event not available"},
    {JVMTI_EVENT_VM_DEATH, EventCondition::kAlways, "JVMTI VMDeath event *FAILED*",
     "JVMTI VMDeath event not available"},
    {JVMTI_EVENT_THREAD_START, EventCondition::kAlways, "JVMTI ThreadStart event *FAILED*",
     "JVMTI ThreadStart event not available"},
    {JVMTI_EVENT_THREAD_END, EventCondition::kAlways, "JVMTI ThreadEnd event *FAILED*",
     "JVMTI ThreadEnd event not available"},
    {JVMTI_EVENT_CLASS_LOAD, EventCondition::kClassUnloading, "JVMTI ClassLoad event *FAILED*",
     "JVMTI ClassLoad event not available"},
    {JVMTI_EVENT_CLASS_PREPARE, EventCondition::kInstrumented, "JVMTI ClassPrepare event *FAILED*",
     "JVMTI ClassPrepare event not available"},
    {JVMTI_EVENT_DATA_DUMP_REQUEST, EventCondition::kAlways, "JVMTI DataDumpRequest event *FAILED*",
     "JVMTI DataDumpRequest event not available"},
    {JVMTI_EVENT_EXCEPTION, EventCondition::kExceptionDebug, "JVMTI Exception event *FAILED*",
     "JVMTI Exception event not available"},
    {JVMTI_EVENT_OBJECT_FREE, EventCondition::kClassUnloading,
     "JVMTI ObjectFree event *FAILED*\nUnloaded classes won't be freed at the server and may cause memory "
     "problems.",
     "JVMTI ObjectFree event not available\nUnloaded classes won't be freed at the server and may cause "
     "memory "
     "problems."},
    {JVMTI_EVENT_GARBAGE_COLLECTION_START, EventCondition::kInstrumented,
     "JVMTI GarbageCollectionStart event *FAILED*", "JVMTI GarbageCollectionStart event not available"},
    {JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, EventCondition::kInstrumented,
     "JVMTI GarbageCollectionFinish event *FAILED*", "JVMTI GarbageCollectionFinish event not available"},
    {JVMTI_EVENT_RESOURCE_EXHAUSTED, EventCondition::kAlways, "JVMTI ResourceExchausted event *FAILED*",
     "JVMTI ResourceExchausted event not available"},
};

// Events left off while instrumentation is off.
const jvmtiEvent kInstrumentationEvents[] = {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK,
                                             JVMTI_EVENT_CLASS_PREPARE,
                                             JVMTI_EVENT_CLASS_LOAD,
                                             JVMTI_EVENT_OBJECT_FREE,
                                             JVMTI_EVENT_GARBAGE_COLLECTION_START,
                                             JVMTI_EVENT_GARBAGE_COLLECTION_FINISH};

// The capabilities whose desired value is simply what the Collector allows.
const int kAllowedCapabilities[] = {
    JvmtiAgent::kCanTagObjects,
    JvmtiAgent::kCanGetOwnedMonitorInfo,
    JvmtiAgent::kCanGetCurrentContendedMonitor,
    JvmtiAgent::kCanGetMonitorInfo,
    // Thread dumps name the monitor of a thread in Object.wait through the wait frame's receiver.
    JvmtiAgent::kCanAccessLocalVariables,
    JvmtiAgent::kCanRedefineClasses,
    JvmtiAgent::kCanGetSourceFileName,
    JvmtiAgent::kCanGetLineNumbers,
    JvmtiAgent::kCanSuspend,
    JvmtiAgent::kCanRedefineAnyClass,
    JvmtiAgent::kCanGetCurrentThreadCpuTime,
    JvmtiAgent::kCanGetThreadCpuTime,
    JvmtiAgent::kCanGenerateAllClassHookEvents,
    JvmtiAgent::kCanGenerateGarbageCollectionEvents,
    JvmtiAgent::kCanGenerateResourceExhaustionHeapEvents,
    JvmtiAgent::kCanGenerateResourceExhaustionThreadsEvents,
};

// Tells whether the table has a function for the event. The event must lie between
// JVMTI_MIN_EVENT_TYPE_VAL and JVMTI_MAX_EVENT_TYPE_VAL, as the index is not checked.
bool hasCallback(const jvmtiEventCallbacks& table, jvmtiEvent event) {
    void* slots[kEventSlots];
    // Copying the bytes gives indexed access without reading the structure through a pointer of
    // another type.
    std::memcpy(slots, &table, sizeof slots);
    return slots[event - JVMTI_MIN_EVENT_TYPE_VAL] != nullptr;
}

// A copy of a JVMTI system property that frees itself.
class PropertyText {
public:
    // An exception while reading the property ends here and leaves a null text, so a caller has to
    // test get() but needs no handler of its own.
    PropertyText(jvmtiEnv* jvmti, const char* name) : m_text(nullptr) {
        try {
            m_text = getSystemPropertyJvmti(jvmti, name);
        } catch (const std::exception&) {
            m_text = nullptr;
        }
    }
    // The text goes back through std::free, so it has to be C heap memory and not a buffer that
    // JVMTI must deallocate. A null text is fine.
    ~PropertyText() { std::free(m_text); }
    // A copy would free the same text a second time.
    PropertyText(const PropertyText&) = delete;
    PropertyText& operator=(const PropertyText&) = delete;
    const char* get() const { return m_text; }

private:
    char* m_text;
};

}  // namespace

// True for kernel releases 2.6.16 and later within the 2.6 line. "2.6.18-53" parses to 18 and
// gives true, "2.6.9" gives false, and a null release or one without the prefix "2.6." gives false
// before any number is read.
bool JvmtiAgent::isPosixCpuTimeKernel(const char* release) {
    if (release == nullptr || std::strncmp(release, "2.6.", 4) != 0) {
        return false;
    }
    // strtol stops at the first character that is not a digit, so suffixes such as "-53" do no
    // harm. If end has not moved, there was no number after the prefix.
    char* end = nullptr;
    const long patch = std::strtol(release + 4, &end, 10);
    return end != release + 4 && patch >= 16;
}

// Turns the agent to working alone after a lost connection. Only the states enabled and unknown
// become kInstrumentationNoCollector; another state, such as one that already switched
// instrumentation off, is kept. From then on hasCollector is false, so later exchanges use
// defaults and later reports go to the recovery information.
void JvmtiAgent::continueWithoutCollector() {
    setCollectorConnected(false);
    const int32_t state = getInstrumentationState();
    if (state == kInstrumentationEnabled || state == kInstrumentationUnknown) {
        setInstrumentationState(kInstrumentationNoCollector);
    }
}

// Asked anew before each exchange and each report, because a ConnectionError in one step changes
// the answer for the next. All three conditions must hold.
bool JvmtiAgent::hasCollector() {
    return isCollectorConnected() && getInstrumentationState() != kInstrumentationNoCollector &&
           getInstrumentorClient() != nullptr;
}

// Offers the potential set and returns what is allowed. Without a Collector, or after a
// ConnectionError, the answer is the potential set itself, so everything offered counts as
// allowed. The ConnectionError is not passed on, but the instrumentation state may have changed on
// return; callers must read the state after this call.
util::Bitset JvmtiAgent::exchangeSet(int32_t kind, const util::Bitset& potential, const SetExchangeTexts& texts) {
    util::Log* log = getLog();
    if (hasCollector()) {
        try {
            // The answer comes fitted to the potential set: a shorter set of the Collector's is
            // zero-extended.
            return exchangePotentialSet(kind, potential, texts.sending, texts.receiving);
        } catch (const util::ConnectionError& e) {
            log->logFormatted(util::Log::kSevere, texts.error, e.what());
            continueWithoutCollector();
        }
    }
    // Reached in both cases: no Collector from the start, and a connection lost during the
    // exchange.
    log->log(util::Log::kFine, texts.defaults);
    return potential;
}

// Tells the Collector which set is really in effect, or files it in the recovery information when
// there is no Collector. errorFormat takes the exception text as its %s.
void JvmtiAgent::reportHeldSet(int32_t kind, const util::Bitset& set, const char* errorFormat) {
    if (!hasCollector()) {
        // The recovery information gets a heap copy of its own, since the caller's set may be a
        // local; nothing here deletes it.
        getRecoveryInformation()->setSet(kind, new util::Bitset(set));
        return;
    }
    try {
        reportActiveSet(kind, set);
    } catch (const util::ConnectionError& e) {
        getLog()->logFormatted(util::Log::kSevere, errorFormat, e.what());
        continueWithoutCollector();
    }
}

// ---- capabilities

int32_t JvmtiAgent::negotiateCapabilities() {
    // Returns a JVMTI error code. A failure to read the potential or the current capabilities ends
    // the negotiation at once, with nothing added or reported. A failed AddCapabilities does not:
    // the set still held is applied and reported, and the error is returned at the end.
    util::Log* log = getLog();
    jvmtiEnv* jvmti = getJvmtiEnv();
    jvmtiCapabilities raw;
    std::memset(&raw, 0, sizeof raw);
    jvmtiError error = jvmti->GetPotentialCapabilities(&raw);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get potential capabilities.", true);
        return error;
    }
    // Stays null when the property cannot be read; selectCpuTimeSource then skips the choices that
    // depend on the vendor.
    const char* vendor = nullptr;
    try {
        vendor = readVmVendor();
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kFine, "Could not get java vendor system property: %s", e.what());
    }
    // The bitset takes over the bytes of the structure as they are, so the capability constants
    // are bit positions within jvmtiCapabilities.
    const util::Bitset potential(kSetBits, &raw);

    // This must come before the state is tested below. If the connection breaks here, an enabled
    // state becomes kInstrumentationNoCollector, and the three instrumentation capabilities are
    // taken out again although the defaults had allowed them.
    util::Bitset allowed = exchangeSet(kSetKindCapabilities, potential, kCapabilityTexts);
    // Known problems of VMs, on what the Collector allowed.
    if (getInstrumentationState() != kInstrumentationEnabled) {
        allowed.unset(kCanRedefineClasses);
        allowed.unset(kCanGenerateObjectFreeEvents);
        allowed.unset(kCanGenerateGarbageCollectionEvents);
    }
    shared::Environment* environment = getEnvironment();
    const util::Properties* properties = environment != nullptr ? environment->getProperties() : nullptr;
    // A command line that mentions jdwp points to a debugger agent in the same VM. JVMTI lets a VM
    // grant some capabilities to one environment at a time, so can_suspend is not requested beside
    // it. The test looks for the text anywhere in the line.
    if (properties != nullptr && properties->getBool(shared::Environment::kHasCommandLine, false) &&
        properties->getString(shared::Environment::kCommandLine, "").indexOf(util::String("jdwp")) >= 0) {
        allowed.unset(kCanSuspend);
    }
    {
        // The comparison covers the first 8 characters, so "14.0-b16" matches with or without a
        // suffix, while "14.1-b03" does not. If the version cannot be read, the capability stays
        // allowed.
        const PropertyText vmVersion(jvmti, "java.vm.version");
        if (vmVersion.get() != nullptr && std::strlen(vmVersion.get()) >= 8 &&
            (std::strncmp(vmVersion.get(), "14.0-b16", 8) == 0 ||
             std::strncmp(vmVersion.get(), "14.1-b02", 8) == 0)) {
            allowed.unset(kCanRedefineClasses);
            log->log(util::Log::kWarning,
                     "The capability can_redefine_classes was disabled because of a bug in Sun 1.6.0_14 / "
                     "1.6.0_15 JVM.");
        }
    }
    // Kept after the removals above, so it is narrower than the Collector's answer. It is what may
    // be asked for, not what the environment holds.
    m_allowedCapabilities = allowed;

    jvmtiCapabilities current;
    std::memset(&current, 0, sizeof current);
    error = jvmti->GetCapabilities(&current);
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, error, "Could not get capabilities.", true);
        return error;
    }
    // What the environment holds, and of the rest what the Collector allows and the VM can give now:
    // AddCapabilities adds all or nothing, so nothing the VM cannot give is asked for.
    const JavaConfiguration* configuration = getJavaConfiguration();
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    const bool retransform = flags != nullptr && flags->debugRetransformNative;
    // Starting from the held set matters because want only adds bits: a capability the environment
    // already has stays in the request even if the Collector did not allow it.
    util::Bitset desired(kSetBits, &current);
    auto want = [&desired, &potential](int bit, bool wanted) {
        if (wanted && potential.isSet(bit)) {
            desired.set(bit);
        }
    };
    for (int bit : kAllowedCapabilities) {
        want(bit, allowed.isSet(bit));
    }
    // Freed objects are of interest only for class unload tracking, so the option has to be on as
    // well as the capability allowed.
    want(kCanGenerateObjectFreeEvents,
         allowed.isSet(kCanGenerateObjectFreeEvents) && configuration->getClassUnloading() != 0);
    want(kCanRetransformClasses, allowed.isSet(kCanRetransformClasses) && retransform);
    want(kCanRetransformAnyClass, allowed.isSet(kCanRetransformAnyClass) && retransform);
    // The debug flag alone decides here and the Collector's answer is not consulted, but want
    // still drops the bit if the VM does not offer it.
    want(kCanGenerateExceptionEvents, flags != nullptr && flags->debugExceptionNative);

    log->log(util::Log::kFine, "Adding capabilities");
    jvmtiCapabilities request;
    std::memcpy(&request, desired.getData(), sizeof request);
    const jvmtiError added = jvmti->AddCapabilities(&request);
    if (added != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, added, "Could not set capabilities.", true);
    }
    // Everything below depends on what the environment holds now, not on what was asked for.
    jvmtiCapabilities heldRaw;
    std::memset(&heldRaw, 0, sizeof heldRaw);
    const jvmtiError read = jvmti->GetCapabilities(&heldRaw);
    if (read != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kWarning, read, "Could not get capabilities.", true);
        // Without a reading, the held set follows from the all-or-nothing rule: after a successful
        // add it is the whole request, which includes the earlier set; after a failed one it is
        // still the earlier set.
        std::memcpy(&heldRaw, added == JVMTI_ERROR_NONE ? &request : &current, sizeof heldRaw);
    }
    const util::Bitset held(kSetBits, &heldRaw);
    // This can switch class unload tracking off, and negotiateEvents reads that option to choose
    // its events. The capabilities therefore have to be settled before the events.
    applyHeldCapabilities(held, vendor, getJvmtiVersion());

    reportHeldSet(kSetKindCapabilities, held, "Error sending possessed capabilities to server: %s");
    return added;
}

// Brings the configuration into line with the capabilities really held: hot sensor placement, the
// source of CPU times and class unload tracking depend on them. For the others a missing
// capability only causes a warning. The instrumentation state must be final by now, as it decides
// which gaps are worth a warning.
void JvmtiAgent::applyHeldCapabilities(const util::Bitset& held, const char* vendor, jint version) {
    util::Log* log = getLog();
    JavaConfiguration* configuration = getJavaConfiguration();
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    const bool retransform = flags != nullptr && flags->debugRetransformNative;
    const bool instrumented = getInstrumentationState() == kInstrumentationEnabled;
    // applies is false where the capability was not wanted in this setup; its absence is then
    // expected and goes unlogged.
    auto warnUnless = [log, &held](int bit, bool applies, const char* text) {
        if (applies && !held.isSet(bit)) {
            log->log(util::Log::kWarning, text);
        }
    };
    // Only ever switches the feature on; without the capability the setting is left as it was.
    if (held.isSet(kCanRedefineClasses)) {
        configuration->setHotSensorPlacementAvailable(true);
    }
    warnUnless(kCanRedefineClasses, instrumented,
               "Capability can_redefine_classes not available. Hot Sensor placement is not available in this "
               "virtual machine.");
    warnUnless(
        kCanRedefineAnyClass, true,
        "Capability can_redefine_any_class not available. There may be problems with Hot Sensor placement.");
    warnUnless(kCanGenerateAllClassHookEvents, true,
               "Capability can_generate_all_class_hook_events not available. Class transformations are not "
               "possible.");
    selectCpuTimeSource(held.isSet(kCanGetCurrentThreadCpuTime), vendor);
    warnUnless(kCanGetThreadCpuTime, true,
               "Capability can_get_thread_cpu_time not available. The Thread View will not have any cpu time "
               "informations.");
    warnUnless(kCanGetOwnedMonitorInfo, true, "Capability can_get_owned_monitor_info not available.");
    warnUnless(kCanGetCurrentContendedMonitor, true,
               "Capability can_get_current_contended_monitor not available.");
    warnUnless(kCanGetMonitorInfo, true, "Capability can_get_monitor_info not available.");
    warnUnless(
        kCanAccessLocalVariables, true,
        "Capability can_access_local_variables not available. Thread dumps will not show the monitor a "
        "thread waits on in Object.wait.");
    warnUnless(
        kCanSuspend, true,
        "Capability can_suspend not available, this is often due to another agent running (e.g. jdwp). "
        "Suspending threads might be unreliable.");
    warnUnless(kCanGetLineNumbers, true, "Capability can_get_line_numbers not available.");
    warnUnless(kCanGetSourceFileName, true, "Capability can_get_source_file_name not available.");
    warnUnless(kCanTagObjects, true, "Capability can_tag_objects not available.");
    // This has to precede the ObjectFree check below. Once tracking is off, that check no longer
    // applies, so a VM without tagging gets one warning instead of two, and negotiateEvents leaves
    // out ClassLoad and ObjectFree.
    if (!held.isSet(kCanTagObjects)) {
        // Class unload tracking finds classes through their tags.
        configuration->setClassUnloading(0);
    }
    warnUnless(kCanGenerateObjectFreeEvents, instrumented && configuration->getClassUnloading() != 0,
               "Capability can_generate_object_free_events not available.");
    warnUnless(kCanGenerateGarbageCollectionEvents, instrumented,
               "Capability can_generate_garbage_collection_events not available.");
    // These capabilities came with JVMTI 1.1, so on a 1.0 VM their absence is normal and not worth
    // a warning.
    if (isAtLeast11(version)) {
        warnUnless(kCanRetransformClasses, retransform, "Capability can_retransform_classes not available.");
        warnUnless(kCanRetransformAnyClass, retransform,
                   "Capability can_retransform_any_class not available.");
        warnUnless(kCanGenerateResourceExhaustionHeapEvents, true,
                   "Capability can_generate_resource_exhaustion_heap_events not available.");
        warnUnless(kCanGenerateResourceExhaustionThreadsEvents, true,
                   "Capability can_generate_resource_exhaustion_threads_events not available.");
    }
}

// Chooses where thread CPU times come from. If the VM can supply them, the automatic source is
// used, except for two vendor cases: the IBM VM without usable POSIX clocks reads proc, and the
// Sun VM with usable POSIX clocks on a 2.6.16 or later 2.6 kernel uses POSIX. If the VM cannot,
// POSIX is tried first, then proc, and otherwise there are no CPU times.
void JvmtiAgent::selectCpuTimeSource(bool vmCpuTime, const char* vendor) {
    util::Log* log = getLog();
    util::TimeProvider* time = getTimeProvider();
    const bool workaroundOff = getJavaConfiguration()->getDisableCpuTimeWorkaround();
    if (vmCpuTime) {
        int32_t source = util::TimeProvider::kCpuTimeAutomaticAlt;
        // vendor must be checked for null before the strcmp calls below.
        if (!workaroundOff && vendor != nullptr) {
            const bool posix = time->isPosixThreadCpuTimeUsable();
            struct utsname names;
            // A failed uname gives a null release, which isPosixCpuTimeKernel answers with false,
            // so the automatic source remains. release points into names and is valid only in this
            // block.
            const char* release = ::uname(&names) == 0 ? names.release : nullptr;
            if (!posix && std::strcmp(vendor, kIbmVendor) == 0) {
                log->log(util::Log::kInfo, "Using proc workaround for correct CPU times.");
                source = util::TimeProvider::kCpuTimeProc;
            } else if (posix && isPosixCpuTimeKernel(release) && std::strcmp(vendor, kSunVendor) == 0) {
                log->log(util::Log::kFine, "Using posix workaround for CPU times.");
                source = util::TimeProvider::kCpuTimePosix;
            }
        }
        time->setThreadCpuTimeSource(source);
        return;
    }
    // With workarounds disabled and no VM support, the source set earlier stays and nothing is
    // logged.
    if (workaroundOff) {
        return;
    }
    if (time->isPosixThreadCpuTimeUsable()) {
        log->log(
            util::Log::kInfo,
            "Capability can_get_current_thread_cpu_time not available. Using pthread workaround instead.");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimePosix);
    } else if (time->isProcThreadCpuTimeUsable()) {
        log->log(util::Log::kInfo,
                 "Capability can_get_current_thread_cpu_time not available. Using proc workaround instead.");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimeProc);
    } else {
        log->log(
            util::Log::kWarning,
            "Capability can_get_current_thread_cpu_time not available. There will be no cpu times in the "
            "Trellways");
        time->setThreadCpuTimeSource(util::TimeProvider::kCpuTimeUnset);
    }
}

// ---- events

int32_t JvmtiAgent::negotiateEvents() {
    // Returns 0, or -1 if the callback table cannot be installed; in that case no event has been
    // enabled and nothing is reported. Trouble with a single event costs only a warning and that
    // event.
    util::Log* log = getLog();
    jvmtiEnv* jvmti = getJvmtiEnv();
    util::Bitset potential(kSetBits);
    // JVMTI has no query for the events a VM can send, so the whole range is offered, with the
    // event number as bit number. What the VM refuses shows only when the event is enabled.
    potential.setRange(kFirstEvent, kLastEvent, true);
    util::Bitset allowed = exchangeSet(kSetKindEvents, potential, kEventTexts);
    // Stored before the instrumentation events are removed, so the member keeps the full answer
    // and only the local copy is narrowed.
    m_allowedEvents = allowed;
    // Read after the exchange, which can itself end the enabled state.
    const bool instrumented = getInstrumentationState() == kInstrumentationEnabled;
    if (!instrumented) {
        for (jvmtiEvent event : kInstrumentationEvents) {
            allowed.unset(event);
        }
    }

    const JavaConfiguration* configuration = getJavaConfiguration();
    const agent::DebugFlags* flags = configuration->getDebugFlags();
    const bool exceptionDebug = flags != nullptr && flags->debugExceptionNative;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    fillEventCallbacks(callbacks, exceptionDebug);
    // The callbacks go in before any event is enabled, so that no early event is lost for want of
    // a function. JVMTI copies the table, so a local one is enough.
    const jvmtiError error = jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks));
    if (error != JVMTI_ERROR_NONE) {
        logJvmtiError(jvmti, log, util::Log::kSevere, error, "Could not set callbacks. Exiting.", true);
        return -1;
    }

    // Holds just the events the VM accepted; this set is reported and later tells withdrawEvents
    // what to disable.
    util::Bitset active(kSetBits);
    // A row that does not apply is skipped without a word, whereas one that applies but is not
    // allowed gets its warning. That keeps the log quiet about events that were switched off on
    // purpose.
    auto applies = [&](const EventRow& row) {
        switch (row.condition) {
            case EventCondition::kAlways:
                return true;
            case EventCondition::kInstrumented:
                return instrumented;
            case EventCondition::kClassUnloading:
                return instrumented && configuration->getClassUnloading() != 0;
            case EventCondition::kExceptionDebug:
                return exceptionDebug;
        }
        // All four conditions return above; this covers only a value outside the enumeration.
        return false;
    };
    auto enable = [&](const EventRow& row) {
        // The null thread enables the event for all threads.
        const jvmtiError enabled = jvmti->SetEventNotificationMode(JVMTI_ENABLE, row.event, nullptr);
        if (enabled != JVMTI_ERROR_NONE) {
            log->log(util::Log::kWarning, row.failedText);
            return false;
        }
        active.set(row.event);
        return true;
    };
    // Events that belong together are enabled both or neither: a collection's start suspends what its finish
    // resumes, and a thread's start makes the record its end deletes. laterFirst: the second of the pair is
    // enabled first, so that what the first one makes always has its end (a thread that started meanwhile is
    // recorded only once its end will be seen).
    auto enablePair = [&](const EventRow& first, const EventRow& second, bool laterFirst) {
        // A pair with a missing callback is left off silently, as no part of the agent would
        // handle it.
        if (!hasCallback(callbacks, first.event) || !hasCallback(callbacks, second.event)) {
            return false;
        }
        // Both are looked up before returning, so that each missing event gets its own warning.
        const bool firstAllowed = allowed.isSet(first.event);
        const bool secondAllowed = allowed.isSet(second.event);
        if (!firstAllowed) {
            log->log(util::Log::kWarning, first.unavailableText);
        }
        if (!secondAllowed) {
            log->log(util::Log::kWarning, second.unavailableText);
        }
        if (!firstAllowed || !secondAllowed) {
            return false;
        }
        // For the thread pair laterFirst is true, so ThreadEnd is enabled before ThreadStart. For
        // the collection pair it is false, so the start comes first.
        const EventRow& before = laterFirst ? second : first;
        const EventRow& after = laterFirst ? first : second;
        if (!enable(before)) {
            return false;
        }
        // If the second is refused, the first is disabled again and its bit cleared, so the
        // reported set does not contain half a pair.
        if (!enable(after)) {
            jvmti->SetEventNotificationMode(JVMTI_DISABLE, before.event, nullptr);
            active.unset(before.event);
            return false;
        }
        return true;
    };
    bool threadEvents = false;
    // The index also moves inside the body: a pair uses up two rows, so its second event is not
    // enabled again as a single one.
    for (size_t index = 0; index < sizeof kEventRows / sizeof kEventRows[0]; ++index) {
        const EventRow& row = kEventRows[index];
        if (!applies(row)) {
            continue;
        }
        if (row.event == JVMTI_EVENT_GARBAGE_COLLECTION_START) {
            // The callbacks note the collections on the VM's thread, where nothing may be allocated: the
            // ring they note into is made first.
            prepareNotedSuspensions(kNotedSuspensionCapacity);
            // The increment picks the GarbageCollectionFinish row. When the start row does not
            // apply, the finish row is visited by itself and skipped too, as both need
            // instrumentation.
            enablePair(row, kEventRows[++index], false);
            continue;
        }
        if (row.event == JVMTI_EVENT_THREAD_START) {
            threadEvents = enablePair(row, kEventRows[++index], true);
            continue;
        }
        if (!hasCallback(callbacks, row.event)) {
            // No part of this agent handles the event yet.
            continue;
        }
        if (allowed.isSet(row.event)) {
            // ObjectFree queues into memory made before, never on the VM's thread.
            if (row.event == JVMTI_EVENT_OBJECT_FREE && !prepareClassUnloads()) {
                // Treated like a refusal by the VM: ObjectFree stays disabled and out of the
                // active set, and the loop goes on with the remaining events.
                log->log(util::Log::kWarning, row.failedText);
                continue;
            }
            enable(row);
        } else {
            log->log(util::Log::kWarning, row.unavailableText);
        }
    }
    // Set to true unless both thread events are enabled. The release order makes the writes before
    // it visible to a thread that reads the flag with acquire.
    m_threadEventsOff.store(!threadEvents, std::memory_order_release);
    m_activeEvents = active;
    reportHeldSet(kSetKindEvents, active, "Error sending possessed notifications to server: %s");
    return 0;
}

void JvmtiAgent::fillEventCallbacks(jvmtiEventCallbacks& table, bool withException) {
    // The qualified name selects the free function of the namespace; unqualified, the call would
    // find this member and recurse without end.
    jvmti::fillEventCallbacks(table, withException);
}

// Undoes negotiateEvents: first the notifications are disabled, then the callbacks removed. A
// second call is harmless, since the active set is empty by then.
void JvmtiAgent::withdrawEvents() {
    jvmtiEnv* jvmti = getJvmtiEnv();
    if (jvmti == nullptr) {
        return;
    }
    for (int event = kFirstEvent; event <= kLastEvent; ++event) {
        if (m_activeEvents.isSet(event)) {
            jvmti->SetEventNotificationMode(JVMTI_DISABLE, static_cast<jvmtiEvent>(event), nullptr);
        }
    }
    m_activeEvents.clear();
    // An all-null table leaves no function to call for any event, whatever its notification mode.
    jvmtiEventCallbacks none;
    std::memset(&none, 0, sizeof none);
    jvmti->SetEventCallbacks(&none, static_cast<jint>(sizeof none));
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
