// SocketConnection and ServerSocketConnection against real peers on loopback.

#include <apr_network_io.h>
#include <apr_pools.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/FrameStream.h"
#include "support/LoopbackServer.h"
#include "support/WireCodec.h"
#include "util/AprSocket.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/ServerSocketConnection.h"
#include "util/Signal.h"
#include "util/Socket.h"
#include "util/SocketConnection.h"
#include "util/String.h"

namespace {

using testsupport::FrameStream;
using testsupport::LoopbackServer;
using testsupport::PeerSocket;
using testsupport::WireWriter;
using util::SocketConnection;
using Clock = std::chrono::steady_clock;

// Time-outs given to SocketConnection count in microseconds, the unit of APR's intervals, so 100 *
// kMs is 100000, which is 100 ms. waitUntil takes plain milliseconds, so its argument must not be
// multiplied by kMs.
constexpr int64_t kMs = 1000;

// The connect status is checked with EXPECT because the fatal ASSERT macros return void and cannot
// be used in a function that returns a value. A non-zero status therefore marks the test as
// failed, yet the caller still gets the object; a ConnectionError passes straight through to the
// test. Callers declare the server first, so the connection is destroyed before it.
std::unique_ptr<SocketConnection> connectTo(const LoopbackServer& server, int64_t soTimeout = 0,
                                            int64_t connectTimeout = 5000 * kMs, int32_t bufferSize = 65536) {
    auto conn = std::make_unique<SocketConnection>(nullptr, "127.0.0.1", server.port(), soTimeout,
                                                   connectTimeout, bufferSize);
    EXPECT_EQ(0, conn->connect(SocketConnection::kSocketPlain));
    return conn;
}

// Yields 0 when f returns normally, so a result of 0 means "nothing was thrown" and not "the call
// returned 0": a status that f's own call returns is lost. Exceptions of other types pass through,
// and inside a std::thread they would end the process.
int32_t codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const util::ConnectionError& e) {
        return e.getCode();
    }
    return 0;
}

// The scheduler state of a thread of this process ('S' while it sleeps in a blocking call).
char threadState(long tid) {
    // If the thread has ended, the file does not open, the text stays empty and the result is '?',
    // which a wait for 'S' does not mistake for sleeping.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is at index 8, and the state letter
    // follows two places on, at index 10.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Polls the condition on the calling thread, giving up the processor between attempts. The
// condition runs many times, so it should have no side effects, and whatever it reads from other
// threads must be atomic. It is tested before the clock, so one that already holds succeeds even
// with a time-out of 0.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The echo returns the written bytes as one stream, so the reads have to repeat the order and the
// types of the writes exactly; one read of the wrong width would shift everything after it.
TEST(SocketConnectionTest, FramesRoundTripThroughAnEchoPeer) {
    LoopbackServer server(LoopbackServer::echo());
    auto conn = connectTo(server);
    ASSERT_TRUE(conn->isConnected());
    util::Bin blob("0123456789", 10);
    util::Bitset set(64);
    set.set(5);
    set.set(60);
    // The values are picked to expose width and sign mistakes: 200 would come back as -56 from a
    // signed byte, -300 needs its sign kept in a short, 0x7abbccdd has four different bytes, and
    // -5000000000 does not fit into 32 bits.
    conn->writeByte(200);
    conn->writeShort(-300);
    conn->writeInt(0x7abbccdd);
    conn->writeLong(-5000000000LL);
    conn->writeBin(&blob);
    conn->writeBitset(set);
    conn->flush();
    EXPECT_EQ(200, conn->readByte());
    EXPECT_EQ(-300, conn->readShort());
    EXPECT_EQ(0x7abbccdd, conn->readInt());
    EXPECT_EQ(-5000000000LL, conn->readLong());
    // readBin allocates the object and passes it out through the reference, so the caller has to
    // delete it; the unique_ptr takes it over before the first check that uses it. The return
    // value is the length, 10 here.
    util::Bin* received = nullptr;
    EXPECT_EQ(10, conn->readBin(received));
    std::unique_ptr<util::Bin> owned(received);
    EXPECT_TRUE(*received == blob);
    std::unique_ptr<util::Bitset> bits(conn->readBitset());
    EXPECT_TRUE(*bits == set);
    conn->close();
    EXPECT_FALSE(conn->isConnected());
    // Looks at the close from the other end: isConnected only shows this side's state, while this
    // shows that the peer saw the connection end.
    EXPECT_TRUE(server.connection(0)->waitForClose(5000));
}

TEST(SocketConnectionTest, TextsAgainstAScriptedPeer) {
    // The peer reads the agent's text frames with the independent codec and answers with short texts.
    LoopbackServer server([](PeerSocket& peer) {
        FrameStream frames(peer);
        for (int i = 0; i < 2; ++i) {
            testsupport::WireText text = frames.readText();
            // Each answer packs what the peer decoded into one text: "hello" written as UTF-8
            // comes back as "1209:hello", and a null text as "367:null". One comparison thus
            // covers the character set number, the null flag and the bytes.
            frames.writeShortText(std::to_string(text.ccsid) + ":" + (text.isNull ? "null" : text.bytes));
        }
    });
    auto conn = connectTo(server);
    conn->writeUtf8String("hello");
    // A null pointer is legal and travels as a null text with its character set number, which the
    // peer can tell from an empty text.
    conn->writeAsciiString(nullptr);
    conn->flush();
    util::String answer;
    conn->readString(answer);
    EXPECT_STREQ("1209:hello", answer.c_str());
    char buffer[32];
    // This overload returns the number of bytes stored, and the string is built from that count,
    // so the check does not depend on a terminating zero in the buffer.
    int n = conn->readString(buffer, sizeof buffer);
    EXPECT_EQ("367:null", std::string(buffer, static_cast<size_t>(n)));
    EXPECT_TRUE(server.scriptErrors().empty());
}

// readInt treats a time-out as fatal and closes the connection. The next test makes the same wait
// through receiveExact with its last argument true, where the socket stays open.
TEST(SocketConnectionTest, SilentPeerTimesOutAndCloses) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server, 100 * kMs);
    EXPECT_EQ(100 * kMs, conn->getSoTimeout());
    auto start = Clock::now();
    int32_t code = codeOf([&] { conn->readInt(); });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(70007, code);
    // The lower bound sits a little under the configured 100 ms to allow for rounding in the
    // timers and the conversion. The upper one is wide so that a loaded machine does not fail the
    // test, yet it still catches a wait that ignores the time-out.
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(conn->isConnected());
}

