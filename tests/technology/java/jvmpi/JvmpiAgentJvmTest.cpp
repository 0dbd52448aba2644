// The JVMPI agent from JVM_OnLoad to JVM_SHUT_DOWN: a fake JVMPI virtual machine in front of the binary's real
// JVM (JNI goes to the real one) delivers the events, and the fake Collector on loopback negotiates the
// events, answers the class transformations and drives the control channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../agent/ChannelTestSupport.h"
#include "../../../agent/ConfigTestSupport.h"
#include "../JavaStartTestSupport.h"
#include "agent/Client.h"
#include "agent/Controller.h"
#include "agent/InstrumentorClient.h"
#include "support/ClassFileBuilder.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/FakeJvmpiVm.h"
#include "support/InstrumentationPeer.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiLoadedClasses.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "technology/shared/RecoveryInformation.h"
#include "technology/shared/event/OnDemandEventProviders.h"
#include "technology/java/JavaStackFrame.h"
#include "util/ArrayList.h"
#include "util/Bitset.h"
#include "util/Counter.h"

extern "C" jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

namespace {

using technology::java::jvmpi::JvmpiAgent;
using testsupport::FakeJvmpiVm;

constexpr int32_t kTransformRequest = 3;
constexpr int32_t kUnloadRequest = 7;

using testsupport::bitsOf;

std::vector<int> range(int from, int to) {
    std::vector<int> bits;
    for (int bit = from; bit <= to; ++bit) {
        bits.push_back(bit);
    }
    return bits;
}

std::vector<int> without(std::vector<int> bits, std::initializer_list<int> removed) {
    for (int bit : removed) {
        bits.erase(std::remove(bits.begin(), bits.end(), bit), bits.end());
    }
    return bits;
}

std::vector<unsigned char> classBytes(const std::string& name, const std::string& superName = "java/lang/Object") {
    const std::string bytes =
        testsupport::ClassFileBuilder::simple(name, superName).tail(std::string(6, '\0')).build();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// A JVMPI agent whose simple memory dump asks for the VM's heap dump once the test lets it go.
class HeapDumpAgent : public JvmpiAgent {
public:
    void createMemoryDump(bool) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_go; });
        lock.unlock();
        m_requested = getRequestedEvent().requestHeapDump(getJvmpi(), JVMPI_DUMP_LEVEL_0);
        lock.lock();
        m_done = true;
        m_changed.notify_all();
    }
    bool waitUntilEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_entered; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_go = true;
        m_changed.notify_all();
    }
    bool done() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    bool requested() const { return m_requested; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_go = false;
    bool m_done = false;
    std::atomic<bool> m_requested{false};
};

// System properties of the running VM set for a test and restored afterwards.
class ScopedProperties {
public:
    explicit ScopedProperties(JNIEnv* env) : m_env(env) {
        m_system = env->FindClass("java/lang/System");
        m_get = env->GetStaticMethodID(m_system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        m_set = env->GetStaticMethodID(m_system, "setProperty",
                                       "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        m_clear = env->GetStaticMethodID(m_system, "clearProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    }
    ~ScopedProperties() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            apply(it->first, it->second.first ? it->second.second.c_str() : nullptr);
        }
        m_env->DeleteLocalRef(m_system);
    }
    ScopedProperties(const ScopedProperties&) = delete;
    ScopedProperties& operator=(const ScopedProperties&) = delete;

    // Sets the property (null clears it), keeping its first value for the restore.
    void set(const std::string& name, const char* value) {
        if (std::none_of(m_saved.begin(), m_saved.end(), [&](const auto& saved) { return saved.first == name; })) {
            jstring key = m_env->NewStringUTF(name.c_str());
            auto old = static_cast<jstring>(m_env->CallStaticObjectMethod(m_system, m_get, key));
            EXPECT_FALSE(m_env->ExceptionCheck());
            std::pair<bool, std::string> value{old != nullptr, testsupport::javaText(m_env, old)};
            m_saved.emplace_back(name, value);
            m_env->DeleteLocalRef(old);
            m_env->DeleteLocalRef(key);
        }
        apply(name, value);
    }

private:
    void apply(const std::string& name, const char* value) {
        jstring key = m_env->NewStringUTF(name.c_str());
        jstring text = value != nullptr ? m_env->NewStringUTF(value) : nullptr;
        jobject old = value != nullptr ? m_env->CallStaticObjectMethod(m_system, m_set, key, text)
                                       : m_env->CallStaticObjectMethod(m_system, m_clear, key);
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(old);
        m_env->DeleteLocalRef(text);
        m_env->DeleteLocalRef(key);
    }

