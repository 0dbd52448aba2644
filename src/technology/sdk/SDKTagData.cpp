/*
 * Collects captured values until they are cleared, keeping the bytes of each text in the string
 * slot with the value's index. The slots are a fixed array, so stored pointers survive later
 * captures; after a clear the indexes restart at 0 and the slots are overwritten.
 */
#include "technology/sdk/SDKTagData.h"

namespace technology {
namespace sdk {

SDKTagData::SDKTagData() : m_captured(kMaxCaptured) {}

void SDKTagData::reset() {
    clearCaptured();
}

void SDKTagData::clearCaptured() {
    m_captured.clear();
}

bool SDKTagData::capture(const agent::CapturedArgument& value) {
    const int32_t index = m_captured.size();
    // Indexes 0 to 31 fit; the 33rd waiting value is counted as dropped.
    if (index >= kMaxCaptured) {
        ++m_dropped;
        return false;
    }
    agent::CapturedArgument copy = value;
    if (value.m_kind == agent::CapturedArgument::kText) {
        std::string& text = m_texts[index];
        const agent::CapturedArgument::Text& source = value.m_value.m_text;
        if (source.m_bytes != nullptr && source.m_length > 0) {
            text.assign(source.m_bytes, static_cast<size_t>(source.m_length));
            // Redirects the copy from the application's buffer to the slot, as the plain copy
            // above still pointed at the former.
            copy.m_value.m_text.m_bytes = text.data();
        } else {
            copy.m_value.m_text.m_bytes = nullptr;
            copy.m_value.m_text.m_length = 0;
        }
    }
    m_captured.add(copy);
    return true;
}

const uint8_t* SDKTagData::copyCustomTag(const uint8_t* bytes, int32_t count) {
    // Empty input also discards the previous tag, so a null result means that no tag is kept.
    if (bytes == nullptr || count <= 0) {
        m_customTag.clear();
        return nullptr;
    }
    m_customTag.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    return reinterpret_cast<const uint8_t*>(m_customTag.data());
}

}  // namespace sdk
}  // namespace technology