TEST(SocketConnectionTest, TimeOutWithKeepOpenLeavesTheSocketUsable) {
    // The peer answers an int32 only after the agent sent a byte.
    LoopbackServer server([](PeerSocket& peer) {
        FrameStream frames(peer);
        // The script blocks here until the agent's byte comes, which ensures that the timed
        // receive finds no data, however the threads are scheduled.
        frames.readInt8();
        frames.writeInt32(4711);
        peer.waitForEof();
    });
    auto conn = connectTo(server, 100 * kMs);
    char buffer[4];
    auto start = Clock::now();
    // The last argument asks for the connection to survive a time-out. The error is raised all the
    // same, so a caller has to catch it before going on with the socket.
    int32_t code = codeOf([&] { conn->receiveExact(buffer, 4, true); });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(70007, code);
    EXPECT_GE(elapsed, 90);
    ASSERT_TRUE(conn->isConnected());
    // The answer is not timed: a slow peer thread on a busy machine must not fail the test.
    ASSERT_EQ(0, conn->setSoTimeout(0));
    // This byte releases the peer from its readInt8; without the flush it would stay in the output
    // buffer and both sides would wait for each other.
    conn->writeByte(1);
    conn->flush();
    EXPECT_EQ(4711, conn->readInt());
}

TEST(SocketConnectionTest, CloseFromAnotherThreadEndsABlockedReceive) {
    LoopbackServer server(LoopbackServer::silent());
    // With a receive time-out of 0 and a peer that sends nothing, only the close can end the read.
    // A non-zero time-out could end it too and hide a close that wakes nobody.
    auto conn = connectTo(server, 0, 0);
    std::atomic<long> readerTid{0};
    std::atomic<int32_t> readerCode{-1};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        // The directories under /proc/self/task are named by kernel thread ids, which
        // std::thread::id does not give, hence the direct system call.
        readerTid = static_cast<long>(syscall(SYS_gettid));
        readerCode = codeOf([&] { conn->readInt(); });
        readerDone = true;
    });
    // The id is tested first because it is 0 until the reader has started. State 'S' then shows
    // the thread asleep, so that the close meets a blocked receive and not one that has yet to
    // begin.
    ASSERT_TRUE(waitUntil([&] { return readerTid != 0 && threadState(readerTid) == 'S'; }));
    auto start = Clock::now();
    conn->close();
    // The end is observed through the flag so that the elapsed time is taken before the join and
    // covers the wake-up alone.
    bool ended = waitUntil([&] { return readerDone.load(); }, 5000);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    reader.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(elapsed, 1000);
    // The join above guarantees that codeOf's result has replaced the initial -1, so a non-zero
    // value here is an error that readInt raised.
    EXPECT_NE(0, readerCode.load());
    EXPECT_FALSE(conn->isConnected());
}

TEST(SocketConnectionTest, AbortIoEndsABlockedReceiveAndLeavesTheCloseToTheReader) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server, 0, 0);
    std::atomic<long> readerTid{0};
    std::atomic<int32_t> readerCode{-1};
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        readerTid = static_cast<long>(syscall(SYS_gettid));
        // These 4 bytes are left unflushed on purpose: they are the pending output whose
        // disappearance is checked through getBufferedLength at the end.
        conn->writeInt(5);
        readerCode = codeOf([&] { conn->readInt(); });
        readerDone = true;
    });
    ASSERT_TRUE(waitUntil([&] { return readerTid != 0 && threadState(readerTid) == 'S'; }));
    // abortIo ends the blocked receive but leaves the cleaning up to the thread that owns the
    // connection. The reader's failing readInt then closes the socket and drops the output, so
    // both can be checked only after the join.
    conn->abortIo();
    EXPECT_TRUE(waitUntil([&] { return readerDone.load(); }, 5000));
    reader.join();
    EXPECT_NE(0, readerCode.load());
    EXPECT_FALSE(conn->isConnected()) << "the reader's failed receive closed the connection";
    EXPECT_EQ(0, conn->getBufferedLength()) << "and dropped its own output";
    // By now the reader has closed the connection; an abort that comes this late must find nothing
    // to do and return.
    conn->abortIo();
}

// A peer that drips its bytes: one every intervalMs, for ever (until the client closes).
testsupport::PeerScript dripping(int intervalMs) {
    return [intervalMs](PeerSocket& peer) {
        for (uint32_t i = 0;; ++i) {
            // The wait serves as both the pause between two bytes and the test for the client's
            // close. A plain sleep would notice the close only through a failing write.
            if (peer.waitForEof(intervalMs)) {
                return;
            }
            // The bytes run through the digits '0' to '9' over and over: i = 12 gives 0x30 + 2,
            // which is '2'.
            peer.writeAll(std::string(1, static_cast<char>(0x30 + i % 10)));
        }
    };
}

// The same over an HTTP tunnel: every request is answered with a response head that never ends, one byte
// every intervalMs.
testsupport::PeerScript drippingHttpHead(int intervalMs) {
    return [intervalMs](PeerSocket& peer) {
        // The text stops inside a header value, so the 'x' bytes that follow only lengthen that
        // value. The empty line that would end the head does not come, and the client has to go on
        // reading.
        const std::string head = "HTTP/1.1 200 OK\r\nX-Padding: ";
        for (size_t i = 0;; ++i) {
            if (peer.waitForEof(intervalMs)) {
                return;
            }
            peer.writeAll(std::string(1, i < head.size() ? head[i] : 'x'));
        }
    };
}

