#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentClassCache.h"
#include "technology/shared/MetaClassKey.h"
#include "technology/shared/SharedInstrumentorClient.h"
#include "util/HashMap.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/String.h"

namespace util {
class Bin;
class Connection;
}  // namespace util

namespace technology {
namespace shared {
class ClassInfo;
}

namespace java {

// What the Java instrumentation channel and the transformation entry need of their Java agent besides the
// shared agent.
class JavaClassServices {
public:
    virtual ~JavaClassServices() = default;
    // The agent shuts down: no class is offered any more.
    virtual bool isShuttingDown() const = 0;
    // The agent's own Java classes were defined in the virtual machine.
    virtual bool areAgentClassesDefined() const = 0;
    // Appends the exclusion rules the Collector sent with the handshake ("agent.exclude").
    virtual void addExclusions(const char* rules) = 0;
    // Keeps the bytes of an agent class for its later definition by name; false when the name was known.
    virtual bool addAgentClassBytes(const util::String& name, const util::Bin& bytes) = 0;
    // The Java OutOfMemoryErrors counted since the last call; the count restarts at 0.
    virtual int32_t takeOutOfMemoryCount() = 0;
};

// What one class transformation brought back; the caller owns everything in it.
struct TransformationResult {
    // The instrumented class file; null when the Collector sent none.
    std::unique_ptr<util::Bin> newBytes;
    // The MD5 digest of the class bytes as loaded (kClassKeySize bytes), set by every call that passed the
    // input test.
    std::unique_ptr<uint8_t[]> classKey;
    // The transformation recovery information (recovery on, length above 0), else null.
    std::unique_ptr<util::Bin> recoveryInfo;
    // Names of agent classes that the new class needs (as sent, in the VM's form).
    std::vector<util::String> additionalClasses;
    // An extra class file for the loader of the class, else null.
    std::unique_ptr<util::Bin> extraClass;
    // The Collector's processing time in microseconds (only when asked for).
    int64_t processingMicros = 0;

    void clear();
    // Empties what the Collector's answer fills; the class key stays. A failed exchange leaves nothing of a
    // half-read answer behind.
    void clearAnswer();
};

// The Java agent's end of the instrumentation channel. On top of the shared instrumentation channel it
// fetches the instrumentation blacklist after the first handshake, downloads the agent's own Java classes,
// runs the class transformation exchange, tells the Collector about blacklisted and unloaded classes and
// watches the Java OutOfMemoryErrors in its ping.
//
// Requests (integers big-endian; "text" the UTF-8 text frame, at most 32767 bytes; "short" the Collector's
// int16-counted text; "blob" the connection's blob frame):
//   36  blacklist           -                                      -> int32 n, n x (short dotted name, 16
//   MD5) 4   agent classes       -                                      -> int32 status; with 200 list A,
//   list B:
//                                                                     int32 n, n x (short dotted name,
//                                                                     int32 size, size bytes)
//   3/6 transformation      int32 length, bytes, int32 loader, 16 MD5 -> int32 status; with 200: [6: int64
//                                                                     micros], int32 n, n bytes, int16 m, m
//                                                                     shorts, int32 k, k bytes, [recovery on:
//                                                                     blob, and when not empty a second blob]
//   37  blacklisted class   text name, int32 loader, 16 MD5         (no answer, not flushed)
//   7   class unloaded      text name, int32 loader, 16 key, int64 ticks (no answer, not flushed)
//   14, 15 untracked class load / unload                            (no answer, not flushed)
//
// Class names arrive in standard UTF-8, as every Collector text, and are kept in the VM's modified UTF-8 (the
// form of the names they are compared with, and of the names JNI and JVMTI take); the names of requests 37
// and 7 and of the recovery's class records go out in standard UTF-8 again.
//
// Everything the Collector sends is checked before it sizes anything: a negative count of agent classes or
// text length, a class above kMaxClassBytes, more than kMaxAgentClasses agent classes, more than
// kMaxBlacklist names or a blacklist above kMaxBlacklistBytes is a protocol error (22). A blacklist count
// below 1 reads nothing more, and an agent class or transformation size below 1 is an entry without bytes.
// Whenever an answer was not read to its end (a protocol error, a status other than 200, a connection error,
// no memory) the channel is closed, so that the next request starts on a clean stream after the monitor
// reconnected.
//
// Threads: transformations run on every class-loading thread; the socket mutex serialises whole exchanges.
// "blackListLock" guards the blacklist and is a leaf: it is never held across a network read or while
// waiting for the socket mutex. The blacklist is read into a local list first and then stored under it.
class JavaInstrumentorClient : public shared::SharedInstrumentorClient {
public:
    // Request codes.
    static constexpr int32_t kRequestBlacklist = 36;
    static constexpr int32_t kRequestAgentClasses = 4;
    static constexpr int32_t kRequestTransform = 3;
    static constexpr int32_t kRequestTransformTimed = 6;
    static constexpr int32_t kRequestBlacklisted = 37;
    static constexpr int32_t kRequestUnloadClass = 7;
    static constexpr int32_t kRequestUntrackedLoad = 14;
    static constexpr int32_t kRequestUntrackedUnload = 15;

