#pragma once

#include <apr_file_info.h>

#include <cstdint>
#include <memory>

#include "agent/Client.h"
#include "agent/LogFileRequestHandler.h"
#include "util/ArrayList.h"
#include "util/RelaxedAtomic.h"
#include "util/Mutex.h"
#include "util/TypedLinkedList.h"

namespace util {
class Bin;
class Bitset;
class Connection;
class Properties;
class String;
}  // namespace util

namespace agent {

class AgentParameters;
class BaseAgent;
class Configuration;
class Controller;
class SpecificInjectionSettings;
struct UemProperty;

namespace communication {
class ByteBuffer;
}

// The control channel (type 103): the Collector sends commands on it and the agent answers each. On top of
// the channel base this class sends the agent property map in the handshake, offers the primitives the
// command loop of Controller reads frames and writes answers with, and decodes the command payloads.
//
// Payloads are decoded from a communication::ByteBuffer that holds one command's whole payload; a payload
// that ends early raises the buffer's exceptions (BufferUnderflowException and relatives), which the readers
// do not catch. Every count read from a payload is checked against what remains before it sizes anything.
//
// The payload readers of the sensor, subscription, end-user monitoring, injection, custom property and
// Collector list commands are virtual, so that technology clients may replace them. The log file commands
// run through listLogFiles and requestLogFile on the embedded log file request handler, which answers on the
// command connection; isAgentLogFile and listSpecialLogFiles let subclasses widen what it offers.
//
// Threads: everything runs on the "controller" thread, except setAgentProperty (any thread; the map has its
// own lock) and the connect, log-off and interrupt paths of the channel base.
class ControllerClient : public Client {
public:
    // The log file request handler of a control channel: it also writes log file entries of remote agents
    // (queued with setRemoteFiles) into a listing and leaves names with a '!' to the remote agents.
    // The queue may be filled from any thread; it has its own re-entrant lock.
    class ControllerLogFileRequestHandler : public LogFileRequestHandler {
    public:
        static constexpr const char* kMutexName = "remoteFilesMutex";

        // pool: the owning client's pool, on which the queue's mutex lives.
        ControllerLogFileRequestHandler(util::Log* log, apr_pool_t* pool);
        ~ControllerLogFileRequestHandler() override;

        // Replaces the queue with the given entries (made by newEntry), taking them over.
        void setRemoteFiles(EntryList& files);
        // Frees every queued entry.
        void clearRemoteFiles();

        int32_t getRemoteFileCount() override;
        // Writes every queued entry (fname, then status-change time, modification time and size as stored)
        // and empties the queue.
        void writeRemoteFiles(util::Connection& connection, EntryList& localEntries) override;
        // True for a name with a '!'.
        bool isRemoteFileName(const char* name) override;

    protected:
        void lockRemoteFiles() override;
        void unlockRemoteFiles() override;

    private:
        EntryList m_remoteFiles;
        util::Mutex m_remoteFilesMutex;
    };

    static constexpr const char* kPoolName = "ControllerClient_pool";
    // Reads on this channel wait for the next command for up to 300 s.
    static constexpr int64_t kSocketTimeout = 300000000;
    // Method ids 0 to 16383 have a bit in the method lists; other ids are skipped.
    static constexpr int32_t kMethodIdLimit = 16384;
    // Elements of a sensor-type list: at most 255 ids and the terminating 0.
    static constexpr int32_t kSensorListSize = 256;
    // Answers of the command loop.
    static constexpr int32_t kAnswerOk = 200;
    static constexpr int32_t kAnswerUnsupported = 400;
    static constexpr int32_t kAnswerFailed = 500;
    // Result of the list readers.
    static constexpr int32_t kListChanged = 1;
    static constexpr int32_t kListUnchanged = 2;
    // The stored lists one payload fills (nested ones included) hold at most this many items together.
    static constexpr int32_t kMaxPayloadItems = 10000;
    // The first storage of a payload buffer (smaller for a smaller payload).
    static constexpr uint32_t kPayloadStep = 65536;

