/*
 * Formats the message of a failed call, taking a null function name as empty.
 */
#include "util/ErrnoException.h"

namespace util {

ErrnoException::ErrnoException(const char* function, int error) : m_error(error) {
    m_message.format("%s failed: %d", function != nullptr ? function : "", error);
}

}  // namespace util
