/*
 * Samples the stacks of the running threads at jittered intervals and sends them as call trees.
 * start opens the channel and launches a thread that repeats passes: each pass merges the current
 * stack of each live thread into that thread's tree, and after a set number of passes the trees
 * are sent and dropped. Run holds what belongs to that thread, with one memory pool for its whole
 * life and one emptied after each send. Subclasses supply thread lists, frame ids and hooks. stop
 * clears m_running, wakes and joins the thread, and then closes the stream, so the two threads do
 * not write to the channel at once.
 */
#include "agent/thread/ThreadSampling.h"

#include <algorithm>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/BaseAgent.h"
#include "agent/Client.h"
#include "agent/Configuration.h"
#include "agent/thread/SamplingClient.h"
#include "util/Condition.h"
#include "util/HashMap.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/PointerArray.h"
#include "util/TimeProvider.h"

namespace agent {
namespace thread {

namespace {

// Stops at 32767, since one more would not fit the 16-bit counter and would turn it negative.
void countOne(int16_t& counter) {
    if (counter < INT16_MAX) {
        ++counter;
    }
}

}  // namespace

// What one sampling thread keeps: its two pools, the thread records, the frame ids it announced and its own
// random generator for the jitter of the sleeps.
class ThreadSampling::Run {
public:
    explicit Run(ThreadSampling& owner)
        : m_owner(owner),
          m_samplingPool(owner.m_pool.get(), util::String("ThreadSampling::runSamplingThread_samplingPool")),
          m_intervalPool(owner.m_pool.get(), util::String("ThreadSampling::runSamplingThread_intervalPool")),
          m_announced(m_samplingPool.get()),
          m_records(m_samplingPool.get()),
          m_maxFrames(kMaxFrameCount) {
        Configuration* configuration = owner.m_agent->getConfiguration();
        if (configuration != nullptr) {
            // Cut to 1..kMaxFrameCount while still 64 bits wide, so a huge setting cannot change
            // its value in the cast to int32_t.
            m_maxFrames = static_cast<int32_t>(std::max<int64_t>(
                1, std::min<int64_t>(configuration->getMaxSamplingStackDepth(), kMaxFrameCount)));
        }
    }

    // Records still kept when the thread ends are handed back too.
    ~Run() {
        // Each release has its own try, so one failure does not keep the remaining records from
        // being handed back. The pools are members and go after this body, so the records are
        // still valid here.
        for (auto& entry : m_records) {
            try {
                m_owner.releaseRecord(entry.getValue());
            } catch (...) {
                // The thread ends anyway; a subclass failure here loses nothing more.
            }
        }
    }

    void pass();
    void sendInterval(int64_t startTicks, int64_t endTicks);
    void clearInterval() { apr_pool_clear(m_intervalPool.get()); }

private:
    void addStack(ThreadRecord* record, void* threads, int32_t index, int32_t frames);
    void writeTree(const CallTreeNode* root);
    CallTreeNode* newNode(int64_t frameId);
    void check(int status);

