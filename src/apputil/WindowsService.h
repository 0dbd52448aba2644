#pragma once

#include <cstdint>

#include "apputil/ConsoleApp.h"

namespace apputil {

// The service layer of the console frame. On Linux it holds no state: status reports go nowhere and stop
// does nothing unless a subclass says otherwise.
class WindowsService : public ConsoleApp {
public:
    // Status report kinds.
    static constexpr int32_t kStatusInfo = 0;
    static constexpr int32_t kStatusError = 1;
    static constexpr int32_t kStatusWarning = 2;

    explicit WindowsService(const char* title, int count = 0, const char* const* vector = nullptr)
        : ConsoleApp(title, count, vector) {}
    ~WindowsService() override = default;

    // Asks the program to end.
    virtual void stop() {}
    // Reports a status to the service manager; nothing on Linux.
    void reportStatus(int32_t kind, int32_t code, const char* source, const char* text);
};

}  // namespace apputil
