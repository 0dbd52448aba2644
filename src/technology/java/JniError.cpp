/*
 * Maps JNI return codes to fixed texts that need no allocation and no release.
 */
#include "technology/java/JniError.h"

namespace technology {
namespace java {

const char* JniError::codeText(int32_t code) noexcept {
    switch (code) {
        case 0:
            return "success";
        case -2:
            return "thread detached from the VM";
        case -3:
            return "JNI version error";
        case -4:
            return "not enough memory";
        case -5:
            return "VM already created";
        case -6:
            return "invalid arguments";
        // Code -1 (JNI_ERR) has no case of its own and lands here, like positive codes.
        default:
            return "unknown error";
    }
}

}  // namespace java
}  // namespace technology
