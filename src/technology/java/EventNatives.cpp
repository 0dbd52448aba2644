#include "technology/java/EventNatives.h"

#include <jni.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/communication/BufferListener.h"
#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/java/EventBufferHandles.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/shared/FixedSizeBufferManager.h"
#include "util/Log.h"

namespace technology {
namespace java {

using agent::communication::EventBuffer;
using agent::communication::EventSender;
using shared::FixedSizeBufferManager;

namespace {

constexpr const char* kSourcePath = "src/technology/java/EventNatives";
// Sub-agent id of the events of the agent itself.
constexpr int32_t kOwnSubAgent = -1;
// The custom link's event type, for a link that could not be written.
constexpr int32_t kCustomLinkType = 72;
// The largest event type a record head holds.
constexpr jint kMaxEventType = 0xff;
// Frames a stack trace field may ask for.
constexpr jint kMaxStackTraceFrames = 4096;

// ---- the handle tables

// The table of the pool that lends handles now. Tables of earlier pools stay allocated (a native that read
// the old pointer may still look at it) and reachable for the life of the process; there is one per event
// sender the process made.
std::atomic<EventBufferHandles*> g_handles{nullptr};
std::mutex& tablesMutex() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}
std::vector<EventBufferHandles*>& retiredTables() {
    static std::vector<EventBufferHandles*>* tables = new std::vector<EventBufferHandles*>();
    return *tables;
}
uint32_t g_nextTag = 0;
std::atomic<uint64_t> g_refused{0};

// The table of pool, made on the first request of a new pool (the event sender's start-up; not again).
EventBufferHandles* handlesOf(FixedSizeBufferManager* pool) {
    EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
    if (handles != nullptr && handles->getPool() == pool) {
        return handles;
    }
    std::lock_guard<std::mutex> lock(tablesMutex());
    handles = g_handles.load(std::memory_order_acquire);
    if (handles != nullptr && handles->getPool() == pool) {
        return handles;
    }
    std::vector<EventBufferHandles*>& retired = retiredTables();
    retired.reserve(retired.size() + 1);
    std::unique_ptr<EventBufferHandles> made(new EventBufferHandles(pool, ++g_nextTag));
    if (handles != nullptr) {
        retired.push_back(handles);
    }
    g_handles.store(made.get(), std::memory_order_release);
    return made.release();
}

void logCaught(int line, const char* what) noexcept {
    logCaughtInNative(kSourcePath, line, what);
}

// A handle the calling thread does not hold: counted, the first one logged; with raise the Java side gets
// the buffer natives' exception.
void refuse(JNIEnv* env, jlong handle, bool raise) noexcept {
    const uint64_t before = g_refused.fetch_add(1, std::memory_order_relaxed);
    JavaAgent* agent = JavaAgent::getInstance();
    try {
        if (before == 0 && agent != nullptr) {
            agent->getLog()->logFormatted(
                util::Log::kWarning,
                "Refused event buffer handle %lld: the calling thread holds no such "
                "buffer (further refusals are only counted)",
                static_cast<long long>(handle));
        }
    } catch (...) {
    }
    if (raise) {
        JniExceptionHelper::throwBufferOverflowException(agent, env);
    }
}

// A request for an event type the record head cannot hold: counted with the refused handles, the first one
// logged.
void refuseType(JavaAgent* agent, jint eventType) noexcept {
    static std::atomic<bool> logged{false};
    g_refused.fetch_add(1, std::memory_order_relaxed);
    try {
        if (!logged.exchange(true, std::memory_order_relaxed)) {
            agent->getLog()->logFormatted(util::Log::kWarning,
                                          "Refused a buffer for event type %d: event types run from 0 to 255 "
                                          "(further refusals are only counted)",
                                          static_cast<int>(eventType));
        }
    } catch (...) {
    }
}

void raiseOverflow(JNIEnv* env) noexcept {
    JniExceptionHelper::throwBufferOverflowException(JavaAgent::getInstance(), env);
}

// Runs write on the chain of a valid handle; any failure of the encoder (a chain that cannot grow) becomes
// the buffer natives' Java exception.
template <typename Write>
inline void writeTo(JNIEnv* env, jlong handle, Write write) noexcept {
    EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
    EventBuffer* head = handles != nullptr ? handles->find(handle, env) : nullptr;
    if (head == nullptr) {
        refuse(env, handle, true);
        return;
    }
    try {
        write(*head);
    } catch (...) {
        raiseOverflow(env);
    }
}

// The event sender of the agent, or null.
inline EventSender* eventSender() {
    JavaAgent* agent = JavaAgent::getInstance();
    return agent != nullptr ? agent->getEventSender() : nullptr;
}

// ---- BufferManager

jlong JNICALL requestBuffer(JNIEnv* env, jclass, jint eventType) {
    try {
        JavaAgent* agent = JavaAgent::getInstance();
        if (agent == nullptr || agent->isShuttingDown()) {
            return 0;
        }
        EventSender* sender = agent->getEventSender();
        FixedSizeBufferManager* pool = sender != nullptr ? sender->getBufferManager() : nullptr;
        if (pool == nullptr) {
            return 0;
        }
        if (eventType < 0 || eventType > kMaxEventType) {
            // The record head holds the type in its low byte, below the length: a wider type would corrupt
            // the length and with it every record after this one.
            refuseType(agent, eventType);
            return 0;
        }
        EventBufferHandles* handles = handlesOf(pool);
        EventBuffer* head = pool->requestBuffer(eventType);
        if (head == nullptr) {
            return 0;
        }
        try {
            if (head->position() != 0) {
                agent->getLog()->logFormatted(
                    util::Log::kWarning,
                    "Requested buffer is not cleared. Buffer has a position of %d and %d remaining.",
                    static_cast<int>(head->position()), static_cast<int>(head->remaining()));
                head->resetBlock();
            }
            head->putInt(eventType);
        } catch (const std::exception& e) {
            agent->getLog()->logFormatted(
                util::Log::kWarning,
                "Exception occurred while writing the eventType. This should not happen and indicates a "
                "problem "
                "with the EventSender. The buffer will be cleared and the event will be skipped. %s",
                e.what());
            pool->revertBuffer(head);
            return 0;
        }
        const int64_t handle = handles->lend(head, env);
        if (handle == 0) {
            pool->revertBuffer(head);
        }
        return handle;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e.what());
    } catch (...) {
        logCaught(__LINE__, "unknown exception");
    }
    return 0;
}

// Ends the loan of a valid handle and commits (or discards) its record in the pool that lent it.
template <bool kCommit>
void JNICALL endBuffer(JNIEnv* env, jclass, jlong handle) {
    try {
        EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
        EventBuffer* head = handles != nullptr ? handles->giveBack(handle, env) : nullptr;
        if (head == nullptr) {
            refuse(env, handle, false);
            return;
        }
        if (kCommit) {
            if (!handles->getPool()->releaseBuffer(head)) {
                // Too long to seal: the pool discarded it. The Collector hears of it in the next ping, as of
                // every other record the agent discards.
                agent::communication::BufferListener* listener = handles->getPool()->getBufferListener();
                if (listener != nullptr) {
                    listener->recordsLost(1);
                }
            }
        } else {
            handles->getPool()->revertBuffer(head);
        }
    } catch (const std::exception& e) {
        logCaught(__LINE__, e.what());
    } catch (...) {
        logCaught(__LINE__, "unknown exception");
    }
}

// ---- EventBuffer

void JNICALL put(JNIEnv* env, jclass, jlong buffer, jbyte value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.put(static_cast<uint8_t>(value)); });
}

