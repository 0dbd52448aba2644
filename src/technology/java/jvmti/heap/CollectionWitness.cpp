#include "technology/java/jvmti/heap/CollectionWitness.h"

#include <atomic>
#include <cstring>

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

namespace {

// What the collections' starts tell while a witness watches. One witness watches at a time. The callback
// reads it at the VM's safepoints: atomics only, never freed (a start under way while a watch ends may still
// read it).
struct Hearing {
    std::atomic<bool> m_busy{false};
    // The environment of the witness that watches (null: none).
    std::atomic<jvmtiEnv*> m_env{nullptr};
    // The VM's counter of the cause of the collection under way (null: none).
    std::atomic<const char*> m_cause{nullptr};
    std::atomic<int32_t> m_causeCapacity{0};
    std::atomic<int64_t> m_started{0};
    std::atomic<int64_t> m_dumpCauses{0};
    std::atomic<int64_t> m_untoldCauses{0};
    // Set once a watch heard the start of a heap dumper's collection with its cause.
    std::atomic<bool> m_vmTellsDumpCollections{false};
};

Hearing s_hearing;

// On the VM's thread at a safepoint, every Java thread stopped: atomics and the VM's own memory only, no
// lock, no allocation, no log line.
void JNICALL collectionStarted(jvmtiEnv* jvmti) {
    if (s_hearing.m_env.load(std::memory_order_acquire) != jvmti) {
        return;
    }
    s_hearing.m_started.fetch_add(1, std::memory_order_relaxed);
    PerfDataCounters::Text cause;
    cause.m_data = s_hearing.m_cause.load(std::memory_order_acquire);
    cause.m_capacity = s_hearing.m_causeCapacity.load(std::memory_order_acquire);
    if (cause.equals(CollectionWitness::kHeapDumpCause)) {
        s_hearing.m_dumpCauses.fetch_add(1, std::memory_order_relaxed);
    } else if (!cause.found() || cause.equals(CollectionWitness::kNoCollectionCause) || cause.equals("")) {
        s_hearing.m_untoldCauses.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

CollectionWitness::Verdict CollectionWitness::judge(const Seen& seen, std::string& why) {
    why.clear();
    // The VM named the dump's collection at its start.
    if (seen.m_heard && seen.m_dumpCauses > 0) {
        return kRan;
    }
    const int64_t full = seen.m_fullAfter - seen.m_fullBefore;
    // No full collection at all: the dump's did not run.
    if (full <= 0) {
        return kSkipped;
    }
    // The last collection, after at least one full collection since the first count, was a heap dump's.
    if (seen.m_lastCause == kHeapDumpCause) {
        return kRan;
    }
    // Every collection started was heard with its cause, on a VM that names its heap dumper's collection at
    // its start, and none was the dump's.
    if (seen.m_heard && seen.m_vmTellsDumpCollections && seen.m_untoldCauses == 0 && seen.m_started >= full) {
        return kSkipped;
    }
    why = std::to_string(full) + (full == 1 ? " full collection" : " full collections");
    if (seen.m_heard) {
        why += ", " + std::to_string(seen.m_started) + " collections began meanwhile, " +
               std::to_string(seen.m_untoldCauses) + " of them with no cause told at their start";
    } else {
        why += ", their starts not heard";
    }
    why += seen.m_lastCause.empty() ? ", no cause of the last one kept"
                                    : ", the last one's cause \"" + seen.m_lastCause + "\"";
    return kUntold;
}

CollectionWitness::CollectionWitness(JavaVM* vm, JNIEnv* env)
    : m_vm(vm), m_env(env), m_jvmti(nullptr), m_watching(false), m_looked(false) {}

CollectionWitness::~CollectionWitness() {
    Seen ignored;
    unwatch(ignored);
}

bool CollectionWitness::findCounters() {
    if (!m_looked) {
        m_looked = true;
        const void* base = nullptr;
        size_t capacity = 0;
        if (PerfDataCounters::ofThisVm(m_env, base, capacity, m_countersProblem)) {
            m_cause = PerfDataCounters::findText(base, capacity, "sun.gc.cause");
            m_lastCause = PerfDataCounters::findText(base, capacity, "sun.gc.lastCause");
            if (!m_cause.found() || !m_lastCause.found()) {
                m_countersProblem = "the VM's performance counters hold no causes of its collections";
            }
        }
    }
    if (!m_cause.found() || !m_lastCause.found()) {
        m_problem = m_countersProblem;
        return false;
    }
    return true;
}

bool CollectionWitness::watch() {
    if (m_watching) {
        return true;
    }
    if (m_vm == nullptr) {
        m_problem = "no VM";
        return false;
    }
    bool idle = false;
    if (!s_hearing.m_busy.compare_exchange_strong(idle, true)) {
        m_problem = "another heap dump hears the VM's collections now";
        return false;
    }
    // Without the counters the starts are still counted, with no cause told.
    findCounters();
    void* raw = nullptr;
    if (m_vm->GetEnv(&raw, JVMTI_VERSION_1_0) != JNI_OK || raw == nullptr) {
        s_hearing.m_busy.store(false);
        m_problem = "no JVMTI environment to hear the VM's collections";
        return false;
    }
    jvmtiEnv* jvmti = static_cast<jvmtiEnv*>(raw);
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_garbage_collection_events = 1;
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.GarbageCollectionStart = &collectionStarted;
    jvmtiError error = jvmti->AddCapabilities(&capabilities);
    const char* failed = "the VM gives no events of its collections";
    if (error == JVMTI_ERROR_NONE) {
        error = jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks));
        failed = "the events of the VM's collections cannot be had";
    }
    if (error == JVMTI_ERROR_NONE) {
        s_hearing.m_cause.store(m_cause.m_data, std::memory_order_release);
        s_hearing.m_causeCapacity.store(m_cause.m_capacity, std::memory_order_release);
        s_hearing.m_started.store(0);
        s_hearing.m_dumpCauses.store(0);
        s_hearing.m_untoldCauses.store(0);
        s_hearing.m_env.store(jvmti, std::memory_order_release);
        error = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
    }
    if (error != JVMTI_ERROR_NONE) {
        s_hearing.m_env.store(nullptr, std::memory_order_release);
        jvmti->DisposeEnvironment();
        s_hearing.m_busy.store(false);
        m_problem = std::string(failed) + " (JVMTI error " + std::to_string(static_cast<int>(error)) + ")";
        return false;
    }
    m_jvmti = jvmti;
    m_watching = true;
    return true;
}

void CollectionWitness::unwatch(Seen& seen) {
    seen.m_heard = false;
    seen.m_started = 0;
    seen.m_dumpCauses = 0;
    seen.m_untoldCauses = 0;
    if (m_watching) {
        m_watching = false;
        // Disposing of the environment ends its events too; disabled first so that no start counts after the
        // counters were read.
        m_jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_GARBAGE_COLLECTION_START, nullptr);
        s_hearing.m_env.store(nullptr, std::memory_order_release);
        seen.m_heard = true;
        seen.m_started = s_hearing.m_started.load();
        seen.m_dumpCauses = s_hearing.m_dumpCauses.load();
        seen.m_untoldCauses = s_hearing.m_untoldCauses.load();
        if (seen.m_dumpCauses > 0) {
            s_hearing.m_vmTellsDumpCollections.store(true);
        }
        m_jvmti->DisposeEnvironment();
        m_jvmti = nullptr;
        s_hearing.m_busy.store(false);
    }
    seen.m_vmTellsDumpCollections = s_hearing.m_vmTellsDumpCollections.load();
}

bool CollectionWitness::lastCause(std::string& cause) {
    cause.clear();
    if (!findCounters()) {
        return false;
    }
    cause = m_lastCause.read();
    return true;
}

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
