// The class road in a whole VM: a Java 17 VM loads the core built for tests, which reports JVMTI 1.2 so that
// instrumentation stays on, and runs testing/ClassRoad against the fake Collector. The application makes its
// classes from the class file of org.roadtest.Road0000 (a Supplier of "plain-<name>") under other names and
// defines them through loaders of its own; the Collector's transformer answers with the same bytes with
// "plain-" turned into "xform-", so a transformed class tells itself by its value.
//
// The core built with a sanitizer cannot be loaded into the plain java program, so these tests run in the
// plain build only.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/AgentJavaClasses.h"
#include "support/HotPlacement.h"
#include "support/JvmProcessFixture.h"
#include "support/SpawnedProcess.h"

namespace {

using testsupport::InstrumentationRequest;
using testsupport::SpawnedProcess;
using testsupport::TransformAnswer;

constexpr const char* kRoadClass = "com.vantorell.diagnostics.agent.testing.ClassRoad";
constexpr int kProcessTimeoutMs = 120000;
// JVMTI 1.2: a VM older than Java 9 as far as the agent can tell.
constexpr const char* kOlderJvmti = "QV_TEST_JVMTI_VERSION=0x30010200";
// Instrumentation requests beside the transformations.
constexpr int32_t kRequestUnloadClass = 7;
constexpr int32_t kRequestBlacklisted = 37;
// Control command 7: hot sensor placement.
constexpr int32_t kCommandRedefineClasses = 7;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The internal name "org/roadtest/RoadNNNN" (or another name of eight bytes that begins "R") a request's
// class bytes hold, in the class file's modified UTF-8, or "" for any other class.
std::string roadClassOf(const std::string& bytes) {
    const size_t at = bytes.find("org/roadtest/R");
    return at == std::string::npos || at + 21 > bytes.size() ? "" : bytes.substr(at, 21);
}

// Road classes named outside the basic plane: two letters and U+1D49C, eight bytes in modified UTF-8. As the
// application takes and prints them, as the Collector names them (standard UTF-8) and as the class file does.
struct GlyphName {
    std::string escaped;   // "Ra\uD835\uDC9C"
    std::string standard;  // "Ra" U+1D49C in standard UTF-8
    std::string modified;  // "Ra" and the surrogate pair, three bytes each
};
GlyphName glyphName(const std::string& letters) {
    return {letters + "\\uD835\\uDC9C", letters + "\xf0\x9d\x92\x9c", letters + "\xed\xa0\xb5\xed\xb2\x9c"};
}

// The class bytes a transformation request offers ("" for other requests).
std::string offeredBytes(const InstrumentationRequest& request) {
    return request.raws.empty() ? std::string() : request.raws[0];
}

class JvmtiClassRoadJvmTest : public testsupport::JvmProcessTest {
protected:
    void SetUp() override {
        JvmProcessTest::SetUp();
        if (setUpEnded()) {
            return;
        }
        m_template = testsupport::readFile(std::string(testsupport::Jvm::classPath()) + "/org/roadtest/Road0000.class");
        ASSERT_TRUE(contains(m_template, "plain-Road0000"));
        // Every road class is transformed unless the test says otherwise; every other class stays as it is.
        m_collector.instrumentation().setTransformer([this](const InstrumentationRequest& request) {
            TransformAnswer answer;
            const std::string bytes = offeredBytes(request);
            const std::string name = roadClassOf(bytes);
            if (name.empty()) {
                return answer;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            m_offered.push_back(name);
            auto cut = m_cut.find(name);
            if (cut != m_cut.end()) {
                // Status 200 (and the processing time a request 6 asks for), then what the test wrote.
                testsupport::WireWriter frames;
                frames.int32(200);
                if (request.code == testsupport::kRequestTransformTimed) {
                    frames.int64(0);
                }
                answer.useRaw = true;
                answer.raw = frames.raw(cut->second).bytes();
                return answer;
            }
            if (m_unchanged.count(name) == 0) {
                answer.newBytes = replaced(bytes, "plain-", "xform-");
            }
            auto additional = m_additional.find(name);
            if (additional != m_additional.end()) {
                answer.additionalClasses = {additional->second};
            }
            return answer;
        });
    }

    // The class file of org.roadtest.<name> as the application makes it.
    std::string forged(const std::string& name) const { return replaced(m_template, "Road0000", name); }

    std::string options(const std::string& more = "") const {
        return "server=127.0.0.1:" + std::to_string(m_collector.port()) + ",storage=" + m_dir.path() +
               ",loglevelcon=fine,loglevelfile=none,wait=60" + (more.empty() ? "" : "," + more);
    }
    std::vector<std::string> javaCommand(const std::string& agentOptions, const std::vector<std::string>& steps,
                                         const std::vector<std::string>& vmOptions = {}) const {
        std::vector<std::string> command = javaCommandStart();
        command.insert(command.end(), vmOptions.begin(), vmOptions.end());
        command.push_back(std::string("-agentpath:") + QV_TESTING_CORE_LIBRARY + "=" + agentOptions);
        command.push_back(kRoadClass);
        command.push_back("--classes");
        command.push_back(testsupport::Jvm::classPath());
        command.insert(command.end(), steps.begin(), steps.end());
        return command;
    }
    std::unique_ptr<SpawnedProcess> start(const std::string& agentOptions, const std::vector<std::string>& steps,
                                          const std::vector<std::string>& vmOptions = {}) {
        return std::unique_ptr<SpawnedProcess>(new SpawnedProcess(
            javaCommand(agentOptions, steps, vmOptions), m_dir.file("java-" + std::to_string(++m_runs) + ".out"),
            {kOlderJvmti}));
    }
    // Runs the application to its end; its output.
    std::string run(const std::string& agentOptions, const std::vector<std::string>& steps,
                    const std::vector<std::string>& vmOptions = {}) {
        std::unique_ptr<SpawnedProcess> process = start(agentOptions, steps, vmOptions);
        return finish(*process);
    }
    std::string finish(SpawnedProcess& process) {
        int status = -1;
        EXPECT_TRUE(process.waitForExit(status, kProcessTimeoutMs)) << process.output();
        EXPECT_EQ(0, status) << process.output();
        EXPECT_TRUE(contains(process.output(), "road: done")) << process.output();
        return process.output();
    }
    std::vector<InstrumentationRequest> requests(int32_t code) {
        return m_collector.instrumentation().requests(code);
    }
    // The road classes offered for transformation so far, in order.
    std::vector<std::string> offered() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_offered;
    }
    // Unload notices of a class so far.
    size_t unloadNotices(const std::string& name) {
        size_t count = 0;
        for (const InstrumentationRequest& request : requests(kRequestUnloadClass)) {
            count += !request.texts.empty() && request.texts[0].bytes == name ? 1 : 0;
        }
        return count;
    }