// A peer that drips a byte well within every read's time-out cannot stretch an exchange past its deadline,
// over a plain socket and over an HTTP tunnel (whose response head is read a byte at a time); without a
// deadline the time-out of each read still applies.
TEST(SocketConnectionTest, ADeadlineEndsAnExchangeWithADrippingPeer) {
    // Both cases run through the same body. For the tunnel, connect returns 0 although the
    // response head cannot be complete, so it is the receive below that reads the head and has to
    // keep to the deadline.
    const struct {
        const char* name;
        testsupport::PeerScript script;
        int32_t kind;
    } peers[] = {
        {"plain", dripping(100), SocketConnection::kSocketPlain},
        {"HTTP tunnel", drippingHttpHead(100), SocketConnection::kSocketHttpTunnel},
    };
    for (const auto& p : peers) {
        SCOPED_TRACE(p.name);
        LoopbackServer server(p.script);
        // The read time-out of 30 s cannot help here, since a byte arrives about every 100 ms and
        // each read starts its wait anew. Filling the 4096 byte buffer at that rate would take
        // some 410 s.
        SocketConnection conn(nullptr, "127.0.0.1", server.port(), 30000 * kMs, 5000 * kMs, 65536);
        ASSERT_EQ(0, conn.connect(p.kind));
        const auto start = Clock::now();
        int32_t code;
        {
            // The scope sets the deadline for the inner block only and puts back the previous one,
            // here none, when it ends. It opens after connect, so the 500 ms cover the receive
            // alone.
            SocketConnection::DeadlineScope bounded(conn, util::Deadline::in(500 * kMs));
            char buffer[4096];
            code = codeOf([&] { conn.receiveExact(buffer, sizeof buffer, false); });
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(70007, code);
        // 400 leaves a margin below the 500 ms deadline. A smaller value would mean that the
        // exchange failed for some reason other than the deadline.
        EXPECT_GE(elapsed, 400);
        EXPECT_LT(elapsed, 5000) << "the drip stretched the exchange";
        EXPECT_FALSE(conn.isConnected());
        EXPECT_FALSE(conn.getDeadline().isSet()) << "the scope put the connection's deadline back";
    }
}

TEST(SocketConnectionTest, ADeadlineThatPassedFailsConnectAndIoAtOnce) {
    LoopbackServer server(LoopbackServer::echo());
    SocketConnection conn(nullptr, "127.0.0.1", server.port(), 30000 * kMs, 5000 * kMs, 65536);
    // A deadline 0 microseconds from now has passed by the time connect looks at it. The server is
    // listening, so the failure can only come from the deadline.
    conn.setDeadline(util::Deadline::in(0));
    EXPECT_EQ(70007, codeOf([&] { conn.connect(SocketConnection::kSocketPlain); }));
    EXPECT_FALSE(conn.isConnected());
    // A default-constructed Deadline is an unset one, so this removes the limit and does not set a
    // new one.
    conn.setDeadline(util::Deadline());
    ASSERT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    conn.setDeadline(util::Deadline::in(0));
    // The same code as for a time-out although 30 s are configured: a deadline that has passed
    // overrules the longer time-out, and the read does not start to wait.
    EXPECT_EQ(70007, codeOf([&] { conn.readInt(); }));
    // With the deadline gone the configured time-out is back: the echo answers.
    conn.setDeadline(util::Deadline());
    ASSERT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    conn.writeInt(4711);
    conn.flush();
    EXPECT_EQ(4711, conn.readInt());
}

// cancel from another thread ends a blocked read without any lock of the owner, and no connect or I/O
// starts on the connection afterwards, also one racing the cancel; resume lifts it.
TEST(SocketConnectionTest, CancelEndsABlockedReadAndRefusesEveryLaterConnect) {
    LoopbackServer server(LoopbackServer::silent());
    // Both time-outs are 0, so nothing but the cancel can end the reader's wait.
    SocketConnection conn(nullptr, "127.0.0.1", server.port(), 0, 0, 65536);
    ASSERT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    std::atomic<long> readerTid{0};
    std::atomic<int32_t> readerCode{-1};
    std::thread reader([&] {
        readerTid = static_cast<long>(syscall(SYS_gettid));
        readerCode = codeOf([&] { conn.readInt(); });
    });
    ASSERT_TRUE(waitUntil([&] { return readerTid != 0 && threadState(readerTid) == 'S'; }));
    conn.cancel();
    // Joined with no time limit: if cancel failed to wake the reader, the test would hang here and
    // not report a failure.
    reader.join();
    EXPECT_NE(0, readerCode.load());
    EXPECT_FALSE(conn.isConnected());
    // The cancel outlives the socket it ended. Later connects are refused with a status of their
    // own, which a caller can tell from a network error, until resume is called.
    EXPECT_EQ(SocketConnection::kStatusCancelled, codeOf([&] { conn.connect(SocketConnection::kSocketPlain); }));
    EXPECT_FALSE(conn.isConnected());
    // A connect that runs while another thread cancels: either it fails or its socket is shut down.
    conn.resume();
    for (int round = 0; round < 20; ++round) {
        conn.resume();
        std::thread canceller([&] { conn.cancel(); });
        // The peer stays silent, so this code returns only because of the cancel, wherever that
        // falls: before or during the connect, which then fails, or after it, when the read is
        // ended. A result of 0 would mean that a cancel got lost between the two calls.
        const int32_t code = codeOf([&] {
            conn.connect(SocketConnection::kSocketPlain);
            conn.readInt();
        });
        // The join also keeps the rounds apart. A canceller still running could strike after the
        // next round's resume, or after the last one, where the connect has to succeed.
        canceller.join();
        EXPECT_NE(0, code);
        EXPECT_FALSE(conn.isConnected());
    }
    conn.resume();
    ASSERT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    EXPECT_TRUE(conn.isConnected());
}

// What a forked child does with an inherited connection, here in one process: the descriptor becomes
// /dev/null, nothing is connected and the pending output is dropped. The connection may connect again; the
// socket it let go of is freed with its next close or with the connection.
TEST(SocketConnectionTest, ADetachedSocketBecomesDevNullAndIsFreedLater) {
    LoopbackServer server(LoopbackServer::echo());
    // The first pass lets the destructor free the detached socket; the second frees it through a
    // new connect and a close.
    for (bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "connects again" : "destroyed");
        // The time-out of 5 s makes an echo that fails to come after the reconnect an error and
        // not a hang.
        auto conn = connectTo(server, 5000 * kMs);
        // getOsSocketFD returns a status and getOsSocket the descriptor itself. The number has to
        // be taken before the detach, as the check below looks up that same number afterwards.
        ASSERT_EQ(0, conn->getOsSocketFD());
        const int fd = conn->getOsSocket();
        // Left unflushed, so that the reconnecting pass can tell whether the detach dropped it: if
        // it had stayed in the buffer, the echo would return 7 before 42.
        conn->writeInt(7);
        EXPECT_TRUE(conn->detachInForkedChild());
        EXPECT_FALSE(conn->detachInForkedChild()) << "nothing left to let go of";
        EXPECT_FALSE(conn->isConnected());
        struct stat status;
        // fstat succeeds because the number is still open, only pointing elsewhere. Had the detach
        // simply closed it, the next file opened in the process could have received the same
        // number while the old socket object still held it.
        ASSERT_EQ(0, fstat(fd, &status));
        EXPECT_TRUE(S_ISCHR(status.st_mode));
        if (reconnect) {
            ASSERT_EQ(0, conn->connect(SocketConnection::kSocketPlain));
            conn->writeInt(42);
            conn->flush();
            EXPECT_EQ(42, conn->readInt()) << "nothing of the old output";
            conn->close();
            EXPECT_FALSE(conn->isConnected());
        }
    }
}

TEST(SocketConnectionTest, ConcurrentClosesFreeTheSocketOnce) {
    LoopbackServer server(LoopbackServer::silent());
    for (int round = 0; round < 20; ++round) {
        auto conn = connectTo(server, 0, 0);
        std::atomic<bool> go{false};
        std::atomic<int> readerEnded{0};
        std::thread reader([&] {
            // The result is ignored because the reader may be blocked in its receive when the
            // closes come or may start only after them. Both ways end in an error, and the test is
            // about the read ending at all.
            codeOf([&] { conn->readInt(); });
            readerEnded = 1;
        });
        std::thread a([&] {
            // Both threads spin on the flag so that their closes start as close together as
            // possible; waking them through a condition variable would spread them out. Twenty
            // rounds raise the chance that the two really overlap.
            while (!go) {
            }
            conn->close();
        });
        std::thread b([&] {
            while (!go) {
            }
            conn->close();
        });
        go = true;
        a.join();
        b.join();
        reader.join();
        EXPECT_EQ(1, readerEnded.load());
        EXPECT_FALSE(conn->isConnected());
    }
}

