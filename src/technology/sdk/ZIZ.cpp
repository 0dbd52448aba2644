// The development kit's exports: the versioned tables, their agents and the C functions of the slots.
#include "technology/sdk/ZIZ.h"

#include <apr_time.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/CapturedArgument.h"
#include "technology/sdk/SDKAgent.h"
#include "technology/sdk/SDKMethodRegistry.h"
#include "util/Log.h"

// The layouts the kit's applications were built against (32-bit x86 sizes and offsets are fixed).
static_assert(offsetof(QvZIZTable3, agent) == 2 * sizeof(int32_t), "handle after version and reserved word");
static_assert(offsetof(QvZIZTable4, agent) == offsetof(QvZIZTable3, agent), "same head in every table");
#if defined(__i386__)
static_assert(offsetof(QvZIZTable3, isTagValid) == 80, "0x30005 table size");
static_assert(sizeof(QvZIZTable3) == 84, "0x30006 table size");
static_assert(offsetof(QvZIZTable4, getMethodId) == 12, "first slot");
static_assert(offsetof(QvZIZTable4, isTagValid) == 104, "is_tag_valid slot");
static_assert(offsetof(QvZIZTable4, log) == 108, "log slot");
static_assert(offsetof(QvZIZTable4, exitWithException) == 112, "exit_with_exception slot");
static_assert(offsetof(QvZIZTable4, testNode) == 116, "test_node slot");
static_assert(sizeof(QvZIZTable4) == 160, "0x60300 table size");
static_assert(offsetof(QvZIZValue, value) == 4, "kit value");
static_assert(offsetof(QvZIZValue, value.stringValue.ccsid) == 8, "kit value CCSID");
static_assert(offsetof(QvZIZValue, value.stringValue.length) == 12, "kit value length");
#endif

namespace technology {
namespace sdk {

namespace {

constexpr int16_t kDefaultCcsid = 367;
constexpr int32_t kMaxText = SDKMethodRegistry::kMaxTextLength;
// Tables alive at once; a further getZIZ fails with a warning. Each table runs an agent of its own (its
// threads, its Collector channels), and kit calls find their agent by a scan of this fixed array without a
// lock.
constexpr int kSlotCount = 64;
// The longest wait of releaseZIZ for kit calls still running on its agent.
constexpr int64_t kReleaseDrainMicros = 5000000;

// One live table's agent and the kit calls that use it right now. A call counts itself in, then checks that
// the slot still holds its agent; a release empties the slot, then waits for the count to drop to zero (both
// sequentially consistent, so one of the two always sees the other). A slot is reserved while its agent is
// being made (getZIZ), made again (reinitializeZIZ) or released: no other table takes it and no call finds an
// agent in it.
struct Slot {
    std::atomic<SDKAgent*> agent{nullptr};
    std::atomic<int32_t> users{0};
    // Under g_kitLock.
    bool reserved = false;
};

Slot g_slots[kSlotCount];

// Guards the slots' bookkeeping only, never an agent's start or shut-down (which may wait for the Collector):
// getZIZ, reinitializeZIZ and releaseZIZ take it for a few instructions each. It is held across fork (taken
// by the kit's prepare handler, which runs before the agents' own ones), so a child never inherits a slot
// half changed; the application's fork thus never waits for a start or a release on another thread.
pthread_mutex_t g_kitLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_kitForkOnce = PTHREAD_ONCE_INIT;

void kitForkPrepare() {
    pthread_mutex_lock(&g_kitLock);
}

void kitForkParent() {
    pthread_mutex_unlock(&g_kitLock);
}

void kitForkChild() {
    // The child has the forking thread only: no kit call of another thread runs on there, and an agent that
    // another thread was making is never finished here (its table never comes back): its slot is free again.
    for (Slot& slot : g_slots) {
        slot.users.store(0);
        slot.reserved = false;
    }
    pthread_mutex_unlock(&g_kitLock);
}

// Registered after the first agent's handlers (made by its constructor) and outside the kit lock, so that
// prepare takes the kit lock first.
void registerKitForkHandlers() {
    pthread_atfork(&kitForkPrepare, &kitForkParent, &kitForkChild);
}

class KitLock {
public:
    KitLock() { pthread_mutex_lock(&g_kitLock); }
    ~KitLock() { pthread_mutex_unlock(&g_kitLock); }
    KitLock(const KitLock&) = delete;
    KitLock& operator=(const KitLock&) = delete;
};

// The slot of an agent, or a free one for null (under g_kitLock).
Slot* findSlot(SDKAgent* agent) {
    for (Slot& slot : g_slots) {
        if (slot.agent.load() == agent && (agent != nullptr || !slot.reserved)) {
            return &slot;
        }
    }
    return nullptr;
}

// A kit call's hold on the agent of a handle; empty for a null, unknown or released handle.
class AgentUse {
public:
    explicit AgentUse(QvZIZHandle handle) {
        SDKAgent* agent = reinterpret_cast<SDKAgent*>(handle);
        if (agent == nullptr) {
            return;
        }
        for (Slot& slot : g_slots) {
            if (slot.agent.load() != agent) {
                continue;
            }
            slot.users.fetch_add(1);
            if (slot.agent.load() == agent) {
                m_slot = &slot;
                m_agent = agent;
                return;
            }
            slot.users.fetch_sub(1);
        }
    }
    ~AgentUse() {
        if (m_slot != nullptr) {
            m_slot->users.fetch_sub(1);
        }
    }
    AgentUse(const AgentUse&) = delete;
    AgentUse& operator=(const AgentUse&) = delete;

