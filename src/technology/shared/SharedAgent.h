#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "agent/BaseAgent.h"

namespace util {
class Counter;
class Mutex;
class NonReentrantAtomicLock;
}  // namespace util

namespace technology {
namespace shared {

class LoadedClasses;
namespace thread {
class Sampling;
}

// The technology-neutral layer under every agent kind (Java, development kit, master agent). It adds to the
// base agent:
// - the bookkeeping of runtime suspensions (garbage collection pauses and other stops of the monitored
//   runtime): each ended suspension is reported to the Collector as a RuntimeSuspension event and summed up
//   as the garbage-collection count and time;
// - a one-time check of the average class transformation time against the configured maximum
//   ("transformationsamples" classes, "transformationmaxavgwait" milliseconds);
// - the ownership of the loaded-class registry and the sampling operations that the Collector's commands
//   and the natives reach;
// - the "Agent library" line of the agent information.
//
// Threads: suspensions are begun and ended by the runtime's garbage-collection callbacks (which do not
// overlap) and read by the statistics provider and the natives; the open suspension's reason and start, and
// the garbage-collection suspension statistics (count and ticks since the last statistics report) are kept
// under "GCTimeMutex", the cumulative count and time are atomics. recordTransformationTime runs on every thread
// that loads a class at once: the base counter has its own lock, and "transformationCheckLock" serialises the
// check from reading its counter to dropping it (no log line or Collector request is made under it).
class SharedAgent : public agent::BaseAgent {
public:
    static constexpr const char* kGcTimeMutexName = "GCTimeMutex";
    static constexpr const char* kTransformationCheckLockName = "transformationCheckLock";
    // The first value of every RuntimeSuspension event the agent core sends.
    static constexpr int32_t kSuspensionEventId = -1;
    // Reason of the suspensions begun by the garbage-collection callbacks.
    static constexpr int32_t kSuspensionGarbageCollection = 2;
    // The other reason whose suspensions the garbage-collection suspension statistics count.
    static constexpr int32_t kSuspensionGarbageCollectionOther = 7;
    // Source path in the severe line of a failed RuntimeSuspension event.
    static constexpr const char* kSourcePath = "src/technology/shared/SharedAgent";

    // The base agent with both arguments; then "GCTimeMutex", the transformation check counter and its lock
    // in the agent pool. Nothing is open, nothing counted, not started.
    SharedAgent(int32_t agentType, util::Log* log);

    // ---- virtual operations of the base agent

    // Deletes the loaded-class registry, the transformation check counter and the GC time mutex, then the
    // base agent.
    ~SharedAgent() override;
    void applyDebugFlags() override;
    // Whether a suspension is open; its reason (0 when none is open) when reason is not null.
    bool isSuspended(int32_t* reason) override;
    void stopMetrics() override;
    // Selects the timer and keeps the transformation check's collected values in the units of the chosen
    // timer (total, minimum and maximum scaled by new frequency / old frequency).
    bool selectTimer(int32_t allowedTimers, int32_t timerParameter) override;
    // The base agent's lines, then "Agent library" with the path of the agent library ("unknown" when it
    // cannot be found).
    void logAgentInfo(const char* technologyName) override;

    // ---- new virtual operations, in slot order

    // beginSuspensionAt(reason, the time provider's ticks now).
    virtual void beginSuspension(int32_t reason);
    // Opens a suspension at start (ticks) and counts it; a begin while one is open changes nothing.
    virtual void beginSuspensionAt(int32_t reason, int64_t start);
    // Ends the open suspension: reports it (sendRuntimeSuspension; a failure is logged at severe and the end
    // goes on), closes it and adds its duration to the collection time; a garbage-collection suspension
    // (reasons 2 and 7) is also counted, with its ticks, in the suspension statistics. Returns the duration in
    // ticks, 0 when none was open.
    virtual int64_t endSuspension();
    // endSuspension with the end at the given ticks instead of now.
    virtual int64_t endSuspensionAt(int64_t end);
    // The agent kinds with a sampling engine create and start it here, and stop it in stopSampling.
    virtual void startSampling();
    virtual void stopSampling();
    // Asks the sampling thread to end without waiting for it; stopSampling joins it.
    virtual void requestSamplingStop();
    // The sampling switches of the Collector's commands and the natives' sampling calls, handed to the
    // sampling engine. Each does nothing and returns false or -1 while there is no engine. A std::exception
    // of the engine (its back-end) is logged at warning and gives the neutral result; the caller goes on.
    virtual void startTransactionSampling(int32_t percent, int64_t maximumAge);
    virtual void stopTransactionSampling();
    virtual void startAmbientSampling(int32_t interval);
    virtual void stopAmbientSampling();
    virtual void clearTransactionSamplingCache();
    virtual bool addSamplingTransaction(int32_t tagId, JNIEnv* environment);
    virtual void removeSamplingTransaction(int32_t tagId, JNIEnv* environment);
    virtual int32_t getSamplingMethodIndex(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                                           intptr_t word5);
    virtual void cleanupSamplingTransactions(intptr_t word1, intptr_t word2);
    virtual void addThreadSample(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                                 intptr_t word5);
    virtual void addTransactionSample(intptr_t word);
    virtual bool registerSamplingThread(int32_t threadKey, intptr_t threadHandle);

    // ---- non-virtual operations

