/*
 * Discards every status report, so callers need no service manager.
 */
#include "apputil/WindowsService.h"

namespace apputil {

void WindowsService::reportStatus(int32_t, int32_t, const char*, const char*) {}

}  // namespace apputil