    JNIEnv* m_env;
    jclass m_system;
    jmethodID m_get;
    jmethodID m_set;
    jmethodID m_clear;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

class JvmpiAgentJvmTest : public testsupport::JvmTest {
protected:
    void SetUp() override {
        testsupport::JvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_vm.reset(new FakeJvmpiVm(testsupport::Jvm::get().vm()));
    }
    void TearDown() override {
        if (m_agent != nullptr) {
            m_agent->shutdown();
            m_agent.reset();
        }
        m_vm.reset();
        testsupport::JvmTest::TearDown();
    }

    std::string options(const std::string& extra) const {
        return javastart::optionText(m_dir.path(), "server=" + m_start->endPoint() + ",wait=20" +
                                                       (extra.empty() ? std::string() : "," + extra));
    }
    testsupport::FakeCollector& collector() { return m_start->collector(); }
    // A new VM and Collector, for a test that loads another agent.
    void restartWorld() {
        if (m_agent != nullptr) {
            m_agent->shutdown();
            m_agent.reset();
        }
        m_vm.reset();
        m_vm.reset(new FakeJvmpiVm(testsupport::Jvm::get().vm()));
        m_start.reset(new javastart::StartCollector());
    }
    // JVM_OnLoad with the options; the agent it made is the test's.
    jint load(const std::string& extra = std::string()) {
        std::string text = options(extra);
        const jint result = JVM_OnLoad(m_vm->javaVm(), &text[0], nullptr);
        m_agent.reset(JvmpiAgent::getJvmpiInstance());
        return result;
    }
    // The load of an agent of the test's own kind.
    jint load(std::unique_ptr<JvmpiAgent> agent, const std::string& extra) {
        m_agent = std::move(agent);
        return m_agent->load(m_vm->javaVm(), m_vm->jvmpi(), options(extra).c_str());
    }
    // What the agent logged while body ran (its console level comes from the options).
    std::vector<configtest::Entry> logged(const std::function<void()>& body) { return configtest::capture(body); }

    std::vector<jint> enabledInOrder() const {
        std::vector<jint> types;
        for (const FakeJvmpiVm::SwitchRecord& record : m_vm->eventSwitches()) {
            if (record.enable && record.result == JVMPI_SUCCESS) {
                types.push_back(record.eventType);
            }
        }
        return types;
    }
    std::vector<testsupport::InstrumentationRequest> requests(int32_t code) {
        return testsupport::instrumentationOf(collector()).requests(code);
    }
    void initDone() { m_vm->deliver(nullptr, simple(JVMPI_EVENT_JVM_INIT_DONE)); }
    static JVMPI_Event simple(jint type) {
        JVMPI_Event event{};
        event.eventType = type;
        return event;
    }
    size_t eventsOfType(int type) {
        size_t count = 0;
        for (const auto& channel : collector().channels()) {
            if (channel->type() != agent::Client::kEventSender) {
                continue;
            }
            size_t consumed = 0;
            for (const testsupport::EventRecord& record :
                 testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed)) {
                count += record.type == type ? 1 : 0;
            }
        }
        return count;
    }

    testsupport::TempDir m_dir;
    testsupport::EmptyTrustStore m_trustStore{m_dir};
    std::unique_ptr<javastart::StartCollector> m_start{new javastart::StartCollector()};
    std::unique_ptr<FakeJvmpiVm> m_vm;
    std::unique_ptr<JvmpiAgent> m_agent;
};

// The load offers every JVMPI event (bits 1 to 61, set kind 0) and enables the events of the load that the
// Collector allows, in their order; the events in effect are kept for the reconnections. A second load
// changes nothing.
TEST_F(JvmpiAgentJvmTest, TheLoadEnablesWhatTheCollectorAllows) {
    testsupport::instrumentationOf(collector())
        .setAnswer(agent::InstrumentorClient::kRequestPotentialSet,
                   testsupport::WireWriter()
                       .bitset(64, without(range(1, 61), {JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_GC_START}))
                       .bytes());
    jint result = -2;
    const auto entries = logged([&] { result = load("loglevelcon=finest"); });
    ASSERT_EQ(JNI_OK, result);
    ASSERT_NE(nullptr, m_agent);

    const auto offers = requests(agent::InstrumentorClient::kRequestPotentialSet);
    ASSERT_EQ(1u, offers.size());
    EXPECT_EQ(0, offers[0].numbers.front()) << "set kind 0: JVMPI events";
    EXPECT_EQ(64, offers[0].set.bitCount);
    EXPECT_EQ(range(1, 61), offers[0].set.setBits);

    const std::vector<jint> expected = {JVMPI_EVENT_CLASS_LOAD_HOOK, JVMPI_EVENT_JVM_SHUT_DOWN,
                                        JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_THREAD_START,
                                        JVMPI_EVENT_THREAD_END};
    EXPECT_EQ(expected, enabledInOrder());
    const auto warnings = configtest::textsAt(entries, "warning");
    EXPECT_TRUE(contains(warnings, "JVMPI based class load not available."));
    EXPECT_TRUE(contains(warnings, "JVMPI based gc start not available"));
    const auto fine = configtest::textsAt(entries, "fine");
    EXPECT_TRUE(contains(fine, "Sending potential capabilities to server"));
    EXPECT_TRUE(contains(fine, "Receiving allowed capabilities from server"));
    std::unique_ptr<util::Bitset> kept = m_agent->getRecoveryInformation()->getJvmpiEventNotifications();
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(std::vector<int>({33, 34, 35, 46, 47}), bitsOf(*kept));
    EXPECT_NE(nullptr, m_vm->jvmpi()->NotifyEvent);
    EXPECT_EQ(0, m_agent->getInstrumentationState());
    EXPECT_STREQ("1.4", m_agent->getAgentProperty("java.version").c_str());

    std::string text = options(std::string());
    EXPECT_EQ(JNI_OK, JVM_OnLoad(m_vm->javaVm(), &text[0], nullptr));
    EXPECT_EQ(m_agent.get(), JvmpiAgent::getJvmpiInstance());
    EXPECT_EQ(expected.size(), m_vm->eventSwitches().size());
    EXPECT_EQ(1u, requests(agent::InstrumentorClient::kRequestPotentialSet).size());
}

