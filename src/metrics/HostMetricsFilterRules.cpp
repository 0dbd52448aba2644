/*
 * Decides which disks and network interfaces the host metrics leave out, from textual inclusion
 * and exclusion rules. addRule parses a rule into one of four pattern lists, and the
 * isDiskExcluded and isNicExcluded queries match names against those lists, inclusions first. Each
 * decision is stored in one cache shared by disks and interfaces, and a later query with the same
 * key is answered from there. addRule leaves that cache alone, so rules have to be loaded before
 * the first query, or after a clear().
 */
#include <cstring>

#include "metrics/HostMetrics.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"

namespace util {

namespace {

// Debug lines are cut at this length by the log anyway.
constexpr int kMaxCacheTextBytes = 16384;

// A null text is matched as an empty string, which is also how the cache keys spell it, so null
// and "" share one decision.
bool matches(const char* text, const String& pattern) {
    String value;
    value.attachExternal(text != nullptr ? text : "");
    return value.matchesWildcard(pattern, true, false);
}

const String& platformOsName() {
    static const String name(PlatformInfo::getOsTypeName(PlatformInfo::getOsType()));
    return name;
}

String listText(const ArrayList<String>& list) {
    String text("[ ");
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += list.get(i);
    }
    text += " ]";
    return text;
}

// Two rules print as "[ ( ext4, / ), ( nfs, /mnt ) ]"; an empty list leaves just the brackets.
String pairListText(const ArrayList<SymmetricPair<String> >& list) {
    String text("[ ");
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += "( ";
        text += list.get(i).m_first;
        text += ", ";
        text += list.get(i).m_second;
        text += " )";
    }
    text += " ]";
    return text;
}

}  // namespace

HostMetrics::FilterRules::FilterRules(apr_pool_t* parent)
    : m_diskInclusions(16),
      m_diskExclusions(16),
      m_nicInclusions(16),
      m_nicExclusions(16),
      m_decisionCache(parent, "HostMetricsFilterCache", true) {}

HostMetrics::FilterRules::~FilterRules() = default;

// True means the rule is well formed, not that it was stored.
bool HostMetrics::FilterRules::parseRule(const String& rule, ArrayList<SymmetricPair<String> >& disks,
                                         ArrayList<String>& nics) {
    ArrayList<String> pieces;
    rule.split("(,)", true, pieces);
    if (pieces.size() == 0) {
        return false;
    }
    const String& keyword = pieces.get(0);
    if (keyword.equalsIgnoreCase("disk")) {
        // Five pieces are required but only four are read: keyword, platform pattern, file system
        // type and mount point. The count must be checked before the get() calls below.
        if (pieces.size() != 5) {
            return false;
        }
        // A rule for another platform is accepted and dropped here, so one rule set can serve
        // several platforms.
        if (platformOsName().matchesWildcard(pieces.get(1), true, false)) {
            disks.add(SymmetricPair<String>(pieces.get(2), pieces.get(3)));
        }
        return true;
    }
    if (keyword.equalsIgnoreCase("nic")) {
        if (pieces.size() != 4) {
            return false;
        }
        if (platformOsName().matchesWildcard(pieces.get(1), true, false)) {
            nics.add(pieces.get(2));
        }
        return true;
    }
    return false;
}

bool HostMetrics::FilterRules::addRule(const String& rule, bool inclusion) {
    return inclusion ? parseRule(rule, m_diskInclusions, m_nicInclusions)
                     : parseRule(rule, m_diskExclusions, m_nicExclusions);
}

void HostMetrics::FilterRules::clear() {
    m_decisionCache.clear();
    m_diskInclusions.clear();
    m_diskExclusions.clear();
    m_nicInclusions.clear();
    m_nicExclusions.clear();
}

