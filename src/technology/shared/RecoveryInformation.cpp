/*
 * Stores the state exchanged in a recovery in fixed arrays: header integers by position, blobs by
 * Blob value and bitsets by kind. Setters take over heap objects and swap them in under one mutex;
 * getters copy under the same mutex, so no getter hands out a stored pointer. writeTo streams the
 * whole store while locked, whereas readFrom collects an answer in locals and locks only to merge
 * it. The two wire layouts differ: an answer carries neither sets nor ApiStringData, so readFrom
 * cannot parse what writeTo sends.
 */
#include "technology/shared/RecoveryInformation.h"

#include <cstdarg>

#include "util/AutoLock.h"
#include "util/Connection.h"
#include "util/Log.h"

namespace technology {
namespace shared {

namespace {

// The blobs after AgentPeer in the order they are sent.
constexpr RecoveryInformation::Blob kSendOrder[] = {
    RecoveryInformation::kAgentConfigData,  RecoveryInformation::kApiStringData,
    RecoveryInformation::kInstrumentation,  RecoveryInformation::kClassRuleCache,
    RecoveryInformation::kMethodRuleCache,  RecoveryInformation::kSensors,
    RecoveryInformation::kDelegationGroupCache, RecoveryInformation::kMethodRuleRealtimeCache,
};

// The blobs of a recovery answer in the order they arrive.
constexpr RecoveryInformation::Blob kReceiveOrder[] = {
    RecoveryInformation::kAgentPeer,       RecoveryInformation::kAgentConfigData,
    RecoveryInformation::kInstrumentation, RecoveryInformation::kClassRuleCache,
    RecoveryInformation::kMethodRuleCache, RecoveryInformation::kSensors,
    RecoveryInformation::kDelegationGroupCache, RecoveryInformation::kMethodRuleRealtimeCache,
};
// Derived from the table (8 here), so the array and both blob loops in readFrom follow any change
// to it.
constexpr int kReceivedBlobs = sizeof kReceiveOrder / sizeof kReceiveOrder[0];

// The set kinds in the order they are sent.
constexpr int32_t kSetSendOrder[] = {
    RecoveryInformation::kKindTwo,
    RecoveryInformation::kKindCapabilities,
    RecoveryInformation::kKindEventNotifications,
    RecoveryInformation::kKindJvmpiEventNotifications,
};

// Order has no effect here, unlike in the tables above, which fix the order on the wire.
constexpr RecoveryInformation::Blob kInstrumentationCaches[] = {
    RecoveryInformation::kClassRuleCache,          RecoveryInformation::kMethodRuleCache,
    RecoveryInformation::kMethodRuleRealtimeCache, RecoveryInformation::kApiStringData,
    RecoveryInformation::kSensors,                 RecoveryInformation::kDelegationGroupCache,
};

// Writes the line when the log takes fine lines.
void logFine(util::Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logFine(util::Log* log, const char* format, ...) {
    // Checked before the arguments are formatted; null is accepted because writeTo and readFrom
    // default to no log.
    if (log == nullptr || !log->isLoggable(util::Log::kFine)) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->logV(util::Log::kFine, format, args);
    va_end(args);
}

// Writes one blob, announced in the log.
void writeBlob(util::Connection& connection, util::Log* log, RecoveryInformation::Blob which,
               const util::Bin* blob) {
    // A blob never set is logged as 0b and still written: blobs carry no tag, so leaving one out
    // would shift every later one for the reader.
    logFine(log, "Instrumentation channel: Sending %s (%ib)", RecoveryInformation::getBlobName(which),
            blob != nullptr ? static_cast<int>(blob->getLength()) : 0);
    connection.writeBin(blob);
}

// Guards the index into m_sets: 0 to 3 pass, -1 and 4 do not.
bool isKind(int32_t kind) {
    return kind >= 0 && kind < RecoveryInformation::kSetKindCount;
}

}  // namespace

// The mutex is created from the pool, so m_pool must stay declared before m_mutex. The slots are
// nulled because setters and the destructor delete whatever they find there.
RecoveryInformation::RecoveryInformation()
    : m_pool(nullptr, "RecoveryInformation_pool"), m_mutex(m_pool.get(), kMutexName) {
    for (int32_t& header : m_headers) {
        header = 0;
    }
    for (util::Bin*& blob : m_blobs) {
        blob = nullptr;
    }
    for (util::Bitset*& set : m_sets) {
        set = nullptr;
    }
}

// Takes no lock, so no other thread may still be using the store.
RecoveryInformation::~RecoveryInformation() {
    for (util::Bin* blob : m_blobs) {
        delete blob;
    }
    for (util::Bitset* set : m_sets) {
        delete set;
    }
}

// The index is not checked; the public wrappers pass 0 to 3.
void RecoveryInformation::setHeader(int index, int32_t value) {
    util::AutoLock<util::Mutex> lock(m_mutex);
    m_headers[index] = value;
}

int32_t RecoveryInformation::getHeader(int index) const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_headers[index];
}

void RecoveryInformation::setBlob(Blob which, util::Bin* bin) {
    // Ownership has already passed to the store, so a bin for an invalid slot is deleted here; for
    // a null bin the delete does nothing.
    if (bin == nullptr || which < 0 || which >= kBlobCount) {
        delete bin;
        return;
    }
    util::Bin* old;
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        old = m_blobs[which];
        m_blobs[which] = bin;
    }
    // The old blob is freed after the inner scope has released the mutex, which keeps the locked
    // part down to the pointer swap.
    delete old;
}

util::Bin RecoveryInformation::getBlob(Blob which) const {
    if (which < 0 || which >= kBlobCount) {
        return util::Bin();
    }
    util::AutoLock<util::Mutex> lock(m_mutex);
    const util::Bin* blob = m_blobs[which];
    // The returned copy is built before the lock's destructor runs, so a setter cannot delete the
    // blob halfway through.
    return blob != nullptr ? util::Bin(*blob) : util::Bin();
}

// Unlike setBlob, a null set is accepted and empties the slot.
void RecoveryInformation::setSet(int32_t kind, util::Bitset* set) {
    if (!isKind(kind)) {
        delete set;
        return;
    }
    util::Bitset* old;
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        old = m_sets[kind];
        m_sets[kind] = set;
    }
    delete old;
}

