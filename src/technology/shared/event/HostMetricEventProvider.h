#pragma once

#include <cstdint>

#include "agent/communication/event/EventProvider.h"
#include "metrics/HostMetrics.h"
#include "util/ArrayList.h"
#include "util/Runnable.h"

namespace technology {
namespace shared {
namespace event {

// The host metric event (48): one record per "nativeTimer" tick with every metric group of the agent's host
// metrics model. prepare runs a collection pass and copies the groups; write sends each group's values, or
// its marker (-1 of the group's width, int16 -1 for a list) followed by the group's error text. Every text
// goes through the model's own text cache.
//
// Fields: int64 time stamp; CPU load (float32); CPU usage (four float32: system, user, idle, wait); memory
// and swap (three int64 each: total, avail, used); page faults (int64); interfaces (int16 count, then per
// entry name, speed, rx, tx); file systems (int16 count, then per entry mount point, type, total, avail, used
// and either the five I/O figures or -1 and the text of the I/O slot); physical disks (int16 count, then five
// int64 per disk). A value slot of an entry that failed is int64 -1 and its text.
//
// Threads: run, prepare and write run on the "nativeTimer" thread only; the copies are the provider's own.
class HostMetricEventProvider : public agent::communication::event::EventProvider, public util::Runnable {
public:
    static constexpr int32_t kType = 48;

    // hostMetrics (not owned, may be null: no events) is the agent's model.
    HostMetricEventProvider(agent::BaseAgent* agent, util::HostMetrics* hostMetrics);

    // ---- EventProvider
    bool write(agent::communication::EventSender& sender, agent::communication::EventBuffer* head,
               int32_t subAgentId, const agent::communication::event::EventArguments& arguments) override;
    int32_t getEventType() const override { return kType; }
    // One collection pass and the copies of every group; false without a model.
    bool prepare(agent::communication::EventSender& sender, int32_t subAgentId,
                 const agent::communication::event::EventArguments& arguments) override;

    // ---- Runnable: one event, when the agent has a controller and debugDisableHostMetricsNative is off.
    int32_t run(apr_thread_t* thread, agent::communication::EventSender* sender) override;

private:
    void writeGroupError(agent::communication::EventBuffer* head, int32_t group);
    void writeSlotLong(agent::communication::EventBuffer* head, const util::ErrorProvider& record,
                       int32_t slot, int64_t value);
    void writeText(agent::communication::EventBuffer* head, const char* text);
    // Device number (zero-extended), write bytes, read bytes, writes, reads.
    static void writePhysicalDiskCounters(agent::communication::EventBuffer* head,
                                          const util::HostMetrics::PhysicalDisk& disk);

    util::HostMetrics* m_hostMetrics;
    int64_t m_timestamp;
    // The model's error text of each group after its read operation (null: valid values); they point into
    // the model and are used only by the write that follows the prepare that took them.
    const char* m_groupErrors[util::HostMetrics::kGroupCount];
    float m_cpuLoad;
    float m_cpuUsage[util::HostMetrics::kCpuUsageCount];
    int64_t m_memory[util::HostMetrics::kMemoryValueCount];
    int64_t m_swap[util::HostMetrics::kMemoryValueCount];
    int64_t m_pageFaults;
    util::ArrayList<util::HostMetrics::NetworkInterface> m_networkInterfaces;
    util::ArrayList<util::HostMetrics::Disk> m_disks;
    util::ArrayList<util::HostMetrics::PhysicalDisk> m_physicalDisks;
};

}  // namespace event
}  // namespace shared
}  // namespace technology
