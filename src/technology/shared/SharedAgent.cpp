/*
 * Keeps two books for the agent, runtime suspensions and a single check of the average class
 * transformation time, and passes sampling calls to a replaceable engine. A suspension arrives
 * either directly, opened and closed under the GC time mutex, or through a lock-free ring whose
 * entries are later replayed through the same begin and end. Its end sends an event, then feeds
 * the statistics and the cumulative time. Transformation times gather in a counter that is deleted
 * once evaluated, so a null counter means the check is over. The ring must be prepared before
 * suspensions are noted.
 */
#include "technology/shared/SharedAgent.h"

#include <exception>

#include "agent/Configuration.h"
#include "agent/InstrumentorClient.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/LoadedClasses.h"
#include "technology/shared/thread/Sampling.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/Mutex.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/TimeProvider.h"

namespace technology {
namespace shared {

namespace {

// value * numerator / denominator with the full product, for the non-negative values of the counters.
int64_t rescale(int64_t value, int64_t numerator, int64_t denominator) {
    // A zero or negative input returns the value unchanged, so a missing frequency neither divides
    // by zero nor wipes what was collected. Example: 3,000 ticks going from 1,000,000 to
    // 10,000,000 per second become 30,000. A result beyond the signed range is held at INT64_MAX
    // instead of turning negative.
    if (value <= 0 || numerator <= 0 || denominator <= 0) {
        return value;
    }
    const uint64_t scaled = util::multiplyDivide(
        static_cast<uint64_t>(value), static_cast<uint64_t>(numerator), static_cast<uint64_t>(denominator));
    return scaled > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(scaled);
}

// A word of the native back-ends that holds a text; "" for a null word.
const char* wordText(intptr_t word) {
    return word != 0 ? reinterpret_cast<const char*>(word) : "";
}

// Ticks as milliseconds at the given frequency (0 without a frequency).
int64_t ticksToMillis(int64_t ticks, int64_t frequency) {
    // Negative durations count as 0, which also keeps the unsigned casts below valid. Example:
    // 5,000 ticks at a frequency of 1,000,000 are 5 ms.
    if (ticks <= 0 || frequency <= 0) {
        return 0;
    }
    return static_cast<int64_t>(
        util::multiplyDivide(static_cast<uint64_t>(ticks), 1000u, static_cast<uint64_t>(frequency)));
}

}  // namespace

SharedAgent::SharedAgent(int32_t agentType, util::Log* log)
    : BaseAgent(agentType, log),
      m_transformationCheck(nullptr),
      m_started(false),
      m_suspensionReason(0),
      m_suspensionStart(0),
      m_suspensionCount(0),
      m_suspensionTime(0),
      m_gcSuspensionCount(0),
      m_gcSuspensionTicks(0),
      m_sampling(nullptr),
      m_loadedClasses(nullptr),
      m_gcTimeMutex(nullptr),
      m_transformationCheckLock(nullptr),
      m_notedStart(0),
      m_notedReason(0),
      m_notedSlots(nullptr),
      m_notedMask(0),
      m_notedHead(0),
      m_notedTail(0),
      m_notedDropped(0) {
    // The destructor does not run for an object whose constructor throws, so the raw pointers are
    // released by hand here. All three start as null in the initialiser list, which makes deleting
    // one that was not yet created harmless. The base agent is already complete and is destroyed
    // by the language after the rethrow, so its pool outlives these objects.
    try {
        m_gcTimeMutex = new util::Mutex(getPool(), kGcTimeMutexName);
        m_transformationCheckLock = new util::NonReentrantAtomicLock(getPool(), kTransformationCheckLockName);
        m_transformationCheck = new util::Counter(getPool());
    } catch (...) {
        delete m_transformationCheck;
        delete m_transformationCheckLock;
        delete m_gcTimeMutex;
        throw;
    }
}

SharedAgent::~SharedAgent() {
    // The registry gives its records' names back to the string cache and uses the agent's pool and log,
    // all of which the base agent still holds here.
    LoadedClasses* loadedClasses = m_loadedClasses;
    // Each pointer is cleared before its object is deleted, so code that asks the agent during the
    // delete finds null and not a half-destroyed object.
    m_loadedClasses = nullptr;
    delete loadedClasses;
    util::Counter* check = m_transformationCheck;
    m_transformationCheck = nullptr;
    delete check;
    util::NonReentrantAtomicLock* checkLock = m_transformationCheckLock;
    m_transformationCheckLock = nullptr;
    delete checkLock;
    util::Mutex* gcTimeMutex = m_gcTimeMutex;
    m_gcTimeMutex = nullptr;
    delete gcTimeMutex;
}

// ---- virtual operations of the base agent

void SharedAgent::applyDebugFlags() {
    BaseAgent::applyDebugFlags();
}

bool SharedAgent::isSuspended(int32_t* reason) {
    // The noted suspension is looked at first and without the mutex, so the answer needs no lock
    // while a noted one is open. Reason 0 stands for "none" here, so a suspension noted with
    // reason 0 would not be seen as open.
    const int32_t noted = getNotedSuspensionReason();
    if (noted != 0) {
        if (reason != nullptr) {
            *reason = noted;
        }
        return true;
    }
    bool open = false;
    {
        // Start and reason are read in one hold, so the reason belongs to the suspension that was
        // found open.
        util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
        open = m_suspensionStart > 0;
        if (open && reason != nullptr) {
            *reason = m_suspensionReason;
        }
    }
    if (!open && reason != nullptr) {
        *reason = 0;
    }
    return open;
}

void SharedAgent::stopMetrics() {
    BaseAgent::stopMetrics();
}

bool SharedAgent::selectTimer(int32_t allowedTimers, int32_t timerParameter) {
    // The old frequency has to be read before the base agent switches the timer, because
    // afterwards the ratio between old and new ticks could no longer be formed.
    const int64_t oldFrequency = getTimeProvider()->getFrequency();
    const bool selected = BaseAgent::selectTimer(allowedTimers, timerParameter);
    const int64_t newFrequency = getTimeProvider()->getFrequency();
    if (newFrequency == oldFrequency) {
        return selected;
    }
    // Keeps recordTransformationTime from adding a duration, or deleting the counter, between the
    // reads and the set below.
    util::AutoLock<util::NonReentrantAtomicLock> checkLock(m_transformationCheckLock);
    if (m_transformationCheck != nullptr && m_transformationCheck->getCount() > 0) {
        // Only this lock's holders change the check counter, so its values are read one by one.
        util::Counter& check = *m_transformationCheck;
        // The count is a number of classes and stays as it is; only the tick values are scaled.
        // Example: from 1,000,000 to 10,000,000 ticks per second a sum of 5,000 becomes 50,000,
        // still 5 ms.
        check.set(rescale(check.getMinimum(), newFrequency, oldFrequency),
                  rescale(check.getMaximum(), newFrequency, oldFrequency), check.getCount(),
                  rescale(check.getSum(), newFrequency, oldFrequency));
    }
    return selected;
}

void SharedAgent::logAgentInfo(const char* technologyName) {
    BaseAgent::logAgentInfo(technologyName);
    util::Log* log = getLog();
    if (!log->isLoggable(util::Log::kInfo)) {
        return;
    }
    util::String path("unknown");
    agent::Configuration* configuration = getConfiguration();
    if (configuration != nullptr) {
        // The path is only information for the log, so a failed lookup must not disturb the
        // caller: a std::exception ends here and the line is still written with "unknown".
        try {
            util::AprPool pool(getPool(), "SharedAgent_agentPathPool");
            path = configuration->getAgentPath(pool);
        } catch (const std::exception&) {
            path = util::String("unknown");
        }
    }
    log->logAligned(util::Log::kInfo, kInfoColumn, "Agent library", "%s", path.c_str());
}

void SharedAgent::setLoadedClasses(LoadedClasses* loadedClasses) {
    // Without this test, setting the same registry again would delete the one that stays in use.
    // Passing null is allowed and just deletes the registry held before.
    if (loadedClasses == m_loadedClasses) {
        return;
    }
    LoadedClasses* previous = m_loadedClasses;
    m_loadedClasses = loadedClasses;
    delete previous;
}

// ---- suspensions

void SharedAgent::beginSuspension(int32_t reason) {
    beginSuspensionAt(reason, getTimeProvider()->getTicks());
}

void SharedAgent::beginSuspensionAt(int32_t reason, int64_t start) {
    {
        util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
        // The first begin wins with both its start and its reason. Example: begin at 100 with
        // reason 2, begin at 150 with reason 7, end at 300 gives one suspension of 200 ticks with
        // reason 2. The start must be positive, since 0 or less reads as "none open".
        if (m_suspensionStart > 0) {
            return;
        }
        m_suspensionStart = start;
        m_suspensionReason = reason;
    }
    // Reached only when a suspension was really opened, so a nested begin is not counted. The
    // counter is atomic and needs no mutex.
    countGCActivation();
}

int64_t SharedAgent::endSuspension() {
    return endSuspensionAt(getTimeProvider()->getTicks());
}

// Works in two holds of the mutex: the first copies start and reason, the second closes the
// suspension, and the event is sent between them with the mutex free. Until the second hold
// isSuspended still answers true and a new begin is ignored. Ends must not overlap, because two of
// them could both pick up the same open suspension.
int64_t SharedAgent::endSuspensionAt(int64_t end) {
    int64_t start = 0;
    int32_t reason = 0;
    {
        util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
        start = m_suspensionStart;
        reason = m_suspensionReason;
    }
    if (start <= 0) {
        return 0;
    }
    util::TimeProvider* timeProvider = getTimeProvider();
    const int64_t now = end;
    // A failed send must not leave this method early: the suspension would stay open and each
    // later begin would be ignored.
    try {
        sendRuntimeSuspension(start, now, reason);
    } catch (const std::exception& e) {
        logCaught(__LINE__, e);
    }
    const int64_t duration = now - start;
    {
        util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
        // Only these two reasons enter the statistics that takeSuspensionStatistics hands out,
        // while the cumulative time further down takes in suspensions of every reason. An end
        // before the start is counted but adds no ticks.
        if (reason == kSuspensionGarbageCollection || reason == kSuspensionGarbageCollectionOther) {
            ++m_gcSuspensionCount;
            m_gcSuspensionTicks += duration > 0 ? duration : 0;
        }
        m_suspensionReason = 0;
        m_suspensionStart = 0;
    }
    // Example: start 1,000 and end 6,000 at a frequency of 1,000,000 give a duration of 5,000
    // ticks, so 5 ms are added and 5,000 is returned. A negative duration adds 0 ms but is
    // returned as it is.
    addGCCollectionTime(ticksToMillis(duration, timeProvider->getFrequency()));
    return duration;
}

void SharedAgent::sendRuntimeSuspension(int64_t start, int64_t end, int32_t reason) {
    agent::communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        sender->sendRuntimeSuspension(kSuspensionEventId, start, end, reason);
    }
}

void SharedAgent::prepareNotedSuspensions(size_t capacity) {
    // A ring that exists is kept, since replacing it would free slots the noting or reporting
    // thread may be using.
    if (m_notedSlots.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    size_t size = 2;
    // Doubles from 2 until the capacity fits or 1,048,576 slots are reached. Example: capacity 5
    // gives size 8 and mask 7. A power of two lets a bitwise "and" with the mask turn a running
    // position into a slot index.
    while (size < capacity && size < (size_t{1} << 20)) {
        size <<= 1;
    }
    m_notedRing.reset(new NotedSuspension[size]());
    m_notedMask = size - 1;
    // Published last with release order: a thread that loads the slots with acquire and finds them
    // non-null also sees the mask and the zeroed ring.
    m_notedSlots.store(m_notedRing.get(), std::memory_order_release);
}

// Uses atomics only, with no lock and no allocation. A start of 0 or less is refused because a
// stored start of 0 means that nothing is open.
void SharedAgent::noteSuspensionBegin(int32_t reason, int64_t start) {
    // Only the noting thread opens and closes; the reason is visible before the start says "open".
    if (m_notedStart.load(std::memory_order_relaxed) != 0 || start <= 0) {
        return;
    }
    m_notedReason.store(reason, std::memory_order_relaxed);
    m_notedStart.store(start, std::memory_order_release);
}

void SharedAgent::noteSuspensionEnd(int64_t end) {
    const int64_t start = m_notedStart.load(std::memory_order_acquire);
    if (start == 0) {
        return;
    }
    const int32_t reason = m_notedReason.load(std::memory_order_relaxed);
    NotedSuspension* slots = m_notedSlots.load(std::memory_order_acquire);
    const uint64_t tail = m_notedTail.load(std::memory_order_relaxed);
    // Head and tail only grow, so their difference is the number of entries not yet reported.
    // Example with 8 slots and mask 7: at 7 waiting entries one more fits, at 8 the new one is
    // dropped and the old ones stay. A suspension that ends before a ring was made also counts as
    // dropped.
    if (slots == nullptr || tail - m_notedHead.load(std::memory_order_acquire) > m_notedMask) {
        m_notedDropped.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Example: position 9 with mask 7 lands in slot 1.
        NotedSuspension& slot = slots[tail & m_notedMask];
        slot.m_start = start;
        slot.m_end = end;
        slot.m_reason = reason;
        // The release store hands the slot over: the reporting thread loads the tail with acquire
        // and so sees the three fields complete. Moving the tail before filling the slot would
        // expose a half-written entry.
        m_notedTail.store(tail + 1, std::memory_order_release);
    }
    // Done for dropped suspensions too; otherwise the next begin would be refused and isSuspended
    // would go on answering true.
    m_notedReason.store(0, std::memory_order_relaxed);
    m_notedStart.store(0, std::memory_order_release);
}

int32_t SharedAgent::reportNotedSuspensions() {
    NotedSuspension* slots = m_notedSlots.load(std::memory_order_acquire);
    int32_t reported = 0;
    if (slots != nullptr) {
        // The tail is read once, so suspensions that end during the loop wait for the next report
        // and the loop has a fixed end.
        const uint64_t tail = m_notedTail.load(std::memory_order_acquire);
        for (uint64_t head = m_notedHead.load(std::memory_order_relaxed); head != tail; ++head) {
            // Copied before the head moves on, because from then on the noting thread may
            // overwrite this slot. Freeing it before the event is sent also gives room back early.
            const NotedSuspension noted = slots[head & m_notedMask];
            m_notedHead.store(head + 1, std::memory_order_release);
            // The replay goes through the normal path, so a noted suspension gets the same event,
            // count and time as a direct one. The tick values are those taken when it was noted,
            // not the time of this report.
            beginSuspensionAt(noted.m_reason, noted.m_start);
            endSuspensionAt(noted.m_end);
            ++reported;
        }
    }
    // Reading and zeroing in one atomic step keeps a drop that is counted at the same moment for
    // the next report.
    const int64_t dropped = m_notedDropped.exchange(0, std::memory_order_relaxed);
    if (dropped > 0) {
        getLog()->logFormatted(util::Log::kWarning,
                               "%lld runtime suspensions were not reported: more ended between two reports than "
                               "the agent keeps (%lld)",
                               static_cast<long long>(dropped), static_cast<long long>(m_notedMask + 1));
    }
    return reported;
}

void SharedAgent::takeSuspensionStatistics(int32_t& count, int64_t& ticks) {
    util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
    count = m_gcSuspensionCount;
    ticks = m_gcSuspensionTicks;
    m_gcSuspensionCount = 0;
    m_gcSuspensionTicks = 0;
}

// Adds instead of assigning, so nothing counted since the take is lost. Example: 3 suspensions
// with 9,000 ticks are taken, one of 500 ticks ends meanwhile, and the restore leaves 4 with
// 9,500.
void SharedAgent::restoreSuspensionStatistics(int32_t count, int64_t ticks) {
    util::AutoLock<util::Mutex> lock(m_gcTimeMutex);
    m_gcSuspensionCount += count;
    m_gcSuspensionTicks += ticks;
}

// ---- sampling: the engine, once the agent kind named one, does the work

void SharedAgent::startSampling() {}

// Empty here, like its neighbours, so an agent kind without an engine can be started and stopped
// the same way as one that has it.
void SharedAgent::stopSampling() {}

void SharedAgent::requestSamplingStop() {}

void SharedAgent::startTransactionSampling(int32_t percent, int64_t maximumAge) {
    // The engine pointer is loaded once into a local, so the null test and the call use the same
    // value even if setSampling changes it in between. This and the next four switches have no
    // catch: an exception of the engine reaches their caller, unlike in the operations from
    // addSamplingTransaction on.
    thread::Sampling* sampling = getSampling();
    if (sampling != nullptr) {
        sampling->startTransactionSampling(percent, maximumAge);
    }
}

void SharedAgent::stopTransactionSampling() {
    thread::Sampling* sampling = getSampling();
    if (sampling != nullptr) {
        sampling->stopTransactionSampling();
    }
}

void SharedAgent::startAmbientSampling(int32_t interval) {
    thread::Sampling* sampling = getSampling();
    if (sampling != nullptr) {
        sampling->startAmbientSampling(interval);
    }
}

void SharedAgent::stopAmbientSampling() {
    thread::Sampling* sampling = getSampling();
    if (sampling != nullptr) {
        sampling->stopAmbientSampling();
    }
}

void SharedAgent::clearTransactionSamplingCache() {
    thread::Sampling* sampling = getSampling();
    if (sampling != nullptr) {
        sampling->clearTransactionSamplingCache();
    }
}

// False covers both "no engine" and "the engine failed"; only the warning in the log tells them
// apart.
bool SharedAgent::addSamplingTransaction(int32_t tagId, JNIEnv* environment) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return false;
    }
    try {
        return sampling->addTransaction(tagId, environment);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not add transaction %d to sampling: %s", tagId, e.what());
        return false;
    }
}

