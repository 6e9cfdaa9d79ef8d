// Cost of a relayed frame's counting: the counter operations a frame meets on its way through the
// pump (received and filtered totals and per flow, delayed, sent per flow and in total), by
// adapter handle (each call finds the handle's side) and by side (as the adapter threads count).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "host/driver/Loopback.h"

namespace {

struct Bridge {
    Bridge() {
        loopback = host::driver::Loopback::Install();
        handleA = loopback->AddAdapter("ethA", {2, 0, 0, 0, 0, 0xA});
        handleB = loopback->AddAdapter("ethB", {2, 0, 0, 0, 0, 0xB});
        bridge = std::make_unique<EthernetBridge>();
        bridge->fBuildAdapterList();
        for (int side = 0; side < 2; ++side) {
            sDefineInterface record{};
            record.Interface = static_cast<eInterface>(side);
            ConnectionNameToDriverName(side == 0 ? "ethA" : "ethB", record.DriverName);
            bridge->fDefinedInterface(&record);
        }
    }
    ~Bridge() {
        bridge.reset();
        host::driver::Loopback::Uninstall();
    }
    std::shared_ptr<host::driver::Loopback> loopback;
    uint32_t handleA = 0, handleB = 0;
    std::unique_ptr<EthernetBridge> bridge;
};

void ByHandle(benchmark::State& state) {
    Bridge b;
    EthernetBridge& bridge = *b.bridge;
    const uint32_t length = 64;
    const int flow = 3;
    for (auto _ : state) {
        bridge.fAddTotalReceived(b.handleA, 1, length);
        bridge.fAddTotalFiltered(b.handleA, 1, length);
        bridge.fAddReceived(b.handleA, flow, 1, length);
        bridge.fAddFiltered(b.handleA, flow, length, 1);
        bridge.fAddPacketDelayed(b.handleA, flow, 1);
        bridge.fAddTotalDelayed(b.handleA, 1);
        bridge.fAddSent(b.handleB, flow, 1, length);
        bridge.fAddTotalSent(b.handleB, 1, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ByHandle);

void BySide(benchmark::State& state) {
    Bridge b;
    const EthernetBridge::CountedSide a{INTERFACE_A}, s{INTERFACE_B};
    const uint32_t length = 64;
    const int flow = 3;
    for (auto _ : state) {
        EthernetBridge::fAddTotalReceived(a, 1, length);
        EthernetBridge::fAddTotalFiltered(a, 1, length);
        EthernetBridge::fAddReceived(a, flow, 1, length);
        EthernetBridge::fAddFiltered(a, flow, length, 1);
        EthernetBridge::fAddPacketDelayed(a, flow, 1);
        EthernetBridge::fAddTotalDelayed(a, 1);
        EthernetBridge::fAddSent(s, flow, 1, length);
        EthernetBridge::fAddTotalSent(s, 1, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BySide);

}  // namespace
