/*
 * Puts the option text into the process environment; the log is optional, and a null one drops the
 * messages but not the setenv call.
 */
#include "launcher/OptionsStringConsumer.h"

#include <stdlib.h>

#include "util/Log.h"

namespace launcher {

void NginxOptionsStringConsumer::consume(const util::String& options, bool debug, util::Log* log) {
    if (debug && log != nullptr && log->isLoggable(util::Log::kDebug)) {
        log->logFormatted(util::Log::kDebug, "Setting QV_NGINX_OPTIONS to %s", options.c_str());
    }
    if (::setenv(kVariable, options.c_str(), 1) != 0 && log != nullptr) {
        log->logFormatted(util::Log::kWarning, "Could not set %s", kVariable);
    }
}

}  // namespace launcher
