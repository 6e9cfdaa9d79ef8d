#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/LawTables.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

sLawList Law(int nLaw, const char* name = "law") {
    sLawList l{};
    std::strncpy(l.Identification, name, sizeof(l.Identification) - 1);
    l.sParam.nLaw = nLaw;
    return l;
}

sPercentD Item(double percent, int duration) {
    sPercentD d;
    d.nPercent = percent;
    d.nDuration = duration;
    return d;
}

sUniform Uniform(double alpha, double beta, double threshold, double burstLevel, unsigned inc) {
    sUniform u;
    u.dAlpha = alpha;
    u.dBeta = beta;
    u.dSeuil = threshold;
    u.dSeuilComp = burstLevel;
    u.uInc = inc;
    return u;
}

sLawList Percent(int nLaw, double d) {
    sLawList l = Law(nLaw);
    l.sParam.u.tPercent.d = d;
    return l;
}

TEST(PercentPlanTest, SharesBecomeExactFractions) {
    struct Case {
        double percent;
        uint64_t range;
        int32_t count;
        bool inverted, all;
    } cases[] = {
        {0, 0, 0, false, false},
        {-3, 0, 0, false, false},
        {kNaN, 0, 0, false, false},
        {1e-9, 0, 0, false, false},
        {2.5, 1000, 25, false, false},
        {12.5, 8, 1, false, false},
        {15.5, 200, 31, false, false},
        {5.25, 400, 21, false, false},
        {99.9, 1000, 1, true, false},
        {75, 100, 75, false, false},
        {33.33, 10000, 3333, false, false},  // replaced below: approximate
        {100, 0, 0, false, true},
        {250, 0, 0, false, true},
        {kInf, 0, 0, false, true},
        {0.000001, 100000000, 1, false, false},
    };
    for (const Case& c : cases) {
        PercentPlan p = PlanPercent(c.percent);
        if (c.percent == 33.33) {
            // 3333 in 10000 fits neither way: 100 positions in the nearest whole range.
            EXPECT_EQ(p.nCount, 100);
            EXPECT_EQ(p.nRange, 300u);
            continue;
        }
        EXPECT_EQ(p.nRange, c.range) << c.percent;
        EXPECT_EQ(p.nCount, c.count) << c.percent;
        EXPECT_EQ(p.bInverted, c.inverted) << c.percent;
        EXPECT_EQ(p.bAll, c.all) << c.percent;
    }
}

TEST(PercentTablesTest, FillPercentDrawsDistinctSortedPositions) {
    theRandom.Seed(11);
    sServerPercent state{};
    sLawList law = Percent(LAW_PERCENTAGE, 2.5);
    ASSERT_EQ(FillPercent(law.sParam, &state), 25);
    EXPECT_EQ(state.nRange, 1000u);
    for (int i = 1; i < 25; ++i) EXPECT_LT(state.nValue[i - 1], state.nValue[i]);
    EXPECT_LT(state.nValue[24], 1000u);
    EXPECT_EQ(FillPercent(Percent(LAW_ONE_OUT_OF_N, 5).sParam, &state), 0);
    xsd__unsignedLong a[] = {5, 3, 9, 1, 3};
    SortPositions(a, 5);
    EXPECT_EQ(std::vector<xsd__unsignedLong>(a, a + 5),
              (std::vector<xsd__unsignedLong>{1, 3, 3, 5, 9}));
}

// Builds `tables` consecutive loss tables of a law and counts the lost and duplicated frames.
struct Counts {
    long lost = 0, duplicated = 0, frames = 0;
};
Counts CountTables(const sLawList& law, int tables, sServerPercent* state) {
    auto t = std::make_unique<LOSTTABLE>();
    Counts c;
    for (int k = 0; k < tables; ++k) {
        EXPECT_TRUE(BuildLostTable(law, 0, 0, state, t.get()));
        for (int i = 0; i < t->nCount; ++i) {
            int32_t v = t->anValue[i];
            c.frames++;
            if (v < 0) c.duplicated++;
            if (v >= t->nThreshold) c.lost++;
        }
    }
    return c;
}

