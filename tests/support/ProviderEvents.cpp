/*
 * Renders the fields of one event record as a line of text. describeEventFields picks a function
 * by record type, and that function takes its fields from the one EventFieldReader passed to it,
 * so the order of the reads is the record layout and a read added or dropped shifts everything
 * after it. Reads that follow each other stand in separate statements or in calls of list, because
 * C++ does not fix the order in which the operands of + are evaluated.
 */
#include "support/ProviderEvents.h"

#include <functional>

namespace testsupport {

namespace {

std::string num(int64_t value) {
    // The int64_t parameter makes bytes print as numbers; a uint8_t appended to a string directly
    // would become a character.
    return std::to_string(value);
}

// "[a,b,c]" of n items read by item.
std::string list(int n, const std::function<std::string()>& item) {
    // Calls item once per element from left to right, so items that read from the record advance
    // it in order. A count of 0 or less reads nothing and gives "[]".
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
        text += (i > 0 ? "," : "") + item();
    }
    return text + "]";
}

// sum, minimum and maximum of a statistics record that follow a count above 0.
std::string statistics(EventFieldReader& reader) {
    // The locals pin the reading order to sum, minimum, maximum; three reads inside the return
    // expression could run in another order.
    const int64_t sum = reader.int64();
    const int64_t minimum = reader.int64();
    const int64_t maximum = reader.int64();
    return "(" + num(sum) + "," + num(minimum) + "," + num(maximum) + ")";
}

std::string ping(EventFieldReader& r) {
    std::string text = "time=" + num(r.int64());
    text += " skipped=" + num(r.int32());
    text += " pathStarts=" + num(r.int32());
    text += " paths=[";
    bool first = true;
    // The paths come without a count: a byte of 1 announces each entry and a 0 ends the list. The
    // bytes 1, (7, 0), 1, (9, 2), 0 give "paths=[7:0,9:2]". Any other marker throws, as the reader
    // is then no longer at an entry boundary.
    for (uint8_t more = r.int8(); more != 0; more = r.int8()) {
        if (more != 1) {
            throw WireError("ping: entry marker " + num(more));
        }
        const int32_t tag = r.int32();
        const int32_t skipped = r.int32();
        text += (first ? "" : ",") + num(tag) + ":" + num(skipped);
        first = false;
    }
    return text + "]";
}

std::string deadManSwitch(EventFieldReader& r) {
    std::string text = "time=" + num(r.int64());
    text += " recovery=" + num(r.int8());
    text += " period=" + num(r.int64());
    return text + " count=" + num(r.int32());
}

std::string runtimeSuspension(EventFieldReader& r) {
    std::string text = "start=" + num(r.int64());
    text += " end=" + num(r.int64());
    return text + " reason=" + num(r.int8());
}

std::string bufferStatistics(EventFieldReader& r) {
    std::string text = "count=" + num(r.int64());
    text += " sum=" + num(r.int64());
    text += " min=" + num(r.int64());
    return text + " max=" + num(r.int64());
}

std::string transformationStatistics(EventFieldReader& r) {
    // Both halves have the same shape: a count, then sum, minimum and maximum only if the count is
    // above 0. Counts of 2 and 0 read as "transformations=2(30,10,20) calls=0".
    const int32_t transformations = r.int32();
    std::string text = "transformations=" + num(transformations);
    if (transformations > 0) {
        text += statistics(r);
    }
    const int32_t calls = r.int32();
    text += " calls=" + num(calls);
    if (calls > 0) {
        text += statistics(r);
    }
    return text;
}

std::string connectionPool(EventFieldReader& r) {
    const int32_t reserved = r.int32();
    // A reserved field shows up in the text only when it is not 0, so expected lines can leave it
    // out and an unexpected value still breaks the comparison.
    std::string text = reserved != 0 ? "reserved=" + num(reserved) + " " : "";
    text += "pool=" + num(r.int32());
    text += " value=" + num(r.int32());
    text += " texts=" + list(6, [&] { return describeText(r.text()); });
    text += " value2=" + num(r.int32());
    return text + " text=" + describeText(r.text());
}

std::string threadInfo(EventFieldReader& r) {
    std::string text = "thread=" + num(r.int32());
    text += " name=" + describeText(r.text());
    return text + " group=" + describeText(r.text());
}

std::string agentError(EventFieldReader& r) {
    std::string text = "values=" + num(r.int32());
    text += "," + num(r.int32());
    return text + " message=" + describeText(r.text());
}

// The list lengths 4, 5, 2 and 7 belong to the layout and are not in the record, so they must
// change together with it.
std::string webserverMetrics(EventFieldReader& r) {
    std::string text = "longs=" + list(4, [&] { return num(r.int64()); });
    text += " ints=" + list(5, [&] { return num(r.int32()); });
    text += " longs2=" + list(2, [&] { return num(r.int64()); });
    return text + " ints2=" + list(7, [&] { return num(r.int32()); });
}

// times and results are the lengths of the two lists at the end. Too small a value for times makes
// the results start in the middle of the times, so both must match what the record was written
// with.
std::string statementAggregate(EventFieldReader& r, int times, int results) {
    std::string text = "a=" + num(r.int32());
    text += " b=" + num(r.int32());
    const int32_t reserved = r.int32();
    text += reserved != 0 ? " reserved=" + num(reserved) : "";
    text += " statement=" + describeText(r.text());
    text += " c=" + num(r.int32());
    // The reader hands out bytes unsigned; the cast makes 0xFF print as -1 instead of 255.
    text += " d=" + num(static_cast<int8_t>(r.int8()));
    const uint8_t reservedByte = r.int8();
    text += reservedByte != 0 ? " reservedByte=" + num(reservedByte) : "";
    text += " times=" + list(times, [&] {
                // The number of values depends on n but does not grow with it: none for 0 or less,
                // one int64 for 1, three from 2 up. So n = 1 gives "1:50" and n = 3 gives
                // "3:90/20/40".
                const int32_t n = r.int32();
                std::string item = num(n);
                if (n == 1) {
                    item += ":" + num(r.int64());
                } else if (n >= 2) {
                    item += ":" + num(r.int64());
                    item += "/" + num(r.int64());
                    item += "/" + num(r.int64());
                }
                return item;
            });
    return text + " results=" + list(results, [&] {
               // Unlike the times, 1 is no special case here: any n above 0 is followed by an
               // int64 and two int32, as in "2:700/5/9".
               const int32_t n = r.int32();
               std::string item = num(n);
               if (n > 0) {
                   item += ":" + num(r.int64());
                   item += "/" + num(r.int32());
                   item += "/" + num(r.int32());
               }
               return item;
           });
}

std::string compilationTime(EventFieldReader& r) {
    std::string text = "value=" + num(r.int32());
    text += " times=" + list(3, [&] { return num(r.int64()); });
    return text + " text=" + describeText(r.text());
}

std::string registerSubAgent(EventFieldReader& r) {
    const int32_t n = r.int32();
    // Each pair takes more than one byte, so a count above the bytes left cannot be true and is
    // reported as such before the loop starts. This is only a coarse bound: a count that passes
    // may still run short while the pairs are read.
    if (n < 0 || static_cast<size_t>(n) > r.remaining()) {
        throw WireError("register sub-agent: pair count " + num(n));
    }
    return "pairs=" + list(n, [&] {
               // The key needs its own statement; with both reads in one expression, key and value
               // could be swapped.
               const std::string key = describeText(r.text());
               return key + "=" + describeText(r.text());
           });
}

std::string runtimeSuspensionStatistics(EventFieldReader& r) {
    std::string text = "time=" + num(r.int64());
    text += " suspensions=" + num(r.int32());
    text += " suspensionTime=" + num(r.int64());
    text += " oom=" + num(r.int32());
    text += " heap=" + num(r.int32());
    return text + " threads=" + num(r.int32());
}

std::string subAgentStatistics(EventFieldReader& r) {
    // The only record here read with the variable-length forms, from the counter count to the last
    // maximum; a fixed-width read among them would misplace the rest.
    const int32_t n = r.varInt32();
    if (n < 0 || static_cast<size_t>(n) > r.remaining()) {
        throw WireError("statistics: counter count " + num(n));
    }
    return "counters=" + list(n, [&] {
               const int32_t id = r.varInt32();
               const int64_t count = r.varInt64();
               std::string item = num(id) + ":" + num(count);
               // A counter with count 0 ends after its count, so the list may read
               // "[5:0,6:2(30,10,20)]".
               if (count > 0) {
                   const int64_t sum = r.varInt64();
                   const int64_t minimum = r.varInt64();
                   const int64_t maximum = r.varInt64();
                   item += "(" + num(sum) + "," + num(minimum) + "," + num(maximum) + ")";
               }
               return item;
           });
}

std::string metrics(EventFieldReader& r) {
    std::string text = "kind=" + num(static_cast<int8_t>(r.int8()));
    const int32_t n = r.int32();
    if (n < 0 || static_cast<size_t>(n) > r.remaining()) {
        throw WireError("metrics: entry count " + num(n));
    }
    return text + " entries=" + list(n, [&] {
               // The id is read on its own first because it precedes the value in the record.
               const int32_t id = r.int32();
               return num(id) + ":" + num(r.int64());
           });
}

}  // namespace

