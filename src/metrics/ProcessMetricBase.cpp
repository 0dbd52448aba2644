/*
 * Holds the error state that metrics share: a metric starts and resets as failed, and an empty
 * error text marks it as valid.
 */
#include "metrics/ProcessMetricBase.h"

#include <utility>

namespace util {

ProcessMetricBase::ProcessMetricBase() : m_errorText(kNotSet), m_error(true) {}

ProcessMetricBase::~ProcessMetricBase() = default;

void ProcessMetricBase::reset() {
    setError(String(kNotSet));
}

void ProcessMetricBase::setError(const String& text) {
    m_errorText = text;
    m_error = !text.isEmpty();
}

void ProcessMetricBase::swapError(ProcessMetricBase& other) noexcept {
    String text(std::move(m_errorText));
    m_errorText = std::move(other.m_errorText);
    other.m_errorText = std::move(text);
    const bool error = m_error;
    // The flag travels with its text, so each side still has it set exactly when its text is not
    // empty.
    m_error = other.m_error;
    other.m_error = error;
}

}  // namespace util
