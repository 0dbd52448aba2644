#pragma once

#include <cstdint>
#include <memory>

#include "util/AprPool.h"
#include "util/String.h"

namespace util {
class Log;
}

namespace technology {
namespace java {

// Reads the header of one class file as the virtual machine hands it to the class-load hook: the constant
// pool, the access flags and the names of the class, its super class and its interfaces (internal form with
// '/'), and nothing beyond them. The class bytes are neither copied nor owned; only the names become strings.
//
// One parser serves one image: the caller makes it, calls parse and reads the results. Failures are reported
// through hasError and getErrorMessage, never by an exception (only std::bad_alloc for the name strings
// leaves parse). It runs on the class-loading thread for every class: the constant-pool table is a table of
// entry offsets kept inside the object for ordinary classes; only a pool larger than that takes memory from
// the parser's own pool.
class ByteCodeParser {
public:
    // Constant-pool entries that fit into the table inside the object.
    static constexpr uint32_t kInlineEntries = 512;

    // Failure messages.
    static constexpr const char* kInvalidByteCode = "Invalid byte code";
    static constexpr const char* kInvalidFormat = "Invalid byte code format";
    static constexpr const char* kCannotReadConstantPool = "Cannot read constant pool";
    static constexpr const char* kInvalidClassIndex = "Invalid class index. Corrupt image?";
    static constexpr const char* kInvalidEntry = "Invalid constant pool entry. Corrupt image?";
    static constexpr const char* kOutOfScope = "Was trying to seek out of scope. Corrupt image?";
    static constexpr const char* kMissingClassName = "Missing class name after parsing";
    static constexpr const char* kMissingSuperClass = "Missing super class";
    static constexpr const char* kDynamicNotSupported =
        "Java classes with \"invokedynamic\" are not supported, skipping class transformation";

    // log (not owned) receives the trace and warning lines; null logs nothing.
    explicit ByteCodeParser(util::Log* log);
    virtual ~ByteCodeParser();
    ByteCodeParser(const ByteCodeParser&) = delete;
    ByteCodeParser& operator=(const ByteCodeParser&) = delete;

    // Reads the header of the image (kept, not copied: it must outlive the parser's results). True when the
    // header was read and the names are complete. A class that uses the constant-pool kinds of dynamic
    // invocation (method handles, method types, dynamic constants, invokedynamic) fails unless
    // allowDynamicInvocation is set (the debug flag debugAllowJava8Native). A parser that failed does not
    // parse again.
    bool parse(const unsigned char* image, int32_t length, bool allowDynamicInvocation);

    bool hasError() const { return m_error; }
    util::String getErrorMessage() const { return m_errorMessage; }

    util::String getClassName() const { return m_className; }
    // Empty only for java/lang/Object.
    util::String getSuperClassName() const { return m_superClassName; }
    int32_t getAccessFlags() const { return m_accessFlags; }
    int32_t getInterfaceCount() const { return m_interfaceCount; }
    // getInterfaceCount names; null without interfaces.
    const util::String* getInterfaces() const { return m_interfaces.get(); }
    // True when the constant pool holds an entry of dynamic invocation.
    bool usesDynamicInvocation() const { return m_dynamic; }

    // The image and its length as handed to parse.
    const unsigned char* getClassBytes() const { return m_image; }
    int32_t getClassLength() const { return m_length; }

private:
    // Sets the error flag and the message (a later failure replaces the message); returns false.
    bool fail(const char* message);
    bool parseClassFile(const unsigned char* image, int32_t length, bool allowDynamicInvocation);
    bool readConstantPool(bool allowDynamicInvocation);
    // The name of the Class entry at index (which must point at a Utf8 entry without NUL bytes).
    bool resolveClassName(uint32_t index, util::String& name);

    // Reads at the read position, advancing it; past the end throws util::OutOfRangeException.
    uint32_t readU2();
    uint32_t readU4();

    util::Log* m_log;
    std::unique_ptr<util::AprPool> m_pool;  // "ByteCodeParser_mpMemoryPool", made for large tables only

    bool m_error = false;
    util::String m_errorMessage;

    util::String m_className;
    util::String m_superClassName;
    int32_t m_accessFlags = 0;
    int32_t m_interfaceCount = 0;
    std::unique_ptr<util::String[]> m_interfaces;
    bool m_dynamic = false;

    // The constant-pool table: for each index below m_entryCount the offset of its entry's tag byte in the
    // image, 0 for an index without an entry (index 0 and the second index of a Long or Double; offset 0 is
    // the magic, never an entry).
    uint32_t m_entryCount = 0;
    uint32_t* m_entries = nullptr;
    uint32_t m_inlineEntries[kInlineEntries];

    const unsigned char* m_image = nullptr;
    int32_t m_length = 0;
    uint32_t m_position = 0;
};

}  // namespace java
}  // namespace technology
