/*
 * Runs the sampling loop on a real thread against scripted threads and checks what the collector
 * decodes from the channel. ScriptedSampler answers the loop's virtual calls: a pass takes a list
 * from getThreads, reads it through the index accessors and hands it to releaseThreadList, which
 * counts the pass. One mutex guards the script, the counters and the logs, since the test and the
 * sampling thread both use them. The tests set the script, start the sampler, wait for passes,
 * stop it and only then decode the stream. The sleep calculation is tested by itself, without a
 * thread.
 */
#include "agent/thread/ThreadSampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/DumpChannelTestSupport.h"
#include "agent/thread/SamplingClient.h"
#include "support/SamplingChannelStream.h"

using agent::thread::SamplingClient;
using agent::thread::ThreadSampling;
using dumptest::DumpAgent;
using testsupport::decodeSamplingChannel;
using testsupport::SamplingChannelStream;

namespace {

auto* const kTrustStore = ::testing::AddGlobalTestEnvironment(new channeltest::EmptyTrustStoreEnvironment);

// A sampler of the test: threads and their stacks (most recent call first) come from a script; threads with
// an odd key count into the first counters. Frame ids are announced as named ids, threads as named keys.
class ScriptedSampler : public ThreadSampling {
public:
    struct ScriptedThread {
        int32_t key;
        intptr_t handle;
        std::vector<int64_t> frames;  // depth 0 first
        int32_t frameCount = -1;      // what getFrameCount answers; -1: the number of frames
    };

    using ThreadSampling::ThreadSampling;
    // Stops here and not just in the base class: the sampling thread calls the overrides and uses
    // the members below, and both are gone once this destructor has finished.
    ~ScriptedSampler() override { stop(); }

    void setThreads(const std::vector<ScriptedThread>& threads) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads = threads;
    }
    // From the pass with this number on (the first pass is 0), the threads are these.
    void setThreadsFromPass(int pass, const std::vector<ScriptedThread>& threads) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_later[pass] = threads;
    }
    void failNextPass() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Used up by the next getThreads, which clears the flag and throws, so one call fails one
        // pass.
        m_fail = true;
    }
    void setNoThreadHandle(intptr_t handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_noThread = handle;
    }
    bool waitForPasses(int passes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A pass counts once its list has been released, not when it begins. After ten seconds the
        // result is false, so a stuck sampler fails the test instead of hanging it.
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_passes >= passes; });
    }
    // The sampling thread ended by itself (looked at every few milliseconds).
    bool waitUntilEnded() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // hooks() locks m_mutex itself and the mutex is not recursive, so the lock is taken only
        // after the condition has been checked. hook() does not notify m_changed, hence the short
        // timed waits. Call this before stop(), which adds "stop" behind "thread end" and so makes
        // the condition fail.
        while (isRunning() || hooks().empty() || hooks().back() != "thread end") {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }
    int passes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passes;
    }
    std::vector<int32_t> released() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_released;
    }
    std::vector<std::string> hooks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hooks;
    }

