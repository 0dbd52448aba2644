#pragma once

namespace agent {
namespace communication {
class EventBuffer;
}
}  // namespace agent

namespace util {

template <typename T>
class SimpleStringCacheWriter;

// The text cache of a metric event: the host and process metrics each own one, their events write every text
// through it, and the controller empties it whenever the Collector has to see the texts in full again.
using MetricTextCache = SimpleStringCacheWriter<agent::communication::EventBuffer>;

}  // namespace util
