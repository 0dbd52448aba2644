#pragma once

#include "launcher/Bootstrap.h"

namespace launcher {

// The bootstrap of the z agent library from a z remote agent instead of a Collector: a bootstrap channel
// (the z handshake with channel type 4) to the configured z remote agent, whose version selects the library,
// then the fixed bootstrap request answered by the library's digest and the library. The configuration given
// to configure must be an agent::zagent::ZConfiguration naming the z remote agent.
class QvzAgentBootstrap : public Bootstrap {
public:
    // Status of every failed stage.
    static constexpr apr_status_t kFailed = 2;

    QvzAgentBootstrap() = default;
    ~QvzAgentBootstrap() override = default;

    // Connects to the z remote agent, runs the handshake and fetches the library of its version; path becomes
    // the library to load, and is emptied whenever the status is not 0. The budget is not used.
    apr_status_t bootstrap(int64_t budgetMicros, util::String& path) override;
    // Sends the request and stores the library after its 16-byte digest matched; 0 at once when a trusted
    // library is already at path.
    apr_status_t download(const util::String& path) override;
};

}  // namespace launcher