protected:
    void onStart() override { hook("start"); }
    void onStop() override { hook("stop"); }
    void onThreadStart() override { hook("thread start"); }
    void onThreadEnd() override { hook("thread end"); }
    // Only notes the key. createRecord took the memory from an APR pool, so it goes with the pool
    // and must not be freed here.
    void releaseRecord(ThreadRecord* record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released.push_back(record->m_threadKey);
    }
    bool isAlive(intptr_t thread) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The handle given to setNoThreadHandle counts as alive though no scripted thread has it,
        // which keeps records whose threads are no longer listed. The default 0 is excluded, so
        // without that setting such records are let go.
        if (thread == m_noThread && thread != 0) {
            return true;
        }
        for (const auto& t : m_threads) {
            if (t.handle == thread) {
                return true;
            }
        }
        return false;
    }
    // Handle 11 counts in the first number of a tree node, as in 10:2/0, and handle 12 in the
    // second, as in 10:0/2.
    bool classifySample(intptr_t thread) override { return thread % 2 == 1; }
    // Adds 10 per send, so the values tell the intervals apart: 0 to 10 in the first, 10 to 20 in
    // the second, and a previous value of 20 in the third.
    int64_t getRecordValue(ThreadRecord* record) override { return record->m_previousValue + 10; }
    int64_t getFrameId(void* threads, int32_t index, int32_t depth) override {
        const auto& thread = (*static_cast<std::vector<ScriptedThread>*>(threads))[index];
        // A depth past the end gives 999, an id that no script uses, so a walk that goes too deep
        // shows in the tree instead of reading outside the vector.
        return depth < static_cast<int32_t>(thread.frames.size()) ? thread.frames[depth] : 999;
    }
    intptr_t getThreadHandle(void* threads, int32_t index) override {
        return (*static_cast<std::vector<ScriptedThread>*>(threads))[index].handle;
    }
    int32_t getThreadKey(void* threads, int32_t index) override {
        return (*static_cast<std::vector<ScriptedThread>*>(threads))[index].key;
    }
    int32_t getFrameCount(void* threads, int32_t index) override {
        const auto& thread = (*static_cast<std::vector<ScriptedThread>*>(threads))[index];
        // Only -1 stands for the real size. Other values pass unchanged, negative ones such as -5
        // and huge ones such as 1 << 30 alike, so that the caller's own limits are put to the
        // test.
        return thread.frameCount >= 0 || thread.frameCount < -1 ? thread.frameCount
                                                                : static_cast<int32_t>(thread.frames.size());
    }
    int32_t getThreadTag(void*, int32_t) override { return 0; }
    void getThreads(void*& threads, int32_t& count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Throws before a list is allocated, so there is nothing to release and the failed pass is
        // not counted.
        if (m_fail) {
            m_fail = false;
            throw std::runtime_error("no thread list");
        }
        // m_passes holds the number of finished passes, which is also the zero-based number of the
        // one now starting. Only an exact match is looked up, but the list found replaces
        // m_threads and so lasts for later passes. An entry set after its pass has fetched its
        // list is not applied.
        auto later = m_later.find(m_passes);
        if (later != m_later.end()) {
            m_threads = later->second;
        }
        // The caller gets a heap copy and gives it back through releaseThreadList. The accessors
        // can therefore read it without the lock, even while a test changes the script.
        auto* list = new std::vector<ScriptedThread>(m_threads);
        threads = list;
        count = static_cast<int32_t>(list->size());
    }
    void releaseThreadList(void* threads, int32_t) override {
        delete static_cast<std::vector<ScriptedThread>*>(threads);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_passes;
        }
        // Notified after the lock is dropped, so a woken waiter can take it at once.
        m_changed.notify_all();
    }
    intptr_t getNoThreadHandle() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_noThread;
    }
    void announceFrameId(int64_t frameId) override {
        // The null argument decodes as empty text, which explains the two spaces in "10 C m10  7".
        getClient()->sendNamedId(frameId, "C", ("m" + std::to_string(frameId)).c_str(), nullptr, 7);
    }
    void announceRecord(ThreadRecord* record) override {
        getClient()->sendNamedKey(record->m_threadKey, ("t" + std::to_string(record->m_threadKey)).c_str(),
                                  nullptr);
    }
    ThreadRecord* createRecord(apr_pool_t* pool, int32_t threadKey, int32_t) override {
        // The zeroed memory starts m_previousValue at 0, which the check of the first interval
        // relies on.
        auto* record = static_cast<ThreadRecord*>(apr_pcalloc(pool, sizeof(ThreadRecord)));
        record->m_threadKey = threadKey;
        return record;
    }

private:
    void hook(const char* name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hooks.push_back(name);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ScriptedThread> m_threads;
    std::map<int, std::vector<ScriptedThread>> m_later;
    std::vector<int32_t> m_released;
    std::vector<std::string> m_hooks;
    intptr_t m_noThread = 0;
    int m_passes = 0;
    bool m_fail = false;
};

class ThreadSamplingTest : public dumptest::DumpChannelTest {
protected:
    // What the Collector read on the sampling channel once the sampler closed it.
    SamplingChannelStream closedStream() {
        auto channel = dumptest::closedChannel(m_collector, agent::Client::kSpotFinder);
        SamplingChannelStream stream =
            decodeSamplingChannel(channel ? channel->receivedAfterHandshake() : "");
        EXPECT_EQ("", stream.error);
        EXPECT_FALSE(stream.truncated);
        return stream;
    }
};

