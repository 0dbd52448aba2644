// The development kit's method registry and method events of the SDK agent.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agent/Attachment.h"
#include "agent/Controller.h"
#include "agent/DebugFlags.h"
#include "agent/communication/EventSender.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKConfiguration.h"
#include "technology/sdk/SDKTagData.h"
#include "technology/sdk/TestNodeAttachment.h"
#include "util/AutoLock.h"
#include "util/Counter.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/TimeProvider.h"

namespace technology {
namespace sdk {

namespace {

// Given as the CCSID of the literal below, whose bytes are plain ASCII letters.
constexpr int16_t kDefaultCcsid = 367;
const char* const kUnknownSource = "unknown";

// The kit's texts in debug lines: counted, never past their length; null as "<null>".
struct Printable {
    // The 6 is the length of "<null>". A negative length becomes 0 because printf takes a negative
    // precision as if none were given and would then read on to a terminating zero, which a
    // counted text need not have.
    explicit Printable(const util::TextRef& text)
        : length(text.getBytes() != nullptr ? (text.getLength() > 0 ? text.getLength() : 0) : 6),
          bytes(text.getBytes() != nullptr ? text.getBytes() : "<null>") {}
    // An int because the precision argument of "%.*s" must be one.
    int length;
    // Points into the caller's text and copies nothing, so a Printable must not outlive the bytes
    // it was made from.
    const char* bytes;
};

// One call of the call statistics: from the start ticks to the end of the scope.
class CallStatisticsScope {
public:
    CallStatisticsScope(agent::BaseAgent& agent, int64_t start) : m_agent(agent), m_start(start) {}
    // Runs on every way out of the scope, early returns included. Nothing may escape from here: an
    // exception leaving a destructor ends the process.
    ~CallStatisticsScope() {
        try {
            m_agent.getCallStatistics().add(m_agent.getTimeProvider()->getTicks() - m_start);
        } catch (...) {
        }
    }
    // A copy would count the same call twice when both scopes end.
    CallStatisticsScope(const CallStatisticsScope&) = delete;
    CallStatisticsScope& operator=(const CallStatisticsScope&) = delete;

private:
    agent::BaseAgent& m_agent;
    int64_t m_start;
};

// The cast relies on the tag data having come from SDKAgent::createTagData, which makes SDKTagData
// objects; getSerialNo passes the agent as the factory when it asks for a tag. A null tag gives
// null data, so callers test only the result.
SDKTagData* tagDataOf(const agent::TraceTag* tag) {
    return tag != nullptr ? static_cast<SDKTagData*>(tag->getTagData()) : nullptr;
}

// (1 << n) - 1 in 64 bits, so that 32 values give every bit of the 32-bit mask.
uint32_t argumentMask(int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // Three values give (1 << 3) - 1 = 7, the lowest three bits. Counts from 32 up take the
    // constant, which also keeps the shift below 64, where it would be undefined.
    const uint64_t bits = count >= 32 ? 0xFFFFFFFFu : (uint64_t(1) << count) - 1;
    return static_cast<uint32_t>(bits);
}

// On a 64-bit platform only the low 32 bits of the pthread handle remain, and the result may be
// negative. It labels the thread in the path start event and cannot be turned back into a
// pthread_t.
int32_t callingThreadId() {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self())));
}

}  // namespace

void SDKAgent::kitDebug(bool flag, const char* format, ...) {
    util::Log* log = getLog();
    // Both gates come before the argument list is opened, so a disabled debug line costs no
    // formatting. The caller's arguments are evaluated all the same.
    if (!flag || !log->isLoggable(util::Log::kInfo)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kInfo, format, args);
    va_end(args);
}

bool SDKAgent::isTrellwayDebug() {
    // A missing configuration or missing flags count as debugging switched off.
    agent::DebugFlags* flags = m_sdkConfiguration != nullptr ? m_sdkConfiguration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugTrellwayZIZNative.get();
}

bool SDKAgent::isTaggingDebug() {
    agent::DebugFlags* flags = m_sdkConfiguration != nullptr ? m_sdkConfiguration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugTaggingZIZNative.get();
}

