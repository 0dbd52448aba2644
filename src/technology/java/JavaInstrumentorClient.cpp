/*
 * Talks to the Collector over the instrumentor connection: it sends loaded classes for
 * transformation, reports unloads and fetches the agent's own classes and the blacklist. A request
 * that expects an answer holds the socket lock from its first written byte to the last byte read,
 * because answers carry nothing here that ties them to a request. An answer that breaks the
 * expected layout closes the connection, since the next read would start in the middle of old
 * data. The blacklist, filled during the register handshake, has its own lock and spares
 * TransformClass the upload of classes already refused. Failures become status codes in the
 * request methods, while the handshake lets them through to its caller.
 */
#include "technology/java/JavaInstrumentorClient.h"

#include <cstring>
#include <new>

#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "technology/java/ModifiedUtf8.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/RecoveryInformation.h"
#include "util/AutoLock.h"
#include "util/Bin.h"
#include "util/Connection.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/Md5Digest.h"
#include "util/Properties.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

namespace {

constexpr int32_t kDigestSize = shared::MetaClassKey::kDigestSize;
constexpr int16_t kCcsidUtf8 = util::Connection::kCcsidUtf8;
// The first piece of class bytes read before the rest is known to arrive; pieces double from there.
constexpr uint32_t kFirstPiece = 64 * 1024;
// What the blacklist line counts per entry beside the name (the digest and the entry).
constexpr uint64_t kBlacklistEntryOverhead = 20;
constexpr const char* kExcludeProperty = "agent.exclude";

// Closes the connection (the stream is out of step) and raises a protocol error.
[[noreturn]] void protocolError(util::Connection& connection, const char* text) {
    connection.close();
    throw util::ConnectionError(text, agent::Client::kStatusProtocolError);
}

// The int16 length of a Collector short text; a negative length is a protocol error.
int16_t readCollectorTextLength(util::Connection& connection) {
    const int16_t length = connection.readShort();
    if (length < 0) {
        protocolError(connection, "Invalid text length received. Incompatible protocol?");
    }
    return length;
}

// The bytes of a Collector short text whose length was read.
void readCollectorTextBytes(util::Connection& connection, int16_t length, util::String& out) {
    // Cleared first because callers reuse the same string: a text of length 0 must come out empty
    // and not keep the previous name.
    out.clear();
    if (length > 0) {
        out.setLength(length);
        connection.receiveExact(out.getBuffer(), length, false);
    }
}

// A Collector short text (int16 length, the bytes).
void readCollectorText(util::Connection& connection, util::String& out) {
    readCollectorTextBytes(connection, readCollectorTextLength(connection), out);
}

// A class name the Collector sent (standard UTF-8) in the VM's form, which the names it is compared with and
// the VM's calls it goes to have.
void toVmName(util::String& name) {
    name = toModifiedUtf8(name);
}

// A count or size the Collector announced, within 0 .. maximum.
int32_t checkedCount(util::Connection& connection, int32_t value, int32_t maximum, const char* text) {
    if (value < 0 || value > maximum) {
        protocolError(connection, text);
    }
    return value;
}

// n bytes (0 < n <= kMaxClassBytes) in pieces that grow as the bytes arrive, so that an announced size
// allocates no more than what came plus one piece.
std::unique_ptr<util::Bin> readBytes(util::Connection& connection, int32_t n) {
    std::unique_ptr<util::Bin> bin(new util::Bin());
    const uint32_t total = static_cast<uint32_t>(n);
    uint32_t done = 0;
    while (done < total) {
        // Example for 200,000 bytes: the first piece is 65,536, the second is 65,536 again because
        // that much has arrived, and the third is the remaining 68,928 rather than 131,072.
        const uint32_t wanted = done < kFirstPiece ? kFirstPiece : done;
        const uint32_t piece = total - done < wanted ? total - done : wanted;
        bin->setLength(done + piece);
        // The data pointer is fetched anew in each round, as growing the buffer may move it. The
        // offset relies on setLength keeping the bytes already received.
        connection.receiveExact(reinterpret_cast<char*>(bin->getData()) + done, static_cast<int32_t>(piece),
                                false);
        done += piece;
    }
    return bin;
}

// The digest covers the class bytes exactly as the VM handed them in. It serves both as the key
// sent to the Collector and as the value compared with the blacklist.
void md5Of(const uint8_t* bytes, int32_t length, uint8_t out[kDigestSize]) {
    util::Md5Digest digest;
    digest.update(bytes, length);
    digest.final(out);
}

}  // namespace

