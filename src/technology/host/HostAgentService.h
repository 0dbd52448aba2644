/* The exports of the agent core that a launcher calls (plain C, usable from C and C++):
 * the three set-up functions, called right after loading the core and before the service starts, and the
 * host agent service with its table of functions.
 *
 * The table is four machine words: the context (always 0) and the start, run and stop functions, each
 * called with the context. start returns 1 when the host agent started, else 0; run blocks until stop or a
 * restart request and returns 23 for a restart, else 0; stop makes run return and may be called at any time
 * from any thread or from a signal handler. The core allocates the table and releaseHostAgentService frees it.
 *
 * Every exported function catches everything: no exception ever reaches the caller. */
#ifndef QV_TECHNOLOGY_HOST_HOSTAGENTSERVICE_H
#define QV_TECHNOLOGY_HOST_HOSTAGENTSERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_CORE_EXPORT __attribute__((visibility("default")))

/* The result of run when a restart was requested. */
#define QV_HOST_SERVICE_RESTART 23

typedef int32_t (*QvHostServiceFunction)(intptr_t context);

typedef struct QvHostAgentService {
    intptr_t context;
    QvHostServiceFunction start;
    QvHostServiceFunction run;
    QvHostServiceFunction stop;
} QvHostAgentService;

/* The launcher's version a.b.c.d; also marks the core as bootstrapped. The result means nothing. */
QV_CORE_EXPORT int setBootstrapped(int a, int b, int c, int d);
/* Microseconds the launcher already spent waiting for the Collector; taken off the agent's connect wait. */
QV_CORE_EXPORT void setWaitConsumed(int64_t microseconds);
/* The path the core was loaded from (copied); a null path is ignored. */
QV_CORE_EXPORT void setAgentCorePath(const char* path);
/* A new service table for the arguments after the program name (copied; a null vector or a negative count
 * is no argument). Null when the table cannot be made. */
QV_CORE_EXPORT QvHostAgentService* getHostAgentService(int argc, char** argv);
/* Frees a table of getHostAgentService; null is ignored. */
QV_CORE_EXPORT void releaseHostAgentService(QvHostAgentService* table);

#ifdef __cplusplus
}  /* extern "C" */

namespace technology {
namespace host {

// The host service table.
typedef ::QvHostAgentService HostAgentService;

// What the service's stop does (also for the restart request of the host agent): marks the stop requested
// and clears the running flag, then wakes run. Two atomic stores and a futex wake, no lock, so it may run in a
// signal handler.
void stopHostService();
// A stop was requested since the last getHostAgentService.
bool isHostServiceStopRequested();

}  // namespace host
}  // namespace technology

static_assert(sizeof(QvHostAgentService) == 4 * sizeof(intptr_t), "the table is four machine words");
#if defined(__i386__)
static_assert(sizeof(QvHostAgentService) == 16 && offsetof(QvHostAgentService, start) == 4 &&
                  offsetof(QvHostAgentService, run) == 8 && offsetof(QvHostAgentService, stop) == 12,
              "on i386 the table is four consecutive 32-bit words");
#endif
#endif

#endif /* QV_TECHNOLOGY_HOST_HOSTAGENTSERVICE_H */