TEST(PercentTablesTest, PercentageLawLosesTheConfiguredShare) {
    theRandom.Seed(4242);
    struct Case {
        double percent;
        double range;  // the loss count may be off by at most one range's share
    } cases[] = {{0, 1},      {12.5, 8}, {15.5, 200}, {99.9, 1000}, {5.25, 400},
                 {2.5, 1000}, {50, 100}, {100, 1},    {0.01, 10000}};
    for (const Case& c : cases) {
        sServerPercent state{};
        Counts n = CountTables(Percent(LAW_PERCENTAGE, c.percent), 40, &state);
        double expected = n.frames * c.percent / 100.0;
        EXPECT_NEAR(n.lost, expected, c.range * c.percent / 100.0 + 1) << c.percent;
    }
    for (double bad : {kNaN, -5.0, 1e-12}) {
        sServerPercent state{};
        EXPECT_EQ(CountTables(Percent(LAW_PERCENTAGE, bad), 2, &state).lost, 0) << bad;
    }
}

TEST(PercentTablesTest, DuplicationPercentage) {
    theRandom.Seed(8);
    sLawList law = Percent(LAW_DUPLICATION_PERCENTAGE, 10);
    law.sParam.u.tPercent.nDupMin = 2;
    law.sParam.u.tPercent.nDupMax = 2;
    sServerPercent state{};
    auto t = std::make_unique<LOSTTABLE>();
    ASSERT_TRUE(BuildLostTable(law, 0, 0, &state, t.get()));
    int dups = 0;
    for (int i = 0; i < kLawTableValues; ++i) {
        ASSERT_LE(t->anValue[i], 0);
        ASSERT_GE(t->anValue[i], -2);
        dups += t->anValue[i] < 0;
    }
    EXPECT_NEAR(dups, 2048, 10);  // 10 in every 100 frames; the last range is cut short
}

TEST(OneOutOfNTest, EveryNthFrameAcrossTables) {
    sServerPercent state{};
    auto t = std::make_unique<LOSTTABLE>();
    ASSERT_TRUE(BuildLostTable(Percent(LAW_ONE_OUT_OF_N, 4.9), 0, 0, &state, t.get()));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t->anValue[i], i % 4 == 3 ? 10 : 0) << i;
    // 20480 frames end on a hit; 20481 = ... the walk runs on across tables.
    sServerPercent s3{};
    ASSERT_TRUE(BuildLostTable(Percent(LAW_ONE_OUT_OF_N, 3), 0, 0, &s3, t.get()));
    ASSERT_TRUE(BuildLostTable(Percent(LAW_ONE_OUT_OF_N, 3), 0, 0, &s3, t.get()));
    // Frame 20480 (the first of table 2) is frame index 20480 overall: (20480 + 1) % 3 == 0.
    EXPECT_EQ(t->anValue[0], 10);
    // N far above a table: one frame in N, placed across tables.
    sServerPercent big{};
    std::vector<long> hits;
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(BuildLostTable(Percent(LAW_ONE_OUT_OF_N, 50000), 0, 0, &big, t.get()));
        for (int i = 0; i < kLawTableValues; ++i) {
            if (t->anValue[i] == 10) hits.push_back(long{k} * kLawTableValues + i);
        }
    }
    EXPECT_EQ(hits, (std::vector<long>{49999, 99999}));
    for (double bad : {0.0, -4.0, kNaN, 0.5}) {
        sServerPercent s{};
        EXPECT_EQ(CountTables(Percent(LAW_ONE_OUT_OF_N, bad), 1, &s).lost, 0) << bad;
    }
}

