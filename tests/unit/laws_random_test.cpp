#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "engine/DelayDecision.h"
#include "engine/Random.h"
#include "schema/Records.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(CRandomTest, SeedingFollowsTheMinimalStandardRules) {
    struct Case {
        int32_t seed;
        int32_t state;
    } cases[] = {
        {0, 1}, {-5, 2147483642}, {1, 1}, {2147483646, 2147483646}, {INT32_MIN, 2147483646}};
    for (const Case& c : cases) {
        CRandom r(c.seed);
        EXPECT_EQ(r.State(), c.state) << c.seed;
    }
}

TEST(CRandomTest, SequenceFromSeedOne) {
    CRandom r(1);
    EXPECT_EQ(r.Next(), 48271);
    EXPECT_EQ(r.Next(), 182605794);
    EXPECT_EQ(r.Next(), 1291394886);
    // The 10000th value of the minimal standard generator with multiplier 48271.
    CRandom s(1);
    int32_t v = 0;
    for (int i = 0; i < 10000; ++i) v = s.Next();
    EXPECT_EQ(v, 399268537);
}

TEST(CRandomTest, RangesAndReals) {
    CRandom r(7);
    std::set<int32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        EXPECT_EQ(r.NextInRange(0, 0), 0);
        int32_t v = r.NextInRange(3, 7);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 7);
        seen.insert(v);
        int32_t w = r.NextInRange(7, 3);  // reversed bounds draw in the same range
        ASSERT_GE(w, 3);
        ASSERT_LE(w, 7);
        double x = r.NextReal();
        ASSERT_GT(x, 0.0);
        ASSERT_LT(x, 1.0);
        int32_t wide = r.NextInRange(INT32_MIN, INT32_MAX);
        (void)wide;  // must not overflow (checked by the sanitiser build)
    }
    EXPECT_EQ(seen.size(), 5u);
}

TEST(CRandomTest, JitterFirstValuesOfAFlowGenerator) {
    CRandom r;  // a flow's own generator starts at state 1
    const int32_t expected[] = {0, 1, 12, 18, 20};
    for (int32_t e : expected) EXPECT_EQ(r.NextInRange(0, 20), e);
}

TEST(CRandomTest, ConcurrentDrawsKeepAValidState) {
    CRandom shared(12345);
    std::vector<std::thread> threads;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                int32_t v = shared.Next();
                if (v <= 0 || v >= CRandom::kModulus) bad = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    // Every draw advanced the one sequence: the state is the 400000th value from the seed.
    CRandom replay(12345);
    for (int i = 0; i < 400000; ++i) replay.Next();
    EXPECT_EQ(shared.State(), replay.State());
}

TEST(LawDrawTest, NormalTableEntries) {
    EXPECT_EQ(NormalTableEntry(0), 2147483647u);
    EXPECT_EQ(NormalTableEntry(100), 3613355985u);
    EXPECT_EQ(NormalTableEntry(299), 4289169089u);
    for (int i = 1; i < 300; ++i) EXPECT_GE(NormalTableEntry(i), NormalTableEntry(i - 1)) << i;
}

TEST(LawDrawTest, UniformBounds) {
    theRandom.Seed(99);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(LoiUniforme(5, 5), 5.0);
        double v = LoiUniforme(9, 2);
        ASSERT_GT(v, 2.0);
        ASSERT_LT(v, 9.0);
    }
}

TEST(LawDrawTest, ExponentialEdgesAndMean) {
    theRandom.Seed(2024);
    EXPECT_EQ(LoiExponentielle(0, 10), 0.0);
    EXPECT_EQ(LoiExponentielle(-1, 10), 0.0);
    EXPECT_EQ(LoiExponentielle(kNaN, 10), 0.0);
    // A maximum far below every draw ends after the redraw bound with the maximum itself.
    EXPECT_LE(LoiExponentielle(1.0, 1e-300), 1e-300);
    const int n = 200000;
    const double lambda = 0.25;  // mean 4, deviation 4
    double sum = 0, maxSeen = 0;
    for (int i = 0; i < n; ++i) {
        double x = LoiExponentielle(lambda, 0);
        sum += x;
        maxSeen = std::max(maxSeen, x);
    }
    EXPECT_NEAR(sum / n, 4.0, 5 * 4.0 / std::sqrt(n));
    EXPECT_GT(maxSeen, 30.0);  // unbounded with maximum 0
    for (int i = 0; i < 10000; ++i) ASSERT_LE(LoiExponentielle(lambda, 2.0), 2.0);
}