bool SDKAgent::captureCpuTimes() {
    agent::Controller* controller = getController();
    // Without a controller the option reads as off, and enter and exit then report -1 as the CPU
    // time.
    return controller != nullptr && controller->getAgentParameters()->m_cpuTimesOn.load();
}

// ---- method registry

SDKMethodInfo* SDKAgent::getMethodInfo(int32_t methodId) {
    util::Log* log = getLog();
    if (m_methodRegistry == nullptr) {
        log->logFormatted(util::Log::kFine,
                          "getMethodInfo: No valid method_id specified. method_id=%d, no transformations "
                          "registered at all",
                          methodId);
        return nullptr;
    }
    // No lock is taken here: enter and exit call this with the transformation lock already held,
    // and a new caller has to do the same. The result points at the registry's own record, not at
    // a copy.
    SDKMethodInfo* info = m_methodRegistry->get(methodId);
    if (info == nullptr) {
        log->logFormatted(util::Log::kFine,
                          "getMethodInfo: No valid method_id specified. method_id=%d, number of "
                          "transformations: %d",
                          methodId, m_methodRegistry->size());
    }
    return info;
}

int32_t SDKAgent::getMethodId(const util::TextRef& methodName, const util::TextRef& sourceFile,
                              int32_t lineNumber, const util::TextRef& apiName, bool artificial) {
    // The registry is missing for the host agent, since init makes one only for the other kinds.
    if (!isActive() || m_methodRegistry == nullptr || m_transformationLock == nullptr) {
        return -1;
    }
    util::TimeProvider* time = getTimeProvider();
    // Opened before the lookup, so the statistics include the wait for the lock and, for a new
    // method, the exchange with the Collector.
    CallStatisticsScope statistics(*this, time->getTicks());
    SDKMethodRegistry::Request request;
    request.methodName = methodName;
    // Replaced before the lookup, so that find and add both see the same text for a missing
    // source. Only null bytes are replaced; an empty text that is not null stays as given.
    request.sourceFile =
        sourceFile.getBytes() != nullptr
            ? sourceFile
            : util::TextRef(kUnknownSource, static_cast<int32_t>(strlen(kUnknownSource)), kDefaultCcsid);
    request.lineNumber = lineNumber;
    request.apiName = apiName;
    agent::DebugFlags* flags = m_sdkConfiguration->getDebugFlags();
    // The debug flag can only turn the mark on; a caller's true is kept whatever the flag says.
    request.artificial =
        artificial || (flags != nullptr && flags->debugTreatAllMethodsAsArtificalZIZNative.get());
    // Made from the request and not from the parameters, so the debug lines show the substituted
    // source name.
    const Printable name(request.methodName);
    const Printable source(request.sourceFile);
    const Printable api(request.apiName);
    int32_t id;
    {
        // Lookup and insertion share one locked section. Were the lock released between them, two
        // threads asking for the same new method could both miss it and both add it.
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_transformationLock);
        id = m_methodRegistry->find(request);
        // Ids start at 1, so zero or a negative number from find means that the method is not
        // known yet.
        if (id <= 0) {
            id = m_methodRegistry->add(request);
        } else {
            kitDebug(isTrellwayDebug(),
                     "ziz.get_method_id (cached): method_name=%.*s, source=%.*s:%d, api=%.*s, method_id=%d",
                     name.length, name.bytes, source.length, source.bytes, lineNumber, api.length, api.bytes,
                     id);
            // A known method leaves here without any exchange. The lock is released first, then
            // the statistics scope ends.
            return id;
        }
    }
    // The registration with the Collector runs outside the transformation lock: other threads asking for known
    // methods, entering and leaving them, and the application's fork never wait for it. While the channel is
    // down the record is not sent now but with the next reconnection.
    const int64_t t1 = time->getTicks();
    SDKInstrumentorClient* client = m_sdkInstrumentorClient.load(std::memory_order_acquire);
    // The pointer is null once connect has given up the channel or shutdownChannels has removed
    // it. The method keeps its id in the registry and the caller still receives it.
    if (client != nullptr) {
        client->registerMethod(id);
    }
    // Covers only the registration step since t1; the lookup and the wait for the lock are left
    // out.
    recordTransformationTime(t1, time->getTicks());
    // The record's texts are the registry's copies now.
    kitDebug(isTrellwayDebug(), "ziz.get_method_id: method_name=%.*s, source=%.*s:%d, api=%.*s, method_id=%d",
             name.length, name.bytes, source.length, source.bytes, lineNumber, api.length, api.bytes, id);
    return id;
}

