#pragma once

#include <cstdint>
#include <memory>

#include "agent/Attachment.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/TextRef.h"

namespace agent {

// An SQL statement node (type 12): int32 value, int32 0, the statement (a text with its own CCSID), then
// with a non-empty first list int32 n (the second list's size) and n pairs (UTF-8 first[i], UTF-8
// second[i]), without one int32 -n and the n texts of the second list. The statement is kept in an inline
// buffer of 32 KiB (a longer statement is cut there).
//
// The lists are checked before the first byte is written: a first list shorter than the second throws
// util::OutOfRangeException and the event is not sent.
class SQLNodeAttachment : public Attachment {
public:
    static constexpr int32_t kType = 12;
    static constexpr int32_t kStatementCapacity = 32 * 1024;

    SQLNodeAttachment();

    int32_t getType() const override { return kType; }
    void write(communication::WriteBuffer& buffer) override;
    void reset() override;

    // Copies at most kStatementCapacity bytes of the statement (null: an empty one).
    void setStatement(const char* bytes, int32_t length, int16_t ccsid);
    const util::TextRef& getStatement() const { return m_statement; }
    void addFirst(const char* text);
    void addSecond(const char* text);
    void setValue(int32_t value) { m_value = value; }

private:
    util::TextRef m_statement;
    std::unique_ptr<char[]> m_statementBuffer;
    int32_t m_value;
    std::unique_ptr<util::ArrayList<util::String>> m_first;
    std::unique_ptr<util::ArrayList<util::String>> m_second;
};

}  // namespace agent
