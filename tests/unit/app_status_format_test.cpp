// The status window's counter, percentage and throughput texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "app/StatusFormat.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StatusFormat, Throughput) {
    struct Case {
        double rate;
        bool kibi;
        const char* text;
    } cases[] = {
        {0, false, "0.00 b/s"},
        {9.999, false, "10.00 b/s"},
        {42.25, false, "42.2 b/s"},
        {999, false, "999 b/s"},
        {1000, false, "1000 b/s"},
        {1001, false, "1.00 kb/s"},
        {150000, false, "150 kb/s"},
        {1001, true, "0.98 Kib/s"},
        {2.5e6, false, "2.50 Mb/s"},
        {1e9 + 1, false, "1.00 Gb/s"},
        {3e12, false, "3.00 Tb/s"},
        {3e12, true, "2.73 Tib/s"},
        // Beyond tera the unit stays (no text without a unit); nothing negative or NaN shows.
        {5e16, false, "50000 Tb/s"},
        {-5, false, "0.00 b/s"},
        {kNaN, true, "0.00 b/s"},
        {kInf, false, "0.00 b/s"},
    };
    for (const Case& k : cases) EXPECT_EQ(FormatThroughput(k.rate, k.kibi), k.text) << k.rate;
}

TEST(StatusFormat, RatesCountsAndPercentages) {
    EXPECT_EQ(FormatRate(12.6), "  13 ");
    EXPECT_EQ(FormatRate(kNaN), "   0 ");
    EXPECT_EQ(FormatCount(1234567.0), "1234567");
    EXPECT_EQ(FormatCountSpaced(5), "5 ");
    EXPECT_EQ(FormatCount(-3), "0");
    EXPECT_EQ(FormatCount(1e20), "100000000000000000000");
    struct Case {
        double numerator, denominator;
        const char* text;
    } cases[] = {
        {0, 0, "(  0 %)"},    {5, 0, "(  0 %)"},  {5, -1, "(  0 %)"},
        {1, 3, "( 33 %)"},    {1, 1, "(100 %)"},  {kNaN, 5, "(  0 %)"},
        {1, kNaN, "(  0 %)"}, {-1, 4, "(  0 %)"}, {4e18, 1.8e19, "( 22 %)"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(FormatPercent(Ratio(k.numerator, k.denominator)), k.text)
            << k.numerator << "/" << k.denominator;
    }
}

TEST(StatusFormat, ComputeThroughput) {
    uint32_t ring[kRingSlots] = {};
    for (int i = 0; i < kRingSlots; ++i) ring[i] = 100 + i;
    // Sampling 0: ring[0] over the whole seconds since the stamp; same second: 0.
    EXPECT_EQ(ComputeThroughput(5999, 5000, ring, 0, false), 0.0);
    EXPECT_EQ(ComputeThroughput(7000, 5000, ring, 0, true), 100.0 * 8 / 2);
    // The clock wrapped between stamp and now: still a positive interval.
    EXPECT_GT(ComputeThroughput(1000, 0xFFFFFC18u, ring, 0, false), 0.0);
    // Sampling S: the S whole seconds before the current one (second 62 -> slot 2).
    EXPECT_EQ(ComputeThroughput(62500, 0, ring, 1, false), 101.0);
    EXPECT_EQ(ComputeThroughput(62500, 0, ring, 5, false), (157 + 158 + 159 + 100 + 101) / 5.0);
    // Above 60 counts the whole ring once; negative counts as 0.
    double whole = 0;
    for (uint32_t v : ring) whole += v;
    EXPECT_EQ(ComputeThroughput(62500, 0, ring, 1000, false), whole / 60);
    EXPECT_EQ(ComputeThroughput(62500, 62000, ring, -4, false), 0.0);
    // Full slots do not overflow the sum.
    for (uint32_t& v : ring) v = 0xFFFFFFFFu;
    EXPECT_EQ(ComputeThroughput(62500, 0, ring, 60, true), 4294967295.0 * 8);
}

TEST(StatusFormat, StatisticsTextsAndRelayingLabels) {
    sDisplayStatsRecord r{};
    r.side[0].dTotalPacketReceived = 200;
    r.side[0].dTotalPacketFiltered = 100;
    r.side[0].dTotalPacketLost = 25;
    r.side[0].dTotalPacketSent = 7;
    r.side[1].dTotalPacketSent = 180;
    r.side[0].anByteReceivedRing[0] = 125;  // 1000 bits in the last second
    r.side[0].anPacketReceivedRing[0] = 3;
    DisplayTotals totals;
    totals.desequenced[0] = 10;
    totals.fragmented[1] = 4;  // side B handled nothing: 0 %
    std::map<int, std::string> f;
    for (auto& [id, text] : BuildStatisticsTexts(r, totals, 1500, 1, false)) f[id] = text;
    EXPECT_EQ(f.size(), 28u);
    EXPECT_EQ(f[1042], "1000 b/s");
    EXPECT_EQ(f[1043], "   3 ");
    EXPECT_EQ(f[1044], "200 ");
    EXPECT_EQ(f[1047], "7 ");
    EXPECT_EQ(f[1055], "180 ");
    EXPECT_EQ(f[1053], "0.00 b/s");
    EXPECT_EQ(f[1063], "( 50 %)");
    EXPECT_EQ(f[1056], "100");
    EXPECT_EQ(f[1064], "( 25 %)");
    EXPECT_EQ(f[1058], "25");
    EXPECT_EQ(f[1069], "( 10 %)");
    EXPECT_EQ(f[1066], "(  0 %)");
    EXPECT_EQ(f[1077], "(  0 %)");
    EXPECT_EQ(FormatRelayingStatus(0, true, true), "Active relaying process from A to B");
    EXPECT_EQ(FormatRelayingStatus(1, true, false), "No packet handled from B to A");
    EXPECT_EQ(FormatRelayingStatus(1, false, true), "No packet handled from B to A");
}

}  // namespace