bool SDKAgent::recordArgumentTypes(SDKMethodInfo& info, SDKTagData* data) {
    // The caller holds the transformation lock. An entry without captured values leaves the flag
    // unset, so a later entry can still supply the types: if the first call captures nothing and
    // the second captures two values, the second one fills the list with two types. After that the
    // types stay fixed, even when later calls capture others.
    if (info.m_argumentsRegistered || data == nullptr || data->getCapturedCount() == 0) {
        return false;
    }
    info.m_argumentTypes.clear();
    for (const agent::CapturedArgument& value : data->getCaptured()) {
        // Clears bit 7 of the kind and keeps the rest, so 0x85 would be recorded as 0x05.
        info.m_argumentTypes.add(value.m_kind & ~0x80);
    }
    // Set under the lock and before anything is sent, so another thread entering the same method
    // meanwhile gets false and does not send the types again.
    info.m_argumentsRegistered = true;
    return true;
}

bool SDKAgent::recordReturnType(SDKMethodInfo& info, SDKTagData* data) {
    // Unlike the argument types, the return type is settled by the first normal exit even when
    // nothing was captured: m_returnType then keeps its value, the flag is set and the
    // registration is still sent.
    if (info.m_returnTypeRegistered) {
        return false;
    }
    if (data != nullptr && data->getCapturedCount() > 0) {
        // Only the first captured value describes the return type; further ones are ignored here.
        info.m_returnType = data->getCaptured().get(0).m_kind & ~0x80;
    }
    info.m_returnTypeRegistered = true;
    return true;
}

void SDKAgent::registerTypes(int32_t methodId, uint8_t types, int64_t start) {
    // Must run without the transformation lock: the channel fetches its copy of the record through
    // copyTransformation, which takes that lock itself. The start ticks come from the caller,
    // which reads them after releasing the lock, so the wait for it is not counted.
    CallStatisticsScope statistics(*this, start);
    SDKInstrumentorClient* client = m_sdkInstrumentorClient.load(std::memory_order_acquire);
    if (client != nullptr) {
        client->registerMethod(methodId, types);
    }
}

// ---- method events

int64_t SDKAgent::getThreadCpuTime(SDKTagData* data, int64_t now) {
    if (data == nullptr) {
        return -1;
    }
    // A zero in either field means that there is no usable reading yet. With a window of 7 ticks,
    // a reading made at tick 100 is reused at tick 106 (6 < 7) and replaced at tick 107.
    if (data->m_cpuTimeTick != 0 && data->m_cpuTime != 0 &&
        now - data->m_cpuTimeTick < m_cpuTimeReuseWindow) {
        return data->m_cpuTime;
    }
    data->m_cpuTime = getTimeProvider()->getCurrentThreadCpuTime();
    // The tick moves only with a real reading, never on reuse. A run of closely spaced calls
    // therefore cannot keep an old value alive beyond the window.
    data->m_cpuTimeTick = now;
    return data->m_cpuTime;
}

