// Cost of the class transformation road per class over the classes of java.base (extracted from the installed
// JDK when the benchmark starts), at 1 and 8 class-loading threads, against the fake Collector on loopback
// answering every class "unchanged". The road: parse the header, ask the exclusion rules, and the
// transformation entry (MD5, the exchange on the instrumentation channel, the class record). Beside it two
// floors from the same run and thread count:
//   parse_md5  the header parse and the MD5 digest alone;
//   raw        one request and answer of the same bytes over a plain loopback socket per thread, served by a
//              plain reader that answers "unchanged".
// Figures are wall-clock microseconds per class (the corpus divided among the threads), with the road's ratio
// to each floor and to their sum. The channel's one socket lock serialises every exchange, so at 8 threads
// the road cannot overlap exchanges while the raw floor can.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackSink.h"
#include "agent/DebugFlags.h"
#include "support/FakeCollector.h"
#include "support/InstrumentationPeer.h"
#include "support/JdkClassCorpus.h"
#include "technology/java/ByteCodeParser.h"
#include "technology/java/ClassExclusions.h"
#include "technology/java/ClassTransformation.h"
#include "technology/java/JavaClientTestSupport.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "util/Md5Digest.h"

namespace {

using technology::java::ByteCodeParser;
using technology::java::ClassTransformation;
using technology::java::JavaInstrumentorClient;
using technology::java::TransformationResult;

constexpr size_t kHeaderBytes = 8;    // int32 code, int32 length
// The raw floor sends these bytes as zeros, because its server only counts them; they keep its
// request as long as the road's.
constexpr size_t kTrailerBytes = 20;  // int32 loader id, 16 bytes MD5
// int32 200, int32 0 (no new bytes), int16 0 (no classes), int32 0 (no extra class).
constexpr size_t kAnswerBytes = 14;

// Loops because a stream socket may accept only part of the data in one call. MSG_NOSIGNAL turns a
// write to a closed peer into an error return; without it SIGPIPE would end the benchmark.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// True only when all n bytes have arrived. A recv of 0 means the peer closed its side and counts
// as failure, which is how serve() notices that a client is done.
bool receiveAll(int fd, char* data, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, data, n, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or aborts the program. TCP_NODELAY
// keeps the kernel from holding back a small segment until earlier data is acknowledged, a wait
// that would otherwise show up in the raw time.
int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int on = 1;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        std::perror("connect");
        std::abort();
    }
    return fd;
}