TEST(SocketConnectionTest, CloseFromAnotherThreadWhileTheOwnerWritesAndFlushes) {
    // The owner keeps filling and flushing its output buffer while another thread closes the connection:
    // the close must not touch the buffer under the owner's hands (ThreadSanitizer), and the owner ends
    // with an error and finds its unsent output dropped.
    LoopbackServer server(LoopbackServer::silent());
    const std::string chunk(3000, 'c');
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The small buffer keeps the owner busy with it. One turn of the loop writes 1 + 4 + 3000
        // + 8 = 3013 bytes, which is over the 2048 limit below, so each turn ends in a flush
        // unless flushIfFull has already sent the bytes.
        auto conn = connectTo(server, 0, 0, 4096);
        std::atomic<int32_t> code{0};
        std::atomic<int> flushes{0};
        std::thread owner([&] {
            util::Signal::AutoBlockSigPipe noSigPipe;  // a send after the shutdown raises SIGPIPE
            code = codeOf([&] {
                // The loop has no exit of its own; the ConnectionError raised once the connection
                // is closed is what ends it, and codeOf turns that into the code checked below.
                for (;;) {
                    conn->writeByte(1);
                    conn->writeInt(2);
                    conn->writeBytes(chunk.data(), static_cast<int32_t>(chunk.size()));
                    conn->writeLong(3);
                    conn->flushIfFull();
                    if (conn->getBufferedLength() > 2048) {
                        conn->flush();
                    }
                    flushes.fetch_add(1);
                }
            });
        });
        // Waiting for completed turns proves that the owner is in full swing. The threshold grows
        // from 20 to 40 over the rounds, so the close falls at different points.
        ASSERT_TRUE(waitUntil([&] { return flushes.load() > 20 + round * 5; }));
        conn->close();
        owner.join();
        EXPECT_NE(0, code.load());
        EXPECT_FALSE(conn->isConnected());
        // Nothing of the old output reaches the next connection.
        ASSERT_EQ(0, conn->connect(SocketConnection::kSocketPlain));
        conn->writeInt(7);
        conn->flush();
        // Each round opens two connections, the one closed under the owner and the one made after
        // it, so round 0 uses indexes 0 and 1 and round 3 uses 6 and 7. The second of the pair is
        // the one to inspect.
        auto next = server.connection(static_cast<size_t>(2 * round + 1));
        ASSERT_TRUE(next->waitForBytes(4, 5000));
        conn->close();
        // Waiting for the close before comparing makes sure that the peer has everything. A
        // comparison after the first 4 bytes could miss old output arriving behind them.
        ASSERT_TRUE(next->waitForClose(5000));
        EXPECT_EQ(WireWriter().int32(7).bytes(), next->bytes());
    }
}

TEST(SocketConnectionTest, OwnerReconnectsAndWritesWhileAnotherThreadCloses) {
    // The owner, woken from its receive by a close on another thread, reconnects and writes into the output
    // buffer at once: the closing thread's reset of that buffer must be done by then (ThreadSanitizer).
    LoopbackServer server(LoopbackServer::silent());
    for (int round = 0; round < 5; ++round) {
        auto conn = connectTo(server, 0, 0);
        std::atomic<long> ownerTid{0};
        // The starting values are the opposite of what is expected, 0 where an error must come and
        // -1 where 0 must come, so a step that did not run cannot pass for a success.
        std::atomic<int32_t> readCode{0};
        std::atomic<int32_t> reconnectCode{-1};
        std::thread owner([&] {
            ownerTid = static_cast<long>(syscall(SYS_gettid));
            readCode = codeOf([&] { conn->readInt(); });
            reconnectCode = codeOf([&] {
                conn->connect(SocketConnection::kSocketPlain);
                conn->writeInt(7);
                conn->flush();
            });
        });
        ASSERT_TRUE(waitUntil([&] { return ownerTid != 0 && threadState(ownerTid) == 'S'; }));
        conn->close();
        owner.join();
        EXPECT_NE(0, readCode.load());
        EXPECT_EQ(0, reconnectCode.load());
        // The close may still be at work while the owner reconnects. It has to affect only the
        // socket it found and must not take down the new connection or clear bytes written for it.
        EXPECT_TRUE(conn->isConnected());
        EXPECT_EQ(0, conn->getBufferedLength());
    }
}

TEST(SocketConnectionTest, DescriptorQueriedFromSeveralThreads) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server, 0, 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The four threads make 800 pairs of queries in all. Failures are only counted
                // here, so a fault gives one message at the end and not hundreds.
                if (conn->getOsSocketFD() != 0 || conn->getOsSocket() < 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
}

namespace {

// An accepted socket whose remote address has no IP text: the connection then cannot resolve its peer.
class UnresolvableAcceptedSocket : public util::AprSocket {
public:
    // The remote address is given a family other than IP and a length of 0, which leaves APR
    // nothing to turn into text. ipaddr_ptr points into this same object, so the object must not
    // be copied or moved.
    UnresolvableAcceptedSocket(apr_socket_t* socket, apr_pool_t* pool) : util::AprSocket(socket) {
        std::memset(&m_remote, 0, sizeof m_remote);
        m_remote.pool = pool;
        m_remote.family = AF_UNIX;
        m_remote.ipaddr_ptr = &m_remote.sa;
        m_remote.ipaddr_len = 0;
    }
    apr_status_t getAddress(apr_sockaddr_t** address, apr_interface_e which) override {
        // Only the remote side is replaced; a question for the local address still gets the real
        // socket's answer.
        if (which != APR_REMOTE) {
            return util::AprSocket::getAddress(address, which);
        }
        *address = &m_remote;
        return APR_SUCCESS;
    }

private:
    apr_sockaddr_t m_remote;
};

}  // namespace

TEST(SocketConnectionTest, AcceptedSocketWhosePeerCannotBeResolvedFreesItsPool) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    bool destroyed = false;
    // APR runs a pool's cleanups when the pool is destroyed, so the flag reports exactly that. It
    // lives on the test's stack and is declared there so that it outlasts the pool. The last
    // argument is the cleanup for child processes, which has nothing to do.
    apr_pool_cleanup_register(
        pool, &destroyed,
        [](void* flag) -> apr_status_t {
            *static_cast<bool*>(flag) = true;
            return APR_SUCCESS;
        },
        apr_pool_cleanup_null);
    apr_socket_t* raw = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_socket_create(&raw, APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool));
    auto* accepted = new UnresolvableAcceptedSocket(raw, pool);
    // The accepted socket and the pool are handed over with the call, and nothing in this test
    // releases them. When the constructor throws, no connection object is left to do so later, so
    // the pool must be gone by the time the exception arrives.
    EXPECT_THROW(SocketConnection(nullptr, accepted, pool, 0, 0, 1024), util::ConnectionError);
    EXPECT_TRUE(destroyed);
}