    std::string m_template;
    std::mutex m_mutex;
    std::vector<std::string> m_offered;
    // Classes the Collector leaves unchanged, and classes it answers with an additional agent class.
    std::set<std::string> m_unchanged;
    std::map<std::string, std::string> m_additional;
    // Classes the Collector answers with status 200 and then these bytes (a cut or malformed answer).
    std::map<std::string, std::string> m_cut;
    int m_runs = 0;
};

// The class-load hook: a class the Collector transforms runs its new code; one it leaves alone, one it
// blacklisted (told only that it loads again), one the configuration excludes (never offered) and one whose
// additional agent class does not exist (the transformation did not complete, so the VM gets the class as it
// was instead of one that fails with NoClassDefFoundError) run their own code. The VM goes on to a clean exit.
TEST_F(JvmtiClassRoadJvmTest, TheHookHandsTheVmNewBytesOnlyForCompletedTransformations) {
    m_unchanged = {"org/roadtest/Road0002"};
    m_additional = {{"org/roadtest/Road0003", "org.roadtest.NoSuchAgentClass"}};
    m_collector.instrumentation().setBlacklist({{"org.roadtest.Road0004", testsupport::md5Digest(forged("Road0004"))}});
    const std::string output =
        run(options("exclude=ends:Road0005"), {"--show", "Road0001", "--show", "Road0002", "--show", "Road0003",
                                               "--show", "Road0004", "--show", "Road0005"});
    EXPECT_FALSE(contains(output, "Java 9 is not supported by this Agent!")) << output;
    EXPECT_TRUE(contains(output, "road: Road0001 = xform-Road0001")) << output;
    EXPECT_TRUE(contains(output, "road: Road0002 = plain-Road0002")) << output;
    EXPECT_TRUE(contains(output, "road: Road0003 = plain-Road0003")) << output;
    EXPECT_TRUE(contains(output, "The transformation of org/roadtest/Road0003 did not complete: the class is "
                                 "loaded unchanged."))
        << output;
    EXPECT_TRUE(contains(output, "road: Road0004 = plain-Road0004")) << output;
    EXPECT_TRUE(contains(output, "road: Road0005 = plain-Road0005")) << output;
    EXPECT_FALSE(contains(output, "NoClassDefFoundError")) << output;

    EXPECT_EQ((std::vector<std::string>{"org/roadtest/Road0001", "org/roadtest/Road0002", "org/roadtest/Road0003"}),
              offered());
    const std::vector<InstrumentationRequest> blacklisted = requests(kRequestBlacklisted);
    ASSERT_EQ(1u, blacklisted.size());
    ASSERT_FALSE(blacklisted[0].texts.empty());
    EXPECT_EQ("org/roadtest/Road0004", blacklisted[0].texts[0].bytes);
}

// Names from the Collector in standard UTF-8 reach the VM in its own form, and its names the Collector in
// standard UTF-8, for a class named outside the basic plane: the additional agent class of a transformation
// (kept from request 4's list B) is defined into the class's loader, a blacklisted class is only told of
// (request 37, its name in standard UTF-8), a class an exclusion rule names is never offered, and hot sensor
// placement finds and redefines such a class.
TEST_F(JvmtiClassRoadJvmTest, NamesOutsideTheBasicPlaneTakeEveryRoadOfTheCollectorsNames) {
    const GlyphName additional = glyphName("Ra");
    const GlyphName blacklisted = glyphName("Rb");
    const GlyphName excluded = glyphName("Rc");
    const GlyphName placed = glyphName("Rd");
    testsupport::AgentClassesAnswer agentClasses;
    agentClasses.listA = testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    agentClasses.listB = {{"org.roadtest." + additional.standard, forged(additional.modified)}};
    m_collector.instrumentation().setAgentClasses(agentClasses);
    m_additional = {{"org/roadtest/Road0003", "org/roadtest/" + additional.standard}};
    m_unchanged = {"org/roadtest/" + placed.modified};
    m_collector.instrumentation().setBlacklist(
        {{"org.roadtest." + blacklisted.standard, testsupport::md5Digest(forged(blacklisted.modified))}});
    const std::string release = m_dir.file("placed");
    std::unique_ptr<SpawnedProcess> process =
        start(options("exclude=ends:" + excluded.standard),
              {"--show", "Road0003", "--has", additional.escaped, "--show", blacklisted.escaped, "--show",
               excluded.escaped, "--show", placed.escaped, "--ready", "--await", release, "--shown"});
    ASSERT_TRUE(process->waitForOutput("road: ready", kProcessTimeoutMs)) << process->output();
    std::string output = process->output();
    EXPECT_TRUE(contains(output, "road: Road0003 = xform-Road0003")) << output;
    EXPECT_TRUE(contains(output, "road: shown loader has " + additional.escaped + " = true")) << output;
    EXPECT_TRUE(contains(output, "road: " + blacklisted.escaped + " = plain-" + blacklisted.escaped))
        << output;
    EXPECT_TRUE(contains(output, "road: " + excluded.escaped + " = plain-" + excluded.escaped)) << output;
    const std::vector<std::string> offers = offered();
    const auto wasOffered = [&](const std::string& name) {
        return std::find(offers.begin(), offers.end(), "org/roadtest/" + name) != offers.end();
    };
    EXPECT_TRUE(wasOffered("Road0003")) << testing::PrintToString(offers);
    EXPECT_TRUE(wasOffered(placed.modified)) << testing::PrintToString(offers);
    EXPECT_FALSE(wasOffered(blacklisted.modified)) << testing::PrintToString(offers);
    EXPECT_FALSE(wasOffered(excluded.modified)) << testing::PrintToString(offers);
    const std::vector<InstrumentationRequest> told = requests(kRequestBlacklisted);
    ASSERT_EQ(1u, told.size());
    ASSERT_FALSE(told[0].texts.empty());
    EXPECT_EQ("org/roadtest/" + blacklisted.standard, told[0].texts[0].bytes);

    // The placed class's loader as the agent told it with its transformation request.
    int32_t loaderId = -1;
    for (int32_t code : {testsupport::kRequestTransform, testsupport::kRequestTransformTimed}) {
        for (const InstrumentationRequest& request : requests(code)) {
            if (roadClassOf(offeredBytes(request)) == "org/roadtest/" + placed.modified &&
                request.numbers.size() >= 2) {
                loaderId = static_cast<int32_t>(request.numbers[1]);
            }
        }
    }
    ASSERT_GT(loaderId, 0);
    testsupport::PlacedClass record;
    record.name = "org.roadtest." + placed.standard;
    record.bytes = replaced(forged(placed.modified), "plain-", "xform-");
    record.loader = loaderId;
    m_collector.sendCommand(kCommandRedefineClasses, 1, testsupport::placementPayload(0, "", {record}),
                            testsupport::readPlacementAnswer);
    std::string answer;
    ASSERT_TRUE(m_collector.collector().waitFor(
        [&] {
            for (const testsupport::JournalCommand& command : m_collector.commands()) {
                if (command.code == kCommandRedefineClasses) {
                    answer = command.answerBytes;
                    return true;
                }
            }
            return false;
        },
        kProcessTimeoutMs));
    // No freed loader, status 200.
    EXPECT_EQ((std::vector<int32_t>{0, 200}), testsupport::placementAnswerInts(answer)) << process->output();
    ASSERT_TRUE(testsupport::writeFile(release, ""));
    output = finish(*process);
    EXPECT_TRUE(contains(output, "1/1 class(es) redefined")) << output;
    EXPECT_TRUE(contains(output, "road: " + placed.escaped + " = xform-" + placed.escaped)) << output;
}

// The agent's own classes are defined in an order that needs no second attempt, so each of them passes the
// class-load hook, and reaches the Collector, once: a definition that fails on a class not yet defined still
// runs the hook.
TEST_F(JvmtiClassRoadJvmTest, EachAgentClassIsOfferedOnce) {
    const std::vector<testsupport::AgentClassEntry> agentClasses =
        testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    const std::string output = run(options("debugJavaAgentNative=true"), {"--show", "Road0001"});
    EXPECT_TRUE(contains(output, "Agent classes defined successfully")) << output;
    EXPECT_FALSE(contains(output, "cannot be defined")) << output;
    std::map<std::string, size_t> offers;
    for (int32_t code : {testsupport::kRequestTransform, testsupport::kRequestTransformTimed}) {
        for (const InstrumentationRequest& request : requests(code)) {
            for (const testsupport::AgentClassEntry& entry : agentClasses) {
                offers[entry.name] += offeredBytes(request) == entry.bytes ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(1u, offers["com.vantorell.diagnostics.agent.Agent"]);
    for (const auto& offered : offers) {
        EXPECT_LE(offered.second, 1u) << offered.first;
    }
}

// With the class information debug flag the hook logs each class with its loader chain, loader by loader up
// to the bootstrap loader ("null"); a chain deeper than 32 loaders is cut off with "...".
TEST_F(JvmtiClassRoadJvmTest, TheHookDescribesLoaderChainsUpToTheirCap) {
    const std::string output = run(options("loglevelcon=debug,debugClassLoadClassInformationNative=true"),
                                   {"--deep", "Road0030", "2", "--deep", "Road0031", "40"});
    EXPECT_TRUE(contains(output, "road: Road0031 = xform-Road0031")) << output;
    const std::string loader = "com/vantorell/diagnostics/agent/testing/ClassRoad$RoadLoader@";
    const auto lineOf = [&](const std::string& name) {
        const size_t end = output.find(": '" + name + "'");
        const size_t start = output.rfind("ClassFileLoadHook: ", end);
        return end == std::string::npos || start == std::string::npos ? std::string()
                                                                       : output.substr(start, end - start);
    };
    const std::string shallow = lineOf("org/roadtest/Road0030");
    EXPECT_EQ(2u, testsupport::occurrences(shallow, loader)) << shallow;
    EXPECT_TRUE(contains(shallow, " > null")) << shallow;
    const std::string deep = lineOf("org/roadtest/Road0031");
    EXPECT_EQ(32u, testsupport::occurrences(deep, loader)) << deep;
    EXPECT_TRUE(contains(deep, " > ...")) << deep;
}

// Classes of loaders that went away are unloaded at a collection: each one's unload notice reaches the
// Collector (the class unload task sends what ObjectFree queued), as many as the VM's own log tells.
TEST_F(JvmtiClassRoadJvmTest, ClassesOfLoadersThatWentAwayAreReportedUnloaded) {
    const int kLoaders = 20;
    const std::string release = m_dir.file("release");
    std::unique_ptr<SpawnedProcess> process =
        start(options(), {"--unload", "Road0010", std::to_string(kLoaders), "--ready", "--await", release},
              {"-Xlog:class+unload=info:stdout"});
    ASSERT_TRUE(process->waitForOutput("road: ready", kProcessTimeoutMs)) << process->output();
    EXPECT_TRUE(contains(process->output(), "road: unloaded " + std::to_string(kLoaders))) << process->output();
    const size_t unloadedByVm = testsupport::occurrences(process->output(), "unloading class org.roadtest.Road0010 ");
    EXPECT_EQ(static_cast<size_t>(kLoaders), unloadedByVm) << process->output();
    EXPECT_TRUE(m_collector.collector().waitFor(
        [&] { return unloadNotices("org/roadtest/Road0010") >= unloadedByVm; }, kProcessTimeoutMs));
    ASSERT_TRUE(testsupport::writeFile(release, ""));
    finish(*process);
    EXPECT_EQ(unloadedByVm, unloadNotices("org/roadtest/Road0010"));
    EXPECT_EQ(static_cast<size_t>(kLoaders), offered().size());
}

// Classes freed just before the VM ends, long before the next pass of the class unload task (every 10 s):
// their unload notices still reach the Collector, with the log-off at the latest.
TEST_F(JvmtiClassRoadJvmTest, ClassesFreedJustBeforeTheEndAreReportedUnloaded) {
    const int kLoaders = 20;
    const std::string output = run(options(), {"--unload", "Road0011", std::to_string(kLoaders)},
                                   {"-Xlog:class+unload=info:stdout"});
    EXPECT_TRUE(contains(output, "road: unloaded " + std::to_string(kLoaders))) << output;
    const size_t unloadedByVm = testsupport::occurrences(output, "unloading class org.roadtest.Road0011 ");
    EXPECT_EQ(static_cast<size_t>(kLoaders), unloadedByVm) << output;
    m_collector.collector().waitFor([&] { return unloadNotices("org/roadtest/Road0011") >= unloadedByVm; },
                                    kProcessTimeoutMs);
    EXPECT_EQ(unloadedByVm, unloadNotices("org/roadtest/Road0011")) << output;
}

// A Collector that does not answer a transformation within the socket time-out: the class loads unchanged,
// and the application and the VM go on to their end.
TEST_F(JvmtiClassRoadJvmTest, AClassLoadsUnchangedWhenTheCollectorStalls) {
    m_collector.instrumentation().setDelay([](const InstrumentationRequest& request) {
        return roadClassOf(offeredBytes(request)) == "org/roadtest/Road0020" ? 20000 : 0;
    });
    const std::string output = run(options("sotimeout=5"), {"--show", "Road0020"});
    EXPECT_TRUE(contains(output, "road: Road0020 = plain-Road0020")) << output;
    EXPECT_EQ(1u, m_collector.instrumentation().heldAnswers());
}

// A class exchange that fails half-way leaves the hook nothing to act on: neither the 32767 additional agent
// classes a Collector announced before it stalled nor the one good name it sent before a broken length are
// looked up or defined into the application's loader, and the class loads unchanged.
TEST_F(JvmtiClassRoadJvmTest, AnExchangeThatFailedHalfWayDefinesNothing) {
    // The agent class that the broken answer names first, kept by the agent for definition by name.
    testsupport::AgentClassesAnswer agentClasses;
    agentClasses.listA = testsupport::collectAgentJavaClasses(testsupport::Jvm::classPath());
    agentClasses.listB = {{"org.roadtest.Road0041", forged("Road0041")}};
    m_collector.instrumentation().setAgentClasses(agentClasses);
    struct Case {
        const char* name;
        std::string afterStatus;
    };
    const Case cases[] = {
        {"32767 names announced, then a stall", testsupport::WireWriter().int32(0).int16(32767).bytes()},
        {"a good name, then a broken length", testsupport::WireWriter()
                                                  .int32(0)
                                                  .int16(2)
                                                  .shortText("org/roadtest/Road0041")
                                                  .shortTextHeader(-2)
                                                  .bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_cut = {{"org/roadtest/Road0040", c.afterStatus}};
        const std::string output = run(options("sotimeout=2"), {"--show", "Road0040", "--has", "Road0041"});
        EXPECT_TRUE(contains(output, "road: Road0040 = plain-Road0040")) << output;
        EXPECT_TRUE(contains(output, "road: shown loader has Road0041 = false")) << output;
        EXPECT_FALSE(contains(output, "Additional agent class")) << output;
        EXPECT_FALSE(contains(output, "cannot be found")) << output;
    }
}

// 16 threads define classes in loaders they drop while another thread collects garbage and the Collector
// answers each road class only after a while: class loading, ObjectFree at every collection and the unload
// notices go on side by side without a deadlock (the test's time-out is the watchdog), and every unload the
// agent saw is reported.
TEST_F(JvmtiClassRoadJvmTest, LoadingOnManyThreadsWhileCollectingNeverDeadlocks) {
    m_collector.instrumentation().setKeepRequests(false);
    m_collector.instrumentation().setDelay([](const InstrumentationRequest& request) {
        return roadClassOf(offeredBytes(request)).empty() ? 0 : 2;
    });
    const std::string output = run(options(), {"--stress", "16", "4000"});
    EXPECT_TRUE(contains(output, "road: stress defined ")) << output;
    EXPECT_FALSE(contains(output, "with failures")) << output;
    EXPECT_GT(offered().size(), 16u);
}

// Hot sensor placement on 8 loaded classes, one of whose new class files is broken: the batch is split until
// the broken class stands alone, the 7 others run their new code, and the answer names the broken one (by its
// position) with the VM's error.
TEST_F(JvmtiClassRoadJvmTest, HotPlacementRedefinesLoadedClassesInStepsAndAnswersPerClass) {
    const int kClasses = 8;
    const int kBroken = 5;
    for (int i = 0; i < kClasses; ++i) {
        m_unchanged.insert("org/roadtest/Road" + std::to_string(3000 + i));
    }
    const std::string placed = m_dir.file("placed");
    std::unique_ptr<SpawnedProcess> process =
        start(options(), {"--keep", "3000", std::to_string(kClasses), "--values", "--ready", "--await", placed,
                          "--values"});
    ASSERT_TRUE(process->waitForOutput("road: ready", kProcessTimeoutMs)) << process->output();
    EXPECT_TRUE(contains(process->output(), "road: Road3000 = plain-Road3000")) << process->output();
    // The loader's id as the agent told it with the transformation requests.
    int32_t loaderId = -1;
    for (int32_t code : {testsupport::kRequestTransform, testsupport::kRequestTransformTimed}) {
        for (const InstrumentationRequest& request : requests(code)) {
            if (roadClassOf(offeredBytes(request)) == "org/roadtest/Road3000" && request.numbers.size() >= 2) {
                loaderId = static_cast<int32_t>(request.numbers[1]);
            }
        }
    }
    ASSERT_GT(loaderId, 0);

    std::vector<testsupport::PlacedClass> classes;
    for (int i = 0; i < kClasses; ++i) {
        const std::string name = "Road" + std::to_string(3000 + i);
        testsupport::PlacedClass record;
        record.name = "org.roadtest." + name;
        record.bytes = i == kBroken ? std::string("\xca\xfe\xba\xbe broken", 12)
                                    : replaced(forged(name), "plain-", "xform-");
        record.loader = loaderId;
        classes.push_back(record);
    }
    m_collector.sendCommand(kCommandRedefineClasses, kClasses, testsupport::placementPayload(0, "", classes),
                            testsupport::readPlacementAnswer);
    std::string answer;
    const auto answered = [&] {
        for (const testsupport::JournalCommand& command : m_collector.commands()) {
            if (command.code == kCommandRedefineClasses) {
                answer = command.answerBytes;
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(m_collector.collector().waitFor(answered, kProcessTimeoutMs));
    const std::vector<int32_t> ints = testsupport::placementAnswerInts(answer);
    // No freed loader, status 500, one error: the broken class's position and a JVMTI error.
    ASSERT_EQ(5u, ints.size()) << process->output();
    EXPECT_EQ(0, ints[0]);
    EXPECT_EQ(500, ints[1]);
    EXPECT_EQ(1, ints[2]);
    EXPECT_EQ(kBroken, ints[3]);
    EXPECT_NE(0, ints[4]);

    ASSERT_TRUE(testsupport::writeFile(placed, ""));
    const std::string output = finish(*process);
    // The 8 fail together and are halved: the first 4 pass; the other 4 fail and are halved, 2 that hold the
    // broken class fail and are halved again (one passes, the broken one fails alone), the last 2 pass.
    EXPECT_TRUE(contains(output, "1 error(s) occurred, 7/8 class(es) redefined in 4 step(s).")) << output;
    const size_t after = output.find("road: ready");
    for (int i = 0; i < kClasses; ++i) {
        const std::string name = "Road" + std::to_string(3000 + i);
        const std::string value = "road: " + name + " = " + (i == kBroken ? "plain-" : "xform-") + name;
        EXPECT_NE(std::string::npos, output.find(value, after)) << output;
    }
}

}  // namespace
