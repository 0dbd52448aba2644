#include "technology/java/AgentClassOrder.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "agent/AgentClassCache.h"
#include "technology/java/ByteCodeParser.h"
#include "util/Bin.h"
#include "util/String.h"

namespace technology {
namespace java {

std::vector<int32_t> agentClassDefinitionOrder(const agent::AgentClassCache& cache) {
    const int32_t count = cache.getCount();
    std::unordered_map<std::string, int32_t> indexOf;
    for (int32_t i = 0; i < count; ++i) {
        indexOf.emplace(cache.getName(i).c_str(), i);
    }
    // The classes of the cache each class needs defined before it.
    std::vector<std::vector<int32_t>> needs(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const util::Bin* bytes = cache.getBytes(i);
        if (bytes == nullptr || bytes->getLength() == 0) {
            continue;
        }
        ByteCodeParser parser(nullptr);
        if (!parser.parse(reinterpret_cast<const unsigned char*>(bytes->getData()),
                          static_cast<int32_t>(bytes->getLength()), true)) {
            continue;
        }
        const auto need = [&](const util::String& name) {
            auto found = indexOf.find(name.c_str());
            if (found != indexOf.end() && found->second != i) {
                needs[static_cast<size_t>(i)].push_back(found->second);
            }
        };
        need(parser.getSuperClassName());
        const util::String* interfaces = parser.getInterfaces();
        for (int32_t k = 0; interfaces != nullptr && k < parser.getInterfaceCount(); ++k) {
            need(interfaces[k]);
        }
    }
    // A depth-first walk in the cache's order: each class goes out right after the classes it needs. A class
    // met again while its own needs are being walked closes a cycle, which no order satisfies: it is passed
    // over there and goes out when its walk ends.
    enum : uint8_t { kNew, kWalking, kPlaced };
    std::vector<uint8_t> state(static_cast<size_t>(count), kNew);
    std::vector<int32_t> order;
    order.reserve(static_cast<size_t>(count));
    // The walk's path: a class and how many of its needs were walked (no recursion: a download may hold a
    // chain as long as the cache).
    std::vector<std::pair<int32_t, size_t>> path;
    for (int32_t first = 0; first < count; ++first) {
        if (state[static_cast<size_t>(first)] != kNew) {
            continue;
        }
        state[static_cast<size_t>(first)] = kWalking;
        path.emplace_back(first, 0);
        while (!path.empty()) {
            const int32_t current = path.back().first;
            const std::vector<int32_t>& currentNeeds = needs[static_cast<size_t>(current)];
            if (path.back().second < currentNeeds.size()) {
                const int32_t next = currentNeeds[path.back().second++];
                if (state[static_cast<size_t>(next)] == kNew) {
                    state[static_cast<size_t>(next)] = kWalking;
                    path.emplace_back(next, 0);
                }
                continue;
            }
            state[static_cast<size_t>(current)] = kPlaced;
            order.push_back(current);
            path.pop_back();
        }
    }
    return order;
}

}  // namespace java
}  // namespace technology