TEST(SocketConnectionTest, PeerClosingMidStreamClosesTheConnection) {
    // The peer ends the connection after 4 bytes, exactly the size of the int written below, so
    // the read that follows meets the end of the stream and not a time-out.
    LoopbackServer server(LoopbackServer::closeAfter(4));
    auto conn = connectTo(server, 5000 * kMs);
    conn->writeInt(1);
    conn->flush();
    int32_t code = codeOf([&] { conn->readInt(); });
    EXPECT_EQ(70014, code);  // end of file
    EXPECT_FALSE(conn->isConnected());
    // The first read reported the end of the stream and closed the socket. From here on the error
    // says that there is no socket at all, so the two cases can be told apart by their codes.
    EXPECT_EQ(88, codeOf([&] { conn->readInt(); }));
    // The write only fills the buffer, which works without a socket; the flush is the call that
    // fails.
    EXPECT_EQ(88, codeOf([&] { conn->writeInt(1), conn->flush(); }));
}

// Bytes the peer sent and nobody read must not turn the close into a reset: a reset would take the end of
// what this side wrote with it before the peer read it.
TEST(SocketConnectionTest, CloseWithUnreadInputDeliversEverythingWritten) {
    constexpr size_t kWritten = 400000;
    std::atomic<bool> unreadSent{false};
    std::atomic<bool> agentClosed{false};
    std::atomic<size_t> received{0};
    std::atomic<int> lastError{0};
    // The script runs on the server's side and refers to the atomics above, so these are declared
    // before the server and outlive it.
    LoopbackServer server([&](PeerSocket& peer) {
        peer.writeAll("unread input");
        unreadSent = true;
        // The peer holds back its reading until the agent has closed, so that data is still under
        // way at that moment. The result is ignored: after 5 s it reads anyway, which keeps a
        // stuck agent from blocking the script for good.
        waitUntil([&] { return agentClosed.load(); });
        char buffer[65536];
        for (;;) {
            // A plain recv is used because the test must tell an orderly end, 0, from an error,
            // below 0, whose errno is kept for the message at the end.
            const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                lastError = n < 0 ? errno : 0;
                return;
            }
            received += static_cast<size_t>(n);
        }
    });
    auto conn = connectTo(server, 5000 * kMs);
    // Without this wait the agent could finish its close before the peer's bytes were sent, and
    // the case of unread input would go untested.
    ASSERT_TRUE(waitUntil([&] { return unreadSent.load(); }));
    const std::string payload(kWritten, 'e');
    conn->writeBytes(payload.data(), static_cast<int32_t>(payload.size()));
    conn->flush();
    conn->close();
    agentClosed = true;
    // Stops at an error too, so that a reset is reported at once with its own text and not as a
    // wait that ran out.
    ASSERT_TRUE(waitUntil([&] { return received.load() == kWritten || lastError.load() != 0; }));
    server.stop();
    EXPECT_EQ(0, lastError.load()) << std::strerror(lastError.load());
    EXPECT_EQ(kWritten, received.load());
}

TEST(SocketConnectionTest, GarbageBlobFromThePeerIsAProtocolError) {
    LoopbackServer server(
        LoopbackServer::garbage(WireWriter().blobHeader(16, 0x12345678).raw("junk").bytes()));
    auto conn = connectTo(server, 5000 * kMs);
    util::Bin* bin = nullptr;
    EXPECT_EQ(22, codeOf([&] { conn->readBin(bin); }));
    // A failed readBin leaves the caller's pointer null, so there is nothing to delete after the
    // exception.
    EXPECT_EQ(nullptr, bin);
    EXPECT_FALSE(conn->isConnected());
    EXPECT_TRUE(server.connection(0)->waitForClose(5000));
}

TEST(SocketConnectionTest, RandomGarbageEndsInAnErrorOrAValue) {
    // Whatever a broken peer sends, every reader either returns or raises ConnectionError and closes.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        // The seed is passed in, which ties each round to its own set of 256 bytes and lets a
        // failure be traced to the seed printed with it.
        LoopbackServer server(LoopbackServer::garbage(256, seed));
        // Garbage may announce more data than the peer sends; the short time-out turns such a wait
        // into an error after 200 ms.
        auto conn = connectTo(server, 200 * kMs);
        int32_t code = codeOf([&] {
            // A thousand rounds need far more than 256 bytes, so the loop cannot run to its end
            // and some reader has to raise an error. That is why a code of 0 counts as a failure
            // below.
            for (int i = 0; i < 1000; ++i) {
                util::Bin* bin = nullptr;
                conn->readBin(bin);
                // Deleting null is allowed, so a null blob needs no special case; the pointer is
                // declared inside the loop and starts out null in each round.
                delete bin;
                std::unique_ptr<util::Bitset> set(conn->readBitset());
                util::String s;
                conn->readString(s);
            }
        });
        EXPECT_NE(0, code) << seed;
        EXPECT_FALSE(conn->isConnected()) << seed;
    }
}

// No guard here: SIGPIPE keeps its default action, which would end this process if the send raised it.
TEST(SocketConnectionTest, SendToAClosedPeerRaises) {
    // signal returns the previous handler, so this also proves that the default action was in
    // force and that no earlier test in the process had left SIGPIPE blocked out by a handler.
    ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
    LoopbackServer server(LoopbackServer::closeAfter(0));
    auto conn = connectTo(server, 5000 * kMs);
    ASSERT_TRUE(server.connection(0)->waitForClose(5000));
    std::string chunk(65536, 'x');
    int32_t code = 0;
    // The first sends may succeed, because the kernel accepts bytes until it learns that the peer
    // is gone. The loop therefore goes on until the first error, with 100 attempts as its limit.
    for (int i = 0; i < 100 && code == 0; ++i) {
        code = codeOf([&] { conn->sendExact(chunk.data(), static_cast<int32_t>(chunk.size())); });
    }
    // Which of the two codes comes depends on how far the peer's reset has got when the failing
    // send runs, so both are accepted.
    EXPECT_TRUE(code == 32 || code == 104) << code;
    EXPECT_FALSE(conn->isConnected());
}

