// The status window's throughput rings: how one statistics read is spread over the seconds it
// covered, and what an update adds to the totals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "service/DisplayStats.h"

namespace {

uint64_t RingSum(const uint32_t* ring) {
    uint64_t sum = 0;
    for (int i = 0; i < kRingSlots; ++i) sum += ring[i];
    return sum;
}

TEST(RingSplit, PollAfterThreeAndAHalfSeconds) {
    // Previous update at 10.8 s, this one at 14.3 s.
    RingSplit split = ComputeRingSplit(10800, 14300);
    EXPECT_FALSE(split.sameSlot);
    EXPECT_EQ(split.lastSecond, 10u);
    EXPECT_EQ(split.currentSlot, 14u);
    EXPECT_DOUBLE_EQ(split.first, 0.2 / 3.5);
    EXPECT_DOUBLE_EQ(split.current, 0.3 / 3.5);
    EXPECT_EQ(split.middleCount, 3u);
    EXPECT_DOUBLE_EQ(split.middle, (1 - 0.5 / 3.5) / 3);

    uint32_t ring[kRingSlots] = {};
    ring[10] = 1000;                                  // already counted in second 10
    ring[11] = ring[12] = ring[13] = ring[14] = 777;  // a minute ago: overwritten
    DistributeOverRing(ring, 35000, split);
    EXPECT_EQ(ring[10], 1000u + 2000u);
    EXPECT_EQ(ring[11], 10000u);
    EXPECT_EQ(ring[12], 10000u);
    EXPECT_EQ(ring[13], 10000u);
    EXPECT_EQ(ring[14], 3000u);
    EXPECT_EQ(RingSum(ring), 1000u + 35000u);
}

TEST(RingSplit, PollInTheNextSecondSplitsBetweenTwoSlots) {
    RingSplit split = ComputeRingSplit(10800, 11300);
    EXPECT_EQ(split.middleCount, 0u);
    uint32_t ring[kRingSlots] = {};
    DistributeOverRing(ring, 1000, split);
    EXPECT_EQ(ring[10], 400u);
    EXPECT_EQ(ring[11], 600u);
    EXPECT_EQ(RingSum(ring), 1000u);
}

TEST(RingSplit, SameSecondOrNoUsableIntervalAddsToTheCurrentSlot) {
    struct Case {
        const char* name;
        uint32_t last, now;
    };
    const Case cases[] = {
        {"same second", 10100, 10900},
        {"same millisecond", 10100, 10100},
        {"clock went back", 20500, 10300},
        {"clock wrapped", 0xFFFFFF00u, 0x00000500u},
    };
    for (const Case& c : cases) {
        RingSplit split = ComputeRingSplit(c.last, c.now);
        EXPECT_TRUE(split.sameSlot) << c.name;
        uint32_t ring[kRingSlots] = {};
        ring[split.currentSlot] = 5;
        DistributeOverRing(ring, 100, split);
        EXPECT_EQ(ring[split.currentSlot], 105u) << c.name;
        EXPECT_EQ(RingSum(ring), 105u) << c.name;
    }
}

TEST(RingSplit, AnyIntervalKeepsSlotsInRangeAndTheCountWhole) {
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t last = 1000 + random() % 100000000u;
        const uint32_t gap = i % 3 == 0 ? random() % 60000u : random() % 4000000000u;
        const uint32_t value = random();
        RingSplit split = ComputeRingSplit(last, last + gap);
        ASSERT_FALSE(std::isnan(split.first) || std::isnan(split.current) ||
                     std::isnan(split.middle));
        ASSERT_GE(split.first, 0);
        ASSERT_GE(split.middle, 0);
        ASSERT_LT(split.currentSlot, static_cast<uint32_t>(kRingSlots));
        uint32_t ring[kRingSlots] = {};
        DistributeOverRing(ring, value, split);
        // Within a minute every second keeps its share: the ring holds the whole count.
        if (gap < 59000)
            ASSERT_EQ(RingSum(ring), value) << last << " +" << gap;
        else
            ASSERT_LE(RingSum(ring), uint64_t{value} * 2);
    }
}

