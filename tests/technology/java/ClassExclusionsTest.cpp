// Which classes the Java agent never offers for instrumentation: built-in names, the exclusion sets, the
// Groovy switch, and the configured and Collector-sent rules.

#include "technology/java/ClassExclusions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/DebugFlags.h"
#include "agent/OptionConversions.h"
#include "support/TestHelpers.h"
#include "util/Log.h"

namespace {

using technology::java::ClassExclusions;

class ClassExclusionsTest : public testsupport::LogFixture {
protected:
    ClassExclusionsTest() : LogFixture(util::Log::kNone) {}

    // Builds a fresh rule list and fresh flags for each test, so rules added in one test cannot
    // decide another. The base class goes first because both objects take its log.
    void SetUp() override {
        LogFixture::SetUp();
        m_flags.reset(new agent::DebugFlags(m_log));
        m_exclusions.reset(new ClassExclusions(m_log, *m_flags));
    }
    // Releases in the reverse order of SetUp: the exclusions were given a reference to the flags,
    // and both were given the log, so each goes before what it refers to.
    void TearDown() override {
        m_exclusions.reset();
        m_flags.reset();
        LogFixture::TearDown();
    }

    // Asks for one decision. With the default super class and no interfaces, the outcome rests on
    // the name alone. The name list is local to the call, so several threads can call this at once
    // and share nothing but m_exclusions.
    bool excluded(const std::string& name, const std::string& superName = "java/lang/Object",
                  const std::vector<std::string>& interfaces = {}) {
        std::vector<util::String> names;
        for (const std::string& i : interfaces) {
            names.push_back(i.c_str());
        }
        // The vector owns the converted names and outlives the call. An empty list is passed as a
        // null pointer with a count of 0.
        return m_exclusions->isClassExcluded(name.c_str(), superName.c_str(),
                                             static_cast<int32_t>(names.size()),
                                             names.empty() ? nullptr : names.data());
    }