// A Collector's set shorter than the events counts the missing events as not allowed.
TEST_F(JvmpiAgentJvmTest, EventsBeyondTheCollectorsSetAreNotAllowed) {
    testsupport::instrumentationOf(collector())
        .setAnswer(agent::InstrumentorClient::kRequestPotentialSet,
                   testsupport::WireWriter().bitset(40, range(1, 39)).bytes());
    ASSERT_EQ(JNI_OK, load());
    EXPECT_EQ(std::vector<jint>({JVMPI_EVENT_CLASS_LOAD_HOOK, JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END}),
              enabledInOrder());
    EXPECT_EQ(range(1, 39), bitsOf(m_agent->getAllowedEvents()));
}

// Without a Collector the agent loads with the default set but without the class events.
TEST_F(JvmpiAgentJvmTest, WithoutACollectorTheClassEventsStayOff) {
    collector().refuseConnections();
    jint result = -2;
    const auto entries = logged([&] { result = load("wait=0,loglevelcon=finest"); });
    ASSERT_EQ(JNI_OK, result);
    EXPECT_TRUE(contains(configtest::textsAt(entries, "fine"),
                         "No connection to server; setting default allowed capabilities"));
    EXPECT_EQ(std::vector<jint>({JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_THREAD_START,
                                 JVMPI_EVENT_THREAD_END, JVMPI_EVENT_GC_START}),
              enabledInOrder());
    EXPECT_EQ(JvmpiAgent::kInstrumentationNoCollector, m_agent->getInstrumentationState());
    EXPECT_FALSE(m_agent->isAllowed(JVMPI_EVENT_CLASS_LOAD_HOOK));
    EXPECT_TRUE(m_agent->isAllowed(JVMPI_EVENT_OBJECT_ALLOC));

    // At initialisation the class unload event stays off too, without the warning, and nothing is sent.
    const auto init = logged([&] { initDone(); });
    EXPECT_FALSE(m_vm->isEnabled(JVMPI_EVENT_CLASS_UNLOAD));
    EXPECT_FALSE(contains(configtest::textsAt(init, "warning"), "JVMPI_EVENT_CLASS_UNLOAD not available"));
    EXPECT_TRUE(requests(agent::InstrumentorClient::kRequestActiveSet).empty());
}

// A connection that breaks off during the negotiation refuses the load.
TEST_F(JvmpiAgentJvmTest, AConnectionErrorDuringTheNegotiationRefusesTheLoad) {
    auto& peer = testsupport::instrumentationOf(collector());
    peer.setAnswer(agent::InstrumentorClient::kRequestPotentialSet, std::string(2, '\0'));
    peer.setCloseAfterAnswer(agent::InstrumentorClient::kRequestPotentialSet, true);
    jint result = -2;
    const auto entries = logged([&] { result = load("loglevelcon=finest"); });
    EXPECT_EQ(JNI_ERR, result);
    const auto severe = configtest::textsAt(entries, "severe");
    EXPECT_TRUE(std::any_of(severe.begin(), severe.end(), [](const std::string& text) {
        return text.rfind("Error getting capabilities from server: ", 0) == 0;
    })) << ::testing::PrintToString(severe);
    EXPECT_TRUE(m_vm->eventSwitches().empty());
}