TEST(OneOutOfNTest, LossThenDuplicateAndOneOutOfM) {
    sLawList law = Law(LAW_LOSS_N_THEN_DUPLICATE_M);
    law.sParam.u.tPercent.n = 3;
    law.sParam.u.tPercent.d = 2;
    law.sParam.u.tPercent.nDupMin = 1;
    law.sParam.u.tPercent.nDupMax = 1;
    sServerPercent state{};
    auto t = std::make_unique<LOSTTABLE>();
    ASSERT_TRUE(BuildLostTable(law, 0, 0, &state, t.get()));
    // Frames 1..9: 3, 6, 9 lost; of the others (1 2 4 5 7 8) every second duplicated.
    std::vector<int32_t> got(t->anValue, t->anValue + 9);
    std::vector<int32_t> lost, dup;
    for (int i = 0; i < 9; ++i) {
        if (got[i] == 10) lost.push_back(i + 1);
        if (got[i] < 0) dup.push_back(i + 1);
    }
    EXPECT_EQ(lost, (std::vector<int32_t>{3, 6, 9}));
    EXPECT_EQ(dup, (std::vector<int32_t>{2, 5, 8}));

    sLawList m = Percent(LAW_DUPLICATION_ONE_OUT_OF_M, 5);
    m.sParam.u.tPercent.nDupMin = m.sParam.u.tPercent.nDupMax = 1;
    sServerPercent ms{};
    Counts c = CountTables(m, 1, &ms);
    EXPECT_EQ(c.duplicated, kLawTableValues / 5);
}

TEST(LossTablesTest, UniformLawLosesTheRoundedShareThroughTheDecisions) {
    theRandom.Seed(123456);
    sLawList law = Law(LAW_UNIFORM, "U(0,100)");
    law.sParam.u.tUniform.dAlpha = 0;
    law.sParam.u.tUniform.dBeta = 100;
    law.sParam.u.tUniform.dSeuil = 90;
    auto di = std::make_unique<DATAINTERFACE>();
    di->nInterface = 0;
    auto t = std::make_unique<LOSTTABLE>();
    sServerPercent state{};
    long lost = 0, frames = 0;
    while (frames < 100000) {
        ASSERT_TRUE(BuildLostTable(law, 2, 0, &state, t.get()));
        EXPECT_STREQ(t->szLawName, "U(0,100)");
        ASSERT_TRUE(InstallLostTable(*t));
        for (int i = 0; i < kLawTableValues && frames < 100000; ++i, ++frames) {
            int dup = 0;
            eLostStatus s = S_GetLostStatus(di.get(), 2, &dup);
            ASSERT_NE(s, LOST_STATUS_NO_VALUE);
            lost += s == LOST_STATUS_LOST;
        }
    }
    // Values are rounded half up: a draw of 89.5 or more loses, 10.5 % of the frames; the binomial
    // deviation over 100000 frames is 0.1 %.
    EXPECT_NEAR(lost / 1000.0, 10.5, 0.3);
}

TEST(LossTablesTest, BurstDuplicationMosAndRefusedLaws) {
    theRandom.Seed(77);
    sServerPercent state{};
    auto t = std::make_unique<LOSTTABLE>();
    sLawList burst = Law(LAW_BURST_UNIFORM);
    burst.sParam.u.tUniform.dBeta = 10;
    burst.sParam.u.tUniform.dSeuil = 8;
    burst.sParam.u.tUniform.dSeuilComp = 5;
    burst.sParam.u.tUniform.uInc = 3;
    ASSERT_TRUE(BuildLostTable(burst, 1, 1, &state, t.get()));
    EXPECT_EQ(t->nThreshold, 8);
    EXPECT_EQ(t->nBurstLevel, 5);
    EXPECT_EQ(t->nBurstDepth, 3);
    EXPECT_EQ(t->nInterface, 1);

    sLawList dup = Law(LAW_DUPLICATION_UNIFORM);
    dup.sParam.u.tDupUniform.nBeta = 100;
    dup.sParam.u.tDupUniform.nThreshold = 50;
    dup.sParam.u.tDupUniform.nDupMin = 1;
    dup.sParam.u.tDupUniform.nDupMax = 4;
    ASSERT_TRUE(BuildLostTable(dup, 1, 1, &state, t.get()));
    int duplicated = 0;
    for (int i = 0; i < kLawTableValues; ++i) {
        ASSERT_LE(t->anValue[i], 0);
        ASSERT_GE(t->anValue[i], -4);
        duplicated += t->anValue[i] < 0;
    }
    EXPECT_NEAR(duplicated, kLawTableValues * 0.505, 500);

    sLawList mos = Law(LAW_MOS);
    mos.sParam.u.tMOS.dMOS = 3.6;
    ASSERT_TRUE(BuildLostTable(mos, 1, 1, &state, t.get()));
    EXPECT_EQ(t->nMode, LOST_MOS);
    EXPECT_EQ(t->nThreshold, 36);

    for (int refused : {0, 2, 4, 5, 6, 7, 10, 16, 17, 19, 20, 21, -1}) {
        EXPECT_FALSE(BuildLostTable(Law(refused), 1, 1, &state, t.get())) << refused;
    }
}

