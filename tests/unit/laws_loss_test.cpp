#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/ImpairmentDispatch.h"
#include "engine/LawTables.h"
#include "engine/LossDecision.h"
#include "unit/support/DecisionFixture.h"

namespace {

constexpr uint64_t kMs = 10000;  // 100-ns units per ms

class LossDecisionTest : public DecisionFixture<LAW_KIND_LOSS, 3, 1> {
  protected:
    void SetUp() override {
        DecisionFixture<LAW_KIND_LOSS, 3, 1>::SetUp();
        asDtxState[kFlow][kSide] = DTXSTATE{};
    }

    static std::unique_ptr<LOSTTABLE> Standard(std::vector<int32_t> values, int32_t threshold,
                                               int32_t burstLevel = 0, int32_t burstDepth = 0) {
        auto t = std::make_unique<LOSTTABLE>();
        t->nContext = kFlow;
        t->nInterface = kSide;
        t->nMode = LOST_STANDARD;
        t->nThreshold = threshold;
        t->nBurstLevel = burstLevel;
        t->nBurstDepth = burstDepth;
        t->nCount = static_cast<int32_t>(values.size());
        for (size_t i = 0; i < values.size(); ++i) t->anValue[i] = values[i];
        return t;
    }

    struct Outcome {
        eLostStatus status;
        int duplicates;
    };
    Outcome Decide(uint64_t now = 0) {
        int dup = -1;
        eLostStatus s = S_GetLostStatusAt(di_.get(), kFlow, &dup, now);
        return {s, dup};
    }
};

TEST_F(LossDecisionTest, StandardAndBurstRules) {
    struct Case {
        const char* name;
        std::vector<int32_t> values;
        int32_t threshold, burstLevel, burstDepth;
        std::vector<Outcome> expected;
    } cases[] = {
        {"standard",
         {0, 10, 10, -2, 0},
         1,
         0,
         0,
         {{LOST_STATUS_KEPT, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_DUPLICATE, 2},
          {LOST_STATUS_KEPT, 0}}},
        {"bursts of depth 3",
         {9, 6, 7, 9, 4},
         8,
         5,
         3,
         {{LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_KEPT, 0}}},
        {"duplicate inside a burst ends it",
         {9, -3, 6, 9},
         8,
         5,
         3,
         {{LOST_STATUS_LOST, 0},
          {LOST_STATUS_DUPLICATE, 3},
          {LOST_STATUS_KEPT, 0},
          {LOST_STATUS_LOST, 0}}},
        // A value equal to the burst level keeps the burst going.
        {"value at the burst level",
         {9, 5, 5, 4},
         8,
         5,
         3,
         {{LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_KEPT, 0}}},
        // A burst ends at its depth: the next value is judged against the threshold again.
        {"burst ends at its depth",
         {9, 6, 6, 6, 9},
         8,
         5,
         2,
         {{LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_KEPT, 0},
          {LOST_STATUS_KEPT, 0},
          {LOST_STATUS_LOST, 0}}},
        {"burst of depth 1: the opening loss and one more",
         {9, 7, 7, 9},
         8,
         5,
         1,
         {{LOST_STATUS_LOST, 0},
          {LOST_STATUS_LOST, 0},
          {LOST_STATUS_KEPT, 0},
          {LOST_STATUS_LOST, 0}}},
        {"duplicates are bounded",
         {INT32_MIN, -5000},
         1,
         0,
         0,
         {{LOST_STATUS_DUPLICATE, 1000}, {LOST_STATUS_DUPLICATE, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(InstallLostTable(*Standard(c.values, c.threshold, c.burstLevel, c.burstDepth)));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            Outcome o = Decide();
            EXPECT_EQ(o.status, c.expected[i].status) << "frame " << i;
            EXPECT_EQ(o.duplicates, c.expected[i].duplicates) << "frame " << i;
        }
    }
}

TEST_F(LossDecisionTest, UsedUpTableIsDetachedAndItsGeneratorWoken) {
    auto fixed = std::make_unique<LOSTTABLE>();
    BuildFixedLostTable(3, kFlow, kSide, fixed.get());
    ASSERT_TRUE(InstallLostTable(*fixed));
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
    EXPECT_EQ(requests_.load(), 1);
    EXPECT_EQ(Decide().status, LOST_STATUS_NO_VALUE);
    EXPECT_EQ(di_->asLostState[kFlow].pLostTable, nullptr);
    EXPECT_EQ(di_->asLostState[kFlow].nNbLostUsed, 0);
    // The next installed table is adopted at the next frame.
    ASSERT_TRUE(InstallLostTable(*Standard({0}, 1)));
    EXPECT_EQ(Decide().status, LOST_STATUS_KEPT);
}

TEST_F(LossDecisionTest, RefusedInputsAnswerNoValue) {
    EXPECT_EQ(Decide().status, LOST_STATUS_NO_VALUE);  // nothing installed for this side yet
    auto table = Standard({10}, 1);
    table->nContext = NB_FLOW;
    EXPECT_FALSE(InstallLostTable(*table));
    table->nContext = kFlow;
    table->nCount = kLawTableValues + 1;
    EXPECT_FALSE(InstallLostTable(*table));
    int dup = 7;
    EXPECT_EQ(S_GetLostStatusAt(di_.get(), NB_FLOW, &dup, 0), LOST_STATUS_NO_VALUE);
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(S_GetLostStatusAt(di_.get(), -1, &dup, 0), LOST_STATUS_NO_VALUE);
    EXPECT_EQ(S_GetLostStatusAt(nullptr, kFlow, &dup, 0), LOST_STATUS_NO_VALUE);
    di_->nInterface = 2;
    EXPECT_EQ(S_GetLostStatusAt(di_.get(), kFlow, &dup, 0), LOST_STATUS_NO_VALUE);
    EXPECT_FALSE(IsValidDataInterface(di_.get(), kFlow));
}

TEST_F(LossDecisionTest, StopDetachesAndResetsTheCount) {
    ASSERT_TRUE(InstallLostTable(*Standard({10, 0, 10, 0}, 1)));
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
    EXPECT_EQ(di_->asLostState[kFlow].nNbLostUsed, 1);
    ASSERT_TRUE(StopLostTable(kFlow, kSide));
    EXPECT_EQ(Decide().status, LOST_STATUS_NO_VALUE);
    EXPECT_EQ(di_->asLostState[kFlow].nNbLostUsed, 0);
    // A stop followed at once by a new table: the new table starts from its first value.
    ASSERT_TRUE(InstallLostTable(*Standard({10, 0}, 1)));
    Decide();
    ASSERT_TRUE(StopLostTable(kFlow, kSide));
    ASSERT_TRUE(InstallLostTable(*Standard({10, 0}, 1)));
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
}

TEST_F(LossDecisionTest, CatchAllFlowIsDecidedLikeAnyOther) {
    auto t = Standard({10}, 1);
    t->nContext = OTHER_FLOW;
    ASSERT_TRUE(InstallLostTable(*t));
    int dup = 0;
    EXPECT_EQ(S_GetLostStatusAt(di_.get(), OTHER_FLOW, &dup, 0), LOST_STATUS_LOST);
}

TEST_F(LossDecisionTest, DurationItemsFollowTheClock) {
    auto t = std::make_unique<LOSTTABLE>();
    t->nContext = kFlow;
    t->nInterface = kSide;
    t->nMode = LOST_DURATION;
    t->nNumberOfItems = 1;
    t->aItem[0] = LOSTITEM{1000, 10, 2, {0, 5}, 0};
    ASSERT_TRUE(InstallLostTable(*t));
    // Start the item at clock reading 0, which is a valid start.
    std::vector<int> lost;
    for (int i = 0; i < 20; ++i) {
        if (Decide(i * kMs).status == LOST_STATUS_LOST) lost.push_back(i);
    }
    EXPECT_EQ(lost, (std::vector<int>{0, 5, 10, 15}));
    // Frame 20 and 21 in the same second: positions 0 and 1 of a new range.
    EXPECT_EQ(Decide(100 * kMs).status, LOST_STATUS_LOST);
    EXPECT_EQ(Decide(101 * kMs).status, LOST_STATUS_KEPT);
    // After a second of silence the item starts again at counter 0.
    EXPECT_EQ(Decide(2500 * kMs).status, LOST_STATUS_LOST);
    EXPECT_EQ(Decide(2501 * kMs).status, LOST_STATUS_KEPT);
    EXPECT_EQ(di_->asLostState[kFlow].nPktCounter, 2);
    EXPECT_EQ(requests_.load(), 0);  // a duration table is never used up
}

// A frame that comes back exactly k cycles after the start of a one-item table, or after its
// last frame, starts the item again: its first position is lost.
TEST_F(LossDecisionTest, DurationItemRestartsAfterWholeCyclesOfSilence) {
    auto t = std::make_unique<LOSTTABLE>();
    t->nContext = kFlow;
    t->nInterface = kSide;
    t->nMode = LOST_DURATION;
    t->nNumberOfItems = 1;
    t->aItem[0] = LOSTITEM{100, 10, 1, {0}, 0};  // the first frame of every ten in 100 ms
    for (uint64_t k : {1, 2, 3, 7}) {
        SCOPED_TRACE(k);
        SetUp();
        ASSERT_TRUE(InstallLostTable(*t));
        const uint64_t base = 1000000 * kMs;
        EXPECT_EQ(Decide(base).status, LOST_STATUS_LOST);
        EXPECT_EQ(Decide(base + kMs).status, LOST_STATUS_KEPT);
        EXPECT_EQ(Decide(base + 2 * kMs).status, LOST_STATUS_KEPT);
        // Exactly k cycles after the item began: the last instant of the k-th playing of the
        // item, which for k = 1 is still the first one.
        EXPECT_EQ(Decide(base + k * 100 * kMs).status,
                  k == 1 ? LOST_STATUS_KEPT : LOST_STATUS_LOST);
        EXPECT_EQ(Decide(base + k * 100 * kMs + 1).status, LOST_STATUS_LOST);
        EXPECT_EQ(Decide(base + k * 100 * kMs + 2).status, LOST_STATUS_KEPT);
    }
}

TEST_F(LossDecisionTest, DurationItemsAlternateAndZeroDurationsDoNotHang) {
    auto t = std::make_unique<LOSTTABLE>();
    t->nContext = kFlow;
    t->nInterface = kSide;
    t->nMode = LOST_DURATION;
    t->nNumberOfItems = 2;
    t->aItem[0] = LOSTITEM{100, 1, 1, {0}, 0};  // everything lost for 100 ms
    t->aItem[1] = LOSTITEM{100, 1, 0, {0}, 0};  // nothing lost for 100 ms
    ASSERT_TRUE(InstallLostTable(*t));
    uint64_t base = 1000000 * kMs;
    EXPECT_EQ(Decide(base).status, LOST_STATUS_LOST);
    EXPECT_EQ(Decide(base + 150 * kMs).status, LOST_STATUS_KEPT);
    EXPECT_EQ(Decide(base + 250 * kMs).status, LOST_STATUS_LOST);
    // Hours of silence skip whole cycles at once.
    EXPECT_EQ(Decide(base + 3600000 * kMs + 50 * kMs).status, LOST_STATUS_LOST);

    t->aItem[0].nDuration = 0;
    t->aItem[1].nDuration = 0;
    ASSERT_TRUE(InstallLostTable(*t));
    EXPECT_EQ(Decide(base + 3700000 * kMs).status, LOST_STATUS_NO_VALUE);
    t->nNumberOfItems = 0;
    ASSERT_TRUE(InstallLostTable(*t));
    EXPECT_EQ(Decide(base).status, LOST_STATUS_NO_VALUE);
}

TEST_F(LossDecisionTest, InvertedDurationItemLosesTheOtherFrames) {
    auto t = std::make_unique<LOSTTABLE>();
    t->nContext = kFlow;
    t->nInterface = kSide;
    t->nMode = LOST_DURATION;
    t->nNumberOfItems = 1;
    t->aItem[0] = LOSTITEM{1000, 4, 1, {2}, 1};  // 75 %: frame 2 of every 4 kept
    ASSERT_TRUE(InstallLostTable(*t));
    std::vector<eLostStatus> got;
    for (int i = 0; i < 8; ++i) got.push_back(Decide(5 * kMs).status);
    std::vector<eLostStatus> want = {LOST_STATUS_LOST, LOST_STATUS_LOST, LOST_STATUS_KEPT,
                                     LOST_STATUS_LOST, LOST_STATUS_LOST, LOST_STATUS_LOST,
                                     LOST_STATUS_KEPT, LOST_STATUS_LOST};
    EXPECT_EQ(got, want);
}

std::vector<uint8_t> Rtp(uint8_t pt, uint32_t timestamp) {
    std::vector<uint8_t> h(12, 0);
    h[0] = 0x80;
    h[1] = pt;
    h[4] = static_cast<uint8_t>(timestamp >> 24);
    h[5] = static_cast<uint8_t>(timestamp >> 16);
    h[6] = static_cast<uint8_t>(timestamp >> 8);
    h[7] = static_cast<uint8_t>(timestamp);
    return h;
}

TEST_F(LossDecisionTest, DtxPicksTheValueByTimestamp) {
    std::vector<int32_t> values(kLawTableValues, 0);
    values[10] = 10;
    values[11] = 10;
    ASSERT_TRUE(InstallLostTable(*Standard(values, 1)));
    DTXSTATE& s = asDtxState[kFlow][kSide];
    s.cPayloadType = 8;
    s.nClockRate = 8000;
    s.nPeriod = 20;
    auto decide = [&](uint8_t pt, uint32_t ts) {
        auto h = Rtp(pt, ts);
        return S_GetLostStatusWithDTXAt(di_.get(), kFlow, h.data(), h.size(), 0);
    };
    EXPECT_EQ(decide(0, 0), LOST_STATUS_NO_VALUE);  // another payload type
    const uint32_t t0 = 0xFFFFFF00;                 // timestamps wrap during the call
    EXPECT_EQ(decide(8, t0), LOST_STATUS_KEPT);
    EXPECT_EQ(s.nPerPeriod, 160);
    EXPECT_EQ(decide(8, t0 + 1600), LOST_STATUS_LOST);         // index 10
    EXPECT_EQ(decide(0x80 | 8, t0 + 1760), LOST_STATUS_LOST);  // index 11, marker bit set
    EXPECT_EQ(decide(8, t0 + 1920), LOST_STATUS_KEPT);
    EXPECT_EQ(decide(8, t0 + 160 * 20480), LOST_STATUS_NO_VALUE);  // beyond the table
    auto shortHeader = Rtp(8, t0);
    EXPECT_EQ(S_GetLostStatusWithDTXAt(di_.get(), kFlow, shortHeader.data(), 11, 0),
              LOST_STATUS_NO_VALUE);
    EXPECT_EQ(requests_.load(), 0);
}

// The dispatch hands an IPv4 frame marked as DTX RTP to the timestamp rule, with the RTP header
// at the payload offset; an IPv6 frame with the same mark goes to the standard rule.
TEST_F(LossDecisionTest, DispatchDecidesIPv4DtxFramesByTheirTimestamp) {
    std::vector<int32_t> values(kLawTableValues, 0);
    values[10] = 10;  // lost by timestamp (ten periods on); the standard rule reads 0, 1, 2...
    DTXSTATE& s = asDtxState[kFlow][kSide];
    constexpr uint32_t kRtpAt = 14 + 20 + 8;
    auto frame = [](uint32_t timestamp) {
        std::vector<uint8_t> f(kRtpAt, 0);
        auto rtp = Rtp(0x80 | 8, timestamp);
        f.insert(f.end(), rtp.begin(), rtp.end());
        f.resize(f.size() + 160, 0xD5);
        return f;
    };
    const struct {
        const char* name;
        uint32_t type;
        bool secondLost;
    } cases[] = {
        {"ipv4", FRAME_IPV4 | FRAME_DTX, true},
        {"ipv6", FRAME_IPV6 | FRAME_DTX, false},
        {"ipv4 without the mark", FRAME_IPV4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = DTXSTATE{};
        s.cPayloadType = 8;
        s.nClockRate = 8000;
        s.nPeriod = 20;
        ASSERT_TRUE(InstallLostTable(*Standard(values, 1)));
        bool lost[2];
        for (int i = 0; i < 2; ++i) {
            auto f = frame(1000 + i * 1600);
            bool drop = true, changed = true;
            uint64_t delay = 1;
            int duplicates = -1;
            ASSERT_TRUE(S_ApplyImpairments(kSide, kFlow, static_cast<uint32_t>(f.size()), f.data(),
                                           c.type, kRtpAt, &drop, &delay, &changed, &duplicates));
            lost[i] = drop;
        }
        EXPECT_FALSE(lost[0]);
        EXPECT_EQ(lost[1], c.secondLost);
        EXPECT_EQ(s.bStarted != 0, (c.type & FRAME_DTX) != 0 && (c.type & FRAME_IPV4) != 0);
    }
    StopLostTable(kFlow, kSide);
}

TEST_F(LossDecisionTest, DtxFirstTimestampZeroIsAStart) {
    std::vector<int32_t> values(kLawTableValues, 0);
    values[1] = 10;
    ASSERT_TRUE(InstallLostTable(*Standard(values, 1)));
    DTXSTATE& s = asDtxState[kFlow][kSide];
    s.cPayloadType = 0;
    s.nClockRate = 8000;
    s.nPeriod = 20;
    auto h0 = Rtp(0, 0);
    auto h1 = Rtp(0, 160);
    EXPECT_EQ(S_GetLostStatusWithDTXAt(di_.get(), kFlow, h0.data(), 12, 0), LOST_STATUS_KEPT);
    EXPECT_EQ(S_GetLostStatusWithDTXAt(di_.get(), kFlow, h1.data(), 12, 0), LOST_STATUS_LOST);
    // A call without a usable period finds no value.
    asDtxState[kFlow][kSide] = DTXSTATE{};
    s.nClockRate = 500;
    s.nPeriod = 20;
    EXPECT_EQ(S_GetLostStatusWithDTXAt(di_.get(), kFlow, h0.data(), 12, 0), LOST_STATUS_NO_VALUE);
    EXPECT_EQ(S_GetLostStatusWithDTXAt(di_.get(), kFlow, h1.data(), 12, 0), LOST_STATUS_NO_VALUE);
}

TEST_F(LossDecisionTest, MosModeDecidesAsStandardAndCountsFrames) {
    asMosStats[kFlow][kSide] = MOSSTATS{};
    anMosCodec[kFlow][kSide] = 0;
    EXPECT_EQ(_GetCurrentMOS(kSide, kFlow), 10);
    auto t = Standard({0, 10, 0, 0}, 1);
    t->nMode = LOST_MOS;
    ASSERT_TRUE(InstallLostTable(*t));
    EXPECT_EQ(Decide().status, LOST_STATUS_KEPT);
    EXPECT_EQ(Decide().status, LOST_STATUS_LOST);
    EXPECT_EQ(Decide().status, LOST_STATUS_KEPT);
    EXPECT_EQ(Decide().status, LOST_STATUS_KEPT);
    EXPECT_EQ(asMosStats[kFlow][kSide].nTotal, 4u);
    EXPECT_EQ(asMosStats[kFlow][kSide].nLost, 1u);
    // 25 % loss on codec row 0: R = 88.2 - 90 x 25 / 41 = 33.32, MOS 1.73.
    EXPECT_EQ(_GetCurrentMOS(kSide, kFlow), 17);
    asMosStats[kFlow][kSide] = MOSSTATS{0, 100};
    EXPECT_EQ(_GetCurrentMOS(kSide, kFlow), 42);  // R = 88.2, MOS 4.29
    anMosCodec[kFlow][kSide] = -1;
    EXPECT_EQ(_GetCurrentMOS(kSide, kFlow), 10);
    anMosCodec[kFlow][kSide] = 11;
    EXPECT_EQ(_GetCurrentMOS(kSide, kFlow), 10);
    anMosCodec[kFlow][kSide] = 0;
}

// Tables installed while the adapter thread decides are seen whole: every table is uniform (all
// values equal, threshold chosen so that the value decides), so a torn table would mix outcomes
// within one table's frames.
TEST_F(LossDecisionTest, TablesPublishedDuringDecisionsAreSeenWhole) {
    std::atomic<bool> stop{false};
    std::atomic<int> installs{0};
    std::thread installer([&] {
        auto t = std::make_unique<LOSTTABLE>();
        int32_t round = 0;
        while (!stop.load()) {
            t->nContext = kFlow;
            t->nInterface = kSide;
            t->nMode = LOST_STANDARD;
            t->nThreshold = 1;
            t->nCount = kLawTableValues;
            int32_t value = (round++ % 2) ? 10 : 0;
            for (int32_t& v : t->anValue) v = value;
            t->nBurstLevel = value;  // the table's identity, compared below
            InstallLostTable(*t);
            installs.fetch_add(1);
        }
    });
    // Under load the installer may start late: the decisions below must meet its tables.
    while (installs.load() == 0) std::this_thread::yield();
    int checked = 0;
    for (int i = 0; i < 2000000 && checked < 200000; ++i) {
        int dup = 0;
        eLostStatus s = S_GetLostStatusAt(di_.get(), kFlow, &dup, 0);
        const LOSTTABLE* t = di_->asLostState[kFlow].pLostTable;
        if (t == nullptr || s == LOST_STATUS_NO_VALUE) continue;
        const int32_t identity = t->nBurstLevel;
        ASSERT_EQ(s, identity == 10 ? LOST_STATUS_LOST : LOST_STATUS_KEPT);
        ASSERT_EQ(t->anValue[0], identity);
        ASSERT_EQ(t->anValue[kLawTableValues - 1], identity);
        ++checked;
    }
    stop = true;
    installer.join();
    EXPECT_GT(checked, 0);
}

}  // namespace
