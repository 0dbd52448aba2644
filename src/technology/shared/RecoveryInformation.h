#pragma once

#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/Mutex.h"

namespace util {
class Connection;
class Log;
}  // namespace util

namespace technology {
namespace shared {

// What the agent hands back to a Collector after a reconnect so that it can resume serving the agent: four
// header values and nine opaque blobs the Collectors sent earlier, and the capability and event sets the
// agent negotiated with its virtual machine. The agent owns one store; the control channel, the
// instrumentation channel and the virtual machine's start-up thread fill it, the instrumentation channel
// sends it back.
//
// Every setter, getter and clearInstrumentationCaches runs under "RecoveryInformationMutex", and getters
// hand out copies: a blob or set handed out stays valid whatever a setter does afterwards. The channel that
// sends the store (writeTo) holds the mutex for the whole send, so a replacement waits until the send is
// done. Lock order: a channel's socket mutex before this one.
class RecoveryInformation {
public:
    static constexpr const char* kMutexName = "RecoveryInformationMutex";
    // Kinds of the sets, as the instrumentation channel's set requests number them.
    static constexpr int32_t kKindJvmpiEventNotifications = 0;
    static constexpr int32_t kKindCapabilities = 1;
    static constexpr int32_t kKindTwo = 2;
    static constexpr int32_t kKindEventNotifications = 3;
    static constexpr int32_t kSetKindCount = 4;
    // Ends the sets when the store is sent.
    static constexpr int32_t kSetsEndMark = 126;

    // The blobs, in the order of the fields.
    enum Blob {
        kAgentPeer,
        kAgentConfigData,
        kApiStringData,
        kMethodRuleRealtimeCache,
        kInstrumentation,
        kClassRuleCache,
        kMethodRuleCache,
        kSensors,
        kDelegationGroupCache,
        kBlobCount
    };

    RecoveryInformation();
    virtual ~RecoveryInformation();
    RecoveryInformation(const RecoveryInformation&) = delete;
    RecoveryInformation& operator=(const RecoveryInformation&) = delete;

    void setHeader1(int32_t value) { setHeader(0, value); }
    void setHeader2(int32_t value) { setHeader(1, value); }
    void setHeader3(int32_t value) { setHeader(2, value); }
    void setHeader4(int32_t value) { setHeader(3, value); }
    int32_t getHeader1() const { return getHeader(0); }
    int32_t getHeader2() const { return getHeader(1); }
    int32_t getHeader3() const { return getHeader(2); }
    int32_t getHeader4() const { return getHeader(3); }

    // Blob setters: ownership of bin passes to the store, which deletes the blob it held; a null bin
    // changes nothing.
    void setAgentPeer(util::Bin* bin) { setBlob(kAgentPeer, bin); }
    void setAgentConfigData(util::Bin* bin) { setBlob(kAgentConfigData, bin); }
    void setApiStringData(util::Bin* bin) { setBlob(kApiStringData, bin); }
    void setMethodRuleRealtimeCache(util::Bin* bin) { setBlob(kMethodRuleRealtimeCache, bin); }
    void setInstrumentation(util::Bin* bin) { setBlob(kInstrumentation, bin); }
    void setClassRuleCache(util::Bin* bin) { setBlob(kClassRuleCache, bin); }
    void setMethodRuleCache(util::Bin* bin) { setBlob(kMethodRuleCache, bin); }
    void setSensors(util::Bin* bin) { setBlob(kSensors, bin); }
    void setDelegationGroupCache(util::Bin* bin) { setBlob(kDelegationGroupCache, bin); }
    void setBlob(Blob which, util::Bin* bin);