void JNICALL put2(JNIEnv* env, jclass, jlong buffer, jbyte first, jbyte second) {
    writeTo(env, buffer,
            [&](EventBuffer& b) { b.put2(static_cast<uint8_t>(first), static_cast<uint8_t>(second)); });
}

void JNICALL put3(JNIEnv* env, jclass, jlong buffer, jbyte first, jbyte second, jbyte third) {
    writeTo(env, buffer, [&](EventBuffer& b) {
        b.put3(static_cast<uint8_t>(first), static_cast<uint8_t>(second), static_cast<uint8_t>(third));
    });
}

void JNICALL putShort(JNIEnv* env, jclass, jlong buffer, jshort value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putShort(value); });
}

void JNICALL putChar(JNIEnv* env, jclass, jlong buffer, jchar value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putShort(static_cast<int16_t>(value)); });
}

void JNICALL putInt(JNIEnv* env, jclass, jlong buffer, jint value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putInt(value); });
}

void JNICALL putInt2(JNIEnv* env, jclass, jlong buffer, jint first, jint second) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putInt2(first, second); });
}

void JNICALL putInt3(JNIEnv* env, jclass, jlong buffer, jint first, jint second, jint third) {
    writeTo(env, buffer, [&](EventBuffer& b) {
        b.putInt2(first, second);
        b.putInt(third);
    });
}