// The raw floor's peer: one thread per connection reads request frames and answers "unchanged".
class RawServer {
public:
    // The port is known before the acceptor starts, so port() is valid as soon as the object
    // exists. Only the acceptor thread adds to m_servers.
    RawServer() {
        m_listener = benchsupport::listenLoopback(16, m_port);
        m_acceptor = std::thread([this] {
            for (;;) {
                const int fd = ::accept(m_listener, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                m_servers.emplace_back([fd] { serve(fd); });
            }
        });
    }
    // Shutting the listener down makes the blocked accept fail, which ends the acceptor. It is
    // joined before m_servers is walked, since it may still be adding to it. Each server thread
    // ends only when its client closes the connection, so clients must close first or the join
    // waits.
    ~RawServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_acceptor.join();
        for (std::thread& t : m_servers) {
            t.join();
        }
    }
    uint16_t port() const { return m_port; }

private:
    static void serve(int fd) {
        std::vector<char> buffer(1 << 20);
        // The bytes not listed are zero, so the answer is 0, 0, 0, 200 (200 in network order)
        // followed by ten zeros. The cast is needed because 200 does not fit a signed char inside
        // braces.
        const char answer[kAnswerBytes] = {0, 0, 0, static_cast<char>(200)};
        for (;;) {
            char header[kHeaderBytes];
            if (!receiveAll(fd, header, sizeof header)) {
                break;
            }
            uint32_t length;
            std::memcpy(&length, header + 4, 4);
            // The header carries the class length alone, so the trailer is added: for a class of
            // 1000 bytes, 1020 more are read. Reading fewer would leave trailer bytes to be taken
            // for the next header.
            length = ntohl(length) + static_cast<uint32_t>(kTrailerBytes);
            if (length > buffer.size()) {
                buffer.resize(length);
            }
            if (!receiveAll(fd, buffer.data(), length) || !sendAll(fd, answer, sizeof answer)) {
                break;
            }
        }
        ::close(fd);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_servers;
};

// Everything of the run, made once.
struct Road {
    Road() : corpus("java.base"), peer(testsupport::instrumentationOf(collector)) {
        peer.setKeepRequests(false);
        for (const testsupport::JdkClassCorpus::ClassFile& file : corpus.classes()) {
            // A module descriptor is not a loadable class. The pointers kept here lead into the
            // corpus, which must stay unchanged while they are in use.
            if (file.path != "module-info.class") {
                classes.push_back(&file.bytes);
            }
        }
        // Built in order of dependence: the client takes the agent and its configuration, and the
        // transformation takes both. The client is registered with the agent before it connects.
        agent.reset(
            new javatest::JavaOptionAgent({"server=127.0.0.1:" + std::to_string(collector.port()),
                                           "collectorlist=" + corpus.folder() + "/peers", "sotimeout=30"}));
        client.reset(new JavaInstrumentorClient(&agent->agent(), &agent->configuration(), &services));
        agent->agent().setInstrumentorClient(client.get());
        exclusions.reset(new technology::java::ClassExclusions(agent->agent().getLog(),
                                                               *agent->configuration().getDebugFlags()));
        exclusions->addExclusions("starts:com.acme;contains:$Proxy;ends:Test");
        transformation.reset(
            new ClassTransformation(agent->agent(), *client, agent->configuration(), services));
        connected = client->connect(agent::Client::kReasonRegister) == 0;
    }
    // Takes things down in reverse: the agent lets go of the client first, then the transformation
    // that was given the client goes, then the client, and the agent last.
    ~Road() {
        agent->agent().setInstrumentorClient(nullptr);
        transformation.reset();
        client.reset();
        agent.reset();
    }

