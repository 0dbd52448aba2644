#pragma once

// A FUSE file system whose statfs never answers until told to (libfuse3 from Debian; only where the build
// found it, QV_HAVE_FUSE3): for HostAgentHungMountTest and for qvtesthungfs, which gives a command a hung
// mount of "the machine" (scripts/hung-mount-run.sh).

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

namespace testsupport {

// A FUSE file system with an empty root directory whose statfs answers only once the test lets it: until
// then every statfs of the file system waits in the kernel, as on a hard NFS mount whose server went away.
class HungFileSystem {
public:
    HungFileSystem() = default;
    ~HungFileSystem() { unmount(); }
    HungFileSystem(const HungFileSystem&) = delete;
    HungFileSystem& operator=(const HungFileSystem&) = delete;

    // Mounts it on the directory; "" or why it could not.
    std::string mount(const std::string& directory) {
        fuse_lowlevel_ops operations{};
        operations.getattr = &getattr;
        operations.lookup = &lookup;
        operations.statfs = &statfs;
        char name[] = "qvhungfs";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        m_session = fuse_session_new(&args, &operations, sizeof operations, this);
        fuse_opt_free_args(&args);
        if (m_session == nullptr) {
            return "fuse_session_new failed";
        }
        if (fuse_session_mount(m_session, directory.c_str()) != 0) {
            fuse_session_destroy(m_session);
            m_session = nullptr;
            return "fuse_session_mount failed (no /dev/fuse, or no right to mount)";
        }
        m_directory = directory;
        m_loop = std::thread([this] { fuse_session_loop(m_session); });
        return std::string();
    }

    // statfs calls waiting so far and answered.
    int waitingCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }
    // From now on statfs answers (also the calls that wait).
    void answer() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answering = true;
        m_changed.notify_all();
    }

    void unmount() {
        if (m_session == nullptr) {
            return;
        }
        answer();
        // The kernel ends the connection when the file system goes (after the calls still in it are
        // answered): the loop's read then fails and the loop returns, so that the session's descriptor is
        // closed only once its thread is gone. A thread of the process left in a call to a file system whose
        // loop no longer runs would wait for ever, and with it the process's exit.
        if (umount2(m_directory.c_str(), MNT_DETACH) != 0) {
            fuse_session_exit(m_session);
            fuse_session_unmount(m_session);
        }
        if (m_loop.joinable()) {
            m_loop.join();
        }
        fuse_session_unmount(m_session);
        fuse_session_destroy(m_session);
        m_session = nullptr;
    }

private:
    static HungFileSystem& of(fuse_req_t request) {
        return *static_cast<HungFileSystem*>(fuse_req_userdata(request));
    }

    static void getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
        if (inode != FUSE_ROOT_ID) {
            fuse_reply_err(request, ENOENT);
            return;
        }
        struct stat status {};
        status.st_ino = FUSE_ROOT_ID;
        status.st_mode = S_IFDIR | 0755;
        status.st_nlink = 2;
        fuse_reply_attr(request, &status, 1.0);
    }

    static void lookup(fuse_req_t request, fuse_ino_t, const char*) { fuse_reply_err(request, ENOENT); }

    static void statfs(fuse_req_t request, fuse_ino_t) {
        HungFileSystem& fs = of(request);
        {
            std::unique_lock<std::mutex> lock(fs.m_mutex);
            ++fs.m_waiting;
            fs.m_changed.wait(lock, [&] { return fs.m_answering; });
        }
        struct statvfs figures {};
        figures.f_bsize = 4096;
        figures.f_frsize = 4096;
        figures.f_blocks = 1000;
        figures.f_bfree = 600;
        figures.f_bavail = 500;
        figures.f_namemax = 255;
        fuse_reply_statfs(request, &figures);
    }

    fuse_session* m_session = nullptr;
    std::string m_directory;
    std::thread m_loop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answering = false;
    int m_waiting = 0;
};

}  // namespace testsupport
