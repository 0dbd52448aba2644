/*
 * Ties the agent's record of a thread to the VM's thread-local storage, so that a JNIEnv leads to
 * its record without a search of the agent's list. toStorage must come before loadThreadInfo,
 * because the requested start event fills in the record it finds in that storage.
 */
#include "technology/java/jvmpi/thread/JvmpiThreadData.h"

#include "technology/java/jvmpi/JvmpiAgent.h"
#include "technology/java/jvmpi/JvmpiEventResponse.h"
#include "technology/java/jvmpi/JvmpiRequestedEvent.h"

namespace technology {
namespace java {
namespace jvmpi {
namespace thread {

JvmpiThreadData::JvmpiThreadData(JvmpiAgent* agent, JNIEnv* env, int64_t startTicks)
    : agent::thread::ThreadData(agent, env, startTicks), m_jvmpiAgent(agent), m_cpuTime(-1) {}

JvmpiThreadData::~JvmpiThreadData() = default;

void JvmpiThreadData::loadThreadInfo() {
    setGroupKnown(true);
    JVMPI_Interface* jvmpi = m_jvmpiAgent->getJvmpi();
    if (jvmpi == nullptr) {
        return;
    }
    jvmpi->DisableGC();
    jobjectID object = jvmpi->GetThreadObject(getJniEnv());
    jvmpi->EnableGC();
    JvmpiThreadStartEventResponse response;
    m_jvmpiAgent->getRequestedEvent().requestThreadStart(jvmpi, object, response);
}

JvmpiThreadData* JvmpiThreadData::fromStorage(JVMPI_Interface* jvmpi, JNIEnv* env) {
    if (jvmpi == nullptr || env == nullptr) {
        return nullptr;
    }
    auto* stored = static_cast<agent::thread::ThreadData*>(jvmpi->GetThreadLocalStorage(env));
    // The stored address is that of the base part, so the untyped pointer goes back to the base
    // type before the downcast may adjust it.
    return static_cast<JvmpiThreadData*>(stored);
}

void JvmpiThreadData::toStorage(JVMPI_Interface* jvmpi, JvmpiThreadData* record) {
    jvmpi->SetThreadLocalStorage(record->getJniEnv(), static_cast<agent::thread::ThreadData*>(record));
}

}  // namespace thread
}  // namespace jvmpi
}  // namespace java
}  // namespace technology
