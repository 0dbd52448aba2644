/*
 * Masks secret values in command-line text by rebuilding it piece by piece. maskCommandLine cuts
 * the line into arguments and passes them to maskSecretArgument, carrying one flag forward so that
 * a value standing in the next argument is masked too. maskSecretArgument tries the whole argument
 * as one item first, and only if that changes nothing looks at the comma-separated items behind
 * the first '='.
 */
#include "agent/SecretMask.h"

#include "agent/OptionConversions.h"

namespace agent {

namespace {

// value with the values of its secret option items ("key=value" or "key:value" between commas) masked;
// changed tells whether one was.
util::String maskOptionItems(const util::String& value, bool& changed) {
    util::String out;
    int start = 0;
    for (;;) {
        const int comma = value.indexOf(',', start);
        const util::String item = value.substring(start, comma < 0 ? value.length() : comma);
        const util::String shown = maskOptionItem(item);
        changed = changed || !shown.equals(item);
        out += shown;
        if (comma < 0) {
            return out;
        }
        out += ',';
        start = comma + 1;
    }
}

}  // namespace

util::String maskSecretArgument(const util::String& argument) {
    const bool quoted = argument.startsWith("\"") && argument.length() > 1 && argument.endsWith("\"");
    // "--password=x", "-password:x", "/password:x" and "-XX:password=x" alike
    util::String masked = maskOptionItem(argument);
    if (masked.equals(argument)) {
        // Option texts such as the one of -agentpath: or -javaagent: carry their own "key=value" items.
        const int equals = argument.indexOf('=');
        if (equals < 0) {
            return argument;
        }
        // The items end before the closing quote, which is appended again below, so it never
        // becomes part of the last value.
        const int valueEnd = quoted ? argument.length() - 1 : argument.length();
        bool changed = false;
        masked = argument.substring(0, equals + 1) +
                 maskOptionItems(argument.substring(equals + 1, valueEnd), changed);
        if (!changed) {
            return argument;
        }
    }
    if (quoted) {
        masked += '"';
    }
    return masked;
}

bool takesSecretValue(const util::String& argument) {
    // An argument with '=' or ':' carries its value itself, so the one after it must stay
    // readable.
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
        // Blanks inside quotes do not end an argument, and an unclosed quote runs to the end of
        // the line.
        while (i < n && (quoted || text[i] != ' ')) {
            if (text[i] == '"') {
                quoted = !quoted;
            }
            ++i;
        }
        const util::String argument(text + start, i - start);
        // Blanks leave the flag set, so "--password   x" becomes "--password   ***".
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