// JVM_INIT_DONE enables the late events, reports the events in effect (request 13) and starts the agent;
// after the Collector restarted, the reconnection reports the same set again.
TEST_F(JvmpiAgentJvmTest, InitDoneReportsTheEventsInEffectAgainAfterAReconnect) {
    ASSERT_EQ(JNI_OK, load("gctimes=true,trackclassunloading=true,ctimeout=1"));
    initDone();
    EXPECT_TRUE(m_agent->isStarted());
    EXPECT_TRUE(m_vm->isEnabled(JVMPI_EVENT_GC_FINISH));
    EXPECT_TRUE(m_vm->isEnabled(JVMPI_EVENT_CLASS_UNLOAD));
    const std::vector<int> active = {33, 34, 35, 42, 43, 46, 47, 60, 61};
    auto& peer = testsupport::instrumentationOf(collector());
    ASSERT_TRUE(peer.waitForRequests(collector(), agent::InstrumentorClient::kRequestActiveSet, 1));
    const auto reported = requests(agent::InstrumentorClient::kRequestActiveSet);
    EXPECT_EQ(0, reported[0].numbers.front());
    EXPECT_EQ(active, reported[0].set.setBits);

    collector().restart();
    ASSERT_TRUE(peer.waitForRequests(collector(), agent::InstrumentorClient::kRequestActiveSet, 2));
    const auto again = requests(agent::InstrumentorClient::kRequestActiveSet);
    EXPECT_EQ(0, again[1].numbers.front());
    EXPECT_EQ(active, again[1].set.setBits);
    EXPECT_NE(again[0].channel, again[1].channel);
}

// A garbage collection is one runtime suspension, from GC_START to GC_FINISH; with GC times off GC_FINISH is
// not enabled and GC_START opens none.
TEST_F(JvmpiAgentJvmTest, EveryCollectionIsOneSuspensionUnlessGcTimesAreOff) {
    struct Case {
        const char* option;
        bool measured;
    };
    for (const Case& c : {Case{"gctimes=true", true}, Case{"gctimes=false", false}}) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(JNI_OK, load(c.option));
        initDone();
        ASSERT_TRUE(m_agent->isStarted());
        EXPECT_EQ(c.measured, m_vm->isEnabled(JVMPI_EVENT_GC_FINISH));
        for (int pass = 0; pass < 2; ++pass) {
            m_vm->deliver(nullptr, simple(JVMPI_EVENT_GC_START));
            EXPECT_EQ(c.measured, m_agent->isSuspended(nullptr));
            m_vm->deliver(nullptr, simple(JVMPI_EVENT_GC_FINISH));
            EXPECT_FALSE(m_agent->isSuspended(nullptr));
        }
        EXPECT_EQ(c.measured ? 2 : 0, m_agent->getGCActivations());
        if (c.measured) {
            EXPECT_TRUE(collector().waitFor([&] {
                return eventsOfType(technology::shared::event::RuntimeSuspensionEventProvider::kType) == 2;
            }));
        }
        restartWorld();
    }
}

// The class-load hook offers a parsed class to the Collector and hands the new bytes to the VM, filing the
// class; an excluded class is not offered; with the instrumentation channel down nothing is offered and the
// warning comes once.
TEST_F(JvmpiAgentJvmTest, TheHookTransformsOffersAndSkipsAsItShould) {
    const std::vector<unsigned char> original = classBytes("com/acme/Shop");
    const std::vector<unsigned char> replaced = classBytes("com/acme/Shop", "com/acme/Base");
    testsupport::TransformAnswer answer;
    answer.newBytes = std::string(replaced.begin(), replaced.end());
    auto& peer = testsupport::instrumentationOf(collector());
    peer.queueTransformAnswer(answer);
    ASSERT_EQ(JNI_OK, load("loglevelcon=finest"));

    FakeJvmpiVm::HookResult result = m_vm->sendClassLoadHook(original);
    ASSERT_TRUE(result.delivered);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(replaced, result.bytes);
    ASSERT_EQ(1u, requests(kTransformRequest).size());
    EXPECT_EQ(1, m_agent->getJvmpiLoadedClasses()->getClassCount());
    EXPECT_EQ(1, m_agent->getCallStatistics().takeValues().m_count);

    // A second definition of the same name (left as it is) is filed under the next fake loader id.
    result = m_vm->sendClassLoadHook(original);
    EXPECT_FALSE(result.replaced);
    ASSERT_EQ(2u, requests(kTransformRequest).size());
    EXPECT_EQ(2, m_agent->getJvmpiLoadedClasses()->getClassCount());
    EXPECT_EQ(1, m_agent->getCallStatistics().takeValues().m_count);

    // Excluded by name: not offered, but timed.
    result = m_vm->sendClassLoadHook(classBytes("com/acme/Proxy$$qvt"));
    EXPECT_FALSE(result.replaced);
    EXPECT_EQ(2u, requests(kTransformRequest).size());
    EXPECT_EQ(1, m_agent->getCallStatistics().takeValues().m_count);

    // Bytes that are no class: unchanged, not timed.
    const std::vector<unsigned char> garbage = {0xca, 0xfe, 0x00};
    const auto parsing = logged([&] { result = m_vm->sendClassLoadHook(garbage); });
    EXPECT_FALSE(result.replaced);
    EXPECT_EQ(0, m_agent->getCallStatistics().takeValues().m_count);
    const auto parseWarnings = configtest::textsAt(parsing, "warning");
    ASSERT_EQ(1u, parseWarnings.size());
    EXPECT_NE(std::string::npos, parseWarnings[0].find("(class <unknown>)")) << parseWarnings[0];

    // The channel down: neither class is offered; one warning, one fine line per class.
    collector().refuseConnections();
    m_agent->getJavaInstrumentorClient()->shutdownConnection();
    ASSERT_TRUE(channeltest::waitUntil([&] { return !m_agent->getJavaInstrumentorClient()->isConnected(); }));
    const auto down = logged([&] {
        m_vm->sendClassLoadHook(classBytes("com/acme/A"));
        m_vm->sendClassLoadHook(classBytes("com/acme/B"));
    });
    EXPECT_EQ(2u, requests(kTransformRequest).size());
    EXPECT_EQ(1u, countOf(configtest::textsAt(down, "warning"),
                          "Could not instrument class because instrumentor channel is not connected. "
                          "Instrumentation might not be complete."));
    // (The log folds the second, equal line into a repeat count.)
    EXPECT_LE(1u, countOf(configtest::textsAt(down, "fine"), "Skipped class from instrumentation (not connected)"));
}

