// The JVMTI agent's memory dumps inside the test binary's VM: a heap the test knows (testing/KnownHeap),
// dumped through the agent's operations to the fake Collector, checked against what Java says of its objects
// (System.identityHashCode keys), against "jmap -histo:live" of this very process, and with Collectors that
// read slowly or leave in the middle: the VM keeps running and no dump id stays in a tag.

#include <gtest/gtest.h>
#include <jni.h>
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HeapDumpJvmSupport.h"
#include "agent/Client.h"
#include "agent/DumpChannelTestSupport.h"
#include "support/DumpStreams.h"
#include "support/FakeCollector.h"
#include "support/JvmCriticalRegion.h"
#include "support/JvmFixture.h"
#include "support/TestAgent.h"
#include "support/TestHelpers.h"
#include "technology/java/AutoJniAttach.h"
#include "technology/java/jvmti/JvmtiAgent.h"
#include "technology/java/jvmti/JvmtiCallbacks.h"
#include "technology/java/jvmti/JvmtiObjectTag.h"
#include "util/Log.h"

namespace {

using technology::java::jvmti::JvmtiAgent;
using testsupport::DumpStream;

constexpr const char* kKnownHeap = "com/vantorell/diagnostics/agent/testing/KnownHeap";
constexpr const char* kMarkerName = "com.vantorell.diagnostics.agent.testing.KnownHeap$Marker";
constexpr const char* kBulkSignature = "Lcom/vantorell/diagnostics/agent/testing/KnownHeap$Bulk;";
// The start record (14 bytes) and the statistics record (5 bytes) that a full dump sends first.
constexpr size_t kStartAndStatisticsBytes = 19;

using heaptest::AgentJvmTest;
using heaptest::testEnvironment;

// Looks at the JVMTI state of every Java thread, again and again, from a thread of its own until stopped:
// how often it looked, and the threads it ever saw suspended. The thread belongs to the group given (the
// agent's, whose threads no suspension of the agent stops, so that it goes on looking).
class SuspensionWatch {
public:
    explicit SuspensionWatch(jobject group) : m_group(group), m_thread([this] { run(); }) {}
    ~SuspensionWatch() { stop(); }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    int64_t looks() const { return m_looks.load(); }
    std::set<std::string> suspended() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_suspended;
    }

private:
    void run() {
        technology::java::AutoJniAttach attached(testsupport::Jvm::get().vm(), "suspension-watch", m_group);
        JNIEnv* env = attached.getEnv();
        jvmtiEnv* jvmti = testEnvironment();
        while (env != nullptr && !m_stop.load()) {
            jint count = 0;
            jthread* threads = nullptr;
            if (jvmti->GetAllThreads(&count, &threads) == JVMTI_ERROR_NONE) {
                for (jint i = 0; i < count; ++i) {
                    jint state = 0;
                    if (jvmti->GetThreadState(threads[i], &state) == JVMTI_ERROR_NONE &&
                        (state & JVMTI_THREAD_STATE_SUSPENDED) != 0) {
                        noteSuspended(env, jvmti, threads[i]);
                    }
                    env->DeleteLocalRef(threads[i]);
                }
                jvmti->Deallocate(reinterpret_cast<unsigned char*>(threads));
                m_looks.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void noteSuspended(JNIEnv* env, jvmtiEnv* jvmti, jthread thread) {
        jvmtiThreadInfo info;
        std::memset(&info, 0, sizeof info);
        std::string name = "?";
        if (jvmti->GetThreadInfo(thread, &info) == JVMTI_ERROR_NONE) {
            name = info.name != nullptr ? info.name : "";
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
            env->DeleteLocalRef(info.thread_group);
            env->DeleteLocalRef(info.context_class_loader);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_suspended.insert(name);
    }

    jobject m_group;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_looks{0};
    std::mutex m_mutex;
    std::set<std::string> m_suspended;
    // Last: the thread starts once the rest is there.
    std::thread m_thread;
};

// What a full dump said, by record kind.
struct GraphDump {
    struct Object {
        int64_t classId = 0;
        int64_t size = 0;
    };
    struct Reference {
        int kind;
        int64_t referenced;
        int64_t referrer;
        int index;
    };
    std::map<int64_t, std::string> classes;
    std::map<int64_t, Object> objects;
    // Object id -> the value of its int field 0 (the key of the known heap's objects).
    std::map<int64_t, int64_t> keys;
    std::vector<Reference> references;
    std::vector<std::u16string> strings;
    bool ended = false;
    std::string abort;

    int64_t classId(const std::string& signature) const {
        for (const auto& entry : classes) {
            if (entry.second == signature) {
                return entry.first;
            }
        }
        return -1;
    }
    // Objects of the class: count and bytes.
    std::pair<int64_t, int64_t> census(int64_t klass) const {
        std::pair<int64_t, int64_t> result{0, 0};
        for (const auto& entry : objects) {
            if (entry.second.classId == klass) {
                ++result.first;
                result.second += entry.second.size;
            }
        }
        return result;
    }
    int64_t idOfKey(int64_t key) const {
        for (const auto& entry : keys) {
            if (entry.second == key) {
                return entry.first;
            }
        }
        return -1;
    }
};

GraphDump readGraph(const DumpStream& stream) {
    GraphDump dump;
    for (const testsupport::DumpRecord& record : stream.records) {
        const char* line = record.line.c_str();
        long long a = 0, b = 0, c = 0, d = 0;
        int kind = 0, type = 0;
        char text[1024];
        switch (record.code) {
            case 9:
                if (std::sscanf(line, "class id=%lld loader=%lld interface=%lld signature=%1023s", &a, &b, &c,
                                text) == 4) {
                    dump.classes[a] = text;
                }
                break;
            case 10:
                if (std::sscanf(line, "object class=%lld id=%lld size=%lld", &a, &b, &c) == 3) {
                    dump.objects[b] = GraphDump::Object{a, c};
                }
                break;
            case 34:
                if (std::sscanf(line, "fieldValue kind=%d id=%lld index=%lld type=%d value=%lld", &kind, &a,
                                &b, &type, &c) == 5 &&
                    b == 0 && type == 5) {
                    dump.keys[a] = c;
                }
                break;
            case 11:
                if (std::sscanf(line, "reference kind=%d referenced=%lld referrer=%lld index=%lld", &kind, &a,
                                &b, &d) == 4) {
                    dump.references.push_back(GraphDump::Reference{kind, a, b, static_cast<int>(d)});
                }
                break;
            case 33:
                dump.strings.push_back(record.units);
                break;
            case 2:
                dump.ended = true;
                break;
            case 4:
                dump.abort = record.line;
                break;
            default:
                break;
        }
    }
    return dump;
}

// "jmap -histo:live" of this process: class name -> (instances, bytes).
std::map<std::string, std::pair<int64_t, int64_t>> liveHistogram() {
    std::map<std::string, std::pair<int64_t, int64_t>> histogram;
    const std::string command =
        std::string(QV_JMAP_PROGRAM) + " -histo:live " + std::to_string(getpid()) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return histogram;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        long long instances = 0, bytes = 0;
        char name[2048];
        if (std::sscanf(line, " %*d: %lld %lld %2047s", &instances, &bytes, name) == 3) {
            histogram[name] = {instances, bytes};
        }
    }
    pclose(pipe);
    return histogram;
}

std::string signatureOf(const std::string& javaName) {
    std::string signature = "L" + javaName + ";";
    std::replace(signature.begin(), signature.end(), '.', '/');
    return signature;
}

// Checks the condition every few milliseconds until it holds or the time is up (for what no event signals,
// such as a Java counter); its last answer.
bool pollUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Objects whose tag still carries a dump id.
jint JNICALL countDumpIds(jlong, jlong, jlong* tag, void* count) {
    if (tag != nullptr && technology::java::jvmti::getTagSecondField(*tag) != 0) {
        ++*static_cast<int64_t*>(count);
    }
    return JVMTI_ITERATION_CONTINUE;
}

int64_t objectsWithDumpIds() {
    int64_t count = 0;
    testEnvironment()->IterateOverHeap(JVMTI_HEAP_OBJECT_TAGGED,
                                       reinterpret_cast<jvmtiHeapObjectCallback>(&countDumpIds), &count);
    return count;
}

class JvmtiHeapDumpJvmTest : public AgentJvmTest {
protected:
    JvmtiHeapDumpJvmTest() : AgentJvmTest("info") {}

    void SetUp() override {
        AgentJvmTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        callStatic("build", "()V");
    }
    void TearDown() override {
        if (m_env != nullptr) {
            callStatic("stopTicker", "()V");
            callStatic("release", "()V");
        }
        AgentJvmTest::TearDown();
    }

    void callStatic(const char* name, const char* signature, jint argument = 0) {
        jclass type = findClass(kKnownHeap);
        jmethodID method = m_env->GetStaticMethodID(type, name, signature);
        ASSERT_NE(nullptr, method) << name;
        if (std::strchr(signature, 'I') != nullptr) {
            m_env->CallStaticVoidMethod(type, method, argument);
        } else {
            m_env->CallStaticVoidMethod(type, method);
        }
        ASSERT_FALSE(m_env->ExceptionCheck()) << name;
        m_env->DeleteLocalRef(type);
    }
    std::vector<int64_t> intArray(const char* name) {
        jclass type = findClass(kKnownHeap);
        jmethodID method = m_env->GetStaticMethodID(type, name, "()[I");
        auto array = static_cast<jintArray>(m_env->CallStaticObjectMethod(type, method));
        EXPECT_FALSE(m_env->ExceptionCheck()) << name;
        std::vector<int64_t> values;
        if (array != nullptr) {
            const jsize length = m_env->GetArrayLength(array);
            std::vector<jint> raw(static_cast<size_t>(length));
            m_env->GetIntArrayRegion(array, 0, length, raw.data());
            values.assign(raw.begin(), raw.end());
            m_env->DeleteLocalRef(array);
        }
        m_env->DeleteLocalRef(type);
        return values;
    }
    // A new thread group of the agent's name (a global reference).
    jobject agentThreadGroup() {
        jclass type = findClass("java/lang/ThreadGroup");
        jmethodID init = m_env->GetMethodID(type, "<init>", "(Ljava/lang/String;)V");
        jstring name = m_env->NewStringUTF(technology::java::JavaAgent::kThreadGroupName);
        jobject group = init != nullptr && name != nullptr ? m_env->NewObject(type, init, name) : nullptr;
        EXPECT_FALSE(m_env->ExceptionCheck());
        jobject global = group != nullptr ? m_env->NewGlobalRef(group) : nullptr;
        m_env->DeleteLocalRef(group);
        m_env->DeleteLocalRef(name);
        m_env->DeleteLocalRef(type);
        return global;
    }
    int64_t ticks() {
        jclass type = findClass(kKnownHeap);
        const jlong value = m_env->CallStaticLongMethod(type, m_env->GetStaticMethodID(type, "ticks", "()J"));
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(type);
        return value;
    }
    DumpStream nextDump() {
        auto channel = dumptest::closedChannel(m_collector, agent::Client::kHeapDump, m_dumps++);
        return channel != nullptr ? testsupport::readHeapDump(*channel) : DumpStream();
    }
    // Runs a dump on a thread of its own, attached to the VM as the controller's would be.
    std::thread dumpInBackground(std::atomic<bool>& done, bool full, bool runGc = true) {
        return std::thread([this, &done, full, runGc] {
            technology::java::AutoJniAttach attached(testsupport::Jvm::get().vm(), "dumper");
            if (full) {
                m_agent->createExtendedMemoryDump(runGc, true, true);
            } else {
                m_agent->createMemoryDump(runGc);
            }
            done.store(true);
        });
    }
    // The channel of a full dump running in the background, which the Collector stops reading once the
    // walk is over (the statistics record follows the start record only then); null after a failure, once
    // the dump's thread ended.
    std::shared_ptr<testsupport::CollectorChannel> stallAfterTheWalk(std::atomic<bool>& done,
                                                                     std::thread& dumper) {
        auto channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump, 0, 120000);
        if (channel == nullptr || !channel->waitForHandshake(60000)) {
            ADD_FAILURE() << "no handshake on the dump's channel";
            dumper.join();
            return nullptr;
        }
        channel->stallAfter(kStartAndStatisticsBytes);
        EXPECT_TRUE(m_collector.waitFor([&] { return channel->stalled() || done.load(); }, 120000));
        return channel;
    }
    // Starts a full dump in the background of a million objects and stops reading its channel after the
    // walk (stallAfterTheWalk).
    std::shared_ptr<testsupport::CollectorChannel> stallAFullDump(std::atomic<bool>& done,
                                                                  std::thread& dumper) {
        callStatic("buildBulk", "(I)V", 1000000);
        dumper = dumpInBackground(done, true);
        return stallAfterTheWalk(done, dumper);
    }
};

TEST_F(JvmtiHeapDumpJvmTest, TheFullDumpNamesTheKnownObjectsAsJavaAndJmapSeeThem) {
    int32_t reasonDuring = 0;
    m_agent->createExtendedMemoryDump(true, true, true);
    EXPECT_FALSE(m_agent->isSuspended(&reasonDuring));
    const DumpStream stream = nextDump();
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
    const GraphDump dump = readGraph(stream);
    ASSERT_TRUE(dump.ended) << dump.abort;
    const auto histogram = liveHistogram();
    ASSERT_FALSE(histogram.empty()) << "jmap gave no histogram";

    // Per class of the program's own: the dump's objects agree with jmap's live census.
    for (const char* name : {kMarkerName, "com.vantorell.diagnostics.agent.testing.KnownHeap$ChainA",
                             "com.vantorell.diagnostics.agent.testing.KnownHeap$ChainB",
                             "com.vantorell.diagnostics.agent.testing.KnownHeap$ChainC"}) {
        SCOPED_TRACE(name);
        const int64_t klass = dump.classId(signatureOf(name));
        ASSERT_GT(klass, 0);
        ASSERT_EQ(1u, histogram.count(name));
        EXPECT_EQ(histogram.at(name), dump.census(klass));
    }
    EXPECT_EQ(12345, dump.census(dump.classId(signatureOf(kMarkerName))).first);

    // Keys: the markers' int field 0 is their identity hash, as Java reports it.
    std::vector<int64_t> javaKeys = intArray("markerKeys");
    std::sort(javaKeys.begin(), javaKeys.end());
    const int64_t marker = dump.classId(signatureOf(kMarkerName));
    std::vector<int64_t> dumpKeys;
    for (const auto& entry : dump.keys) {
        if (dump.objects.count(entry.first) != 0 && dump.objects.at(entry.first).classId == marker) {
            dumpKeys.push_back(entry.second);
        }
    }
    std::sort(dumpKeys.begin(), dumpKeys.end());
    EXPECT_EQ(javaKeys, dumpKeys);

    // References: A.next is B, B.next is C (field index 1), the big array's element 40000 is B (capped).
    const std::vector<int64_t> chain = intArray("chainKeys");
    ASSERT_EQ(4u, chain.size());
    const int64_t a = dump.idOfKey(chain[0]);
    const int64_t b = dump.idOfKey(chain[1]);
    const int64_t c = dump.idOfKey(chain[2]);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    auto hasReference = [&](int kind, int64_t referrer, int64_t referenced, int index) {
        return std::any_of(dump.references.begin(), dump.references.end(),
                           [&](const GraphDump::Reference& r) {
                               return r.kind == kind && r.referrer == referrer &&
                                      r.referenced == referenced && r.index == index;
                           });
    };
    EXPECT_TRUE(hasReference(2, a, b, 1));
    EXPECT_TRUE(hasReference(2, b, c, 1));
    const int64_t arrayClass = dump.classId("[Ljava/lang/Object;");
    bool bigArrayHoldsB = false;
    for (const GraphDump::Reference& r : dump.references) {
        if (r.kind == 3 && r.referenced == b && r.index == 32767 && dump.objects.count(r.referrer) != 0 &&
            dump.objects.at(r.referrer).classId == arrayClass) {
            bigArrayHoldsB = true;
        }
    }
    EXPECT_TRUE(bigArrayHoldsB);

    // The known string's characters, and one array of each primitive kind of its own length.
    EXPECT_NE(dump.strings.end(), std::find(dump.strings.begin(), dump.strings.end(),
                                            std::u16string(u"known heap \u00e9\u00e8 string")));
    const std::vector<std::pair<const char*, int64_t>> arrays = {
        {"[Z", 16 + 101 + 3}, {"[B", 16 + 102 + 2}, {"[C", 16 + 206 + 2}, {"[S", 16 + 208},
        {"[I", 16 + 420 + 4}, {"[J", 16 + 848},     {"[F", 16 + 428 + 4}, {"[D", 16 + 864}};
    for (const auto& array : arrays) {
        const int64_t klass = dump.classId(array.first);
        const bool found = std::any_of(dump.objects.begin(), dump.objects.end(), [&](const auto& entry) {
            return entry.second.classId == klass && entry.second.size == array.second;
        });
        EXPECT_TRUE(found) << array.first << " of " << array.second << " bytes";
    }
    EXPECT_EQ(0, objectsWithDumpIds());
}

TEST_F(JvmtiHeapDumpJvmTest, TheClassStatisticsAgreeWithJmap) {
    m_agent->createMemoryDump(true);
    const DumpStream stream = nextDump();
    const auto histogram = liveHistogram();
    ASSERT_EQ(1u, histogram.count(kMarkerName));
    const std::string expected = "histogram signature=" + signatureOf(kMarkerName) +
                                 " size=" + std::to_string(histogram.at(kMarkerName).second) +
                                 " count=" + std::to_string(histogram.at(kMarkerName).first);
    const std::vector<std::string> lines = stream.lines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected));
    EXPECT_EQ("histogram signature=" + signatureOf(kMarkerName) + " size=296280 count=12345", expected);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines.back().find("end time="));
    EXPECT_EQ(0, objectsWithDumpIds());
}

