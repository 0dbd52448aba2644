/*
 * Turns option texts into typed field values and masks secrets before they reach the log.
 * Configuration::setOption finds the option in the table, converts the text by the option's kind
 * and writes through its target pointer; a refused text gives a warning and leaves the field
 * alone. An alias is handed on under its full name, first to the agent options and then to the
 * debug flags. The helpers before it split lists, clean names and mask values, and the timer
 * functions share one list for matching a choice and for describing the choices.
 */
#include "agent/OptionConversions.h"

#include <apr_strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/AgentOptions.h"
#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/SecretMask.h"
#include "util/AutoLock.h"
#include "util/Log.h"
#include "util/TimeProvider.h"

namespace agent {

namespace {

// These words must stay in lower case: isSecretOptionName folds only the letters of the name, so a
// capital here would no longer match a lower-case name.
const char* const kSecretWords[] = {"password", "passwd", "secret", "token"};
// The same mask as secrets in command lines.
const char* const kMask = kSecretValueMask;

// isalnum of the C locale, whatever locale the host process set.
bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

void parseKeyValueList(const util::String& text, ExclusionList& list) {
    int colon = text.indexOf(':');
    int start = 0;
    // For "a:b;c:d" the first round adds (a, b) and moves start to 4, and the second finds no ';'
    // and adds (c, d) from the rest of the text.
    while (colon > 0) {
        const util::String key = text.substring(start, colon);
        const int end = text.indexOf(';', colon);
        if (end < 0) {
            list.add(util::KeyValuePair<util::String, util::String>(key, text.substring(colon + 1)));
            return;
        }
        list.add(util::KeyValuePair<util::String, util::String>(key, text.substring(colon + 1, end)));
        // The next ':' is searched only behind the ';', so further colons belong to the value:
        // "a:b:c;d:e" gives (a, b:c) and (d, e).
        start = end + 1;
        colon = text.indexOf(':', start);
    }
}

void replaceDisallowedChars(util::String& text, const char* allowed) {
    if (allowed == nullptr) {
        allowed = "";
    }
    util::String copy(text.c_str(), text.length());
    char* bytes = copy.getBuffer();
    for (int i = 0; i < copy.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A zero byte is tested on its own because strchr would find the terminator of allowed and
        // let it through. Bytes are judged singly, so the length stays the same and, with an ASCII
        // allowed list, a two-byte UTF-8 letter becomes two underscores.
        if (!isAsciiAlnum(c) && (c == '\0' || std::strchr(allowed, c) == nullptr)) {
            bytes[i] = '_';
        }
    }
    text = copy;
}

void cleanName(util::String& text) {
    // For example "my app/1.0" becomes "my_app_1.0".
    replaceDisallowedChars(text, "_-.");
}

bool isSecretOptionName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    // ASCII case folding in place: no copy of the name, whatever locale the host process set.
    for (const char* start = name; *start != '\0'; ++start) {
        for (const char* word : kSecretWords) {
            int i = 0;
            // The end of the name stops this loop as well, since its zero byte equals no letter of
            // a word; nothing behind the terminator is read. "dbPassword" matches "password" from
            // its third byte on.
            while (word[i] != '\0' && (start[i] == word[i] || (start[i] >= 'A' && start[i] <= 'Z' &&
                                                               start[i] - 'A' + 'a' == word[i]))) {
                ++i;
            }
            if (word[i] == '\0') {
                return true;
            }
        }
    }
    return false;
}

util::String maskOptionValue(const util::String& name, const util::String& value) {
    return isSecretOptionName(name) ? util::String(kMask) : value;
}

util::String maskOptionItem(const util::String& item) {
    // The earlier separator is tried first, then '='. "password:x" is masked at the colon. In
    // "-XX:password=x" the text before the colon, "-XX", names no secret, so the second try at '='
    // yields "-XX:password=***". With neither separator both tries are -1 and the item is returned
    // unchanged.
    const int equals = item.indexOf('=');
    const int colon = item.indexOf(':');
    // "password:x" and "-XX:password=x" alike
    for (const int separator : {colon >= 0 && (equals < 0 || colon < equals) ? colon : equals, equals}) {
        if (separator >= 0 && isSecretOptionName(item.substring(0, separator))) {
            return item.substring(0, separator + 1) + kMask;
        }
    }
    return item;
}

util::String maskOptionText(const util::String& text) {
    util::ArrayList<util::String> items;
    text.split(',', false, items);
    for (int i = 0; i < items.size(); ++i) {
        // The item is replaced inside the list, so the join puts the same number of items back in
        // the same order: "a=1,token=x" becomes "a=1,token=***".
        items.get(i) = maskOptionItem(items.get(i));
    }
    return util::String::join(',', items, false);
}

}  // namespace agent

// ---- Configuration: conversions of option values and timer choices

