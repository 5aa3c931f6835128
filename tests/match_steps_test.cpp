// The matcher's work, counted in steps of its loop: it stays within
// (pattern length + 1) x (name length + 1) however many stars the pattern holds.
#include "support/xstrcmp.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

extern unsigned long long match_steps;

namespace {

unsigned long long steps_for(const std::string& pat, const std::string& str, int expected)
{
    match_steps = 0;
    EXPECT_EQ(xstrcmp(pat.c_str(), str.c_str()), expected) << pat << " vs " << str;
    const unsigned long long steps = match_steps;
    EXPECT_LE(steps, (pat.size() + 1) * (str.size() + 1)) << pat << " vs " << str;
    return steps;
}

TEST(MatchSteps, ThreeStarsAgainstManyBytesTakeThousandsNotMillions)
{
    const unsigned long long steps = steps_for("***b", std::string(259, 'a'), 0);
    std::printf("three stars and b against 259 a bytes: %llu steps\n", steps);
    EXPECT_LT(steps, 5000u);
}

TEST(MatchSteps, StayWithinTheBoundOnHardCases)
{
    steps_for("*a*a*a*a*b", std::string(300, 'a'), 0);
    steps_for("*?*?*?*?*?*?c", std::string(200, 'a') + "c", 1);
    steps_for("a*a*a*a*a*a*a*a*", std::string(500, 'a'), 1);
    steps_for("*.C", std::string(259, 'X') + ".C", 1);
    steps_for(std::string(40, '*') + "x", std::string(1000, 'y'), 0);
}

}  // namespace
