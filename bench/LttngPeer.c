/* The benchmark's LTTng-UST peer, built as a library of its own that the benchmark loads once it has
 * prepared the tracer's private home folder and started its session (the tracer reads its environment and
 * registers with the session daemon when it is loaded). */

#define TRACEPOINT_CREATE_PROBES
#define TRACEPOINT_DEFINE
#include "LttngPeer.h"

#include "LttngPeerProvider.h"

int qvLttngPeerEnabled(void) {
    return tracepoint_enabled(qv_bench, record) ? 1 : 0;
}

void qvLttngPeerTrace(int64_t first, int32_t count) {
    for (int64_t i = first; i < first + count; ++i) {
        tracepoint(qv_bench, record, (45 << 8) | 17, i, i * 3, 0x0102030405060708LL, -i, (int32_t)i, 4711, 1);
    }
}
