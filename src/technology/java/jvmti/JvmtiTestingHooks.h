#pragma once

#include <jni.h>

// Switches that exist only in the agent core built for tests (tests/jvmticore/ defines them). The shipped
// library defines none: these hidden weak references resolve to null when it is linked, so its code never
// calls them and no other library of the process can provide them.
extern "C" {

// The JVMTI version the agent goes by, given the one the VM reports (QV_TEST_JVMTI_VERSION).
__attribute__((weak, visibility("hidden"))) jint qvTestingJvmtiVersion(jint reported);

// True when an attach is to fail after the agent started, as an attach that fails late does
// (QV_TEST_FAIL_ATTACH).
__attribute__((weak, visibility("hidden"))) bool qvTestingFailAttach();

// True when heap dumps are to go through JVMTI's heap functions even where the VM has a dumper of its own
// (QV_TEST_HEAP_DUMP_THROUGH_JVMTI).
__attribute__((weak, visibility("hidden"))) bool qvTestingHeapDumpThroughJvmti();

}  // extern "C"