TEST(LawDrawTest, NormalMomentsAndDegenerateCases) {
    theRandom.Seed(31337);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(LoiNormal(7.2, 0), 7);
    EXPECT_EQ(LoiNormal(kNaN, 1), 0);
    EXPECT_EQ(LoiNormal(1e300, 1), INT32_MAX);
    EXPECT_EQ(LoiNormal(-1e300, 1), INT32_MIN);
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
        double v = LoiNormal(1000, 100);
        sum += v;
        sq += v * v;
    }
    double mean = sum / n;
    double sd = std::sqrt(sq / n - mean * mean);
    EXPECT_NEAR(mean, 1000.5, 5 * 100 / std::sqrt(n));  // rounding half up adds 0.5
    EXPECT_NEAR(sd, 100, 2.0);
}

// Draws from seed 1, worked out by hand from the table inversion (the main table and its tail):
// the first draw (u = 48271 / 2147483647) lies in the tail, 4.2127 deviations below the mean.
TEST(LawDrawTest, NormalGoldenSequenceFromSeedOne) {
    const struct {
        double mean, deviation;
        std::vector<int32_t> values;
    } cases[] = {
        {1000, 100, {579, 863, 1026, 1124, 1185, 912, 1004, 974, 937, 1065, 866, 1015}},
        {0,
         10000,
         {-42126, -13717, 2568, 12351, 18519, -8789, 374, -2583, -6343, 6541, -13434, 1520}},
    };
    for (const auto& c : cases) {
        theRandom.Seed(1);
        std::vector<int32_t> got;
        for (size_t i = 0; i < c.values.size(); ++i) got.push_back(LoiNormal(c.mean, c.deviation));
        EXPECT_EQ(got, c.values) << c.mean << " " << c.deviation;
    }
}

sLawParameters Law(int nLaw) {
    sLawParameters p{};
    p.nLaw = nLaw;
    return p;
}

TEST(LawDrawTest, NextLawValueClampsAndRounds) {
    theRandom.Seed(5);
    sLawParameters constant = Law(LAW_CONSTANT);
    struct Case {
        double fixed;
        double raw;
    } cases[] = {{-3, 0.5},    {25, 25.5},           {kNaN, 0.5},
                 {-kInf, 0.5}, {kInf, 2147483647.5}, {1e300, 2147483647.5}};
    for (const Case& c : cases) {
        constant.u.tFixe.dRetardFixe = c.fixed;
        EXPECT_EQ(GetNextLawValue(LawDraw::kConstant, constant), c.raw) << c.fixed;
        EXPECT_GE(LawValueToInt(GetNextLawValue(LawDraw::kConstant, constant)), 0);
    }
    // The laws that draw nothing (their rows' draw) give exactly 0, whatever their values.
    sLawParameters full = constant;
    full.u.tFixe.dRetardFixe = 25;
    EXPECT_EQ(GetNextLawValue(LawDraw::kNone, full), 0.0);
    // Position seeds are raw generator values.
    theRandom.Seed(1);
    EXPECT_EQ(GetNextLawValue(LawDraw::kGenerator, Law(LAW_PERCENTAGE)), 48271.5);
    // A normal law whose every draw is negative gives up with 0.
    sLawParameters normal = Law(LAW_NORMAL);
    normal.u.tGauss.Average = -1e9;
    normal.u.tGauss.StandardDeviation = 1;
    EXPECT_EQ(GetNextLawValue(LawDraw::kNormal, normal), 0.5);
    // Duplication uniform draws between the integer bounds.
    sLawParameters dup = Law(LAW_DUPLICATION_UNIFORM);
    dup.u.tDupUniform.nAlpha = 3;
    dup.u.tDupUniform.nBeta = 6;
    for (int i = 0; i < 100; ++i) {
        int v = LawValueToInt(GetNextLawValue(LawDraw::kDupUniform, dup));
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 6);
    }
}

TEST(LawDrawTest, ConversionsNeverOverflow) {
    EXPECT_EQ(LawValueToInt(kNaN), 0);
    EXPECT_EQ(LawValueToInt(kInf), INT32_MAX);
    EXPECT_EQ(LawValueToInt(-kInf), INT32_MIN);
    EXPECT_EQ(LawValueToInt(-2.9), -2);
    EXPECT_EQ(LawValueToInt(2147483647.9), INT32_MAX);
    EXPECT_EQ(LawValueToUInt(-1), 0u);
    EXPECT_EQ(LawValueToUInt(kNaN), 0u);
    EXPECT_EQ(LawValueToUInt(5e9), UINT32_MAX);
    EXPECT_EQ(LawValueToUInt(42.7), 42u);
}

}  // namespace

namespace {

TEST(CRandomTest, CopiesContinueTheSameSequence) {
    CRandom a(42);
    a.Next();
    CRandom b(a);
    EXPECT_EQ(a.Next(), b.Next());
    DELAYSTATE state;
    state.rRandom.Next();
    state = DELAYSTATE{};  // a reset by assignment starts the flow generator again at 1
    EXPECT_EQ(state.rRandom.Next(), 48271);
}

}  // namespace