    ThreadSampling& m_owner;
    util::AprPool m_samplingPool;
    util::AprPool m_intervalPool;
    util::HashMap<int64_t, bool> m_announced;
    util::HashMap<int32_t, ThreadRecord*> m_records;
    int32_t m_maxFrames;
    std::vector<std::pair<const CallTreeNode*, int32_t>> m_treeStack;
};

// Nodes come zeroed from the interval pool, so their counters start at 0. They are never freed
// singly: clearInterval drops them all together.
ThreadSampling::CallTreeNode* ThreadSampling::Run::newNode(int64_t frameId) {
    auto* node = static_cast<CallTreeNode*>(apr_pcalloc(m_intervalPool.get(), sizeof(CallTreeNode)));
    if (node == nullptr) {
        throw std::bad_alloc();
    }
    node->m_frameId = frameId;
    return node;
}

void ThreadSampling::Run::pass() {
    void* threads = nullptr;
    int32_t count = 0;
    m_owner.getThreads(threads, count);
    try {
        for (int32_t i = 0; i < count; ++i) {
            const intptr_t thread = m_owner.getThreadHandle(threads, i);
            if (!m_owner.isAlive(thread)) {
                continue;
            }
            const int32_t key = m_owner.getThreadKey(threads, i);
            const int32_t tag = m_owner.getThreadTag(threads, i);
            ThreadRecord* record = nullptr;
            // A known thread keeps its record from pass to pass. One for which createRecord gives
            // null is skipped and tried again on the next pass.
            if (!m_records.get(key, record)) {
                record = m_owner.createRecord(m_samplingPool.get(), key, tag);
                if (record == nullptr) {
                    continue;
                }
                m_owner.announceRecord(record);
                m_records.put(key, record);
            }
            // Set on each pass, because sendInterval puts the no-thread handle back after each
            // send.
            record->m_thread = thread;
            addStack(record, threads, i, m_owner.getFrameCount(threads, i));
        }
    } catch (...) {
        // The list goes back on the failure path too; the exception then ends the sampling in
        // runSamplingThread.
        m_owner.releaseThreadList(threads, count);
        throw;
    }
    m_owner.releaseThreadList(threads, count);
}

// Merges one stack into the record's tree, so stacks with the same outer path share nodes. With
// ids A, B, C from the highest depth down, then A, B, D, and both samples classed alike, A and B
// count 2, C and D count 1. With no frames the root stays alone.
void ThreadSampling::Run::addStack(ThreadRecord* record, void* threads, int32_t index, int32_t frames) {
    // Frame counts come from the runtime: they size nothing before they are cut to the maximum.
    frames = std::max(0, std::min(frames, m_maxFrames));
    if (record->m_root == nullptr) {
        record->m_root = newNode(0);
    }
    // Asked once per sample, so all nodes on its path count in the same counter.
    const bool first = m_owner.classifySample(record->m_thread);
    CallTreeNode* node = record->m_root;
    // Runs from the highest depth kept down to 0, so that depth hangs directly under the root. A
    // stack of 6 frames with a maximum of 4 uses depths 3 to 0 and leaves out 5 and 4.
    for (int32_t depth = frames - 1; depth >= 0; --depth) {
        const int64_t frameId = m_owner.getFrameId(threads, index, depth);
        CallTreeNode* child = nullptr;
        const int32_t children = util::ptrArrayLength(node->m_children);
        for (int32_t c = 0; c < children; ++c) {
            auto* candidate = static_cast<CallTreeNode*>(util::ptrArrayGet(node->m_children, c));
            if (candidate->m_frameId == frameId) {
                child = candidate;
                break;
            }
        }
        if (child == nullptr) {
            // Needed just for new nodes, as an existing node had its id checked when it was made.
            // The set lives in the sampling pool, so an id is announced once per run and before a
            // tree holding it is sent.
            if (!m_announced.containsKey(frameId)) {
                m_owner.announceFrameId(frameId);
                m_announced.put(frameId, true);
            }
            child = newNode(frameId);
            util::ptrArrayAppend(node->m_children, m_intervalPool.get(), child);
        }
        node = child;
        countOne(first ? node->m_firstCounter : node->m_secondCounter);
    }
}

// Turns a failed send into an exception, which leaves the loop in runSamplingThread and ends the
// sampling.
void ThreadSampling::Run::check(int status) {
    if (status != Client::kStatusOk) {
        SamplingClient* client = m_owner.m_client.get();
        throw std::runtime_error(client != nullptr ? client->getLastError().what()
                                                   : "the sampling channel is gone");
    }
}

void ThreadSampling::Run::sendInterval(int64_t startTicks, int64_t endTicks) {
    // Keys are gathered first and removed afterwards, so the map does not change while it is
    // walked.
    std::vector<int32_t> gone;
    for (auto& entry : m_records) {
        if (!m_owner.isAlive(entry.getValue()->m_thread)) {
            gone.push_back(entry.getKey());
        }
    }
    for (int32_t key : gone) {
        ThreadRecord* record = m_records.get(key);
        m_records.remove(key);
        m_owner.releaseRecord(record);
    }
    SamplingClient* client = m_owner.m_client.get();
    if (client == nullptr) {
        throw std::runtime_error("the sampling channel is gone");
    }
    // Sent after the ended threads are removed, so the count matches the entries that follow.
    // Samples of a thread that has ended since are dropped with its record.
    check(client->sendIntervalHeader(static_cast<int32_t>(m_records.size()), startTicks, endTicks));
    for (auto& entry : m_records) {
        ThreadRecord* record = entry.getValue();
        const int64_t current = m_owner.getRecordValue(record);
        check(client->sendThreadEntry(record->m_threadKey, record->m_previousValue, current,
                                      static_cast<int32_t>(record->m_thread)));
        // The next entry starts from this value, so the value ranges of successive intervals join
        // up.
        record->m_previousValue = current;
        writeTree(record->m_root);
        // The tree lives in the interval pool, which the caller clears next; a pointer kept here
        // would then dangle.
        record->m_root = nullptr;
        record->m_thread = m_owner.getNoThreadHandle();
    }
}

// Depth-first, a parent before its children, without recursion: stacks are as deep as the frame maximum.
void ThreadSampling::Run::writeTree(const CallTreeNode* root) {
    SamplingClient* client = m_owner.m_client.get();
    if (root == nullptr) {
        // A thread without samples still sends one empty root, so each thread entry is followed by
        // a tree.
        check(client->sendTreeNode(0, 0, 0, 0));
        return;
    }
    m_treeStack.clear();
    // The second value is the index of the next child to visit; -1 marks a node not yet sent. A
    // root with children A and C, where A has child B, goes out as root (2 children), A (1), B
    // (0), C (0), and the child counts let the reader rebuild the shape.
    m_treeStack.push_back({root, -1});
    while (!m_treeStack.empty()) {
        auto& top = m_treeStack.back();
        const CallTreeNode* node = top.first;
        const int32_t children = util::ptrArrayLength(node->m_children);
        if (top.second < 0) {
            check(
                client->sendTreeNode(node->m_frameId, node->m_firstCounter, node->m_secondCounter, children));
            top.second = 0;
        }
        if (top.second >= children) {
            m_treeStack.pop_back();
            continue;
        }
        const auto* child = static_cast<const CallTreeNode*>(util::ptrArrayGet(node->m_children, top.second));
        // Must come before push_back, which may move the vector's storage and leave top dangling.
        ++top.second;
        m_treeStack.push_back({child, -1});
    }
}

ThreadSampling::ThreadSampling(BaseAgent* agent, apr_pool_t* parentPool)
    : m_agent(agent),
      m_pool(parentPool, util::String("ThreadSampling_memoryPool")),
      m_running(false),
      m_started(false),
      m_interval(0),
      m_passesPerSend(0),
      m_wakeUp(new util::Condition(m_pool.get())) {}

ThreadSampling::~ThreadSampling() {
    try {
        stop();
    } catch (...) {
        // A destructor never throws.
    }
    m_client.reset();
}

// Does nothing while a run is active. m_started is set last, so after a failing start hook or
// thread launch the call can be made again.
void ThreadSampling::start(int64_t intervalMicros, int32_t passesPerSend) {
    if (m_started || m_running.load()) {
        return;
    }
    m_interval = intervalMicros;
    m_passesPerSend = passesPerSend;
    try {
        onStart();
    } catch (const std::exception& e) {
        m_agent->getLog()->logFormatted(util::Log::kWarning, "An error occurred while starting Sampling: %s",
                                        e.what());
        return;
    }
    m_client.reset(new SamplingClient(m_agent, m_agent->getConfiguration()));
    m_client->connect(Client::kReasonRegister);
    // Set before the thread starts; otherwise its first pass could read false and take that for a
    // stop.
    m_running.store(true);
    std::unique_ptr<util::AprThread> thread(new util::AprThread(this, nullptr, m_pool.get()));
    try {
        thread->start(util::PlatformInfo::getAgentThreadStackSize());
    } catch (...) {
        m_running.store(false);
        m_client.reset();
        throw;
    }
    m_thread = std::move(thread);
    m_started = true;
}

int ThreadSampling::stop() {
    // Tests the thread handle and not m_running, which the sampling thread clears itself when it
    // fails.
    if (!m_thread) {
        return Client::kStatusOk;
    }
    // Also a thread that ended by itself is joined, so its handle and channel never outlive the sampler.
    m_running.store(false);
    m_wakeUp->signal();
    // Waits for the last pass and send to finish. The end record below uses the same channel and
    // must come after them.
    m_thread->join();
    m_thread.reset();
    try {
        onStop();
    } catch (const std::exception& e) {
        m_agent->getLog()->logFormatted(util::Log::kWarning, "An error occurred while stopping Sampling: %s",
                                        e.what());
    }
    const int status = m_client ? m_client->sendEnd() : Client::kStatusOk;
    m_client.reset();
    return status;
}

// Picks a sleep in microseconds from roughly the last two thirds of the interval, so that sampling
// does not fall into step with periodic work. For 10000 the range is 2 * 3333 + 2 / 3 = 6666 and
// the base 3334, giving 3334 to 9999. An interval of 0 or less gives 1.
int64_t ThreadSampling::nextSleep(int64_t intervalMicros, std::minstd_rand& random) {
    // Equals two thirds of the interval rounded down, but divides first so that doubling a large
    // interval cannot overflow.
    const int64_t range = intervalMicros > 0 ? 2 * (intervalMicros / 3) + (2 * (intervalMicros % 3)) / 3 : 0;
    const int64_t base = intervalMicros - range;
    if (range <= 0) {
        return std::max<int64_t>(1, base);
    }
    return base + std::uniform_int_distribution<int64_t>(0, range - 1)(random);
}

void* ThreadSampling::run(apr_thread_t*, void*) {
    runSamplingThread();
    return nullptr;
}

void ThreadSampling::runSamplingThread() {
    std::unique_ptr<Run> run;
    bool threadStarted = false;
    try {
        run.reset(new Run(*this));
        m_agent->getLog()->logFormatted(util::Log::kInfo, "Starting sampling with interval time %lld ms.",
                                        static_cast<long long>(m_interval / 1000));
        // The jitter of the sleeps comes from a generator of this thread alone.
        std::minstd_rand random(static_cast<std::minstd_rand::result_type>(apr_time_sec(apr_time_now())));
        onThreadStart();
        threadStarted = true;
        util::TimeProvider* time = m_agent->getTimeProvider();
        int64_t intervalStart = time->getTicks();
        int32_t passes = 0;
        for (;;) {
            run->pass();
            ++passes;
            // The send after a stop is the last one: the thread ends with it.
            const bool stopping = !m_running.load();
            // passes is at least 1 here, so with m_passesPerSend at 0 nothing is sent until the
            // stop.
            if (passes == m_passesPerSend || stopping) {
                m_agent->getLog()->logFormatted(util::Log::kFine, "Sending sampling data to server ...");
                const int64_t now = time->getTicks();
                run->sendInterval(intervalStart, now);
                // Possible once sendInterval has reset the root of each record.
                run->clearInterval();
                // The end of one interval is the start of the next, so no time is lost between
                // them.
                intervalStart = now;
                passes = 0;
            }
            if (stopping) {
                break;
            }
            const int64_t sleep = nextSleep(m_interval, random);
            // Skips the sleep when the stop came during the send; otherwise stop's signal cuts it
            // short.
            if (m_running.load()) {
                m_wakeUp->timedWait(sleep);
            }
        }
    } catch (const std::exception& e) {
        m_agent->getLog()->logFormatted(util::Log::kWarning, "An error occurred during sampling: %s",
                                        e.what());
        // The thread ends by itself here, but its handle and the channel stay until stop joins it.
        m_running.store(false);
    }
    // The end hook pairs with the start hook also after a failure.
    try {
        if (threadStarted) {
            onThreadEnd();
        }
        // Releases the remaining records after the end hook. If the hook throws, the unique_ptr
        // does this on leaving the function.
        run.reset();
    } catch (const std::exception& e) {
        m_agent->getLog()->logFormatted(util::Log::kWarning, "An error occurred during sampling: %s",
                                        e.what());
    }
    m_agent->getLog()->logFormatted(util::Log::kInfo, "Sampling stopped");
}

}  // namespace thread
}  // namespace agent