std::unique_ptr<util::Bitset> RecoveryInformation::getSet(int32_t kind) const {
    if (!isKind(kind)) {
        return nullptr;
    }
    util::AutoLock<util::Mutex> lock(m_mutex);
    const util::Bitset* set = m_sets[kind];
    return set != nullptr ? std::unique_ptr<util::Bitset>(new util::Bitset(*set)) : nullptr;
}

void RecoveryInformation::dropBlob(Blob which) {
    delete m_blobs[which];
    // Without this, a later drop or the destructor would delete the same blob again.
    m_blobs[which] = nullptr;
}

void RecoveryInformation::clearInstrumentationCaches() {
    // One lock spans the loop, so a writeTo on another thread sends these blobs either all before
    // or all after the drop.
    util::AutoLock<util::Mutex> lock(m_mutex);
    for (Blob which : kInstrumentationCaches) {
        dropBlob(which);
    }
}

const char* RecoveryInformation::getBlobName(Blob which) {
    switch (which) {
        case kAgentPeer:
            return "AgentPeer";
        case kAgentConfigData:
            return "AgentConfigData";
        case kApiStringData:
            return "ApiStringData";
        case kMethodRuleRealtimeCache:
            return "MethodRuleRealtimeCache";
        case kInstrumentation:
            return "Instrumentation";
        case kClassRuleCache:
            return "ClassRuleCache";
        case kMethodRuleCache:
            return "MethodRuleCache";
        case kSensors:
            return "Sensors";
        case kDelegationGroupCache:
            return "DelegationGroupCache";
        case kBlobCount:
            break;
    }
    return "unknown";
}

void RecoveryInformation::writeTo(util::Connection& connection, util::Log* log) const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    for (int32_t header : m_headers) {
        connection.writeInt(header);
    }
    writeBlob(connection, log, kAgentPeer, m_blobs[kAgentPeer]);
    for (int32_t kind : kSetSendOrder) {
        // Sets that are not held are skipped, so each one sent needs its kind byte. With only the
        // capabilities held, the reader gets 1, that set, then 126.
        if (m_sets[kind] != nullptr) {
            connection.writeByte(kind);
            connection.writeBitset(*m_sets[kind]);
        }
    }
    connection.writeByte(kSetsEndMark);
    for (Blob which : kSendOrder) {
        writeBlob(connection, log, which, m_blobs[which]);
    }
}

void RecoveryInformation::readFrom(util::Connection& connection, util::Log* log) {
    int32_t headers[4];
    for (int32_t& header : headers) {
        header = connection.readInt();
    }
    std::unique_ptr<util::Bin> received[kReceivedBlobs];
    for (int i = 0; i < kReceivedBlobs; ++i) {
        util::Bin* bin = nullptr;
        const int length = connection.readBin(bin);
        received[i].reset(bin);
        logFine(log, "Received %s recovery information. Size: %i", getBlobName(kReceiveOrder[i]), length);
        // A null entry marks a blob to keep: if Sensors arrives with length 0, the merge below
        // skips it and the stored Sensors blob stays.
        if (length <= 0) {
            received[i].reset();
        }
    }
    // Locked only now, so setters and getters on other threads do not wait for the network reads.
    util::AutoLock<util::Mutex> lock(m_mutex);
    for (int i = 0; i < 4; ++i) {
        m_headers[i] = headers[i];
    }
    for (int i = 0; i < kReceivedBlobs; ++i) {
        if (received[i] != nullptr) {
            // The old blob must be dropped before its slot is overwritten, or it would leak;
            // release then hands the new one to the store.
            dropBlob(kReceiveOrder[i]);
            m_blobs[kReceiveOrder[i]] = received[i].release();
        }
    }
}

}  // namespace shared
}  // namespace technology
