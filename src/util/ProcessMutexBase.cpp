/*
 * Keeps the path, mode and status flags shared by lock implementations, which do the actual
 * locking.
 */
#include "util/ProcessMutexBase.h"

namespace util {

namespace {

constexpr uint32_t kDefaultCreationMode = 0644;
constexpr uint32_t kGroupOrWorldWrite = 0022;

}  // namespace

ProcessMutexBase::ProcessMutexBase(const String& path, int32_t mode)
    : m_path(path), m_locked(false), m_busy(false), m_lastError(0), m_opened(false), m_mode(mode) {}

ProcessMutexBase::~ProcessMutexBase() = default;

void ProcessMutexBase::reset() {
    m_locked = false;
    m_busy = false;
    m_lastError = 0;
}

void ProcessMutexBase::close() {
    m_opened = false;
    reset();
}

// Bits outside 0777 are dropped first, then write permission for group and world: 0666 becomes
// 0644 and 0777 becomes 0755. A negative mode starts from 0644.
uint32_t ProcessMutexBase::getCreationMode() const {
    const uint32_t mode = m_mode < 0 ? kDefaultCreationMode : (static_cast<uint32_t>(m_mode) & 0777u);
    return mode & ~kGroupOrWorldWrite;
}

}  // namespace util