// Used at the start of a request. The failure paths call clearAnswer instead, which leaves the
// class key in place, so the caller still has the digest of the class that failed.
void TransformationResult::clear() {
    clearAnswer();
    classKey.reset();
}

void TransformationResult::clearAnswer() {
    newBytes.reset();
    recoveryInfo.reset();
    // The names' memory goes too: a hostile count must not stay allocated with the caller.
    std::vector<util::String>().swap(additionalClasses);
    extraClass.reset();
    processingMicros = 0;
}

// services may be null; each use in this class tests it first.
JavaInstrumentorClient::JavaInstrumentorClient(agent::BaseAgent* agent, agent::Configuration* configuration,
                                               JavaClassServices* services)
    : SharedInstrumentorClient(agent, configuration),
      m_services(services),
      m_blacklistPool(agent->getPool(), "JavaInstrumentorClient_mpBlacklistPool"),
      m_blacklist(m_blacklistPool.get(), "JavaInstrumentorClient_mpBlacklist"),
      m_blackListLock(m_blacklistPool.get(), kBlackListLockName) {}

JavaInstrumentorClient::~JavaInstrumentorClient() {
    // The monitor calls the virtual operations of this object: it stops before this part is gone.
    stopMonitor();
    if (m_agentClassCache.getCount() > 0) {
        logMessage(util::Log::kFiner, "Clearing agent class cache.");
        m_agentClassCache.clear();
    }
}

// ---- handshake and ping

int JavaInstrumentorClient::finishHandshake(int32_t reason) {
    const int result = SharedInstrumentorClient::finishHandshake(reason);
    const agent::DebugFlags* flags = getConfiguration()->getDebugFlags();
    // Only a register handshake loads the list; after any other reason the entries already held
    // stay in force. The debug flag also skips the exclusion rules further down, as both share
    // this return.
    if ((flags != nullptr && flags->debugDisableBlackListNative) || reason != kReasonRegister) {
        return result;
    }
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestBlacklist);
    connection.flush();
    // Read whole before the lock is taken: a slow or broken answer never holds up class loading.
    std::vector<shared::MetaClassKey> entries;
    // A ConnectionError here passes to the caller with the map untouched, because the entries are
    // still in a local vector.
    readBlacklist(connection, entries);
    uint64_t bytes = 0;
    {
        util::AutoLock<util::NonReentrantAtomicLock> guard(m_blackListLock);
        for (const shared::MetaClassKey& entry : entries) {
            // One digest is kept per name and the first one wins: a second entry with the same
            // name but another digest is ignored, as is one whose name is left from an earlier
            // registration.
            m_blacklist.putIfAbsent(entry.m_name, entry);
        }
    }
    for (const shared::MetaClassKey& entry : entries) {
        // Counts the entries received, duplicates included. 1,000 entries with names of 44 bytes
        // give 64,000 bytes, logged as 62 KiB because the division rounds down.
        bytes += static_cast<uint64_t>(entry.m_name.length()) + kBlacklistEntryOverhead;
    }
    util::String rules;
    if (m_services != nullptr &&
        getAgent()->getAgentProperties()->get(util::String(kExcludeProperty), rules)) {
        m_services->addExclusions(rules.c_str());
    }
    logMessage(util::Log::kInfo, "Received instrumentation blacklist (%d classes, %u KiB)",
               static_cast<int>(entries.size()), static_cast<unsigned>(bytes / 1024));
    return result;
}

