/*
 * Tests waiting for socket input through a poll set, the socket wrapper beneath it, and polling on
 * a listening connection. The poll set tests register a descriptor, wait, and check which of three
 * ways the wait ends: a ready list, a status exception on time-out, or an interrupt exception.
 * Sockets and sets are built from an APR pool that has to outlive them. The last test runs
 * creation of a pollset against a concurrent poller and uses two atomic flags to order the
 * threads.
 */
#include <gtest/gtest.h>

#include <apr_network_io.h>
#include <apr_pools.h>

#include <atomic>
#include <thread>

#include "support/LoopbackServer.h"
#include "util/AprException.h"
#include "util/AprSocket.h"
#include "util/PollSet.h"
#include "util/ServerSocketConnection.h"

namespace {

using testsupport::LoopbackServer;
using testsupport::PeerSocket;

class PollSetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(APR_SUCCESS, apr_pool_create(&m_pool, nullptr)); }
    void TearDown() override { apr_pool_destroy(m_pool); }

    // A plain socket connected to the server, and its poll descriptor asking for input.
    apr_pollfd_t connectedDescriptor(util::AprSocket& socket, uint16_t port) {
        apr_sockaddr_t* address = nullptr;
        // The EXPECT checks do not stop the helper, because ASSERT needs a function returning
        // void. A failed connect is therefore recorded and the descriptor is still returned.
        EXPECT_EQ(APR_SUCCESS, apr_sockaddr_info_get(&address, "127.0.0.1", APR_INET, port, 0, m_pool));
        EXPECT_EQ(APR_SUCCESS, socket.connect(address));
        apr_pollfd_t fd{};
        fd.p = m_pool;
        fd.desc_type = APR_POLL_SOCKET;
        fd.reqevents = APR_POLLIN;
        fd.desc.s = socket.getAprSocket();
        return fd;
    }

    apr_pool_t* m_pool = nullptr;
};

TEST_F(PollSetTest, TimeOutWithoutData) {
    LoopbackServer server(LoopbackServer::silent());
    util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, m_pool);
    apr_pollfd_t fd = connectedDescriptor(socket, server.port());
    util::PollSet set(1, m_pool);
    set.add(fd);
    try {
        set.poll(0);
        // FAIL returns from the test body, so reaching it means poll(0) came back normally with
        // nothing to read.
        FAIL();
    } catch (const util::AprException& e) {
        EXPECT_EQ(70007, e.getStatus());
    }
}

TEST_F(PollSetTest, ReadinessIsReported) {
    LoopbackServer server([](PeerSocket& peer) {
        peer.writeAll("x");
        // The peer keeps its end open after the byte, so that the input reported comes from data
        // and not from a closed connection.
        peer.waitForEof();
    });
    util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, m_pool);
    apr_pollfd_t fd = connectedDescriptor(socket, server.port());
    util::PollSet set(1, m_pool);
    set.add(fd);
    util::ArrayList<const apr_pollfd_t*> ready = set.poll(5000000);
    ASSERT_EQ(1u, ready.size());
    EXPECT_EQ(socket.getAprSocket(), ready.get(0)->desc.s);
    EXPECT_NE(0, ready.get(0)->rtnevents & APR_POLLIN);
    // The result tells whether the descriptor was in the set: the first call finds it, the second
    // does not.
    EXPECT_TRUE(set.remove(fd));
    EXPECT_FALSE(set.remove(fd));
}

TEST_F(PollSetTest, InterruptBeforePollEndsItAtOnce) {
    util::PollSet set(1, m_pool);
    // The interrupt is remembered when nobody is waiting yet. Without that, poll(-1) has no time
    // limit and no descriptor to wake it, and the test would hang.
    set.interrupt();
    EXPECT_THROW(set.poll(-1), util::InterruptedException);
}

TEST_F(PollSetTest, InterruptFromAnotherThreadEndsAWait) {
    util::PollSet set(1, m_pool);
    std::atomic<bool> interrupted{false};
    std::thread waiter([&] {
        try {
            set.poll(-1);
        } catch (const util::InterruptedException& e) {
            EXPECT_STREQ("interrupted", e.what());
            interrupted = true;
        }
    });
    // Nothing makes sure the waiter is already inside poll. Either order must work: an early
    // interrupt is kept for the next poll, a late one wakes the wait.
    set.interrupt();
    waiter.join();
    EXPECT_TRUE(interrupted.load());
}

TEST_F(PollSetTest, RemovingADescriptorNeverAdded) {
    util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, m_pool);
    apr_pollfd_t fd{};
    fd.p = m_pool;
    fd.desc_type = APR_POLL_SOCKET;
    fd.reqevents = APR_POLLIN;
    fd.desc.s = socket.getAprSocket();
    util::PollSet set(2, m_pool);
    EXPECT_FALSE(set.remove(fd));
}

TEST(AprSocketTest, CloseTwiceAndIdentity) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    {
        // The inner block ends both sockets before the pool they were made from is destroyed.
        util::AprSocket socket(APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
        util::AprSocket other(APR_INET, SOCK_STREAM, APR_PROTO_TCP, pool);
        EXPECT_TRUE(socket.isSame(socket.getAprSocket()));
        EXPECT_FALSE(socket.isSame(other.getAprSocket()));
        EXPECT_FALSE(socket.isSame(nullptr));
        apr_os_sock_t fd = -1;
        EXPECT_EQ(APR_SUCCESS, socket.getOsSocket(&fd));
        EXPECT_GE(fd, 0);
        EXPECT_EQ(APR_SUCCESS, socket.close());
        EXPECT_TRUE(socket.isClosed());
        // Closing again is allowed and reports success.
        EXPECT_EQ(APR_SUCCESS, socket.close());
    }
    apr_pool_destroy(pool);
}

TEST(AprSocketTest, CreationFailureThrows) {
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_pool_create(&pool, nullptr));
    try {
        util::AprSocket socket(12345, SOCK_STREAM, APR_PROTO_TCP, pool);
        // ADD_FAILURE records the error without returning, so the pool is still destroyed below.
        ADD_FAILURE();
    } catch (const util::AprException& e) {
        EXPECT_NE(0, e.getStatus());
    }
    apr_pool_destroy(pool);
}

// The listener's pollset may be made while another thread polls the same connection (both under the read
// lock): the poller sees "no pollset" (88) until it exists, then the time-out of an empty wait.
TEST(ServerSocketPollTest, PollsetMadeWhileAnotherThreadPolls) {
    util::ServerSocketConnection listener(nullptr, "127.0.0.1", 0, 0, 0, 1024);
    ASSERT_EQ(0, listener.listen(util::SocketConnection::kStream, true));
    std::atomic<bool> started{false};
    std::atomic<bool> created{false};
    // A plain int is enough: the poller writes it once and this thread reads it only after join.
    int result = -1;
    std::thread poller([&] {
        int32_t count = 0;
        const apr_pollfd_t* signalled = nullptr;
        int status = 0;
        do {
            started = true;
            // The flag is read before polling. If it is already set, the pollset existed before
            // this poll, so a status of 88 is a real failure and ends the loop. Read afterwards,
            // the flag could turn true between the poll and the check and fail a correct run.
            bool last = created.load();
            status = listener.poll(0, &count, &signalled);
            if (last && status == 88) {
                break;
            }
        } while (status == 88);
        result = status;
    });
    // Creation waits until the poller is running, so that the two can overlap.
    while (!started.load()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(0, listener.createPollset());
    created = true;
    poller.join();
    EXPECT_EQ(70007, result);
}

}  // namespace
