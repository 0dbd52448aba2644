// The SIGPIPE guard. Signal masks and dispositions are process state: this binary keeps them to itself, and
// each send to a closed peer runs in a child process so that a missing guard kills the child, not the tests.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "util/ConnectionError.h"
#include "util/Signal.h"
#include "util/SocketConnection.h"

namespace {

bool sigPipeBlocked() {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigPipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(SignalTest, NestedGuardsUnblockOnlyAtTheOutermost) {
    ASSERT_FALSE(sigPipeBlocked());
    {
        util::Signal::AutoBlockSigPipe outer;
        EXPECT_TRUE(outer.isBlocked());
        EXPECT_TRUE(sigPipeBlocked());
        {
            util::Signal::AutoBlockSigPipe inner;
            EXPECT_FALSE(inner.isBlocked());
        }
        EXPECT_TRUE(sigPipeBlocked());
    }
    EXPECT_FALSE(sigPipeBlocked());
}

TEST(SignalTest, BlockAndUnblockResults) {
    EXPECT_FALSE(util::Signal::unblockSigPipe(true));
    EXPECT_TRUE(util::Signal::blockSigPipe());
    EXPECT_FALSE(util::Signal::blockSigPipe());
    // A pending SIGPIPE is swallowed, not delivered.
    pthread_kill(pthread_self(), SIGPIPE);
    EXPECT_TRUE(sigPipePending());
    EXPECT_TRUE(util::Signal::unblockSigPipe(true));
    EXPECT_FALSE(sigPipePending());
    EXPECT_FALSE(sigPipeBlocked());
}

// Exit codes of the child.
enum ChildResult {
    kOk = 0,
    kNoError = 10,
    kWrongCode = 11,
    kStillPending = 12,
    kStillBlocked = 13,
    kSetup = 14
};

int sendToClosedPeerInChild(bool guarded) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return kSetup;
    }
    util::SocketConnection conn(nullptr, "127.0.0.1", ntohs(addr.sin_port), 0, 0, 1024);
    conn.connect(util::SocketConnection::kSocketPlain);
    int accepted = accept(listener, nullptr, nullptr);
    close(accepted);
    close(listener);
    int code = 0;
    {
        std::unique_ptr<util::Signal::AutoBlockSigPipe> guard(guarded ? new util::Signal::AutoBlockSigPipe
                                                                      : nullptr);
        std::string chunk(65536, 'x');
        for (int i = 0; i < 100 && code == 0; ++i) {
            try {
                conn.sendExact(chunk.data(), static_cast<int32_t>(chunk.size()));
            } catch (const util::ConnectionError& e) {
                code = e.getCode();
            }
        }
    }
    if (code == 0) {
        return kNoError;
    }
    if (code != EPIPE && code != ECONNRESET) {
        return kWrongCode;
    }
    if (sigPipePending()) {
        return kStillPending;
    }
    if (sigPipeBlocked()) {
        return kStillBlocked;
    }
    return kOk;
}

// Runs the send in a child; returns its wait status.
int runChild(bool guarded) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        int result = kSetup;
        try {
            result = sendToClosedPeerInChild(guarded);
        } catch (...) {
        }
        _exit(result);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return status;
}

// A SIGPIPE sent to the whole process while the guard holds it back is taken off when the guard ends; the
// guard only looks at what is pending and never waits for a signal. In a child: the child has one thread, so
// the signal cannot go elsewhere.
TEST(SignalTest, ProcessWideSigPipeIsSwallowedWithoutWaiting) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        int result = kOk;
        {
            util::Signal::AutoBlockSigPipe guard;
            kill(getpid(), SIGPIPE);
            if (!sigPipePending()) {
                result = kSetup;
            }
        }
        if (result == kOk && sigPipePending()) {
            result = kStillPending;
        }
        if (result == kOk && sigPipeBlocked()) {
            result = kStillBlocked;
        }
        // Nothing is pending now: a further block and consuming unblock returns at once, with false.
        if (result == kOk && (!util::Signal::blockSigPipe() || util::Signal::unblockSigPipe(true))) {
            result = kWrongCode;
        }
        _exit(result);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_FALSE(WIFSIGNALED(status)) << "child killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kOk, WEXITSTATUS(status));
}

TEST(SignalTest, SendToAClosedPeerInsideTheGuardGivesAnErrorAndNoSignal) {
    int status = runChild(true);
    ASSERT_NE(-1, status);
    ASSERT_FALSE(WIFSIGNALED(status)) << "child killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kOk, WEXITSTATUS(status));
}

// The agent's sockets keep SIGPIPE away by themselves: a caller without a guard gets the error and no signal.
TEST(SignalTest, WithoutAGuardTheSocketItselfKeepsSigPipeAway) {
    int status = runChild(false);
    ASSERT_NE(-1, status);
    ASSERT_FALSE(WIFSIGNALED(status)) << "child killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(kOk, WEXITSTATUS(status));
}

// The control: the same child set-up, writing to a closed peer with a bare write, is killed by SIGPIPE.
TEST(SignalTest, ABareWriteToAClosedPeerRaisesSigPipe) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            _exit(kSetup);
        }
        close(pair[1]);
        char byte = 0;
        ssize_t written = write(pair[0], &byte, 1);
        _exit(written < 0 ? kNoError : kSetup);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGPIPE, WTERMSIG(status));
}

}  // namespace
