/*
 * Builds a class record from plain strings by passing each name through the agent's string cache
 * and filling the key with one repeated byte, then hands the key and the interface array over to
 * the new record.
 */
#include "support/ClassRecords.h"

#include <cstring>
#include <memory>

#include "util/StringCache.h"

namespace testsupport {

technology::shared::ClassInfo* makeClassRecord(agent::BaseAgent& agent, const char* name, int32_t loader,
                                               const char* superName,
                                               const std::vector<const char*>& interfaces, uint8_t keyByte,
                                               uint16_t flags) {
    util::StringCache& cache = *agent.getStringCache();
    std::unique_ptr<uint8_t[]> key(new uint8_t[technology::shared::ClassInfo::kClassKeySize]);
    std::memset(key.get(), keyByte, technology::shared::ClassInfo::kClassKeySize);
    std::unique_ptr<const char*[]> names;
    // With no interfaces the array pointer stays null instead of pointing to an empty list.
    if (!interfaces.empty()) {
        names.reset(new const char*[interfaces.size() + 1]);
        for (size_t i = 0; i < interfaces.size(); ++i) {
            names[i] = cache.internCString(interfaces[i]);
        }
        // The array carries no length, so a null entry marks its end; hence the extra slot.
        names[interfaces.size()] = nullptr;
    }
    return new technology::shared::ClassInfo(cache.internCString(name), std::move(key), loader,
                                             superName != nullptr ? cache.internCString(superName) : nullptr,
                                             std::move(names), flags);
}

}  // namespace testsupport
