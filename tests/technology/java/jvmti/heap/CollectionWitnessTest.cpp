#include "technology/java/jvmti/heap/CollectionWitness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using technology::java::jvmti::heap::CollectionWitness;

// What the VM told around one live dump, and the verdict.
struct Case {
    const char* what;
    CollectionWitness::Seen seen;
    CollectionWitness::Verdict verdict;
};

CollectionWitness::Seen seen(int64_t full, bool heard, int64_t started, int64_t dumpCauses, int64_t untold,
                             bool vmTells, const char* lastCause) {
    CollectionWitness::Seen result;
    result.m_fullBefore = 7;
    result.m_fullAfter = 7 + full;
    result.m_heard = heard;
    result.m_started = started;
    result.m_dumpCauses = dumpCauses;
    result.m_untoldCauses = untold;
    result.m_vmTellsDumpCollections = vmTells;
    result.m_lastCause = lastCause;
    return result;
}

TEST(CollectionWitnessTest, TheDumpIsCleanOnlyWhenTheVmToldItsCollection) {
    using W = CollectionWitness;
    const Case cases[] = {
        // G1 (17 and 25), any collector on 25: the start of the dump's collection names it.
        {"the start named the dump's", seen(1, true, 1, 1, 0, true, "Heap Dump Initiated GC"), W::kRan},
        {"named, then the program's System.gc()", seen(2, true, 2, 1, 0, true, "System.gc()"), W::kRan},
        // The VM skipped the dump's (a JNI critical region): no full collection at all.
        {"no full collection", seen(0, true, 0, 0, 0, true, "G1 Evacuation Pause"), W::kSkipped},
        {"young ones only", seen(0, true, 3, 0, 3, false, "Allocation Failure"), W::kSkipped},
        {"nothing heard, no count moved", seen(0, false, 0, 0, 0, false, ""), W::kSkipped},
        // JDK 17 serial and parallel: no start for the dump's collection, the last cause tells.
        {"unheard, the last one the dump's", seen(1, true, 0, 0, 0, false, "Heap Dump Initiated GC"), W::kRan},
        {"no starts at all, the last one the dump's", seen(1, false, 0, 0, 0, false, "Heap Dump Initiated GC"),
         W::kRan},
        // Only the program's full collections, each heard with its cause, on a VM that names the dump's.
        {"the program's, heard and told", seen(2, true, 2, 0, 0, true, "System.gc()"), W::kSkipped},
        // What cannot be told.
        {"told, but the VM never named a dump's", seen(1, true, 1, 0, 0, false, "System.gc()"), W::kUntold},
        {"a start without its cause", seen(1, true, 1, 0, 1, true, "System.gc()"), W::kUntold},
        {"fewer starts than full collections", seen(2, true, 1, 0, 0, true, "System.gc()"), W::kUntold},
        {"starts not heard", seen(1, false, 0, 0, 0, true, "System.gc()"), W::kUntold},
        {"no counters (-XX:-UsePerfData)", seen(1, true, 1, 0, 1, false, ""), W::kUntold},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(c.verdict, CollectionWitness::judge(c.seen, why)) << c.what;
        EXPECT_EQ(c.verdict == W::kUntold, !why.empty()) << c.what << ": " << why;
    }
}

TEST(CollectionWitnessTest, WhyItCannotBeToldNamesWhatWasSeen) {
    std::string why;
    ASSERT_EQ(CollectionWitness::kUntold,
              CollectionWitness::judge(seen(2, true, 3, 0, 1, true, "System.gc()"), why));
    EXPECT_EQ("2 full collections, 3 collections began meanwhile, 1 of them with no cause told at their start, "
              "the last one's cause \"System.gc()\"",
              why);
    ASSERT_EQ(CollectionWitness::kUntold, CollectionWitness::judge(seen(1, false, 0, 0, 0, false, ""), why));
    EXPECT_EQ("1 full collection, their starts not heard, no cause of the last one kept", why);
}

}  // namespace
