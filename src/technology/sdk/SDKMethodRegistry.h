#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "technology/sdk/SDKMethodInfo.h"

namespace technology {
namespace sdk {

// The methods a kit application named, numbered 1, 2, 3 in the order of their first request. A method is
// the ten values of its key: method name, source file name and API name, each with its length and CCSID,
// and the line number. The key is compared field by field (the texts by their bytes), never as raw memory.
// The registry keeps its own copy of every text; the records' text references point into these copies and
// stay valid as long as the registry.
//
// Threads: no lock of its own; the owning agent calls it under its transformation lock. After a fork the
// registry moves unchanged to the child's new agent, so ids never change while the process lives.
class SDKMethodRegistry {
public:
    // The longest text kept (bytes); longer texts are cut.
    static constexpr int32_t kMaxTextLength = 0x7FFF;

    // The values of one request, texts not owned. A null text counts as empty.
    struct Request {
        util::TextRef methodName;
        util::TextRef sourceFile;
        int32_t lineNumber = 0;
        util::TextRef apiName;
        bool artificial = false;
    };

    SDKMethodRegistry();
    ~SDKMethodRegistry();
    SDKMethodRegistry(const SDKMethodRegistry&) = delete;
    SDKMethodRegistry& operator=(const SDKMethodRegistry&) = delete;

    // The id of a known method (its record in record), or 0 when the method is not known yet.
    int32_t find(const Request& request, SDKMethodInfo** record = nullptr) const;
    // Adds the method (not yet known) with the next id and returns that id; record receives the new record.
    // An artificial method is marked as having its argument and return types registered.
    int32_t add(const Request& request, SDKMethodInfo** record = nullptr);
    // The record of an id, or null outside 1..size().
    SDKMethodInfo* get(int32_t methodId) const;
    int32_t size() const { return static_cast<int32_t>(m_entries.size()); }
    // Copies of every record in id order.
    void copyAll(std::vector<SDKMethodInfo>& out) const;

private:
    struct Entry;
    // The key of a request into key (its storage reused).
    static void makeKey(const Request& request, std::string& key);

    std::vector<std::unique_ptr<Entry>> m_entries;
    std::unordered_map<std::string, int32_t> m_ids;
    // The key of the last lookup: its storage stays, so a lookup of a known method allocates nothing.
    mutable std::string m_lookupKey;
};

}  // namespace sdk
}  // namespace technology