    SDKAgent* get() const { return m_agent; }

private:
    Slot* m_slot = nullptr;
    SDKAgent* m_agent = nullptr;
};

void logFailure(SDKAgent& agent, const char* operation, const char* what) {
    try {
        agent.getLog()->logFormatted(util::Log::kSevere, "Exception during %s: %s", operation, what);
    } catch (...) {
    }
}

// Runs a kit operation on the handle's agent: fallback for a null or stale handle and after an exception.
template <typename Result, typename Operation>
Result callKit(QvZIZHandle handle, Result fallback, const char* operation, Operation run) {
    AgentUse use(handle);
    SDKAgent* agent = use.get();
    if (agent == nullptr) {
        return fallback;
    }
    try {
        return run(*agent);
    } catch (const std::exception& e) {
        logFailure(*agent, operation, e.what());
    } catch (...) {
        logFailure(*agent, operation, "unknown exception");
    }
    return fallback;
}

template <typename Operation>
void callKitVoid(QvZIZHandle handle, const char* operation, Operation run) {
    callKit<int>(handle, -1, operation, [&](SDKAgent& agent) {
        run(agent);
        return 0;
    });
}

// ---- the application's texts

int16_t ccsidOf(int32_t ccsid) {
    return static_cast<int16_t>(static_cast<uint32_t>(ccsid) & 0xffffu);
}

// A counted text: null bytes or a negative length is none; never read past the length, the first NUL or
// kMaxText bytes.
util::TextRef countedText(const char* bytes, int32_t length, int32_t ccsid) {
    if (bytes == nullptr || length < 0) {
        return util::TextRef(nullptr, 0, ccsidOf(ccsid));
    }
    const size_t limit = static_cast<size_t>(length < kMaxText ? length : kMaxText);
    return util::TextRef(bytes, static_cast<int32_t>(strnlen(bytes, limit)), ccsidOf(ccsid));
}

// A NUL-terminated text of the text forms: its length up to kMaxText, CCSID 367; null stays null.
util::TextRef plainText(const char* text) {
    if (text == nullptr) {
        return util::TextRef(nullptr, 0, kDefaultCcsid);
    }
    return util::TextRef(text, static_cast<int32_t>(strnlen(text, static_cast<size_t>(kMaxText))),
                         kDefaultCcsid);
}

// The kit value as a captured value; codes without a meaning here (and the wide character) are none.
agent::CapturedArgument capturedOf(const QvZIZValue* value, bool textForm) {
    agent::CapturedArgument captured;
    if (value == nullptr) {
        return captured;
    }
    switch (value->type) {
        case QV_ZIZ_BOOLEAN:
            captured.m_kind = agent::CapturedArgument::kBoolean;
            captured.m_value.m_byte = value->value.booleanValue != 0 ? 1 : 0;
            break;
        case QV_ZIZ_BYTE:
            captured.m_kind = agent::CapturedArgument::kByte;
            captured.m_value.m_byte = value->value.byteValue;
            break;
        case QV_ZIZ_DOUBLE:
            captured = agent::CapturedArgument::ofDouble(value->value.doubleValue);
            break;
        case QV_ZIZ_FLOAT:
            captured = agent::CapturedArgument::ofFloat(value->value.floatValue);
            break;
        case QV_ZIZ_INT32:
            captured = agent::CapturedArgument::ofInt(agent::CapturedArgument::kInt, value->value.int32Value);
            break;
        case QV_ZIZ_INT64:
            captured =
                agent::CapturedArgument::ofLong(agent::CapturedArgument::kLong, value->value.int64Value);
            break;
        case QV_ZIZ_INT16:
            captured.m_kind = QV_ZIZ_INT16;
            captured.m_value.m_short = value->value.int16Value;
            break;
        case QV_ZIZ_CHAR:
            captured.m_kind = agent::CapturedArgument::kSingleByte;
            captured.m_value.m_byte = value->value.charValue;
            break;
        case QV_ZIZ_STRING: {
            const util::TextRef text =
                textForm ? plainText(value->value.stringValue.text)
                         : countedText(value->value.stringValue.text, value->value.stringValue.length,
                                       value->value.stringValue.ccsid);
            const int16_t ccsid = text.getCcsid() != 0 ? text.getCcsid() : kDefaultCcsid;
            captured = agent::CapturedArgument::ofText(text.getBytes(), text.getLength(), ccsid);
            break;
        }
        default:
            break;
    }
    return captured;
}

// ---- the slot functions

int32_t zizGetMethodIdEx(QvZIZHandle h, const char* name, int32_t nameLength, int32_t nameCcsid,
                         const char* source, int32_t sourceLength, int32_t sourceCcsid, int32_t line,
                         const char* api, int32_t apiLength, int32_t apiCcsid, int32_t artificial) {
    return callKit<int32_t>(h, -1, "get_method_id", [&](SDKAgent& agent) {
        return agent.getMethodId(countedText(name, nameLength, nameCcsid),
                                 countedText(source, sourceLength, sourceCcsid), line,
                                 countedText(api, apiLength, apiCcsid), (artificial & 0xff) != 0);
    });
}

int32_t zizGetMethodIdExPlain(QvZIZHandle h, const char* name, int32_t nameLength, int32_t nameCcsid,
                              const char* source, int32_t sourceLength, int32_t sourceCcsid, int32_t line,
                              const char* api, int32_t apiLength, int32_t apiCcsid) {
    return zizGetMethodIdEx(h, name, nameLength, nameCcsid, source, sourceLength, sourceCcsid, line, api,
                            apiLength, apiCcsid, 0);
}

int32_t zizGetMethodIdArtificial(QvZIZHandle h, const char* name, const char* source, int32_t line,
                                 const char* api, int32_t artificial) {
    return callKit<int32_t>(h, -1, "get_method_id", [&](SDKAgent& agent) {
        return agent.getMethodId(plainText(name), plainText(source), line, plainText(api),
                                 (artificial & 0xff) != 0);
    });
}

int32_t zizGetMethodId(QvZIZHandle h, const char* name, const char* source, int32_t line, const char* api) {
    return zizGetMethodIdArtificial(h, name, source, line, api, 0);
}

int32_t zizGetSerialNo(QvZIZHandle h, int32_t methodId, int32_t entryPoint) {
    return callKit<int32_t>(h, -1, "get_serial_no",
                            [&](SDKAgent& agent) { return agent.getSerialNo(methodId, entryPoint); });
}

int32_t zizEnter(QvZIZHandle h, int32_t methodId, int32_t serialNo) {
    return callKit<int32_t>(h, -1, "enter",
                            [&](SDKAgent& agent) { return agent.enter(methodId, serialNo, nullptr); });
}

void zizExit(QvZIZHandle h, int32_t methodId, int32_t serialNo) {
    callKitVoid(h, "exit", [&](SDKAgent& agent) { agent.exit(methodId, serialNo, false, nullptr); });
}

void zizCapture(QvZIZHandle h, int32_t serialNo, const QvZIZValue* value) {
    callKitVoid(h, "capture", [&](SDKAgent& agent) { agent.capture(serialNo, capturedOf(value, false)); });
}

void zizCaptureText(QvZIZHandle h, int32_t serialNo, const QvZIZValue* value) {
    callKitVoid(h, "capture", [&](SDKAgent& agent) { agent.capture(serialNo, capturedOf(value, true)); });
}

void zizExceptionThrow(QvZIZHandle h, int32_t methodId, const char* message, const char* throwableClass) {
    callKitVoid(h, "exception_throw", [&](SDKAgent& agent) {
        agent.exceptionThrow(methodId, plainText(message), plainText(throwableClass));
    });
}

void zizExceptionThrowEx(QvZIZHandle h, int32_t methodId, const char* message, int32_t messageLength,
                         int32_t messageCcsid, const char* throwableClass, int32_t classLength,
                         int32_t classCcsid) {
    callKitVoid(h, "exception_throw", [&](SDKAgent& agent) {
        agent.exceptionThrow(methodId, countedText(message, messageLength, messageCcsid),
                             countedText(throwableClass, classLength, classCcsid));
    });
}

void zizCustomLog(QvZIZHandle h, int32_t methodId, const char* loggerName, int32_t level,
                  const char* message) {
    callKitVoid(h, "custom_log", [&](SDKAgent& agent) {
        agent.customLog(methodId, plainText(loggerName), level, plainText(message));
    });
}

void zizCustomLogEx(QvZIZHandle h, int32_t methodId, const char* loggerName, int32_t loggerNameLength,
                    int32_t loggerNameCcsid, int32_t level, const char* message, int32_t messageLength,
                    int32_t messageCcsid) {
    callKitVoid(h, "custom_log", [&](SDKAgent& agent) {
        agent.customLog(methodId, countedText(loggerName, loggerNameLength, loggerNameCcsid), level,
                        countedText(message, messageLength, messageCcsid));
    });
}

void zizLog(QvZIZHandle h, const char* text, int32_t level) {
    callKitVoid(h, "log", [&](SDKAgent& agent) { agent.logText(text, level); });
}

void zizExitWithException(QvZIZHandle h, int32_t methodId, int32_t serialNo, const char* text) {
    callKitVoid(h, "exit", [&](SDKAgent& agent) {
        const util::TextRef message = plainText(text);
        agent.capture(serialNo, agent::CapturedArgument::ofText(message.getBytes(), message.getLength(),
                                                                kDefaultCcsid));
        agent.exit(methodId, serialNo, true, nullptr);
    });
}

void zizTestNode(QvZIZHandle h, int32_t methodId, int32_t serialNo, const char* first, const char* second,
                 const char* third) {
    callKitVoid(h, "exit",
                [&](SDKAgent& agent) { agent.testNode(methodId, serialNo, first, second, third); });
}

void zizLinkClient(QvZIZHandle h, int32_t synchronous, const unsigned char* tag) {
    callKitVoid(h, "link_client_trellway",
                [&](SDKAgent& agent) { agent.linkClientTrellway(synchronous != 0, tag); });
}

void zizLinkClientFromString(QvZIZHandle h, int32_t synchronous, const char* tag) {
    callKitVoid(h, "link_client_trellway",
                [&](SDKAgent& agent) { agent.linkClientTrellwayFromString(synchronous != 0, tag); });
}

void zizLinkClientByCustomTag(QvZIZHandle h, int32_t synchronous, const unsigned char* bytes, int32_t count) {
    callKitVoid(h, "link_client_trellway_by_customtag", [&](SDKAgent& agent) {
        agent.linkClientTrellwayByCustomTag(synchronous != 0, bytes, count);
    });
}

int32_t zizGetTagAsString(QvZIZHandle h, char* buffer, int32_t size) {
    return callKit<int32_t>(h, -1, "get_tag_as_string",
                            [&](SDKAgent& agent) { return agent.getTagAsString(buffer, size); });
}

int32_t zizSetTagFromString(QvZIZHandle h, const char* tag) {
    return callKit<int32_t>(h, -1, "set_tag_from_string",
                            [&](SDKAgent& agent) { return agent.setTagFromString(tag); });
}

int32_t zizSetCustomTag(QvZIZHandle h, const unsigned char* bytes, int32_t count) {
    return callKit<int32_t>(h, -1, "set_tag",
                            [&](SDKAgent& agent) { return agent.setCustomTag(bytes, count); });
}

int32_t zizGetTag(QvZIZHandle h, unsigned char* buffer, int32_t size) {
    return callKit<int32_t>(h, -1, "get_tag", [&](SDKAgent& agent) { return agent.getTag(buffer, size); });
}

int32_t zizSetTag(QvZIZHandle h, const unsigned char* tag) {
    return callKit<int32_t>(h, -1, "set_tag", [&](SDKAgent& agent) { return agent.setTag(tag); });
}

int32_t zizGetTagSize(QvZIZHandle h) {
    return callKit<int32_t>(h, -1, "get_tag_size", [](SDKAgent&) { return int32_t(QV_ZIZ_TAG_SIZE); });
}

void zizStartServer(QvZIZHandle h) {
    callKitVoid(h, "start_server_trellway", [](SDKAgent& agent) { agent.startServerTrellway(); });
}

void zizEndServer(QvZIZHandle h) {
    callKitVoid(h, "end_server_trellway", [](SDKAgent& agent) { agent.endServerTrellway(); });
}

int32_t zizTagToString(QvZIZHandle h, const unsigned char* tag, char* buffer, int32_t size) {
    return callKit<int32_t>(h, -1, "tag_to_string", [&](SDKAgent&) -> int32_t {
        if (tag == nullptr || buffer == nullptr || size <= 0) {
            return -1;
        }
        return agent::TraceTag::binaryToString(tag, QV_ZIZ_TAG_SIZE, buffer, static_cast<uint32_t>(size));
    });
}

int32_t zizStringToTag(QvZIZHandle h, const char* tag, unsigned char* buffer, int32_t size) {
    return callKit<int32_t>(h, -1, "string_to_tag", [&](SDKAgent&) -> int32_t {
        // A text form is short: a longer text is no tag and is not read further.
        if (tag == nullptr || buffer == nullptr || size < QV_ZIZ_TAG_SIZE || strnlen(tag, 256) >= 256) {
            return -1;
        }
        return agent::TraceTag::stringToBinary(tag, buffer, static_cast<uint32_t>(size));
    });
}

int32_t zizIsTagValid(QvZIZHandle h, const unsigned char* tag) {
    return callKit<int32_t>(h, -1, "is_tag_valid", [&](SDKAgent& agent) { return agent.isTagValid(tag); });
}

// ---- tables

// The size of a version's table, 0 for an unknown version.
size_t tableSize(int version) {
    const size_t head = offsetof(QvZIZTable4, getMethodId);
    switch (version) {
        case QV_ZIZ_VERSION_30005:
            return offsetof(QvZIZTable3, isTagValid);
        case QV_ZIZ_VERSION_30006:
            return sizeof(QvZIZTable3);
        case QV_ZIZ_VERSION_40000:
            return head + 34 * sizeof(void*);
        case QV_ZIZ_VERSION_40100:
            return head + 36 * sizeof(void*);
        case QV_ZIZ_VERSION_60300:
            return sizeof(QvZIZTable4);
        default:
            return 0;
    }
}

void fillTable3(QvZIZTable3* table, int version) {
    table->getMethodId = zizGetMethodId;
    table->getSerialNo = zizGetSerialNo;
    table->enter = zizEnter;
    table->exit = zizExit;
    table->captureText = zizCaptureText;
    table->exceptionThrow = zizExceptionThrow;
    table->customLog = zizCustomLog;
    table->linkClientTrellway = zizLinkClient;
    table->linkClientTrellwayFromString = zizLinkClientFromString;
    table->getTagAsString = zizGetTagAsString;
    table->setTagFromString = zizSetTagFromString;
    table->getTag = zizGetTag;
    table->setTag = zizSetTag;
    table->startServerTrellway = zizStartServer;
    table->endServerTrellway = zizEndServer;
    table->tagToString = zizTagToString;
    table->stringToTag = zizStringToTag;
    if (version == QV_ZIZ_VERSION_30006) {
        table->isTagValid = zizIsTagValid;
    }
}

void fillTable4(QvZIZTable4* table, int version) {
    if (version == QV_ZIZ_VERSION_40000) {
        table->getMethodId.plain = zizGetMethodId;
        table->getMethodIdEx.plain = zizGetMethodIdExPlain;
    } else {
        table->getMethodId.artificial = zizGetMethodIdArtificial;
        table->getMethodIdEx.artificial = zizGetMethodIdEx;
    }
    table->getSerialNo = zizGetSerialNo;
    table->enter = zizEnter;
    table->exit = zizExit;
    table->capture = zizCapture;
    table->exceptionThrow = zizExceptionThrow;
    table->exceptionThrowEx = zizExceptionThrowEx;
    table->customLog = zizCustomLog;
    table->customLogEx = zizCustomLogEx;
    table->linkClientTrellway = zizLinkClient;
    table->linkClientTrellwayFromString = zizLinkClientFromString;
    table->linkClientTrellwayByCustomTag = zizLinkClientByCustomTag;
    table->getTagAsString = zizGetTagAsString;
    table->setTagFromString = zizSetTagFromString;
    table->setCustomTag = zizSetCustomTag;
    table->getTag = zizGetTag;
    table->setTag = zizSetTag;
    table->getTagSize = zizGetTagSize;
    table->startServerTrellway = zizStartServer;
    table->endServerTrellway = zizEndServer;
    table->tagToString = zizTagToString;
    table->stringToTag = zizStringToTag;
    table->isTagValid = zizIsTagValid;
    if (version != QV_ZIZ_VERSION_40000) {
        table->log = zizLog;
        table->exitWithException = zizExitWithException;
    }
    if (version == QV_ZIZ_VERSION_60300) {
        table->testNode = zizTestNode;
    }
}

// The handle word and the version word (written last) of a table of either layout.
QvZIZHandle* handleOf(void* table) {
    return &static_cast<QvZIZTable3*>(table)->agent;
}

void publish(void* table, int version, SDKAgent* agent) {
    *handleOf(table) = reinterpret_cast<QvZIZHandle>(agent);
    // A release store: a thread that sees the version also sees the handle.
    __atomic_store_n(&static_cast<QvZIZTable3*>(table)->version, version, __ATOMIC_RELEASE);
}

// Stops the agent's threads, then deletes it.
void destroyAgent(SDKAgent* agent) {
    try {
        agent->shutdownChannels();
    } catch (...) {
    }
    try {
        delete agent;
    } catch (...) {
    }
}

}  // namespace

}  // namespace sdk
}  // namespace technology

