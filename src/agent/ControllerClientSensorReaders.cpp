// Payload readers of the sensor and subscription commands. Every reader decodes its payload field by field
// in wire order; counts are checked against what remains before they size a list or a loop. Readers that
// store decode into fresh values and store them only after the last field, so a payload that ends early (the
// buffer's exceptions leave the reader) changes nothing.

#include <memory>

#include "agent/AgentParameters.h"
#include "agent/BaseAgent.h"
#include "agent/ControllerClient.h"
#include "agent/DebugFlags.h"
#include "agent/communication/ByteBuffer.h"
#include "metrics/OSPerformanceMetrics.h"
#include "util/Bitset.h"
#include "util/Log.h"
#include "util/Properties.h"
#include "util/String.h"

namespace agent {

namespace {

using communication::ByteBuffer;

// Fewest wire bytes of the repeated items.
constexpr uint32_t kTextSize = 2;                  // text16
// Two length fields, so 4 bytes for a pair of empty texts.
constexpr uint32_t kTextPairSize = 2 * kTextSize;  // text16, text16
// 1 + 2 + 4 + 2 + 4 = 13 with both texts empty.
constexpr uint32_t kFullPatternSize = 13;          // bool, text16, int32, text16, int32
constexpr uint32_t kShortPatternSize = 7;          // bool, text16, int32
// 1 + 3 x (2 + 4) = 19 with all three texts empty.
constexpr uint32_t kPatternTripleSize = 19;        // bool, 3 x (text16, int32)
// 4 + 1 + 1 + 4 + 1 + 4 = 15; the two later int32 are the counts of the nested lists, taken as
// empty here.
constexpr uint32_t kHeapEntrySize = 15;            // int32, bool, bool, int32, bool, int32
// Only the type byte is common to all entries. An entry of unknown type consumes nothing else, so
// a larger minimum could refuse a payload that can be read.
constexpr uint32_t kTypedEntrySize = 1;            // byte type
constexpr uint32_t kNumberedTextSize = 6;          // int32, text16

// Entry types of the web request, web service and outgoing web request properties.
constexpr int kEntryPattern = 0;
// Its layout depends on the command: readAspnetProperties reads an int32 and two texts,
// readWebserviceProperties an int32 and one text.
constexpr int kEntryAttribute = 1;
// Handled by readAspnetProperties alone; the other two readers of typed entries log it as invalid.
constexpr int kEntryOptions = 16;

// Item kinds of the bulk subscription command.
constexpr int32_t kBulkJmx = 54;
// Each kind selects its own item layout in readExtendedAddBulkSubscriptions.
constexpr int32_t kBulkPmi = 55;
constexpr int32_t kBulkPerfMon = 58;
// The one bulk kind whose content is kept, and the one that ends the command.
constexpr int32_t kBulkProcessPerformance = 62;

// One condition: text16 pattern, int32 match kind.
void readCondition(ByteBuffer& buffer, util::String& pattern, int32_t& matchKind) {
    // The text and the kind have to be read in this order; the pattern readers below rely on it
    // for each of their conditions.
    buffer.getString16(pattern);
    matchKind = buffer.getInt();
}

// bool enabled, text16 pattern1, int32 matchKind1, text16 pattern2, int32 matchKind2.
SensorPatterns readFullPattern(ByteBuffer& buffer) {
    SensorPatterns patterns;
    patterns.m_enabled = buffer.getBoolean();
    readCondition(buffer, patterns.m_pattern1, patterns.m_matchKind1);
    readCondition(buffer, patterns.m_pattern2, patterns.m_matchKind2);
    return patterns;
}

// bool enabled, text16 pattern1, int32 matchKind1; the second pattern stays empty with kind 0.
SensorPatterns readShortPattern(ByteBuffer& buffer) {
    SensorPatterns patterns;
    patterns.m_enabled = buffer.getBoolean();
    readCondition(buffer, patterns.m_pattern1, patterns.m_matchKind1);
    return patterns;
}

// bool enabled, then three conditions of text16 and int32. Used for the logging patterns.
SensorPatternTriple readPatternTriple(ByteBuffer& buffer) {
    SensorPatternTriple triple;
    triple.m_enabled = buffer.getBoolean();
    readCondition(buffer, triple.m_pattern1, triple.m_matchKind1);
    readCondition(buffer, triple.m_pattern2, triple.m_matchKind2);
    readCondition(buffer, triple.m_pattern3, triple.m_matchKind3);
    return triple;
}

// int32 kind, then two texts. Used for the attributes of the web request properties.
SensorAttribute readAttribute(ByteBuffer& buffer) {
    SensorAttribute attribute;
    attribute.m_kind = buffer.getInt();
    buffer.getString16(attribute.m_text1);
    buffer.getString16(attribute.m_text2);
    return attribute;
}

// count items read by readItem into a fresh list (count checked first; one of 0 or below reads nothing).
template <typename T, typename ReadItem>
util::ArrayList<T> readList(ByteBuffer& buffer, ControllerClient::ItemBudget& budget, int32_t count,
                            uint32_t itemSize, ReadItem readItem) {
    // Has to come before the list is created: n is then never negative, which makes the cast to
    // unsigned harmless, and the size asked for is backed by bytes that are really there.
    const int32_t n = budget.take(buffer, count, itemSize);
    util::ArrayList<T> list(static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Items are read strictly one after another. A readItem that itself calls readList has to
        // use the same budget for the total to stay bounded.
        list.add(readItem(buffer));
    }
    return list;
}

// Reads and drops count text16 (none for a count of 0 or below).
void skipTexts(ByteBuffer& buffer, int64_t count) {
    // The 64-bit count takes int16 and int32 wire counts as well as fixed numbers. A fixed count
    // of 2 is checked too: at least 4 bytes must be left before the first text is read.
    const int32_t n = ControllerClient::checkItemCount(buffer, count, kTextSize);
    util::String text;
    for (int32_t i = 0; i < n; ++i) {
        buffer.getString16(text);
    }
}

// Reads and drops int32 n, then n pairs of text16.
void skipTextPairs(ByteBuffer& buffer) {
    // The count is a number of pairs, not of texts: 3 means six texts and at least 12 bytes.
    const int32_t n = ControllerClient::checkItemCount(buffer, buffer.getInt(), kTextPairSize);
    util::String text;
    for (int32_t i = 0; i < n; ++i) {
        buffer.getString16(text);
        buffer.getString16(text);
    }
}

// Reads and drops int32 m, then m times (int32, text16).
void skipNumberedTexts(ByteBuffer& buffer) {
    // A count of 5 needs at least 5 x 6 = 30 bytes after it.
    const int32_t n = ControllerClient::checkItemCount(buffer, buffer.getInt(), kNumberedTextSize);
    util::String text;
    for (int32_t i = 0; i < n; ++i) {
        buffer.getInt();
        buffer.getString16(text);
    }
}

// Decodes one text into a scratch string, which moves the position past it and still raises the
// buffer's exception if it is cut short.
void skipText(ByteBuffer& buffer) {
    util::String text;
    buffer.getString16(text);
}

}  // namespace

// The gate for wire counts used by both reader files. Returns 0 for a count of 0 or below, so
// callers can loop on the result without a test of their own, and otherwise the count itself. The
// position of the buffer does not move.
int32_t ControllerClient::checkItemCount(const ByteBuffer& buffer, int64_t count, uint32_t itemSize,
                                         int64_t limit) {
    if (count <= 0) {
        return 0;
    }
    // Compares the count with the bytes left, using the smallest size an item can have. With an
    // item size of 15, a count of 3 needs 45 bytes. Passing does not promise that the items are
    // complete, so the getters can still throw later.
    requireItems(buffer, count, itemSize);
    // A second bound besides the bytes left: small wire items can become much larger objects in
    // memory.
    if (count > limit) {
        throw communication::Buffer::BufferCorruptionException(
            "item count above the limit of a payload list");
    }
    return static_cast<int32_t>(count);
}

int32_t ControllerClient::ItemBudget::take(const ByteBuffer& buffer, int64_t count, uint32_t itemSize) {
    // The remaining allowance is the limit, so lists are bounded together. With 100 left, taking
    // 60 leaves 40, and a following count of 50 is refused.
    const int32_t n = checkItemCount(buffer, count, itemSize, m_left);
    // Reached only when the check has passed, so a refused count uses up nothing, and neither does
    // one of 0 or below.
    m_left -= n;
    return n;
}

// This and the next readers up to readExtendedAddPerfMonSubscription decode their fields and keep
// none of them. The reads still matter: they move the position to the end of the command and raise
// the buffer's exception when a field is missing.
void ControllerClient::readAddJmxSubscription(ByteBuffer& buffer) {
    skipText(buffer);
    buffer.getLong();
    buffer.getLong();
    buffer.getShort();
}

// Same layout as the add command without the final int16.
void ControllerClient::readRemoveJmxSubscription(ByteBuffer& buffer) {
    skipText(buffer);
    buffer.getLong();
    buffer.getLong();
}

// Begins with two texts where the add command has one; the rest is the same.
void ControllerClient::readUpdateJmxSubscription(ByteBuffer& buffer) {
    skipTexts(buffer, 2);
    buffer.getLong();
    buffer.getLong();
    buffer.getShort();
}

// An int32 count with that many texts, two more texts, then two int64.
void ControllerClient::readExtendedAddPmiSubscription(ByteBuffer& buffer) {
    skipTexts(buffer, buffer.getInt());
    skipTexts(buffer, 2);
    buffer.getLong();
    buffer.getLong();
}

// The text pairs in the middle carry their own int32 count, so the fields after them have no fixed
// offset and everything has to be decoded in order.
void ControllerClient::readExtendedAddJmxSubscription(ByteBuffer& buffer) {
    skipText(buffer);
    skipTextPairs(buffer);
    skipText(buffer);
    buffer.get();
    skipText(buffer);
    buffer.getLong();
    buffer.getLong();
}

// Three texts, a byte and an int32. The bulk command uses it for its items of kind kBulkPerfMon,
// so a change of the layout here affects both.
void ControllerClient::readExtendedAddPerfMonSubscription(ByteBuffer& buffer) {
    skipTexts(buffer, 3);
    buffer.get();
    buffer.getInt();
}

void ControllerClient::readExtendedAddBulkSubscriptions(ByteBuffer& buffer, int32_t count) {
    // Every item takes at least its two int32, so the loop ends by the end of the payload at the latest.
    for (int32_t i = 0; i < count; ++i) {
        // Every item opens with its kind and a second int32, which is read and dropped whatever
        // the kind is.
        const int32_t kind = buffer.getInt();
        buffer.getInt();
        switch (kind) {
            case kBulkJmx:
                // Longer than the layout of readExtendedAddJmxSubscription: it has an additional
                // text list, a second list of pairs and a final int32, so the two cannot share a
                // reader.
                skipText(buffer);
                skipTextPairs(buffer);
                skipTexts(buffer, buffer.getInt());
                skipText(buffer);
                buffer.get();
                skipText(buffer);
                skipTextPairs(buffer);
                buffer.getInt();
                break;
            case kBulkPmi:
                // Begins like readExtendedAddPmiSubscription, but continues with text pairs and an
                // int32 instead of the two int64.
                skipTexts(buffer, buffer.getInt());
                skipTexts(buffer, 2);
                skipTextPairs(buffer);
                buffer.getInt();
                break;
            case kBulkPerfMon:
                readExtendedAddPerfMonSubscription(buffer);
                break;
            case kBulkProcessPerformance: {
                const bool debug = isControllerDebug();
                if (debug) {
                    logMessage(util::Log::kDebug, "got COMMAND_EXTENDED_ADD_PROC_PERF_SUBSCRIPTIONS");
                }
                // The unique_ptr takes the bitset over at once, so it is freed if anything throws
                // before it is passed on.
                std::unique_ptr<util::Bitset> subscriptions(buffer.getBitset());
                const int64_t last = static_cast<int64_t>(i) + subscriptions->count() - 1;
                if (last != count && debug) {
                    logMessage(util::Log::kDebug,
                               "missing %i subscriptions - probably doubly set bits - assuming command end",
                               static_cast<int>(static_cast<int64_t>(count) - last));
                }
                setProcessPerformanceSubscriptions(std::move(subscriptions));
                // One bitset stands for a group of subscriptions, so the reader does not go on to
                // further items after it, whatever count says. At most one bitset is handed over
                // per command.
                return;
            }
            default:
                // An unknown kind is not reported; only its two int32 have been consumed when the
                // loop goes on.
                break;
        }
    }
}

void ControllerClient::setProcessPerformanceSubscriptions(std::unique_ptr<util::Bitset> subscriptions) {
    util::OSPerformanceMetrics* metrics = getAgent()->getOSPerformanceMetrics();
    if (metrics != nullptr) {
        // release() gives up ownership in favour of metrics. Without a metrics object the call is
        // not made, and the bitset is deleted with the parameter.
        metrics->setSubscriptions(subscriptions.release());
    }
}

void ControllerClient::readExtendedRemoveSubscription(ByteBuffer& buffer) {
    // The payload is four bytes that are passed over without being decoded.
    buffer.skip(4);
}

// Has no payload to decode, so the buffer stays where it is.
void ControllerClient::readExtendedAddBulkSubscriptionsFinished(ByteBuffer&) {}

void ControllerClient::readJdbcInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    // Read into locals so that a payload ending at the int16 does not leave new flags beside an
    // old value.
    const bool flag1 = buffer.getBoolean();
    const bool flag2 = buffer.getBoolean();
    const int16_t value = buffer.getShort();
    parameters.m_jdbcFlag1 = flag1;
    parameters.m_jdbcFlag2 = flag2;
    parameters.m_jdbcValue = value;
}