TEST(SocketConnectionTest, ConnectOnAConnectedObjectKeepsTheBuffer) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server);
    conn->writeInt(1);
    // On a connected object connect reports success without doing anything: the 4 pending bytes
    // stay, and the server has accepted just one connection. After a close it behaves differently,
    // as the next test shows.
    EXPECT_EQ(0, conn->connect(SocketConnection::kSocketPlain));
    EXPECT_EQ(4, conn->getBufferedLength());
    EXPECT_TRUE(server.waitForAccepted(1));
    EXPECT_EQ(1u, server.acceptedCount());
}

TEST(SocketConnectionTest, ReconnectAfterCloseDropsOldOutput) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server);
    conn->close();
    // Writing without a socket raises nothing and fills the buffer. The connect that follows must
    // clear it, or 99 would be the first thing the new peer receives.
    conn->writeInt(99);
    EXPECT_EQ(0, conn->connect(SocketConnection::kSocketPlain));
    EXPECT_EQ(0, conn->getBufferedLength());
    conn->writeInt(7);
    conn->flush();
    auto second = server.connection(1);
    ASSERT_TRUE(second->waitForBytes(4, 5000));
    EXPECT_EQ(WireWriter().int32(7).bytes(), second->bytes());
}

TEST(SocketConnectionTest, RefusedConnect) {
    uint16_t port;
    {
        // The server exists only to obtain a free port. Once the block ends nothing listens there,
        // so the connect is refused at once and does not run into its time-out.
        LoopbackServer server(LoopbackServer::silent());
        port = server.port();
    }
    SocketConnection conn(nullptr, "127.0.0.1", port, 0, 1000 * kMs, 1024);
    try {
        conn.connect(SocketConnection::kSocketPlain);
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(111, e.getCode());
        // The message is put together from the step that failed, the code and the system's text,
        // separated by commas.
        EXPECT_STREQ("connect()/apr_socket_connect(), 111, Connection refused", e.what());
    }
    EXPECT_FALSE(conn.isConnected());
}

TEST(SocketConnectionTest, NameThatDoesNotResolve) {
    // The top-level domain "invalid" is reserved for names that do not exist, so the lookup fails
    // whatever the network is like.
    SocketConnection conn(nullptr, "no-such-host.invalid", 4711, 0, 0, 1024);
    try {
        conn.connect(SocketConnection::kSocketPlain);
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_NE(0, e.getCode());
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // message begins with this text. The rest, like the code above, depends on the resolver
        // and is left open.
        EXPECT_EQ(0, std::string(e.what()).rfind("connect()/apr_sockaddr_info_get(), ", 0)) << e.what();
    }
    EXPECT_FALSE(conn.isConnected());
}

TEST(SocketConnectionTest, SetHostAndPortResolveAgain) {
    LoopbackServer server(LoopbackServer::silent());
    SocketConnection conn(nullptr, "no-such-host.invalid", 1, 0, 0, 1024);
    // The failed lookup must leave nothing behind that keeps the next connect from resolving the
    // new host and port.
    EXPECT_NE(0, codeOf([&] { conn.connect(SocketConnection::kSocketPlain); }));
    conn.setHost("127.0.0.1");
    conn.setPort(server.port());
    EXPECT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    EXPECT_TRUE(server.waitForAccepted(1));
    util::String local;
    EXPECT_EQ(0, conn.getLocalAddress(local));
    EXPECT_STREQ("127.0.0.1", local.c_str());
    EXPECT_EQ(0, conn.getOsSocketFD());
    EXPECT_GE(conn.getOsSocket(), 0);
    apr_int32_t nodelay = 0;
    EXPECT_EQ(0, conn.getSocketOption(APR_TCP_NODELAY, &nodelay));
    // The test sets no option itself, so the 1 shows that the connection switches TCP_NODELAY on
    // while connecting.
    EXPECT_EQ(1, nodelay);
    EXPECT_EQ(nullptr, conn.getCipherName());
}

TEST(SocketConnectionTest, TimeOutSettings) {
    LoopbackServer server(LoopbackServer::silent());
    auto conn = connectTo(server, 0, 0);
    EXPECT_EQ(0, conn->setSoTimeout(0));
    // 0 means "wait without limit" when it is set, but reads back as -1, so the value from the
    // getter does not always equal the one that was set.
    EXPECT_EQ(-1, conn->getSoTimeout());
    EXPECT_EQ(0, conn->setSoTimeout(50 * kMs));
    EXPECT_EQ(50 * kMs, conn->getSoTimeout());
    // This time-out closes the connection, and the three checks after it rely on that: they show
    // the same settings and queries without a socket.
    EXPECT_EQ(70007, codeOf([&] { conn->readByte(); }));
    EXPECT_EQ(88, conn->setSoTimeout(10));
    EXPECT_EQ(88, conn->setSocketOption(APR_TCP_NODELAY, 1));
    // The two setters return 88 as a status, whereas getOsSocketFD raises it, so it needs codeOf.
    EXPECT_EQ(88, codeOf([&] { conn->getOsSocketFD(); }));
}

TEST(SocketConnectionTest, FindPort) {
    LoopbackServer server(LoopbackServer::silent());
    // The range holds one port, and the server occupies it, so the answer is 0, which stands for
    // "none found". The reversed range 10 to 5 below is empty and gives 0 as well.
    EXPECT_EQ(0, SocketConnection::findPort(server.port(), server.port()));
    EXPECT_EQ(0, SocketConnection::findPort(10, 5));
    uint16_t port = SocketConnection::findPort(server.port(), static_cast<uint16_t>(server.port() + 50));
    EXPECT_GT(port, server.port());
}

TEST(ServerSocketConnectionTest, ListenAcceptPollAndTalk) {
    // Port 0 leaves the choice to the system; the real number is known only after listen and is
    // read through getLocalPort.
    util::ServerSocketConnection listener(nullptr, "127.0.0.1", 0, 0, 0, 1024);
    EXPECT_EQ(0, listener.listen(SocketConnection::kStream, true));
    uint16_t port = listener.getLocalPort();
    ASSERT_NE(0, port);
    ASSERT_EQ(0, listener.createPollset());
    int32_t count = -1;
    const apr_pollfd_t* signalled = nullptr;
    // With a time-out of 0 poll looks once and returns. Nobody has connected yet, so this proves
    // that the success further down is caused by the client.
    EXPECT_EQ(70007, listener.poll(0, &count, &signalled));

    SocketConnection client(nullptr, "127.0.0.1", port, 5000 * kMs, 5000 * kMs, 1024);
    ASSERT_EQ(0, client.connect(SocketConnection::kSocketPlain));
    EXPECT_EQ(0, listener.poll(5000 * kMs, &count, &signalled));
    EXPECT_EQ(1, count);
    EXPECT_TRUE(listener.usesSocket(signalled[0].desc.s));

    apr_pool_t* pool = nullptr;
    ASSERT_EQ(0, apr_pool_create(&pool, nullptr));
    apr_socket_t* accepted = nullptr;
    ASSERT_EQ(0, listener.accept(&accepted, pool));
    // The accepted socket and its pool go to the connection together, so the test does not destroy
    // the pool itself. Host and port are taken from the remote address, hence the port must equal
    // the client's local one.
    SocketConnection served(nullptr, new util::AprSocket(accepted), pool, 5000 * kMs, 0, 1024);
    EXPECT_STREQ("127.0.0.1", served.getHost());
    EXPECT_EQ(client.getLocalPort(), served.getPort());
    EXPECT_TRUE(served.usesSocket(accepted));

    client.writeUtf8String("ping");
    client.flush();
    // The text is taken apart by hand to fix its layout: a short with the character set number
    // 1209, an int with the length 4, then the 4 bytes without a terminator, 10 bytes in all.
    EXPECT_EQ(1209, served.readShort());
    EXPECT_EQ(4, served.readInt());
    char text[4];
    served.receiveExact(text, 4, false);
    EXPECT_EQ("ping", std::string(text, 4));
    served.writeLong(42);
    served.flush();
    EXPECT_EQ(42, client.readLong());
}