// CLASS_LOAD counts the class and keeps the method ids of the agent's own classes; CLASS_UNLOAD asks the VM
// for the class's name, removes it from the registry and tells the Collector.
TEST_F(JvmpiAgentJvmTest, ClassEventsKeepTheCountsTheAgentMethodsAndTheRegistry) {
    ASSERT_EQ(JNI_OK, load("trackclassunloading=true"));
    initDone();
    FakeJvmpiVm::ClassSpec own;
    own.name = "com/vantorell/diagnostics/agent/Helper";
    own.methods = {{"run", "()V"}, {"stop", "()V"}};
    FakeJvmpiVm::ClassSpec foreign;
    foreign.name = "com/acme/Shop";
    foreign.methods = {{"buy", "()V"}};
    const jobjectID ownClass = m_vm->addClass(own);
    const jobjectID foreignClass = m_vm->addClass(foreign);
    ASSERT_TRUE(m_vm->sendClassLoad(ownClass));
    ASSERT_TRUE(m_vm->sendClassLoad(foreignClass));
    EXPECT_EQ(2, m_agent->getLoadedClassCount());
    EXPECT_TRUE(m_agent->isAgentMethodId(m_vm->methodId(ownClass, 0)));
    EXPECT_TRUE(m_agent->isAgentMethodId(m_vm->methodId(ownClass, 1)));
    EXPECT_FALSE(m_agent->isAgentMethodId(m_vm->methodId(foreignClass, 0)));

    // The hook filed com/acme/Shop; its unload removes it and reaches the Collector.
    m_vm->sendClassLoadHook(classBytes("com/acme/Shop"));
    ASSERT_EQ(1, m_agent->getJvmpiLoadedClasses()->getClassCount());
    ASSERT_TRUE(m_vm->sendClassUnload(foreignClass));
    EXPECT_EQ(0, m_agent->getJvmpiLoadedClasses()->getClassCount());
    EXPECT_EQ(1, m_agent->getUnloadedClassCount());
    // The unload notice is not flushed on its own: the next exchange takes it along.
    m_vm->sendClassLoadHook(classBytes("com/acme/Next"));
    EXPECT_TRUE(testsupport::instrumentationOf(collector()).waitForRequests(collector(), kUnloadRequest, 1));
}

// THREAD_START files a record in the thread's local storage and the thread list; THREAD_END takes it away.
TEST_F(JvmpiAgentJvmTest, ThreadRecordsLiveFromThreadStartToThreadEnd) {
    ASSERT_EQ(JNI_OK, load());
    FakeJvmpiVm::Thread& worker = m_vm->addThread({"shop-worker", "shop", "main", JVMPI_THREAD_RUNNABLE});
    ASSERT_TRUE(m_vm->sendThreadStart(worker));
    auto* record = static_cast<agent::thread::ThreadData*>(worker.localStorage());
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ("shop-worker", record->getName());
    EXPECT_STREQ("shop", record->getGroupName());
    EXPECT_EQ(1, m_agent->getThreadList().size());
    // A second THREAD_START of the same thread keeps its record.
    ASSERT_TRUE(m_vm->sendThreadStart(worker));
    EXPECT_EQ(record, worker.localStorage());
    EXPECT_EQ(1, m_agent->getThreadList().size());

    ASSERT_TRUE(m_vm->sendThreadEnd(worker));
    EXPECT_EQ(nullptr, worker.localStorage());
    EXPECT_EQ(0, m_agent->getThreadList().size());
}

