#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "unit/support/DecisionFixture.h"

namespace {

constexpr uint64_t kMs = 10000;
constexpr uint64_t kT0 = 5000000 * kMs;  // an arbitrary monotonic reading
constexpr uint32_t kFullFrame = 1514;    // 1500 bytes after the Ethernet header

class DelayDecisionTest : public DecisionFixture<LAW_KIND_DELAY, 5, 0> {
  protected:
    std::unique_ptr<DELAYTABLE> Table(int32_t type, std::vector<int32_t> values = {}) {
        auto t = std::make_unique<DELAYTABLE>();
        t->nContext = kFlow;
        t->nInterface = kSide;
        t->eType = type;
        for (size_t i = 0; i < values.size(); ++i) t->anValue[i] = values[i];
        return t;
    }
    void Install(DELAYTABLE& t) { ASSERT_TRUE(InstallDelayTable(t)); }

    struct Outcome {
        eDelayStatus status;
        uint64_t delay;
    };
    Outcome Decide(uint64_t now, uint32_t length = kFullFrame) {
        uint64_t d = 12345;
        eDelayStatus s = S_GetDelay(di_.get(), length, now, kFlow, &d);
        return {s, d};
    }
    DELAYSTATE& State() { return di_->asDelayState[kFlow]; }
};

TEST_F(DelayDecisionTest, ValuesPerFrameThenAFreshTable) {
    std::vector<int32_t> values(kLawTableValues, 25);
    values[1] = 500000;  // 500 s: beyond 32 bits in 100-ns units
    values[2] = -4;
    auto t = Table(DELAY_VALUES, values);
    Install(*t);
    EXPECT_EQ(t->nMagic, kDelayTableMagic);
    EXPECT_EQ(t->bInUse, 1);
    Outcome o = Decide(kT0);
    EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(o.delay, 250000u);
    EXPECT_EQ(Decide(kT0).delay, 5000000000ULL);
    EXPECT_EQ(Decide(kT0).delay, 0u);
    for (int i = 3; i < kLawTableValues; ++i) Decide(kT0);
    EXPECT_EQ(requests_.load(), 1);
    o = Decide(kT0);
    EXPECT_EQ(o.status, DELAY_STATUS_NONE);
    EXPECT_EQ(o.delay, 0u);
}

TEST_F(DelayDecisionTest, UnusableTablesAndInputs) {
    EXPECT_EQ(Decide(kT0).status, DELAY_STATUS_NONE);
    auto t = Table(DELAY_VALUES, {25});
    asDelayTable[kFlow][kSide].Publish(*t);  // published without being marked installed
    EXPECT_EQ(Decide(kT0).status, DELAY_STATUS_NONE);
    t->nContext = NO_FLOW;
    EXPECT_FALSE(InstallDelayTable(*t));
    EXPECT_EQ(t->nMagic, kDelayTableMagic);  // marked all the same
    uint64_t d = 9;
    EXPECT_EQ(S_GetDelay(di_.get(), kFullFrame, kT0, NB_FLOW, &d), DELAY_STATUS_NONE);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(S_GetDelay(nullptr, kFullFrame, kT0, kFlow, &d), DELAY_STATUS_NONE);
    // An unknown type delays by the value, like type 0.
    auto odd = Table(42, {7});
    Install(*odd);
    Outcome o = Decide(kT0);
    EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(o.delay, 7 * kMs);
    // A stop detaches the table.
    ASSERT_TRUE(StopDelayTable(kFlow, kSide));
    EXPECT_EQ(Decide(kT0).status, DELAY_STATUS_NONE);
    EXPECT_EQ(State().nIndex, 0);
}

TEST_F(DelayDecisionTest, CadenceSpacesFrames) {
    auto t = Table(DELAY_CADENCE, std::vector<int32_t>(kLawTableValues, 10));
    Install(*t);
    EXPECT_EQ(Decide(kT0).status, DELAY_STATUS_NO_WAIT);
    for (uint64_t i = 1; i <= 4; ++i) {
        Outcome o = Decide(kT0 + i * 2 * kMs);
        EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
        EXPECT_EQ(o.delay, i * 8 * kMs) << i;
    }
    // After a quiet spell frames pass at once until the schedule catches up.
    EXPECT_EQ(Decide(kT0 + 1000 * kMs).status, DELAY_STATUS_NO_WAIT);
    // A stopped law's schedule is not the next one's: it starts from its first frame.
    ASSERT_TRUE(StopDelayTable(kFlow, kSide));
    Install(*t);
    EXPECT_EQ(Decide(kT0 + 5000 * kMs).status, DELAY_STATUS_NO_WAIT);
    EXPECT_EQ(Decide(kT0 + 5002 * kMs).delay, 8 * kMs);
}

TEST_F(DelayDecisionTest, RouterSerialisesAndQueues) {
    auto t = Table(DELAY_TX);
    t->nThroughput = 1000;
    Install(*t);
    EXPECT_EQ(SerialisationTime(1500, 1000), 117187u);
    Outcome first = Decide(kT0);
    EXPECT_EQ(first.status, DELAY_STATUS_NO_WAIT);
    EXPECT_EQ(first.delay, 0u);
    Outcome second = Decide(kT0 + kMs);
    EXPECT_EQ(second.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(second.delay, 117187 - kMs);
    EXPECT_EQ(State().ullNextFree, kT0 + 2 * 117187);
}

// A constant delay is a delay on an idle link too, for the router types and for the throughput
// law alike; a throughput law without one sends at once on an idle link.
TEST_F(DelayDecisionTest, ConstantDelayAppliesOnAnIdleLink) {
    const struct {
        const char* name;
        int32_t type;
        std::vector<int32_t> values;
        int32_t constant;
        Outcome idle;
    } cases[] = {
        {"router", DELAY_TX, {}, 20, {DELAY_STATUS_DELAYED, 20 * kMs}},
        {"router, per-frame delays", DELAY_TXFILE, {20}, 0, {DELAY_STATUS_DELAYED, 20 * kMs}},
        {"throughput", DELAY_BANDWIDTH, {100000, 1000}, 20, {DELAY_STATUS_DELAYED, 20 * kMs}},
        {"throughput without a constant",
         DELAY_BANDWIDTH,
         {100000, 1000},
         0,
         {DELAY_STATUS_NO_WAIT, 0}},
        {"throughput with jitter 0",
         DELAY_BANDWIDTH_JITTER,
         {100000, 0, 1000},
         0,
         {DELAY_STATUS_NO_WAIT, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto t = Table(c.type, c.values);
        t->nThroughput = 100000;
        t->nConstantDelay = c.constant;
        Install(*t);
        Outcome o = Decide(kT0);
        EXPECT_EQ(o.status, c.idle.status);
        EXPECT_EQ(o.delay, c.idle.delay);
        // The link itself is busy for the frame's serialisation only.
        EXPECT_EQ(State().ullNextFree, kT0 + (c.type == DELAY_TX || c.type == DELAY_TXFILE
                                                  ? c.idle.delay + SerialisationTime(1500, 100000)
                                                  : SerialisationTime(1500, 100000)));
    }
}

// The jitter of a throughput-and-jitter law delays the frame on an idle link and is added to the
// wait on a busy one. The flow's generator (seed 1) draws 0, 1, 12, 18 and 20 from 0..20.
TEST_F(DelayDecisionTest, BandwidthJitterDelaysOnIdleAndBusyLinks) {
    auto t = Table(DELAY_BANDWIDTH_JITTER, {1000, 20, 1000});
    Install(*t);
    const uint64_t serialise = SerialisationTime(1500, 1000);  // 117187
    Outcome first = Decide(kT0);                               // idle, jitter 0
    EXPECT_EQ(first.status, DELAY_STATUS_NO_WAIT);
    EXPECT_EQ(first.delay, 0u);
    EXPECT_EQ(State().ullNextFree, kT0 + serialise);
    Outcome second = Decide(kT0 + kMs);  // busy, jitter 1 ms
    EXPECT_EQ(second.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(second.delay, serialise - kMs + 1 * kMs);
    EXPECT_EQ(State().ullNextFree, kT0 + 2 * serialise + 1 * kMs);
    Outcome third = Decide(kT0 + 500 * kMs);  // idle again, jitter 12 ms
    EXPECT_EQ(third.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(third.delay, 12 * kMs);
    EXPECT_EQ(State().ullNextFree, kT0 + 500 * kMs + serialise + 12 * kMs);
}

// Periods stay back to back on the clock across a gap of several periods: the group read at the
// end of the gap is the one whose period holds the moment the law looks at (the frame's arrival
// for the jitter law, the link's free time for the throughput laws), not one that starts then.
TEST_F(DelayDecisionTest, PeriodsStayOnTheClockAcrossAGapOfSeveralPeriods) {
    // At 1 kbit/s a 1500-byte frame holds the link for 11718.75 ms: the throughput laws look at
    // the periods 117 periods of 100 ms on.
    const struct {
        const char* name;
        int32_t type;
        std::vector<int32_t> group;
        uint64_t second;  // arrival of the second frame after kT0
        uint64_t end;     // the period end after it, after kT0
        int groups;       // groups read by then
    } cases[] = {
        {"jitter pairs", DELAY_JITTER_DURATION, {0, 100}, 250 * kMs, 300 * kMs, 3},
        {"throughput pairs", DELAY_BANDWIDTH, {1, 100}, kMs, 11800 * kMs, 118},
        {"throughput and jitter triples",
         DELAY_BANDWIDTH_JITTER,
         {1, 0, 100},
         kMs,
         11800 * kMs,
         118},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<int32_t> values;
        for (int k = 0; k < 1000; ++k) values.insert(values.end(), c.group.begin(), c.group.end());
        auto t = Table(c.type, values);
        t->nNbPairs = 1000;
        Install(*t);
        ASSERT_NE(Decide(kT0).status, DELAY_STATUS_DROP);
        EXPECT_EQ(State().ullPeriodEnd, kT0 + 100 * kMs);
        ASSERT_NE(Decide(kT0 + c.second).status, DELAY_STATUS_DROP);
        EXPECT_EQ(State().ullPeriodEnd, kT0 + c.end);
        EXPECT_EQ(State().nIndex, c.groups * static_cast<int>(c.group.size()));
    }
}

TEST_F(DelayDecisionTest, RouterBufferDropsWhenFullAndEmptiesAsFramesLeave) {
    auto t = Table(DELAY_TX);
    t->nThroughput = 1000;  // 117187 units per 1500-byte frame
    t->nMaxMem = 2;         // 2048 bytes
    Install(*t);
    EXPECT_NE(Decide(kT0).status, DELAY_STATUS_DROP);
    EXPECT_EQ(State().nQueuedBytes, 1500u);
    EXPECT_EQ(Decide(kT0 + 1).status, DELAY_STATUS_DROP);
    // Once the first frame has left the link, the buffer has room again.
    EXPECT_NE(Decide(kT0 + 117187).status, DELAY_STATUS_DROP);
    EXPECT_EQ(State().nQueuedBytes, 1500u);
    // Long after, everything has left: a steady trickle never fills the buffer.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_NE(Decide(kT0 + 1000 * kMs + i * 200000).status, DELAY_STATUS_DROP) << i;
    }
}

TEST_F(DelayDecisionTest, ThroughputsAboveTwoGigabitsDoNotOverflow) {
    EXPECT_EQ(SerialisationTime(1500, 4000000), 29u);  // 4 Gbit/s
    EXPECT_EQ(SerialisationTime(1500, 4000000000u), 0u);
    EXPECT_EQ(SerialisationTime(1500, 0), 1500ULL * 10000000 / 8);
    auto t = Table(DELAY_TX);
    t->nThroughput = static_cast<int32_t>(3000000000u);  // read back as unsigned
    Install(*t);
    Decide(kT0);
    EXPECT_EQ(State().ullNextFree, kT0 + SerialisationTime(1500, 3000000000u));
}

TEST_F(DelayDecisionTest, RouterWithPerFrameDelaysPlaysItsTableInALoop) {
    std::vector<int32_t> values(kLawTableValues, 1);
    values[0] = 30;
    auto t = Table(DELAY_TXFILE, values);
    t->nThroughput = 1000000;
    Install(*t);
    EXPECT_EQ(Decide(kT0).delay, 30 * kMs);
    for (int i = 1; i < kLawTableValues; ++i) Decide(kT0 + 10000 * kMs + i * 100 * kMs);
    EXPECT_EQ(State().nIndex, 0);
    EXPECT_EQ(Decide(kT0 + 100000000 * kMs).delay, 30 * kMs);
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(DelayDecisionTest, BandwidthPeriodsWithABlockedLink) {
    // 100 ms at 0 kbit/s (blocked), then 1000 kbit/s for a second.
    auto t = Table(DELAY_BANDWIDTH, {0, 100, 1000, 1000});
    Install(*t);
    Outcome o = Decide(kT0);
    EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(o.delay, 100 * kMs);
    EXPECT_EQ(State().nCurThroughput, 1000);
    o = Decide(kT0 + 1);
    EXPECT_EQ(o.delay, 100 * kMs - 1 + 117187);
}

TEST_F(DelayDecisionTest, JitterPeriodsDrawFromTheFlowGenerator) {
    auto t = Table(DELAY_JITTER_DURATION, {20, 1000});
    t->nNbPairs = 1;
    Install(*t);
    const uint64_t expected[] = {0, 1, 12, 18, 20};
    for (size_t i = 0; i < std::size(expected); ++i) {
        Outcome o = Decide(kT0 + i * kMs);
        EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
        EXPECT_EQ(o.delay, expected[i] * kMs) << i;
    }
    for (int i = 0; i < 1000; ++i) {
        Outcome o = Decide(kT0 + 100 * kMs + i * 100);
        ASSERT_LE(o.delay, 20 * kMs);
        ASSERT_EQ(o.delay % kMs, 0u);
    }
    // The law's pairs are over after its duration: the frame is dropped and the table detached.
    EXPECT_EQ(Decide(kT0 + 1001 * kMs).status, DELAY_STATUS_DROP);
    EXPECT_EQ(Decide(kT0 + 1002 * kMs).status, DELAY_STATUS_NONE);
    EXPECT_EQ(requests_.load(), 0);
}

TEST_F(DelayDecisionTest, BandwidthJitterTriples) {
    auto t = Table(DELAY_BANDWIDTH_JITTER, {1000, 0, 1000});
    Install(*t);
    EXPECT_EQ(Decide(kT0).status, DELAY_STATUS_NO_WAIT);
    Outcome o = Decide(kT0 + kMs);
    EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(o.delay, 117187 - kMs);
    int32_t a = 0, b = 0, c = 0;
    EXPECT_FALSE(GetBandwidthDelayAndDuration(di_.get(), NO_FLOW, &c, &b, &a));
    EXPECT_FALSE(GetTwoValues(di_.get(), -1, &b, &a));
}

TEST_F(DelayDecisionTest, StateSurvivesALawChange) {
    auto router = Table(DELAY_TX);
    router->nThroughput = 1000;
    Install(*router);
    Decide(kT0);
    auto values = Table(DELAY_TX);
    values->nThroughput = 1000000;
    Install(*values);
    // The first frame under the new law still waits for the old link schedule.
    Outcome o = Decide(kT0 + kMs);
    EXPECT_EQ(o.status, DELAY_STATUS_DELAYED);
    EXPECT_EQ(o.delay, 117187 - kMs);
}

// A router law changed to a faster one while frames wait for its link: they are re-timed at the
// new rate on the other side's queue (the frame on the link finishing as scheduled), and the
// buffer's bytes leave at their new departures. While the frame path holds frames it decided and
// has not queued yet, the law in use decides on.
TEST_F(DelayDecisionTest, ARateChangeRetimesTheFramesWaitingForTheLink) {
    constexpr uint64_t kSlow = 117187;  // 1500 bytes at 1000 kbit/s
    constexpr uint64_t kFast = 11718;   // at 10000 kbit/s
    DelayedPacketQueue& queue = asDelayedPacketQueue[1 - kSide];
    queue.Clear();
    auto queueDecided = [&](uint64_t now) {
        const Outcome o = Decide(now);
        FrameBuffer buffer{};
        DelayedPacket* record = queue.Allocate(kFullFrame);
        ASSERT_NE(record, nullptr);
        InitDelayedPacket(record, kFullFrame, o.delay, &buffer, kFlow, now, State().sLastLink);
        queue.Insert(record, false);
    };
    auto slow = Table(DELAY_TX);
    slow->nThroughput = 1000;
    Install(*slow);
    for (int i = 0; i < 3; ++i) queueDecided(kT0);  // one on the link, two waiting
    auto fast = Table(DELAY_TX);
    fast->nThroughput = 10000;
    asDelayTable[kFlow][kSide].MarkLawChange();
    Install(*fast);
    di_->bHoldLawChange = true;
    queueDecided(kT0 + kMs);
    EXPECT_TRUE(di_->bLawChangeHeld);
    EXPECT_EQ(State().ullNextFree, kT0 + 4 * kSlow);
    di_->bHoldLawChange = false;
    di_->bLawChangeHeld = false;

    const Outcome o = Decide(kT0 + 2 * kMs);
    EXPECT_FALSE(di_->bLawChangeHeld);
    EXPECT_EQ(o.delay, kSlow + 3 * kFast - 2 * kMs);
    EXPECT_EQ(State().ullNextFree, kT0 + kSlow + 4 * kFast);
    EXPECT_EQ(State().nQueuedBytes, 5 * 1500u);
    // The head (on the link) keeps its time, so nobody waiting for it must be woken.
    EXPECT_FALSE(di_->bQueueRetimed);
    DelayedPacket* taken[8];
    const size_t n = queue.TakeDue(UINT64_MAX, taken, 8);
    ASSERT_EQ(n, 4u);
    const uint64_t dues[] = {kT0, kT0 + kSlow, kT0 + kSlow + kFast, kT0 + kSlow + 2 * kFast};
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(taken[i]->Due(), dues[i]) << i;
    queue.Release(taken, n);
    // Once the re-timed frames and the one after them have left (at their old departures three
    // would still be there), only the frame just decided is in the buffer.
    Decide(kT0 + kSlow + 4 * kFast);
    EXPECT_EQ(State().nQueuedBytes, 1500u);
}

TEST(DelayUnitsTest, MillisecondsBecomeHundredNanoseconds) {
    EXPECT_EQ(MsTo100ns(-5), 0u);
    EXPECT_EQ(MsTo100ns(429497), 4294970000ULL);
    EXPECT_EQ(MsTo100ns(INT32_MAX), 21474836470000ULL);
}

}  // namespace