    // Tests change these flags after m_exclusions was built and expect the next decision to
    // follow, so it has to be the same object and not a copy.
    std::unique_ptr<agent::DebugFlags> m_flags;
    std::unique_ptr<ClassExclusions> m_exclusions;
};

// One class as the agent would meet it, with the expected decision. Two tests use it for their
// tables.
struct Case {
    const char* name;
    const char* superName;
    std::vector<std::string> interfaces;
    bool excluded;
};

TEST_F(ClassExclusionsTest, BuiltInNamesAndSuperClasses) {
    // Several rows come in pairs that show where a rule ends. GeneratedMethodAccessor1 is excluded
    // through its super class and not its name. CGLIB$$ counts at the start of the part after the
    // last slash, so com/foo/x/CGLIB$$Thing is excluded and com/foo/CGLIB$$x/Bar is not, and a
    // name without a package is treated as that last part. Under gen/, c42 is excluded and d42 is
    // not.
    const Case cases[] = {
        {"sun/reflect/GeneratedMethodAccessor1", "sun/reflect/MethodAccessorImpl", {}, true},
        {"sun/reflect/GeneratedMethodAccessor1", "java/lang/Object", {}, false},
        {"a/Ser", "sun/reflect/SerializationConstructorAccessorImpl", {}, true},
        {"a/Ctor", "sun/reflect/ConstructorAccessorImpl", {}, true},
        {"a/Acc", "com/sun/xml/bind/v2/runtime/reflect/Accessor", {}, true},
        {"a/Frag", "gw/lang/reflect/gs/FragmentInstance", {}, true},
        {"com/foo/Bar$$EnhancerByCGLIB$$1", "com/foo/Bar", {}, true},
        {"com/foo/CGLIB$$x/Bar", "java/lang/Object", {}, false},
        {"com/foo/Bar$$FastClassByGuice$$2", "java/lang/Object", {}, true},
        {"com/foo/x/CGLIB$$Thing", "java/lang/Object", {}, true},
        {"CGLIB$$NoPackage", "java/lang/Object", {}, true},
        {"com/foo/Bean$Proxy$_$$_WeldClientProxy", "java/lang/Object", {}, true},
        {"com/foo/Bean_WeldClientProxyNot", "java/lang/Object", {}, false},
        {"org/mozilla/javascript/gen/c42", "java/lang/Object", {}, true},
        {"org/mozilla/javascript/gen/d42", "java/lang/Object", {}, false},
        {"ASMAccessorImpl_17", "java/lang/Object", {}, true},
        {"org/apache/derby/exe/ac601a400f", "java/lang/Object", {}, true},
        {"com/x/Y$$qvt", "java/lang/Object", {}, true},
        {"groovy/Script1", "groovy/lang/Script", {}, true},
        {"groovy/Closure1", "groovy/lang/Closure", {}, true},
        // The interface set is empty, so the Groovy object interface alone does not exclude.
        {"groovy/Plain", "java/lang/Object", {"groovy/lang/GroovyObject"}, false},
        {"java/util/ArrayList", "java/util/AbstractList", {"java/util/List", "java/io/Serializable"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.excluded, excluded(c.name, c.superName, c.interfaces))
            << c.name << " extends " << c.superName;
    }
}

TEST_F(ClassExclusionsTest, TheGroovySwitchAdmitsScriptsAndClosures) {
    // The switch is read at each decision: the same object admits the script here and excludes it
    // again once the flag is cleared.
    m_flags->debugEnableGroovyNative = true;
    EXPECT_FALSE(excluded("groovy/Script1", "groovy/lang/Script"));
    EXPECT_FALSE(excluded("groovy/Closure1", "groovy/lang/Closure"));
    m_flags->debugEnableGroovyNative = false;
    EXPECT_TRUE(excluded("groovy/Script1", "groovy/lang/Script"));
}

TEST_F(ClassExclusionsTest, TheExclusionSets) {
    m_exclusions->addExcludedClassName("java/io/ObjectInputStream");
    m_exclusions->addExcludedSuperClassName("com/acme/Generated");
    // The set holds class names, so ObjectInputStream is excluded whatever it extends, while
    // ObjectOutputStream, which no entry names, is admitted.
    EXPECT_TRUE(excluded("java/io/ObjectInputStream", "java/io/InputStream"));
    EXPECT_TRUE(excluded("com/acme/G1", "com/acme/Generated"));
    EXPECT_FALSE(excluded("java/io/ObjectOutputStream", "java/io/OutputStream"));

    // Once the interface set holds a name, the Groovy object interface counts too (unless Groovy is on).
    m_exclusions->addExcludedInterfaceName("com/acme/Marker");
    // The marker is the second interface, so the search has to go past the first one that does not
    // match.
    EXPECT_TRUE(excluded("com/acme/M", "java/lang/Object", {"java/io/Serializable", "com/acme/Marker"}));
    // The same class was admitted in the table of built-in names. What differs is that the
    // interface set is no longer empty.
    EXPECT_TRUE(excluded("groovy/Plain", "java/lang/Object", {"groovy/lang/GroovyObject"}));
    m_flags->debugEnableGroovyNative = true;
    EXPECT_FALSE(excluded("groovy/Plain", "java/lang/Object", {"groovy/lang/GroovyObject"}));
    // A set with entries does not exclude by itself: Serializable is not in it.
    EXPECT_FALSE(excluded("com/acme/N", "java/lang/Object", {"java/io/Serializable"}));
}

TEST_F(ClassExclusionsTest, RulesMatchInInternalFormAndRulesOfOtherKindsMatchNothing) {
    m_exclusions->addExclusions("starts:com.acme;ends:Test");
    // A second call adds to the list and replaces nothing, which the count of 4 below confirms.
    m_exclusions->addExclusions("contains:/internal/;prefix:org");
    // "starts" compares plain text without regard to package borders, so com/acme also takes in
    // com/acmeX, but not net/com/acme/X. The class org/x/Other would be excluded if the "prefix"
    // rule had any effect.
    const Case cases[] = {
        {"com/acme/X", "java/lang/Object", {}, true},
        {"org/x/MyTest", "java/lang/Object", {}, true},
        {"org/x/internal/Impl", "java/lang/Object", {}, true},
        {"org/x/Other", "java/lang/Object", {}, false},
        {"com/acmeX", "java/lang/Object", {}, true},
        {"net/com/acme/X", "java/lang/Object", {}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.excluded, excluded(c.name, c.superName, c.interfaces)) << c.name;
    }
    const std::vector<ClassExclusions::Rule> rules = m_exclusions->getRules();
    ASSERT_EQ(4u, rules.size());
    // The dots were turned into slashes when the rule was added, so a decision compares it
    // directly with the internal class name.
    EXPECT_STREQ("com/acme", rules[0].m_pattern.c_str());
    // A rule of an unknown kind stays in the list under its own word and in its place, marked
    // kNone so that it matches nothing.
    EXPECT_STREQ("prefix", rules[3].m_kind.c_str());
    EXPECT_EQ(ClassExclusions::MatchKind::kNone, rules[3].m_match);
}

TEST_F(ClassExclusionsTest, ConfiguredRulesAreConvertedOnceWhenAdded) {
    agent::ExclusionList configured;
    // The dots at the edges matter. "org.example." becomes "org/example/", which leaves out
    // org/examples/App, and ".Generated" becomes "/Generated", which needs a slash before the
    // word, as in x/y/Generated.
    agent::parseKeyValueList("starts:org.example.;ends:.Generated", configured);
    m_exclusions->addRules(configured);
    EXPECT_TRUE(excluded("org/example/App"));
    EXPECT_TRUE(excluded("x/y/Generated"));
    EXPECT_FALSE(excluded("org/examples/App"));
    // The configuration's own list stays as configured.
    EXPECT_STREQ("org.example.", configured.get(0).m_value.c_str());
}

TEST_F(ClassExclusionsTest, EmptyPatternsAndEmptyTextsAddNothingAndAreLogged) {
    m_log->setConsoleLevel(util::Log::kWarning);
    testing::internal::CaptureStderr();
    // An empty text is a prefix and a suffix of any name, so keeping the first two rules would
    // exclude all classes. The third shows that a dropped rule does not stop the ones after it.
    m_exclusions->addExclusions("starts:;ends:;contains:x/Y");
    m_exclusions->addExclusions("");
    m_exclusions->addExclusions(nullptr);
    agent::ExclusionList configured;
    // The same rule through the configured list: addRules drops the empty pattern too, which
    // leaves one rule in total.
    agent::parseKeyValueList("ends:", configured);
    m_exclusions->addRules(configured);
    const std::string output = testing::internal::GetCapturedStderr();
    ASSERT_EQ(1u, m_exclusions->getRules().size());
    EXPECT_FALSE(excluded("any/Class"));
    // "a/x/Yes" contains "x/Y" in the middle, which proves that the remaining rule is in force.
    EXPECT_TRUE(excluded("a/x/Yes"));
    EXPECT_NE(std::string::npos, output.find("Ignoring exclusion rule 'starts' without a pattern")) << output;
    EXPECT_NE(std::string::npos, output.find("Ignoring exclusion rule 'ends' without a pattern")) << output;
    // The line break in the searched text pins down that nothing follows the colon when the text
    // is empty.
    EXPECT_NE(std::string::npos, output.find("Could not set exclusions: \n")) << output;
}

TEST_F(ClassExclusionsTest, TheRuleDumpNeedsTheDebugFlag) {
    // The level alone would let the dump through, so the empty output below is due to the flag
    // being off.
    m_log->setConsoleLevel(util::Log::kDebug);
    m_exclusions->addExclusions("starts:com.acme;ends:Test");
    testing::internal::CaptureStderr();
    m_exclusions->logExcludePatterns();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    m_flags->debugExcludeNative = true;
    testing::internal::CaptureStderr();
    // Logged in its converted form, x/y, and added as the third rule after the two from before the
    // flag was set.
    m_exclusions->addExclusions("contains:x.y");
    m_exclusions->logExcludePatterns();
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, output.find("Adding exclusions: contains:x/y")) << output;
    // The dump covers the whole list and not just the last call. Its numbers start at 0 and follow
    // the order in which the rules were added.
    EXPECT_NE(std::string::npos, output.find("3 exclude pattern:")) << output;
    EXPECT_NE(std::string::npos, output.find("\t[0] starts: com/acme")) << output;
    EXPECT_NE(std::string::npos, output.find("\t[1] ends: Test")) << output;
    EXPECT_NE(std::string::npos, output.find("\t[2] contains: x/y")) << output;
}

// Decisions on class-loading threads while the controller adds rules: each decision sees a whole rule list,
// earlier rules stay, and a rule once seen stays seen.
TEST_F(ClassExclusionsTest, DecisionsRunWhileRulesAreAdded) {
    constexpr int kRules = 200;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 4; ++t) {
        loaders.emplace_back([&] {
            // Belongs to one thread and carries over what it saw in earlier rounds, so each thread
            // checks its own sequence of decisions.
            bool seenLate = false;
            while (!done.load()) {
                // Asked before the last rule, so in a single round early may be false and late
                // true if the controller adds rules in between. That is why the check below relies
                // on seenLate from an earlier round: by then both rules were in the list.
                const bool early = excluded("rule/r0/Class");
                const bool late = excluded("rule/last/Class");
                if (seenLate && (!late || !early)) {
                    failures.fetch_add(1);
                }
                // Updated after the check, so it takes effect from the next round on.
                seenLate = seenLate || late;
            }
        });
    }
    std::thread controller([&] {
        for (int i = 0; i < kRules; ++i) {
            // The closing dot becomes a slash, so the rule for r1 does not also match r10 or r100.
            m_exclusions->addExclusions(("starts:rule.r" + std::to_string(i) + ".").c_str());
        }
        m_exclusions->addExclusions("starts:rule.last.");
        // Set after the last rule is in place. The loaders run until they see it, so they keep
        // deciding during all the additions.
        done.store(true);
    });
    // The controller is joined first because the loaders end only after it has set done.
    // Afterwards no thread is left and the totals can be read.
    controller.join();
    for (std::thread& t : loaders) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    // 200 numbered rules and the last one make 201, so no addition was lost while decisions were
    // running.
    EXPECT_EQ(static_cast<size_t>(kRules + 1), m_exclusions->getRules().size());
    EXPECT_TRUE(excluded("rule/last/Class"));
}

}  // namespace