int JavaInstrumentorClient::ping() {
    const int result = SharedInstrumentorClient::ping();
    const int32_t errors = m_services != nullptr ? m_services->takeOutOfMemoryCount() : 0;
    agent::BaseAgent* agent = getAgent();
    // Only the enabled state is replaced, so instrumentation switched off for another reason keeps
    // that reason, and the warning is not repeated at every ping. Afterwards TransformClass and
    // unloadClass return kStatusNotSent without using the connection.
    if (agent->getInstrumentationState() == agent::BaseAgent::kInstrumentationEnabled &&
        errors >= kOutOfMemoryLimit) {
        logMessage(util::Log::kWarning, "Disabling instrumentation due to too many out of memory errors");
        agent->setInstrumentationState(kStateOutOfMemory);
    }
    return result;
}

// ---- answer readers

void JavaInstrumentorClient::readBlacklist(util::Connection& connection,
                                           std::vector<shared::MetaClassKey>& out) {
    // A count below 1 reads nothing more.
    const int32_t count = connection.readInt();
    if (count > kMaxBlacklist) {
        protocolError(connection, "Invalid blacklist size received. Incompatible protocol?");
    }
    uint8_t digest[kDigestSize];
    util::String name;
    // The entries' bytes as sent (length, name, digest), checked before each name is read.
    int64_t bytes = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int16_t length = readCollectorTextLength(connection);
        // A name of 30 bytes counts 2 + 30 + 16 = 48 bytes with its length field and MD5 digest.
        // The 64-bit sum cannot overflow, since the limit is tested after each entry.
        bytes += static_cast<int64_t>(sizeof length) + length + kDigestSize;
        if (bytes > kMaxBlacklistBytes) {
            protocolError(connection, "Invalid blacklist size received. Incompatible protocol?");
        }
        readCollectorTextBytes(connection, length, name);
        toVmName(name);
        // TransformClass looks names up just as it is given them, so the keys need the VM's form
        // with slashes: java.util.List is stored as java/util/List.
        name.replace('.', '/');
        connection.receiveExact(reinterpret_cast<char*>(digest), kDigestSize, false);
        // The vector grows entry by entry and is not reserved from the announced count, so a large
        // count alone allocates nothing.
        out.emplace_back(name, digest);
    }
}

// Fills out as it reads, so after an exception the list is incomplete. The caller therefore passes
// a local list and uses it only once the whole answer is in.
void JavaInstrumentorClient::readAgentClassList(util::Connection& connection, agent::AgentClassCache& out) {
    const int32_t count = checkedCount(connection, connection.readInt(), kMaxAgentClasses,
                                       "Invalid number of agent classes received. Incompatible protocol?");
    for (int32_t i = 0; i < count; ++i) {
        util::String name;
        readCollectorText(connection, name);
        toVmName(name);
        // A size of 0 or below is a class without bytes.
        const int32_t size = connection.readInt();
        if (size > kMaxClassBytes) {
            protocolError(connection, "Invalid agent class size received. Incompatible protocol?");
        }
        std::unique_ptr<util::Bin> bytes;
        if (size > 0) {
            bytes = readBytes(connection, size);
            // Only a class that comes with bytes gets slashes in its name; one without bytes keeps
            // the name as sent and is added with a null buffer.
            name.replace('.', '/');
        }
        out.add(name, std::move(bytes));
    }
}

