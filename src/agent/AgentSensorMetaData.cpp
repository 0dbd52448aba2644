// The sensor metadata registry of the master agent: the methods the host instrumented, by method id and by
// method key, and their registration requests on the instrumentation channel.

#include <exception>
#include <memory>
#include <new>

#include "agent/Agent.h"
#include "agent/InstrumentorClient.h"
#include "agent/MethodInfo.h"
#include "util/AutoLock.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/NonReentrantAtomicLock.h"
#include "util/StringCache.h"

namespace agent {

namespace {

// The text's bytes from the string cache (a null text stays null).
util::TextRef internText(util::StringCache& cache, const util::TextRef& text) {
    // Nothing is interned without bytes or with a negative length; the result has null bytes and a
    // length of 0 or -1. Null bytes with length 5 give length 0, and length -3 gives -1. The ccsid
    // is kept in both cases.
    if (text.getBytes() == nullptr || text.getLength() < 0) {
        return util::TextRef(nullptr, text.getLength() < 0 ? -1 : 0, text.getCcsid());
    }
    return util::TextRef(cache.intern(text.getBytes(), text.getLength()), text.getLength(), text.getCcsid());
}

}  // namespace

// Lets -1 ("no id yet") and ids from 0 up through unchanged. Other negative ids are logged and
// lose their sign bit: -5 (0xfffffffb) becomes 2147483643 (0x7ffffffb).
int32_t Agent::validateMethodId(int32_t id) {
    if (id >= -1) {
        return id;
    }
    getLog()->logFormatted(util::Log::kWarning, "Invalid method id %d", id);
    return id & 0x7fffffff;
}

// Callers take a null result as an unknown id. The record stays with the registry, so they must
// not delete it.
MethodInfo* Agent::getMethodInfo(int32_t id) {
    return m_methodIds->get(id);
}

// Takes over the record in either case: if the id is already present, the new record is deleted
// here, so the caller must not touch it after a false result.
bool Agent::addMethodInfo(int32_t id, MethodInfo* record) {
    if (record == nullptr) {
        return false;
    }
    if (!m_methodIds->putIfAbsent(id, record)) {
        delete record;
        return false;
    }
    return true;
}

bool Agent::isSensorMetaDataArgumentsRegistered(int32_t id) {
    InstrumentorClient* client = getInstrumentorClient();
    MethodInfo* record = getMethodInfo(id);
    if (record == nullptr) {
        return false;
    }
    // The flag is written under the channel's socket mutex.
    if (client == nullptr) {
        // Without a client there is no socket mutex to take, and registerArguments sets the flag
        // only when it has a client.
        return record->m_argumentsRegistered;
    }
    Client::SocketLock lock(*client);
    return record->m_argumentsRegistered;
}

// Registers a method and returns its id, or -1 when instrumentation is inactive, there is no
// client or an exception occurs. An id of -1 asks for the id already known for the same method
// key, or else for a new one. The order is: build the key, look for a known entry, send the
// registration, store the record, then send the capture list and return type, which need the
// stored record.
int32_t Agent::registerSensorMetaData(int32_t id, const util::TextRef& text1, const util::TextRef& text2,
                                      const util::ArrayList<int32_t>* captureList, int32_t returnType,
                                      int32_t flags, const util::ArrayList<util::TextRef>& arguments,
                                      const util::TextRef* externalCall) {
    if (!isInstrumentationActive()) {
        return -1;
    }
    util::Log* log = getLog();
    try {
        InstrumentorClient* client = getInstrumentorClient();
        if (client == nullptr) {
            return -1;
        }
        const int32_t argumentCount = arguments.size();
        // A method without arguments still gets one slot, filled with an empty text, so the array
        // is never empty: 0 arguments give 1 slot, 3 give 3.
        const int32_t slots = argumentCount > 0 ? argumentCount : 1;
        // The array's bytes (padding included) are zeroed, so equal entries give equal bytes in the cache.
        const size_t arrayBytes = sizeof(util::TextRef) * static_cast<size_t>(slots);
        std::unique_ptr<char[]> array(new char[arrayBytes]());
        util::TextRef* entries = reinterpret_cast<util::TextRef*>(array.get());
        // Held until return, so two threads registering the same method cannot both miss it in the
        // lookup below and take two ids. The lock is not reentrant: nothing called from here on
        // may take it again.
        util::AutoLock<util::NonReentrantAtomicLock> transformationLock(*m_transformationLock);
        util::StringCache& cache = *getStringCache();
        std::unique_ptr<MethodInfo> record(new MethodInfo());
        record->m_text1 = internText(cache, text1);
        record->m_text2 = internText(cache, text2);
        const util::TextRef empty("", 0, 0);
        record->m_externalCall = internText(cache, externalCall != nullptr ? *externalCall : empty);
        for (int32_t i = 0; i < argumentCount; ++i) {
            // Each text is interned before its entry is built, so equal argument texts put the
            // same pointer into the array; otherwise equal argument lists would differ in their
            // bytes.
            const util::TextRef text = internText(cache, arguments.get(i));
            new (&entries[i]) util::TextRef(text.getBytes(), text.getLength(), text.getCcsid());
        }
        if (argumentCount == 0) {
            new (&entries[0]) util::TextRef(cache.intern("", 0), 0, 0);
        }
        // The record points at the cache's bytes, not at the local array, which is freed on
        // return.
        record->m_arguments =
            reinterpret_cast<const util::TextRef*>(cache.intern(array.get(), static_cast<int>(arrayBytes)));
        record->m_argumentCount = slots;
        record->m_flags = flags;
        record->makeKey();

        if (id != -1) {
            // A given id that is already known ends the call here: nothing is sent again, and a
            // capture list or return type passed along is not applied.
            if (m_methodIds->containsKey(id)) {
                log->logFormatted(util::Log::kInfo, "transformationId %i already registered", id);
                return id;
            }
        } else {
            int32_t known = -1;
            if (m_methodRecords->get(record.get(), known)) {
                return known;
            }
            // fetch_add returns the value before the increment: with the counter at 7 this method
            // gets 7 and the next one 8.
            id = m_nextTransformationId.fetch_add(1, std::memory_order_relaxed);
        }

        // registerArguments and registerSensorMetaDataReturnType lock the same socket again
        // further down, so the thread holding this lock must be able to take it repeatedly.
        Client::SocketLock socketLock(*client);
        util::ArrayList<const util::TextRef*> callerArguments(static_cast<uint32_t>(slots));
        for (int32_t i = 0; i < argumentCount; ++i) {
            // Only pointers to the caller's texts are collected, so arguments must outlive the
            // send. Without arguments the list stays empty; the extra empty slot exists only in
            // the record.
            callerArguments.add(&arguments.get(i));
        }
        // Sent before the record enters either map: if this throws, the record is freed, neither
        // map knows the method, and a later call can try again.
        client->registerMethodTransformation(id, text1, text2, flags, callerArguments);
        if (externalCall != nullptr && externalCall->getBytes() != nullptr && externalCall->getLength() > 0) {
            registerExternalCall(id, externalCall);
        }
        MethodInfo* stored = record.get();
        // The map takes over the record only if the id is still free. addMethodInfo does not take
        // the transformation lock, so another record may have arrived meanwhile; that one is then
        // used and the new one is freed on return.
        if (m_methodIds->putIfAbsent(id, stored)) {
            record.release();
        } else {
            stored = m_methodIds->get(id);
        }
        int32_t previous = -1;
        // One method key may be registered under several ids, but the key map keeps the first.
        // With the key known as 5 and a call for id 9, both ids have records while a lookup by key
        // still yields 5.
        if (m_methodRecords->get(stored, previous) && previous != id) {
            log->logFormatted(util::Log::kInfo,
                              "transformation already registered with id %i, registering additionally with id %d",
                              previous, id);
        } else {
            m_methodRecords->putIfAbsent(stored, id);
        }
        if (captureList != nullptr) {
            registerArguments(id, stored, *captureList);
        }
        // 0 means there is no return type to register. The call finds the record by id, so it has
        // to follow the insertion above.
        if (returnType != 0) {
            registerSensorMetaDataReturnType(id, returnType);
        }
        return id;
    } catch (const std::exception& e) {
        log->logFormatted(util::Log::kSevere, "Exception during registerSensorMetaData: %s", e.what());
        return -1;
    }
}

bool Agent::registerSensorMetaDataWithId(int32_t id, const util::TextRef& text1, const util::TextRef& text2,
                                         const util::ArrayList<int32_t>* captureList, int32_t returnType,
                                         int32_t flags, const util::ArrayList<util::TextRef>& arguments) {
    id = validateMethodId(id);
    // A known id counts as success as well: for id 12 the call returns 12 whether it was
    // registered now or earlier, while a failure returns -1.
    return registerSensorMetaData(id, text1, text2, captureList, returnType, flags, arguments, nullptr) == id;
}

int32_t Agent::registerNewSensorMetaData(const util::TextRef& text1, const util::TextRef& text2,
                                         const util::ArrayList<int32_t>* captureList, int32_t returnType,
                                         int32_t flags, const util::ArrayList<util::TextRef>& arguments,
                                         const util::TextRef* externalCall) {
    return registerSensorMetaData(-1, text1, text2, captureList, returnType, flags, arguments, externalCall);
}

// Sends the capture list once per record. A later call returns true without looking at its list,
// so the first list stays in force. Exceptions pass to the caller, which logs them.
bool Agent::registerArguments(int32_t id, MethodInfo* record, const util::ArrayList<int32_t>& captureList) {
    InstrumentorClient* client = getInstrumentorClient();
    if (client == nullptr || record == nullptr) {
        return false;
    }
    Client::SocketLock socketLock(*client);
    if (record->m_argumentsRegistered) {
        return true;
    }
    // The flag is set only after the send; if sendIdList throws, it stays false and the next call
    // sends again.
    client->sendIdList(id, captureList);
    record->m_captureList = captureList;
    record->m_argumentsRegistered = true;
    return true;
}

bool Agent::registerSensorMetaDataArguments(int32_t id, const util::ArrayList<int32_t>* captureList) {
    if (!isInstrumentationActive()) {
        return false;
    }
    try {
        id = validateMethodId(id);
        MethodInfo* record = getMethodInfo(id);
        if (captureList == nullptr || record == nullptr) {
            return false;
        }
        // registerArguments does the check and the send under the socket mutex, so two threads
        // calling this for one id send a single list.
        return registerArguments(id, record, *captureList);
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kSevere, "Exception during registerSensorMetaDataArguments: %s", e.what());
        return false;
    }
}

