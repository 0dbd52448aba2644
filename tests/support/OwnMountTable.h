#pragma once

#include <string>

namespace testsupport {

// A mount table of the test process's own, so that no test depends on the machine's mounts (a hung NFS or
// FUSE mount of the machine would otherwise hold up every look at the mount table and every process left in
// it). The test main calls enterOwnMountTable first: the process gets a mount namespace of its own whose
// mounts are private (nothing done in it reaches the machine's), and there every mount is detached
// (umount2 with MNT_DETACH, which asks nothing of the file system) but the root, /proc, /sys and /dev with
// the mounts below them, and the mounts on the way to what tests use: the system's folders (/usr, /etc, /lib,
// /bin, /sbin, /opt, /var, /run), the source and build trees, the working directory, the test program's
// folder and the temporary folder. Child processes (the launcher, Java VMs) inherit it.
//
// The namespace needs the right to make one (root, here); where the process cannot make it itself (a process
// of several threads, as under qemu-user, whose own threads run beside the program), the program may be
// started in one already (cmake/qemu-i386-run.sh uses `unshare --mount --propagation private`): the
// mounts are detached when the process's namespace differs from its parent's and no mount in it propagates
// to another namespace. Elsewhere the tests run with the machine's mount table.

// Called once, first thing in main (while the process has one thread). "" when the process has a mount table
// of its own, else why not.
std::string enterOwnMountTable();

}  // namespace testsupport
