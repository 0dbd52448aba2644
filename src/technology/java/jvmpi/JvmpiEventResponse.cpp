#include "technology/java/jvmpi/JvmpiEventResponse.h"

namespace technology {
namespace java {
namespace jvmpi {

JvmpiEventResponse::~JvmpiEventResponse() = default;

const JvmpiMethodRecord* JvmpiClassLoadEventResponse::findMethod(jmethodID methodId) const {
    for (const JvmpiMethodRecord& method : m_methods) {
        if (method.methodId == methodId) {
            return &method;
        }
    }
    return nullptr;
}

}  // namespace jvmpi
}  // namespace java
}  // namespace technology
