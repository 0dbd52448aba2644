/*
 * Answers whether sending is possible by asking the event channel; a null channel counts as not
 * connected.
 */
#include "agent/communication/SendStrategy.h"

#include "agent/communication/EventChannel.h"

namespace agent {
namespace communication {

bool SendStrategy::isConnected() {
    return m_channel != nullptr && m_channel->isEventChannelConnected();
}

}  // namespace communication
}  // namespace agent