void ControllerClient::readMsmqInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    // A single byte needs no local: if it is missing, get() throws before the assignment.
    parameters.m_msmqValue = buffer.get();
}

// Each wire entry is divided over two parallel lists: id, two flags and full patterns go to the
// heap list, the same id with a flag and short patterns to the heap size list. Both always get one
// element per entry, in the same order.
void ControllerClient::readHeapInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    ItemBudget budget;
    const int32_t n = budget.take(buffer, buffer.getInt(), kHeapEntrySize);
    util::ArrayList<HeapProperty> heap(static_cast<uint32_t>(n));
    util::ArrayList<HeapSizeProperty> heapSize(static_cast<uint32_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        HeapProperty entry;
        entry.m_id = buffer.getInt();
        entry.m_flag1 = buffer.getBoolean();
        entry.m_flag2 = buffer.getBoolean();
        // The nested lists draw on the budget that already paid for the entries, so many entries
        // with many patterns each cannot exceed the total.
        entry.m_patterns =
            readList<SensorPatterns>(buffer, budget, buffer.getInt(), kFullPatternSize, readFullPattern);
        HeapSizeProperty size;
        size.m_id = entry.m_id;
        size.m_flag = buffer.getBoolean();
        size.m_patterns =
            readList<SensorPatterns>(buffer, budget, buffer.getInt(), kShortPatternSize, readShortPattern);
        heap.add(entry);
        heapSize.add(size);
    }
    // A count of 0 or below arrives here with two empty lists, which replace what was stored.
    parameters.replace(parameters.m_heapProperties, heap);
    parameters.replace(parameters.m_heapSizeProperties, heapSize);
}