namespace agent {

namespace {

bool isWord(const util::String& value, const char* word) {
    // Case is ignored, so "YES" and "yes" are the same word.
    return apr_strnatcasecmp(value.c_str(), word) == 0;
}

// A level name without the blanks that pad it to seven characters.
util::String levelText(int64_t level) {
    util::String text(util::Log::getLevelName(static_cast<int32_t>(level)));
    text.trim();
    return text;
}

}  // namespace

// The order matters twice: matchTimer takes the first entry that fits, and getTimerListText prints
// the entries in this order. An entry that takes an argument is matched as a prefix, so a name
// starting with the same text would have to stand before it.
util::ArrayList<TimerParameter> Configuration::getTimerParameters() {
    util::ArrayList<TimerParameter> list;
    list.add(
        TimerParameter(util::String("pmc0x"), util::TimeProvider::kPmcTimer, true, util::String("counter")));
    list.add(TimerParameter(util::String("cpu"), util::TimeProvider::kHardwareTimer, false, util::String()));
    list.add(TimerParameter(util::String("os"), util::TimeProvider::kWindowsTimer, false, util::String()));
    list.add(
        TimerParameter(util::String("runtime"), util::TimeProvider::kStandardTimer, false, util::String()));
    list.add(TimerParameter(util::String("posix"), util::TimeProvider::kPosixTimer, false, util::String()));
    list.add(TimerParameter(util::String("auto"), util::TimeProvider::kAutoMask, false, util::String()));
    return list;
}

// Sets the timer mask, and for a name with an argument the timer argument too. When nothing
// matches it returns false and leaves both as they were.
bool Configuration::matchTimer(const util::String& text) {
    const util::ArrayList<TimerParameter> parameters = getTimerParameters();
    for (const TimerParameter& parameter : parameters) {
        if (parameter.m_takesArgument) {
            if (text.startsWith(parameter.m_name)) {
                m_timerMask = parameter.m_mask;
                // Parsing starts behind the name, so "pmc0x1F" reads "1F" and gives 31.
                const long long argument =
                    std::strtoll(text.c_str() + parameter.m_name.length(), nullptr, 16);
                // Going through uint32_t keeps the low 32 bits, so an argument with the top bit
                // set is accepted: "FFFFFFFF" is stored as -1 with the same bit pattern.
                m_timerArgument = static_cast<int32_t>(static_cast<uint32_t>(argument));
                return true;
            }
        } else if (text.equals(parameter.m_name)) {
            m_timerMask = parameter.m_mask;
            return true;
        }
    }
    return false;
}

// With the present list the result is "pmc0x<counter>|cpu|os|runtime|posix|auto(default)".
util::String Configuration::getTimerListText() {
    const util::ArrayList<TimerParameter> parameters = getTimerParameters();
    util::String text;
    for (int i = 0; i < parameters.size(); ++i) {
        const TimerParameter& parameter = parameters.get(i);
        if (i > 0) {
            text += "|";
        }
        text += parameter.m_name;
        if (parameter.m_takesArgument) {
            text += "<";
            text += parameter.m_argumentName;
            text += ">";
        }
        if (parameter.m_mask == util::TimeProvider::kAutoMask) {
            text += "(default)";
        }
    }
    return text;
}

// The last colon separates the port. A port outside 1 to 65535, or one without digits, which
// strtol reads as 0, is replaced by defaultPort while the host is kept. A colon at the very start
// is not a separator, so the whole text becomes the host.
EndPoint Configuration::parseEndPoint(const util::String& text, int64_t defaultPort) {
    const int colon = text.lastIndexOf(':');
    if (colon > 0) {
        const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        return EndPoint(text.substring(0, colon), port >= 1 && port <= 65535 ? port : defaultPort);
    }
    return EndPoint(text, defaultPort);
}

void Configuration::setOption(OptionTable& table, const util::String& name, const util::String& value) {
    util::String key(name);
    key.toLowerCase();
    Option option;
    // An unknown name is ignored without a warning. A null target ends here too, so the cases
    // below may dereference it; only the pair list gets past and tests the pointer itself.
    if (!table.get(key, option) || (option.m_target == nullptr && option.m_kind != Option::kPairList)) {
        return;
    }
    const char* optionName = key.c_str();
    // The warnings below print this text instead of value, and a new warning must do the same, or
    // a secret could reach the log.
    const util::String shown = maskOptionValue(key, value);
    switch (option.m_kind) {
        case Option::kCharBuffer: {
            char* buffer = static_cast<char*>(option.m_target);
            const int64_t size = option.m_multiplier;
            if (size <= 0) {
                return;
            }
            // A value that does not fit is refused: a cut path or name would silently point elsewhere.
            if (static_cast<int64_t>(value.length()) >= size) {
                warn("argument '%s' for option '%s' is longer than %lld bytes - using default '%s'",
                     shown.c_str(), optionName, static_cast<long long>(size - 1),
                     maskOptionValue(key, option.m_defaultText).c_str());
                return;
            }
            // The length is below size here, which leaves room for the zero byte: a buffer of 16
            // takes at most 15 bytes of text.
            std::memcpy(buffer, value.c_str(), static_cast<size_t>(value.length()));
            buffer[value.length()] = '\0';
            return;
        }
        case Option::kText: {
            util::String* target = static_cast<util::String*>(option.m_target);
            *target = value;
            // The comparison is by field address, so the path is cleared whichever option name
            // writes this field.
            if (target == &m_storageOption) {
                // The storage directory is resolved again from the new option.
                m_storagePath.clear();
            }
            return;
        }
        case Option::kFlag: {
            bool* target = static_cast<bool*>(option.m_target);
            if (isWord(value, "yes") || isWord(value, "true")) {
                *target = true;
            } else if (isWord(value, "no") || isWord(value, "false")) {
                *target = false;
            } else {
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), optionName,
                     option.m_defaultNumber != 0 ? "true" : "false");
            }
            return;
        }
        case Option::kTriState: {
            int32_t* target = static_cast<int32_t*>(option.m_target);
            if (isWord(value, "yes") || isWord(value, "true")) {
                *target = 1;
            } else if (isWord(value, "no") || isWord(value, "false")) {
                *target = 0;
            } else if (isWord(value, "auto")) {
                *target = -1;
            } else {
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), optionName,
                     option.m_defaultNumber == -1 ? "auto" : (option.m_defaultNumber == 1 ? "yes" : "no"));
            }
            return;
        }
        case Option::kInt64:
        case Option::kInt32: {
            const bool wide = option.m_kind == Option::kInt64;
            const int64_t limit = wide ? INT64_MAX : INT32_MAX;
            // A multiplier of 0 or less counts as 1, so the value is stored as typed.
            const int64_t multiplier = option.m_multiplier < 1 ? 1 : option.m_multiplier;
            const char* begin = value.c_str();
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would make a good number look too large.
            errno = 0;
            const long long number = std::strtoll(begin, &end, 10);
            // No digits were converted, as for an empty text or "abc".
            if (end == begin) {
                util::String defaultText;
                defaultText.format("%lld", static_cast<long long>(option.m_defaultNumber));
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), optionName,
                     defaultText.c_str());
                return;
            }
            // Dividing the limit avoids an overflowing product: for an int32 option with
            // multiplier 1000, "3000000" gives 2147483647 / 3000000 = 715, less than 1000, and is
            // refused. Zero is excluded because it would be the divisor. A negative number makes
            // the quotient zero or negative and so is refused here too. ERANGE is needed
            // separately, since strtoll then returns a clamped value that can pass the division.
            if (errno == ERANGE || (number != 0 && limit / number < multiplier)) {
                warn("overflow parsing argument '%s' for option '%s' - using default '%lld'", shown.c_str(),
                     optionName, static_cast<long long>(option.m_defaultNumber));
                return;
            }
            if (number < option.m_minimum) {
                util::String defaultText;
                defaultText.format("%lld", static_cast<long long>(option.m_defaultNumber));
                warn("invalid argument '%s' for option '%s' - using default '%s'", shown.c_str(), optionName,
                     defaultText.c_str());
                return;
            }
            // The check above guarantees that the product fits the target width, so neither this
            // multiplication nor the narrowing to int32 loses anything.
            const int64_t result = static_cast<int64_t>(number) * multiplier;
            if (wide) {
                *static_cast<int64_t*>(option.m_target) = result;
            } else {
                *static_cast<int32_t*>(option.m_target) = static_cast<int32_t>(result);
            }
            return;
        }
        case Option::kEndPoint: {
            EndPoint* target = static_cast<EndPoint*>(option.m_target);
            // Port 0 is passed as the default because a parsed port is at least 1, so 0 afterwards
            // means that no usable port was given.
            EndPoint parsed = parseEndPoint(value, 0);
            if (parsed.m_port == 0) {
                // A text without a colon simply omits the port and takes the default one silently.
                // With "host:abc" the warning appears, yet the new host is still stored, together
                // with the default port.
                if (value.indexOf(':') >= 0) {
                    warn("invalid port number in option '%s' - using default '%i'", optionName,
                         static_cast<int>(option.m_defaultEndPoint.m_port));
                }
                parsed.m_port = option.m_defaultEndPoint.m_port;
            }
            // Host and port change together under the mutex, so a reader that holds it does not
            // see the new host with the old port.
            util::AutoLock<util::Mutex> lock(m_collectorMutex);
            *target = parsed;
            return;
        }
        case Option::kLogLevel: {
            int32_t* target = static_cast<int32_t*>(option.m_target);
            if (util::Log::isLevelName(value)) {
                *target = util::Log::parseLevel(value);
            } else {
                warn("invalid log level '%s' in option '%s' - using default '%s'", shown.c_str(), optionName,
                     option.m_defaultNumber == -1 ? "<same as file loglevel>"
                                                  : levelText(option.m_defaultNumber).c_str());
            }
            return;
        }
        case Option::kPairList:
            if (option.m_target != nullptr) {
                parseKeyValueList(value, *static_cast<ExclusionList*>(option.m_target));
            }
            return;
        case Option::kAlias: {
            const util::String target(static_cast<const char*>(option.m_target));
            // The debug flags are asked only when the agent options do not accept the name, and
            // the warning comes only when both refuse. It shows the full name, not the alias that
            // was set.
            if (!m_agentOptions->setOption(target, value) && !m_debugFlags->setOption(target, value)) {
                warn("invalid option: '%s'", target.c_str());
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace agent