TEST(LossTablesTest, PercentageAndDurationItems) {
    theRandom.Seed(3);
    auto t = std::make_unique<LOSTTABLE>();
    sServerPercent state{};
    sLawList one = Law(LAW_PERCENTAGE_DURATION);
    one.sParam.u.tPercentDuration.nNumberOfItems = 1;
    one.sParam.u.tPercentDuration.LossAndDurationTab[0] = Item(5, 1000);
    ASSERT_TRUE(BuildLostTable(one, 0, 0, &state, t.get()));
    EXPECT_EQ(t->nMode, LOST_STANDARD);
    int lost = 0;
    for (int i = 0; i < kLawTableValues; ++i) lost += t->anValue[i] == 10;
    EXPECT_NEAR(lost, 1024, 5);  // 5 in every 100 frames

    sLawList many = Law(LAW_PERCENTAGE_DURATION);
    many.sParam.u.tPercentDuration.nNumberOfItems = 70;  // more than the 50 the law can hold
    for (int i = 0; i < 50; ++i)
        many.sParam.u.tPercentDuration.LossAndDurationTab[i] = Item(12.5, 10 * i);
    many.sParam.u.tPercentDuration.LossAndDurationTab[1] = Item(99.9, 500);
    many.sParam.u.tPercentDuration.LossAndDurationTab[2] = Item(100, 500);
    ASSERT_TRUE(BuildLostTable(many, 0, 0, &state, t.get()));
    EXPECT_EQ(t->nMode, LOST_DURATION);
    EXPECT_EQ(t->nNumberOfItems, 50);
    EXPECT_EQ(t->aItem[0].nRange, 8);
    EXPECT_EQ(t->aItem[0].nNbValues, 1);
    EXPECT_EQ(t->aItem[1].nRange, 1000);
    EXPECT_EQ(t->aItem[1].nInverted, 1);
    EXPECT_EQ(t->aItem[2].nRange, 1);
    EXPECT_EQ(t->aItem[2].nNbValues, 1);
    EXPECT_EQ(t->aItem[49].nDuration, 490);
}

TEST(LossTablesTest, FixedCountIsBounded) {
    auto t = std::make_unique<LOSTTABLE>();
    BuildFixedLostTable(5, 4, 1, t.get());
    EXPECT_EQ(t->nCount, 5);
    EXPECT_EQ(t->anValue[4], 1);
    BuildFixedLostTable(4000000000u, 4, 1, t.get());
    EXPECT_EQ(t->nCount, kLawTableValues);
}