// A negative count means that neither flag1 nor any patterns follow: the pattern list is emptied
// and m_exceptionFlag1 keeps its value. A count of 0 also gives an empty list, but flag1 is on the
// wire and is taken over. Returns true in both cases; a bad payload shows itself by an exception.
bool ControllerClient::readExceptionInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    const bool flag2 = buffer.getBoolean();
    const bool flag3 = buffer.getBoolean();
    const int32_t value1 = buffer.getInt();
    const int32_t value2 = buffer.getInt();
    const int32_t n = buffer.getInt();
    // Starts from the stored value so that the common assignment at the end changes nothing when
    // the flag was not sent.
    bool flag1 = parameters.m_exceptionFlag1;
    util::ArrayList<SensorPatterns> patterns(0);
    if (n >= 0) {
        ItemBudget budget;
        // The flag lies between the count and the patterns, so it must be read before the count is
        // checked against the bytes left.
        flag1 = buffer.getBoolean();
        patterns = readList<SensorPatterns>(buffer, budget, n, kFullPatternSize, readFullPattern);
    }
    parameters.replace(parameters.m_exceptionPatterns, patterns);
    parameters.m_exceptionFlag2 = flag2;
    parameters.m_exceptionFlag3 = flag3;
    parameters.m_exceptionValue1 = value1;
    parameters.m_exceptionValue2 = value2;
    parameters.m_exceptionFlag1 = flag1;
    if (n < 0) {
        logMessage(util::Log::kFine, "No Exception Property entries received");
    } else {
        logMessage(util::Log::kFine, "Read %i Exception Property entries", static_cast<int>(n));
    }
    return true;
}