void JNICALL putVarInt(JNIEnv* env, jclass, jlong buffer, jint value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putVarInt(value); });
}

void JNICALL putVarInt2(JNIEnv* env, jclass, jlong buffer, jint first, jint second) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putVarInt2(first, second); });
}

void JNICALL putVarUInt(JNIEnv* env, jclass, jlong buffer, jint value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putVarUInt(static_cast<uint32_t>(value)); });
}

void JNICALL putLong(JNIEnv* env, jclass, jlong buffer, jlong value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putLong(value); });
}

void JNICALL putLong2(JNIEnv* env, jclass, jlong buffer, jlong first, jlong second) {
    writeTo(env, buffer, [&](EventBuffer& b) {
        b.putLong(first);
        b.putLong(second);
    });
}

void JNICALL putFloat(JNIEnv* env, jclass, jlong buffer, jfloat value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putFloat(value); });
}

void JNICALL putDouble(JNIEnv* env, jclass, jlong buffer, jdouble value) {
    writeTo(env, buffer, [&](EventBuffer& b) { b.putDouble(value); });
}

void JNICALL skip(JNIEnv* env, jclass, jlong buffer, jint count) {
    // A negative count is a count beyond any block: the encoder refuses it.
    writeTo(env, buffer, [&](EventBuffer& b) { b.skip(static_cast<uint32_t>(count)); });
}

jlong JNICALL skipInt(JNIEnv* env, jclass, jlong buffer) {
    EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
    EventBuffer* head = handles != nullptr ? handles->find(buffer, env) : nullptr;
    if (head == nullptr) {
        refuse(env, buffer, true);
        return 0;
    }
    try {
        return handles->markSlot(buffer, head->skipInt());
    } catch (...) {
        raiseOverflow(env);
    }
    return 0;
}

void JNICALL fixupInt(JNIEnv* env, jclass, jlong slot, jint value) {
    EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
    uint8_t* at = handles != nullptr ? handles->findSlot(slot, env) : nullptr;
    if (at == nullptr) {
        refuse(env, slot, true);
        return;
    }
    EventBuffer::fixupInt(at, value);
}

void JNICALL putStackTrace(JNIEnv* env, jclass, jlong buffer, jint maxFrames) {
    const jint frames =
        maxFrames < 0 ? 0 : (maxFrames > kMaxStackTraceFrames ? kMaxStackTraceFrames : maxFrames);
    writeTo(env, buffer, [&](EventBuffer& b) {
        JavaAgent* agent = JavaAgent::getInstance();
        if (agent == nullptr) {
            b.putVarInt(0);
            return;
        }
        agent->writeStackTrace(env, &b, frames, 1);
    });
}

// ---- EventSenderNative

// Runs send with the agent's event sender; false without one, and after any failure (logged).
template <typename Send>
inline jboolean withSender(int line, Send send) noexcept {
    try {
        EventSender* sender = eventSender();
        return sender != nullptr && send(*sender) ? JNI_TRUE : JNI_FALSE;
    } catch (const std::exception& e) {
        logCaught(line, e.what());
    } catch (...) {
        logCaught(line, "unknown exception");
    }
    return JNI_FALSE;
}

jboolean JNICALL addInsertLinkEvent(JNIEnv*, jclass, jint tagId, jint entryTagHopCount,
                                    jbyte taggingSensorId) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.sendInsertLink(kOwnSubAgent, tagId, entryTagHopCount, taggingSensorId, 0);
    });
}

