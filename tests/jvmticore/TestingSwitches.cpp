// The switches of the agent core built for tests (src/technology/java/jvmti/JvmtiTestingHooks.h), read from
// the environment of the process the core is loaded into. The shipped library has none of them.

#include <jni.h>

#include <cstdlib>
#include <cstring>

extern "C" {

__attribute__((visibility("hidden"))) jint qvTestingJvmtiVersion(jint reported) {
    const char* text = std::getenv("QV_TEST_JVMTI_VERSION");
    if (text == nullptr || *text == '\0') {
        return reported;
    }
    char* end = nullptr;
    const long long version = std::strtoll(text, &end, 0);
    return *end == '\0' && version > 0 && version <= 0x7fffffff ? static_cast<jint>(version) : reported;
}

__attribute__((visibility("hidden"))) bool qvTestingFailAttach() {
    const char* text = std::getenv("QV_TEST_FAIL_ATTACH");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

__attribute__((visibility("hidden"))) bool qvTestingHeapDumpThroughJvmti() {
    const char* text = std::getenv("QV_TEST_HEAP_DUMP_THROUGH_JVMTI");
    return text != nullptr && std::strcmp(text, "1") == 0;
}

}  // extern "C"
