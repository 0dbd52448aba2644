#pragma once

#include <cstdint>

#include "util/ArrayList.h"
#include "util/String.h"

namespace util {

// A fixed number of error slots, each a text; an empty text means "no error". Base of the host metrics model
// (one slot per metric group) and of its records (one slot per value). Copies carry every text. Every stored
// text is valid UTF-8 (invalid bytes replaced), since the texts travel through the Collector's text cache.
class ErrorProvider {
public:
    // errorCount slots, all empty; a negative count is 0.
    explicit ErrorProvider(int32_t errorCount);
    ErrorProvider(const ErrorProvider& other) = default;
    ErrorProvider& operator=(const ErrorProvider& other) = default;
    virtual ~ErrorProvider();

    // The text of the slot, or null when it is empty. Valid until the slot changes. An index outside
    // [0, errorCount) throws util::OutOfRangeException ("Out of range").
    virtual const char* getError(int32_t index) const;

    // Sets the slot's text (null or "" clears it); same bounds check as getError.
    void setError(int32_t index, const char* text);
    void setError(int32_t index, const String& text);
    void clearError(int32_t index) { setError(index, static_cast<const char*>(nullptr)); }
    bool hasError(int32_t index) const { return getError(index) != nullptr; }

    int32_t getErrorCount() const { return m_errorCount; }

private:
    int32_t m_errorCount;
    ArrayList<String> m_errors;
};

}  // namespace util