bool Agent::registerSensorMetaDataReturnType(int32_t id, int32_t returnType) {
    if (!isInstrumentationActive()) {
        return false;
    }
    try {
        id = validateMethodId(id);
        MethodInfo* record = getMethodInfo(id);
        InstrumentorClient* client = getInstrumentorClient();
        if (record == nullptr || client == nullptr) {
            return false;
        }
        Client::SocketLock socketLock(*client);
        // As with the arguments, only the first return type is sent and kept; later calls return
        // true and leave it unchanged. The flag follows the send, so an exception leaves the way
        // open for another attempt.
        if (!record->m_returnTypeRegistered) {
            client->sendIdPair(id, returnType);
            record->m_returnType = returnType;
            record->m_returnTypeRegistered = true;
        }
        return true;
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kSevere, "Exception during registerSensorMetaDataReturnType: %s",
                               e.what());
        return false;
    }
}

// Exceptions are logged here and not passed on, so a failed send does not stop
// registerSensorMetaData from storing the method afterwards.
void Agent::registerExternalCall(int32_t id, const util::TextRef* text) {
    if (text == nullptr || text->getBytes() == nullptr || text->getLength() <= 0 || !isInstrumentationActive()) {
        return;
    }
    try {
        InstrumentorClient* client = getInstrumentorClient();
        if (client != nullptr) {
            client->registerExternalCall(id, *text);
        }
    } catch (const std::exception& e) {
        getLog()->logFormatted(util::Log::kSevere, "Exception during registerExternalCall: %s", e.what());
    }
}

}  // namespace agent