int32_t SDKAgent::getSerialNo(int32_t methodId, int32_t entryPoint) {
    // The result steers the later calls: -1 means that the event is skipped, -2 that a path was
    // begun but its start event was refused, and other values are the serial number for enter,
    // capture and exit.
    if (!isActive() || methodId < 0) {
        return -1;
    }
    agent::communication::EventSender* sender = getEventSender();
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    // An asynchronous tag stops ordinary methods only; an entry point goes on to the checks below.
    if (tag != nullptr && tag->isAsync() && entryPoint == 0) {
        kitDebug(isTrellwayDebug(), "ziz.get_serial_no: tag blocked=%s, entry_pont=%d, skipping event",
                 "true", 0);
        return -1;
    }
    if (tag == nullptr || !tag->isStarted()) {
        // Only an entry point may begin a path, so ordinary methods on a thread without a started
        // tag produce no events.
        if (entryPoint == 0) {
            kitDebug(isTrellwayDebug(), "ziz.get_serial_no: tag not stated, startRootPath=%d, skipping event",
                     0);
            return -1;
        }
        tag = agent::TraceTag::getOrCreateCurrent(this, this);
        if (tag == nullptr || sender == nullptr) {
            return -1;
        }
        // Drawn before the path starts because the tag is given it as the root's number; exit
        // later compares its own number with the root's to find the end of the path.
        const int32_t serialNo = nextSerialNo();
        tag->startRootPath(serialNo, -1);
        logTag("get_serial_no: startRootPath", nullptr, tag);
        if (!sender->sendStartRootPathBasic(-1, tag->getTagId(), nullptr, 102, callingThreadId(), nullptr,
                                            0)) {
            // The path start was refused. The mark makes getSerialNo skip the ordinary methods
            // called below this one, and exceptionThrow and customLog leave the tag alone too. The
            // -2 has to reach exit, which resets the tag.
            tag->setAsync(true);
            return -2;
        }
        return serialNo;
    }
    logTag(entryPoint != 0 ? "get_serial_no: startRootPath, path was started yet" : "get_serial_no", nullptr,
           tag);
    // The path is already open: an entry point met inside it gets the next number like any other
    // method and starts no second path.
    return nextSerialNo();
}

int32_t SDKAgent::enter(int32_t methodId, int32_t serialNo,
                        const util::ArrayList<agent::Attachment*>* attachments) {
    if (!isActive()) {
        return -1;
    }
    const bool debug = isTrellwayDebug();
    // Handed back unchanged, so a -2 from getSerialNo is still a -2 when the caller passes it on
    // to exit.
    if (serialNo < 0) {
        kitDebug(debug, "ziz.enter: method_id=%d, serial_no=%d", methodId, serialNo);
        return serialNo;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    if (tag == nullptr || !tag->isStarted()) {
        kitDebug(debug, "ziz.enter: method_id=%d, serial_no=%d, tag not started", methodId, serialNo);
        return -1;
    }
    SDKTagData* data = tagDataOf(tag);
    // Missing tag data does not end the call: the method id is still checked, but no types are
    // recorded and no entry event is sent.
    if (data == nullptr) {
        getLog()->log(util::Log::kSevere, "ziz.enter: Failed to get tag data");
    }
    SDKMethodInfo* info;
    bool registration;
    {
        // Held for the lookup and the recording only. The decision to send leaves the block in
        // registration, so the exchange with the Collector happens after the release.
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_transformationLock);
        info = getMethodInfo(methodId);
        if (info == nullptr) {
            kitDebug(debug, "ziz.enter: method_id=%d, serial_no=%d, method_info=null", methodId, serialNo);
            return -1;
        }
        registration = recordArgumentTypes(*info, data);
    }
    if (registration) {
        registerTypes(methodId, SDKInstrumentorClient::kSentArguments, getTimeProvider()->getTicks());
    }
    // Read after the types were sent, so that the time of that exchange does not fall before the
    // method's recorded entry.
    const int64_t now = getTimeProvider()->getTicks();
    const int64_t cpuTime = captureCpuTimes() ? getThreadCpuTime(data, now) : -1;
    int32_t result = serialNo;
    agent::communication::EventSender* sender = getEventSender();
    if (data != nullptr && sender != nullptr) {
        const util::ArrayList<agent::CapturedArgument>& captured = data->getCaptured();
        // For two captured values the mask is 3. The sequence number is drawn while the arguments
        // are evaluated, so a refused event uses one up as well.
        if (!sender->addMethodEntryEvent(-1, methodId, serialNo, now, cpuTime, &captured,
                                         argumentMask(captured.size()), tag->getTagId(),
                                         tag->nextSequenceNumber(), attachments)) {
            // The count is reported with the end of the path, which tells the receiver how many
            // events are missing.
            tag->incrementSkippedEvents();
            result = -1;
        }
        // Must follow the event, since captured refers to this very list. Without the clearing,
        // the arguments would still be there at exit, where the first captured value is taken as
        // the return type.
        data->clearCaptured();
        const int32_t dropped = data->takeDroppedCount();
        if (dropped > 0) {
            getLog()->logFormatted(
                util::Log::kWarning,
                "ziz.enter: method_id=%d, %d captured values dropped (at most %d per call)", methodId,
                dropped, SDKTagData::kMaxCaptured);
        }
    }
    const Printable name(info->m_methodName);
    kitDebug(debug, "ziz.enter: method_id=%d, serial_no=%d, method_name=%.*s", methodId, result, name.length,
             name.bytes);
    return result;
}