    testsupport::JdkClassCorpus corpus;
    std::vector<const std::string*> classes;
    testsupport::FakeCollector collector;
    // Refers into the collector, so it must be declared after it; members are initialised in
    // declaration order.
    testsupport::InstrumentationBehaviour& peer;
    javatest::RecordingServices services;
    std::unique_ptr<javatest::JavaOptionAgent> agent;
    std::unique_ptr<JavaInstrumentorClient> client;
    std::unique_ptr<technology::java::ClassExclusions> exclusions;
    std::unique_ptr<ClassTransformation> transformation;
    RawServer raw;
    bool connected = false;
};

Road& road() {
    // Built on the first call and shared by the runs at both thread counts, so extracting the
    // corpus and connecting happen once and outside the measured passes.
    static Road* r = new Road();
    return *r;
}

// Runs work(thread, class bytes) over the corpus divided among threads; the wall time in microseconds.
double runDivided(int threads, const std::vector<const std::string*>& classes,
                  const std::function<void(int, const std::string&)>& work) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Thread t takes every threads-th class: with 8 threads, thread 1 handles classes 1,
            // 9, 17 and so on. The passes thus split the corpus identically, without a shared
            // counter to contend for.
            for (size_t i = static_cast<size_t>(t); i < classes.size(); i += static_cast<size_t>(threads)) {
                work(t, *classes[i]);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // Read after the joins, so the slowest thread sets the result; starting the threads is
    // included as well.
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs three passes over the whole corpus with the same number of threads: the
// parse and digest floor, the raw floor, then the road. Times are summed per pass and divided at
// the end, and only the road's time is reported as the iteration's.
void BM_TransformJavaBase(benchmark::State& state) {
    Road& r = road();
    if (r.classes.empty() || !r.connected) {
        state.SkipWithError(r.classes.empty() ? "no java.base corpus" : "no Collector");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    std::vector<int> rawConnections;
    for (int t = 0; t < threads; ++t) {
        // One connection per worker, picked by thread index, so raw exchanges need no lock and can
        // overlap.
        rawConnections.push_back(connectLoopback(r.raw.port()));
    }
    std::atomic<int64_t> failures{0};
    double roadMicros = 0;
    double parseMicros = 0;
    double rawMicros = 0;
    for (auto _ : state) {
        parseMicros += runDivided(threads, r.classes, [&](int, const std::string& bytes) {
            // A fresh parser per class, with no log. The last argument of parse admits classes
            // that use dynamic invocation.
            ByteCodeParser parser(nullptr);
            parser.parse(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int32_t>(bytes.size()), true);
            uint8_t digest[16];
            util::Md5Digest md5;
            md5.update(bytes.data(), static_cast<int32_t>(bytes.size()));
            md5.final(digest);
            // Keeps the compiler from dropping the digest as an unused result.
            benchmark::DoNotOptimize(digest);
        });
        rawMicros += runDivided(threads, r.classes, [&](int t, const std::string& bytes) {
            std::string frame(kHeaderBytes, '\0');
            // Header, class and trailer go out as one buffer, 1028 bytes for a class of 1000.
            // Building it is part of the raw time.
            const uint32_t code = htonl(3);
            const uint32_t length = htonl(static_cast<uint32_t>(bytes.size()));
            std::memcpy(&frame[0], &code, 4);
            std::memcpy(&frame[4], &length, 4);
            frame += bytes;
            frame.append(kTrailerBytes, '\0');
            char answer[kAnswerBytes];
            if (!sendAll(rawConnections[t], frame.data(), frame.size()) ||
                !receiveAll(rawConnections[t], answer, sizeof answer)) {
                failures.fetch_add(1);
            }
        });
        const double roadTime = runDivided(threads, r.classes, [&](int, const std::string& bytes) {
            ByteCodeParser parser(nullptr);
            if (!parser.parse(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), true)) {
                failures.fetch_add(1);
                // Leaves only this class's work; the thread goes on with the next one, and the
                // count fails the run afterwards.
                return;
            }
            // The verdict is ignored: the rules are asked for their cost, and each parsed class
            // goes on to the transformation.
            r.exclusions->isClassExcluded(parser.getClassName(), parser.getSuperClassName(),
                                          parser.getInterfaceCount(), parser.getInterfaces());
            TransformationResult exchange;
            int32_t newLength = 0;
            unsigned char* newBytes = nullptr;
            technology::shared::ClassInfo* record =
                r.transformation->transformClass(1, &newLength, &newBytes, nullptr, nullptr,
                                                 ClassTransformation::kAllocateWithJvmti, parser, exchange);
            if (record == nullptr) {
                failures.fetch_add(1);
                return;
            }
            // The caller owns the record and frees it in two steps, releasing its contents through
            // the agent before the delete. Both fall within the road's time.
            record->release(&r.agent->agent());
            delete record;
        });
        roadMicros += roadTime;
        // The library expects seconds.
        state.SetIterationTime(roadTime / 1e6);
    }
    for (int fd : rawConnections) {
        ::close(fd);
    }
    // Checked before any counter is set, so a run with a failed class yields an error instead of
    // figures.
    if (failures.load() != 0) {
        state.SkipWithError("a class failed on its way");
        return;
    }
    // Classes handled per pass over all iterations: 3 iterations of 7000 classes give 21000, so a
    // road total of 2,100,000 microseconds is 100 per class.
    const double perClass = static_cast<double>(state.iterations()) * static_cast<double>(r.classes.size());
    const double roadUs = roadMicros / perClass;
    const double parseUs = parseMicros / perClass;
    const double rawUs = rawMicros / perClass;
    state.counters["classes"] = static_cast<double>(r.classes.size());
    state.counters["road_us_per_class"] = roadUs;
    state.counters["parse_md5_us_per_class"] = parseUs;
    state.counters["raw_us_per_class"] = rawUs;
    state.counters["ratio_to_parse_md5"] = roadUs / parseUs;
    state.counters["ratio_to_raw"] = roadUs / rawUs;
    // Compares with the floors added together: a road of 30 over floors of 10 and 5 gives 3, 6 and
    // 2 for the three ratios.
    state.counters["ratio_to_both"] = roadUs / (parseUs + rawUs);
}
// The argument is the number of worker threads. Manual time makes the library use the road's time
// alone; otherwise both floors would count towards the iteration.
BENCHMARK(BM_TransformJavaBase)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
