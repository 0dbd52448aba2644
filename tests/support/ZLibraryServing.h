#pragma once

// A z remote agent that serves the z agent library on its bootstrap channel: after the handshake it reads
// the launcher's fixed 81-byte request and answers with the digest blob and the library blob (the blob
// frame of the bootstrap protocol, encoded here on its own).

#include <cstdint>
#include <memory>
#include <string>

#include "support/WireCodec.h"
#include "support/ZHandshakePeer.h"

namespace testsupport {

// The length of the launcher's bootstrap request.
constexpr std::size_t kZBootstrapRequestLength = 81;

// A blob frame: int32 length, the length XOR 0xAAAAAAAA, the bytes.
inline std::string zBootstrapBlob(const std::string& bytes) {
    WireWriter writer;
    writer.int32(static_cast<int32_t>(bytes.size()));
    writer.uint32(static_cast<uint32_t>(bytes.size()) ^ 0xAAAAAAAAu);
    writer.raw(bytes);
    return writer.bytes();
}

// A z remote agent of the version that answers the request with the two blobs; the request it read lands
// in *request.
inline ZRemoteAgentPeer::Script servingZLibrary(const ZVersion& version, const std::string& digest,
                                                const std::string& library,
                                                std::shared_ptr<std::string> request) {
    ZRemoteAgentPeer::Script script;
    script.version = version;
    script.closeAfterAnswer = false;
    script.afterHandshake = [request, digest, library](PeerSocket& peer) {
        *request = peer.readExact(kZBootstrapRequestLength);
        peer.writeAll(zBootstrapBlob(digest) + zBootstrapBlob(library));
    };
    return script;
}

}  // namespace testsupport
