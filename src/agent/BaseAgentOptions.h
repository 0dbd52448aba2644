#pragma once

#include <atomic>
#include <cstdint>

#include "util/AprPool.h"
#include "util/Mutex.h"
#include "util/Properties.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace agent {

// Which program the configuration code runs in. The launcher's flavour writes "bootstrap " into the option
// set's log line, does not report options that no table entry knows and refuses unknown debug flags
// silently; everything else is the same.
enum class ConfigFlavour { kAgent, kLauncher };

// A named, open-ended set of settings: every option whose name begins with the prefix ("option" or
// "debug", compared with case) belongs to it. The concrete set applies a value (applyOption); the set
// remembers the kept values (current options), keeps the start-up state (saved options) and later moves
// towards the option maps that the Collector sends, returning dropped options to their start-up values.
//
// The maps are guarded by the set's own lock: the Collector's updates and the readers on other threads
// (the handshake) never see a half-changed map, and getOptions hands out a copy. applyOption runs without
// that lock (a subclass may call into its runtime there, and readers must not wait for it); the writers -
// setOption, update and publishAll - take turns on a second lock that readers never take.
class BaseAgentOptions {
public:
    BaseAgentOptions(util::Log* log, const util::String& prefix,
                     ConfigFlavour flavour = ConfigFlavour::kAgent);
    BaseAgentOptions(const BaseAgentOptions&) = delete;
    BaseAgentOptions& operator=(const BaseAgentOptions&) = delete;

    // Applies one option; true when the set keeps it. target is handed through from publishAll (null
    // otherwise); the core's sets ignore it.
    virtual bool applyOption(const util::String& name, const util::String& value, void* target) = 0;
    virtual ~BaseAgentOptions();
    // Marks the set published and applies every saved option that is no longer current, then every current
    // option, to the target. The maps do not change.
    virtual void publishAll(void* target);

    // Offers one option: false when the name lacks the prefix. Otherwise logs it (info), applies it and,
    // when applyOption keeps it, records it in the current options; returns true.
    bool setOption(const util::String& name, const util::String& value);
    // The saved options become a copy of the current options.
    void saveOptions();
    // Applies an option map from the Collector: current options it lacks go back to their saved value (or
    // are removed when never saved); its entries with the prefix whose value differs are set.
    void update(const util::Properties& options);

    // Copies of the maps (out is emptied first).
    void getOptions(util::Properties& out) const;
    void getSavedOptions(util::Properties& out) const;
    // The current value of one option; false when it is not current.
    bool getOption(const util::String& name, util::String& value) const;

    bool isPublished() const { return m_published.load(std::memory_order_acquire); }
    const util::String& getPrefix() const { return m_prefix; }
    util::Log* getLog() const { return m_log; }
    ConfigFlavour getFlavour() const { return m_flavour; }

protected:
    bool hasPrefix(const util::String& name) const { return name.startsWith(m_prefix); }

    util::AprPool m_pool;
    // Guards the two maps; held only for reading or writing them, never across applyOption.
    mutable util::Mutex m_mutex;
    // Makes the writers take turns, so that the order in which values are applied is the order in which
    // they are recorded.
    util::Mutex m_writeMutex;
    util::Properties m_currentOptions;
    util::Properties m_savedOptions;
    util::String m_prefix;
    util::Log* m_log;
    std::atomic<bool> m_published;
    ConfigFlavour m_flavour;

private:
    // Logs the option and applies it (the caller holds the write lock, not the map lock); true when kept.
    bool logAndApply(const util::String& name, const util::String& value);
};

}  // namespace agent