// An inclusion wins over an exclusion: if both lists hold (ext4, /data), that mount is reported.
// Both patterns of a rule must match. A mount that matches no rule is reported too, so inclusions
// alone exclude nothing.
bool HostMetrics::FilterRules::computeDisk(const char* fsType, const char* mountPoint) const {
    for (const SymmetricPair<String>& rule : m_diskInclusions) {
        if (matches(fsType, rule.m_first) && matches(mountPoint, rule.m_second)) {
            return false;
        }
    }
    for (const SymmetricPair<String>& rule : m_diskExclusions) {
        if (matches(fsType, rule.m_first) && matches(mountPoint, rule.m_second)) {
            return true;
        }
    }
    return false;
}

// The unused second parameter gives this the same signature as computeDisk, which decide() needs
// for its member pointer.
bool HostMetrics::FilterRules::computeNic(const char* name, const char*) const {
    for (const String& pattern : m_nicInclusions) {
        if (matches(name, pattern)) {
            return false;
        }
    }
    for (const String& pattern : m_nicExclusions) {
        if (matches(name, pattern)) {
            return true;
        }
    }
    return false;
}

bool HostMetrics::FilterRules::decide(const String& key, Log* debugLog,
                                      bool (FilterRules::*compute)(const char*, const char*) const,
                                      const char* a, const char* b) {
    bool excluded = false;
    if (m_decisionCache.get(key, excluded)) {
        return excluded;
    }
    excluded = (this->*compute)(a, b);
    {
        // The size check, the clearing and the insertion form one step under the cache's mutex.
        // The scope closes before the debug output, because cacheText takes the same mutex.
        AutoLock<Mutex> lock(m_decisionCache.getMutex());
        // Outside input decides how many keys there are: the cache starts over instead of growing on.
        if (m_decisionCache.size() >= kMaxCachedDecisions) {
            m_decisionCache.clear();
        }
        m_decisionCache.put(key, excluded);
    }
    if (debugLog != nullptr) {
        debugLog->logFormatted(Log::kDebug, "in-/exclusions (updated cache):  %s", cacheText().c_str());
    }
    return excluded;
}

bool HostMetrics::FilterRules::isDiskExcluded(const char* fsType, const char* mountPoint, Log* debugLog) {
    if (m_diskInclusions.isEmpty() && m_diskExclusions.isEmpty()) {
        return false;  // nothing to match: reported, and the cache stays empty
    }
    // The prefix keeps the two kinds apart in the shared cache: ext4 on / becomes "disk|ext4|/",
    // while an interface eth0 becomes "nic|eth0".
    String key("disk|");
    key.append(fsType != nullptr ? fsType : "").append('|').append(mountPoint != nullptr ? mountPoint : "");
    return decide(key, debugLog, &FilterRules::computeDisk, fsType, mountPoint);
}

bool HostMetrics::FilterRules::isNicExcluded(const char* name, Log* debugLog) {
    if (m_nicInclusions.isEmpty() && m_nicExclusions.isEmpty()) {
        return false;
    }
    String key("nic|");
    key.append(name != nullptr ? name : "");
    return decide(key, debugLog, &FilterRules::computeNic, name, nullptr);
}

String HostMetrics::FilterRules::cacheText() const {
    AutoLock<Mutex> lock(m_decisionCache.getMutex());
    String text("{ ");
    bool first = true;
    for (const auto& entry : m_decisionCache) {
        // The length is tested before an entry is added, so the text can pass the limit by one
        // entry plus the closing characters.
        if (text.length() > kMaxCacheTextBytes) {
            text += ", ...";
            break;
        }
        if (!first) {
            text += ", ";
        }
        first = false;
        text += entry.getKey();
        text += entry.getValue() ? ": true" : ": false";
    }
    text += " }";
    return text;
}

String HostMetrics::FilterRules::toString() const {
    String text(" filterRules: { inclusions: { disk: ");
    text += pairListText(m_diskInclusions);
    text += ", nic: ";
    text += listText(m_nicInclusions);
    text += " }, exclusions: { disk: ";
    text += pairListText(m_diskExclusions);
    text += ", nic: ";
    text += listText(m_nicExclusions);
    text += " }, cache: ";
    text += cacheText();
    text += " }";
    return text;
}

}  // namespace util