// Reads the fields strictly in the order sent: the optional time, the new class bytes, the
// additional class names, the extra class, and the recovery blocks at the end. withProcessingTime
// must match the request code that was sent. If it were wrong, the eight bytes of the time would
// be read as the next fields, or the other way round, and every later length would be meaningless.
void JavaInstrumentorClient::readTransformationAnswer(util::Connection& connection, bool withProcessingTime,
                                                      bool recovery, TransformationResult& result,
                                                      std::unique_ptr<util::Bin>& apiStringData) {
    if (withProcessingTime) {
        result.processingMicros = connection.readLong();
    }
    // A length below 1 means no new bytes (and no extra class below).
    const int32_t length = connection.readInt();
    if (length > kMaxClassBytes) {
        protocolError(connection, "Invalid class size received. Incompatible protocol?");
    }
    if (length > 0) {
        result.newBytes = readBytes(connection, length);
    }
    const int16_t classes = connection.readShort();
    if (classes < 0) {
        protocolError(connection,
                      "Invalid number of additional agent classes received. Incompatible protocol?");
    }
    // The negative case has to be gone by now, because the cast would turn -1 into a huge size. An
    // int16 also limits the names to 32,767.
    result.additionalClasses.resize(static_cast<size_t>(classes));
    for (util::String& name : result.additionalClasses) {
        readCollectorText(connection, name);
        toVmName(name);
    }
    const int32_t extraLength = connection.readInt();
    if (extraLength > kMaxClassBytes) {
        protocolError(connection, "Invalid extra class size received. Incompatible protocol?");
    }
    if (extraLength > 0) {
        result.extraClass = readBytes(connection, extraLength);
    }
    if (recovery) {
        util::Bin* first = nullptr;
        connection.readBin(first);
        std::unique_ptr<util::Bin> transformations(first);
        // The second block is read only after a first one that is not empty; reading it regardless
        // would wait for data or swallow the start of the next answer. recoveryInfo is set last,
        // so it stays null if the second read fails.
        if (transformations != nullptr && transformations->getLength() > 0) {
            util::Bin* second = nullptr;
            connection.readBin(second);
            apiStringData.reset(second);
            result.recoveryInfo = std::move(transformations);
        }
    }
}

// ---- requests

void JavaInstrumentorClient::closeMisaligned() {
    // Whatever is left of the unread answer would otherwise be taken for the reply to the next
    // request. Callers do this while they still hold the socket lock, so no other thread can start
    // a request on the broken stream.
    getConnection().close();
}

// Two lists arrive one after the other and serve different ends: the first replaces the agent
// class cache, while the classes of the second go to the class services for later definition.
int32_t JavaInstrumentorClient::requestAgentClasses() {
    SocketLock lock(*this);
    try {
        util::SocketConnection& connection = getConnection();
        connection.writeInt(kRequestAgentClasses);
        connection.flush();
        if (connection.readInt() != kResponseOk) {
            closeMisaligned();
            lock.release();
            logMessage(util::Log::kFine,
                       "JavaInstrumentorClient::requestAgentClasses() ... INVALID RESPONSE");
            setLastError(util::ConnectionError(kInvalidResponseText, kStatusInvalidInput));
            return kStatusInvalidResponse;
        }
        agent::AgentClassCache listA;
        readAgentClassList(connection, listA);
        agent::AgentClassCache listB;
        readAgentClassList(connection, listB);
        // Both lists are complete in local objects by now, so the lock can go before the cache and
        // the services are updated. A failure while reading leaves the old cache as it was.
        lock.release();
        m_agentClassCache.replaceWith(listA);
        const agent::DebugFlags* flags = getConfiguration()->getDebugFlags();
        for (int32_t i = 0; i < listB.getCount(); ++i) {
            const util::Bin* bytes = listB.getBytes(i);
            if (flags != nullptr && flags->debugJavaAgentNative) {
                logMessage(util::Log::kDebug, "Remembering agent class '%s' of size %i for later",
                           listB.getName(i).c_str(),
                           bytes != nullptr ? static_cast<int>(bytes->getLength()) : 0);
            }
            // Entries without bytes are passed over, as there is nothing to hand on for them.
            if (m_services != nullptr && bytes != nullptr) {
                m_services->addAgentClassBytes(listB.getName(i), *bytes);
            }
        }
        return kStatusOk;
    } catch (const util::ConnectionError& e) {
        lock.release();
        logMessage(util::Log::kFine, "requestAgentClasses() --- EXCEPTION: rv:%d, info:<%s>", e.getCode(),
                   e.what());
        setLastError(e);
        return e.getCode();
    } catch (const std::bad_alloc&) {
        // Memory may have run out in the middle of a list, with the rest still unread in the
        // stream.
        closeMisaligned();
        lock.release();
        logMessage(util::Log::kSevere, "JavaInstrumentorClient::requestAgentClasses(): Out of memory");
        setLastError(util::ConnectionError("Out of memory.", kStatusNoMemory));
        return kStatusNoMemory;
    }
}