void SharedAgent::removeSamplingTransaction(int32_t tagId, JNIEnv* environment) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return;
    }
    try {
        sampling->removeTransaction(tagId, environment);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not remove transaction %d from sampling: %s", tagId, e.what());
    }
}

// The words go to the engine unchanged and in the same order. Two of them are read as C strings
// when a failure is logged, so a non-null third or fifth word must point to terminated text. The
// result -1 means no engine or a failed lookup.
int32_t SharedAgent::getSamplingMethodIndex(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                                            intptr_t word5) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return -1;
    }
    try {
        return sampling->getMethodIndex(word1, word2, word3, word4, word5);
    } catch (const std::exception& e) {
        // The native back-ends pass the class name as the fifth word and the method name as the third.
        getLog()->logFormatted(util::Log::kWarning, "Cound not get method index for method %s.%s: %s", wordText(word5),
                           wordText(word3), e.what());
        return -1;
    }
}

void SharedAgent::cleanupSamplingTransactions(intptr_t word1, intptr_t word2) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return;
    }
    try {
        sampling->cleanupTransactions(word1, word2);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not cleanup transactions: %s", e.what());
    }
}

void SharedAgent::addThreadSample(intptr_t word1, intptr_t word2, intptr_t word3, intptr_t word4,
                                  intptr_t word5) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return;
    }
    try {
        sampling->addThreadSample(word1, word2, word3, word4, word5);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not add thread sample: %s", e.what());
    }
}

