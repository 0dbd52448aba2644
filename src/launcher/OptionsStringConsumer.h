#pragma once

#include "util/String.h"

namespace util {
class Log;
}

namespace agent {
namespace config {
class ConfigNode;
}
}  // namespace agent

namespace launcher {

// The receiver of the agent option text that a web server bootstrap builds when the Collector passed the
// process to the newer product. It keeps the root section of the settings file while the bootstrap runs
// (not owned: the settings reader that owns it outlives the bootstrap's use).
class OptionsStringConsumer {
public:
    OptionsStringConsumer() = default;
    virtual ~OptionsStringConsumer() = default;
    OptionsStringConsumer(const OptionsStringConsumer&) = delete;
    OptionsStringConsumer& operator=(const OptionsStringConsumer&) = delete;

    void setConfigSection(const agent::config::ConfigNode* section) { m_section = section; }
    const agent::config::ConfigNode* getConfigSection() const { return m_section; }

    // Hands the option text on; debug and log are the bootstrap's.
    virtual void consume(const util::String& options, bool debug, util::Log* log) = 0;
    // The environment the options are meant for ("Nginx"), empty for none.
    virtual util::String getEnvironmentName() const = 0;

private:
    const agent::config::ConfigNode* m_section = nullptr;
};

// The nginx consumer: the option text goes into the environment variable QV_NGINX_OPTIONS, where the nginx
// agent library reads it.
class NginxOptionsStringConsumer : public OptionsStringConsumer {
public:
    static constexpr const char* kVariable = "QV_NGINX_OPTIONS";

    // Logs "Setting QV_NGINX_OPTIONS to %s" (debug level, with the debug flag) and sets the variable,
    // replacing an earlier value.
    void consume(const util::String& options, bool debug, util::Log* log) override;
    util::String getEnvironmentName() const override { return "Nginx"; }
};

}  // namespace launcher
