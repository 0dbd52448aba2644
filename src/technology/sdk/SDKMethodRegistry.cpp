/*
 * Gives each distinct method a stable number by turning its values into one binary key and looking
 * that up in a hash map. A caller tries find first and calls add only on 0. Records sit in a
 * vector at id - 1 and the map leads from key to id, so both must grow together. Each record is
 * allocated on its own with the texts it refers to, so growth of the vector moves neither.
 */
#include "technology/sdk/SDKMethodRegistry.h"

#include <cstring>

namespace technology {
namespace sdk {

// A record and the copies of its texts.
struct SDKMethodRegistry::Entry {
    std::string methodName;
    std::string sourceFile;
    std::string apiName;
    SDKMethodInfo info;
};

namespace {

// Four bytes, highest first: 258 is appended as 00 00 01 02. The fixed width lets a number need no
// separator.
void appendInt(std::string& key, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) {
        key.push_back(static_cast<char>((bits >> shift) & 0xff));
    }
}

// Length, CCSID and bytes of one text: every text starts with its length, so no two keys run into each
// other.
void appendText(std::string& key, const util::TextRef& text) {
    // A null text or a length of 0 or less is keyed as length 0, in line with copyOf, which stores
    // such a text as empty.
    const int32_t length = text.getBytes() != nullptr && text.getLength() > 0 ? text.getLength() : 0;
    appendInt(key, length);
    appendInt(key, text.getCcsid());
    key.append(text.getBytes() != nullptr ? text.getBytes() : "", static_cast<size_t>(length));
}

std::string copyOf(const util::TextRef& text) {
    if (text.getBytes() == nullptr || text.getLength() <= 0) {
        return std::string();
    }
    return std::string(text.getBytes(), static_cast<size_t>(text.getLength()));
}

}  // namespace

SDKMethodRegistry::SDKMethodRegistry() {
    m_entries.reserve(16);
}

SDKMethodRegistry::~SDKMethodRegistry() = default;

void SDKMethodRegistry::makeKey(const Request& request, std::string& key) {
    key.clear();
    appendText(key, request.methodName);
    appendText(key, request.sourceFile);
    appendInt(key, request.lineNumber);
    appendText(key, request.apiName);
}

int32_t SDKMethodRegistry::find(const Request& request, SDKMethodInfo** record) const {
    // Writes the shared lookup buffer although the method is const, so even two lookups at once
    // need the owner's lock.
    makeKey(request, m_lookupKey);
    const auto found = m_ids.find(m_lookupKey);
    if (found == m_ids.end()) {
        return 0;
    }
    if (record != nullptr) {
        *record = &m_entries[static_cast<size_t>(found->second - 1)]->info;
    }
    return found->second;
}

// The method must be unknown: emplace would keep the old id of a known key while the vector still
// gained a record.
int32_t SDKMethodRegistry::add(const Request& request, SDKMethodInfo** record) {
    // A local key instead of the lookup buffer, because its storage is moved into the map below.
    std::string key;
    makeKey(request, key);
    std::unique_ptr<Entry> entry(new Entry());
    entry->methodName = copyOf(request.methodName);
    entry->sourceFile = copyOf(request.sourceFile);
    entry->apiName = copyOf(request.apiName);
    SDKMethodInfo& info = entry->info;
    // The reference points into the entry's own string, not the caller's text, so that string must
    // not change from here on.
    info.m_methodName =
        util::TextRef(entry->methodName.data(), static_cast<int32_t>(entry->methodName.size()),
                      request.methodName.getCcsid());
    info.m_sourceFile =
        util::TextRef(entry->sourceFile.data(), static_cast<int32_t>(entry->sourceFile.size()),
                      request.sourceFile.getCcsid());
    info.m_lineNumber = request.lineNumber;
    info.m_apiName = util::TextRef(entry->apiName.data(), static_cast<int32_t>(entry->apiName.size()),
                                   request.apiName.getCcsid());
    info.m_argumentsRegistered = request.artificial;
    info.m_returnTypeRegistered = request.artificial;
    // Taken before the push: with 2 entries the new id is 3, stored at index 2.
    const int32_t id = static_cast<int32_t>(m_entries.size()) + 1;
    m_entries.push_back(std::move(entry));
    try {
        m_ids.emplace(std::move(key), id);
    } catch (...) {
        // Without this a failed insert would leave a record that no lookup finds and shift the
        // next id.
        m_entries.pop_back();
        throw;
    }
    if (record != nullptr) {
        *record = &m_entries.back()->info;
    }
    return id;
}

SDKMethodInfo* SDKMethodRegistry::get(int32_t methodId) const {
    if (methodId < 1 || methodId > size()) {
        return nullptr;
    }
    return &m_entries[static_cast<size_t>(methodId - 1)]->info;
}

void SDKMethodRegistry::copyAll(std::vector<SDKMethodInfo>& out) const {
    // Appends to what out holds, so index + 1 equals the id only when out came in empty.
    out.reserve(out.size() + m_entries.size());
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        out.push_back(entry->info);
    }
}

}  // namespace sdk
}  // namespace technology