TEST(DelayTablesTest, LawsFillTheirTables) {
    theRandom.Seed(99);
    auto t = std::make_unique<DELAYTABLE>();

    sLawList constant = Law(LAW_CONSTANT);
    constant.sParam.u.tFixe.dRetardFixe = 24.6;
    BuildDelayTable(constant, 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_VALUES);
    EXPECT_EQ(t->anValue[0], 25);
    EXPECT_EQ(t->anValue[kLawTableValues - 1], 25);

    sLawList uniform = Law(LAW_UNIFORM);
    uniform.sParam.u.tUniform = Uniform(10, 20, 5, 5, 100);
    BuildDelayTable(uniform, 0, 0, t.get());
    for (int i = 0; i < kLawTableValues; ++i) {
        ASSERT_GE(t->anValue[i], 110);
        ASSERT_LE(t->anValue[i], 120);
    }

    sLawList expo = Law(LAW_EXPONENTIAL);
    expo.sParam.u.tExpo.dLambda = 0.1;  // mean 10, deviation 10, plus 5
    expo.sParam.u.tExpo.dRetardFixe = 5;
    BuildDelayTable(expo, 0, 0, t.get());
    double sum = 0;
    for (int i = 0; i < kLawTableValues; ++i) sum += t->anValue[i];
    EXPECT_NEAR(sum / kLawTableValues, 15.0, 5 * 10 / std::sqrt(kLawTableValues));

    sLawList router = Law(LAW_ROUTER_CONSTANT);
    router.sParam.u.tThroughput.unThroughput = 3000000000u;
    router.sParam.u.tThroughput.unConstantDelay = 20;
    router.sParam.u.tThroughput.unMaxMemory = 4000000000u;
    BuildDelayTable(router, 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_TX);
    EXPECT_EQ(static_cast<uint32_t>(t->nThroughput), 3000000000u);
    EXPECT_EQ(t->nConstantDelay, 20);
    EXPECT_EQ(t->nMaxMem, INT32_MAX);

    sLawList jitter = Law(LAW_JITTER_DURATION);
    jitter.sParam.u.tPercentDuration.nNumberOfItems = 2;
    jitter.sParam.u.tPercentDuration.LossAndDurationTab[0] = Item(20.7, 1000);
    jitter.sParam.u.tPercentDuration.LossAndDurationTab[1] = Item(5, 300);
    BuildDelayTable(jitter, 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_JITTER_DURATION);
    EXPECT_EQ(t->nNbPairs, 2);
    EXPECT_EQ(std::vector<int32_t>(t->anValue, t->anValue + 5),
              (std::vector<int32_t>{20, 1000, 5, 300, 0}));

    for (int zeros : {17, 8, 3, 99}) {
        t->anValue[7] = 1;
        BuildDelayTable(Law(zeros), 0, 0, t.get());
        EXPECT_EQ(t->eType, DELAY_VALUES) << zeros;
        EXPECT_EQ(t->anValue[7], 0) << zeros;
    }
    BuildDelayTable(Law(LAW_FILE), 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_CADENCE);
    BuildDelayTable(Law(LAW_ROUTER_FILE), 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_TXFILE);
    BuildDelayTable(Law(LAW_CONSTANT_FILE_THROUGHPUT_DURATION), 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_BANDWIDTH);
    BuildDelayTable(Law(LAW_FILE_THROUGHPUT_DELAY_DURATION), 0, 0, t.get());
    EXPECT_EQ(t->eType, DELAY_BANDWIDTH_JITTER);
}

TEST(ContentTablesTest, LawsFillTheirTables) {
    theRandom.Seed(5);
    auto t = std::make_unique<PACKETCONTENTTABLE>();
    sPacketImpairment imp{};
    imp.nOffsetStart = 42;
    sServerPercent state{};

    sLawList everything = Law(LAW_UNIFORM);
    everything.sParam.u.tUniform = Uniform(0, 10, 0, 0, 0);
    ASSERT_TRUE(BuildContentTable(everything, imp, 3, 1, &state, t.get()));
    EXPECT_EQ(t->sImpairment.nOffsetStart, 42);
    EXPECT_EQ(t->nCount, kLawTableValues);
    for (int i = 0; i < kLawTableValues; ++i) ASSERT_NE(t->anValue[i], 0);

    ASSERT_TRUE(BuildContentTable(Percent(LAW_ONE_OUT_OF_N, 2), imp, 3, 1, &state, t.get()));
    EXPECT_EQ(t->anValue[0], 0);
    EXPECT_EQ(t->anValue[1], 10);

    sServerPercent ps{};
    long changed = 0;
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(BuildContentTable(Percent(LAW_PERCENTAGE, 12.5), imp, 3, 1, &ps, t.get()));
        for (int i = 0; i < kLawTableValues; ++i) changed += t->anValue[i] != 0;
    }
    EXPECT_EQ(changed, 10L * kLawTableValues / 8);

    sLawList normal = Law(LAW_NORMAL);
    normal.sParam.u.tGauss.Average = 100;
    normal.sParam.u.tGauss.StandardDeviation = 10;
    normal.sParam.u.tUniform.dSeuil = 100;
    ASSERT_TRUE(BuildContentTable(normal, imp, 3, 1, &state, t.get()));
    long over = 0;
    for (int i = 0; i < kLawTableValues; ++i) over += t->anValue[i];
    EXPECT_NEAR(over, kLawTableValues * 0.5, 500);

    for (int refused : {0, 2, 3, 9, 12, 21}) {
        EXPECT_FALSE(BuildContentTable(Law(refused), imp, 3, 1, &state, t.get())) << refused;
    }
}

}  // namespace
