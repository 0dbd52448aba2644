// Payload readers of the end-user monitoring, injection, custom sensor property and Collector list commands.
// Every reader decodes its whole payload, counts checked against what remains before they size a list or a
// loop, into fresh values; only then are they stored, handed to the agent's callback or to the
// configuration. A payload that ends early (the buffer's exceptions leave the reader) changes nothing.

#include <cstdint>
#include <cstdio>

#include "agent/AgentParameters.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/CustomSensorProperty.h"
#include "agent/EndPoint.h"
#include "agent/LoadBalancingClient.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/String.h"
#include "util/StringTokenizer.h"
#include "util/TypedLinkedList.h"

namespace agent {

namespace {

using communication::ByteBuffer;

// Fewest wire bytes of the repeated items.
constexpr uint32_t kTextSize = 2;             // text16
// 2 + 3 x 4 = 14: with all four texts empty, only their length fields are left on the wire.
constexpr uint32_t kJsAgentFeatureSize = 14;  // text16, 3 x text32
// Sum of the fields in readUemProperty: 8 flags of 1 byte, 7 text16 of 2, 7 int32 values, 3 int32
// list counts and one int64, so 8 + 14 + 28 + 12 + 8 = 70. A field added to or removed from that
// reader has to change this number too.
constexpr uint32_t kUemPropertySize = 70;     // every field of a property with empty texts and lists
constexpr uint32_t kHashPairSize = 32;        // bytes16, bytes16
constexpr uint32_t kBrowserMatcherSize = 20;  // 5 x int32
constexpr uint32_t kUemPatternSize = 6;       // int32, text16
// Only the name's length and the type byte count here, because the size of the value depends on
// the type.
constexpr uint32_t kCustomPropertySize = 3;   // text16, byte
constexpr uint32_t kInjectionRuleSize = 12;   // int32, text16, int32, text16
constexpr uint32_t kNumberSize = 4;

// Used by readUemProperty when the options give no report URL or an empty one.
constexpr const char* kDefaultMonitorName = "vantOrellMonitor";
// The '=' is part of the item, so an option whose name merely begins with reportUrl does not
// match.
constexpr const char* kReportUrlItem = "reportUrl=";
// Versions above this one give their number as one value.
constexpr int kVersionLimit[4] = {6, 5, 0, 1031};

// Sections of the injection mode payload.
constexpr int32_t kInjectionModeSection = 1;
// The two section values are separate bits of one int32: 3 announces both sections, 0 neither.
constexpr int32_t kInjectionRulesSection = 2;

// Mode and injection strategy values that are kept.
constexpr int32_t kLastUemMode = 3;

// int32 length n, then n bytes when n > 0.
util::String readText32(ByteBuffer& buffer) {
    // A length of 0 or below is an empty text, and then only these 4 bytes are consumed.
    const int32_t n = buffer.getInt();
    if (n <= 0) {
        return util::String();
    }
    // Must come before the copy below, which reads the raw array and so gets no bounds check from
    // the buffer's own getters.
    ControllerClient::checkItemCount(buffer, n, 1);
    util::String text(reinterpret_cast<const char*>(buffer.array() + buffer.position()), n);
    // Building the text from the array does not move the position. Without this skip the next
    // field would be read from the start of the text; with n = 3 the whole field takes 4 + 3 = 7
    // bytes.
    buffer.skip(static_cast<uint32_t>(n));
    return text;
}

util::String readText16(ByteBuffer& buffer) {
    util::String text;
    buffer.getString16(text);
    return text;
}

// count text16 into a fresh list.
util::ArrayList<util::String> readTexts(ByteBuffer& buffer, ControllerClient::ItemBudget& budget,
                                        int32_t count) {
    // The budget belongs to the caller, so several lists of one payload draw on the same
    // allowance. A count of 0 or below gives an empty list.
    const int32_t n = budget.take(buffer, count, kTextSize);
    util::ArrayList<util::String> texts;
    for (int32_t i = 0; i < n; ++i) {
        texts.add(readText16(buffer));
    }
    return texts;
}

}  // namespace

// ---- end-user monitoring

void ControllerClient::parseReportUrl(const util::String& options, util::String& name) {
    // Cuts the options at '|' and takes the first piece that begins with the report URL item. When
    // there is none, name keeps the value it came in with, so the caller has to pass it empty to
    // notice that.
    util::ArrayList<util::String> pieces;
    options.split('|', true, pieces);
    for (const util::String& piece : pieces) {
        if (piece.startsWith(kReportUrlItem)) {
            // The first '=' is the one that ends the item name, so further ones stay in the value:
            // "reportUrl=a?b=c" gives "a?b=c".
            name = piece.substring(piece.indexOf('=') + 1);
            return;
        }
    }
}

// Splits the version at its dots into four numbers and compares them with kVersionLimit. Up to and
// including 6.5.0.1031 the first three numbers are joined as text and the fourth becomes the
// number; above it the text is empty and the number combines all four. Throws GenericError for any
// other shape, before text or number is touched.
void ControllerClient::parseJsAgentVersion(const util::String& version, util::String& text,
                                           util::String& number) {
    util::ArrayList<util::String> pieces;
    version.split('.', false, pieces);
    if (pieces.size() != 4) {
        throw util::GenericError("Unable to split version");
    }
    int values[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (!util::String::parseInt(pieces.get(i).c_str(), values[i])) {
            throw util::GenericError("Unable to parse version");
        }
    }
    bool greater = false;
    for (int i = 0; i < 4; ++i) {
        if (values[i] != kVersionLimit[i]) {
            greater = values[i] > kVersionLimit[i];
            break;
        }
    }
    if (!greater) {
        // 6.5.0.1031 gives the text "650" and the number "1031". The first three numbers are
        // joined without a separator or padding.
        text = util::String::valueOf(values[0]);
        text.append(util::String::valueOf(values[1]));
        text.append(util::String::valueOf(values[2]));
        number = util::String::valueOf(values[3]);
        return;
    }
    // Four places of four decimal digits each; a first number that does not fit leaves the version unread.
    int64_t combined = values[0];
    for (int i = 1; i < 4; ++i) {
        if (__builtin_mul_overflow(combined, int64_t{10000}, &combined) ||
            __builtin_add_overflow(combined, int64_t{values[i]}, &combined)) {
            throw util::GenericError("Unable to parse version");
        }
    }
    // An empty text marks the combined form, in which the number alone carries the version.
    text = util::String();
    char digits[24];
    // 24 characters hold any int64: at most 19 digits, a sign and the terminating zero.
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(combined));
    number = util::String(digits);
}