    // One class (or module) transformation from start to end (ticks): counted in the transformation
    // statistics and, until the check has run, in the check's counter. Once "transformationsamples" classes
    // were seen, the average is compared with "transformationmaxavgwait" once: above it a warning, a hint and
    // the statistics to the Collector (instrumentation channel; a failure is logged at severe), else an
    // info line. An end before the start
    // counts nothing; "transformationsamples" of 0 or less switches the check off.
    void recordTransformationTime(int64_t start, int64_t end);

    // Suspensions begun (all reasons), read as the garbage-collection count.
    int64_t getGCActivations() const { return m_suspensionCount.load(std::memory_order_relaxed); }
    // Sum of the ended suspensions in milliseconds, read as the garbage-collection time.
    int64_t getGCCollectionTime() const { return m_suspensionTime.load(std::memory_order_relaxed); }
    void countGCActivation() { m_suspensionCount.fetch_add(1, std::memory_order_relaxed); }
    void addGCCollectionTime(int64_t millis) {
        m_suspensionTime.fetch_add(millis, std::memory_order_relaxed);
    }

    // The garbage-collection suspension statistics since the previous take: read and set to zero in one hold
    // of "GCTimeMutex".
    void takeSuspensionStatistics(int32_t& count, int64_t& ticks);
    // Gives back what a take returned when its report could not be sent: added to what was counted meanwhile.
    void restoreSuspensionStatistics(int32_t count, int64_t ticks);

    // ---- suspensions noted where no lock may be taken
    //
    // A virtual machine reports garbage collections on its own thread while every Java thread is stopped; that
    // thread may take no lock an application or agent thread could hold and send nothing. It notes the begin
    // and the end of a suspension here (atomics and a ring made beforehand, nothing else), and an agent thread
    // reports what was noted later (reportNotedSuspensions): each noted suspension is begun and ended with its
    // own ticks, as if the callbacks had done it. One thread notes at a time (the collector's callbacks do not
    // overlap), one thread reports at a time.

    // The ring of noted suspensions, room for capacity of them (at least 2; rounded up to a power of two);
    // once, before anything is noted. Without it nothing is noted.
    void prepareNotedSuspensions(size_t capacity);
    // Opens a noted suspension (a begin while one is open changes nothing).
    void noteSuspensionBegin(int32_t reason, int64_t start);
    // Closes the open noted suspension into the ring; a full ring drops it and counts the drop.
    void noteSuspensionEnd(int64_t end);
    // The reason of the open noted suspension, 0 while none is open.
    int32_t getNotedSuspensionReason() const { return m_notedReason.load(std::memory_order_acquire); }
    // Reports every noted suspension in the ring (beginSuspensionAt, endSuspensionAt) and a warning when some
    // were dropped since the last report; returns how many were reported.
    int32_t reportNotedSuspensions();

    // Set by the agent kind when its start finished; the sampling engine works only while it is set.
    bool isStarted() const { return m_started.load(std::memory_order_acquire); }
    void setStarted(bool started) { m_started.store(started, std::memory_order_release); }

    // The sampling engine (null until the agent kind's startSampling made one) and the loaded-class
    // registry (made by the JVM tool interface's agent, deleted with this agent); both null while the agent
    // kind has none.
    thread::Sampling* getSampling() const { return m_sampling.load(std::memory_order_acquire); }
    LoadedClasses* getLoadedClasses() const { return m_loadedClasses; }

protected:
    // Names the sampling engine the sampling operations hand their work to (null: none). The agent kind
    // makes and owns it, sets it before the Collector's commands or the natives can reach it and clears it
    // before deleting it.
    void setSampling(thread::Sampling* sampling) { m_sampling.store(sampling, std::memory_order_release); }
    // Takes the loaded-class registry over (the JVM tool interface's agent makes it in its constructor); a
    // registry held before is deleted. The registry must have been made for this agent.
    void setLoadedClasses(LoadedClasses* loadedClasses);
    // Sends the RuntimeSuspension event (kSuspensionEventId, start, end, reason) of an ended suspension on
    // the event channel while the agent has an event sender (nothing without one); may throw, endSuspension
    // logs it.
    virtual void sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason);

private:
    // The severe line of an exception caught at line of this agent's source.
    void logCaught(int line, const std::exception& caught);
    // Deletes the check counter (under the check lock).
    void dropTransformationCheck();

    util::Counter* m_transformationCheck;
    std::atomic<bool> m_started;
    int32_t m_suspensionReason;
    int64_t m_suspensionStart;
    std::atomic<int64_t> m_suspensionCount;
    std::atomic<int64_t> m_suspensionTime;
    // Under "GCTimeMutex".
    int32_t m_gcSuspensionCount;
    int64_t m_gcSuspensionTicks;
    std::atomic<thread::Sampling*> m_sampling;
    LoadedClasses* m_loadedClasses;
    util::Mutex* m_gcTimeMutex;
    util::NonReentrantAtomicLock* m_transformationCheckLock;
    // The noted suspensions: the open one (start 0: none), the ring (written at the tail by the noting thread,
    // read at the head by the reporting one) and the drops.
    struct NotedSuspension {
        int64_t m_start;
        int64_t m_end;
        int32_t m_reason;
    };
    std::atomic<int64_t> m_notedStart;
    std::atomic<int32_t> m_notedReason;
    std::unique_ptr<NotedSuspension[]> m_notedRing;
    std::atomic<NotedSuspension*> m_notedSlots;
    size_t m_notedMask;
    std::atomic<uint64_t> m_notedHead;
    std::atomic<uint64_t> m_notedTail;
    std::atomic<int64_t> m_notedDropped;
};

}  // namespace shared
}  // namespace technology