    // What is left of kMaxPayloadItems while one payload is decoded: every count that sizes a stored list
    // takes its items from it.
    class ItemBudget {
    public:
        ItemBudget() : m_left(kMaxPayloadItems) {}
        // checkItemCount(buffer, count, itemSize, what is left), then takes the items.
        int32_t take(const communication::ByteBuffer& buffer, int64_t count, uint32_t itemSize);

    private:
        int64_t m_left;
    };

    // Neither argument is owned; controller is the owning controller (may be null in tests).
    ControllerClient(BaseAgent* agent, Configuration* configuration, Controller* controller);
    ~ControllerClient() override;

    // ---- virtual operations of the channel
    // int32 count, then key and value of every agent property as texts (no flush: the handshake flushes).
    void sendHandshakeProperties(int32_t reason) override;
    int32_t getClientType() override { return kController; }
    // Whether a file of the log directory (entry's name) is one of this agent's log files: the handler's
    // own-log-file test against the log's base name; allProcesses takes those of every process.
    virtual bool isAgentLogFile(const apr_finfo_t& entry, const util::String& baseName, bool allProcesses);
    // Adds special log files (outside the log directory; entries made by LogFileRequestHandler::newEntry with
    // their full path in fname) to a log file listing; none here. These are also the only files outside the
    // log directory a request may fetch.
    virtual void listSpecialLogFiles(util::TypedLinkedList<apr_finfo_t*>& files);

    // ---- channel primitives of the command loop (controller thread)
    // Three int32 from the channel: code, value, payload size.
    void readCommand(int32_t& code, int32_t& value, int32_t& size);
    // Receives exactly size bytes into a new buffer, ready to be read (position 0, limit size). The storage
    // grows as the bytes arrive (kPayloadStep, then doubling), so a Collector that announces much and sends
    // little holds little of the agent's memory. A negative size throws util::OutOfRangeException "Out of
    // range"; channel failures raise util::ConnectionError.
    std::unique_ptr<communication::ByteBuffer> readPayload(int32_t size);
    void writeInt(int32_t value);
    void writeLong(int64_t value);
    // A text frame of a NUL-terminated text in the channel's charset.
    void writeString(const char* text);
    void writeBytes(const void* bytes, int32_t length);
    // int32 -1, int32 -1, int64 -1, int64 a, int64 b.
    void sendStatistics(int64_t a, int64_t b);
    // The answer to a request for a log file that is not there: one byte 0, flushed.
    void writeNoLogFile();
    // A log file delivered by a remote agent, written as it stands and flushed.
    void writeRemoteLogFile(const util::Bin& bytes);
    // The answer of the cloud detection command: int32 cloud kind, int32 hypervisor kind, flushed.
    void readCloudDetection(int32_t cloudKind, int32_t hypervisorKind);
    // Sends what is buffered.
    void flush();
    // Closes the channel's connection.
    void close();
    // Drops the connection after a frame that cannot be understood (its text says why): the connection
    // closes, the last error is set and util::ConnectionError 22 is raised.
    [[noreturn]] void raiseCommandProtocolError(const char* text);

    // Whether anything was written since beginAnswer: the loop calls beginAnswer before each command, so
    // that a failed handler is answered only when it has not answered yet.
    void beginAnswer() { m_answered = false; }
    bool hasAnswered() const { return m_answered; }

    // The connection commands are read from and answered on: the channel's own, unless a subclass handed in
    // another transport (useConnection).
    util::Connection& getCommandConnection() const { return *m_commandConnection; }

    // ---- handshake properties (any thread)
    // A copy of key and value; an existing key gets the new value.
    void setAgentProperty(const util::String& key, const util::String& value);
    // A copy of the handshake property map.
    void getAgentProperties(util::Properties& out) const;