// Wire order: a flag, the feature list if the flag is set, two texts, then the UEM properties. All
// lists, including those nested in the properties, share one budget, which bounds the number of
// items of the whole payload and not just of each list.
void ControllerClient::readEndUserTaggingInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    ItemBudget budget;
    const bool hasFeatures = buffer.getBoolean();
    // Stays empty when the flag is not set, and is stored all the same, so such a payload clears
    // the features held before.
    util::ArrayList<JsAgentFeature> features;
    if (hasFeatures) {
        const int32_t n = budget.take(buffer, buffer.getInt(), kJsAgentFeatureSize);
        for (int32_t i = 0; i < n; ++i) {
            JsAgentFeature feature(readText16(buffer));
            feature.m_minified = readText32(buffer);
            feature.m_debug = readText32(buffer);
            feature.m_gzipped = readText32(buffer);
            features.add(feature);
        }
    }
    util::String text1 = readText16(buffer);
    util::String text2 = readText16(buffer);
    util::ArrayList<UemProperty> properties;
    // The count is read before take runs, so the check compares it with the bytes that follow the
    // count.
    const int32_t m = budget.take(buffer, buffer.getInt(), kUemPropertySize);
    for (int32_t i = 0; i < m; ++i) {
        UemProperty property;
        readUemProperty(buffer, budget, property);
        // The parser overwrites m_versionText, so the received text is kept apart for the parser's
        // input and the log message.
        const util::String version = property.m_versionText;
        try {
            parseJsAgentVersion(version, property.m_versionText, property.m_versionNumber);
        } catch (const util::GenericError& e) {
            logMessage(util::Log::kSevere, "Exception adding UEM property - ignoring: %s %s", e.what(),
                       version.c_str());
            // Drops just this property. Its bytes have all been consumed by readUemProperty, so
            // the next one starts at the right place. The buffer's exceptions arise outside this
            // try and still end the whole reader.
            continue;
        }
        properties.add(property);
    }
    parameters.replace(parameters.m_jsAgentFeatures, features);
    parameters.replace(parameters.m_uemProperties, properties);
    parameters.replace(parameters.m_endUserTaggingText1, text1);
    parameters.replace(parameters.m_endUserTaggingText2, text2);
}

