#include "technology/java/ByteCodeParser.h"

#include <apr_pools.h>

#include <cstring>
#include <new>

#include "util/Exceptions.h"
#include "util/Log.h"

namespace technology {
namespace java {

namespace {

constexpr uint32_t kMagic = 0xCAFEBABEu;

// Constant-pool tags.
constexpr uint32_t kTagUtf8 = 1;
constexpr uint32_t kTagLong = 5;
constexpr uint32_t kTagDouble = 6;
constexpr uint32_t kTagClass = 7;

// Entry kinds of dynamic invocation: MethodHandle, MethodType, Dynamic, InvokeDynamic.
constexpr uint32_t kDynamicTags = (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18);

// The smallest entry (a tag and one index, or an empty Utf8) takes this many bytes, so a pool cannot hold
// more entries than the bytes left divided by it.
constexpr uint32_t kSmallestEntry = 3;

// Bytes after the tag of every accepted fixed-size kind; 0 for kinds that end the pool with a failure.
// Utf8 (1) is read apart.
struct EntrySizes {
    uint8_t m_size[256];
    constexpr EntrySizes() : m_size() {
        m_size[3] = m_size[4] = 4;                             // Integer, Float
        m_size[5] = m_size[6] = 8;                             // Long, Double
        m_size[7] = m_size[8] = 2;                             // Class, String
        m_size[9] = m_size[10] = m_size[11] = m_size[12] = 4;  // Fieldref .. NameAndType
        m_size[15] = 3;                                        // MethodHandle
        m_size[16] = 2;                                        // MethodType
        m_size[17] = m_size[18] = 4;                           // Dynamic, InvokeDynamic
    }
};
constexpr EntrySizes kEntrySizes;

inline uint32_t bigEndian16(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

}  // namespace

ByteCodeParser::ByteCodeParser(util::Log* log) : m_log(log) {}

ByteCodeParser::~ByteCodeParser() = default;

bool ByteCodeParser::fail(const char* message) {
    m_error = true;
    m_errorMessage = message;
    return false;
}

bool ByteCodeParser::parse(const unsigned char* image, int32_t length, bool allowDynamicInvocation) {
    if (image == nullptr || length < 1) {
        return fail(kInvalidByteCode);
    }
    try {
        parseClassFile(image, length, allowDynamicInvocation);
    } catch (const util::OutOfRangeException&) {
        fail(kOutOfScope);
    }
    if (m_error) {
        return false;
    }
    if (m_log != nullptr && m_log->isLoggable(util::Log::kFinest)) {
        m_log->logFormatted(util::Log::kFinest, "BCP: Class: %s", m_className.c_str());
        m_log->logFormatted(util::Log::kFinest, "BCP: + Super: %s", m_superClassName.c_str());
        m_log->logFormatted(util::Log::kFinest, "BCP: + AccessFlags: %04x",
                            static_cast<unsigned>(m_accessFlags));
    }
    if (m_className.isEmpty()) {
        if (m_log != nullptr) {
            m_log->log(util::Log::kWarning, "BCP: empty class name");
        }
        return fail(kMissingClassName);
    }
    if (m_superClassName.isEmpty() && !m_className.equals("java/lang/Object")) {
        if (m_log != nullptr) {
            m_log->logFormatted(util::Log::kWarning, "BCP: %s has no superclass", m_className.c_str());
        }
        return fail(kMissingSuperClass);
    }
    return true;
}

bool ByteCodeParser::parseClassFile(const unsigned char* image, int32_t length, bool allowDynamicInvocation) {
    if (image == nullptr || length < 1 || m_error) {
        return fail(kInvalidByteCode);
    }
    m_entryCount = 0;
    m_entries = nullptr;
    m_dynamic = false;
    m_className.clear();
    m_superClassName.clear();
    m_accessFlags = 0;
    m_interfaceCount = 0;
    m_interfaces.reset();
    m_image = image;
    m_length = length;
    m_position = 0;

    if (readU4() != kMagic) {
        return fail(kInvalidFormat);
    }
    // minor_version and major_version: any version with known entry kinds is read.
    m_position += 4;
    if (!readConstantPool(allowDynamicInvocation)) {
        return fail(kCannotReadConstantPool);
    }
    m_accessFlags = static_cast<int32_t>(readU2());
    if (!resolveClassName(readU2(), m_className)) {
        return false;
    }
    const uint32_t superIndex = readU2();
    if (superIndex != 0 && !resolveClassName(superIndex, m_superClassName)) {
        return false;
    }
    const uint32_t interfaceCount = readU2();
    if (interfaceCount != 0) {
        // Two bytes per index: a count beyond what is left of the image is refused before the names are
        // allocated.
        if (interfaceCount * 2 > static_cast<uint32_t>(m_length) - m_position) {
            throw util::OutOfRangeException();
        }
        m_interfaces.reset(new util::String[interfaceCount]);
        m_interfaceCount = static_cast<int32_t>(interfaceCount);
        for (uint32_t i = 0; i < interfaceCount; ++i) {
            if (!resolveClassName(readU2(), m_interfaces[i])) {
                return false;
            }
        }
    }
    return true;
}

bool ByteCodeParser::readConstantPool(bool allowDynamicInvocation) {
    const uint32_t count = readU2();
    const uint32_t length = static_cast<uint32_t>(m_length);
    // Entries 1 .. count-1 follow, each of at least kSmallestEntry bytes: a count that the rest of the image
    // cannot hold is refused before the table is sized by it.
    if (count > 1 && (count - 1) * kSmallestEntry > length - m_position) {
        throw util::OutOfRangeException();
    }
    uint32_t* entries = m_inlineEntries;
    if (count > kInlineEntries) {
        try {
            if (m_pool == nullptr) {
                m_pool.reset(new util::AprPool(nullptr, "ByteCodeParser_mpMemoryPool"));
            } else {
                apr_pool_clear(m_pool->get());
            }
            entries = static_cast<uint32_t*>(apr_palloc(m_pool->get(), count * sizeof(uint32_t)));
        } catch (const std::bad_alloc&) {
            entries = nullptr;
        }
        if (entries == nullptr) {
            return false;
        }
    }
    if (count > 0) {
        entries[0] = 0;
    }
    m_entries = entries;
    m_entryCount = count;

    const unsigned char* const image = m_image;
    uint32_t position = m_position;
    uint32_t seen = 0;
    uint32_t index = 1;
    while (index < count) {
        if (position >= length) {
            throw util::OutOfRangeException();
        }
        const uint32_t tag = image[position];
        entries[index] = position;
        uint32_t size = kEntrySizes.m_size[tag];
        if (tag == kTagUtf8) {
            if (length - position < 3) {
                throw util::OutOfRangeException();
            }
            // The text is not read here: a name taken from it is checked to lie inside the image.
            size = 2 + bigEndian16(image + position + 1);
        } else if (size == 0) {
            return false;
        } else if (length - position <= size) {
            throw util::OutOfRangeException();
        }
        seen |= 1u << tag;
        position += 1 + size;
        ++index;
        if (tag == kTagLong || tag == kTagDouble) {
            // The second index of a Long or Double holds no entry; at the last index there is none to mark.
            if (index < count) {
                entries[index] = 0;
            }
            ++index;
        }
    }
    m_position = position;
    m_dynamic = (seen & kDynamicTags) != 0;
    if (m_dynamic && !allowDynamicInvocation) {
        // The header is still read; parse then fails with this message unless a later check replaces it.
        fail(kDynamicNotSupported);
    }
    return true;
}

bool ByteCodeParser::resolveClassName(uint32_t index, util::String& name) {
    if (index == 0 || index >= m_entryCount) {
        return fail(kInvalidClassIndex);
    }
    const uint32_t classOffset = m_entries[index];
    if (classOffset == 0 || m_image[classOffset] != kTagClass) {
        return fail(kInvalidEntry);
    }
    const uint32_t nameIndex = bigEndian16(m_image + classOffset + 1);
    if (nameIndex == 0 || nameIndex >= m_entryCount) {
        return fail(kInvalidClassIndex);
    }
    const uint32_t nameOffset = m_entries[nameIndex];
    if (nameOffset == 0 || m_image[nameOffset] != kTagUtf8) {
        return fail(kInvalidEntry);
    }
    const uint32_t textLength = bigEndian16(m_image + nameOffset + 1);
    const uint32_t textOffset = nameOffset + 3;
    // Offsets, not pointers: the text must lie wholly inside the image and hold no NUL byte.
    const unsigned char* const text = m_image + textOffset;
    if (textLength > static_cast<uint32_t>(m_length) - textOffset ||
        std::memchr(text, 0, textLength) != nullptr) {
        return fail(kInvalidEntry);
    }
    name = util::String(reinterpret_cast<const char*>(text), static_cast<int>(textLength));
    return true;
}

uint32_t ByteCodeParser::readU2() {
    if (m_position > static_cast<uint32_t>(m_length) || static_cast<uint32_t>(m_length) - m_position < 2) {
        throw util::OutOfRangeException();
    }
    const uint32_t value = bigEndian16(m_image + m_position);
    m_position += 2;
    return value;
}

uint32_t ByteCodeParser::readU4() {
    const uint32_t high = readU2();
    return (high << 16) | readU2();
}

}  // namespace java
}  // namespace technology
