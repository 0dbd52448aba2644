/*
 * Stops Java threads with one JVMPI call and resumes exactly those that stopped. The inherited
 * suspended count is the state: kNotSuspended means idle, any other value means that resumeAll has
 * something to undo. A second suspendAll therefore does nothing, and resumeAll may be repeated, as
 * the destructor does.
 */
#include "technology/java/jvmpi/thread/JvmpiThreadSuspender.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiError.h"
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace thread {

namespace {

// The text of the resume failure is cut to this many bytes (with its end).
constexpr size_t kResumeFailureLength = 256;

// m_suspended keeps only environments, so the name is fetched from the thread's record; the
// pointer is the record's own.
const char* nameOf(JVMPI_Interface* jvmpi, JNIEnv* env) {
    JvmpiThreadData* record = JvmpiThreadData::fromStorage(jvmpi, env);
    return record != nullptr ? record->getName() : "-";
}

}  // namespace

JvmpiThreadSuspender::JvmpiThreadSuspender(JvmpiAgent* agent, JNIEnv* caller, bool suspend)
    : m_agent(agent), m_caller(caller), m_suspend(suspend) {}

JvmpiThreadSuspender::~JvmpiThreadSuspender() {
    try {
        resumeAll();
    } catch (const std::exception&) {
        util::Log::logTo(m_agent->getLog(), util::Log::kSevere, "%s",
                         "JvmpiThreadSuspender::~JvmpiThreadSuspender() ... an Exception occurred while "
                         "resuming threads!");
    }
}

bool JvmpiThreadSuspender::suspensionFilter(bool suspend, const char* name, const char* groupName) {
    if (!suspend) {
        return false;
    }
    // A thread with an unknown name or group is suspended. In group "system", "GC Helper 3" keeps
    // running, while the same name in group "main" is stopped.
    if (groupName == nullptr || std::strcmp(groupName, kSystemGroup) != 0 || name == nullptr) {
        return true;
    }
    return std::strncmp(name, kGcHelperPrefix, std::strlen(kGcHelperPrefix)) != 0 &&
           std::strcmp(name, kEventWriterName) != 0;
}

void JvmpiThreadSuspender::suspendAll(Filter filter) {
    if (getSuspendedCount() != kNotSuspended) {
        return;
    }
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    if (jvmpi == nullptr) {
        return;
    }
    util::Log* log = m_agent->getLog();
    util::TypedLinkedList<JvmpiThreadData*>& threads = m_agent->getThreadList();
    // Room for every listed thread: the caller need not be one of them.
    std::vector<JNIEnv*> taken;
    taken.reserve(static_cast<size_t>(threads.size()));
    for (JvmpiThreadData* record : threads) {
        // The caller has to be left out: stopped by its own call, it could not reach resumeAll.
        if (record == nullptr || record->getJniEnv() == nullptr || record->getJniEnv() == m_caller) {
            continue;
        }
        if (filter != nullptr && !filter(m_suspend, record->getName(), record->getGroupName())) {
            continue;
        }
        if (log->isLoggable(util::Log::kFine)) {
            // The number is the position among the threads chosen here, while resumeAll counts
            // those that really stopped. If the second of three fails, the third is 2 here and 1
            // there.
            log->logFormatted(util::Log::kFine, "Thread[%d] '%s' will be suspended.", static_cast<int>(taken.size()),
                              record->getName());
        }
        taken.push_back(record->getJniEnv());
    }
    if (taken.empty()) {
        return;
    }
    // Starting from JVMPI_FAIL, an entry the VM does not fill in counts as not suspended. The
    // reserve below lets the loop after the suspension append without allocating, which could wait
    // for a lock a stopped thread holds.
    std::vector<jint> results(taken.size(), JVMPI_FAIL);
    std::vector<JNIEnv*> suspended;
    suspended.reserve(taken.size());
    // Leaves the idle state before the hold begins, so that resumeAll ends the hold even if an
    // exception prevents m_suspended from being filled.
    setSuspendedCount(0);
    m_held.emplace(&m_heldLines);
    jvmpi->SuspendThreadList(static_cast<jint>(taken.size()), taken.data(), results.data());
    for (size_t i = 0; i < taken.size(); ++i) {
        if (results[i] == JVMPI_SUCCESS) {
            suspended.push_back(taken[i]);
        }
    }
    m_suspended.swap(suspended);
    m_results.assign(m_suspended.size(), JVMPI_SUCCESS);
    setSuspendedCount(static_cast<int32_t>(m_suspended.size()));
    log->log(util::Log::kInfo, "All threads (except current) are suspended.");
}

void JvmpiThreadSuspender::resumeAll() {
    if (getSuspendedCount() == kNotSuspended) {
        return;
    }
    JVMPI_Interface* jvmpi = m_agent->getJvmpi();
    // The list is empty when each suspension failed; the state and the held lines still have to be
    // dealt with.
    if (m_suspended.empty() || jvmpi == nullptr) {
        m_suspended.clear();
        m_results.clear();
        setSuspendedCount(kNotSuspended);
        writeHeldLines();
        return;
    }
    util::Log* log = m_agent->getLog();
    m_results.assign(m_suspended.size(), JVMPI_SUCCESS);
    jvmpi->ResumeThreadList(static_cast<jint>(m_suspended.size()), m_suspended.data(), m_results.data());
    int failed = -1;
    char failure[kResumeFailureLength] = {0};
    for (size_t i = 0; i < m_suspended.size(); ++i) {
        const char* name = nameOf(jvmpi, m_suspended[i]);
        if (m_results[i] != JVMPI_SUCCESS) {
            // Only the first failure is kept as text. It is thrown after the state is reset, so
            // the destructor finds nothing left to resume.
            if (failed < 0) {
                failed = static_cast<int>(i);
                std::snprintf(failure, sizeof failure,
                              "Thread[%d] '%s' couldn't be resumed, behaviour of the SUD might be compromised.",
                              failed, name);
            }
        } else if (log->isLoggable(util::Log::kFine)) {
            log->logFormatted(util::Log::kFine, "Thread[%d] '%s' successfully resumed.", static_cast<int>(i), name);
        }
    }
    m_suspended.clear();
    m_results.clear();
    setSuspendedCount(kNotSuspended);
    writeHeldLines();
    if (failed >= 0) {
        throw JvmpiError::format("%s", failure);
    }
    log->log(util::Log::kInfo, "All threads resumed.");
}

void JvmpiThreadSuspender::writeHeldLines() {
    if (m_held.has_value()) {
        // The hold ends before the lines are written, so writing runs with it no longer installed
        // on this thread.
        m_held.reset();
        m_heldLines.write();
    }
}

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