// Fills property in wire order. It must be a fresh object: the lists are appended to, and
// m_monitorName is tested for emptiness after the options are parsed.
void ControllerClient::readUemProperty(ByteBuffer& buffer, ItemBudget& budget, UemProperty& property) {
    buffer.getString16(property.m_name);
    property.m_flag1 = buffer.getBoolean();
    property.m_flag2 = buffer.getBoolean();
    property.m_mode = buffer.getInt();
    // A mode outside the known range is replaced rather than refused, so one unexpected value does
    // not cost the rest of the payload: a mode of 7 is logged and becomes kModeActive.
    if (property.m_mode < UemProperty::kModeActive || property.m_mode > kLastUemMode) {
        logMessage(util::Log::kWarning, "received invalid/unsupported UEM mode %d; resetting it to ACTIVE",
                   static_cast<int>(property.m_mode));
        property.m_mode = UemProperty::kModeActive;
    }
    property.m_injectionStrategy = buffer.getInt();
    // Same rule as for the mode, with the same upper bound, but the fallback is kInjectionSync.
    if (property.m_injectionStrategy < UemProperty::kInjectionSync ||
        property.m_injectionStrategy > kLastUemMode) {
        logMessage(util::Log::kWarning,
                   "received invalid/unsupported injection strategy %d; setting it to SYNC",
                   static_cast<int>(property.m_injectionStrategy));
        property.m_injectionStrategy = UemProperty::kInjectionSync;
    }
    buffer.getString16(property.m_text1);
    buffer.getString16(property.m_text2);
    buffer.getString16(property.m_text3);
    buffer.getString16(property.m_text4);
    buffer.getString16(property.m_options);
    parseReportUrl(property.m_options, property.m_monitorName);
    // Covers both options without a report URL and a "reportUrl=" with nothing after it.
    if (property.m_monitorName.isEmpty()) {
        property.m_monitorName = util::String(kDefaultMonitorName);
    }
    property.m_flag3 = buffer.getBoolean();
    // Each item adds one entry to both lists, so they keep equal lengths and entry i of one
    // belongs to entry i of the other.
    const int32_t hashes = budget.take(buffer, buffer.getInt(), kHashPairSize);
    for (int32_t i = 0; i < hashes; ++i) {
        uint8_t bytes[ByteArray<16u>::kSize];
        buffer.get(bytes, sizeof bytes);
        property.m_hashes1.add(ByteArray<16u>(bytes));
        buffer.get(bytes, sizeof bytes);
        property.m_hashes2.add(ByteArray<16u>(bytes));
    }
    property.m_flag4 = buffer.getBoolean();
    const int32_t matchers = budget.take(buffer, buffer.getInt(), kBrowserMatcherSize);
    for (int32_t i = 0; i < matchers; ++i) {
        // Read into an array first because C++ leaves the order in which constructor arguments are
        // evaluated open; five getInt() calls in the argument list could mix up the values.
        int32_t values[5];
        for (int32_t& value : values) {
            value = buffer.getInt();
        }
        property.m_browserMatchers.add(
            BrowserMatcherDesc(values[0], values[1], values[2], values[3], values[4]));
    }
    property.m_value64 = buffer.getLong();
    property.m_flag5 = buffer.getBoolean();
    const int32_t patterns = budget.take(buffer, buffer.getInt(), kUemPatternSize);
    for (int32_t i = 0; i < patterns; ++i) {
        // The wire has the kind before the text, while the constructor takes the text first. The
        // local variable fixes the reading order.
        const int32_t kind = buffer.getInt();
        property.m_patterns.add(SensorPatterns(true, readText16(buffer), kind, util::String(), 1));
    }
    property.m_flag6 = buffer.getBoolean();
    property.m_flag7 = buffer.getBoolean();
    property.m_value1 = buffer.getInt();
    property.m_value2 = buffer.getInt();
    property.m_value3 = buffer.getInt();
    property.m_value4 = buffer.getInt();
    property.m_value5 = buffer.getInt();
    // Still the raw version text; readEndUserTaggingInfo splits it into m_versionText and
    // m_versionNumber afterwards.
    buffer.getString16(property.m_versionText);
    property.m_flag8 = buffer.getBoolean();
}