sGetStats Totals(uint32_t sentBytes, uint32_t sentPackets, uint32_t receivedBytes,
                 uint32_t receivedPackets) {
    sGetStats stats{};
    for (int side = 0; side < kSideCount; ++side) {
        sStatInterface& row = stats.StatInterface[kTotalRow][side];
        row.ByteSent = sentBytes * (side + 1);
        row.PacketSent = sentPackets * (side + 1);
        row.ByteReceived = receivedBytes * (side + 1);
        row.PacketReceived = receivedPackets * (side + 1);
        row.PacketLost = 0xFFFFFFF0u;  // read as unsigned
        row.PacketFiltered = 3;
        row.PacketDelayed = 4;
    }
    stats.StatInterface[5][0].PacketDesequenced = 2;
    stats.StatInterface[kTotalRow][0].PacketDesequenced = 1;
    stats.StatInterface[16][1].PacketFragmented = 9;
    return stats;
}

class DisplayStatsUpdate : public ::testing::Test {
  protected:
    void SetUp() override { ClearDisplayStats(2, 0); }
    sDisplayStatsRecord record_{};
};

TEST_F(DisplayStatsUpdate, FirstUpdateOnlyRecordsTheCurrentSecond) {
    EXPECT_TRUE(UpdateDisplayStats(&record_, Totals(100, 10, 200, 20), true, 10500, 2));
    EXPECT_EQ(record_.side[0].dwSentStamp, 10500u);
    EXPECT_EQ(record_.side[1].dwReceivedStamp, 10500u);
    EXPECT_EQ(record_.side[0].anByteSentRing[10], 100u);
    EXPECT_EQ(record_.side[1].anPacketReceivedRing[10], 40u);
    EXPECT_EQ(record_.side[0].dTotalPacketSent, 0);  // no total on the first update
    EXPECT_EQ(nTotalDesequencedA, 3u);
    EXPECT_EQ(nTotalFragmentedB, 9u);

    EXPECT_FALSE(UpdateDisplayStats(&record_, Totals(50, 5, 0, 0), true, 10900, 2));
    EXPECT_EQ(record_.side[0].anByteSentRing[10], 150u);
    EXPECT_EQ(record_.side[1].anByteSentRing[10], 300u);
    EXPECT_EQ(record_.side[0].dTotalPacketSent, 5);
    EXPECT_EQ(record_.side[0].dTotalPacketLost, 4294967280.0);
    EXPECT_EQ(record_.side[1].dTotalPacketFiltered, 3);
    EXPECT_EQ(record_.side[1].dTotalPacketDelayed, 4);
    EXPECT_EQ(nTotalDesequencedA, 6u);
}

TEST_F(DisplayStatsUpdate, SamplingZeroAddsEveryPollToSlotZero) {
    ClearDisplayStats(0, 10000);
    record_ = CopyDisplayStats();
    EXPECT_FALSE(UpdateDisplayStats(&record_, Totals(100, 1, 0, 0), true, 12500, 0));
    EXPECT_FALSE(UpdateDisplayStats(&record_, Totals(100, 1, 0, 0), true, 47500, 0));
    EXPECT_EQ(record_.side[0].anByteSentRing[0], 200u);
    EXPECT_EQ(RingSum(record_.side[0].anByteSentRing), 200u);
    EXPECT_EQ(record_.side[0].dwSentStamp, 47500u);
}

TEST_F(DisplayStatsUpdate, FailedReadChangesNoRingNorTotal) {
    UpdateDisplayStats(&record_, Totals(100, 10, 0, 0), true, 10500, 2);
    sDisplayStatsRecord before = record_;
    EXPECT_FALSE(UpdateDisplayStats(&record_, Totals(999, 9, 9, 9), false, 13500, 2));
    EXPECT_EQ(0, memcmp(&before, &record_, sizeof record_));
    EXPECT_EQ(nTotalDesequencedA, 3u);
}

// Clearing the statistics starts the out-of-sequence and fragment totals again from zero, each
// time (the status window's and the client's reset).
TEST_F(DisplayStatsUpdate, ClearingStartsTheOutOfSequenceTotalsAgain) {
    for (int round = 0; round < 2; ++round) {
        UpdateDisplayStats(&record_, Totals(100, 10, 0, 0), true, 10500, 2);
        UpdateDisplayStats(&record_, Totals(100, 10, 0, 0), true, 11500, 2);
        EXPECT_EQ(nTotalDesequencedA, 6u) << round;
        EXPECT_EQ(nTotalFragmentedB, 18u) << round;
        ClearDisplayStats(2, 0);
        EXPECT_EQ(nTotalDesequencedA, 0u) << round;
        EXPECT_EQ(nTotalDesequencedB, 0u) << round;
        EXPECT_EQ(nTotalFragmentedA, 0u) << round;
        EXPECT_EQ(nTotalFragmentedB, 0u) << round;
        record_ = CopyDisplayStats();
    }
}

}  // namespace
