// The log file commands of the control channel: listing and fetching the agent's log files through the
// embedded log file request handler, and the queue of log files of remote agents.

#include <cstring>

#include "agent/ControllerClient.h"
#include "agent/communication/ByteBuffer.h"
#include "util/AutoLock.h"
#include "util/Connection.h"
#include "util/Log.h"
#include "util/String.h"

namespace agent {

// ---- the client's side

bool ControllerClient::isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName, bool allProcesses) {
    return LogFileRequestHandler::isAgentLogFile(entry, baseName, allProcesses);
}

void ControllerClient::listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>&) {}

void ControllerClient::listLogFiles(bool allProcesses) {
    m_answered = true;
    m_logFileHandler.setConnection(m_commandConnection);
    m_logFileHandler.listLogFiles(allProcesses, this);
}

bool ControllerClient::requestLogFile(communication::ByteBuffer& buffer) {
    m_logFileHandler.setConnection(m_commandConnection);
    const bool answered = m_logFileHandler.requestLogFile(buffer, this);
    m_answered = m_answered || answered;
    return answered;
}

void ControllerClient::streamLogFile(int fd, int64_t size) {
    if (m_logFileHandler.getConnection() != nullptr) {
        m_answered = true;
        m_logFileHandler.streamLogFile(fd, size);
    }
}

// ---- the handler's remote file queue

ControllerClient::ControllerLogFileRequestHandler::ControllerLogFileRequestHandler(util::Log* log, apr_pool_t* pool)
    : LogFileRequestHandler(log), m_remoteFiles(), m_remoteFilesMutex(pool, kMutexName) {}

ControllerClient::ControllerLogFileRequestHandler::~ControllerLogFileRequestHandler() {
    try {
        util::AutoLock<util::Mutex> lock(&m_remoteFilesMutex);
        clearRemoteFiles();
    } catch (...) {
        // The entries are freed without the lock: nothing else can reach a handler being destroyed.
        freeEntries(m_remoteFiles);
    }
}

void ControllerClient::ControllerLogFileRequestHandler::setRemoteFiles(EntryList& files) {
    util::AutoLock<util::Mutex> lock(&m_remoteFilesMutex);
    clearRemoteFiles();
    for (apr_finfo_t* entry : files) {
        m_remoteFiles.add(entry);
    }
    files.clear();
}

void ControllerClient::ControllerLogFileRequestHandler::clearRemoteFiles() {
    util::AutoLock<util::Mutex> lock(&m_remoteFilesMutex);
    freeEntries(m_remoteFiles);
}

int32_t ControllerClient::ControllerLogFileRequestHandler::getRemoteFileCount() {
    util::AutoLock<util::Mutex> lock(&m_remoteFilesMutex);
    return m_remoteFiles.size();
}

void ControllerClient::ControllerLogFileRequestHandler::writeRemoteFiles(util::Connection& connection,
                                                                         EntryList&) {
    util::AutoLock<util::Mutex> lock(&m_remoteFilesMutex);
    while (!m_remoteFiles.isEmpty()) {
        apr_finfo_t* entry = m_remoteFiles.get(0);
        m_remoteFiles.erase(m_remoteFiles.begin());
        // The entry is freed whatever the writes do.
        struct Freer {
            apr_finfo_t* m_entry;
            ~Freer() { freeEntry(m_entry); }
        } freer{entry};
        connection.writeString(entry->fname != nullptr ? entry->fname : "");
        // Remote entries carry their times as they came (microseconds).
        connection.writeLong(static_cast<int64_t>(entry->ctime));
        connection.writeLong(static_cast<int64_t>(entry->mtime));
        connection.writeLong(static_cast<int64_t>(entry->size));
    }
}

bool ControllerClient::ControllerLogFileRequestHandler::isRemoteFileName(const char* name) {
    logMessage(util::Log::kFine, "isRemoteFileName: %s", name);
    return std::strchr(name, '!') != nullptr;
}

void ControllerClient::ControllerLogFileRequestHandler::lockRemoteFiles() {
    m_remoteFilesMutex.lock();
}

void ControllerClient::ControllerLogFileRequestHandler::unlockRemoteFiles() {
    m_remoteFilesMutex.unlock();
}

}  // namespace agent
