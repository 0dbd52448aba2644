/*
 * Counts the VM's resource exhaustion events and passes a throttled selection on to the Collector,
 * whose answer decides about a memory dump. The counters per kind are raised and handed to the
 * statistics before the throttle, so ignored events count too. An event that passes is sent with
 * the history of earlier heap exhaustions, and only then enters that history itself. The kind
 * counters are shared by the whole process, while the throttle and the heap history belong to one
 * object.
 */
#include "technology/java/jvmti/JvmtiResourceExhaustion.h"

#include "agent/InstrumentorClient.h"
#include "technology/java/JavaAgent.h"
#include "technology/shared/event/RuntimeSuspensionStatisticsEventProvider.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {
namespace jvmti {

std::atomic<int32_t> JvmtiResourceExhaustion::s_outOfMemoryErrors{0};
std::atomic<int32_t> JvmtiResourceExhaustion::s_javaHeapExhaustions{0};
std::atomic<int32_t> JvmtiResourceExhaustion::s_threadExhaustions{0};

// With neither a clock nor a time provider the time stays 0: the first event passes, and later
// ones are throttled because their difference is 0.
int64_t JvmtiResourceExhaustion::now(JavaAgent& agent) const {
    if (m_clock) {
        return m_clock();
    }
    util::TimeProvider* provider = agent.getTimeProvider();
    return provider != nullptr ? static_cast<int64_t>(provider->getTimeNanos()) : 0;
}

void JvmtiResourceExhaustion::handle(JavaAgent& agent, jint flags, const char* description,
                                     const DumpFunction& createDump) {
    util::Log* log = agent.getLog();
    const char* text = description != nullptr ? description : "";
    const int64_t time = now(agent);
    if ((flags & kOutOfMemoryError) != 0) {
        s_outOfMemoryErrors.fetch_add(1, std::memory_order_relaxed);
    }
    if ((flags & kJavaHeap) != 0) {
        s_javaHeapExhaustions.fetch_add(1, std::memory_order_relaxed);
    }
    if ((flags & kThreads) != 0) {
        s_threadExhaustions.fetch_add(1, std::memory_order_relaxed);
    }
    shared::event::RuntimeSuspensionStatisticsEventProvider* statistics =
        agent.getRuntimeSuspensionStatisticsProvider();
    if (statistics != nullptr) {
        statistics->setCurrent(getOutOfMemoryErrors(), getJavaHeapExhaustions(), getThreadExhaustions());
    }
    // One event of a burst goes on: the one that moves the time of the last report.
    int64_t last = m_lastExhaustion.load(std::memory_order_acquire);
    do {
        // After a report at 10 s, an event at 12 s is ignored and one at 15 s passes. If another
        // thread stores its time first, the exchange reloads last and this check runs again. -1
        // means that nothing was reported yet.
        const int64_t difference = time - last;
        if (last != -1 && difference < kThrottleNanos) {
            if (log->isLoggable(util::Log::kFiner)) {
                log->logFormatted(util::Log::kFiner, "Ignoring ResourceExhausted, timeDiff=%lldns",
                                  static_cast<long long>(difference));
            }
            return;
        }
    } while (!m_lastExhaustion.compare_exchange_weak(last, time, std::memory_order_acq_rel));

    const int64_t lastHeap = m_lastHeapExhaustion.load(std::memory_order_acquire);
    // Whole seconds, so 12.9 becomes 12; -1 stands for no earlier heap exhaustion.
    const int32_t seconds = lastHeap > 0 ? static_cast<int32_t>((time - lastHeap) / 1000000000LL) : -1;
    bool dump = false;
    bool runGc = true;
    bool sendStrings = true;
    bool sendPrimitiveFields = true;
    try {
        agent::InstrumentorClient* client = agent.getInstrumentorClient();
        if (client == nullptr) {
            throw util::ConnectionError("no instrumentation channel", util::Connection::kStatusNotConnected);
        }
        client->sendResourceExhausted(flags, text, getHeapExhaustionCount(), seconds, &dump, &runGc, &sendStrings,
                                      &sendPrimitiveFields);
    } catch (const util::ConnectionError& e) {
        log->logFormatted(util::Log::kFine, "JvmtiAgent::ResourceExhausted() --- EXCEPTION: rv:%d, info:<%s>",
                          e.getCode(), e.what());
        // The call may have filled some of the answers before it failed, so all four are set back.
        dump = false;
        runGc = sendStrings = sendPrimitiveFields = true;
    }
    // Updated after the request, also when it failed: the first heap event is sent with count 0
    // and -1 seconds.
    if ((flags & (kOutOfMemoryError | kJavaHeap)) != 0) {
        m_heapExhaustions.fetch_add(1, std::memory_order_relaxed);
        m_lastHeapExhaustion.store(time, std::memory_order_release);
    }
    if (dump && !agent.isAzulZing()) {
        log->logFormatted(util::Log::kInfo, "Creating Memory Dump upon ResourceExhausted Notification: %s", text);
        createDump(runGc, sendStrings, sendPrimitiveFields);
    } else {
        log->logFormatted(util::Log::kInfo, "Got ResourceExhausted Notification: %s, not creating Memory Dump", text);
    }
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology
