#pragma once

#include <cstdint>
#include <vector>

#include "agent/Option.h"
#include "util/HashSet.h"
#include "util/SpinLock.h"
#include "util/String.h"

namespace agent {
class DebugFlags;
}
namespace util {
class Log;
}

namespace technology {
namespace java {

// Which classes the Java agent never offers for instrumentation: excluded class names, excluded super-class
// names (with the reflection accessors and proxy bases built in), excluded interface names, generated
// classes recognised by name, and the configured rules "kind:pattern" (kinds "starts", "contains", "ends";
// a rule of any other kind never matches). Patterns may use '.' or '/' as package separator; they are kept
// in internal form ('/') and in the VM's modified UTF-8 (the form of the class files' names they are matched
// against; rules arrive in standard UTF-8), converted once when the rule is added.
//
// Every class-loading thread asks isClassExcluded; the controller thread adds rules. The state is read and
// written under the spin lock "excludeLock" (a leaf lock): a decision sees a consistent rule list. Rule text
// is parsed and logged before the lock is taken.
class ClassExclusions {
public:
    enum class MatchKind { kStarts, kContains, kEnds, kNone };

    struct Rule {
        util::String m_kind;     // as configured
        util::String m_pattern;  // internal form
        MatchKind m_match;
    };

    // The log and the debug flags (debugExcludeNative, debugEnableGroovyNative) are not owned and must
    // outlive the object.
    ClassExclusions(util::Log* log, const agent::DebugFlags& debugFlags);
    ~ClassExclusions();
    ClassExclusions(const ClassExclusions&) = delete;
    ClassExclusions& operator=(const ClassExclusions&) = delete;

    // True when the class is never to be instrumented. interfaces holds interfaceCount names (may be null
    // when the count is 0).
    bool isClassExcluded(const util::String& className, const util::String& superName, int32_t interfaceCount,
                         const util::String* interfaces) const;

    // Appends the rules of a text "kind:pattern;kind:pattern..." (as the Collector sends it) after the rules
    // there are. A null or empty text adds nothing (with a warning); so does a rule with an empty pattern,
    // which would otherwise match every class.
    void addExclusions(const char* text);
    // Appends the configured rules (the configuration's option "exclude"), with the checks of addExclusions.
    void addRules(const agent::ExclusionList& rules);

    void addExcludedClassName(const util::String& name);
    void addExcludedSuperClassName(const util::String& name);
    void addExcludedInterfaceName(const util::String& name);

    // With debugExcludeNative and a log that admits debug lines: the rules, one line each.
    void logExcludePatterns() const;

    // A copy of the rules in list order.
    std::vector<Rule> getRules() const;

    static MatchKind parseMatchKind(const util::String& kind);

private:
    // Converts and checks one rule into out; false (with a warning) for a rule that is dropped.
    bool makeRule(const util::String& kind, const util::String& pattern, std::vector<Rule>& out) const;
    void appendRules(std::vector<Rule>& rules);
    bool matchesBuiltInNames(const util::String& className) const;

    util::Log* m_log;
    const agent::DebugFlags& m_debugFlags;

    mutable util::SpinLock m_excludeLock;  // "excludeLock"
    util::HashSet<util::String> m_excludedClassNames;
    util::HashSet<util::String> m_excludedSuperClassNames;
    util::HashSet<util::String> m_excludedInterfaceNames;
    std::vector<Rule> m_rules;
};

}  // namespace java
}  // namespace technology
