#pragma once

// The development kit as a native application uses it: the built agent core loaded with dlopen, a table
// from getZIZ against the fake Collector, and the Collector's own reading of the kit's events (written from
// the record layouts, sharing no code with the agent's encoder).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/AgentCollector.h"
#include "support/ControlPeer.h"
#include "support/EventStream.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/LoadBalancingPeer.h"
#include "support/TestHelpers.h"
#include "technology/sdk/ZIZ.h"

namespace kittest {

constexpr int32_t kInitialSetupCompleted = 51;
constexpr int32_t kRequestRegisterTransformation = 24;
constexpr int32_t kRequestRegisterArguments = 29;
constexpr int32_t kRequestRegisterReturnType = 30;

// The core's three kit exports.
class Core {
public:
    Core() {
        m_handle = dlopen(QV_AGENT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) {
            return;
        }
        get = reinterpret_cast<void* (*)(int, int, char**)>(dlsym(m_handle, "getZIZ"));
        reinitialize = reinterpret_cast<void* (*)(void*)>(dlsym(m_handle, "reinitializeZIZ"));
        release = reinterpret_cast<void (*)(void*)>(dlsym(m_handle, "releaseZIZ"));
        setWaitConsumed = reinterpret_cast<void (*)(int64_t)>(dlsym(m_handle, "setWaitConsumed"));
    }
    // The core stays loaded: its fork handlers are registered with the C library for the process's life.
    ~Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    bool isComplete() const {
        return m_handle != nullptr && get != nullptr && reinitialize != nullptr && release != nullptr;
    }

    void* (*get)(int, int, char**) = nullptr;
    void* (*reinitialize)(void*) = nullptr;
    void (*release)(void*) = nullptr;
    void (*setWaitConsumed)(int64_t) = nullptr;

private:
    void* m_handle = nullptr;
};

// The kit arguments of one agent against the collector, with storage and log in dir: an agent's arguments
// with a short connect time-out and the kit's connect wait.
class Arguments : public testsupport::AgentArguments {
public:
    Arguments(const testsupport::FakeCollector& collector, const testsupport::TempDir& dir,
              const std::vector<std::string>& extra = {})
        : AgentArguments(collector.port(), dir, kitItems(extra)) {}

private:
    static std::vector<std::string> kitItems(const std::vector<std::string>& extra) {
        std::vector<std::string> items = {"ctimeout=1", "wait=5"};
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    }
};

// A fake Collector that hands out itself as the Collector list and completes the initial setup of every
// control channel (each agent of a test, also a forked child's, has its own).
class Collector {
public:
    Collector() {
        m_collector.setBehaviour(
            testsupport::kLoadBalancingChannelType,
            std::make_shared<testsupport::LoadBalancingBehaviour>(
                std::vector<testsupport::LoadBalancingAnswer>{testsupport::LoadBalancingAnswer::list(
                    {"127.0.0.1:" + std::to_string(m_collector.port())})}));
        m_collector.setBehaviour(
            testsupport::kControlChannelType,
            std::make_shared<testsupport::ServeBehaviour>([](testsupport::CollectorChannel& channel) {
                channel.writeRaw(testsupport::controlFrame(kInitialSetupCompleted, 0));
                channel.readRaw(4);
                channel.readUntilClosed();
            }));
    }
    testsupport::FakeCollector& collector() { return m_collector; }
    testsupport::InstrumentationBehaviour& instrumentation() {
        return testsupport::instrumentationOf(m_collector);
    }

    // The records of the nth event channel so far.
    std::vector<testsupport::EventRecord> events(size_t nth = 0) const {
        auto channel = m_collector.waitForChannelOfType(102, nth, 0);
        if (!channel) {
            return {};
        }
        size_t consumed = 0;
        return testsupport::decodeEventStream(channel->receivedAfterHandshake(), false, &consumed);
    }
    // The records of one type of the nth event channel.
    std::vector<testsupport::EventRecord> events(uint8_t type, size_t nth) const {
        std::vector<testsupport::EventRecord> out;
        for (const testsupport::EventRecord& record : events(nth)) {
            if (record.type == type) {
                out.push_back(record);
            }
        }
        return out;
    }
    bool waitForEvents(uint8_t type, size_t n, size_t nth = 0, int timeoutMs = 30000) const {
        return m_collector.waitFor([&] { return events(type, nth).size() >= n; }, timeoutMs);
    }

private:
    testsupport::FakeCollector m_collector;
};

// One table against one collector, released at the end.
class Kit {
public:
    explicit Kit(int version = QV_ZIZ_VERSION_60300, const std::vector<std::string>& extra = {})
        : m_arguments(m_peer.collector(), m_dir, extra) {
        if (!m_core.isComplete()) {
            return;
        }
        m_core.setWaitConsumed(0);
        m_table = m_core.get(version, m_arguments.count(), m_arguments.vector());
    }
    ~Kit() {
        if (m_table != nullptr) {
            m_core.release(m_table);
        }
    }
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;