    // Blob getters: a copy of the blob, empty when none was set.
    util::Bin getAgentPeer() const { return getBlob(kAgentPeer); }
    util::Bin getAgentConfigData() const { return getBlob(kAgentConfigData); }
    util::Bin getApiStringData() const { return getBlob(kApiStringData); }
    util::Bin getMethodRuleRealtimeCache() const { return getBlob(kMethodRuleRealtimeCache); }
    util::Bin getInstrumentation() const { return getBlob(kInstrumentation); }
    util::Bin getClassRuleCache() const { return getBlob(kClassRuleCache); }
    util::Bin getMethodRuleCache() const { return getBlob(kMethodRuleCache); }
    util::Bin getSensors() const { return getBlob(kSensors); }
    util::Bin getDelegationGroupCache() const { return getBlob(kDelegationGroupCache); }
    util::Bin getBlob(Blob which) const;

    // Set setters: ownership passes to the store, which deletes the set it held; null is stored as well.
    void setCapabilities(util::Bitset* set) { setSet(kKindCapabilities, set); }
    void setEventNotifications(util::Bitset* set) { setSet(kKindEventNotifications, set); }
    void setJvmpiEventNotifications(util::Bitset* set) { setSet(kKindJvmpiEventNotifications, set); }
    void setKindTwoSet(util::Bitset* set) { setSet(kKindTwo, set); }
    // kind is one of the kSet... kinds; others are ignored (the set is deleted).
    void setSet(int32_t kind, util::Bitset* set);

    // Set getters: a copy, or null when no set is held.
    std::unique_ptr<util::Bitset> getCapabilities() const { return getSet(kKindCapabilities); }
    std::unique_ptr<util::Bitset> getEventNotifications() const { return getSet(kKindEventNotifications); }
    std::unique_ptr<util::Bitset> getJvmpiEventNotifications() const {
        return getSet(kKindJvmpiEventNotifications);
    }
    std::unique_ptr<util::Bitset> getKindTwoSet() const { return getSet(kKindTwo); }
    std::unique_ptr<util::Bitset> getSet(int32_t kind) const;

    // Drops ClassRuleCache, MethodRuleCache, MethodRuleRealtimeCache, ApiStringData, Sensors and
    // DelegationGroupCache; AgentPeer, AgentConfigData, Instrumentation, the headers and the sets stay.
    void clearInstrumentationCaches();

    // The store's mutex, for callers that must keep several calls together (re-entrant).
    util::Mutex& getMutex() const { return m_mutex; }

    // Writes the store as a Collector asks for it, under the mutex: the four headers; AgentPeer; each set
    // held (kind byte and set) in the order kind 2, 1, 3, 0, then the end mark 126; then AgentConfigData,
    // ApiStringData, Instrumentation, ClassRuleCache, MethodRuleCache, Sensors, DelegationGroupCache and
    // MethodRuleRealtimeCache (a blob never set goes out empty). Raises util::ConnectionError. With a log,
    // each blob is announced first ("Instrumentation channel: Sending <name> (<length>b)", fine).
    void writeTo(util::Connection& connection, util::Log* log = nullptr) const;

    // Reads a recovery answer: the four headers, then AgentPeer, AgentConfigData, Instrumentation,
    // ClassRuleCache, MethodRuleCache, Sensors, DelegationGroupCache and MethodRuleRealtimeCache; a blob of
    // length 0 keeps the stored one. Everything is read before anything is stored, so a failed read
    // (util::ConnectionError, raised after the connection closed) leaves the store as it was. With a log,
    // each blob read is reported ("Received <name> recovery information. Size: <length>", fine).
    void readFrom(util::Connection& connection, util::Log* log = nullptr);

    // The name of a blob in log lines ("AgentPeer", "Sensors", ...); "unknown" for other values.
    static const char* getBlobName(Blob which);

private:
    void setHeader(int index, int32_t value);
    int32_t getHeader(int index) const;
    // Deletes and nulls a blob; the caller holds the mutex.
    void dropBlob(Blob which);

    util::AprPool m_pool;
    mutable util::Mutex m_mutex;
    int32_t m_headers[4];
    util::Bin* m_blobs[kBlobCount];
    // Indexed by kind.
    util::Bitset* m_sets[kSetKindCount];
};

}  // namespace shared
}  // namespace technology