void SDKAgent::exit(int32_t methodId, int32_t serialNo, bool exception,
                    const util::ArrayList<agent::Attachment*>* attachments) {
    if (!isActive()) {
        return;
    }
    const bool debug = isTrellwayDebug();
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    // Fetched before the serial number is checked because the -2 case below needs it.
    if (serialNo < 0) {
        kitDebug(debug, "ziz.exit: method_id=%d, serial_no=%d", methodId, serialNo);
        // Closes the path whose start event was refused, so the thread's next entry point can
        // begin a new one. A -1 leaves the tag as it is.
        if (serialNo == -2 && tag != nullptr) {
            tag->reset();
        }
        return;
    }
    if (tag == nullptr || !tag->isStarted()) {
        kitDebug(debug, "ziz.exit: method_id=%d, serial_no=%d, tag not started", methodId, serialNo);
        return;
    }
    SDKTagData* data = tagDataOf(tag);
    // Unlike enter, this has to stop here, because the captured list is read from the tag data
    // below without another check.
    if (data == nullptr) {
        getLog()->log(util::Log::kSevere, "ziz.exit: Failed to get tag data");
        return;
    }
    SDKMethodInfo* info;
    bool registration = false;
    {
        util::AutoLock<util::NonReentrantAtomicLock> lock(*m_transformationLock);
        info = getMethodInfo(methodId);
        if (info == nullptr) {
            kitDebug(debug, "ziz.exit: method_id=%d, serial_no=%d, method_info=null", methodId, serialNo);
            return;
        }
        // An exit by exception leaves the record untouched, so the first normal exit still decides
        // the return type.
        if (!exception) {
            registration = recordReturnType(*info, data);
        }
    }
    if (registration) {
        registerTypes(methodId, SDKInstrumentorClient::kSentReturnType, getTimeProvider()->getTicks());
    }
    // Read after the registration, so the time of that exchange is included in the method's
    // measured duration only when this exit was the one to send the return type.
    const int64_t now = getTimeProvider()->getTicks();
    const int64_t cpuTime = captureCpuTimes() ? getThreadCpuTime(data, now) : -1;
    agent::communication::EventSender* sender = getEventSender();
    if (sender != nullptr) {
        const util::ArrayList<agent::CapturedArgument>& captured = data->getCaptured();
        // Both kinds of event carry the captured values and take the tag's next sequence number;
        // only the sender's method differs.
        const bool queued = exception ? sender->sendMethodException(-1, serialNo, now, cpuTime, &captured,
                                                                    tag->nextSequenceNumber(), attachments)
                                      : sender->addMethodExitEvent(-1, serialNo, now, cpuTime, &captured,
                                                                   tag->nextSequenceNumber(), attachments);
        if (!queued) {
            tag->incrementSkippedEvents();
        }
        // With root number 7 and a nested call 8, exit(8) only clears the captured values, while
        // exit(7) ends the path. The end event comes after the skipped count was raised, so it
        // includes a refused exit, and before the reset, because it still needs the tag's id and
        // count. A continued tag is not ended here.
        if (!tag->isContinued() && serialNo == tag->getRootSerialNo()) {
            sender->addEndPathEvent(-1, tag->getTagId(), tag->getSkippedEvents(), 0);
            tag->reset();
        } else {
            // Otherwise the return value would turn up among the arguments of the next method this
            // thread enters.
            data->clearCaptured();
        }
    }
    const Printable name(info->m_methodName);
    kitDebug(debug, "ziz.exit: method_id=%d, serial_no=%d, method_name=%.*s", methodId, serialNo, name.length,
             name.bytes);
}

