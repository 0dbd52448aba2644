// Process metrics when memory runs out at any point of applying a pattern or of a pass. This binary replaces
// the global allocation operators (a countdown makes one chosen allocation fail), so it stays apart.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "metrics/ProcessMetricsImpl.h"
#include "metrics/ProcessMetricsTestSupport.h"
#include "support/ProcFixture.h"

namespace {

// Allocations on this thread left until one fails; negative: none fails.
thread_local long t_allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
    if (t_allocationsBeforeFailure >= 0 && t_allocationsBeforeFailure-- == 0) {
        throw std::bad_alloc();
    }
    void* block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Makes the allocation after `count` successful ones fail, for the scope.
class FailingAllocation {
public:
    explicit FailingAllocation(long count) { t_allocationsBeforeFailure = count; }
    ~FailingAllocation() { t_allocationsBeforeFailure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static bool fired() { return t_allocationsBeforeFailure < 0; }
};

}  // namespace

// The replacements pair malloc with free by design; GCC, once it inlines them, takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    free(block);
}
void operator delete[](void* block) noexcept {
    free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    free(block);
}

using processmetricstest::pidsOf;
using processmetricstest::textsOf;
using util::ProcessMetrics;
using util::ProcessMetricsImpl;

namespace {

class ProcessMetricsAllocationTest : public processmetricstest::ProcessMetricsFixture {
protected:
    void SetUp() override {
        ProcessMetricsFixture::SetUp();
        m_log->setConsoleLevel(util::Log::kNone);
        for (int pid = 1; pid <= 40; ++pid) {
            m_proc.addProcess({pid, pid % 2 == 0 ? "old" : "new", 'S', {"/bin/p", std::to_string(pid)}});
        }
    }

    std::vector<int> sorted(std::vector<int> pids) {
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    testsupport::ProcFixture m_proc;
};

}  // namespace

// A pattern that cannot be applied in full is not applied at all: the answer is false and the patterns in
// force stay.
TEST_F(ProcessMetricsAllocationTest, AFailedPatternLeavesTheOldOneInForce) {
    ProcessMetricsImpl metrics(services(m_proc.root()));
    ASSERT_TRUE(metrics.setProcessPattern("old"));
    const util::String next("new;q1;q2;q3;q4;q5;q6;q7;q8;q9;q10;q11;q12;q13;q14;q15;q16;q17");
    int failures = 0;
    for (long count = 0;; ++count) {
        ASSERT_LT(count, 10000);
        bool applied;
        bool fired;
        {
            FailingAllocation failing(count);
            applied = metrics.setProcessPattern(next);
            fired = FailingAllocation::fired();
        }
        ProcessMetrics::Snapshot snapshot;
        metrics.collect(snapshot);
        if (applied) {
            EXPECT_STREQ(next.c_str(), snapshot.m_processPatternString.c_str());
            EXPECT_EQ(20u, snapshot.m_processInfo.getProcesses().size());
            EXPECT_EQ(1, snapshot.m_processInfo.getProcesses().get(1)->m_pid);
            if (!fired) {
                break;  // every allocation of the call succeeded
            }
            ASSERT_TRUE(metrics.setProcessPattern("old"));  // the failure hit only the settings line
            continue;
        }
        ++failures;
        ASSERT_TRUE(fired);
        EXPECT_STREQ("old", snapshot.m_processPatternString.c_str()) << count;
        ASSERT_EQ(20u, snapshot.m_processInfo.getProcesses().size()) << count;
        EXPECT_EQ(2, snapshot.m_processInfo.getProcesses().get(2)->m_pid);
    }
    EXPECT_GT(failures, 10);
}

// A pass that runs out of memory anywhere throws, leaves the mutex free and the next pass whole.
TEST_F(ProcessMetricsAllocationTest, APassThatRunsOutOfMemoryThrowsAndTheNextOneIsWhole) {
    ProcessMetricsImpl metrics(services(m_proc.root()));
    ASSERT_TRUE(metrics.setProcessPattern("*"));
    std::vector<int> all;
    for (int pid = 1; pid <= 40; ++pid) {
        all.push_back(pid);
    }
    int failures = 0;
    for (long count = 0;; count += 7) {
        ASSERT_LT(count, 100000);
        ProcessMetrics::Snapshot snapshot;
        bool threw = false;
        {
            FailingAllocation failing(count);
            try {
                metrics.collect(snapshot);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        ProcessMetrics::Snapshot clean;
        metrics.collect(clean);
        ASSERT_EQ(all, sorted(pidsOf(clean.m_processInfo.getProcesses()))) << count;
        if (!threw) {
            EXPECT_EQ(all, sorted(pidsOf(snapshot.m_processInfo.getProcesses())));
            break;
        }
        ++failures;
    }
    EXPECT_GT(failures, 10);
}
