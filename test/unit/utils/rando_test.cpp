/*
 * Unit tests for the shared rando object: the first checks that getRandomUlong stays inside
 * inclusive bounds and that generateRandom256BitHexString yields 64 lowercase hex digits, and the
 * second calls both from four threads at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/Rando.h"

using dev::utils::rando;

namespace {

TEST(Rando, RangesAndHexText) {
    std::set<unsigned long> seen;
    // 2000 draws over four possible values make it very unlikely that an end value never appears.
    for (int i = 0; i < 2000; ++i) {
        unsigned long v = rando.getRandomUlong(3, 6);
        ASSERT_GE(v, 3u);
        ASSERT_LE(v, 6u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 4u);  // both ends are reachable
    EXPECT_EQ(rando.getRandomUlong(7, 7), 7u);
    EXPECT_LE(rando.getRandomUlong(0, ~0ul), ~0ul);

    std::set<char> digits;
    std::string a = rando.generateRandom256BitHexString();
    for (int i = 0; i < 20; ++i) {
        std::string s = rando.generateRandom256BitHexString();
        ASSERT_EQ(s.size(), 64u);
        for (char c : s) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
            digits.insert(c);
        }
    }
    // Twenty strings of 64 digits give 1280 characters, which should cover all 16 hex digits.
    EXPECT_EQ(digits.size(), 16u);
    EXPECT_NE(a, rando.generateRandom256BitHexString());
}

// Many threads share the one engine; run under ThreadSanitizer to see races.
TEST(Rando, SharedAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> out(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&out, t] {
            for (int i = 0; i < 200; ++i) {
                out[t] = rando.generateRandom256BitHexString();
                rando.getRandomUlong(0, 100);
            }
        });
    for (auto& th : threads) th.join();
    for (const auto& s : out) EXPECT_EQ(s.size(), 64u);
}

}  // namespace