// Event numbers the dispatcher does not know are logged once with the raw number; the ignored ones are not.
TEST_F(JvmpiAgentJvmTest, UnknownEventTypesAreLoggedWithTheirRawNumber) {
    ASSERT_EQ(JNI_OK, load("loglevelcon=finest"));
    const auto entries = logged([&] {
        m_vm->deliver(nullptr, simple(JVMPI_REQUESTED_EVENT | 70));
        m_vm->deliver(nullptr, simple(JVMPI_EVENT_DATA_DUMP_REQUEST));
        m_vm->deliver(nullptr, simple(55));
    });
    std::vector<std::string> invalid;
    for (const std::string& text : configtest::textsAt(entries, "fine")) {
        if (text.find("INVALID event type") != std::string::npos) {
            invalid.push_back(text);
        }
    }
    EXPECT_EQ(std::vector<std::string>{"notifyEvent() ... INVALID event type: " +
                                       std::to_string(JVMPI_REQUESTED_EVENT | 70)},
              invalid);
}

// JVM_SHUT_DOWN disables the allowed events under "AgentDataLock" but shuts the agent down outside it: the
// controller, asked for a memory dump and waiting for that lock with its heap dump request, gets it and ends,
// so the shut-down's join of the controller does not wait for ever.
TEST_F(JvmpiAgentJvmTest, TheShutDownDoesNotWaitForAHeapDumpThatWaitsForItsLock) {
    auto* agent = new HeapDumpAgent();
    ASSERT_EQ(JNI_OK, load(std::unique_ptr<JvmpiAgent>(agent), std::string()));
    initDone();
    ASSERT_TRUE(m_agent->isStarted());
    m_start->control().queue(
        testsupport::ControlStep::command(agent::Controller::kCreateMemoryDump, 0, std::string(), 4));
    ASSERT_TRUE(agent->waitUntilEntered());
    // The memory dump goes on while the handler holds the lock for its event switches.
    m_vm->setSwitchHook([agent](jint, bool enable) {
        if (!enable) {
            agent->letGo();
        }
    });
    std::thread shutDown([&] { m_vm->deliver(nullptr, simple(JVMPI_EVENT_JVM_SHUT_DOWN)); });
    shutDown.join();
    m_vm->setSwitchHook(nullptr);
    EXPECT_TRUE(m_agent->isShuttingDown());
    EXPECT_TRUE(agent->done());
    EXPECT_TRUE(agent->requested());
    for (jint event : {JVMPI_EVENT_CLASS_LOAD_HOOK, JVMPI_EVENT_THREAD_START, JVMPI_EVENT_GC_START}) {
        EXPECT_FALSE(m_vm->isEnabled(event)) << event;
    }
    const auto switches = m_vm->eventSwitches();
    const size_t disables = static_cast<size_t>(std::count_if(
        switches.begin(), switches.end(), [](const FakeJvmpiVm::SwitchRecord& record) { return !record.enable; }));
    EXPECT_EQ(61u, disables) << "every allowed event from 1 to 61";
}

}  // namespace