jboolean JNICALL addInsertLinkEventEx(JNIEnv*, jclass, jint tagId, jint entryTagHopCount,
                                      jint exitTagHopCount, jbyte taggingSensorId) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.sendInsertLinkEx(kOwnSubAgent, tagId, entryTagHopCount, exitTagHopCount, taggingSensorId, 0);
    });
}

jboolean JNICALL addInsertAsyncLinkEvent(JNIEnv*, jclass, jint tagId, jint entryTagHopCount,
                                         jbyte taggingSensorId) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.sendInsertAsyncLink(kOwnSubAgent, tagId, entryTagHopCount, taggingSensorId, 0);
    });
}

jboolean JNICALL addInsertAsyncLinkEventEx(JNIEnv*, jclass, jint tagId, jint entryTagHopCount,
                                           jint exitTagHopCount, jbyte taggingSensorId) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.sendInsertAsyncLinkEx(kOwnSubAgent, tagId, entryTagHopCount, exitTagHopCount,
                                       taggingSensorId, -1);
    });
}

jboolean JNICALL addEndPathEventNative(JNIEnv*, jclass, jint tagId, jint skippedEvents, jint flags) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.addEndPathEvent(kOwnSubAgent, tagId, skippedEvents, flags);
    });
}

jboolean JNICALL addInsertCustomLinkEvent(JNIEnv* env, jclass, jint tagId, jint entryTagHopCount,
                                          jbyte taggingSensorId, jboolean linkType, jbyteArray customTag) {
    jbyte* bytes = nullptr;
    jint length = 0;
    if (customTag != nullptr) {
        length = env->GetArrayLength(customTag);
        // A tag that no record can hold is not copied out of the VM at all.
        if (length > static_cast<jint>(EventBuffer::kMaxRecordLength)) {
            EventSender* sender = eventSender();
            if (sender != nullptr) {
                sender->incrementSkippedEvents(kCustomLinkType);
            }
            return JNI_FALSE;
        }
        bytes = env->GetByteArrayElements(customTag, nullptr);
        if (bytes == nullptr) {
            // The VM could not copy the array (an OutOfMemoryError is pending): the application is not
            // troubled with it; the link is lost and counted.
            env->ExceptionClear();
            EventSender* sender = eventSender();
            if (sender != nullptr) {
                sender->incrementSkippedEvents(kCustomLinkType);
            }
            return JNI_FALSE;
        }
    }
    const jboolean sent = withSender(__LINE__, [&](EventSender& s) {
        return s.sendInsertCustomLink(kOwnSubAgent, tagId, entryTagHopCount, taggingSensorId, 0,
                                      linkType ? 1 : 0, reinterpret_cast<const uint8_t*>(bytes),
                                      bytes != nullptr ? length : 0);
    });
    if (bytes != nullptr) {
        env->ReleaseByteArrayElements(customTag, bytes, JNI_ABORT);
    }
    return sent;
}

void JNICALL incrementSkippedEvents(JNIEnv*, jclass, jint eventType) {
    withSender(__LINE__, [&](EventSender& s) {
        s.incrementSkippedEvents(eventType);
        return true;
    });
}

jboolean JNICALL addMethodEntryEventNative(JNIEnv*, jclass, jlong methodId, jint serialNo, jlong tickCount,
                                           jlong cpuTime, jint tagId, jint tagHopCount) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.addMethodEntryEvent(kOwnSubAgent, methodId, serialNo, tickCount, cpuTime, nullptr, 0, tagId,
                                     tagHopCount, nullptr);
    });
}

jboolean JNICALL addMethodExitNative(JNIEnv*, jclass, jint serialNo, jlong tickCount, jlong cpuTime,
                                     jint tagHopCount) {
    return withSender(__LINE__, [&](EventSender& s) {
        return s.addMethodExitEvent(kOwnSubAgent, serialNo, tickCount, cpuTime, nullptr, tagHopCount,
                                    nullptr);
    });
}

