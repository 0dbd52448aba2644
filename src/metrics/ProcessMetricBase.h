#pragma once

#include "metrics/ProcessInfo.h"
#include "util/Map.h"
#include "util/String.h"

namespace util {

// The process table of one collection pass: process id -> record of each matching process, iterated bucket by
// bucket and, within a bucket, in insertion order.
using ProcessTable = Map<int, ProcessInfo>;

// A value computed from the process table of one collection pass, with its error state: a metric with the
// error flag set holds no valid value and says why in its error text. Plain values, copied deeply, not
// locked.
class ProcessMetricBase {
public:
    static constexpr const char* kNotSet = "Metric value not set!";

    // Error text "Metric value not set!", error flag set.
    ProcessMetricBase();
    ProcessMetricBase(const ProcessMetricBase& other) = default;
    ProcessMetricBase& operator=(const ProcessMetricBase& other) = default;
    virtual ~ProcessMetricBase();

    // Computes the value from the table of a pass and clears the error; returns the error flag (false).
    virtual bool calculate(const ProcessTable& processes) = 0;
    // Back to "Metric value not set!" with the error flag set; the subclasses also empty their values.
    virtual void reset();

    // The text becomes the error text; the flag is set exactly when the text is not empty. Values stay.
    void setError(const String& text);
    bool isError() const { return m_error; }
    const String& getError() const { return m_errorText; }

protected:
    // Exchanges the error text and flag with other's.
    void swapError(ProcessMetricBase& other) noexcept;

private:
    String m_errorText;
    bool m_error;
};

}  // namespace util
