#include "metrics/FileSystemProbe.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "util/CoreLibraryPin.h"
#include "util/Deadline.h"

namespace util {

namespace {

// How often the waiting caller looks whether the look under way takes too long (microseconds).
constexpr int64_t kCheckStep = 50000;

}  // namespace

// The looks of one pass: the targets to look at (indices into the caller's list) in their order, and what
// came back.
struct FileSystemProbe::Batch {
    std::vector<Target> targets;
    std::vector<Look> looks;
    std::vector<size_t> order;
    size_t next = 0;
    size_t finished = 0;
};

// One thread that takes looks. Abandoned: the caller gave up on its look and no longer counts on it; it ends
// when its look returns.
struct FileSystemProbe::Worker {
    std::thread thread;
    bool abandoned = false;
    bool busy = false;
    int64_t since = 0;
    // The pass of the look under way (not dereferenced: a later pass compares itself with it).
    const Batch* batch = nullptr;
    std::string directory;
};

// What the probe and its threads share, under the mutex.
struct FileSystemProbe::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Batch> batch;
    std::shared_ptr<Worker> active;
    // Directories whose look was given up and has not come back.
    std::set<std::string> stuck;
    bool stopping = false;
    bool pinned = false;
};

FileSystemProbe::FileSystemProbe(int64_t lookWait, int64_t passWait)
    : m_lookWait(lookWait), m_passWait(passWait), m_shared(std::make_shared<Shared>()) {}

FileSystemProbe::~FileSystemProbe() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopping = true;
        worker.swap(m_shared->active);
        if (worker && worker->busy) {
            // In a look that may never return: left to end by itself, with the core kept mapped for it.
            worker->abandoned = true;
            if (!m_shared->pinned) {
                m_shared->pinned = true;
                pinCoreLibrary();
            }
            worker->thread.detach();
            worker.reset();
        }
    }
    m_shared->changed.notify_all();
    if (worker && worker->thread.joinable()) {
        worker->thread.join();
    }
}

int FileSystemProbe::stuckLooks() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return static_cast<int>(m_shared->stuck.size());
}

FileSystemProbe::Look FileSystemProbe::lookAt(const Target& target) {
    Look look;
    look.statvfsDone = statvfs(target.directory.c_str(), &look.fileSystem) == 0;
    look.statDone = stat(target.directory.c_str(), &look.directory) == 0;
    if (!target.devicePath.empty()) {
        char link[256] = {};
        if (readlink(target.devicePath.c_str(), link, sizeof link - 1) > 0) {
            look.deviceIsLink = true;
            look.deviceTarget = link;
        }
        look.deviceStatDone = stat(target.devicePath.c_str(), &look.device) == 0;
    }
    return look;
}

bool FileSystemProbe::startWorker() {
    auto worker = std::make_shared<Worker>();
    std::shared_ptr<Shared> shared = m_shared;
    try {
        worker->thread = std::thread([shared, worker] {
            std::unique_lock<std::mutex> lock(shared->mutex);
            for (;;) {
                shared->changed.wait(lock, [&] {
                    return worker->abandoned || shared->stopping ||
                           (shared->batch && shared->batch->next < shared->batch->order.size());
                });
                if (worker->abandoned || shared->stopping) {
                    return;
                }
                std::shared_ptr<Batch> batch = shared->batch;
                const size_t index = batch->order[batch->next++];
                const Target target = batch->targets[index];
                worker->busy = true;
                worker->since = Deadline::now();
                worker->batch = batch.get();
                worker->directory = target.directory;
                lock.unlock();
                Look look = lookAt(target);
                look.answered = true;
                lock.lock();
                worker->busy = false;
                if (worker->abandoned) {
                    // Given up on: the mount may be looked at again; this thread goes.
                    shared->stuck.erase(target.directory);
                    return;
                }
                batch->looks[index] = look;
                ++batch->finished;
                shared->changed.notify_all();
            }
        });
    } catch (const std::exception&) {
        return false;
    }
    m_shared->active = worker;
    return true;
}

void FileSystemProbe::look(const std::vector<Target>& targets, std::vector<Look>& looks) {
    auto batch = std::make_shared<Batch>();
    batch->targets = targets;
    batch->looks.assign(targets.size(), Look());
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A mount whose earlier look has not come back is not looked at again.
        if (m_shared->stuck.count(targets[i].directory) == 0) {
            batch->order.push_back(i);
        }
    }
    m_shared->batch = batch;
    m_shared->changed.notify_all();
    const Deadline passDeadline = Deadline::in(m_passWait);
    while (batch->finished < batch->order.size()) {
        if (!m_shared->active) {
            if (static_cast<int>(m_shared->stuck.size()) >= kMaxStuckLooks || !startWorker()) {
                break;
            }
        }
        std::shared_ptr<Worker> worker = m_shared->active;
        if (worker->busy && Deadline::now() - worker->since >= m_lookWait) {
            // This look does not come back in time: its thread is left with it, and another goes on.
            worker->abandoned = true;
            m_shared->stuck.insert(worker->directory);
            if (worker->batch == batch.get()) {
                ++batch->finished;
            }
            if (!m_shared->pinned) {
                m_shared->pinned = true;
                pinCoreLibrary();
            }
            worker->thread.detach();
            m_shared->active.reset();
            continue;
        }
        if (passDeadline.hasPassed()) {
            break;
        }
        int64_t step = passDeadline.remaining();
        if (step > kCheckStep) {
            step = kCheckStep;
        }
        m_shared->changed.wait_for(lock, std::chrono::microseconds(step));
    }
    // What is not looked at by now stays not answered; the thread takes no more of this pass.
    batch->next = batch->order.size();
    m_shared->batch.reset();
    looks = batch->looks;
}

}  // namespace util
