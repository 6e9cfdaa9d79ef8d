// Law tables: how a law's rule turns into the values of a loss, delay or content table.
//
// These are the filling rules the generator threads apply before they install a table; they draw
// from theRandom and keep the running state of the percentage and one-in-N rules in an
// sServerPercent, which carries over from one table to the next. They neither install nor read
// value files: the generators copy file values into the tables themselves. BuildLostTable,
// BuildDelayTable and BuildContentTable fill the table's header and hand the values to the builder
// of the law's descriptor row (LawBuilders.h); the steps those builders share are here.
//
// Percentages. A percentage p is kept to six decimal places and read as a fraction
// count / range of frames: within every range of `range` frames, `count` distinct drawn positions
// are hit. The fraction is taken as p x 10^k / (100 x 10^k) with the fewest decimals k, reduced
// when the count exceeds the 100 positions a state holds (12.5 % is 1 in 8), and counted on the
// frames that are not hit when the share is above one half (99.9 % keeps 1 in 1000). Only when
// neither fits in 100 positions is the range rounded, to the nearest whole number of frames for
// 100 positions. 0 %, a negative share, a share below 0.000001 % and a value that is not a number
// hit nothing; 100 % and above hit every frame.
//
// Thread safety: the builders write only the table and the state they are given; callers hold
// the flow and side's percentage lock around the state. theRandom is safe from any thread.
#pragma once

#include <cstdint>

#include "engine/DelayDecision.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "platform/Trace.h"
#include "schema/Records.h"

// The value a loss or content table holds for a lost or changed frame.
constexpr int32_t kHitValue = 10;
// Items of a percentage-and-duration law.
constexpr int kPercentDurationItems = 50;

// A percentage as the rules apply it.
struct PercentPlan {
    uint64_t nRange;  // frames per range (0: nothing is hit)
    int32_t nCount;   // positions drawn in each range, 0..100
    bool bInverted;   // the positions are the frames NOT hit
    bool bAll;        // every frame is hit
    // The share before it was fitted to 100 positions: range 100 x 10^k and its count of hits
    // (for the trace line of a share that asked for more positions than a state holds).
    uint64_t nAskedRange = 0;
    uint64_t nAskedCount = 0;
};
PercentPlan PlanPercent(double percent);

// Draws the positions of one range for the percentage law (8, 9, 10 or 13: its tPercent.d) into
// `state`, which it clears first; returns how many were drawn (0 for any other law).
int FillPercent(const sLawParameters& law, sServerPercent* state);
// Sorts positions[0, count) ascending.
void SortPositions(xsd__unsignedLong* positions, int count);

// The percentage walk: values[0, count) become `hitValue()` for the frames the share hits and 0
// for the others, the ranges running on across calls through `state`. A loss table names its flow
// and side (`flow` >= 0) for the walk's trace lines: each new range at TRACE_FLOW and, with
// TRACE_PACKET as well, each frame hit.
template <class HIT>
void FillPercentageValues(const sLawParameters& law, sServerPercent* state, int32_t* values,
                          int count, HIT hitValue, int flow = -1, int side = -1);

// The one-in-N walk: every N-th frame (N = trunc(n), across calls through state->nCurRange) gets
// `hit`, the others 0. Returns false, filling zeros, when N is below 1 or not a number.
bool FillOneOutOfN(double n, sServerPercent* state, int32_t* values, int count, int32_t hit);

// One item of a percentage-and-duration loss law: the share `percent` for `durationMs`. `index`
// numbers the item in its trace line, which shows the duration when `fromFile` (loss law 10).
void BuildDurationItem(const sLawParameters& law, double percent, int32_t durationMs,
                       sServerPercent* state, LOSTITEM* item, int index = 0, bool fromFile = false);

// The header every loss table starts from: the law's name (kept when `law` is null), the flow
// and side, standard mode over kLawTableValues values, threshold 1, no burst, no item.
void StartLostTable(const sLawList* law, int flow, int side, LOSTTABLE* table);

// Fills a loss table from a generated loss law (1, 3, 8, 9, 11, 12, 13, 14, 15, 18). Sets the
// name, flow, side, mode, thresholds and nCount. Returns false for a law this kind does not build
// (0, 2, 4, 5, 6, 7, 10, 16, 17, 19, 20 and unknown numbers: files and fixed counts come from
// elsewhere). `state` is the flow and side's loss percentage state; `slot` (0 or 1) numbers the
// table in the one-in-N trace lines.
bool BuildLostTable(const sLawList& law, int flow, int side, sServerPercent* state,
                    LOSTTABLE* table, int slot = 0);
// A fixed-count table: the first `packets` frames are lost (at most kLawTableValues). The
// table's name is left as it is.
void BuildFixedLostTable(uint32_t packets, int flow, int side, LOSTTABLE* table);

// Fills a delay table from a delay law. File-driven laws (4, 6, 7, 16, 20) get their type and
// constants only; their values come from the value file. Unknown and loss-only numbers give a
// table of zeros of type DELAY_VALUES.
void BuildDelayTable(const sLawList& law, int flow, int side, DELAYTABLE* table);

// Fills a content table from a content law (1, 17, 8, 11) and the flow's content-change entry.
// Returns false for any other law number. `state` is the content generator's own percentage state.
bool BuildContentTable(const sLawList& law, const sPacketImpairment& impairment, int flow, int side,
                       sServerPercent* state, PACKETCONTENTTABLE* table);

// ---- template definition ----

template <class HIT>
void FillPercentageValues(const sLawParameters& law, sServerPercent* state, int32_t* values,
                          int count, HIT hitValue, int flow, int side) {
    const PercentPlan plan = PlanPercent(law.u.tPercent.d);
    if (plan.bAll || plan.nRange == 0) {
        for (int i = 0; i < count; ++i) values[i] = plan.bAll ? hitValue() : 0;
        return;
    }
    // Sampled once per table: every line of one table follows the same mask.
    const uint32_t mask = flow >= 0 ? nTraceLevel.load(std::memory_order_relaxed) : 0;
    const bool traceHits = (mask & TRACE_PACKET) != 0;
    for (int i = 0; i < count; ++i) {
        if (state->nCurRange >= state->nRange) {
            const int drawn = FillPercent(law, state);
            TRACE_IF_MASK(mask, TRACE_FLOW, "- Percent Ctxt %d Interface %d - New %d values", flow,
                          side, drawn);
        }
        bool position = state->nIndexValue < plan.nCount &&
                        state->nValue[state->nIndexValue] == state->nCurRange;
        if (position) {
            if (traceHits) {
                TRACE_IF_MASK(mask, TRACE_FLOW, "--  Index %d -> loosing Pkts #%d",
                              state->nIndexValue, static_cast<int>(state->nCurRange));
            }
            state->nIndexValue += 1;
        }
        values[i] = position != plan.bInverted ? hitValue() : 0;
        state->nCurRange += 1;
    }
}