bool ControllerClient::readLoggingInfo(ByteBuffer& buffer, AgentParameters& parameters) {
    const int32_t n = buffer.getInt();
    util::ArrayList<SensorPatternTriple> patterns(0);
    if (n < 0) {
        // On a negative count the payload ends here: the patterns are cleared, but m_loggingFlag
        // is left as it was because no new flag was sent.
        parameters.replace(parameters.m_loggingPatterns, patterns);
        logMessage(util::Log::kFine, "No Logging Property entries received");
        return true;
    }
    const bool flag = buffer.getBoolean();
    ItemBudget budget;
    // Checked after the flag was read, so its byte is not counted as room for patterns.
    patterns = readList<SensorPatternTriple>(buffer, budget, n, kPatternTripleSize, readPatternTriple);
    parameters.replace(parameters.m_loggingPatterns, patterns);
    parameters.m_loggingFlag = flag;
    logMessage(util::Log::kFine, "Read %i Logging Property entries", static_cast<int>(n));
    return true;
}

// Returns 0 when the count is negative, otherwise kListChanged if one of the two flags differs
// from the stored one and kListUnchanged if not. New patterns, attributes or options alone do not
// count as a change.
int32_t ControllerClient::readAspnetProperties(ByteBuffer& buffer, AgentParameters& parameters) {
    const int32_t n = buffer.getInt();
    util::ArrayList<SensorPatterns> patterns(0);
    util::ArrayList<SensorAttribute> attributes(0);
    if (n < 0) {
        // Clears the received mark and both lists but keeps flags and options, so a later payload
        // is compared with the flags received last.
        parameters.m_webRequestInfoReceived = false;
        parameters.replace(parameters.m_webRequestPatterns, patterns);
        parameters.replace(parameters.m_webRequestAttributes, attributes);
        return 0;
    }
    const bool flag1 = buffer.getBoolean();
    const bool flag2 = buffer.getBoolean();
    // Without an options entry in the payload the stored options stay in force; with several, the
    // last one wins.
    bool option1 = parameters.m_webRequestOption1;
    bool option2 = parameters.m_webRequestOption2;
    // The entries have no nested lists, so a temporary budget for this one count is enough.
    const int32_t entries = ItemBudget().take(buffer, n, kTypedEntrySize);
    for (int32_t i = 0; i < entries; ++i) {
        const int type = buffer.get();
        switch (type) {
            case kEntryPattern:
                patterns.add(readFullPattern(buffer));
                break;
            case kEntryAttribute:
                attributes.add(readAttribute(buffer));
                break;
            case kEntryOptions:
                option1 = buffer.getBoolean();
                option2 = buffer.getBoolean();
                break;
            default:
                // Logged and passed over; the entries decoded so far are kept and the loop goes
                // on.
                logMessage(
                    util::Log::kWarning,
                    "Controller::readAspnetProperties(): Read invalid web request property from controller "
                    "(%i)",
                    type);
                break;
        }
    }
    int32_t result = kListUnchanged;
    // The comparison has to precede the assignment, and both come after the loop, since an
    // exception during decoding must not leave new flags behind.
    if (flag1 != parameters.m_webRequestFlag1) {
        parameters.m_webRequestFlag1 = flag1;
        result = kListChanged;
    }
    if (flag2 != parameters.m_webRequestFlag2) {
        parameters.m_webRequestFlag2 = flag2;
        result = kListChanged;
    }
    parameters.replace(parameters.m_webRequestPatterns, patterns);
    parameters.replace(parameters.m_webRequestAttributes, attributes);
    parameters.m_webRequestOption1 = option1;
    parameters.m_webRequestOption2 = option2;
    // Also set for a count of 0, which is a valid answer with empty lists, unlike a negative one.
    parameters.m_webRequestInfoReceived = true;
    logMessage(util::Log::kFine, "Read %i web request property entries", static_cast<int>(n));
    return result;
}

