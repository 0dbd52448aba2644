#pragma once

#include <cstdint>
#include <cstring>

#include "util/ArrayList.h"
#include "util/HashMap.h"
#include "util/TextRef.h"

namespace agent {

// One method a host registered with the Collector (a transformation), as the kit agent keeps it by method
// id: what request 24 sent for it, and the argument capture list and return type sent with requests 29 and
// 30. The texts and the argument array belong to the agent's string cache; the record owns its capture
// list. The instrumentation channel sends every record again after a reconnect.
//
// The fields are written under the instrumentation channel's socket mutex (where the requests go out) and
// read under it by the re-send.
struct MethodInfo {
    util::TextRef m_text1;
    util::TextRef m_text2;
    int32_t m_flags = 0;
    // The argument type texts; a method without arguments has one empty text.
    int32_t m_argumentCount = 0;
    const util::TextRef* m_arguments = nullptr;
    // Empty when none was given.
    util::TextRef m_externalCall;
    // The capture codes last sent with request 29, and whether it was sent.
    util::ArrayList<int32_t> m_captureList;
    bool m_argumentsRegistered = false;
    // The return-type code last sent with request 30, and whether it was sent.
    int32_t m_returnType = 0;
    bool m_returnTypeRegistered = false;

    // The method key: the first six fields as plain values with every byte between them zeroed, hashed and
    // compared byte for byte. Since every text and the argument array come from the string cache, two
    // registrations of the same method give equal keys.
    struct Key {
        const char* m_text1Bytes;
        const char* m_text2Bytes;
        const char* m_externalCallBytes;
        const void* m_arguments;
        int32_t m_text1Length;
        int32_t m_text2Length;
        int32_t m_externalCallLength;
        int32_t m_flags;
        int32_t m_argumentCount;
        int16_t m_text1Ccsid;
        int16_t m_text2Ccsid;
        int16_t m_externalCallCcsid;
    };
    Key m_key = {};

    // Fills the key from the fields (call after they are set).
    void makeKey() {
        memset(&m_key, 0, sizeof m_key);
        m_key.m_text1Bytes = m_text1.getBytes();
        m_key.m_text1Length = m_text1.getLength();
        m_key.m_text1Ccsid = m_text1.getCcsid();
        m_key.m_text2Bytes = m_text2.getBytes();
        m_key.m_text2Length = m_text2.getLength();
        m_key.m_text2Ccsid = m_text2.getCcsid();
        m_key.m_externalCallBytes = m_externalCall.getBytes();
        m_key.m_externalCallLength = m_externalCall.getLength();
        m_key.m_externalCallCcsid = m_externalCall.getCcsid();
        m_key.m_arguments = m_arguments;
        m_key.m_flags = m_flags;
        m_key.m_argumentCount = m_argumentCount;
    }
};

}  // namespace agent

namespace util {

// A method record is looked up by its key's bytes; the map stores the record pointer it was given.
template <>
struct HashMapKey<agent::MethodInfo*> {
    static agent::MethodInfo* store(agent::MethodInfo* key) { return key; }
    static bool isValid(agent::MethodInfo* key) { return key != nullptr; }
    static const void* bytes(agent::MethodInfo* key) { return &key->m_key; }
    static apr_ssize_t length(agent::MethodInfo*) { return static_cast<apr_ssize_t>(sizeof(agent::MethodInfo::Key)); }
};

}  // namespace util
