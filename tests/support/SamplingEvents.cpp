/*
 * Turns sampling event records into structs and replays them as a receiver would. Each reader
 * checks the record's type, takes the fields in wire order and then requires the record to be used
 * up. SamplingReplay::play feeds method and thread announcements into lookup tables and hands
 * stack samples to apply, which rebuilds a stack from its previous state, so records must arrive
 * in stream order. Decoding faults leave play as a WireError, while faults of sequence are
 * gathered as text and the replay goes on. State carries over from one play call to the next.
 */
#include "support/SamplingEvents.h"

#include <algorithm>

namespace testsupport {

namespace {

void expectType(const EventRecord& record, uint8_t type) {
    if (record.type != type) {
        throw WireError("record of type " + std::to_string(record.type) + " where " + std::to_string(type) +
                        " was expected");
    }
}

void expectEnd(const EventFieldReader& reader) {
    if (!reader.atEnd()) {
        throw WireError(std::to_string(reader.remaining()) + " bytes left after the fields");
    }
}

std::string utf8(EventFieldReader& reader) {
    WireText text = reader.text();
    // Only the bytes are returned, so the encoding has to be checked here; 1209 is the CCSID of
    // UTF-8. Thread names skip this helper and keep their WireText, CCSID included.
    if (text.ccsid != 1209) {
        throw WireError("text with CCSID " + std::to_string(text.ccsid) + " where UTF-8 was expected");
    }
    return text.bytes;
}

}  // namespace

SamplingEvent readSamplingEvent(const EventRecord& record) {
    // With both accepted types ruled out, expectType is certain to throw, and its message names 65
    // alone.
    if (record.type != 65 && record.type != 70) {
        expectType(record, 65);
    }
    EventFieldReader reader(record);
    SamplingEvent event;
    event.ambient = record.type == 70;
    event.id = reader.int32();
    event.state = reader.int8();
    event.tick = reader.int64();
    event.unchangedFrames = reader.int16();
    const int16_t count = reader.int16();
    // A count of zero or less reads no frames.
    for (int16_t i = 0; i < count; ++i) {
        event.newFrames.push_back(reader.varInt32());
    }
    // Only type 70 has this field, after the frames; for type 65 it stays 0.
    if (event.ambient) {
        event.cpuTime = reader.varInt32();
    }
    expectEnd(reader);
    return event;
}

MethodIdEvent readMethodIdEvent(const EventRecord& record) {
    expectType(record, 66);
    EventFieldReader reader(record);
    MethodIdEvent event;
    event.index = reader.int32();
    event.modifiers = reader.int32();
    event.name = utf8(reader);
    event.signature = utf8(reader);
    event.classSignature = utf8(reader);
    expectEnd(reader);
    return event;
}

ThreadInfoEvent readThreadInfoEvent(const EventRecord& record) {
    expectType(record, 69);
    EventFieldReader reader(record);
    ThreadInfoEvent event;
    event.threadKey = reader.int32();
    event.name = reader.text();
    event.group = reader.text();
    expectEnd(reader);
    return event;
}

SamplingStatisticsEvent readSamplingStatisticsEvent(const EventRecord& record) {
    expectType(record, 67);
    EventFieldReader reader(record);
    SamplingStatisticsEvent event;
    event.cpuTime = reader.varInt64();
    // The number of groups is fixed by the array, not read from the record: five groups of four
    // values.
    for (CounterGroup& group : event.counters) {
        group.count = reader.varInt64();
        group.minimum = reader.varInt64();
        group.maximum = reader.varInt64();
        group.total = reader.varInt64();
    }
    expectEnd(reader);
    return event;
}

void SamplingReplay::play(const std::vector<EventRecord>& records) {
    for (const EventRecord& record : records) {
        switch (record.type) {
            case 66: {
                MethodIdEvent event = readMethodIdEvent(record);
                m_methodIds.push_back(event);
                // The reset event is kept in m_methodIds too. Only the index table is emptied: the
                // stacks stay, and apply checks their kept frames against the new table.
                if (event.index == -1) {
                    ++m_resets;
                    m_methods.clear();
                } else {
                    m_methods[event.index] = event.classSignature + "." + event.name;
                }
                break;
            }
            case 69: {
                ThreadInfoEvent event = readThreadInfoEvent(record);
                m_threadInfos.push_back(event);
                m_announcedThreads.insert(event.threadKey);
                break;
            }
            case 65:
            case 70:
                apply(readSamplingEvent(record));
                break;
            default:
                break;
        }
    }
}

void SamplingReplay::apply(const SamplingEvent& event) {
    m_events.push_back(event);
    // A stop notice is counted and listed among the events but touches no stack and needs no
    // ThreadInfo.
    if (event.ambient && event.id == -1) {
        ++m_ambientStopped;
        return;
    }
    auto& stacks = event.ambient ? m_threadStacks : m_transactionStacks;
    auto& order = event.ambient ? m_threadOrder : m_transactionOrder;
    const std::string what = (event.ambient ? "thread " : "transaction ") + std::to_string(event.id);
    if (event.ambient && m_announcedThreads.count(event.id) == 0) {
        m_errors.push_back(what + " sampled before its ThreadInfo");
    }
    // Must come before stacks[event.id], which creates the entry and would hide that this is the
    // id's first event.
    if (stacks.count(event.id) == 0) {
        order.push_back(event.id);
    }
    std::vector<int32_t>& stack = stacks[event.id];
    std::vector<std::string>& named = m_namedStacks[{event.ambient, event.id}];
    // With a last stack of 3 frames, 2 unchanged and one new frame drop the third and append the
    // new one. A claim of 4 is an error, and the stack restarts from the new frames alone. On an
    // id's first event the stack is empty, so only 0 fits.
    if (event.unchangedFrames < 0 || static_cast<size_t>(event.unchangedFrames) > stack.size()) {
        m_errors.push_back(what + ": " + std::to_string(event.unchangedFrames) + " unchanged frames of " +
                           std::to_string(stack.size()));
        stack.clear();
        named.clear();
    } else {
        stack.resize(static_cast<size_t>(event.unchangedFrames));
        named.resize(stack.size());
        // A kept frame must still mean the method it meant when it arrived (also after a reset of the
        // indices), whether the Collector resolves it now or did then.
        for (size_t i = 0; i < stack.size(); ++i) {
            auto method = m_methods.find(stack[i]);
            // If index 5 named A.f when it arrived and names B.g after a reset, keeping that frame
            // is an error. named[i] is not updated, so the error repeats with each event that
            // keeps the frame.
            if (method == m_methods.end() || method->second != named[i]) {
                m_errors.push_back(what + ": kept frame " + std::to_string(i) + " (index " +
                                   std::to_string(stack[i]) + ") no longer names " + named[i]);
            }
        }
    }
    for (int32_t index : event.newFrames) {
        auto method = m_methods.find(index);
        if (method == m_methods.end()) {
            m_errors.push_back(what + ": index " + std::to_string(index) + " used before its announcement");
            // The placeholder keeps named the same length as stack, which the check of kept frames
            // relies on.
            named.push_back("?");
        } else {
            named.push_back(method->second);
        }
        stack.push_back(index);
    }
}

std::vector<std::string> SamplingReplay::stack(bool ambient, int32_t id) const {
    // An id without events gives an empty stack and, through find, adds no entry.
    auto found = m_namedStacks.find({ambient, id});
    return found == m_namedStacks.end() ? std::vector<std::string>() : found->second;
}

}  // namespace testsupport