void SDKAgent::logCapturedArgument(int32_t serialNo, const agent::CapturedArgument& value) {
    util::Log* log = getLog();
    // Checked before the value is formatted, so capturing stays cheap while debugging is off.
    if (!isTrellwayDebug() || !log->isLoggable(util::Log::kInfo)) {
        return;
    }
    // snprintf cuts longer output and always terminates it. A long text is therefore shortened in
    // the debug line only, not in the captured value.
    char text[160];
    const agent::CapturedArgument::Value& v = value.m_value;
    switch (value.m_kind) {
        case 0:
            snprintf(text, sizeof text, "none");
            break;
        case agent::CapturedArgument::kBoolean:
            snprintf(text, sizeof text, "boolean, value=%s", v.m_byte != 0 ? "true" : "false");
            break;
        case agent::CapturedArgument::kByte:
            snprintf(text, sizeof text, "byte, value=%i", static_cast<int>(v.m_byte));
            break;
        case agent::CapturedArgument::kDouble:
            snprintf(text, sizeof text, "double, value=%lf", v.m_double);
            break;
        case agent::CapturedArgument::kFloat:
            snprintf(text, sizeof text, "float, value=%f", static_cast<double>(v.m_float));
            break;
        case agent::CapturedArgument::kInt:
            snprintf(text, sizeof text, "int32, value=%i", static_cast<int>(v.m_int));
            break;
        case agent::CapturedArgument::kLong:
            snprintf(text, sizeof text, "int64, value=%lld", static_cast<long long>(v.m_long));
            break;
        // This kind is printed as a 16-bit number; the one printed as a character is kSingleByte
        // below.
        case agent::CapturedArgument::kChar:
            snprintf(text, sizeof text, "int16, value=%hi", v.m_short);
            break;
        case agent::CapturedArgument::kText:
            if (v.m_text.m_bytes == nullptr) {
                snprintf(text, sizeof text, "string, value=\"(null)\"");
            } else {
                // The text is counted, so its length goes in as the precision instead of relying
                // on a terminating zero.
                snprintf(text, sizeof text, "string, value=\"%.*s\"", static_cast<int>(v.m_text.m_length),
                         v.m_text.m_bytes);
            }
            break;
        case agent::CapturedArgument::kSingleByte:
            snprintf(text, sizeof text, "char, value=%c", static_cast<char>(v.m_byte));
            break;
        default:
            snprintf(text, sizeof text, "unknown, type=%d", static_cast<int>(value.m_kind));
            break;
    }
    log->logFormatted(util::Log::kInfo, "ziz.capture: serial_no=%d, arg.type=%s", serialNo, text);
}

