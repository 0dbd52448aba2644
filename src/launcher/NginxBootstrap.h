#pragma once

#include <sys/types.h>

#include "util/String.h"

namespace launcher {

class Bootstrap;

// The bootstrap of the nginx agent library inside an nginx process, started by the getpid hook (a small
// library preloaded into nginx). Once per process, and only in a process whose program name starts with
// "nginx": sets QV_NGINX_BOOTSTRAP_VERSION, runs the web server bootstrap for "qvnginxagent" (kind name
// "qvagent") with the nginx option consumer, and unless the Collector passed the process to the newer
// product (the options are then in QV_NGINX_OPTIONS) calls the library's getnginxpreload with the real
// getpid. The bootstrap and its library stay for the life of the process. A failure leaves nginx without
// an agent and is only logged.
typedef pid_t (*GetpidFunction)();

// Stores the real getpid and runs getnginxpreload. Never throws.
void setRealGetpid(GetpidFunction function);
// The real getpid stored (null before).
GetpidFunction getRealGetpid();
// Runs the nginx bootstrap the first time it is called in an nginx process; later calls, calls during it
// and calls in other processes return at once. 0 when the library's getnginxpreload ran, else 1.
int getnginxpreload();
// program_invocation_short_name begins with "nginx".
bool isNginxProcess();
// "7.2.0.1697".
util::String getNginxBootstrapVersion();
// The nginx bootstrap of this process, null before it started (for tests).
Bootstrap* getNginxBootstrap();

}  // namespace launcher