namespace {

// The VM detections decide on the VM's system properties.
TEST_F(JvmpiAgentJvmTest, TheVmDetectionsDecideOnTheVendorAndTheVmInfo) {
    ASSERT_EQ(JNI_OK, load());
    technology::java::JavaConfiguration* configuration = m_agent->getJavaConfiguration();
    ScopedProperties properties(m_env);

    struct GcCase {
        const char* vendor;
        bool disabled;
    };
    for (const GcCase& c : {GcCase{"Sun Microsystems Inc.", true}, GcCase{"Sun Microsystems Inc. (x)", false},
                            GcCase{"Hewlett-Packard Co.", true}, GcCase{"Debian", false},
                            GcCase{nullptr, true}}) {
        SCOPED_TRACE(c.vendor != nullptr ? c.vendor : "(missing)");
        configuration->setGcTimes(-1);
        properties.set("java.vendor", c.vendor);
        EXPECT_EQ(c.disabled, m_agent->isGcTimeMeasuringDisabled(m_env));
        EXPECT_EQ(c.disabled ? 0 : -1, configuration->getGcTimes());
    }

    struct UnloadCase {
        const char* vendor;
        const char* vmInfo;
        const char* osName;
        const char* version;
        bool disabled;
    };
    const char* const j9 = "J2RE 1.4.2 IBM J9 2.3 Linux x86-32 j9vmxi3223-20061001 (JIT enabled)";
    for (const UnloadCase& c : {
             UnloadCase{"IBM Corporation", "J2RE 1.4.2 cxia64142-20080923 (SR7)", "Linux", "1.4.2", true},
             UnloadCase{"IBM Corporation", "J2RE 1.4.2 cxia64142-20080923 (SR5)", "Linux", "1.4.2", false},
             UnloadCase{"IBM Corporation", "J2RE 1.4.2 cxia64142-20080923", "Linux", "1.4.2", true},
             UnloadCase{"IBM Corporation", "J2RE 1.4.2 cxia64142-20080923 (SR0) IBM J9 2.3", "Linux", "1.4.2",
                        false},
             UnloadCase{"IBM Corporation", j9, "Linux", "1.4.2", false},
             UnloadCase{"Sun Microsystems Inc.", "mixed mode", "Windows XP", "1.4.2_08", true},
             UnloadCase{"Sun Microsystems Inc.", "mixed mode", "Linux", "1.4.2_08", false},
             UnloadCase{"Sun Microsystems Inc.", nullptr, "Linux", "1.4.2_08", true},
         }) {
        SCOPED_TRACE(std::string(c.vendor) + " / " + (c.vmInfo != nullptr ? c.vmInfo : "(no info)"));
        properties.set("java.vendor", c.vendor);
        properties.set("java.vm.info", c.vmInfo);
        properties.set("os.name", c.osName);
        properties.set("java.version", c.version);
        properties.set("os.arch", "x86");
        EXPECT_EQ(c.disabled, m_agent->isClassUnloadTrackingDisabled(m_env));
    }
    // A parallel collector on the command line decides before the properties.
    properties.set("java.vendor", "Debian");
    properties.set("java.vm.info", "mixed mode");
    EXPECT_FALSE(m_agent->isClassUnloadTrackingDisabled(m_env));
    m_agent->setParallelCollector(true);
    EXPECT_TRUE(m_agent->isClassUnloadTrackingDisabled(m_env));

    struct SamplingCase {
        const char* vendor;
        const char* vmName;
        bool unsafe;
    };
    properties.set("java.vm.info", "mixed mode");
    for (const SamplingCase& c : {SamplingCase{"IBM Corporation", "J9", true},
                                  SamplingCase{"BEA Systems, Inc.", "BEA JRockit(R) R24.4.0", true},
                                  SamplingCase{"BEA Systems, Inc.", "BEA JRockit(R) R26.0.0", false},
                                  SamplingCase{"Debian", "OpenJDK 64-Bit Server VM", false}}) {
        SCOPED_TRACE(c.vendor);
        properties.set("java.vendor", c.vendor);
        properties.set("java.vm.name", c.vmName);
        EXPECT_EQ(c.unsafe, m_agent->isSamplingUnsafe());
    }
}

}  // namespace