// A thread parked inside a JNI critical region when a full dump starts, and a thread that looks at every
// Java thread's state meanwhile: the dump suspends no thread, the thread leaves its region and calls into the
// VM again while the dump runs (the VM's own dumper may wait for the region to end, as any collection does;
// an escape barrier would hold the thread on its way out), and the dump ends whole.
TEST_F(JvmtiHeapDumpJvmTest, NoThreadIsSuspendedAndAThreadInACriticalRegionGoesOnWhileADumpRuns) {
    callStatic("buildBulk", "(I)V", 1000000);
    callStatic("startTicker", "()V");
    testsupport::CriticalRegionHolder holder;
    ASSERT_TRUE(holder.waitInside(60000));
    jobject group = agentThreadGroup();
    ASSERT_NE(nullptr, group);
    SuspensionWatch watch(group);
    ASSERT_TRUE(pollUntil([&] { return watch.looks() > 0; }, 60000));
    // No collection first: it would wait for the region, as JNI has it.
    std::atomic<bool> done{false};
    std::thread dumper = dumpInBackground(done, true, false);
    auto channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump, 0, 120000);
    ASSERT_NE(nullptr, channel);
    ASSERT_TRUE(channel->waitForHandshake(60000));
    channel->stallAfter(kStartAndStatisticsBytes);
    EXPECT_TRUE(holder.isInside());
    holder.release();
    EXPECT_TRUE(holder.waitLeft(60000)) << "the thread could not go on after its critical region";
    EXPECT_TRUE(m_collector.waitFor([&] { return channel->stalled() || done.load(); }, 120000));
    EXPECT_FALSE(done.load()) << "the dump outlasted the socket buffers";
    channel->resume();
    dumper.join();
    watch.stop();
    EXPECT_GT(watch.looks(), 1);
    EXPECT_EQ(std::set<std::string>(), watch.suspended()) << "threads seen suspended while the dump ran";
    m_env->DeleteGlobalRef(group);
    const DumpStream stream = nextDump();
    EXPECT_EQ("", testsupport::checkHeapDumpSequence(stream));
    const GraphDump dump = readGraph(stream);
    EXPECT_TRUE(dump.ended) << dump.abort;
    EXPECT_EQ(1000000, dump.census(dump.classId(kBulkSignature)).first);
    EXPECT_EQ(0, objectsWithDumpIds());
}