jint JNICALL nextSerialNo(JNIEnv*, jclass) {
    try {
        JavaAgent* agent = JavaAgent::getInstance();
        return agent != nullptr ? agent->nextSerialNo() : 0;
    } catch (const std::exception& e) {
        logCaught(__LINE__, e.what());
    } catch (...) {
        logCaught(__LINE__, "unknown exception");
    }
    return 0;
}

const NativeMethod kEventSenderNatives[] = {
    nativeMethod("addInsertLinkEvent", "(IIB)Z", &addInsertLinkEvent),
    nativeMethod("addInsertLinkEvent", "(IIIB)Z", &addInsertLinkEventEx),
    nativeMethod("addInsertAsyncLinkEvent", "(IIB)Z", &addInsertAsyncLinkEvent),
    nativeMethod("addInsertAsyncLinkEvent", "(IIIB)Z", &addInsertAsyncLinkEventEx),
    nativeMethod("addEndPathEventNative", "(III)Z", &addEndPathEventNative),
    nativeMethod("addInsertCustomLinkEvent", "(IIBZ[B)Z", &addInsertCustomLinkEvent),
    nativeMethod("incrementSkippedEvents", "(I)V", &incrementSkippedEvents),
    nativeMethod("addMethodEntryEventNative", "(JIJJII)Z", &addMethodEntryEventNative),
    nativeMethod("addMethodExitNative", "(IJJI)Z", &addMethodExitNative),
    nativeMethod("nextSerialNo", "()I", &nextSerialNo),
};

const NativeMethod kEventBufferNatives[] = {
    nativeMethod("put", "(JB)V", &put),
    nativeMethod("put2", "(JBB)V", &put2),
    nativeMethod("put3", "(JBBB)V", &put3),
    nativeMethod("putShort", "(JS)V", &putShort),
    nativeMethod("putChar", "(JC)V", &putChar),
    nativeMethod("putInt", "(JI)V", &putInt),
    nativeMethod("putInt2", "(JII)V", &putInt2),
    nativeMethod("putInt3", "(JIII)V", &putInt3),
    nativeMethod("putVarInt", "(JI)V", &putVarInt),
    nativeMethod("putVarInt2", "(JII)V", &putVarInt2),
    nativeMethod("putVarUInt", "(JI)V", &putVarUInt),
    nativeMethod("putLong", "(JJ)V", &putLong),
    nativeMethod("putLong2", "(JJJ)V", &putLong2),
    nativeMethod("putFloat", "(JF)V", &putFloat),
    nativeMethod("putDouble", "(JD)V", &putDouble),
    nativeMethod("skip", "(JI)V", &skip),
    nativeMethod("skipInt", "(J)J", &skipInt),
    nativeMethod("fixupInt", "(JI)V", &fixupInt),
    nativeMethod("putStackTrace", "(JI)V", &putStackTrace),
};

const NativeMethod kBufferManagerNatives[] = {
    nativeMethod("requestBuffer", "(I)J", &requestBuffer),
    nativeMethod("releaseBuffer", "(J)V", &endBuffer<true>),
    nativeMethod("revertBuffer", "(J)V", &endBuffer<false>),
};

}  // namespace

NativeMethodTable getEventNativeMethods(NativeClass nativeClass) {
    switch (nativeClass) {
        case NativeClass::kEventSenderNative:
            return tableOf(kEventSenderNatives);
        case NativeClass::kEventBuffer:
            return tableOf(kEventBufferNatives);
        case NativeClass::kBufferManager:
            return tableOf(kBufferManagerNatives);
        default:
            return NativeMethodTable{nullptr, 0};
    }
}

void forgetEventBufferHandles(FixedSizeBufferManager* pool) {
    if (pool == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(tablesMutex());
    EventBufferHandles* handles = g_handles.load(std::memory_order_acquire);
    if (handles != nullptr && handles->getPool() == pool) {
        g_handles.store(nullptr, std::memory_order_release);
        try {
            retiredTables().push_back(handles);
        } catch (...) {
            // Without room in the list the table is left as it is: never freed.
        }
    }
}

uint64_t getRefusedEventBufferHandleCount() {
    return g_refused.load(std::memory_order_relaxed);
}

}  // namespace java
}  // namespace technology