    QvZIZTable4* table4() { return static_cast<QvZIZTable4*>(m_table); }
    QvZIZTable3* table3() { return static_cast<QvZIZTable3*>(m_table); }
    void* table() { return m_table; }
    QvZIZHandle handle() { return table3()->agent; }
    void release() {
        m_core.release(m_table);
        m_table = nullptr;
    }
    Core& core() { return m_core; }
    Collector& peer() { return m_peer; }

private:
    Core m_core;
    Collector m_peer;
    testsupport::TempDir m_dir;
    Arguments m_arguments;
    void* m_table = nullptr;
};

// ---- the Collector's reading of the kit's records

// One captured value as "kind:value" (texts as kind:ccsid:'bytes').
inline std::string readCapturedValue(testsupport::EventFieldReader& reader) {
    const int kind = reader.int8();
    std::string value;
    switch (kind) {
        case 0:
            return "0";
        case 1:
        case 2:
        case 19:
            value = std::to_string(static_cast<int8_t>(reader.int8()));
            break;
        case 3:
        case 8:
            value = std::to_string(reader.int16());
            break;
        case 4:
            value = std::to_string(reader.float64());
            break;
        case 5:
            value = std::to_string(reader.float32());
            break;
        case 6:
            value = std::to_string(reader.int32());
            break;
        case 7:
            value = std::to_string(reader.int64());
            break;
        case 17: {
            const testsupport::WireText text = reader.text();
            value = std::to_string(text.ccsid) + ":" +
                    (text.isNull ? std::string("null") : "'" + text.bytes + "'");
            break;
        }
        default:
            value = "?";
            break;
    }
    return std::to_string(kind) + ":" + value;
}

struct MethodEntry {
    int64_t methodId = 0;
    int32_t serialNo = 0;
    uint32_t mask = 0;
    std::vector<std::string> values;
    int32_t tagId = 0;
    int32_t hop = 0;
};

inline MethodEntry readMethodEntry(const testsupport::EventRecord& record) {
    testsupport::EventFieldReader reader(record);
    MethodEntry entry;
    entry.methodId = reader.int64();
    entry.serialNo = reader.int32();
    reader.int64();
    reader.int64();
    entry.mask = reader.varUInt32();
    for (uint32_t bits = entry.mask; bits != 0; bits &= bits - 1) {
        entry.values.push_back(readCapturedValue(reader));
    }
    entry.tagId = reader.int32();
    entry.hop = reader.int32();
    return entry;
}

struct MethodExit {
    int32_t serialNo = 0;
    std::string value;
    int32_t hop = 0;
    int32_t attachmentMask = 0;
    std::string attachments;
};

inline MethodExit readMethodExit(const testsupport::EventRecord& record) {
    testsupport::EventFieldReader reader(record);
    MethodExit exit;
    exit.serialNo = reader.int32();
    reader.int64();
    reader.int64();
    exit.value = readCapturedValue(reader);
    exit.hop = reader.int32();
    exit.attachmentMask = reader.int32();
    exit.attachments = reader.raw(reader.remaining());
    return exit;
}

// The tag id of a StartRootPath (38), StartPath (39), StartLinkedRootPath (42), EndPath (40) or link (36, 37,
// 72) record: each starts with it, except the root start (a flags byte first).
inline int32_t recordTagId(const testsupport::EventRecord& record) {
    testsupport::EventFieldReader reader(record);
    if (record.type == 38) {
        reader.int8();
    }
    return reader.int32();
}

struct StartPath {
    int32_t tagId = 0;
    int32_t previousAgentId = 0;
    int32_t previousTagId = 0;
    int32_t rootAgentId = 0;
    int32_t rootTagId = 0;
    std::string customTag;
};

inline StartPath readStartPath(const testsupport::EventRecord& record) {
    testsupport::EventFieldReader reader(record);
    StartPath start;
    start.tagId = reader.int32();
    start.previousAgentId = reader.int32();
    start.previousTagId = reader.int32();
    reader.int32();
    start.rootAgentId = reader.int32();
    start.rootTagId = reader.int32();
    reader.int8();
    reader.int32();
    reader.text();
    reader.int64();
    const int32_t length = reader.int32();
    start.customTag = reader.raw(static_cast<size_t>(length > 0 ? length : 0));
    return start;
}

}  // namespace kittest
