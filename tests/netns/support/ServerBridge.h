// The server's bridge made inside a topology's ns B, for the real-traffic tests of the engine.
//
// Header-only: only the tests that run the engine's bridge include it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "netns/support/Topology.h"

namespace pellix::netns {

// Creates *bridge in ns B (its adapter list is that namespace's), checks that the device is open
// and that exactly the two bridged ends are listed, and defines side A on kBridgeA and side B on
// kBridgeB. The sides are not activated.
inline ::testing::AssertionResult OpenServerBridge(const Topology& topology,
                                                   std::unique_ptr<EthernetBridge>* bridge) {
    if (!RunIn(topology.B(), [&] {
            *bridge = std::make_unique<EthernetBridge>();
            (*bridge)->fBuildAdapterList();
        }))
        return ::testing::AssertionFailure() << "cannot enter " << topology.B();
    if (!(*bridge)->IsDeviceOpen()) return ::testing::AssertionFailure() << "device not open";
    if ((*bridge)->AdapterCount() != 2u)
        return ::testing::AssertionFailure() << (*bridge)->AdapterCount() << " adapters, not 2";
    for (int side = 0; side < kSideCount; ++side) {
        sDefineInterface record{};
        record.Interface = static_cast<eInterface>(side);
        ConnectionNameToDriverName(side == 0 ? Topology::kBridgeA : Topology::kBridgeB,
                                   record.DriverName);
        if (!(*bridge)->fDefinedInterface(&record))
            return ::testing::AssertionFailure() << "side " << side << " not defined";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace pellix::netns