TEST_F(ThreadSamplingTest, IntervalsCarryEachThreadsCallTree) {
    DumpAgent agent(m_collector, m_dir);
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    // Thread 1 (odd handle: first counters) in work() called from run() from main(); thread 2 idle.
    sampler.setThreads({{1, 11, {30, 20, 10}}, {2, 12, {40, 10}}});
    // Thread 1 goes deeper in the second interval; thread 2 ends.
    sampler.setThreadsFromPass(2, {{1, 11, {50, 30, 20, 10}}});
    // Sleeps of at most 1000 microseconds and a send after every second pass: passes 0 and 1 form
    // the first interval, 2 and 3 the second, 4 and 5 the third. Six passes give three intervals,
    // and the stop may add another.
    sampler.start(1000, 2);
    ASSERT_TRUE(sampler.waitForPasses(6));
    EXPECT_EQ(0, sampler.stop());
    EXPECT_FALSE(sampler.isRunning());
    SamplingChannelStream stream = closedStream();
    EXPECT_TRUE(stream.ended);
    ASSERT_GE(stream.intervals.size(), 3u);
    const auto& first = stream.intervals[0];
    ASSERT_EQ(2u, first.threads.size());
    EXPECT_LE(first.startTicks, first.endTicks);
    // Neighbouring intervals share a tick, so no time is lost between them.
    EXPECT_EQ(first.endTicks, stream.intervals[1].startTicks);
    std::map<int32_t, testsupport::SampledThread> threads;
    for (const auto& thread : first.threads) {
        threads[thread.key] = thread;
    }
    // A node reads id:first/second[children], below a root with id 0. Both passes found the calls
    // 10, 20, 30, and every node on that path counts 2, not just the innermost.
    EXPECT_EQ("0:0/0[10:2/0[20:2/0[30:2/0]]]", threads[1].tree);
    EXPECT_EQ("0:0/0[10:0/2[40:0/2]]", threads[2].tree);
    EXPECT_EQ(0, threads[1].previousValue);
    EXPECT_EQ(10, threads[1].currentValue);
    EXPECT_EQ(11, threads[1].handle);
    // In the second interval thread 2 is listed no more: its record goes at that interval's send, and
    // thread 1 has its deeper stack.
    ASSERT_EQ(1u, stream.intervals[1].threads.size());
    const auto& third = stream.intervals[2];
    ASSERT_EQ(1u, third.threads.size());
    EXPECT_EQ(1, third.threads[0].key);
    // Still 2 per node after six passes: the counts start again from zero after a send.
    EXPECT_EQ("0:0/0[10:2/0[20:2/0[30:2/0[50:2/0]]]]", third.threads[0].tree);
    EXPECT_EQ(20, third.threads[0].previousValue);
    // Thread 2 handed back when it left, thread 1 when the sampling thread ended.
    EXPECT_EQ((std::vector<int32_t>{2, 1}), sampler.released());
    // Each frame id and each thread announced once, however often they recur.
    EXPECT_EQ(
        (std::vector<std::string>{"10 C m10  7", "20 C m20  7", "30 C m30  7", "40 C m40  7", "50 C m50  7"}),
        [&] {
            auto ids = stream.namedIds;
            std::sort(ids.begin(), ids.end());
            return ids;
        }());
    EXPECT_EQ((std::vector<std::string>{"1 t1 ", "2 t2 "}), stream.namedKeys);
    // onStop has to come after the thread's own last hook, that is, once the thread has finished.
    EXPECT_EQ((std::vector<std::string>{"start", "thread start", "thread end", "stop"}), sampler.hooks());
}

TEST_F(ThreadSamplingTest, ARecordWithoutSamplesSendsTheEmptyNode) {
    DumpAgent agent(m_collector, m_dir);
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    // After a send the records keep a handle that stays alive, so a thread no longer listed stays.
    sampler.setNoThreadHandle(77);
    sampler.setThreads({{3, 13, {10}}});
    // Nothing is listed from the second pass on. With one pass per send, interval 0 holds the only
    // sample and the later ones show a record that is kept with nothing counted.
    sampler.setThreadsFromPass(1, {});
    sampler.start(1000, 1);
    ASSERT_TRUE(sampler.waitForPasses(3));
    sampler.stop();
    SamplingChannelStream stream = closedStream();
    ASSERT_GE(stream.intervals.size(), 3u);
    EXPECT_EQ("0:0/0[10:1/0]", stream.intervals[0].threads.at(0).tree);
    ASSERT_EQ(1u, stream.intervals[2].threads.size());
    EXPECT_EQ("0:0/0", stream.intervals[2].threads[0].tree);
    EXPECT_EQ(77, stream.intervals[2].threads[0].handle);
}

TEST_F(ThreadSamplingTest, WithoutPassesPerSendTheDataGoOutAtTheStop) {
    DumpAgent agent(m_collector, m_dir);
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    sampler.setThreads({{1, 11, {10}}});
    sampler.start(1000, 0);
    ASSERT_TRUE(sampler.waitForPasses(4));
    sampler.stop();
    SamplingChannelStream stream = closedStream();
    ASSERT_EQ(1u, stream.intervals.size());
    // Cuts off the text before the count of node 10; stoi then stops at the slash, so
    // 0:0/0[10:4/0] gives 4. More passes than the four waited for may have run, hence the
    // comparison with passes(), which no longer changes after stop().
    const int counted =
        std::stoi(stream.intervals[0].threads.at(0).tree.substr(std::string("0:0/0[10:").size()));
    EXPECT_EQ(sampler.passes(), counted);
    EXPECT_TRUE(stream.ended);
}