TEST(ServerSocketConnectionTest, OnlyPlainSocketsListen) {
    struct Case {
        int32_t kind;
        const char* text;
    } cases[] = {
        {SocketConnection::kSocketTls,
         "util::SocketConnection::createSocket() ... cannot create a server socket using ssl."},
        {SocketConnection::kSocketHttpTunnel,
         "util::SocketConnection::createSocket() ... cannot create a server socket using http."},
    };
    for (const Case& c : cases) {
        util::ServerSocketConnection listener(nullptr, "127.0.0.1", 0, 0, 0, 1024);
        try {
            listener.listen(SocketConnection::kStream, true, c.kind);
            // Unlike FAIL this does not leave the function, so the second kind is still tested
            // when the first one wrongly succeeds.
            ADD_FAILURE();
        } catch (const util::ConnectionError& e) {
            EXPECT_STREQ(c.text, e.what());
        }
        EXPECT_FALSE(listener.isConnected());
    }
}

TEST(ServerSocketConnectionTest, BusyPortFailsToBind) {
    LoopbackServer server(LoopbackServer::silent());
    util::ServerSocketConnection listener(nullptr, "127.0.0.1", server.port(), 0, 0, 1024);
    try {
        listener.listen(SocketConnection::kStream, false);
        FAIL();
    } catch (const util::ConnectionError& e) {
        EXPECT_EQ(98, e.getCode());
        // Compares only the beginning, up to the code; what follows is left unchecked.
        EXPECT_EQ(0, std::string(e.what()).rfind(
                         "util::SocketConnection::listen() - binding socket failed, 98", 0));
    }
    EXPECT_FALSE(listener.isConnected());
}

TEST(ServerSocketConnectionTest, DatagramsBetweenTwoConnections) {
    util::ServerSocketConnection receiver(nullptr, "127.0.0.1", 0, 0, 0, 1024);
    EXPECT_EQ(0, receiver.listen(SocketConnection::kDatagram, false));
    // A datagram that did not arrive would leave the receiver waiting without end; this makes it
    // an error after 5 s.
    EXPECT_EQ(0, receiver.setSoTimeout(5000 * kMs));
    SocketConnection sender(nullptr, "127.0.0.1", receiver.getLocalPort(), 0, 0, 1024);
    EXPECT_EQ(0, sender.connect(SocketConnection::kSocketPlain, nullptr, SocketConnection::kDatagram));
    int32_t length = 5;
    // The length works in both directions: it goes in as the number of bytes to send and comes
    // back as the number sent.
    EXPECT_EQ(0, sender.sendTo("hello", &length));
    EXPECT_EQ(5, length);
    char buffer[16];
    // For receiving, the length goes in as the room in the buffer, 16, and comes back as the size
    // of the datagram, 5. It has to be set again here, because it still holds the result of the
    // send.
    length = sizeof buffer;
    EXPECT_EQ(0, receiver.receiveFrom(buffer, &length));
    EXPECT_EQ("hello", std::string(buffer, static_cast<size_t>(length)));
}

TEST(SocketConnectionTest, OperationsWithoutASocket) {
    SocketConnection conn(nullptr, "127.0.0.1", 1, 0, 0, 1024);
    int32_t length = 3;
    char buffer[3];
    // Without a socket the calls fail in two ways: those that return a status give 88, and
    // receiveExact raises it.
    EXPECT_EQ(88, conn.sendTo("abc", &length));
    EXPECT_EQ(88, conn.receiveFrom(buffer, &length));
    EXPECT_EQ(88, codeOf([&] { conn.receiveExact(buffer, 3, true); }));
    util::String local;
    EXPECT_EQ(88, conn.getLocalAddress(local));
    // The connection has no socket, and null is passed in. The two must not count as equal, or a
    // caller would take "no socket" for a match.
    EXPECT_FALSE(conn.usesSocket(nullptr));
    EXPECT_EQ(0, conn.getLocalPort());
    conn.close();
    conn.shutdown();
    // Zero bytes are satisfied without asking for a socket, so the same call that fails for 3
    // bytes succeeds here.
    EXPECT_NO_THROW(conn.receiveExact(buffer, 0, false));
}

// A socket whose receive and send answer scripted statuses, injected through the socket factory.
class ScriptedSocket : public util::Socket {
public:
    // Each call takes one status from the front of its queue and moves no data; once the queue is
    // empty, recv serves bytes from input and send appends to output. A test thus sets the number
    // of failures that come before the first success.
    std::deque<apr_status_t> recvStatuses;
    std::deque<apr_status_t> sendStatuses;
    std::string input;
    std::string output;
    bool refuseConnect = false;