namespace {

// The four texts of AgentNative.getSudStackTraceElement(depth), called from the main thread; empty for null.
std::vector<std::string> stackTraceElement(JNIEnv* env, int depth) {
    std::vector<std::string> texts;
    jclass natives = env->FindClass("com/vantorell/diagnostics/agent/AgentNative");
    EXPECT_NE(nullptr, natives);
    if (natives == nullptr) {
        env->ExceptionClear();
        return texts;
    }
    jmethodID method = env->GetStaticMethodID(natives, "getSudStackTraceElement", "(I)[Ljava/lang/String;");
    auto element = static_cast<jobjectArray>(env->CallStaticObjectMethod(natives, method, static_cast<jint>(depth)));
    EXPECT_FALSE(env->ExceptionCheck());
    for (jsize i = 0; element != nullptr && i < env->GetArrayLength(element); ++i) {
        auto text = static_cast<jstring>(env->GetObjectArrayElement(element, i));
        texts.push_back(testsupport::javaText(env, text));
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(element);
    env->DeleteLocalRef(natives);
    return texts;
}

// A Java caller's stack comes from GetCallTrace without the agent's own frames at the top, and the native's
// stack trace element of a frame from the requested description of its method's class.
TEST_F(JvmpiAgentJvmTest, StackFramesAndTheirTextsComeFromTheVm) {
    ASSERT_EQ(JNI_OK, load("loglevelcon=finest"));
    initDone();
    ASSERT_TRUE(m_agent->isStarted());
    FakeJvmpiVm::ClassSpec sensor;
    sensor.name = "com/vantorell/diagnostics/agent/Sensor";
    sensor.methods = {{"enter", "()V"}};
    FakeJvmpiVm::ClassSpec shop;
    shop.name = "com/acme/Shop";
    shop.sourceName = "Shop.java";
    shop.methods = {{"buy", "()V"}, {"pay", "(I)V"}};
    const jobjectID sensorClass = m_vm->addClass(sensor);
    const jobjectID shopClass = m_vm->addClass(shop);
    ASSERT_TRUE(m_vm->sendClassLoad(sensorClass));
    const jmethodID enter = m_vm->methodId(sensorClass, 0);
    const jmethodID buy = m_vm->methodId(shopClass, 0);
    const jmethodID pay = m_vm->methodId(shopClass, 1);
    FakeJvmpiVm::Thread& main = m_vm->adoptCurrentThread({"main"});
    main.setCallTrace({{3, enter}, {42, buy}, {7, pay}, {9, pay}});

    struct Case {
        int32_t maxFrames;
        bool skipAgentFrames;
        int32_t skipFrames;
        std::vector<jmethodID> methods;
    };
    for (const Case& c : {Case{10, true, 0, {buy, pay, pay}}, Case{10, false, 0, {enter, buy, pay, pay}},
                          Case{2, true, 1, {pay, pay}}, Case{1, true, 0, {buy}}, Case{10, true, 9, {}},
                          Case{0, true, 0, {}}}) {
        util::ArrayList<technology::java::JavaStackFrame> frames;
        m_agent->createStackTrace(m_env, c.maxFrames, c.skipAgentFrames, c.skipFrames, frames);
        std::vector<jmethodID> methods;
        for (int32_t i = 0; i < frames.size(); ++i) {
            methods.push_back(frames.get(i).m_method);
        }
        EXPECT_EQ(c.methods, methods) << c.maxFrames << " " << c.skipAgentFrames << " " << c.skipFrames;
    }

    EXPECT_EQ(std::vector<std::string>({"com/acme/Shop", "buy", "Shop.java", "42"}), stackTraceElement(m_env, 0));
    EXPECT_EQ(std::vector<std::string>({"com/acme/Shop", "pay", "Shop.java", "7"}), stackTraceElement(m_env, 1));
    EXPECT_TRUE(stackTraceElement(m_env, 5).empty()) << "no frame that deep";

    // A method without a class keeps the defaults.
    m_vm->setMethodClass(buy, nullptr);
    std::vector<std::string> texts;
    const auto missing = logged([&] { texts = stackTraceElement(m_env, 0); });
    EXPECT_EQ(std::vector<std::string>({"---", "---", "---", "-1"}), texts);
    EXPECT_TRUE(contains(configtest::textsAt(missing, "info"), "Class for the StackTrace not found"));

    // With a parallel collector nothing is asked, and the warning comes once.
    m_agent->setParallelCollector(true);
    m_vm->clearRequests();
    const auto parallel = logged([&] {
        EXPECT_EQ(std::vector<std::string>({"---", "---", "---", "-1"}), stackTraceElement(m_env, 1));
        EXPECT_EQ(std::vector<std::string>({"---", "---", "---", "-1"}), stackTraceElement(m_env, 1));
    });
    EXPECT_EQ(1u, countOf(configtest::textsAt(parallel, "warning"),
                          "The VM arguments specified imply the use of the parallel garbage collector, details on "
                          "memory allocations will be missing."));
    EXPECT_TRUE(m_vm->requests().empty());
}

}  // namespace

namespace {

// On a VM the detections distrust, JVM_INIT_DONE enables neither GC_FINISH nor CLASS_UNLOAD, and the set it
// reports says so.
TEST_F(JvmpiAgentJvmTest, TheVmDetectionsDecideTheReportedLateEvents) {
    ScopedProperties properties(m_env);
    properties.set("java.vendor", "Sun Microsystems Inc.");
    properties.set("java.vm.info", "mixed mode");
    properties.set("java.version", "1.4.2_08");
    properties.set("os.name", "Windows XP");
    properties.set("os.arch", "x86");
    ASSERT_EQ(JNI_OK, load());
    initDone();
    ASSERT_TRUE(m_agent->isStarted());
    auto& peer = testsupport::instrumentationOf(collector());
    ASSERT_TRUE(peer.waitForRequests(collector(), agent::InstrumentorClient::kRequestActiveSet, 1));
    EXPECT_EQ(std::vector<int>({33, 34, 35, 42, 46, 47, 60}),
              requests(agent::InstrumentorClient::kRequestActiveSet)[0].set.setBits);
    EXPECT_EQ(0, m_agent->getJavaConfiguration()->getGcTimes());
    m_vm->deliver(nullptr, simple(JVMPI_EVENT_GC_START));
    EXPECT_FALSE(m_agent->isSuspended(nullptr));
    EXPECT_STREQ("Sun Microsystems Inc.", m_agent->getVmVendor().c_str());
}

}  // namespace

namespace {

// The Java side's log-off (AgentNative.logOff) shuts the JVMPI agent down.
TEST_F(JvmpiAgentJvmTest, TheJavaSidesLogOffShutsTheAgentDown) {
    ASSERT_EQ(JNI_OK, load());
    initDone();
    ASSERT_TRUE(m_agent->isStarted());
    jclass natives = findClass("com/vantorell/diagnostics/agent/AgentNative");
    ASSERT_NE(nullptr, natives);
    m_env->CallStaticVoidMethod(natives, m_env->GetStaticMethodID(natives, "logOff", "()V"));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(natives);
    EXPECT_TRUE(m_agent->isShuttingDown());
    EXPECT_TRUE(testsupport::instrumentationOf(collector())
                    .waitForRequests(collector(), agent::InstrumentorClient::kRequestLogOff, 1));
}

}  // namespace