// Decodes all entries to check and pass over them, but keeps only the flag. A negative count
// leaves the flag unchanged.
bool ControllerClient::readWebserviceProperties(ByteBuffer& buffer, AgentParameters& parameters) {
    const int32_t n = buffer.getInt();
    if (n < 0) {
        logMessage(util::Log::kFine, "Read no Webservice Property entries");
        return true;
    }
    const bool flag = buffer.getBoolean();
    const int32_t entries = checkItemCount(buffer, n, kTypedEntrySize);
    for (int32_t i = 0; i < entries; ++i) {
        const int type = buffer.get();
        switch (type) {
            case kEntryPattern:
                // The result is dropped on purpose of position only: the call consumes the 13 or
                // more bytes of the pattern.
                readFullPattern(buffer);
                break;
            case kEntryAttribute:
                // One text follows the int32 here, so readAttribute, which expects two, cannot be
                // used.
                buffer.getInt();
                skipText(buffer);
                break;
            default:
                logMessage(util::Log::kWarning,
                           "Controller::readWebserviceProperties(): Read invalid Webservice Property from "
                           "controller (%i)",
                           type);
                break;
        }
    }
    parameters.m_webserviceFlag = flag;
    logMessage(util::Log::kFine, "Read %i Webservice Property entries", static_cast<int>(n));
    return true;
}