// Two text lists, each with its own int32 count, under one budget. A count of 0 or below stores an
// empty list in place of the old one.
void ControllerClient::readHeadersList(ByteBuffer& buffer, AgentParameters& parameters) {
    ItemBudget budget;
    util::ArrayList<util::String> first = readTexts(buffer, budget, buffer.getInt());
    util::ArrayList<util::String> second = readTexts(buffer, budget, buffer.getInt());
    parameters.replace(parameters.m_headersList1, first);
    parameters.replace(parameters.m_headersList2, second);
}

// The leading boolean tells whether the two texts and the flag follow. If not, the empty texts and
// false are stored, which resets the state from an earlier command.
void ControllerClient::readSessionRecordingState(ByteBuffer& buffer, AgentParameters& parameters) {
    util::String first;
    util::String text;
    bool flag = false;
    if (buffer.getBoolean()) {
        buffer.getString16(first);
        buffer.getString16(text);
        flag = buffer.getBoolean();
    }
    parameters.replace(parameters.m_sessionRecordingFirst, first);
    parameters.replace(parameters.m_sessionRecordingText, text);
    parameters.m_sessionRecordingFlag = flag;
}

// A false leading boolean means that no text follows, and the stored state becomes empty.
void ControllerClient::readUemDebuggingState(ByteBuffer& buffer, AgentParameters& parameters) {
    util::String state;
    if (buffer.getBoolean()) {
        buffer.getString16(state);
    }
    parameters.replace(parameters.m_uemDebuggingState, state);
}

// ---- custom sensor properties

void ControllerClient::readCustomSensorProperties(ByteBuffer& buffer) {
    const util::String sensor = readText16(buffer);
    const int32_t n = buffer.getInt();
    // Logs the count as received, before it is checked, so a refused payload still leaves a trace
    // of it.
    logMessage(util::Log::kFine, "%s [%d]:", sensor.c_str(), static_cast<int>(n));
    ItemBudget budget;
    // Properties and the elements of their lists use up the same budget: 10 properties with 5
    // texts each take 60 items.
    const int32_t count = budget.take(buffer, n, kCustomPropertySize);
    util::Log* log = getAgent() != nullptr ? getAgent()->getLog() : nullptr;
    // Decided once for the whole loop. It also guards the direct use of log below, which is null
    // without an agent, and saves the conversion to text when nothing would be logged.
    const bool logValues = log != nullptr && isLoggable(util::Log::kFine);
    util::TypedLinkedList<CustomSensorProperty> values;
    CustomSensorProperty value;
    for (int32_t i = 0; i < count; ++i) {
        // One object is reused for all properties. Without the clear, the texts and numbers of the
        // previous property would still be in its lists.
        value.clear();
        buffer.getString16(value.m_name);
        value.m_type = buffer.get();
        switch (value.m_type) {
            case CustomSensorProperty::kBool:
                value.m_value = buffer.getBoolean() ? 1 : 0;
                break;
            case CustomSensorProperty::kInt:
                value.m_value = buffer.getInt();
                break;
            case CustomSensorProperty::kText:
                // A single text is kept as a list of one, in the same member as the text list
                // type.
                value.m_texts.add(readText16(buffer));
                break;
            case CustomSensorProperty::kTextList: {
                const int32_t k = budget.take(buffer, buffer.getInt(), kTextSize);
                for (int32_t j = 0; j < k; ++j) {
                    value.m_texts.add(readText16(buffer));
                }
                break;
            }
            case CustomSensorProperty::kIntList: {
                const int32_t k = budget.take(buffer, buffer.getInt(), kNumberSize);
                for (int32_t j = 0; j < k; ++j) {
                    value.m_numbers.add(buffer.getInt());
                }
                break;
            }
            default:
                logMessage(util::Log::kWarning, "Unknown type of custom property received: type=%d, name=%s",
                           static_cast<int>(value.m_type), value.m_name.c_str());
                // Continues the for loop, not the switch, so a property of unknown type is neither
                // logged as a value nor added.
                continue;
        }
        if (logValues) {
            if (value.m_type == CustomSensorProperty::kInt) {
                log->logAligned(util::Log::kFine, 30, value.m_name.c_str(), "%d",
                                static_cast<int>(value.m_value));
            } else {
                log->logAligned(util::Log::kFine, 30, value.m_name.c_str(), "%s",
                                value.valueToText().c_str());
            }
        }
        values.add(value);
    }
    // Called once with all values, also when the list is empty.
    if (getAgent() != nullptr) {
        getAgent()->invokePropertyCallback(sensor, values);
    }
}

