/*
 * Checks that a tagged string keeps its text and kind through construction, copying,
 * self-assignment and setFrom, and that a task can be run and deleted through its interface
 * pointer.
 */
#include "util/TaggedString.h"

#include <gtest/gtest.h>

#include "util/Runnable.h"

namespace {

TEST(TaggedString, ConstructionCopyAndSetFrom) {
    util::TaggedString empty;
    EXPECT_TRUE(empty.getText().equals(""));
    EXPECT_EQ(0, empty.getKind());

    util::TaggedString tagged(util::String("abc"), 2);
    util::TaggedString copy(tagged);
    EXPECT_TRUE(copy.getText().equals("abc"));
    EXPECT_EQ(2, copy.getKind());
    // Assigning an object to itself must leave its text readable; an assignment that dropped the
    // old text before reading the source would lose it.
    util::TaggedString& alias = copy;
    copy = alias;
    EXPECT_TRUE(copy.getText().equals("abc"));
    empty = tagged;
    EXPECT_EQ(2, empty.getKind());

    // Codes 0 to 2 are accepted and become the kind; for 3 and -1 setFrom returns false and the
    // kind 2 from construction stays.
    struct Case {
        int32_t code;
        bool valid;
        int32_t kind;
    } cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 2}, {3, false, 2}, {-1, false, 2}};
    for (const Case& c : cases) {
        util::TaggedString t(util::String("old"), 2);
        EXPECT_EQ(c.valid, t.setFrom(c.code, util::String("new"))) << c.code;
        EXPECT_TRUE(t.getText().equals("new")) << c.code;  // the text is always taken over
        EXPECT_EQ(c.kind, t.getKind()) << c.code;
    }
}

class CountingTask : public util::Runnable {
public:
    int32_t run(apr_thread_t*, agent::communication::EventSender*) override { return ++m_runs; }
    int m_runs = 0;
};

TEST(Runnable, RunsThroughTheInterface) {
    util::Runnable* task = new CountingTask();
    EXPECT_EQ(1, task->run(nullptr, nullptr));
    EXPECT_EQ(2, task->run(nullptr, nullptr));
    delete task;
}

}  // namespace