std::string describeText(const WireText& text) {
    // The bytes go out as they came, neither converted from their ccsid nor escaped. An empty text
    // stays distinct from a null one: 1209:'' against 1209:null.
    return num(text.ccsid) + (text.isNull ? ":null" : ":'" + text.bytes + "'");
}

// The two statement lengths matter for type 82 alone; left at 0, its lists come out as "[]" and
// read nothing.
std::string describeEventFields(const EventRecord& record, int statementTimes, int statementResults) {
    EventFieldReader reader(record);
    std::string text;
    switch (record.type) {
        case 29:
            text = ping(reader);
            break;
        case 51:
            text = deadManSwitch(reader);
            break;
        case 55:
            text = runtimeSuspension(reader);
            break;
        case 61:
            text = bufferStatistics(reader);
            break;
        case 62:
            text = transformationStatistics(reader);
            break;
        case 68:
            text = connectionPool(reader);
            break;
        case 69:
            text = threadInfo(reader);
            break;
        case 71:
            text = runtimeSuspensionStatistics(reader);
            break;
        case 76:
            text = agentError(reader);
            break;
        case 79:
            text = subAgentStatistics(reader);
            break;
        case 80:
            text = webserverMetrics(reader);
            break;
        case 82:
            text = statementAggregate(reader, statementTimes, statementResults);
            break;
        case 83:
            text = compilationTime(reader);
            break;
        case 84:
            text = "text=" + describeText(reader.text());
            break;
        case 87:
            text = registerSubAgent(reader);
            break;
        case 94:
            text = metrics(reader);
            break;
        default:
            throw WireError("no reader for event type " + num(record.type));
    }
    // Fields that all read well can still come from a longer record; without this check such a
    // record would pass as a match.
    if (!reader.atEnd()) {
        throw WireError("event type " + num(record.type) + ": " + num(reader.remaining()) +
                        " bytes left over");
    }
    return text;
}

}  // namespace testsupport
