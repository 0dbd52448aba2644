#include "metrics/FileSystemProbe.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "agent/StoragePaths.h"
#include "util/AprException.h"
#include "util/CoreLibraryPin.h"
#include "util/Log.h"
#include "util/Version.h"

namespace util {

namespace {

// How often the waiting caller looks whether the look under way on a thread takes too long (microseconds).
constexpr int64_t kCheckStep = 50000;

// This process is the agent's own (FileSystemProbe::markOwnProcess).
std::atomic<bool> g_ownProcess{false};

// The end of the line that says the looks run on threads.
constexpr const char* kOnThreads =
    "file systems are looked at on threads of the agent, and one that does not answer keeps the process from "
    "ending until it answers";

// The directory part of a path ("/" for a file in the root, empty for a path without a slash).
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The path made absolute against the working directory; empty when that cannot be read.
std::string absolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return path;
    }
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) {
        return std::string();
    }
    return std::string(directory) + "/" + path;
}

// The file of the agent core: the path the launcher handed in, else the object holding this code. A core
// the launcher loaded through a descriptor (/proc/self/fd/N) has no folder of its own there.
std::string agentCoreFile() {
    std::string path;
    if (isAgentCorePathSet()) {
        path = getAgentCorePath().c_str();
    } else {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&FileSystemProbe::findProgram), &info) != 0 &&
            info.dli_fname != nullptr) {
            path = info.dli_fname;
        }
    }
    if (path.compare(0, 6, "/proc/") == 0) {
        return std::string();
    }
    return absolutePath(path);
}

// The file of the running program (the launcher of a host agent).
std::string programFile() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return std::string();
    }
    return std::string(path, static_cast<size_t>(length));
}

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
    // Directories whose look was given up and has not come back (on a thread or in a program).
    std::set<std::string> stuck;
    bool stopping = false;
    bool pinned = false;
};

FileSystemProbe::FileSystemProbe() : FileSystemProbe(Options()) {}

FileSystemProbe::FileSystemProbe(const Options& options)
    : m_options(options), m_shared(std::make_shared<Shared>()) {}

