#pragma once

#include <apr_errno.h>

#include <cstdint>
#include <exception>

#include "util/String.h"

namespace util {

// An APR call failed: carries the APR status (an errno value or an APR code such as 70007 time-out,
// 70008 incomplete, 70025 busy). The message is produced lazily from the status, unless the thrower
// already formatted one.
class AprException : public std::exception {
public:
    static constexpr int kMessageSize = 512;

    explicit AprException(int32_t status) noexcept;
    ~AprException() override = default;

    // An exception whose message is fmt (one %s) applied to the APR error text of the status.
    static AprException withFormat(const char* fmt, int32_t status) noexcept;

    const char* what() const noexcept override;
    virtual int32_t getStatus() const noexcept { return m_status; }

private:
    int32_t m_status;
    mutable bool m_formatted;
    mutable char m_message[kMessageSize];
};

// Returns 0 for status 0; throws AprException(status) for any other status.
int32_t checkAprStatus(int32_t status);
// Status 0 does nothing; otherwise throws an AprException whose message is fmt (with one %s) applied to
// the APR error text of the status, e.g. checkAprStatus("Could not create APR pool: %s", status).
void checkAprStatus(const char* fmt, int32_t status);

// The APR error text of a status.
String getAprErrorText(int32_t status);
// "<APR error text> (<status>)".
String describeAprStatus(int32_t status);

}  // namespace util