void SharedAgent::addTransactionSample(intptr_t word) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return;
    }
    try {
        sampling->addTransactionSample(word);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not add transaction sample: %s", e.what());
    }
}

// As with adding a transaction, a missing engine and a failed registration both give false, and
// only the failure is logged.
bool SharedAgent::registerSamplingThread(int32_t threadKey, intptr_t threadHandle) {
    thread::Sampling* sampling = getSampling();
    if (sampling == nullptr) {
        return false;
    }
    try {
        return sampling->registerThread(threadKey, threadHandle);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kWarning, "Could not register thread: %s", e.what());
        return false;
    }
}

// ---- transformation time check

void SharedAgent::recordTransformationTime(int64_t start, int64_t end) {
    if (end < start) {
        return;
    }
    const int64_t duration = end - start;
    // Comes before the check and outside its lock, so the general statistics keep growing after
    // the check has run or was switched off.
    getTransformationStatistics().add(duration);

    int64_t count = 0;
    int64_t total = 0;
    int64_t limit = 0;
    {
        // The block limits the lock to the counter work. Count, sum and limit are copied out
        // because the counter is gone when the average is formed.
        util::AutoLock<util::NonReentrantAtomicLock> checkLock(m_transformationCheckLock);
        // Null means that the check already ran or was switched off.
        if (m_transformationCheck == nullptr) {
            return;
        }
        agent::Configuration* configuration = getConfiguration();
        if (configuration == nullptr) {
            // Nothing to compare with yet; the class is not counted for the check.
            return;
        }
        const int64_t samples = configuration->getTransformationSamples();
        // Switching off is final: the counter is created only in the constructor, so a later
        // positive setting does not bring the check back.
        if (samples <= 0) {
            dropTransformationCheck();
            return;
        }
        m_transformationCheck->add(duration);
        count = m_transformationCheck->getCount();
        // With 100 samples the first 99 classes return here, and the 100th goes on with its own
        // duration included.
        if (count < samples) {
            return;
        }
        total = m_transformationCheck->getSum();
        limit = configuration->getTransformationMaxAvgWait();
        // Dropping the counter in the same hold that saw the limit reached makes this thread the
        // only one to report; threads waiting for the lock then find null.
        dropTransformationCheck();
    }

    // The check is made once; what follows runs outside the check lock.
    const int64_t average = count > 0 ? total / count : 0;
    const int64_t averageMillis = ticksToMillis(average, getTimeProvider()->getFrequency());
    util::Log* log = getLog();
    // Example: a sum of 1,200,000 ticks over 100 classes averages 12,000, which is 12 ms at a
    // frequency of 1,000,000. With a maximum of 10 this warns; with a maximum of 12 it does not,
    // because only a larger average counts as too slow.
    if (averageMillis > limit) {
        if (log->isLoggable(util::Log::kWarning)) {
            log->logFormatted(util::Log::kWarning,
                              "Average transformation time for %lld classes/modules expected to be %lldms "
                              "maximum, but was %lldms",
                              static_cast<long long>(count), static_cast<long long>(limit),
                              static_cast<long long>(averageMillis));
        }
        if (log->isLoggable(util::Log::kInfo)) {
            log->log(
                util::Log::kInfo,
                "The expected transformation time can be set via the Agent option: "
                "transformationmaxavgwait=<ms>. Please consult the documentation for further information.");
        }
        agent::InstrumentorClient* instrumentation = getInstrumentorClient();
        // Sent at most once: without a connection at this moment the statistics are not kept for
        // later, as the counter no longer exists.
        if (instrumentation != nullptr && instrumentation->isConnected()) {
            try {
                instrumentation->sendTransformationStatistics(count, averageMillis);
            } catch (const std::exception& e) {
                logCaught(__LINE__, e);
            }
        }
    } else if (log->isLoggable(util::Log::kInfo)) {
        log->logFormatted(
            util::Log::kInfo,
            "Average transformation time for %lld classes/modules was %lldms - maximum set to %lldms",
            static_cast<long long>(count), static_cast<long long>(averageMillis),
            static_cast<long long>(limit));
    }
}

// The line comes from the caller because __LINE__ expands where it is written; used in here it
// would name this method for each failure.
void SharedAgent::logCaught(int line, const std::exception& caught) {
    util::Log* log = getLog();
    if (log->isLoggable(util::Log::kSevere)) {
        log->logFormatted(util::Log::kSevere, "Caught exception at %s:%i - %s", kSourcePath, line,
                          caught.what());
    }
}

// The caller must hold the check lock, since recordTransformationTime and selectTimer test the
// pointer under it and then use the counter. Setting it to null is what ends the check for all
// later classes.
void SharedAgent::dropTransformationCheck() {
    delete m_transformationCheck;
    m_transformationCheck = nullptr;
}

}  // namespace shared
}  // namespace technology
