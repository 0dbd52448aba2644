/*
 * Serves the control channel with two Java-specific things: the list of special log files and the
 * answers to hot sensor placement. For the list, the agent's Java side is asked for file names,
 * each name is checked with apr_stat, and an entry is added for each one that can be read. For the
 * answers, a request normally gets sendFreedClassLoaders and then sendRedefinitionErrors, in that
 * order, because the reader tells the numbers apart by position alone. sendRedefinitionFailure is
 * a whole answer in itself and takes the place of both.
 */
#include "technology/java/JavaControllerClient.h"

#include <apr_file_info.h>

#include <exception>

#include "agent/LogFileRequestHandler.h"
#include "technology/java/AutoJniLocalFrame.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "util/AprPool.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

// apr_stat returns APR_INCOMPLETE, not APR_SUCCESS, when it cannot supply a requested field, and
// the loop below then skips the file. A field added here must also be copied into the entry.
constexpr apr_int32_t kStatFields = APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_CTIME;

}  // namespace

JavaControllerClient::JavaControllerClient(JavaAgent* agent, agent::Configuration* configuration,
                                           agent::Controller* controller)
    : ControllerClient(agent, configuration, controller), m_javaAgent(agent) {}

JavaControllerClient::~JavaControllerClient() = default;

void JavaControllerClient::listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>& files) {
    JNIEnv* env = m_javaAgent != nullptr ? m_javaAgent->findJniEnv() : nullptr;
    if (env == nullptr) {
        return;
    }
    if (!m_javaAgent->areAgentClassesDefined()) {
        logMessage(util::Log::kInfo,
                   "No special logfiles are harvested because the java agent is not present.");
        return;
    }
    try {
        AutoJniLocalFrame frame(env);
        AutoJniLocalRef<jobjectArray> names(
            env,
            static_cast<jobjectArray>(JniUtil::callStaticMethod(m_javaAgent, env, kHarvesterClass,
                                                                kHarvesterMethod, kHarvesterSignature, 'l')
                                          .l));
        if (names.get() == nullptr) {
            return;
        }
        util::AprPool pool(nullptr, util::String("JavaControllerClient_stat"));
        const jsize count = env->GetArrayLength(names.get());
        for (jsize i = 0; i < count; ++i) {
            AutoJniLocalRef<jstring> name(env,
                                          static_cast<jstring>(env->GetObjectArrayElement(names.get(), i)));
            // A pending Java exception must be dealt with before the next JNI call, so this comes
            // ahead of the null test.
            JniExceptionHelper::throwIfPending(m_javaAgent, env, false);
            if (name.get() == nullptr) {
                continue;
            }
            AutoJniString path(m_javaAgent, env, name.get());
            apr_finfo_t info;
            if (apr_stat(&info, path.getStandardText(), kStatFields, pool.get()) != APR_SUCCESS) {
                continue;
            }
            apr_finfo_t* entry = agent::LogFileRequestHandler::newEntry(path.getStandardText());
            // The fields are copied one by one because info also holds the pool and name pointer
            // of this call, which must not outlive it.
            entry->valid = info.valid;
            entry->filetype = info.filetype;
            entry->size = info.size;
            entry->mtime = info.mtime;
            entry->ctime = info.ctime;
            try {
                files.add(entry);
            } catch (...) {
                // Until add succeeds the entry belongs to this method, so it is freed here before
                // the exception travels on.
                agent::LogFileRequestHandler::freeEntry(entry);
                throw;
            }
        }
    } catch (const std::exception& e) {
        logMessage(util::Log::kInfo, "Exception occurred while listing special logfiles: %s", e.what());
    }
}

// The set gives unique ids in ascending order: {7, 3} goes out as 2, 3, 7. An empty set still
// writes its 0, which the reader needs to find the status that follows.
void JavaControllerClient::sendFreedClassLoaders(const std::set<int32_t>& ids) {
    writeInt(static_cast<int32_t>(ids.size()));
    for (int32_t id : ids) {
        writeInt(id);
    }
    flush();
}

// With the single pair (4, 98) the numbers are 500, 1, 4, 98.
void JavaControllerClient::sendRedefinitionErrors(const std::map<int32_t, int32_t>& errors) {
    if (errors.empty()) {
        writeInt(kAnswerOk);
    } else {
        writeInt(kAnswerFailed);
        writeInt(static_cast<int32_t>(errors.size()));
        for (const auto& error : errors) {
            writeInt(error.first);
            writeInt(error.second);
        }
    }
    flush();
}

// The 0 stands where the number of freed loaders would be, and the -1 where the number of errors
// would be, so this cannot be mistaken for a list of failed classes.
void JavaControllerClient::sendRedefinitionFailure(int32_t code) {
    writeInt(0);
    writeInt(kAnswerFailed);
    writeInt(-1);
    writeInt(code);
    flush();
}

}  // namespace java
}  // namespace technology
