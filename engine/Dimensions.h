// The engine's numbering of flows and sides, shared by every layer that names a flow or a side.
// Constants and pure checks only: no state.
#pragma once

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

// Values of a generated loss table: also the most frames a fixed-count loss law can name.
constexpr int kLostTableValues = 20480;

inline bool IsValidFlow(int flow) {
    return flow >= 0 && flow < NB_FLOW;
}
inline bool IsValidSide(int side) {
    return side == INTERFACE_A || side == INTERFACE_B;
}
