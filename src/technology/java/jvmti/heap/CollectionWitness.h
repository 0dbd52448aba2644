#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <string>

#include "technology/java/jvmti/heap/PerfDataCounters.h"

namespace technology {
namespace java {
namespace jvmti {
namespace heap {

// Tells whether the collection a heap dump of reachable objects asks the VM for ran, from what the VM itself
// records of its collections, whatever the program does with its own listeners, and with nothing made at the
// program's start or left after the dump:
// - the start of every stop-the-world collection while the dump is written (JVMTI's GarbageCollectionStart,
//   heard by a JVMTI environment of the witness's own, made for the watch and disposed of after it), each
//   with the cause the VM gives the collection under way (its performance counter "sun.gc.cause": a plain
//   read of the VM's memory at the VM's own safepoint, no call);
// - the cause of the VM's last collection ("sun.gc.lastCause"), read just after the full collections were
//   counted once the dump returned.
// Some VMs post no GarbageCollectionStart for the collection of their heap dumper, and post the starts of
// the others before they set the cause (JDK 17 with the serial or the parallel collector): the last cause
// tells there, unless another collection came between the dump's and its reading.
class CollectionWitness {
public:
    // The cause the VM gives the collection its heap dump of reachable objects asks for.
    static constexpr const char* kHeapDumpCause = "Heap Dump Initiated GC";
    // The cause the VM's counter holds while no collection is under way.
    static constexpr const char* kNoCollectionCause = "No GC";

    enum Verdict { kRan, kSkipped, kUntold };

    // What was seen around one dump.
    struct Seen {
        // The full collections counted before the dump and after it (VmHeapDumper::fullCollectionCounts,
        // summed); the watch began before the first count and ended after the second.
        int64_t m_fullBefore = 0;
        int64_t m_fullAfter = 0;
        // Whether the starts were heard; the collections whose start was heard, those of them with the dump's
        // cause, and those whose cause the VM had not set yet (or that could not be read).
        bool m_heard = false;
        int64_t m_started = 0;
        int64_t m_dumpCauses = 0;
        int64_t m_untoldCauses = 0;
        // Whether this VM was seen, at an earlier dump, to post the start of its heap dumper's collection with
        // its cause.
        bool m_vmTellsDumpCollections = false;
        // The last collection's cause, read after the second count (empty: the VM keeps none).
        std::string m_lastCause;
    };

    // The verdict on what was seen; for kUntold, why into why.
    static Verdict judge(const Seen& seen, std::string& why);

    // vm: the VM whose collections are heard; env: the calling thread's, for the look-up of the VM's counters.
    CollectionWitness(JavaVM* vm, JNIEnv* env);
    ~CollectionWitness();
    CollectionWitness(const CollectionWitness&) = delete;
    CollectionWitness& operator=(const CollectionWitness&) = delete;

    // The starts of the collections are heard from now on: false (problem()) when they cannot be (no JVMTI
    // environment or capability, or another dump's witness hears them now).
    bool watch();
    // They are no longer heard (the environment is disposed of); what was heard goes into seen, with whether
    // this VM was seen to tell its heap dumper's collection.
    void unwatch(Seen& seen);
    // The cause of the VM's last collection into cause; false (problem()) when the VM keeps none.
    bool lastCause(std::string& cause);

    const std::string& problem() const { return m_problem; }

private:
    // The VM's counters of the causes, looked up once per witness; false (problem()) when it keeps none.
    bool findCounters();

    JavaVM* m_vm;
    JNIEnv* m_env;
    // The witness's own environment while it watches.
    jvmtiEnv* m_jvmti;
    bool m_watching;
    bool m_looked;
    PerfDataCounters::Text m_cause;
    PerfDataCounters::Text m_lastCause;
    std::string m_countersProblem;
    std::string m_problem;
};

}  // namespace heap
}  // namespace jvmti
}  // namespace java
}  // namespace technology