// The int16 value comes before the count and is therefore stored in either case. The flag and the
// entries exist only when the count is not negative; otherwise the patterns are emptied, the
// received mark is cleared and the flag stays as it was.
bool ControllerClient::readClientSideWebrequestProperties(ByteBuffer& buffer, AgentParameters& parameters) {
    const int16_t value = buffer.getShort();
    const int32_t n = buffer.getInt();
    util::ArrayList<SensorPatterns> patterns(0);
    if (n < 0) {
        parameters.m_clientSideWebRequestInfoReceived = false;
        parameters.replace(parameters.m_clientSideWebRequestPatterns, patterns);
        parameters.m_clientSideWebRequestValue = value;
        return true;
    }
    const bool flag = buffer.getBoolean();
    const int32_t entries = ItemBudget().take(buffer, n, kTypedEntrySize);
    for (int32_t i = 0; i < entries; ++i) {
        const int type = buffer.get();
        // Patterns are the only entry type this command knows.
        if (type == kEntryPattern) {
            patterns.add(readFullPattern(buffer));
        } else {
            logMessage(
                util::Log::kWarning,
                "Controller::readClientSideWebrequestProperties(): Read invalid client side web request "
                "property from controller (%i)",
                type);
        }
    }
    parameters.replace(parameters.m_clientSideWebRequestPatterns, patterns);
    parameters.m_clientSideWebRequestValue = value;
    parameters.m_clientSideWebRequestFlag = flag;
    parameters.m_clientSideWebRequestInfoReceived = true;
    logMessage(util::Log::kFine, "Read %i client side web request property entries", static_cast<int>(n));
    return true;
}

bool ControllerClient::readGenericProperties(ByteBuffer& buffer, util::Properties& properties) {
    // The count is an int16 here. Negative counts come back as 0 and so take the same early
    // return, which leaves properties untouched.
    const int32_t n = checkItemCount(buffer, buffer.getShort(), kTextPairSize);
    if (n == 0) {
        return true;
    }
    // Collects the pairs first, so a payload that breaks off at the fifth pair does not leave four
    // of them in properties.
    util::Properties fresh(false);
    util::String key;
    util::String value;
    for (int32_t i = 0; i < n; ++i) {
        buffer.getString16(key);
        buffer.getString16(value);
        fresh.put(key, value);
    }
    // Merges the pairs into the caller's object instead of replacing it.
    properties.putAll(fresh);
    return true;
}

// Two flags, read and dropped; the parameters stay unnamed because nothing is stored. The JMS and
// Tibco readers do the same with one flag.
void ControllerClient::readEjbInfo(ByteBuffer& buffer, AgentParameters&) {
    buffer.getBoolean();
    buffer.getBoolean();
}

void ControllerClient::readJmsInfo(ByteBuffer& buffer, AgentParameters&) {
    buffer.getBoolean();
}

void ControllerClient::readTibcoInfo(ByteBuffer& buffer, AgentParameters&) {
    buffer.getBoolean();
}

// Eight flags, an int32 and a counted list of numbered texts, all dropped.
void ControllerClient::readJavaScriptInfo(ByteBuffer& buffer) {
    for (int i = 0; i < 8; ++i) {
        buffer.getBoolean();
    }
    buffer.getInt();
    skipNumberedTexts(buffer);
}

void ControllerClient::readNetworkInfo(ByteBuffer& buffer) {
    buffer.getBoolean();
    buffer.getBoolean();
    buffer.getBoolean();
    // This count is an int16, whereas the numbered texts further down carry an int32 count. Mixing
    // up the widths would shift every later field.
    skipTexts(buffer, buffer.getShort());
    buffer.getInt();
    skipNumberedTexts(buffer);
}

void ControllerClient::readRenderingProperties(ByteBuffer& buffer) {
    buffer.getBoolean();
}

// One byte and an int16, 3 bytes in all; readCassandraConfig has the same layout.
void ControllerClient::readMongoDbInfo(ByteBuffer& buffer) {
    buffer.get();
    buffer.getShort();
}

void ControllerClient::readHadoopInfo(ByteBuffer& buffer) {
    // The int32 count is read first and then checked against the bytes after it; 0 or below skips
    // nothing.
    skipTexts(buffer, buffer.getInt());
}

void ControllerClient::readCassandraConfig(ByteBuffer& buffer) {
    buffer.get();
    buffer.getShort();
}

}  // namespace agent