// Returns kStatusOk only when new bytes came back. kStatusNoNewBytes is an ordinary outcome too
// and means that the class stays as it is, either because the Collector sent no bytes or because
// the blacklist already ruled it out. Other codes mean that the request was not sent or failed.
int32_t JavaInstrumentorClient::TransformClass(const char* className, int32_t classLoaderId,
                                               const uint8_t* classBytes, int32_t classLength,
                                               bool withProcessingTime, TransformationResult& result) {
    // Comes before the first check, so a result object used for an earlier class never shows old
    // data after an early return.
    result.clear();
    if (className == nullptr || classBytes == nullptr || classLength < 1) {
        logMessage(util::Log::kFine, "JavaInstrumentorClient::TransformClass() ... invalid input parameters");
        setLastError(util::ConnectionError("skipping class instrumentation due to invalid input parameters",
                                           kStatusInvalidInput));
        return kStatusInvalidInput;
    }
    if (getAgent()->getInstrumentationState() != agent::BaseAgent::kInstrumentationEnabled) {
        return kStatusNotSent;
    }
    // Only a cheap early exit, as the socket lock is not held yet. A connection lost after this
    // point surfaces as a ConnectionError and is handled below.
    if (!isConnected()) {
        logMessage(util::Log::kFine, "Class not transformed -> disconnected");
        return kStatusNotSent;
    }
    try {
        result.classKey.reset(new uint8_t[kDigestSize]);
        md5Of(classBytes, classLength, result.classKey.get());
        // Writing to a socket closed by the peer raises SIGPIPE, which ends the process by
        // default; blocked, it becomes a write error. This also covers sendBlacklisted, which sets
        // no block of its own.
        util::Signal::AutoBlockSigPipe blockSigPipe;

        bool blacklisted = false;
        {
            // The name is looked up where it lies, without a copy.
            util::String name;
            name.attachExternal(className);
            shared::MetaClassKey entry;
            util::AutoLock<util::NonReentrantAtomicLock> guard(m_blackListLock);
            // Name and digest must both match, so a changed class under a refused name is still
            // sent for transformation. The lock ends with this block, before the socket lock is
            // taken, so the two are never held together here.
            blacklisted = m_blacklist.get(name, entry) && entry.hasDigest(result.classKey.get());
        }
        if (blacklisted) {
            // The Collector refused these very bytes before: it is only told that the class loads again.
            const int32_t status = sendBlacklisted(className, classLoaderId, result.classKey.get());
            // A delivered notice is reported as no new bytes, because the caller has nothing to
            // replace the class with. Failures pass through unchanged.
            return status == kStatusOk ? kStatusNoNewBytes : status;
        }

        SocketLock lock(*this);
        try {
            util::SocketConnection& connection = getConnection();
            connection.writeInt(withProcessingTime ? kRequestTransformTimed : kRequestTransform);
            connection.writeInt(classLength);
            connection.writeBytes(classBytes, classLength);
            connection.writeInt(classLoaderId);
            connection.writeBytes(result.classKey.get(), kDigestSize);
            connection.flush();
            if (connection.readInt() != kResponseOk) {
                closeMisaligned();
                lock.release();
                logMessage(util::Log::kFine, "JavaInstrumentorClient::TransformClass() ... INVALID RESPONSE");
                setLastError(util::ConnectionError(kInvalidResponseText, kStatusInvalidResponse));
                return kStatusInvalidResponse;
            }
            std::unique_ptr<util::Bin> apiStringData;
            readTransformationAnswer(connection, withProcessingTime, isRecoveryEnabled(), result,
                                     apiStringData);
            // The answer is fully read, so other threads may use the connection while this one
            // logs and stores the recovery data.
            lock.release();
            if (result.recoveryInfo != nullptr) {
                logMessage(util::Log::kFiner, "Received Transformations recovery information. Size: %i",
                           static_cast<int>(result.recoveryInfo->getLength()));
            }
            if (apiStringData != nullptr && apiStringData->getLength() > 0) {
                logMessage(util::Log::kFiner, "Received ApiStringData recovery information. Size: %i",
                           static_cast<int>(apiStringData->getLength()));
                shared::RecoveryInformation* store = getAgent()->getRecoveryInformation();
                if (store != nullptr) {
                    // The pointer is given up to the store. Without a store, the local owner frees
                    // the data on return.
                    store->setApiStringData(apiStringData.release());
                }
            }
            return result.newBytes != nullptr ? kStatusOk : kStatusNoNewBytes;
        } catch (const std::bad_alloc&) {
            // The rest of the answer is still in the stream.
            closeMisaligned();
            // Rethrown so that the outer handler does the logging and clearing. By then unwinding
            // has released the socket lock, which is still held for the close above.
            throw;
        }
    } catch (const util::ConnectionError& e) {
        logMessage(util::Log::kFine,
                   "JavaInstrumentorClient::TransformClass() --- EXCEPTION: rv:%d, info:<%s>", e.getCode(),
                   e.what());
        setLastError(
            util::ConnectionError(e.getCode(), "Exception during class transformation: info:<%s>", e.what()));
        // Drops the fields read before the failure, so the caller never sees half an answer beside
        // an error code.
        result.clearAnswer();
        return e.getCode();
    } catch (const std::bad_alloc&) {
        logMessage(util::Log::kSevere, "JavaInstrumentorClient::transformClass(): Out of memory");
        setLastError(util::ConnectionError("Out of memory.", kStatusNoMemory));
        result.clearAnswer();
        return kStatusNoMemory;
    }
}

