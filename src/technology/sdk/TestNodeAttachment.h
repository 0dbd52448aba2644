#pragma once

#include <cstdint>

#include "agent/Attachment.h"

namespace technology {
namespace sdk {

// The test node a kit application reports with a method exit (type 22): a flag and four texts, written as
// the flag, the first text only when the flag is set, the second text, a null text, the third and the fourth
// text, each as UTF-8. The texts are not owned; the attachment lives for one exit call on the caller's stack.
class TestNodeAttachment : public agent::Attachment {
public:
    static constexpr int32_t kType = 22;
    // The longest text written (bytes).
    static constexpr uint32_t kMaxText = 0x7FFF;

    TestNodeAttachment(bool flag, const char* a, const char* b, const char* c, const char* d)
        : m_flag(flag), m_a(a), m_b(b), m_c(c), m_d(d) {}

    int32_t getType() const override { return kType; }
    void write(agent::communication::WriteBuffer& buffer) override;
    void reset() override;

private:
    bool m_flag;
    const char* m_a;
    const char* m_b;
    const char* m_c;
    const char* m_d;
};

}  // namespace sdk
}  // namespace technology
