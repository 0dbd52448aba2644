#include <apr_general.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "metrics/EC2Detector.h"
#include "support/OwnMountTable.h"

// The AddressSanitizer build's defaults for every test binary (an ASAN_OPTIONS setting still wins). The
// runtime's watch on __tls_get_addr is off: for a library loaded with dlopen (the agent core) it takes a
// thread's dynamic TLS block that starts 16 bytes into a page for the header of an old C library's TLS block,
// reads a start and a size out of its own allocator's chunk header, and the leak check at exit then scans
// that made-up range (near address 0) and dies ("Tracer caught signal 11"). Without the watch the leak
// check scans every thread's static TLS only.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}

// GoogleTest main of every test binary: the process gets a mount table of its own (support/OwnMountTable.h),
// then APR is started once before the tests and stopped after them. No test probes a cloud's metadata
// service: the probe refuses every address but loopback ones.
int main(int argc, char** argv) {
    testsupport::enterOwnMountTable();
    if (apr_initialize() != APR_SUCCESS) {
        std::fprintf(stderr, "apr_initialize failed\n");
        return 2;
    }
    util::EC2Detector::setLoopbackOnly(true);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    apr_terminate();
    return result;
}