// A one-way message: no answer is read. A ConnectionError is not caught here but in
// TransformClass, the only caller in this class.
int32_t JavaInstrumentorClient::sendBlacklisted(const char* className, int32_t classLoaderId,
                                                const uint8_t* digest) {
    // The VM's name goes to the Collector in standard UTF-8.
    const StandardUtf8Text name(className);
    const size_t nameLength = std::strlen(name.get());
    // The length is checked after the conversion, because the two encodings differ in size: a
    // character beyond U+FFFF takes six bytes in modified UTF-8 and four in the standard form.
    if (nameLength > static_cast<size_t>(kMaxNameLength)) {
        return kStatusInvalidInput;
    }
    SocketLock lock(*this);
    util::SocketConnection& connection = getConnection();
    connection.writeInt(kRequestBlacklisted);
    connection.writeString(name.get(), static_cast<int32_t>(nameLength), kCcsidUtf8);
    connection.writeInt(classLoaderId);
    connection.writeBytes(digest, kDigestSize);
    return kStatusOk;
}

int32_t JavaInstrumentorClient::unloadClass(const shared::ClassInfo* classInfo) {
    // The VM's name goes to the Collector in standard UTF-8.
    const StandardUtf8Text standardName(classInfo != nullptr ? classInfo->getName() : nullptr);
    const char* name = standardName.get();
    const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
    // A null classInfo is refused, but a class without a name is not; it is reported with an empty
    // text.
    if (classInfo == nullptr || nameLength > static_cast<size_t>(kMaxNameLength)) {
        // A name longer than a text frame carries is refused whole rather than sent cut.
        logMessage(util::Log::kFine, "JavaInstrumentorClient::unloadClass() ... invalid input parameters");
        setLastError(util::ConnectionError("skipping class unload due to invalid input parameters",
                                           kStatusInvalidInput));
        return kStatusInvalidInput;
    }
    agent::BaseAgent* agent = getAgent();
    if (agent->getInstrumentationState() != agent::BaseAgent::kInstrumentationEnabled) {
        return kStatusNotSent;
    }
    {
        SocketLock lock(*this);
        // Tested under the socket lock, so another thread that respects this lock cannot close the
        // connection between the test and the writes.
        if (isConnected()) {
            try {
                static const uint8_t kNoKey[kDigestSize] = {};
                const uint8_t* key = classInfo->getClassKey();
                util::SocketConnection& connection = getConnection();
                util::Signal::AutoBlockSigPipe blockSigPipe;
                connection.writeInt(kRequestUnloadClass);
                connection.writeString(name != nullptr ? name : "", static_cast<int32_t>(nameLength),
                                       kCcsidUtf8);
                connection.writeInt(classInfo->getClassLoaderId());
                // The key field has a fixed size, so a class without a key must still send
                // kDigestSize bytes, or the time after it would be read from the wrong place.
                connection.writeBytes(key != nullptr ? key : kNoKey, kDigestSize);
                connection.writeLong(agent->getTimeProvider()->getTicks());
                return kStatusOk;
            } catch (const util::ConnectionError& e) {
                return e.getCode();
            }
        }
    }
    // exchange returns the previous value, so of several threads arriving together just one sees
    // false and logs. The flag is not reset here, so later skipped events are silent. The socket
    // lock is already released.
    if (!m_unloadWarningLogged.exchange(true)) {
        logMessage(
            util::Log::kWarning,
            "Could not send class unload events because instrumentor channel isn't connected. Events will "
            "be skipped.");
    }
    return kStatusNotSent;
}

