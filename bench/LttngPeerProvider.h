/* The benchmark peer's tracepoint: the event road's 45-byte record (an int32 head, four int64, two int32
 * and one byte) as the fields of one LTTng-UST event, "qv_bench:record". A tracepoint provider header is
 * read several times by the tracer's macros, hence the guard shape below. */

#undef TRACEPOINT_PROVIDER
#define TRACEPOINT_PROVIDER qv_bench

#undef TRACEPOINT_INCLUDE
#define TRACEPOINT_INCLUDE "./LttngPeerProvider.h"

#if !defined(QV_BENCH_LTTNG_PEER_PROVIDER_H) || defined(TRACEPOINT_HEADER_MULTI_READ)
#define QV_BENCH_LTTNG_PEER_PROVIDER_H

#include <lttng/tracepoint.h>
#include <stdint.h>

TRACEPOINT_EVENT(qv_bench, record,
                 TP_ARGS(int32_t, head, int64_t, first, int64_t, second, int64_t, third, int64_t, fourth,
                         int32_t, fifth, int32_t, sixth, uint8_t, flag),
                 TP_FIELDS(ctf_integer(int32_t, head, head) ctf_integer(int64_t, first, first)
                               ctf_integer(int64_t, second, second) ctf_integer(int64_t, third, third)
                                   ctf_integer(int64_t, fourth, fourth) ctf_integer(int32_t, fifth, fifth)
                                       ctf_integer(int32_t, sixth, sixth) ctf_integer(uint8_t, flag, flag)))

#endif

#include <lttng/tracepoint-event.h>
