#pragma once

#include <cstdint>

namespace launcher {

class StopToken;

// The service table an agent library hands out for every agent kind: four machine words {context, start,
// run, stop}, made and freed by the library. Every function takes the context word. start returns nonzero
// when the agent started; run blocks until stop (0) or a restart request (kRestartRequested); stop makes run
// return and may be called from another thread at any time.
struct ServiceTable {
    typedef int32_t (*Function)(intptr_t context);

    intptr_t context;
    Function start;
    Function run;
    Function stop;
};
static_assert(sizeof(ServiceTable) == 4 * sizeof(intptr_t), "the table is four machine words");

// Calls into a loaded agent library go through function types declared on this side; the library declares
// its own (its table type has another name), which clang's function sanitizer would take for a mismatch.
#if defined(__clang__)
#define QV_FOREIGN_CALL __attribute__((no_sanitize("function")))
#else
#define QV_FOREIGN_CALL
#endif

// Calls a function of a service table.
QV_FOREIGN_CALL inline int32_t callService(ServiceTable::Function function, intptr_t context) {
    return function(context);
}

// The result of run when the Collector asked for a restart.
constexpr int32_t kRestartRequested = 23;

// How a release leaves the library: unloaded, or kept mapped because its threads may still run.
enum class ReleaseMode { kUnload, kKeepLoaded };

// The loader pair of an agent kind. The factory bootstraps and loads the kind's library and returns its
// table (null on failure); argv holds argc entries, the program name first, and must stay valid while the
// library may use it. A stop requested on the token ends a bootstrap early. The release function hands the
// table back to the library (calling stop once more) and then unloads it as mode says.
typedef ServiceTable* (*ServiceFactory)(int argc, char** argv, StopToken& stop);
typedef void (*ServiceRelease)(ServiceTable* table, ReleaseMode mode);

}  // namespace launcher