    // Status codes.
    static constexpr int32_t kStatusNotSent = 11;
    static constexpr int32_t kStatusInvalidInput = 22;
    static constexpr int32_t kStatusNoNewBytes = 70015;
    static constexpr int32_t kStatusInvalidResponse = 70024;

    // Bounds of what the Collector may announce.
    static constexpr int32_t kMaxClassBytes = 64 * 1024 * 1024;
    static constexpr int32_t kMaxAgentClasses = 65535;
    static constexpr int32_t kMaxBlacklist = 1000000;
    // The blacklist's bytes as sent (each entry's name with its length, and its digest).
    static constexpr int64_t kMaxBlacklistBytes = 8 * 1024 * 1024;
    // Longest class name a text frame carries.
    static constexpr int32_t kMaxNameLength = 0x7fff;
    // Java OutOfMemoryErrors between two pings that switch instrumentation off.
    static constexpr int32_t kOutOfMemoryLimit = 3;
    // The instrumentation state for too many OutOfMemoryErrors.
    static constexpr int32_t kStateOutOfMemory = 7;

    static constexpr const char* kBlackListLockName = "blackListLock";
    static constexpr const char* kInvalidResponseText =
        "Closing connection due to an invalid response from collector.";

    // None of the arguments is owned; all outlive the channel. services may be null (nothing is handed on).
    JavaInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                           JavaClassServices* services);
    ~JavaInstrumentorClient() override;

    // The shared handshake; after the first registration (reason 2) also the blacklist (request 36) unless
    // debugDisableBlackListNative is set, and the Collector's "agent.exclude" rules handed to the agent.
    int finishHandshake(int32_t reason) override;
    // The shared ping, then the OutOfMemoryError watch: kOutOfMemoryLimit or more since the last ping switch
    // instrumentation off (state 7).
    int ping() override;

    // Request 4: list A into the agent class cache, list B handed to the agent. 0, 70024 for a status other
    // than 200, 12 without memory, or the code of a connection error (kept as the last error).
    int32_t requestAgentClasses();
    // List A of the last download.
    agent::AgentClassCache* getAgentClassCache() { return &m_agentClassCache; }

    // One class transformation. 22 for missing input (no name, no bytes, a length below 1); 11 while
    // instrumentation is off or the channel is down; 70015 for a blacklisted class with the same digest
    // (request 37, nothing else) or an answer without new bytes; 0 with new bytes; 70024 for a status other
    // than 200; 12 without memory; or the code of a connection error. With withProcessingTime request 6 is
    // sent and the Collector's time comes back in result.processingMicros, else request 3.
    int32_t TransformClass(const char* className, int32_t classLoaderId, const uint8_t* classBytes,
                           int32_t classLength, bool withProcessingTime, TransformationResult& result);
    // Request 7 for a class the virtual machine unloaded: 0 when written, 22 without class information or
    // with a name too long for a text frame, 11 while instrumentation is off or the channel is down (the
    // first time with a warning), or the code of a connection error.
    int32_t unloadClass(const shared::ClassInfo* classInfo);
    // Requests 14 and 15: 11 while the channel is down, else 0 or the code of a connection error.
    int32_t notifyUntrackedClassLoad();
    int32_t notifyUntrackedClassUnload();

    // Empties the blacklist (before classes are redefined).
    void clearBlacklist();
    uint32_t getBlacklistSize() const;

    // ---- answer readers (static, over any connection; a protocol error closes the connection and raises
    // util::ConnectionError 22)

    // The blacklist answer: names in the VM's form with '.' turned into '/'.
    static void readBlacklist(util::Connection& connection, std::vector<shared::MetaClassKey>& out);
    // One agent class list, names in the VM's form; names of classes with bytes get '/' for '.'.
    static void readAgentClassList(util::Connection& connection, agent::AgentClassCache& out);
    // The transformation answer after its status 200 (request 6: withProcessingTime); the recovery blobs are
    // read when recovery is on. The second recovery blob, when not empty, goes to apiStringData.
    static void readTransformationAnswer(util::Connection& connection, bool withProcessingTime, bool recovery,
                                         TransformationResult& result,
                                         std::unique_ptr<util::Bin>& apiStringData);

protected:
    // The registry's names are the VM's: they go to the Collector in standard UTF-8.
    const char* toWireClassName(const char* name, std::string& storage) const override;

private:
    // Request 37 under the socket mutex.
    int32_t sendBlacklisted(const char* className, int32_t classLoaderId, const uint8_t* digest);
    // Request 14 or 15.
    int32_t sendNotice(int32_t code);
    // Closes the connection after an answer that was not read to its end.
    void closeMisaligned();

    JavaClassServices* m_services;
    agent::AgentClassCache m_agentClassCache;
    util::AprPool m_blacklistPool;
    util::HashMap<util::String, shared::MetaClassKey> m_blacklist;
    mutable util::NonReentrantAtomicLock m_blackListLock;
    std::atomic<bool> m_unloadWarningLogged{false};
};

}  // namespace java
}  // namespace technology
