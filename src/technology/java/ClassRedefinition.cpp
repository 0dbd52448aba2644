/*
 * Decodes a hot sensor placement payload into class records, then keeps the accepted classes and
 * their error codes until the references are released. Decoding works on locals and commits at the
 * end, so an exception midway leaves the earlier request intact. Accepted entries point into the
 * record list, so they hold only until the next successful read. That read drops them without
 * deleting their global references, so releaseClasses has to come first.
 */
#include "technology/java/ClassRedefinition.h"

#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"

namespace technology {
namespace java {

namespace {

using agent::communication::Buffer;
using agent::communication::ByteBuffer;

// A count from the payload: negative is a protocol error, and the items must fit the bytes left and the cap.
int32_t checkCount(const ByteBuffer& payload, int32_t count, uint32_t itemSize, int32_t cap,
                   const char* negative) {
    if (count < 0) {
        throw Buffer::BufferCorruptionException(negative);
    }
    return agent::ControllerClient::checkItemCount(payload, count, itemSize, cap);
}

}  // namespace

void RedefinitionRequest::read(ByteBuffer& payload, int32_t count) {
    const uint8_t flags = payload.get();
    const bool recovery = (flags & kFlagRecovery) != 0;
    util::Bin apiStrings;
    // Flags 0x03 bring this blob; 0x02 alone brings none, though each record still ends with
    // recovery bytes.
    if ((flags & (kFlagApiStrings | kFlagRecovery)) == (kFlagApiStrings | kFlagRecovery)) {
        payload.getBin(apiStrings);
    }
    // A recovery blob adds at least 8 bytes, so the minimum per record rises from 16 to 24.
    const int32_t n = checkCount(payload, count, kMinRecordBytes + (recovery ? 8u : 0u), kMaxClasses,
                                 "negative class count in hot sensor placement request");
    std::vector<RedefinitionClass> classes(static_cast<size_t>(n));
    for (RedefinitionClass& record : classes) {
        payload.getString16(record.m_name);
        payload.getBin(record.m_bytes);
        const int32_t names = checkCount(payload, payload.getShort(), kMinNameBytes, INT16_MAX,
                                         "negative agent class count in hot sensor placement request");
        record.m_agentClasses.resize(static_cast<size_t>(names));
        for (util::String& name : record.m_agentClasses) {
            payload.getString16(name);
        }
        record.m_loaderId = payload.getInt();
        if (recovery) {
            payload.getBin(record.m_recoveryBytes);
        }
    }
    // Nothing was stored in the members until here, after the last read that can throw.
    m_flags = flags;
    m_apiStrings = apiStrings;
    m_classes.swap(classes);
    m_accepted.clear();
    // Room for every class up front: accepting one never fails after its global reference was made.
    m_accepted.reserve(m_classes.size());
    m_errors.clear();
}

void RedefinitionRequest::accept(const RedefinitionClass* record, jclass globalClass) {
    m_accepted.push_back(Accepted{record, globalClass});
}

void RedefinitionRequest::putError(int32_t index, int32_t code) {
    // emplace leaves an existing entry alone, so the first code reported for an index wins.
    m_errors.emplace(index, code);
}

void RedefinitionRequest::releaseClasses(JNIEnv* env) {
    for (Accepted& accepted : m_accepted) {
        if (accepted.m_class != nullptr && env != nullptr) {
            env->DeleteGlobalRef(accepted.m_class);
        }
        // The entry stays with a null class, so indexes remain valid and a second call deletes
        // nothing twice.
        accepted.m_class = nullptr;
    }
}

}  // namespace java
}  // namespace technology
