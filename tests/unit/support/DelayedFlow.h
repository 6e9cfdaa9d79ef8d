// A flow of UDP port 53 delayed by a constant time: the relay tests' way of holding every other
// frame back while the rest are due at once.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "unit/support/ClassifyFrames.h"

namespace classify_test {

// Flow `flow` takes the UDP frames with port 53 at both ends, on both sides, and delays them by a
// constant `ms` (a router of 10 Gbit/s with an unlimited buffer) in both directions; the flow is
// started. A failure names the side whose filter or table the bridge refused.
inline ::testing::AssertionResult DelayPort53(EthernetBridge& bridge, int flow, int ms) {
    auto filter = NewFilter();
    SetItems(filter->sBasic.sParam[3], {1});
    SetItems(filter->sBasic.sParam[16], {17});
    SetText(filter->sBasic.sParam[19], "53");
    for (int side = 0; side < kSideCount; ++side) {
        if (!Install(*filter, flow, side))
            return ::testing::AssertionFailure() << "filter refused on side " << side;
    }
    abFlowActive[flow].store(true);
    for (int side = 0; side < kSideCount; ++side) {
        auto table = std::make_unique<DELAYTABLE>();
        table->nContext = flow;
        table->nInterface = side;
        table->eType = DELAY_TX;
        table->nThroughput = 10000000;
        table->nConstantDelay = ms;
        if (bridge.fSetDelay(table.get()) != 1)
            return ::testing::AssertionFailure() << "delay table refused on side " << side;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace classify_test
