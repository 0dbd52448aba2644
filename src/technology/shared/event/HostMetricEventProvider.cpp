/*
 * Sends one snapshot of the host's metrics as a single event, with error texts in place of what
 * could not be read. When the event is due, run offers it to the sender; prepare collects from the
 * metrics model and keeps the values and each group's error in members, and write puts them out in
 * a fixed order. A failed group goes out as a single -1 of the type its normal form starts with,
 * followed by the error text, so the first field tells the reader which form follows. write
 * depends on a prepare before it.
 */
#include "technology/shared/event/HostMetricEventProvider.h"

#include "agent/communication/EventBuffer.h"
#include "agent/communication/EventSender.h"
#include "technology/shared/event/MetricEventSupport.h"
#include "util/SimpleStringCacheWriter.h"

namespace technology {
namespace shared {
namespace event {

namespace {

using util::HostMetrics;

// The int16 count of a list: never above what the count can carry, so that it never reads as the marker.
int16_t listCount(int size) {
    // A longer list is cut to kMaxListEntries. The loops in write run to this count and not to the
    // list's size, so the count sent matches the entries that follow.
    return static_cast<int16_t>(size < HostMetrics::kMaxListEntries ? size : HostMetrics::kMaxListEntries);
}

}  // namespace

// hostMetrics may be null: prepare and write then return false and nothing is collected. The
// initial values only fill the members until the first prepare.
HostMetricEventProvider::HostMetricEventProvider(agent::BaseAgent* agent, util::HostMetrics* hostMetrics)
    : EventProvider(agent),
      m_hostMetrics(hostMetrics),
      m_timestamp(-1),
      m_groupErrors{},
      m_cpuLoad(0),
      m_cpuUsage{0, 0, 0, 0},
      m_memory{0, 0, 0},
      m_swap{0, 0, 0},
      m_pageFaults(0),
      m_networkInterfaces(0),
      m_disks(0),
      m_physicalDisks(0) {}

int32_t HostMetricEventProvider::run(apr_thread_t*, agent::communication::EventSender* sender) {
    if (isMetricEventDue(sender, &agent::DebugFlags::debugDisableHostMetricsNative)) {
        sender->addEvent(*this, -1, agent::communication::event::EventArguments::none());
    }
    return 0;
}

bool HostMetricEventProvider::prepare(agent::communication::EventSender&, int32_t,
                                      const agent::communication::event::EventArguments&) {
    if (m_hostMetrics == nullptr) {
        return false;
    }
    HostMetrics& model = *m_hostMetrics;
    // Called once, ahead of the time stamp and all reads, so that one event describes one
    // collection.
    model.collect();
    m_timestamp = model.getTimestamp();
    // Each read operation may turn values into its group's error: the error is taken after the call.
    model.getCpuLoad(m_cpuLoad);
    // Only the pointer to the error is kept, not a copy of its text, so the text must still be
    // valid when write uses it.
    m_groupErrors[HostMetrics::kGroupCpuLoad] = model.getError(HostMetrics::kGroupCpuLoad);
    model.getCpuUsage(m_cpuUsage, HostMetrics::kCpuUsageCount);
    m_groupErrors[HostMetrics::kGroupCpu] = model.getError(HostMetrics::kGroupCpu);
    model.getMemory(m_memory, HostMetrics::kMemoryValueCount);
    m_groupErrors[HostMetrics::kGroupMemory] = model.getError(HostMetrics::kGroupMemory);
    model.getSwap(m_swap, HostMetrics::kMemoryValueCount);
    m_groupErrors[HostMetrics::kGroupSwap] = model.getError(HostMetrics::kGroupSwap);
    model.getPageFaults(m_pageFaults);
    m_groupErrors[HostMetrics::kGroupPageFaults] = model.getError(HostMetrics::kGroupPageFaults);
    model.getNetworkInterfaces(m_networkInterfaces);
    m_groupErrors[HostMetrics::kGroupNetwork] = model.getError(HostMetrics::kGroupNetwork);
    model.getDisks(m_disks);
    m_groupErrors[HostMetrics::kGroupDisks] = model.getError(HostMetrics::kGroupDisks);
    model.getPhysicalDisks(m_physicalDisks);
    m_groupErrors[HostMetrics::kGroupPhysicalDisks] = model.getError(HostMetrics::kGroupPhysicalDisks);
    // The event is worth sending even when every group failed, because the error texts are then
    // its content.
    return true;
}

// Called only on paths that lie behind write's null check, so m_hostMetrics is not checked again.
void HostMetricEventProvider::writeText(agent::communication::EventBuffer* head, const char* text) {
    m_hostMetrics->getEventTextCache().putString(head, text);
}

void HostMetricEventProvider::writeGroupError(agent::communication::EventBuffer* head, int32_t group) {
    writeText(head, m_groupErrors[group]);
}

void HostMetricEventProvider::writeSlotLong(agent::communication::EventBuffer* head,
                                            const util::ErrorProvider& record, int32_t slot, int64_t value) {
    // An error replaces just this one value. An interface whose speed cannot be read but which has
    // received 500 and sent 200 goes out as its name, -1, the error text, 500, 200.
    const char* error = record.getError(slot);
    if (error != nullptr) {
        head->putLong(-1);
        writeText(head, error);
    } else {
        head->putLong(value);
    }
}

bool HostMetricEventProvider::write(agent::communication::EventSender&,
                                    agent::communication::EventBuffer* head, int32_t,
                                    const agent::communication::event::EventArguments&) {
    if (m_hostMetrics == nullptr) {
        return false;
    }
    head->putLong(m_timestamp);

    if (m_groupErrors[HostMetrics::kGroupCpuLoad] != nullptr) {
        head->putFloat(-1.0f);
        writeGroupError(head, HostMetrics::kGroupCpuLoad);
    } else {
        head->putFloat(m_cpuLoad);
    }
    if (m_groupErrors[HostMetrics::kGroupCpu] != nullptr) {
        // One -1 stands for the whole group: the reader must expect a single float and a text
        // here, not one -1 for each usage value.
        head->putFloat(-1.0f);
        writeGroupError(head, HostMetrics::kGroupCpu);
    } else {
        for (float usage : m_cpuUsage) {
            head->putFloat(usage);
        }
    }
    // Memory and swap share one layout of three int64 values, so one loop writes both. The two
    // arrays must keep the same order, since the index pairs a group's error with its values.
    const int32_t longGroups[] = {HostMetrics::kGroupMemory, HostMetrics::kGroupSwap};
    const int64_t* longValues[] = {m_memory, m_swap};
    for (int32_t i = 0; i < 2; ++i) {
        if (m_groupErrors[longGroups[i]] != nullptr) {
            head->putLong(-1);
            writeGroupError(head, longGroups[i]);
        } else {
            // All three values go out together, while the error form above has only one int64
            // before its text.
            head->putLong3(longValues[i][0], longValues[i][1], longValues[i][2]);
        }
    }
    if (m_groupErrors[HostMetrics::kGroupPageFaults] != nullptr) {
        head->putLong(-1);
        writeGroupError(head, HostMetrics::kGroupPageFaults);
    } else {
        head->putLong(m_pageFaults);
    }

    if (m_groupErrors[HostMetrics::kGroupNetwork] != nullptr) {
        // -1 in place of the count marks a list that could not be read; a count of 0 is a list
        // that was read and is empty.
        head->putShort(-1);
        writeGroupError(head, HostMetrics::kGroupNetwork);
    } else {
        const int16_t count = listCount(m_networkInterfaces.size());
        head->putShort(count);
        for (int i = 0; i < count; ++i) {
            const HostMetrics::NetworkInterface& nic = m_networkInterfaces[i];
            writeText(head, nic.m_name);
            // Each value has its own error slot, so one that cannot be read leaves the others of
            // the same interface intact.
            writeSlotLong(head, nic, HostMetrics::NetworkInterface::kSpeedSlot, nic.m_speed);
            writeSlotLong(head, nic, HostMetrics::NetworkInterface::kRxSlot, nic.m_rx);
            writeSlotLong(head, nic, HostMetrics::NetworkInterface::kTxSlot, nic.m_tx);
        }
    }

    if (m_groupErrors[HostMetrics::kGroupDisks] != nullptr) {
        head->putShort(-1);
        writeGroupError(head, HostMetrics::kGroupDisks);
    } else {
        const int16_t count = listCount(m_disks.size());
        head->putShort(count);
        for (int i = 0; i < count; ++i) {
            const HostMetrics::Disk& disk = m_disks[i];
            writeText(head, disk.m_mountPoint);
            writeText(head, disk.m_fsType);
            writeSlotLong(head, disk, HostMetrics::Disk::kTotalSlot, disk.m_total);
            writeSlotLong(head, disk, HostMetrics::Disk::kAvailSlot, disk.m_avail);
            writeSlotLong(head, disk, HostMetrics::Disk::kUsedSlot, disk.m_used);
            // One slot covers all I/O values of the disk. On an error, a single -1 and the text
            // replace the five int64 fields, while the sizes written before stay as they are.
            const char* ioError = disk.getError(HostMetrics::Disk::kIoSlot);
            if (ioError != nullptr) {
                head->putLong(-1);
                writeText(head, ioError);
            } else {
                // The first field written here is the zero-extended device number. It can never be
                // -1, so the reader can tell this form from the error form above.
                writePhysicalDiskCounters(head, disk);
            }
        }
    }

    if (m_groupErrors[HostMetrics::kGroupPhysicalDisks] != nullptr) {
        head->putShort(-1);
        writeGroupError(head, HostMetrics::kGroupPhysicalDisks);
    } else {
        const int16_t count = listCount(m_physicalDisks.size());
        head->putShort(count);
        for (int i = 0; i < count; ++i) {
            // These entries have no name and no error slot, just the five fields that a mounted
            // disk's entry ends with when its I/O values could be read.
            writePhysicalDiskCounters(head, m_physicalDisks[i]);
        }
    }
    return true;
}

void HostMetricEventProvider::writePhysicalDiskCounters(agent::communication::EventBuffer* head,
                                                        const util::HostMetrics::PhysicalDisk& disk) {
    // The device number goes out zero-extended: a device without statistics (-1) reads 4294967295.
    head->putLong(static_cast<int64_t>(static_cast<uint32_t>(disk.m_index)));
    // Written comes before read, first for bytes and then for operations. The fields are plain
    // int64 values without labels, so the reader depends on this order.
    head->putLong(disk.m_writeBytes);
    head->putLong(disk.m_readBytes);
    head->putLong(disk.m_writes);
    head->putLong(disk.m_reads);
}

}  // namespace event
}  // namespace shared
}  // namespace technology
