// Cost of a relayed frame's counting: the counter operations a frame meets on its way through the
// pump (received and filtered totals and per flow, delayed, sent per flow and in total), by
// adapter handle (each call finds the handle's side), by side, and added up per batch of frames
// (BatchCounts, as the adapter threads count: one atomic add per field per batch). Items are
// frames: ns per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/BatchCounts.h"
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
        for (int side = 0; side < kSideCount; ++side) {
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
    // Each operation finds the handle's side first, as a caller holding only the handle must.
    auto side = [&](uint32_t handle) {
        return EthernetBridge::CountedSide{bridge.fGetInterfaceIndex(handle)};
    };
    for (auto _ : state) {
        EthernetBridge::fAddTotalReceived(side(b.handleA), 1, length);
        EthernetBridge::fAddTotalFiltered(side(b.handleA), 1, length);
        EthernetBridge::fAddReceived(side(b.handleA), flow, 1, length);
        EthernetBridge::fAddFiltered(side(b.handleA), flow, length, 1);
        EthernetBridge::fAddPacketDelayed(side(b.handleA), flow, 1);
        EthernetBridge::fAddTotalDelayed(side(b.handleA), 1);
        EthernetBridge::fAddSent(side(b.handleB), flow, 1, length);
        EthernetBridge::fAddTotalSent(side(b.handleB), 1, length);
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

// A read batch of state.range(0) frames spread over two flows, counted received, filtered and
// delayed on one side, then taken and counted sent on the other, each side applied once.
void PerBatch(benchmark::State& state) {
    Bridge b;
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const uint32_t length = 64;
    for (auto _ : state) {
        BatchCounts received(INTERFACE_A);
        for (uint32_t i = 0; i < frames; ++i) {
            const int flow = 3 + static_cast<int>(i & 1);
            received.Received(length);
            received.FlowReceived(flow, length);
            received.Delayed(flow);
        }
        received.Apply();
        BatchCounts sent(INTERFACE_B);
        for (uint32_t i = 0; i < frames; ++i) sent.Sent(3 + static_cast<int>(i & 1), length);
        sent.Apply();
        EthernetBridge::fAddTotalSent(EthernetBridge::CountedSide{INTERFACE_B}, frames,
                                      frames * length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(PerBatch)->Arg(1)->Arg(8)->Arg(64)->Arg(512);

}  // namespace