    apr_status_t bind(apr_sockaddr_t*) override { return 0; }
    apr_status_t close() override { return 0; }
    apr_status_t connect(apr_sockaddr_t*) override {
        if (refuseConnect) {
            // Raises an error of its own where a socket would normally return a status, so that
            // the connection's handling of an exception in the middle of connect can be tested.
            throw util::ConnectionError("handshake refused", 20014);
        }
        return 0;
    }
    apr_status_t getAddress(apr_sockaddr_t**, apr_interface_e) override { return APR_ENOTIMPL; }
    apr_status_t getOption(apr_int32_t, apr_int32_t*) override { return 0; }
    bool isSame(apr_socket_t*) const override { return false; }
    apr_status_t recv(char* buffer, apr_size_t* length) override {
        if (!recvStatuses.empty()) {
            apr_status_t status = recvStatuses.front();
            recvStatuses.pop_front();
            *length = 0;
            return status;
        }
        apr_size_t n = std::min<apr_size_t>(*length, 1);  // one byte at a time
        if (input.empty()) {
            *length = 0;
            // Input that has run out is the end of the stream and not a "try again"; a connection
            // that retries would otherwise loop here for ever.
            return APR_EOF;
        }
        buffer[0] = input[0];
        input.erase(0, 1);
        *length = n;
        return 0;
    }
    apr_status_t recvFrom(apr_sockaddr_t*, apr_int32_t, char*, apr_size_t*) override { return APR_ENOTIMPL; }
    apr_status_t send(const char* data, apr_size_t* length) override {
        if (!sendStatuses.empty()) {
            apr_status_t status = sendStatuses.front();
            sendStatuses.pop_front();
            *length = 0;
            return status;
        }
        // The length is left as the caller set it, which says that everything was sent in one go.
        output.append(data, *length);
        return 0;
    }
    apr_status_t sendTo(apr_sockaddr_t*, apr_int32_t, const char*, apr_size_t*) override {
        return APR_ENOTIMPL;
    }
    apr_status_t setOption(apr_int32_t, apr_int32_t) override { return 0; }
    apr_status_t setTimeout(apr_interval_time_t) override { return 0; }
    apr_status_t shutdown(apr_shutdown_how_e) override { return 0; }
    apr_status_t getOsSocket(apr_os_sock_t* fd) override {
        *fd = 99;
        return 0;
    }
};

class ScriptedConnection : public SocketConnection {
public:
    // The port is not contacted, since connecting is answered by the scripted socket. The socket
    // passes to the connection, so a test may use its own pointer only as long as the connection
    // still holds it.
    explicit ScriptedConnection(ScriptedSocket* socket)
        : SocketConnection(nullptr, "127.0.0.1", 1, 0, 0, 64), m_next(socket) {}
    // Makes the state of the inherited lock visible to the tests, which expect 0 whenever no call
    // is running.
    uint32_t lockState() { return getLock().getState(); }

protected:
    util::Socket* newSocket(int32_t, ssl_ctx_st*, int, int, int, apr_pool_t*) override {
        util::Socket* s = m_next;
        // The socket is handed out once. Clearing the member keeps a second connect from receiving
        // an object that the connection may already have released.
        m_next = nullptr;
        return s;
    }

private:
    util::Socket* m_next;
};

TEST(SocketConnectionTest, TryAgainIsRetriedAndEveryLockIsReleasedOnce) {
    auto* socket = new ScriptedSocket;
    // Two calls answer "try again" before any data comes, and then each call gives one byte, so
    // the readInt below takes 2 + 4 = 6 calls of recv.
    socket->recvStatuses = {11, 11};
    socket->sendStatuses = {11};
    socket->input = WireWriter().int32(4711).bytes();
    ScriptedConnection conn(socket);
    EXPECT_EQ(0, conn.connect(SocketConnection::kSocketPlain));
    EXPECT_EQ(99, conn.getOsSocket());
    EXPECT_EQ(4711, conn.readInt());
    // A retry that took the lock once more, or gave it back twice, would leave a state other than
    // 0 after the call.
    EXPECT_EQ(0u, conn.lockState());
    conn.writeInt(5);
    conn.flush();
    EXPECT_EQ(WireWriter().int32(5).bytes(), socket->output);
    EXPECT_EQ(0u, conn.lockState());
    // A failure after the retries: raised, closed, lock free.
    socket->recvStatuses = {11, 104};
    // The first status is retried and the second raised. After that the connection has closed its
    // socket, so the test no longer touches the pointer.
    EXPECT_EQ(104, codeOf([&] { conn.readByte(); }));
    EXPECT_FALSE(conn.isConnected());
    EXPECT_EQ(0u, conn.lockState());
}

TEST(SocketConnectionTest, FailedSendRaisesAndLeavesTheLockFree) {
    auto* socket = new ScriptedSocket;
    socket->sendStatuses = {32};
    ScriptedConnection conn(socket);
    conn.connect(SocketConnection::kSocketPlain);
    conn.writeLong(1);
    EXPECT_EQ(32, codeOf([&] { conn.flush(); }));
    EXPECT_FALSE(conn.isConnected());
    // The 8 bytes that could not be sent are dropped with the connection, so they cannot turn up
    // on a later one.
    EXPECT_EQ(0, conn.getBufferedLength());
    EXPECT_EQ(0u, conn.lockState());
}

TEST(SocketConnectionTest, ASocketRaisingItsOwnErrorOnConnectIsClosed) {
    auto* socket = new ScriptedSocket;
    socket->refuseConnect = true;
    ScriptedConnection conn(socket);
    try {
        conn.connect(SocketConnection::kSocketPlain);
        FAIL();
    } catch (const util::ConnectionError& e) {
        // The socket's own error arrives with its code and text unchanged, not wrapped in the
        // message that connect builds for a failed status.
        EXPECT_EQ(20014, e.getCode());
        EXPECT_STREQ("handshake refused", e.what());
    }
    EXPECT_FALSE(conn.isConnected());
    // The exception leaves connect from the middle, so the lock has to be given back while the
    // stack unwinds.
    EXPECT_EQ(0u, conn.lockState());
}

TEST(SocketConnectionTest, UnknownSocketKindFailsWith88) {
    SocketConnection conn(nullptr, "127.0.0.1", 1, 0, 0, 64);
    EXPECT_EQ(88, codeOf([&] { conn.connect(7); }));
    EXPECT_FALSE(conn.isConnected());
}

TEST(SocketConnectionTest, DiagnosticsGoToTheLog) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    {
        // The log is created from the pool, so the inner block ends the connection, the server and
        // the log before the pool is destroyed.
        util::Log log(pool);
        log.setConsoleLevel(util::Log::kFinest);
        log.setFileLevel(util::Log::kNone);
        // A header with length 1 and parity 2 does not match, and both numbers must turn up in the
        // log line checked below.
        LoopbackServer server(LoopbackServer::garbage(WireWriter().blobHeader(1, 2).bytes()));
        SocketConnection conn(&log, "127.0.0.1", server.port(), 5000 * kMs, 5000 * kMs, 1024);
        // Capturing starts before connect so that its first line is included, and it ends before
        // the checks, which then work on the finished text.
        testing::internal::CaptureStderr();
        conn.connect(SocketConnection::kSocketPlain);
        util::Bin* bin = nullptr;
        int32_t code = codeOf([&] { conn.readBin(bin); });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(22, code);
        EXPECT_NE(std::string::npos, err.find("util::SocketConnection::connect() ... start"));
        EXPECT_NE(std::string::npos,
                  err.find("Successfully connected to 127.0.0.1:" + std::to_string(server.port())));
        EXPECT_NE(std::string::npos,
                  err.find("readBin: protocol error due to parity mismatch (length:1 parity:2)"));
        EXPECT_NE(std::string::npos, err.find("Connection::close()"));
    }
    apr_pool_destroy(pool);
}

}  // namespace
