// The status window's statistics: per-second throughput rings and running totals that
// "ns-GetFlowStats" feeds from the side totals of each statistics read. The window itself is
// reached through the service's event sink (ServiceEvents.h).
//
// Thread safety:
//   - sDisplayStats and the four nTotal... counters are guarded by mtxDisplayStats (annotated: the
//     compiler checks it). Writers:
//     "ns-GetFlowStats" (a connection thread, or the status window's own poll) and the counter
//     reset (ClearDisplayStats). Readers: the status window, under the same mutex (or through
//     CopyDisplayStats). The statistics read that precedes an update happens outside the lock.
//   - bUseKibiUnit is atomic: written by "ns-ChangeUnit", read by the status window.
//
// Invariants of one ring update (UpdateDisplayStats):
//   1. Every slot index written is in 0..59.
//   2. The values written for one counter add up to the counter (rounding included), except that
//      a gap of more than 60 s overwrites the ring whole.
//   3. No share is NaN or negative: an interval of 0 ms or a clock that went back puts the whole
//      count into the current second.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/Dimensions.h"
#include "host/Mutex.h"
#include "schema/Records.h"

constexpr int kRingSlots = 60;

// One side's block.
struct sDisplayStatsSide {
    uint32_t anByteSentRing[kRingSlots];        // bytes sent per second, slot = second mod 60
    uint32_t anPacketSentRing[kRingSlots];      // frames sent per second
    uint32_t dwSentStamp;                       // ms, last update of the two sent rings
    uint32_t anByteReceivedRing[kRingSlots];    // bytes received per second
    uint32_t anPacketReceivedRing[kRingSlots];  // frames received per second
    uint32_t dwReceivedStamp;                   // ms, last update of the two received rings
    double dTotalPacketSent;                    // since the last counter reset
    double dTotalPacketReceived;
    double dTotalPacketFiltered;
    double dTotalPacketLost;
    double dTotalPacketDelayed;
};

// Side A's block, then side B's.
struct sDisplayStatsRecord {
    sDisplayStatsSide side[kSideCount];
};

extern host::Mutex mtxDisplayStats;
extern sDisplayStatsRecord sDisplayStats GUARDED_BY(mtxDisplayStats);
extern uint32_t nTotalDesequencedA GUARDED_BY(mtxDisplayStats);
extern uint32_t nTotalDesequencedB GUARDED_BY(mtxDisplayStats);
extern uint32_t nTotalFragmentedA GUARDED_BY(mtxDisplayStats);
extern uint32_t nTotalFragmentedB GUARDED_BY(mtxDisplayStats);
// Throughputs shown with binary prefixes when set. 0 at start-up.
extern std::atomic<uint8_t> bUseKibiUnit;

// How one update's interval is spread over the seconds it covered.
struct RingSplit {
    uint32_t lastSecond = 0;   // L: the second of the previous update
    uint32_t currentSlot = 0;  // cur: this update's second mod 60
    double first = 0;          // share of the previous update's second still to come
    double current = 0;        // share of this update's second
    uint32_t middleCount = 0;  // whole seconds in between
    double middle = 0;         // share of each of them
    bool sameSlot = false;     // the whole value goes to slot cur (same second, or no usable
                               // interval)
};

// The split of the interval from `lastStamp` to `now` (ms on the activity clock).
RingSplit ComputeRingSplit(uint32_t lastStamp, uint32_t now);
// Spreads `value` over the ring: the previous update's slot gets its share added, the slots in
// between and the current slot are overwritten, the current slot with what is left.
void DistributeOverRing(uint32_t ring[kRingSlots], uint32_t value, const RingSplit& split);

// Feeds the record from one statistics read (`stats` valid when `ok`) at time `now` with the
// sampling setting `sampling` (nEchantillon). Returns true when this was the first update since
// the last reset (only slot cur and the stamps were set).
bool UpdateDisplayStats(sDisplayStatsRecord* record, const sGetStats& stats, bool ok, uint32_t now,
                        int sampling) REQUIRES(mtxDisplayStats);

// Zeroes sDisplayStats and the four totals (the window's counter reset). With sampling 0 the
// stamps are set to `now`, so that the next update adds to slot 0.
void ClearDisplayStats(int sampling, uint32_t now) EXCLUDES(mtxDisplayStats);
// A copy of the record, taken under the lock.
sDisplayStatsRecord CopyDisplayStats() EXCLUDES(mtxDisplayStats);