TEST_F(ThreadSamplingTest, FrameCountsAreCutToTheMaximumDepth) {
    DumpAgent agent(m_collector, m_dir, agent::BaseAgent::kNativeAgent, {"maxsamplingstackdepth=2"});
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    ScriptedSampler::ScriptedThread deep{1, 11, {30, 20, 10}};
    // Far more than the three real frames. With the limit of 2 only depths 0 and 1, ids 30 and 20,
    // may appear; a deeper walk would add id 10 and then 999.
    deep.frameCount = 1 << 30;
    ScriptedSampler::ScriptedThread negative{2, 12, {10}};
    negative.frameCount = -5;
    sampler.setThreads({deep, negative});
    sampler.start(1000, 1);
    ASSERT_TRUE(sampler.waitForPasses(1));
    sampler.stop();
    SamplingChannelStream stream = closedStream();
    ASSERT_FALSE(stream.intervals.empty());
    std::map<int32_t, std::string> trees;
    for (const auto& thread : stream.intervals[0].threads) {
        trees[thread.key] = thread.tree;
    }
    // The two innermost frames of the deep stack (depth 1 entered first); none of the negative one.
    EXPECT_EQ("0:0/0[20:1/0[30:1/0]]", trees[1]);
    EXPECT_EQ("0:0/0", trees[2]);
}

TEST_F(ThreadSamplingTest, AFailedPassEndsTheThreadAndStopStillJoinsAndEnds) {
    DumpAgent agent(m_collector, m_dir);
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    sampler.setThreads({{1, 11, {10}}});
    // The capture spans start to stop, because the error is logged while the sampling thread runs.
    // An ASSERT in the lambda leaves only the lambda; the sampler's destructor then does the
    // stopping.
    std::string console = dumptest::consoleOf(agent.log(), [&] {
        sampler.start(1000, 1);
        ASSERT_TRUE(sampler.waitForPasses(1));
        sampler.failNextPass();
        ASSERT_TRUE(sampler.waitUntilEnded());
        EXPECT_EQ(0, sampler.stop());
    });
    EXPECT_NE(std::string::npos, console.find("An error occurred during sampling: no thread list"))
        << console;
    EXPECT_NE(std::string::npos, console.find("Sampling stopped")) << console;
    EXPECT_TRUE(closedStream().ended);
    // A sampler runs once.
    sampler.start(1000, 1);
    EXPECT_FALSE(sampler.isRunning());
}

TEST_F(ThreadSamplingTest, StopDoesNotWaitForALongSleep) {
    DumpAgent agent(m_collector, m_dir);
    ScriptedSampler sampler(&agent.agent(), agent.agent().getPool());
    sampler.setThreads({{1, 11, {10}}});
    sampler.start(600000000, 1);  // ten minutes between passes
    ASSERT_TRUE(sampler.waitForPasses(1));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(0, sampler.stop());
    // nextSleep gives at least a third of the interval, here 200 seconds, so staying below 30
    // shows that the sleep was cut short and did not merely happen to be brief.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_TRUE(closedStream().ended);
}

TEST(ThreadSamplingSleepTest, SleepsLieInTheJitterRangeBelowTheInterval) {
    // The fixed seed makes the draws repeatable. For 3000000 the results must lie from 1000000 to
    // 2999999, and 5000 draws have to come within 100000 of both ends, which shows that the whole
    // range is used.
    std::minstd_rand random(1);
    int64_t lowest = INT64_MAX;
    int64_t highest = INT64_MIN;
    for (int i = 0; i < 5000; ++i) {
        const int64_t sleep = ThreadSampling::nextSleep(3000000, random);
        lowest = std::min(lowest, sleep);
        highest = std::max(highest, sleep);
    }
    EXPECT_GE(lowest, 1000000);
    EXPECT_LT(lowest, 1100000);
    EXPECT_LE(highest, 2999999);
    EXPECT_GT(highest, 2900000);
    struct Case {
        int64_t interval, sleep;
    };
    // Intervals too small for a third of them to serve as a lower bound: 2 / 3 is 0 in integers.
    // The answer is then 1, so the loop still pauses between passes.
    for (const Case& c : std::vector<Case>{{0, 1}, {-5, 1}, {1, 1}, {2, 1}}) {
        EXPECT_EQ(c.sleep, ThreadSampling::nextSleep(c.interval, random)) << c.interval;
    }
    // Past the 32-bit range the range is still two thirds of the interval.
    const int64_t large = 6000000000LL;
    const int64_t sleep = ThreadSampling::nextSleep(large, random);
    // Cut to 32 bits, 6000000000 would become 1705032704, and a sleep below that would miss the
    // lower bound of 2000000000.
    EXPECT_GE(sleep, large / 3);
    EXPECT_LT(sleep, large);
}

}  // namespace
