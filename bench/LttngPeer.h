#pragma once

/* What the benchmark's LTTng-UST peer library exports (looked up by name after loading it). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 once the session daemon has enabled the "qv_bench:record" event in this process. */
int qvLttngPeerEnabled(void);
typedef int (*QvLttngPeerEnabledFunction)(void);

/* Hits the tracepoint count times with the road's record, its counter running from first. */
void qvLttngPeerTrace(int64_t first, int32_t count);
typedef void (*QvLttngPeerTraceFunction)(int64_t, int32_t);

#ifdef __cplusplus
}
#endif