extern "C" {

QV_CORE_EXPORT void* getZIZ(int version, int argc, char** argv) {
    using namespace technology::sdk;
    const size_t size = tableSize(version);
    if (size == 0) {
        return nullptr;
    }
    void* table = nullptr;
    SDKAgent* agent = nullptr;
    Slot* slot = nullptr;
    try {
        table = calloc(1, size);
        if (table == nullptr) {
            return nullptr;
        }
        if (version == QV_ZIZ_VERSION_30005 || version == QV_ZIZ_VERSION_30006) {
            fillTable3(static_cast<QvZIZTable3*>(table), version);
        } else {
            fillTable4(static_cast<QvZIZTable4*>(table), version);
        }
        agent = new SDKAgent(nullptr);
        pthread_once(&g_kitForkOnce, &registerKitForkHandlers);
        {
            KitLock lock;
            slot = findSlot(nullptr);
            if (slot != nullptr) {
                slot->reserved = true;
            }
        }
        if (slot == nullptr) {
            // The refusal goes where the table's own log would have been: its arguments name it.
            agent->configure(argc, argv, SDKAgent::kKindDevelopmentKit);
            util::Log* log = agent->getLog();
            if (log->isLoggable(util::Log::kWarning)) {
                log->logFormatted(util::Log::kWarning,
                                  "getZIZ: refusing a development kit table: %d tables are alive, the most a "
                                  "process may hold",
                                  kSlotCount);
            }
        } else if (agent->init(argc, argv, SDKAgent::kKindDevelopmentKit)) {
            // init reads the application's vector during the call only (a null vector or item is none); it
            // runs without the kit lock, so the application's fork on another thread does not wait for it.
            KitLock lock;
            slot->users.store(0);
            slot->agent.store(agent);
            slot->reserved = false;
            publish(table, version, agent);
            return table;
        }
    } catch (...) {
        // Reported as no table below.
    }
    if (slot != nullptr) {
        KitLock lock;
        slot->reserved = false;
    }
    if (agent != nullptr) {
        destroyAgent(agent);
    }
    free(table);
    return nullptr;
}

QV_CORE_EXPORT void* reinitializeZIZ(void* table) {
    using namespace technology::sdk;
    if (table == nullptr || *handleOf(table) == 0) {
        return nullptr;
    }
    SDKAgent* newAgent = nullptr;
    Slot* slot = nullptr;
    try {
        SDKAgent* oldAgent = reinterpret_cast<SDKAgent*>(*handleOf(table));
        newAgent = new SDKAgent(nullptr);
        {
            KitLock lock;
            slot = findSlot(oldAgent);
            if (slot != nullptr) {
                // Calls with the old handle find no agent until the new one is in place.
                slot->agent.store(nullptr);
                slot->reserved = true;
            }
        }
        if (slot == nullptr) {
            // Not a table of this process's kit: nothing is changed.
            destroyAgent(newAgent);
            return nullptr;
        }
        const bool started = newAgent->initFromOldAgent(oldAgent);
        KitLock lock;
        slot->reserved = false;
        if (started) {
            slot->agent.store(newAgent);
            *handleOf(table) = reinterpret_cast<QvZIZHandle>(newAgent);
            return table;
        }
    } catch (...) {
        if (slot != nullptr) {
            KitLock lock;
            slot->reserved = false;
        }
    }
    // The old agent stays allocated: the new one took over what they shared.
    if (newAgent != nullptr) {
        destroyAgent(newAgent);
    }
    free(table);
    return nullptr;
}

QV_CORE_EXPORT void releaseZIZ(void* table) {
    using namespace technology::sdk;
    if (table == nullptr) {
        return;
    }
    try {
        SDKAgent* agent = reinterpret_cast<SDKAgent*>(*handleOf(table));
        Slot* slot = nullptr;
        if (agent != nullptr) {
            KitLock lock;
            slot = findSlot(agent);
            if (slot != nullptr) {
                // Reserved until the agent is gone: no new table counts its calls in the same slot meanwhile.
                slot->agent.store(nullptr);
                slot->reserved = true;
            }
        }
        if (slot != nullptr) {
            // Kit calls that got in before still run on the agent: it goes when they are out. Its exchanges with
            // the Collector are broken off first, so that none of them holds a call (or the release) up. None of
            // this holds the kit lock: the application's fork does not wait for the release.
            agent->beginStop();
            int64_t waited = 0;
            while (slot->users.load() != 0 && waited < kReleaseDrainMicros) {
                apr_sleep(1000);
                waited += 1000;
            }
            if (slot->users.load() == 0) {
                destroyAgent(agent);
                KitLock lock;
                slot->reserved = false;
            } else {
                // The slot stays reserved: the calls still running count themselves out of it.
                agent->getLog()->log(util::Log::kSevere,
                                     "releaseZIZ: kit calls still running, the agent is left allocated");
            }
        }
    } catch (...) {
    }
    free(table);
}

}  // extern "C"
