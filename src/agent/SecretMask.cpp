#include "agent/SecretMask.h"

#include "agent/OptionConversions.h"

namespace agent {

util::String maskSecretArgument(const util::String& argument) {
    const int equals = argument.indexOf('=');
    if (equals < 0 || !isSecretOptionName(argument.substring(0, equals))) {
        return argument;
    }
    util::String masked = argument.substring(0, equals + 1);
    masked += kSecretValueMask;
    if (argument.startsWith("\"") && argument.length() > 1 && argument.endsWith("\"")) {
        masked += '"';
    }
    return masked;
}

bool takesSecretValue(const util::String& argument) {
    if (!argument.startsWith("-") || argument.startsWith("-D") || argument.indexOf('=') >= 0 ||
        argument.indexOf(':') >= 0) {
        return false;
    }
    return isSecretOptionName(argument);
}

util::String maskCommandLine(const util::String& commandLine) {
    util::String out;
    const int n = commandLine.length();
    const char* text = commandLine.c_str();
    bool maskNext = false;
    int i = 0;
    while (i < n) {
        if (text[i] == ' ') {
            out += ' ';
            ++i;
            continue;
        }
        const int start = i;
        bool quoted = false;
        while (i < n && (quoted || text[i] != ' ')) {
            if (text[i] == '"') {
                quoted = !quoted;
            }
            ++i;
        }
        const util::String argument(text + start, i - start);
        if (maskNext) {
            out += kSecretValueMask;
            maskNext = false;
        } else {
            out += maskSecretArgument(argument);
            maskNext = takesSecretValue(argument);
        }
    }
    return out;
}

util::String maskCommandLine(const char* commandLine) {
    return commandLine == nullptr ? util::String() : maskCommandLine(util::String(commandLine));
}

}  // namespace agent