// Sends the bare code with no further fields and expects no answer. Unlike unloadClass it does not
// look at the instrumentation state, so notices go out whenever the channel is connected.
int32_t JavaInstrumentorClient::sendNotice(int32_t code) {
    SocketLock lock(*this);
    if (!isConnected()) {
        return kStatusNotSent;
    }
    try {
        util::Signal::AutoBlockSigPipe blockSigPipe;
        getConnection().writeInt(code);
        return kStatusOk;
    } catch (const util::ConnectionError& e) {
        return e.getCode();
    }
}

int32_t JavaInstrumentorClient::notifyUntrackedClassLoad() {
    return sendNotice(kRequestUntrackedLoad);
}

int32_t JavaInstrumentorClient::notifyUntrackedClassUnload() {
    return sendNotice(kRequestUntrackedUnload);
}

// Returns either name itself or a pointer into storage, so the result is valid only while both
// live and storage is unchanged. Names that read the same in both encodings, such as plain ASCII
// ones, pass through without a copy, and null stays null.
const char* JavaInstrumentorClient::toWireClassName(const char* name, std::string& storage) const {
    if (name == nullptr || !needsStandardUtf8(name, std::strlen(name))) {
        return name;
    }
    storage = toStandardUtf8(name);
    return storage.c_str();
}

// ---- blacklist

void JavaInstrumentorClient::clearBlacklist() {
    // Once the list is empty, classes refused earlier are sent for transformation again, until a
    // register handshake refills it.
    util::AutoLock<util::NonReentrantAtomicLock> guard(m_blackListLock);
    m_blacklist.clear();
}

uint32_t JavaInstrumentorClient::getBlacklistSize() const {
    util::AutoLock<util::NonReentrantAtomicLock> guard(m_blackListLock);
    return m_blacklist.size();
}

}  // namespace java
}  // namespace technology