// A Collector that stops reading holds up the dump, never the program: once the walk is over the program
// goes on while the dump waits for the Collector; once it reads again the dump ends whole.
TEST_F(JvmtiHeapDumpJvmTest, ASlowCollectorDoesNotHoldTheVm) {
    callStatic("startTicker", "()V");
    std::atomic<bool> done{false};
    std::thread dumper;
    auto channel = stallAFullDump(done, dumper);
    ASSERT_NE(nullptr, channel);
    // Once the walk is over, the program's ticker keeps counting while the dump is still stuck.
    const int64_t afterWalk = ticks();
    ASSERT_TRUE(pollUntil([&] { return ticks() > afterWalk + 100; }, 60000));
    EXPECT_FALSE(done.load()) << "the dump outlasted the socket buffers";
    EXPECT_TRUE(m_agent->isSuspended(nullptr)) << "reason 10 while the dump runs";
    channel->resume();
    dumper.join();
    const GraphDump dump = readGraph(nextDump());
    EXPECT_TRUE(dump.ended) << dump.abort;
    EXPECT_EQ(1000000, dump.census(dump.classId(kBulkSignature)).first);
    EXPECT_EQ(0, objectsWithDumpIds());
}

// A Collector that stops reading holds up the dump, not the program's threads: a thread starts and ends (the
// VM's callbacks on a thread of its own) while the dump waits for the Collector.
TEST_F(JvmtiHeapDumpJvmTest, ThreadsStartAndEndWhileASlowCollectorHoldsTheDump) {
    std::atomic<bool> done{false};
    std::thread dumper;
    auto channel = stallAFullDump(done, dumper);
    ASSERT_NE(nullptr, channel);
    std::atomic<bool> lived{false};
    std::thread newcomer([&lived] {
        technology::java::AutoJniAttach attached(testsupport::Jvm::get().vm(), "newcomer");
        JNIEnv* env = attached.getEnv();
        jthread self = nullptr;
        if (testEnvironment()->GetCurrentThread(&self) == JVMTI_ERROR_NONE) {
            technology::java::jvmti::ThreadStart(testEnvironment(), env, self);
            technology::java::jvmti::ThreadEnd(testEnvironment(), env, self);
            env->DeleteLocalRef(self);
            lived.store(true);
        }
    });
    const bool lifeEnded = pollUntil([&] { return lived.load(); }, 60000);
    EXPECT_TRUE(lifeEnded) << "a thread's start or end waited for the Collector";
    EXPECT_FALSE(done.load()) << "the dump outlasted the socket buffers";
    channel->resume();
    dumper.join();
    newcomer.join();
    EXPECT_TRUE(lived.load());
    // The dump itself (read whole by ASlowCollectorDoesNotHoldTheVm) left no id behind.
    ++m_dumps;
    EXPECT_EQ(0, objectsWithDumpIds());
}

