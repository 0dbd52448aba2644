// Arbitrary bytes as the payload of every structured control command: each payload reader of the sensor,
// subscription, end-user monitoring, injection, custom property, Collector list and hot sensor placement
// commands decodes the same input in turn. No crash, no read past the payload, no allocation sized by an
// unchecked count; a reader either decodes or raises the buffer's exceptions.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "FuzzAgent.h"
#include "agent/AgentParameters.h"
#include "agent/BaseAgent.h"
#include "agent/Configuration.h"
#include "agent/ControllerClient.h"
#include "agent/SpecificInjectionSettings.h"
#include "agent/communication/ByteBuffer.h"
#include "technology/java/ClassRedefinition.h"
#include "util/Properties.h"
#include "util/String.h"

namespace {

using agent::AgentParameters;
using agent::ControllerClient;
using agent::communication::ByteBuffer;

using fuzzsupport::require;

// One agent, configuration and client for the whole run.
struct Fixture : fuzzsupport::AgentWithConfiguration {
    // The base struct is built first, so agent and configuration are set before the client takes
    // them. The controller is null because the readers are called directly on the client, with no
    // command loop around them.
    Fixture() : client(new ControllerClient(agent, configuration, nullptr)) {}
    ControllerClient* client;
};

using Reader = std::function<void(ControllerClient&, ByteBuffer&, AgentParameters&)>;

// Each entry wraps one reader in the same signature, so the loop below can run them all; a reader
// that needs no parameters ignores that argument. Table order is run order, and it matters: the
// parameters are shared within a run, so a later reader works on what the earlier ones stored. A
// new reader needs only a new entry here.
const Reader kReaders[] = {
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readAddJmxSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readRemoveJmxSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readUpdateJmxSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readExtendedAddPmiSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readExtendedAddJmxSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readExtendedAddPerfMonSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) {
        // The second argument is fixed at 2147483647, the largest int32_t, and doesn't depend on
        // the input, unlike the class count of the hot sensor placement entry.
        c.readExtendedAddBulkSubscriptions(b, 0x7fffffff);
    },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readExtendedRemoveSubscription(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readJdbcInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readMsmqInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readHeapInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readExceptionInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readLoggingInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readAspnetProperties(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readWebserviceProperties(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) {
        c.readClientSideWebrequestProperties(b, p);
    },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) {
        // A map local to the call, destroyed even when the reader throws, so its entries never
        // reach another reader or input.
        util::Properties properties(false);
        c.readGenericProperties(b, properties);
    },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readEjbInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readJmsInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readTibcoInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readJavaScriptInfo(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readNetworkInfo(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readRenderingProperties(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readMongoDbInfo(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readHadoopInfo(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readCassandraConfig(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readEndUserTaggingInfo(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readHeadersList(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readCustomSensorProperties(b); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readSessionRecordingState(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters& p) { c.readUemDebuggingState(b, p); },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) {
        // Output arguments that are dropped afterwards; only the decoding matters here.
        util::String mode;
        bool flagA = false;
        bool flagB = false;
        agent::SpecificInjectionSettings settings;
        c.readJsAgentInjectionMode(b, mode, flagA, flagB, settings);
    },
    [](ControllerClient& c, ByteBuffer& b, AgentParameters&) { c.readCollectorList(b, true); },
    // Hot sensor placement: the class count (the command's value) from the first byte, negative ones too.
    [](ControllerClient&, ByteBuffer& b, AgentParameters&) {
        // The cast to int8_t keeps the sign: 0x7F gives 127, 0x80 gives -128 and 0xFF gives -1.
        // The byte is taken from the buffer, so the request decodes from the second byte on.
        const int32_t count = static_cast<int8_t>(b.get());
        technology::java::RedefinitionRequest request;
        request.read(b, count);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built while the first input runs and held by pointer, so it is never destroyed. Unlike the
    // parameters, the client, agent and configuration carry their state from one input to the
    // next.
    static Fixture* fixture = new Fixture();
    // The parameters of one run; every reader stores into the same ones, as the controller's do.
    AgentParameters parameters;
    // The buffer is rebuilt for each reader, so each one starts at the first byte of the input,
    // however far the previous one got or whether it threw.
    for (const Reader& reader : kReaders) {
        // The capacity equals the input size, so the payload fills the buffer with no slack behind
        // it.
        ByteBuffer buffer(static_cast<uint32_t>(size));
        // An empty input may come with a null data pointer, so nothing is copied then; the readers
        // still run, on an empty payload.
        if (size > 0) {
            buffer.put(data, static_cast<uint32_t>(size));
        }
        // Turns the buffer from filling to reading; without this the readers would start where the
        // put ended.
        buffer.flip();
        // Refusing a malformed payload by an exception is a normal outcome, and the next reader
        // still runs. Anything thrown that doesn't derive from std::exception escapes and ends the
        // run.
        try {
            reader(*fixture->client, buffer, parameters);
        } catch (const std::exception&) {
        }
        // Checked after a throw as well as after a normal return: with 10 bytes of input the
        // position may be at most 10.
        require(buffer.position() <= size);
        // The map gathers entries from all readers of this run, so the cap must hold for the
        // running total, not just for one payload. Checking after each reader points to the one
        // that broke it.
        require(parameters.m_uemProperties.size() <= ControllerClient::kMaxPayloadItems);
    }
    // Refused payloads return 0 too, which lets libFuzzer keep them in its corpus.
    return 0;
}