FileSystemProbe::~FileSystemProbe() {
    if (m_process) {
        // An idle program ends when its socket closes; one in a look is killed and left to end by itself.
        if (m_process->isPending()) {
            m_process->abandon();
        } else {
            m_process->stop(m_options.stopWait);
        }
        m_process.reset();
    }
    // The programs left behind were killed; a child among them that has not ended by now stays a finished
    // child of the process, one apart goes to its reaper.
    m_left.clear();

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

pid_t FileSystemProbe::programProcess() const {
    return m_process ? m_process->pid() : 0;
}

void FileSystemProbe::markOwnProcess() {
    g_ownProcess.store(true, std::memory_order_relaxed);
}

bool FileSystemProbe::isOwnProcess() {
    return g_ownProcess.load(std::memory_order_relaxed);
}

bool FileSystemProbe::isTrustedProgram(const std::string& program, std::string& reason) {
    struct stat status;
    if (lstat(program.c_str(), &status) != 0) {
        reason = describeAprStatus(errno).c_str();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    String why;
    if (!agent::StoragePaths::isTrustedOwnerAndMode(status.st_uid, status.st_mode, why)) {
        reason = why.c_str();
        return false;
    }
    if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
        reason = "not executable";
        return false;
    }
    const std::string directory = parentOf(absolutePath(program));
    if (directory.empty() || !agent::StoragePaths::isTrustedDirectory(String(directory.c_str()), why)) {
        reason = "its directory " + directory + " is " + (directory.empty() ? "unknown" : why.c_str());
        return false;
    }
    return true;
}

std::string FileSystemProbe::findProgram(Log* log) {
    std::vector<std::string> directories;
    for (const std::string& file : {agentCoreFile(), programFile()}) {
        const std::string directory = parentOf(file);
        if (!directory.empty() && (directories.empty() || directories[0] != directory)) {
            directories.push_back(directory);
        }
    }
    for (const std::string& directory : directories) {
        const std::string program = (directory == "/" ? std::string() : directory) + "/" + kProgramName;
        struct stat status;
        if (lstat(program.c_str(), &status) != 0) {
            continue;
        }
        std::string reason;
        if (isTrustedProgram(program, reason)) {
            return program;
        }
        Log::logTo(log, Log::kWarning, "Host metrics: refusing the file system probe program %s: %s",
                   program.c_str(), reason.c_str());
    }
    return std::string();
}

void FileSystemProbe::chooseMode() {
    m_mode = Mode::kThreads;
    if (m_options.threadsOnly) {
        return;
    }
    if (m_options.program.empty()) {
        m_program = findProgram(m_options.log);
    } else {
        std::string reason;
        if (isTrustedProgram(m_options.program, reason)) {
            m_program = m_options.program;
        } else {
            Log::logTo(m_options.log, Log::kWarning,
                       "Host metrics: refusing the file system probe program %s: %s",
                       m_options.program.c_str(), reason.c_str());
        }
    }
    if (m_program.empty()) {
        Log::logTo(m_options.log, Log::kInfo,
                   "Host metrics: no file system probe program (%s beside the agent core or the program); %s",
                   kProgramName, kOnThreads);
        return;
    }
    if (chooseKinship()) {
        m_mode = Mode::kProgram;
    }
}

bool FileSystemProbe::chooseKinship() {
    using Kin = FileSystemProbeProcess::Kinship;
    if (m_options.kinship == Kinship::kChild) {
        m_kinship = Kin::kChild;
        return true;
    }
    std::string reason;
    if (HelperProcess::canRunApart(reason)) {
        m_kinship = Kin::kApart;
        return true;
    }
    if (m_options.kinship == Kinship::kDefault && isOwnProcess()) {
        m_kinship = Kin::kChild;
        return true;
    }
    // A process the agent is loaded into gets no child of the agent.
    Log::logTo(m_options.log, Log::kInfo,
               "Host metrics: the file system probe program %s cannot run apart from this process (%s); %s",
               m_program.c_str(), reason.c_str(), kOnThreads);
    return false;
}

void FileSystemProbe::look(const std::vector<Target>& targets, std::vector<Look>& looks) {
    auto batch = std::make_shared<Batch>();
    batch->targets = targets;
    batch->looks.assign(targets.size(), Look());
    ++m_pass;
    if (m_mode == Mode::kUndecided) {
        chooseMode();
    }
    reapLeftProcesses();
    if (!m_resting.empty()) {
        // A mount gone from the table rests no more.
        std::set<std::string> listed;
        for (const Target& target : targets) {
            listed.insert(target.directory);
        }
        for (auto resting = m_resting.begin(); resting != m_resting.end();) {
            resting = listed.count(resting->first) != 0 ? std::next(resting) : m_resting.erase(resting);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        for (size_t i = 0; i < targets.size(); ++i) {
            // A mount whose earlier look has not come back is not looked at again, nor one that rests.
            const std::string& directory = targets[i].directory;
            const auto resting = m_resting.find(directory);
            if (m_shared->stuck.count(directory) == 0 &&
                (resting == m_resting.end() || resting->second.until <= m_pass)) {
                batch->order.push_back(i);
            }
        }
    }
    const Deadline passDeadline = Deadline::in(m_options.passWait);
    if (m_mode == Mode::kProgram) {
        lookThroughProgram(*batch, passDeadline);
    }
    if (m_mode == Mode::kThreads) {
        lookOnThreads(batch, passDeadline);
    }
    looks = batch->looks;
}

// ---- looks through the probe program

void FileSystemProbe::lookThroughProgram(Batch& batch, const Deadline& passDeadline) {
    for (;;) {
        if (!m_process) {
            if (m_failedPrograms >= kMaxFailedPrograms) {
                Log::logTo(
                    m_options.log, Log::kWarning,
                    "Host metrics: the file system probe program %s failed %d times in a row; file systems "
                    "are looked at on threads of the agent from now on",
                    m_program.c_str(), m_failedPrograms);
                m_mode = Mode::kThreads;
                return;
            }
            if (batch.next >= batch.order.size() || passDeadline.hasPassed() ||
                stuckLooks() >= kMaxStuckLooks) {
                return;
            }
            if (!startProgram()) {
                continue;
            }
        }
        if (m_process->isPending()) {
            const bool greeting = m_process->isGreetingPending();
            Look look;
            std::string reason;
            const FileSystemProbeProcess::Outcome outcome = m_process->await(passDeadline, look, reason);
            if (outcome == FileSystemProbeProcess::Outcome::kPassOver) {
                // Still pending: the next pass takes it up (and throws the look away).
                return;
            }
            concludePending(batch, greeting, outcome, look, reason, passDeadline);
            continue;
        }
        if (batch.next >= batch.order.size() || passDeadline.hasPassed()) {
            return;
        }
        const size_t index = batch.order[batch.next++];
        const Target& target = batch.targets[index];
        {
            // Given up on earlier in this pass (a look of the last pass that came back too late, or the same
            // mount twice in the table): not looked at again.
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            if (m_shared->stuck.count(target.directory) != 0) {
                ++batch.finished;
                continue;
            }
        }
        std::string reason;
        const FileSystemProbeProcess::SendFailure failure =
            m_process->send(target, m_options.lookWait, reason);
        if (failure == FileSystemProbeProcess::SendFailure::kNone) {
            m_pendingPass = m_pass;
            m_pendingIndex = index;
            m_pendingDirectory = target.directory;
            continue;
        }
        // A look that could not be asked for: its calls count as failed (a path beyond the exchange's limit
        // is beyond the kernel's too), and the mount is left out of the pass.
        batch.looks[index].answered = true;
        ++batch.finished;
        if (failure == FileSystemProbeProcess::SendFailure::kBroken) {
            Log::logTo(
                m_options.log, Log::kWarning,
                "Host metrics: the look at the file system mounted on %s failed: the probe program %s: %s",
                target.directory.c_str(), m_program.c_str(), reason.c_str());
            ++m_failedPrograms;
            leaveProgram(false);
        }
    }
}

bool FileSystemProbe::startProgram() {
    std::string reason;
    std::unique_ptr<FileSystemProbeProcess> process =
        FileSystemProbeProcess::start(m_program, m_kinship, m_options.startWait, reason);
    if (!process) {
        Log::logTo(m_options.log, Log::kWarning,
                   "Host metrics: the file system probe program %s cannot be started: %s", m_program.c_str(),
                   reason.c_str());
        ++m_failedPrograms;
        return false;
    }
    ++m_programsStarted;
    m_process = std::move(process);
    return true;
}

void FileSystemProbe::concludePending(Batch& batch, bool greeting, FileSystemProbeProcess::Outcome outcome,
                                      const Look& look, const std::string& reason,
                                      const Deadline& passDeadline) {
    using Outcome = FileSystemProbeProcess::Outcome;
    // The look belongs to this pass (not to one whose deadline passed while it was under way).
    const bool current = !greeting && m_pendingPass == m_pass;
    if (outcome == Outcome::kDone) {
        if (greeting) {
            if (!m_programAnnounced) {
                m_programAnnounced = true;
                Log::logTo(
                    m_options.log, Log::kInfo,
                    "Host metrics: file systems are looked at by the probe program %s, %s", m_program.c_str(),
                    m_kinship == FileSystemProbeProcess::Kinship::kApart ? "in a process apart from this one"
                                                                         : "in a child process of this one");
            }
            return;
        }
        m_failedPrograms = 0;
        m_resting.erase(m_pendingDirectory);
        if (current) {
            batch.looks[m_pendingIndex] = look;
            batch.looks[m_pendingIndex].answered = true;
            ++batch.finished;
        }
        return;
    }
    if (outcome == Outcome::kOverdue && !greeting) {
        // A look that does not come back: the mount is reported as not answering and rests; it stays with a
        // program held in it.
        if (current) {
            ++batch.finished;
        }
        rest(m_pendingDirectory);
        if (!leaveProgram(true, passDeadline)) {
            return;
        }
        // Killed, the program ended at once: it was not held in the file system, and failed.
        Log::logTo(m_options.log, Log::kWarning,
                   "Host metrics: the look at the file system mounted on %s failed: the probe program %s: %s",
                   m_pendingDirectory.c_str(), m_program.c_str(), reason.c_str());
        ++m_failedPrograms;
        return;
    }
    if (greeting) {
        Log::logTo(m_options.log, Log::kWarning,
                   "Host metrics: the file system probe program %s failed at its start: %s",
                   m_program.c_str(), reason.c_str());
    } else {
        Log::logTo(m_options.log, Log::kWarning,
                   "Host metrics: the look at the file system mounted on %s failed: the probe program %s: %s",
                   m_pendingDirectory.c_str(), m_program.c_str(), reason.c_str());
        if (current) {
            // Its calls count as failed: the mount is left out of the pass.
            batch.looks[m_pendingIndex].answered = true;
            ++batch.finished;
        }
    }
    ++m_failedPrograms;
    leaveProgram(false);
}

bool FileSystemProbe::leaveProgram(bool overdue, const Deadline& passDeadline) {
    std::unique_ptr<FileSystemProbeProcess> process = std::move(m_process);
    const int64_t wait = overdue ? std::min(m_options.killWait, passDeadline.remaining()) : 0;
    if (process->abandon(wait)) {
        return true;
    }
    const std::string directory = overdue ? m_pendingDirectory : std::string();
    m_left.push_back(LeftProcess{std::move(process), directory});
    if (overdue) {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stuck.insert(directory);
    }
    return false;
}

void FileSystemProbe::reapLeftProcesses() {
    for (size_t i = 0; i < m_left.size();) {
        if (!m_left[i].process->hasEnded()) {
            ++i;
            continue;
        }
        if (!m_left[i].directory.empty()) {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->stuck.erase(m_left[i].directory);
        }
        m_left.erase(m_left.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void FileSystemProbe::rest(const std::string& directory) {
    Rest& resting = m_resting[directory];
    resting.passes = resting.passes == 0 ? 1 : std::min(resting.passes * 2, kMaxRestPasses);
    resting.until = m_pass + resting.passes + 1;
}

// ---- looks on threads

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
                Look look = Look::of(target);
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

void FileSystemProbe::lookOnThreads(const std::shared_ptr<Batch>& batch, const Deadline& passDeadline) {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->batch = batch;
    m_shared->changed.notify_all();
    while (batch->finished < batch->order.size()) {
        if (!m_shared->active) {
            if (static_cast<int>(m_shared->stuck.size()) >= kMaxStuckLooks || !startWorker()) {
                break;
            }
        }
        std::shared_ptr<Worker> worker = m_shared->active;
        if (worker->busy && Deadline::now() - worker->since >= m_options.lookWait) {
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
}

}  // namespace util
