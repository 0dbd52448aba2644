#include <apr_general.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "metrics/EC2Detector.h"

// GoogleTest main of every test binary: APR is started once before the tests and stopped after them. No test
// probes a cloud's metadata service: the probe refuses every address but loopback ones.
int main(int argc, char** argv) {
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