// ---- injection mode

void ControllerClient::readJsAgentInjectionMode(ByteBuffer& buffer, util::String& mode, bool& flagA,
                                                bool& flagB, SpecificInjectionSettings& settings) {
    // Defaults for a payload without the mode section: flagA false, mode "auto", flagB true. The
    // rules start empty.
    bool readFlagA = false;
    util::String readMode("auto");
    bool readFlagB = true;
    SpecificInjectionSettings rules;
    const int32_t sections = buffer.getInt();
    // The sections follow each other in this order when both bits are set; a missing one takes no
    // bytes.
    if ((sections & kInjectionModeSection) != 0) {
        readFlagA = buffer.getBoolean();
        buffer.getString16(readMode);
        readFlagB = buffer.getBoolean();
    }
    if ((sections & kInjectionRulesSection) != 0) {
        ItemBudget budget;
        const int32_t n = budget.take(buffer, buffer.getInt(), kInjectionRuleSize);
        util::String pattern;
        util::String text;
        for (int32_t i = 0; i < n; ++i) {
            // Kinds and texts alternate on the wire, so each is read in its own statement before
            // the rule is built from them.
            const int32_t matchKind = buffer.getInt();
            buffer.getString16(pattern);
            const int32_t behaviorKind = buffer.getInt();
            buffer.getString16(text);
            rules.add(util::StringMatchRule::create(pattern, matchKind),
                      InjectionBehavior(behaviorKind, text));
        }
    }
    // All four outputs are written together, so a missing section puts its defaults in place of
    // the caller's former values.
    flagA = readFlagA;
    mode = readMode;
    flagB = readFlagB;
    settings = rules;
}

// ---- Collector list

void ControllerClient::readCollectorList(ByteBuffer& buffer, bool selectFirst) {
    const int16_t n = buffer.getShort();
    // A count outside the range is logged and the command dropped without an exception; the
    // configuration keeps its list.
    if (n < 0 || n > LoadBalancingClient::kMaxCollectorGroups) {
        logMessage(util::Log::kWarning, "Refusing a Server/Collector list of %d groups", static_cast<int>(n));
        return;
    }
    // The range check above bounds the number of groups, this one compares it with the bytes left.
    // It throws when even empty texts would not fit.
    checkItemCount(buffer, n, kTextSize);
    Configuration* configuration = getConfiguration();
    util::ArrayList<util::String> texts;
    for (int16_t i = 0; i < n; ++i) {
        util::String text;
        buffer.getString16(text);
        texts.add(text);
    }
    CollectorGroups groups;
    // Nothing is stored unless parsing accepts the texts as a whole.
    if (!configuration->parseCollectorList(texts, groups)) {
        return;
    }
    // Only the storing is covered: an exception from it is logged and ends here, while those of
    // the buffer above leave the reader.
    try {
        configuration->storeSevers(groups, selectFirst, true);
    } catch (const std::exception& e) {
        logMessage(util::Log::kWarning, "Exception setting collector peer list: %s", e.what());
    }
}

}  // namespace agent
