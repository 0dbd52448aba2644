#pragma once

#include <cstdint>
#include <exception>

namespace agent {
namespace communication {

// Root of the byte buffers: the size queries every buffer answers, and the exceptions of the encoding.
// All multi-byte values are big-endian two's complement.
class Buffer {
public:
    // CCSIDs of the text frames.
    static constexpr int16_t kCcsidAscii = 367;
    static constexpr int16_t kCcsidUtf16 = 1201;
    static constexpr int16_t kCcsidUtf8 = 1209;
    // A blob's parity word is its length XOR this mask.
    static constexpr uint32_t kBlobParityMask = 0xAAAAAAAAu;
    // The maximum length that stands for "the whole text".
    static constexpr uint32_t kWholeText = 0xFFFFFFFFu;

    // A range or format failure of the encoding. The text is a literal (never copied, never freed).
    class BufferCorruptionException : public std::exception {
    public:
        explicit BufferCorruptionException(const char* text) noexcept : m_text(text != nullptr ? text : "") {}
        const char* what() const noexcept override { return m_text; }

    private:
        const char* m_text;
    };

    // A write that does not fit between the position and the limit (or no room left for the frame).
    class BufferOverflowException : public BufferCorruptionException {
    public:
        explicit BufferOverflowException(const char* text) noexcept : BufferCorruptionException(text) {}
    };

    // A read of more bytes than remain; carries the position and the limit at the time of the failure.
    class BufferUnderflowException : public BufferCorruptionException {
    public:
        BufferUnderflowException(const char* text, int32_t position, int32_t limit) noexcept
            : BufferCorruptionException(text), m_position(position), m_limit(limit) {}
        int32_t getPosition() const noexcept { return m_position; }
        int32_t getLimit() const noexcept { return m_limit; }

    private:
        int32_t m_position;
        int32_t m_limit;
    };

    // An indexed access outside [0, limit).
    class IndexOutOfBoundsException : public BufferCorruptionException {
    public:
        explicit IndexOutOfBoundsException(const char* text) noexcept : BufferCorruptionException(text) {}
    };

    // A blob whose parity word does not match its length.
    class ParityMismatchException : public BufferCorruptionException {
    public:
        explicit ParityMismatchException(const char* text) noexcept : BufferCorruptionException(text) {}
    };

    // A text frame of the wrong CCSID or malformed UTF-8.
    class UTFDataFormatException : public BufferCorruptionException {
    public:
        explicit UTFDataFormatException(const char* text) noexcept : BufferCorruptionException(text) {}
    };

    // A helper allocation of the encoding failed.
    class OutOfMemoryException : public std::exception {
    public:
        explicit OutOfMemoryException(const char* text) noexcept : m_text(text != nullptr ? text : "") {}
        const char* what() const noexcept override { return m_text; }

    private:
        const char* m_text;
    };

    virtual ~Buffer() = default;

    virtual uint32_t position() const = 0;
    virtual uint32_t limit() const = 0;
    virtual uint32_t capacity() const = 0;
    // limit - position.
    virtual uint32_t remaining() const = 0;

protected:
    Buffer() = default;
    Buffer(const Buffer&) = default;
    Buffer& operator=(const Buffer&) = default;
};

}  // namespace communication
}  // namespace agent