// A Collector that leaves after the start record: the walk goes on into the spool, the stream fails, the
// dump ends; the program keeps running, nothing stays tagged, and the next dump is whole.
TEST_F(JvmtiHeapDumpJvmTest, ACollectorThatLeavesMidDumpLeavesNothingBehind) {
    callStatic("buildBulk", "(I)V", 300000);
    callStatic("startTicker", "()V");
    std::atomic<bool> done{false};
    std::thread dumper = dumpInBackground(done, true);
    auto channel = m_collector.waitForChannelOfType(agent::Client::kHeapDump, 0, 120000);
    ASSERT_NE(nullptr, channel);
    ASSERT_TRUE(channel->waitForHandshake(60000));
    ASSERT_TRUE(m_collector.waitFor([&] { return channel->receivedAfterHandshake().size() >= 14; }, 60000));
    channel->close();
    dumper.join();
    ++m_dumps;
    const int64_t before = ticks();
    ASSERT_TRUE(pollUntil([&] { return ticks() > before + 20; }, 60000));
    EXPECT_EQ(0, objectsWithDumpIds());
    EXPECT_FALSE(m_agent->isSuspended(nullptr));

    m_agent->createExtendedMemoryDump(true, false, false);
    const GraphDump again = readGraph(nextDump());
    EXPECT_TRUE(again.ended) << again.abort;
    EXPECT_EQ(300000,
              again.census(again.classId("Lcom/vantorell/diagnostics/agent/testing/KnownHeap$Bulk;")).first);
    EXPECT_EQ(0, objectsWithDumpIds());
}

}  // namespace
