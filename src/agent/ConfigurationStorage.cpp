// The storage directory and the Collector peer list of agent::Configuration.
#include <apr_pools.h>

#include "agent/CollectorPeerList.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/StoragePaths.h"
#include "util/AprPool.h"
#include "util/AutoLock.h"
#include "util/String.h"

namespace agent {

namespace {

// The configuration's side of the storage directory resolution.
class ConfigurationStorageContext final : public StorageContext {
public:
    // Keeps a reference, not a copy, so the configuration must outlive the context; the methods
    // below create it as a local variable for one call.
    explicit ConfigurationStorageContext(Configuration& configuration, bool verbose = false)
        : m_configuration(configuration), m_verbose(verbose) {}

    util::String getStorageOption() const override { return m_configuration.getStorageOption(); }
    // Goes through the virtual Configuration::getAgentPath, so an agent kind's override decides
    // the path. The util::AprException for a library that cannot be found is not caught here.
    util::String getAgentPath(apr_pool_t* pool) override { return m_configuration.getAgentPath(pool); }
    // verbose is tested first and is enough by itself; without it, missing debug flags count as
    // off.
    bool isStorageDebugEnabled() const override {
        const DebugFlags* flags = m_configuration.getDebugFlags();
        return m_verbose || (flags != nullptr && flags->debugBootstrapNative.get());
    }

private:
    Configuration& m_configuration;
    bool m_verbose;
};

// Accepts null as "off", so callers can pass m_debugFlags unchecked.
bool isHandshakeDebugEnabled(const DebugFlags* flags) {
    return flags != nullptr && flags->debugHandshakeNative.get();
}

}  // namespace

// The StoragePaths object lives for this call only. What has to last between calls, the resolved
// path and the option it was resolved for, stays in the configuration and is handed over together
// with m_mutex.
util::String Configuration::getStoragePath(apr_pool_t* pool, bool verbose) {
    ConfigurationStorageContext context(*this, verbose);
    StoragePaths paths(context, m_log, m_mutex, m_storagePath, m_storagePathOption);
    return paths.getStoragePath(pool);
}

// Uses a context without verbose, so here the debug lines depend on debugBootstrapNative alone.
util::String Configuration::validateStoragePath(apr_pool_t* pool, const util::String& candidate) {
    ConfigurationStorageContext context(*this);
    StoragePaths paths(context, m_log, m_mutex, m_storagePath, m_storagePathOption);
    return paths.validateStoragePath(pool, candidate);
}

util::String Configuration::getStorageFromAgentPath(apr_pool_t* pool) {
    ConfigurationStorageContext context(*this);
    StoragePaths paths(context, m_log, m_mutex, m_storagePath, m_storagePathOption);
    return paths.getStorageFromAgentPath(pool);
}

// Asks getStoragePath on each call instead of keeping a path of its own, so it follows a storage
// option changed through setStorageOption.
util::String Configuration::getStorageLogPath(apr_pool_t* pool) {
    return getStoragePath(pool) + StoragePaths::kLogSubPath;
}

util::String Configuration::getStorageConfPath(apr_pool_t* pool) {
    return getStoragePath(pool) + StoragePaths::kConfSubPath;
}

const char* Configuration::getDownloadsSubPath() {
    return StoragePaths::getDownloadsSubPath();
}

// A configured list path is used as it stands; otherwise the path is the storage conf path, the
// peer list prefix and the agent name. The agent name and the storage option therefore have to be
// final before this runs. pathGiven tells the loader which of the two cases it has.
void Configuration::loadCollectorPeerList() {
    const bool pathGiven = !m_collectorListPath.isEmpty();
    util::String path = m_collectorListPath;
    if (!pathGiven) {
        // A pool for this block only, so the memory used to find the path does not pile up in
        // m_pool. The path is a String declared outside because it is needed after the pool is
        // gone.
        util::AprPool pool(m_pool, "Configuration_peerListPool");
        path = getStorageConfPath(pool) + CollectorPeerList::kPeerListPrefix + m_agentName;
    }
    // Copied before the load, because m_collector itself is handed to the peer list and is
    // replaced by the first endpoint of the first group, while the configured endpoint is still
    // needed for its own group.
    const EndPoint configured = getCollector();
    CollectorPeerList peers(m_log, m_collectorMutex, m_collectorGroups, m_currentGroupIndex,
                            m_currentEndPointIndex, m_collector, m_collectorListPath);
    peers.loadCollectorPeerList(path, pathGiven, configured, isHandshakeDebugEnabled(m_debugFlags));
}

// Works on the caller's groups and passes on none of the configuration's own; storeSevers is the
// way to put groups into the configuration.
void Configuration::loadServers(const util::String& path, CollectorGroups& groups) {
    CollectorPeerList::loadServers(path, groups, m_log);
}

int Configuration::parseEndPointList(const util::String& text, CollectorGroup& list, int64_t defaultPort) {
    return CollectorPeerList::parseEndPointList(text, list, defaultPort, m_log);
}

bool Configuration::parseCollectorList(const util::ArrayList<util::String>& texts, CollectorGroups& groups) {
    return CollectorPeerList::parseCollectorList(texts, groups, m_log);
}

void Configuration::formatCollectorGroup(const CollectorGroup& group, util::String& out) const {
    CollectorPeerList::formatCollectorGroup(group, out);
}

// The peer list object is built over the configuration's own groups, indexes and lock, so it logs
// the state in use and not a copy made earlier.
void Configuration::logCollectorGroups() {
    CollectorPeerList peers(m_log, m_collectorMutex, m_collectorGroups, m_currentGroupIndex,
                            m_currentEndPointIndex, m_collector, m_collectorListPath);
    peers.logCollectorGroups();
}

// The debug flag debugHandshakeNative turns the report on even when the caller passes false; it
// cannot turn off one that was asked for.
void Configuration::storeSevers(const CollectorGroups& groups, bool selectFirst, bool report) {
    CollectorPeerList peers(m_log, m_collectorMutex, m_collectorGroups, m_currentGroupIndex,
                            m_currentEndPointIndex, m_collector, m_collectorListPath);
    peers.storeSevers(groups, selectFirst, report || isHandshakeDebugEnabled(m_debugFlags));
}

// The position is held in the configuration's two indexes, not in the temporary object, so
// successive calls go on from where the last one stopped.
EndPoint Configuration::nextCollectorGroup() {
    CollectorPeerList peers(m_log, m_collectorMutex, m_collectorGroups, m_currentGroupIndex,
                            m_currentEndPointIndex, m_collector, m_collectorListPath);
    return peers.nextCollectorGroup();
}

// Returns the endpoint by value, so the caller can go on using it while another thread moves to a
// different Collector.
EndPoint Configuration::nextCollector(bool switchGroup) {
    CollectorPeerList peers(m_log, m_collectorMutex, m_collectorGroups, m_currentGroupIndex,
                            m_currentEndPointIndex, m_collector, m_collectorListPath);
    return peers.nextCollector(switchGroup);
}

// Adds up the group sizes under the Collector lock, so the groups cannot be replaced during the
// loop. Groups of 3 and 1 endpoints give 4, no groups give 0, and an endpoint listed in two groups
// counts twice.
int Configuration::getCollectorCount() const {
    int count = 0;
    util::AutoLock<util::Mutex> lock(m_collectorMutex);
    for (const CollectorGroup& group : m_collectorGroups) {
        count += group.size();
    }
    return count;
}

// The lock covers only the reading; the number can be out of date once it is returned, so it must
// not serve as an index bound later.
int Configuration::getCollectorGroupCount() const {
    util::AutoLock<util::Mutex> lock(m_collectorMutex);
    return m_collectorGroups.size();
}

// A free function with the member's name; the call through configuration selects the member, so it
// does not call itself. It shares the member's stored path and lock.
util::String getStoragePath(Configuration& configuration, apr_pool_t* pool, bool verbose) {
    return configuration.getStoragePath(pool, verbose);
}

util::String getStorageFromAgentPath(Configuration& configuration, apr_pool_t* pool) {
    return configuration.getStorageFromAgentPath(pool);
}

// Has no verbose parameter, so the debug lines of the resolution appear only with
// debugBootstrapNative.
util::String getStorageConfPath(Configuration& configuration, apr_pool_t* pool) {
    return configuration.getStorageConfPath(pool);
}

util::String getStorageLogPath(Configuration& configuration, apr_pool_t* pool) {
    return configuration.getStorageLogPath(pool);
}

}  // namespace agent
