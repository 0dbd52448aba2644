/*
 * Keeps a fixed row of error texts, where the empty string stands for no error and is handed out
 * as null. The constructor fills the row, and the setters replace texts in place, so the row never
 * changes its length.
 */
#include "metrics/ErrorProvider.h"

#include "metrics/Utf8Text.h"
#include "util/Exceptions.h"

namespace util {

ErrorProvider::ErrorProvider(int32_t errorCount)
    : m_errorCount(errorCount > 0 ? errorCount : 0), m_errors(static_cast<uint32_t>(m_errorCount)) {
    // Every slot must exist from the start, because getError and setError access slots by index
    // without adding any.
    for (int32_t i = 0; i < m_errorCount; ++i) {
        m_errors.add(String());
    }
}

ErrorProvider::~ErrorProvider() = default;

const char* ErrorProvider::getError(int32_t index) const {
    if (index < 0 || index >= m_errorCount) {
        throw OutOfRangeException();
    }
    const String& text = m_errors.get(index);
    return text.isEmpty() ? nullptr : text.c_str();
}

void ErrorProvider::setError(int32_t index, const char* text) {
    if (index < 0 || index >= m_errorCount) {
        throw OutOfRangeException();
    }
    if (text == nullptr || text[0] == '\0') {
        m_errors.get(index).clear();
        return;
    }
    String& slot = m_errors.get(index);
    // Stored text is already valid UTF-8, so an equal text needs no conversion or assignment.
    if (!slot.equals(text)) {
        slot = toValidUtf8(String(text));
    }
}

void ErrorProvider::setError(int32_t index, const String& text) {
    if (index < 0 || index >= m_errorCount) {
        throw OutOfRangeException();
    }
    if (text.isEmpty()) {
        m_errors.get(index).clear();
        return;
    }
    String& slot = m_errors.get(index);
    if (!slot.equals(text)) {
        slot = toValidUtf8(text);
    }
}

}  // namespace util
