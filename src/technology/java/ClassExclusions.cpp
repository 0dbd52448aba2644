/*
 * Decides from a class's name, super class and interfaces whether it is excluded, using exact-name
 * sets, built-in name patterns and a list of configurable rules. Rules arrive as text or as a
 * parsed list; both ways go through makeRule, which brings the pattern into class-file form, and
 * appendRules, which adds the batch to the shared list. One spin lock guards the sets and the
 * rules, so lookups and additions may come from different threads.
 */
#include "technology/java/ClassExclusions.h"

#include <string.h>

#include <cstring>

#include "agent/DebugFlags.h"
#include "agent/OptionConversions.h"
#include "technology/java/ModifiedUtf8.h"
#include "util/AutoLock.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// Base classes of generated reflection accessors and proxies.
const char* const kExcludedSuperClassNames[] = {
    "sun/reflect/MethodAccessorImpl",      "sun/reflect/SerializationConstructorAccessorImpl",
    "sun/reflect/ConstructorAccessorImpl", "com/sun/xml/bind/v2/runtime/reflect/Accessor",
    "gw/lang/reflect/gs/FragmentInstance",
};

// Classes that scripting engines and byte-code generators make at run time.
const char* const kExcludedPrefixes[] = {"org/mozilla/javascript/gen/c", "ASMAccessorImpl",
                                         "org/apache/derby/exe/"};
const char* const kExcludedSuffix = "$$qvt";
// Parts of the simple name that generated proxies carry.
const char* const kProxyMarks[] = {"CGLIB$$", "EnhancerBy", "FastClassBy"};
const char* const kProxySuffix = "_WeldClientProxy";

// The first two are compared with the super class name and the third with interface names;
// debugEnableGroovyNative switches these comparisons off.
const char* const kGroovyScript = "groovy/lang/Script";
const char* const kGroovyClosure = "groovy/lang/Closure";
const char* const kGroovyObject = "groovy/lang/GroovyObject";

// Whether text holds needle at or after from (no copy of either).
bool contains(const util::String& text, int from, const char* needle) {
    const size_t needleLength = std::strlen(needle);
    // from must lie between 0 and the text's length, since a larger value would wrap to a huge
    // size here and let memmem read past the end.
    const size_t rest = static_cast<size_t>(text.length() - from);
    return memmem(text.c_str() + from, rest, needle, needleLength) != nullptr;
}

}  // namespace

ClassExclusions::ClassExclusions(util::Log* log, const agent::DebugFlags& debugFlags)
    : m_log(log),
      m_debugFlags(debugFlags),
      m_excludedClassNames(nullptr, "ClassExclusions_mExcludedClassNames"),
      m_excludedSuperClassNames(nullptr, "ClassExclusions_mExcludedSuperClassNames"),
      m_excludedInterfaceNames(nullptr, "ClassExclusions_mExcludedInterfaceNames") {
    // No lock is needed yet, because no other thread can know the object while it is being
    // constructed.
    for (const char* name : kExcludedSuperClassNames) {
        m_excludedSuperClassNames.add(name);
    }
}

ClassExclusions::~ClassExclusions() = default;

ClassExclusions::MatchKind ClassExclusions::parseMatchKind(const util::String& kind) {
    if (kind.equals("starts")) {
        return MatchKind::kStarts;
    }
    if (kind.equals("contains")) {
        return MatchKind::kContains;
    }
    if (kind.equals("ends")) {
        return MatchKind::kEnds;
    }
    // An unknown kind is no error: makeRule still stores the rule, so it shows up in the logged
    // list, but it matches no class.
    return MatchKind::kNone;
}

bool ClassExclusions::isClassExcluded(const util::String& className, const util::String& superName,
                                      int32_t interfaceCount, const util::String* interfaces) const {
    // Held for the whole lookup, including the scan of the rules. Each test below can only answer
    // true, so their order affects the cost and not the result.
    util::AutoLock<util::SpinLock> guard(m_excludeLock);
    if (m_excludedClassNames.contains(className) || m_excludedSuperClassNames.contains(superName)) {
        return true;
    }
    const bool groovyEnabled = m_debugFlags.debugEnableGroovyNative;
    if (!groovyEnabled && (superName.equals(kGroovyScript) || superName.equals(kGroovyClosure))) {
        return true;
    }
    if (interfaceCount > 0 && interfaces != nullptr && !m_excludedInterfaceNames.isEmpty()) {
        for (int32_t i = 0; i < interfaceCount; ++i) {
            if (m_excludedInterfaceNames.contains(interfaces[i]) ||
                (!groovyEnabled && interfaces[i].equals(kGroovyObject))) {
                return true;
            }
        }
    }
    if (matchesBuiltInNames(className)) {
        return true;
    }
    for (const Rule& rule : m_rules) {
        switch (rule.m_match) {
            case MatchKind::kStarts:
                if (className.startsWith(rule.m_pattern)) {
                    return true;
                }
                break;
            case MatchKind::kContains:
                // Position 0 is a match too, hence the comparison with >= 0.
                if (className.indexOf(rule.m_pattern) >= 0) {
                    return true;
                }
                break;
            case MatchKind::kEnds:
                if (className.endsWith(rule.m_pattern)) {
                    return true;
                }
                break;
            case MatchKind::kNone:
                break;
        }
    }
    return false;
}

