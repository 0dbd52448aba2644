#pragma once

#include <apr_pools.h>

#include "util/AprPool.h"
#include "util/Log.h"

namespace util {

// A log that owns the pool it lives in: the pool base is an unnamed child of the given pool, and the log
// is built on it.
class AgentLog : public AprPool, public Log {
public:
    explicit AgentLog(apr_pool_t* parent);
    ~AgentLog() override;

    AgentLog(const AgentLog&) = delete;
    AgentLog& operator=(const AgentLog&) = delete;
};

}  // namespace util
