#include "agent/BaseAgentOptions.h"

#include "agent/OptionConversions.h"
#include "util/ArrayList.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace agent {

namespace {

// Copies every entry of from into to (to is emptied first). The caller holds the locks that guard both.
void copyInto(const util::Properties& from, util::Properties& to) {
    to.clear();
    for (const auto& entry : from) {
        to.put(entry.getKey(), entry.getValue());
    }
}

}  // namespace

BaseAgentOptions::BaseAgentOptions(util::Log* log, const util::String& prefix, ConfigFlavour flavour)
    : m_pool(nullptr, util::String("BaseAgentOptions_pool")),
      m_mutex(m_pool.get(), "AgentOptionsMutex"),
      m_writeMutex(m_pool.get(), "AgentOptionsWriteMutex"),
      m_currentOptions(false),
      m_savedOptions(false),
      m_prefix(prefix),
      m_log(log),
      m_published(false),
      m_flavour(flavour) {}

BaseAgentOptions::~BaseAgentOptions() = default;

bool BaseAgentOptions::logAndApply(const util::String& name, const util::String& value) {
    if (m_log != nullptr && m_log->isLoggable(util::Log::kInfo)) {
        m_log->logFormatted(util::Log::kInfo, "[AgentOptions] %sagent debug option: %s=%s",
                            m_flavour == ConfigFlavour::kLauncher ? "bootstrap " : "", name.c_str(),
                            maskOptionValue(name, value).c_str());
    }
    return applyOption(name, value, nullptr);
}

bool BaseAgentOptions::setOption(const util::String& name, const util::String& value) {
    if (!hasPrefix(name)) {
        return false;
    }
    util::AutoLock<util::Mutex> writer(m_writeMutex);
    if (logAndApply(name, value)) {
        util::AutoLock<util::Mutex> lock(m_mutex);
        m_currentOptions.put(name, value);
    }
    return true;
}

void BaseAgentOptions::saveOptions() {
    util::AutoLock<util::Mutex> lock(m_mutex);
    copyInto(m_currentOptions, m_savedOptions);
}

void BaseAgentOptions::update(const util::Properties& options) {
    // The Collector's map may be shared: take a copy under its own lock first, so that its lock and ours are
    // never held together.
    util::Properties incoming(false);
    {
        util::AutoLock<util::Mutex> mapLock(options.getMutex());
        copyInto(options, incoming);
    }
    util::AutoLock<util::Mutex> writer(m_writeMutex);
    // What changes, decided on one state of the maps: options the Collector no longer sends go back to their
    // start-up value, or are gone when there was none; its entries with the prefix whose value differs are
    // set.
    util::Properties changes(false);
    util::ArrayList<util::String> removed;
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        for (const auto& entry : m_currentOptions) {
            if (incoming.containsKey(entry.getKey())) {
                continue;
            }
            util::String saved;
            if (!m_savedOptions.get(entry.getKey(), saved)) {
                removed.add(entry.getKey());
            } else if (entry.getValue() != saved) {
                changes.put(entry.getKey(), saved);
            }
        }
        for (const auto& entry : incoming) {
            if (!hasPrefix(entry.getKey())) {
                continue;
            }
            util::String current;
            m_currentOptions.get(entry.getKey(), current);
            if (current != entry.getValue()) {
                changes.put(entry.getKey(), entry.getValue());
            }
        }
    }
    // Applied without the map lock; readers then see the whole change at once.
    util::ArrayList<util::String> kept;
    for (const auto& entry : changes) {
        if (logAndApply(entry.getKey(), entry.getValue())) {
            kept.add(entry.getKey());
        }
    }
    util::AutoLock<util::Mutex> lock(m_mutex);
    for (const util::String& name : removed) {
        m_currentOptions.remove(name);
    }
    for (const util::String& name : kept) {
        util::String value;
        changes.get(name, value);
        m_currentOptions.put(name, value);
    }
}

void BaseAgentOptions::publishAll(void* target) {
    util::AutoLock<util::Mutex> writer(m_writeMutex);
    util::Properties saved(false);
    util::Properties current(false);
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        m_published.store(true, std::memory_order_release);
        copyInto(m_savedOptions, saved);
        copyInto(m_currentOptions, current);
    }
    // Applied outside the map lock: a subclass may call into its runtime here.
    for (const auto& entry : saved) {
        if (!current.containsKey(entry.getKey())) {
            applyOption(entry.getKey(), entry.getValue(), target);
        }
    }
    for (const auto& entry : current) {
        applyOption(entry.getKey(), entry.getValue(), target);
    }
}

void BaseAgentOptions::getOptions(util::Properties& out) const {
    util::Properties copy(false);
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        copyInto(m_currentOptions, copy);
    }
    util::AutoLock<util::Mutex> outLock(out.getMutex());
    copyInto(copy, out);
}

void BaseAgentOptions::getSavedOptions(util::Properties& out) const {
    util::Properties copy(false);
    {
        util::AutoLock<util::Mutex> lock(m_mutex);
        copyInto(m_savedOptions, copy);
    }
    util::AutoLock<util::Mutex> outLock(out.getMutex());
    copyInto(copy, out);
}

bool BaseAgentOptions::getOption(const util::String& name, util::String& value) const {
    util::AutoLock<util::Mutex> lock(m_mutex);
    return m_currentOptions.get(name, value);
}

}  // namespace agent