// Reads only its argument and constants, so it does not itself depend on the lock its caller
// holds.
bool ClassExclusions::matchesBuiltInNames(const util::String& className) const {
    for (const char* prefix : kExcludedPrefixes) {
        if (className.startsWith(prefix)) {
            return true;
        }
    }
    if (className.endsWith(kExcludedSuffix) || className.endsWith(kProxySuffix)) {
        return true;
    }
    // The simple name runs from the last '/' on (the whole name when no '/' follows its first byte).
    const int slash = className.lastIndexOf('/');
    // For "com/a/Foo$$EnhancerByX" the search starts at 5, the last '/'. A package such as
    // "my/FastClassBy/Util" is therefore not taken for a proxy. Including the slash does no harm,
    // as no mark contains one.
    const int simpleStart = slash > 0 ? slash : 0;
    for (const char* mark : kProxyMarks) {
        if (contains(className, simpleStart, mark)) {
            return true;
        }
    }
    return false;
}

bool ClassExclusions::makeRule(const util::String& kind, const util::String& pattern,
                               std::vector<Rule>& out) const {
    // An empty pattern would fit every class name, so such a rule is dropped and the rest of the
    // batch goes on.
    if (pattern.isEmpty()) {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kWarning, "Ignoring exclusion rule '%s' without a pattern",
                                kind.c_str());
        }
        return false;
    }
    // Compared with the names of class files: in the VM's form.
    util::String internal = toModifiedUtf8(pattern);
    // "org.example." becomes "org/example/". Text from addExclusions has had its dots replaced
    // already, but patterns from addRules may still carry them.
    internal.replace('.', '/');
    // The kind is parsed once here, so that lookups switch on an enum; its text is kept for the
    // log.
    out.push_back(Rule{kind, internal, parseMatchKind(kind)});
    return true;
}

void ClassExclusions::appendRules(std::vector<Rule>& rules) {
    if (rules.empty()) {
        return;
    }
    // The merged list is sized before the lock is taken, so that under it rules are only copied (shared
    // texts) and moved; the old list is freed after it.
    std::vector<Rule> merged;
    // With 10 rules known and 3 new ones, room for 13 is reserved outside the lock. If the list
    // has grown to 12 by the time the lock is taken again, the round is repeated with room for 15.
    for (;;) {
        size_t known;
        {
            util::AutoLock<util::SpinLock> guard(m_excludeLock);
            known = m_rules.size();
        }
        merged.clear();
        merged.reserve(known + rules.size());
        util::AutoLock<util::SpinLock> guard(m_excludeLock);
        // An equal size means the reserved room suffices, so nothing is reallocated under the spin
        // lock. The new rules are moved only after this test, which leaves them intact for another
        // round.
        if (m_rules.size() == known) {
            merged.assign(m_rules.begin(), m_rules.end());
            for (Rule& rule : rules) {
                merged.push_back(std::move(rule));
            }
            // The old list ends up in merged, which was declared before the guard and is therefore
            // destroyed after the lock is released.
            m_rules.swap(merged);
            return;
        }
        // Another thread added rules in between: size again.
    }
}

void ClassExclusions::addExclusions(const char* text) {
    if (text == nullptr || *text == '\0') {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kWarning, "Could not set exclusions: %s",
                                text != nullptr ? text : "");
        }
        return;
    }
    util::String normalised(text);
    // Applied to the whole text before it is split, so dots in the kinds are replaced as well as
    // those in the patterns.
    normalised.replace('.', '/');
    if (m_debugFlags.debugExcludeNative && m_log != nullptr) {
        m_log->logFormatted(util::Log::kDebug, "Adding exclusions: %s", normalised.c_str());
    }
    agent::ExclusionList pairs;
    agent::parseKeyValueList(normalised, pairs);
    std::vector<Rule> rules;
    for (const auto& pair : pairs) {
        makeRule(pair.m_key, pair.m_value, rules);
    }
    // The batch is added in one step, so a concurrent lookup sees either none of its rules or all
    // of them.
    appendRules(rules);
}

void ClassExclusions::addRules(const agent::ExclusionList& list) {
    std::vector<Rule> rules;
    for (const auto& pair : list) {
        makeRule(pair.m_key, pair.m_value, rules);
    }
    appendRules(rules);
}

// The name is passed on as given, without the dot conversion that rule patterns get, so callers
// must supply the '/' form that lookups use.
void ClassExclusions::addExcludedClassName(const util::String& name) {
    util::AutoLock<util::SpinLock> guard(m_excludeLock);
    m_excludedClassNames.add(name);
}

void ClassExclusions::addExcludedSuperClassName(const util::String& name) {
    util::AutoLock<util::SpinLock> guard(m_excludeLock);
    m_excludedSuperClassNames.add(name);
}

void ClassExclusions::addExcludedInterfaceName(const util::String& name) {
    util::AutoLock<util::SpinLock> guard(m_excludeLock);
    m_excludedInterfaceNames.add(name);
}

std::vector<ClassExclusions::Rule> ClassExclusions::getRules() const {
    util::AutoLock<util::SpinLock> guard(m_excludeLock);
    // The copy is complete before the guard releases the lock, so the caller can walk it while
    // other threads add rules.
    return m_rules;
}

void ClassExclusions::logExcludePatterns() const {
    if (!m_debugFlags.debugExcludeNative || m_log == nullptr || !m_log->isLoggable(util::Log::kDebug)) {
        return;
    }
    // Works on a snapshot, so the spin lock is not held while the lines are written.
    const std::vector<Rule> rules = getRules();
    m_log->logFormatted(util::Log::kDebug, "%d exclude pattern:", static_cast<int>(rules.size()));
    for (size_t i = 0; i < rules.size(); ++i) {
        m_log->logFormatted(util::Log::kDebug, "\t[%d] %s: %s", static_cast<int>(i), rules[i].m_kind.c_str(),
                            rules[i].m_pattern.c_str());
    }
}

}  // namespace java
}  // namespace technology