void SDKAgent::capture(int32_t serialNo, const agent::CapturedArgument& value) {
    // The serial number only gates the call and appears in the debug line; it is not stored with
    // the value. Values gather in the thread's tag data, and the next enter takes them as
    // arguments or the next exit as the return value.
    if (!isActive() || serialNo < 0) {
        return;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    SDKTagData* data = tagDataOf(tag);
    if (tag == nullptr || !tag->isStarted() || data == nullptr) {
        return;
    }
    data->capture(value);
    logCapturedArgument(serialNo, value);
}

void SDKAgent::exceptionThrow(int32_t methodId, const util::TextRef& message,
                              const util::TextRef& throwableClass) {
    if (!isActive()) {
        return;
    }
    const Printable messageText(message);
    const Printable className(throwableClass);
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    agent::communication::EventSender* sender = getEventSender();
    // An asynchronous tag is treated like one that was not started, so a path whose start was
    // refused sends no exception events either.
    if (tag == nullptr || !tag->isStarted() || tag->isAsync() || sender == nullptr) {
        kitDebug(isTrellwayDebug(),
                 "ziz.exception_throw: method_id=%d, message=%.*s, throwable_class=%.*s, tag not started",
                 methodId, messageText.length, messageText.bytes, className.length, className.bytes);
        return;
    }
    if (!sender->sendExceptionShort(-1, methodId, getTimeProvider()->getTicks(), &message, &throwableClass,
                                    tag->getTagId(), tag->nextSequenceNumber())) {
        // As in enter and exit, a refused event is added to the count that the end of the path
        // reports.
        tag->incrementSkippedEvents();
    }
    kitDebug(isTrellwayDebug(), "ziz.exception_throw: method_id=%d, message=%.*s, throwable_class=%.*s",
             methodId, messageText.length, messageText.bytes, className.length, className.bytes);
}

void SDKAgent::customLog(int32_t methodId, const util::TextRef& loggerName, int32_t level,
                         const util::TextRef& message) {
    if (!isActive()) {
        return;
    }
    agent::TraceTag* tag = agent::TraceTag::getCurrent(this);
    agent::communication::EventSender* sender = getEventSender();
    if (tag == nullptr || !tag->isStarted() || tag->isAsync() || sender == nullptr) {
        return;
    }
    const Printable logger(loggerName);
    const Printable messageText(message);
    // Read once so that the event and either debug line name the same tag.
    const int32_t tagId = tag->getTagId();
    // The level goes to the Collector as the caller gave it; only logText clamps its level.
    if (sender->sendLog(-1, methodId, getTimeProvider()->getTicks(), loggerName.getBytes(),
                        loggerName.getLength(), loggerName.getCcsid(), message.getBytes(),
                        message.getLength(), message.getCcsid(), level, tagId, tag->nextSequenceNumber())) {
        kitDebug(isTrellwayDebug(),
                 "ziz.custom_log: method_id=%d, tag_id=%d, logger_name=%.*s, level=%d, message=%.*s",
                 methodId, tagId, logger.length, logger.bytes, level, messageText.length, messageText.bytes);
    } else {
        tag->incrementSkippedEvents();
        kitDebug(
            isTrellwayDebug(),
            "ziz.custom_log: Failed to add log event, method_id=%d, tag_id=%d, logger_name=%.*s, level=%d, "
            "message=%.*s",
            methodId, tagId, logger.length, logger.bytes, level, messageText.length, messageText.bytes);
    }
}

void SDKAgent::logText(const char* text, int32_t level) {
    util::Log* log = getLog();
    if (log == nullptr || !log->isEnabled() || text == nullptr) {
        return;
    }
    // A level of -3 becomes 0, and one above kDebug becomes kDebug.
    const int32_t clamped = level < 0 ? 0 : (level > util::Log::kDebug ? util::Log::kDebug : level);
    if (log->isLoggable(clamped)) {
        // The application's text is written as it is, never read as a format.
        log->logFormatted(clamped, "%.*s", static_cast<int>(strnlen(text, SDKMethodRegistry::kMaxTextLength)),
                          text);
    }
}

void SDKAgent::testNode(int32_t methodId, int32_t serialNo, const char* first, const char* second,
                        const char* third) {
    if (!isActive()) {
        return;
    }
    const util::String& testRunId = m_sdkConfiguration->getTestRunId();
    // The third text is optional and its presence is passed as the flag. An empty test run id is
    // reported as "unknown".
    TestNodeAttachment attachment(third != nullptr, third, first, second,
                                  testRunId.length() > 0 ? testRunId.c_str() : "unknown");
    util::ArrayList<agent::Attachment*> attachments(1);
    // The attachment lives in this stack frame, so the pointer in the list is valid only until
    // testNode returns.
    attachments.add(&attachment);
    // Everything a normal exit does applies here too: it may settle the method's return type, and
    // it ends the path when serialNo is the root's number.
    exit(methodId, serialNo, false, &attachments);
}

}  // namespace sdk
}  // namespace technology
