// Feeds arbitrary command lines to the Java environment detection: parsing, application server detection and
// the properties must end without a crash, a hang or a sanitizer report, the application's arguments are
// the end of the command line, and no secret of the command line reaches the properties in clear.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzAgent.h"
#include "FuzzText.h"
#include "technology/java/JavaEnvironment.h"
#include "util/Log.h"
#include "util/Properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: bit 0 logging on. The command line stops at a NUL, as a C text does.
    fuzzsupport::SwitchesAndText input;
    if (!fuzzsupport::readSwitchesAndText(data, size, input)) {
        return 0;
    }
    const std::string& text = input.text;

    util::Log log(nullptr);
    fuzzsupport::quieten(log, (input.switches & 1) != 0);
    technology::java::JavaEnvironment environment(&log, nullptr);
    environment.setCommandLine(text.c_str());
    environment.detectAppServer();

    const char* commandLine = environment.getCommandLine();
    const char* application = environment.getApplicationCommandLine();
    if (application != nullptr) {
        const size_t length = std::strlen(application);
        const size_t total = std::strlen(commandLine);
        fuzzsupport::require(length <= total && std::strcmp(commandLine + total - length, application) == 0);
    }
    fuzzsupport::require(environment.getDetectedAppServer() >= 0 && environment.getDetectedAppServer() <= 8);

    std::unique_ptr<util::Properties> properties(environment.createProperties());
    // A password given as "--password <value>" is masked in both command lines the properties carry.
    const char* secret =
        std::strchr(commandLine, '"') == nullptr ? std::strstr(commandLine, " --password ") : nullptr;
    if (secret != nullptr) {
        const char* value = secret + std::strlen(" --password ");
        const char* end = std::strchr(value, ' ');
        const std::string word(value, end != nullptr ? static_cast<size_t>(end - value) : std::strlen(value));
        if (word.size() > 3) {
            for (const char* key : {technology::java::JavaEnvironment::kCommandLine,
                                    technology::java::JavaEnvironment::kApplicationCommandLine}) {
                const util::String shown = properties->getString(key, "");
                fuzzsupport::require(shown.indexOf(util::String((" --password " + word).c_str())) < 0);
            }
        }
    }
    environment.copyDetectedInfo("unnamed", properties.get());
    return 0;
}
