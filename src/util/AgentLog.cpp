/*
 * Builds the pool base first, because the log base is constructed on it.
 */
#include "util/AgentLog.h"

#include "util/String.h"

namespace util {

AgentLog::AgentLog(apr_pool_t* parent) : AprPool(parent, String("")), Log(AprPool::get()) {}

AgentLog::~AgentLog() = default;

}  // namespace util
