#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "util/String.h"

using util::String;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

std::string str(const String& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

}  // namespace

// Threads copy, assign, change and drop strings that share one representation with each other and with the
// strings of other threads; every change works on a copy of its own and never shows in another string.
TEST(StringThreads, SharedRepresentationsAcrossThreads) {
    const std::vector<std::string> texts = {"alpha", "beta gamma", std::string(700, 'x'), "d"};
    std::vector<String> sources;
    for (const std::string& t : texts) {
        sources.emplace_back(t.c_str());
    }
    // Each thread starts from its own copies; the originals are dropped while the threads run, so the last
    // release of a representation happens on whichever thread gets there last.
    std::vector<std::vector<String>> perThread(kThreads, std::vector<String>(sources.begin(), sources.end()));
    std::atomic<int> started{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<String> mine;
            mine.swap(perThread[static_cast<size_t>(t)]);
            started.fetch_add(1);
            for (int round = 0; round < kRounds; ++round) {
                size_t k = static_cast<size_t>(round + t) % mine.size();
                const std::string& text = texts[k];
                String copy(mine[k]);
                String assigned;
                assigned = copy;
                String changed(assigned);
                switch (round % 4) {
                    case 0:
                        changed.append('!');
                        break;
                    case 1:
                        changed.toUpperCase();
                        break;
                    case 2:
                        changed.format("%d:%s", t, copy.c_str());
                        break;
                    default:
                        changed.replaceAll(copy.substring(0, 1), "#");
                        break;
                }
                if (str(copy) != text || str(assigned) != text || str(mine[k]) != text ||
                    changed.equals(copy)) {
                    failures.fetch_add(1);
                }
                mine[k] = changed;  // drop this thread's reference to the shared representation
                mine[k] = copy;     // and take it again
            }
        });
    }
    while (started.load() < kThreads) {
        std::this_thread::yield();
    }
    sources.clear();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
}