    // ---- small payload readers (controller thread)
    // Command 52: int32 console level, int32 file level.
    void readLogLevels(communication::ByteBuffer& buffer, int32_t& consoleLevel, int32_t& fileLevel);
    // Commands 37 and 38: int32 count, then count int16 method ids. Clears set, then sets the bit of every id
    // from 0 to 16383; other ids are read and skipped.
    void readMethodIdList(communication::ByteBuffer& buffer, util::Bitset& set);
    // Commands 39, 40 and 79: int32 count, then count int32 sensor-type ids, stored into list (256 elements)
    // from index 0 and ended by a 0. A count below 1 empties the list. Ids past the 255th are read and
    // dropped (with a warning), so a list always keeps its end mark. Returns kListChanged when a stored
    // element changed, else kListUnchanged. A count past the payload changes nothing.
    int32_t readSensorList(communication::ByteBuffer& buffer, util::RelaxedAtomic<int32_t>* list);
    // Command 85: int32, int64.
    void readTransactionSampling(communication::ByteBuffer& buffer, int32_t& first, int64_t& second);
    // Command 87: int32.
    void readAmbientSampling(communication::ByteBuffer& buffer, int32_t& value);
    // Command 48: a blob each; a non-empty one goes to the agent's recovery store, an empty one is dropped.
    void readAgentConfigData(communication::ByteBuffer& buffer);
    void readMethodRuleRealtimeCache(communication::ByteBuffer& buffer);
    // Command 65: a bit set, logged under the debug flag debugControllerNative and dropped.
    void readMeasureOverheadConfig(communication::ByteBuffer& buffer);
    // Command 83: int32 count, then count pairs of short texts (key, value); a new map the caller owns.
    std::unique_ptr<util::Properties> readAgentOptions(communication::ByteBuffer& buffer);
    // Command 34: a short text into the session recording text of the parameters.
    void readSessionRecordingStart(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // int32 count; when above 0, count int32 values in order (a new list the caller owns).
    std::unique_ptr<util::ArrayList<int>> readIntList(communication::ByteBuffer& buffer);
    // int64, int32.
    void readLongInt(communication::ByteBuffer& buffer, int64_t& first, int32_t& second);

    // ---- sensor and subscription payload readers (controller thread, ControllerClientSensorReaders.cpp).
    // Each decodes its whole payload field by field. Readers that store decode into fresh values first and
    // store them only when the whole payload decoded, so a malformed payload leaves the parameters as they
    // were. The subscription readers and the EJB, JMS, TIBCO, JavaScript, network, rendering, MongoDB,
    // Hadoop and Cassandra readers only consume their payload.
    virtual void readAddJmxSubscription(communication::ByteBuffer& buffer);
    virtual void readRemoveJmxSubscription(communication::ByteBuffer& buffer);
    virtual void readUpdateJmxSubscription(communication::ByteBuffer& buffer);
    virtual void readExtendedAddPmiSubscription(communication::ByteBuffer& buffer);
    virtual void readExtendedAddJmxSubscription(communication::ByteBuffer& buffer);
    virtual void readExtendedAddPerfMonSubscription(communication::ByteBuffer& buffer);
    // count: the command's value. Items of kind 54, 55 and 58 are consumed; an item of kind 62 carries the
    // process performance subscriptions and ends the command.
    virtual void readExtendedAddBulkSubscriptions(communication::ByteBuffer& buffer, int32_t count);
    virtual void readExtendedRemoveSubscription(communication::ByteBuffer& buffer);
    virtual void readExtendedAddBulkSubscriptionsFinished(communication::ByteBuffer& buffer);
    virtual void readJdbcInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readMsmqInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // Replaces the heap and heap size lists.
    virtual void readHeapInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // Always true.
    virtual bool readExceptionInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual bool readLoggingInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // 0 for a negative count, 1 when a leading flag changed, else 2.
    virtual int32_t readAspnetProperties(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual bool readWebserviceProperties(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual bool readClientSideWebrequestProperties(communication::ByteBuffer& buffer,
                                                    AgentParameters& parameters);
    // Puts the payload's pairs into properties (not emptied first); always true. A malformed payload puts
    // nothing.
    virtual bool readGenericProperties(communication::ByteBuffer& buffer, util::Properties& properties);
    virtual void readEjbInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readJmsInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readTibcoInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readJavaScriptInfo(communication::ByteBuffer& buffer);
    virtual void readNetworkInfo(communication::ByteBuffer& buffer);
    virtual void readRenderingProperties(communication::ByteBuffer& buffer);
    virtual void readMongoDbInfo(communication::ByteBuffer& buffer);
    virtual void readHadoopInfo(communication::ByteBuffer& buffer);
    virtual void readCassandraConfig(communication::ByteBuffer& buffer);

    // ---- end-user monitoring, injection, custom property and Collector list readers (controller thread,
    // ControllerClientMonitoringReaders.cpp); decoded whole before anything is stored or handed on.
    // Replaces the JavaScript agent variants, the end-user monitoring properties and both tagging texts.
    virtual void readEndUserTaggingInfo(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readHeadersList(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // Hands the values to the property callback the agent keeps for the sensor's name.
    virtual void readCustomSensorProperties(communication::ByteBuffer& buffer);
    virtual void readSessionRecordingState(communication::ByteBuffer& buffer, AgentParameters& parameters);
    virtual void readUemDebuggingState(communication::ByteBuffer& buffer, AgentParameters& parameters);
    // Defaults first (flag A false, mode "auto", flag B true, no rules), then the sections the payload has.
    virtual void readJsAgentInjectionMode(communication::ByteBuffer& buffer, util::String& mode, bool& flagA,
                                          bool& flagB, SpecificInjectionSettings& settings);
    // Hands the Collector groups to the configuration; selectFirst makes its first endpoint current. A list
    // with a negative count, more groups than the load-balancing channel takes, or an endpoint the
    // configuration does not accept is refused whole (logged; the groups stay as they were).
    virtual void readCollectorList(communication::ByteBuffer& buffer, bool selectFirst);

    // The "reportUrl=" item of options ("|"-separated, pieces trimmed) into name; name stays as it was when
    // there is none.
    static void parseReportUrl(const util::String& options, util::String& name);
    // Version "a.b.c.d": above 6.5.0.1031 the empty text and the number ((a*10000+b)*10000+c)*10000+d, else
    // the text "abc" and the number "d". util::GenericError "Unable to split version" without exactly four
    // pieces, "Unable to parse version" for a piece without a leading number or a number past int64.
    static void parseJsAgentVersion(const util::String& version, util::String& text, util::String& number);

    // The number of items a count from a payload announces (0 for a count of 0 or below), after checking
    // that that many items of at least itemSize bytes each remain (else BufferUnderflowException) and that
    // it is at most limit (else BufferCorruptionException).
    static int32_t checkItemCount(const communication::ByteBuffer& buffer, int64_t count, uint32_t itemSize,
                                  int64_t limit = INT32_MAX);

    // ---- log file commands (controller thread)
    // Writes the listing of the agent's log files (command 80); allProcesses: those of every process.
    void listLogFiles(bool allProcesses);
    // Answers the log file request of command 81 (the buffer holds the payload from its start); false,
    // with nothing written, when the name belongs to a remote agent.
    bool requestLogFile(communication::ByteBuffer& buffer);
    // Streams an open file as a blob of at most the handler's largest file size on the connection last set.
    void streamLogFile(int fd, int64_t size);
    ControllerLogFileRequestHandler& getLogFileHandler() { return m_logFileHandler; }

    Controller* getController() const { return m_controller; }

protected:
    // Reads and answers commands on connection (not owned; it must outlive the client) instead of the
    // channel's own connection: for a transport of another kind.
    void useConnection(util::Connection* connection) { m_commandConnection = connection; }
    // Throws BufferUnderflowException unless count items of itemSize bytes remain in buffer (a negative count
    // counts as none).
    static void requireItems(const communication::ByteBuffer& buffer, int64_t count, uint32_t itemSize);
    // The debug flag debugControllerNative is on and the log takes debug lines.
    bool isControllerDebug() const;

private:
    // One end-user monitoring property, its version text still unparsed; invalid mode and injection strategy
    // values replaced (with a warning).
    void readUemProperty(communication::ByteBuffer& buffer, ItemBudget& budget, UemProperty& property);
    // Takes over the process performance subscriptions of a bulk subscription command.
    void setProcessPerformanceSubscriptions(std::unique_ptr<util::Bitset> subscriptions);

    // Reads a blob and hands a non-empty one (ownership included) to store with the agent's recovery store.
    template <typename Store>
    void readRecoveryBlob(communication::ByteBuffer& buffer, Store store);

    util::AprPool m_pool;
    ControllerLogFileRequestHandler m_logFileHandler;
    util::Properties* m_agentProperties;
    Controller* m_controller;
    util::Connection* m_commandConnection;
    bool m_answered;
};

}  // namespace agent
