// The engine's dimensions: the numbering of flows and sides, the rows of the statistics block and
// the size of a law table, for every layer from the engine up that names a flow, a side or a
// table. Constants and pure checks only: no state.
//
// The wire records (schema/pellix.gsoap.h) spell the same numbers as literals, because the stub
// compiler reads that file and the wire format takes its array sizes from it. The assertions at
// the end of this header tie every per-flow and per-side array of those records to the names
// below, so that neither can change without the other.
#pragma once

#include <type_traits>

#include "schema/Records.h"

// Flows 0..15 are the user's, 16 is the catch-all flow; NO_FLOW is the classifier's "no flow took
// it", relayed unimpaired and counted in row NO_FLOW (the side totals' row) of the statistics.
constexpr int NB_FLOW = 17;
constexpr int OTHER_FLOW = 16;
constexpr int NO_FLOW = 17;
// Rows of sGetStats.StatInterface: the 17 flows and the side totals.
constexpr int kStatRows = 18;
constexpr int kTotalRow = 17;
// The two sides, INTERFACE_A (0) and INTERFACE_B (1) of eInterface.
constexpr int kSideCount = 2;

// Values of every generated law table (loss, delay and content), hence also of one copy from a
// value file into a table, and the most frames a fixed-count loss law can name.
constexpr int kLawTableValues = 20480;

constexpr bool IsValidFlow(int flow) {
    return flow >= 0 && flow < NB_FLOW;
}
constexpr bool IsValidSide(int side) {
    return side == INTERFACE_A || side == INTERFACE_B;
}

static_assert(OTHER_FLOW == NB_FLOW - 1 && NO_FLOW == NB_FLOW);
static_assert(kTotalRow == NO_FLOW && kStatRows == kTotalRow + 1);
static_assert(kSideCount == NB_INTERFACE && INTERFACE_A == 0 && INTERFACE_B == kSideCount - 1);

namespace pellix::dimensions {

// A wire array of one entry per flow, or per flow and side ([flow][side]).
template <typename Array>
constexpr bool kPerFlow = std::extent_v<Array, 0> == NB_FLOW;
template <typename Array>
constexpr bool kPerFlowAndSide = (std::extent_v<Array, 0> == NB_FLOW) &&
                                 (std::extent_v<Array, 1> == kSideCount);

static_assert(kPerFlowAndSide<decltype(sContext::anLawPacket)> &&
              kPerFlowAndSide<decltype(sContext::anLawRetard)> &&
              kPerFlowAndSide<decltype(sContext::anLawPerte)> &&
              kPerFlowAndSide<decltype(sContext::anMask)> &&
              kPerFlowAndSide<decltype(sContext::afLaw)>);
static_assert(kPerFlow<decltype(sContext::anAggregate)> && kPerFlow<decltype(sContext::anFlowId)> &&
              kPerFlow<decltype(sContext::anLogsEnabled)>);
static_assert(kPerFlow<decltype(sExportStatistics::bFlow)>);
static_assert(std::extent_v<decltype(sGetStats::StatInterface), 0> == kStatRows &&
              std::extent_v<decltype(sGetStats::StatInterface), 1> == kSideCount);
static_assert(kPerFlow<decltype(sGetStats::StatEthereal)>);
static_assert(std::extent_v<decltype(sAlarmData::sAlarmRx)> == kSideCount &&
              std::extent_v<decltype(sAlarmData::sAlarmTx)> == kSideCount);
static_assert(kPerFlowAndSide<decltype(sGetFlowsLogs::aFlowsLogs)>);

}  // namespace pellix::dimensions
