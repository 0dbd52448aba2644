#pragma once

#include <cstdint>

#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiInterface.h"

namespace util {
class Log;
class Mutex;
}  // namespace util
namespace technology {
namespace shared {
namespace heap {
class Heap;
}
}  // namespace shared
}  // namespace technology

namespace technology {
namespace java {
namespace jvmpi {

// The agent's requests for information that the virtual machine gives only on demand. A request operation
// calls RequestEvent; the virtual machine answers by delivering the event synchronously on the calling thread
// with JVMPI_REQUESTED_EVENT set; the event dispatcher hands that answer to the matching answer operation
// below, which copies it into the request's staging; the request operation then moves the staged answer into
// the caller's response.
//
// Every request has a staging of its own, empty when the request starts, so nothing of one answer survives
// into the next, and the outer request of a nested one (the heap walk asks for object, class and object dump
// answers while the virtual machine delivers the heap dump or an object dump) keeps its staging. An answer is
// staged only into the innermost open request, and only when that request asked for its event type; an
// answer that no request waits for is logged and dropped. A request succeeds when RequestEvent returned
// JVMPI_SUCCESS and a well-formed answer was delivered: success without an answer is a failure, and a failed
// request leaves the response unchanged.
//
// Locking: the agent's re-entrant "AgentDataLock" serialises the requests, from RequestEvent to the move into
// the response (the heap dump request holds it for the whole walk); the answers take it too, re-entering it
// on the requesting thread. The virtual machine's raw monitors are not used. Exceptions thrown inside a
// request pass through it with the lock released.
class JvmpiRequestedEvent {
public:
    // Largest method, field and interface count of a class description answer (the class file format's
    // limit); larger counts are a malformed answer.
    static constexpr int32_t kMaxClassMembers = 65535;

    // Neither is owned; agentDataLock is the agent's "AgentDataLock" and must not be null.
    JvmpiRequestedEvent(util::Log* log, util::Mutex* agentDataLock);
    JvmpiRequestedEvent(const JvmpiRequestedEvent&) = delete;
    JvmpiRequestedEvent& operator=(const JvmpiRequestedEvent&) = delete;
    virtual ~JvmpiRequestedEvent();

    // ---- requests: true when the virtual machine accepted the request and answered it

    // The thread's name and group name ("---" for a missing text).
    bool requestThreadStart(JVMPI_Interface* jvmpi, jobjectID threadObject,
                            JvmpiThreadStartEventResponse& response);
    // The object's class id and size.
    bool requestObjectAlloc(JVMPI_Interface* jvmpi, jobjectID object,
                            JvmpiObjectAllocEventResponse& response);
    // The class description: class and source name ("---" for a missing text), methods, interface count,
    // static and instance fields.
    bool requestClassLoad(JVMPI_Interface* jvmpi, jobjectID classObject,
                          JvmpiClassLoadEventResponse& response);
    // The object's dump record type, class and super class id of a class record, and the heap walker's
    // result.
    bool requestObjectDump(JVMPI_Interface* jvmpi, jobjectID object, JvmpiObjectDumpEventResponse& response);
    // A copy of the monitor dump, owned by the response.
    bool requestMonitorDump(JVMPI_Interface* jvmpi, JvmpiMonitorDumpEventResponse& response);
    // A heap dump of the level (the callers pass JVMPI_DUMP_LEVEL_0); the heap dump answer processes the dump
    // during the request (it calls acceptAnswer first).
    bool requestHeapDump(JVMPI_Interface* jvmpi, int32_t level);

    // RequestEvent with the checks and log lines every request shares; name is the event's name in them
    // ("class load"). A null argument is refused except for the monitor dump. Does not look at the answer.
    bool requestEvent(JVMPI_Interface* jvmpi, void* arg, int32_t eventType, const char* name);

    // ---- answers: the requested halves of the event handlers (the dispatcher calls them for events with
    // JVMPI_REQUESTED_EVENT set, the bit may still be set in event.eventType)

    void answerObjectAlloc(const JVMPI_Event& event);
    // Also gives the names to the agent::thread::ThreadData* that the thread's local storage holds (every
    // thread's local storage holds its record as that base pointer, or null).
    void answerThreadStart(JVMPI_Interface* jvmpi, const JVMPI_Event& event);
    // Counts out of range, or a count whose array is missing, make the answer malformed: it is dropped.
    void answerClassLoad(const JVMPI_Event& event);
    // currentHeap is the agent's heap dump in progress or null; when it is a heap walker (HeapElementDumper)
    // the record goes to it and its result is staged.
    void answerObjectDump(const JVMPI_Event& event, technology::shared::heap::Heap* currentHeap);
    // A dump beyond the caps of MonitorDump is malformed: it is dropped.
    void answerMonitorDump(const JVMPI_Event& event);
    // For answers that are processed rather than staged (the heap dump): true, and the request counts as
    // answered, when the innermost open request on this thread asked for that event type.
    bool acceptAnswer(int32_t eventType);

private:
    struct Staging;
    class OpenRequest;

    // Runs one request: staging, RequestEvent, the answer check and, on success, fill(staging).
    template <typename Fill>
    bool request(JVMPI_Interface* jvmpi, void* arg, int32_t eventType, const char* name, Fill&& fill);
    // The innermost open request when it asked for the event type; otherwise logs (handler name) and null.
    // Called with the lock held.
    Staging* openRequestFor(int32_t eventType, const char* handler);

    util::Log* m_log;
    util::Mutex* m_lock;
    // The innermost open request; changed only with the lock held.
    Staging* m_open;
};

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
