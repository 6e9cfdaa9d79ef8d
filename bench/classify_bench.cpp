// Classification cost per frame: 17 running flows, the filters of flows 0..15 all miss (each after
// checking the frame down to its ports, VLAN IDs or addresses) and the catch-all flow 16 takes it.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/Classifier.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "platform/Trace.h"
#include "tests/unit/support/ClassifyFrames.h"

using namespace classify_test;

namespace {

enum class Kind { kIPv4Udp, kIPv6Tcp, kVlan };

void InstallMissingFilters(Kind kind) {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
    for (int flow = 0; flow < OTHER_FLOW; ++flow) {
        auto filter = NewFilter(INTERFACE_A);
        std::string port = std::to_string(1000 + flow);
        switch (kind) {
            case Kind::kIPv4Udp:
                SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
                SetText(Slot(*filter, 0, kSlotSourceIPv4Address), "10.0.0.0");
                SetText(Slot(*filter, 0, kSlotSourceIPv4AddressMask), "255.0.0.0");
                SetItems(Slot(*filter, 0, kSlotProtocol), {17});
                SetText(Slot(*filter, 0, kSlotDestinationPort), port.c_str());
                break;
            case Kind::kIPv6Tcp:
                SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {2});
                SetText(Slot(*filter, 0, kSlotSourceIPv6Address), "2001:db8::");
                SetText(Slot(*filter, 0, kSlotSourceIPv6AddressMask), "32");
                SetText(Slot(*filter, 0, kSlotDestinationPort), port.c_str());
                break;
            case Kind::kVlan:
                SetText(Slot(*filter, 0, kSlotVlanId), std::to_string(200 + flow).c_str());
                SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
                break;
        }
        if (!Install(*filter, flow, INTERFACE_A)) std::abort();
        abFlowActive[flow].store(true);
    }
    if (!Install(*NewFilter(), OTHER_FLOW, INTERFACE_A)) std::abort();
    abFlowActive[OTHER_FLOW].store(true);
}

Bytes FrameOf(Kind kind) {
    switch (kind) {
        case Kind::kIPv4Udp:
            return FrameMaker().Build(
                0x0800, Ipv4(17, V4(10, 1, 2, 3), V4(192, 168, 1, 1), Udp(5000, 53, 64)));
        case Kind::kIPv6Tcp:
            return FrameMaker().Build(0x86DD,
                                      Ipv6(6, V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}),
                                           V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), Tcp(40000, 443)));
        case Kind::kVlan:
            return FrameMaker().Vlan(100).Build(
                0x0800, Ipv4(17, V4(10, 1, 2, 3), V4(192, 168, 1, 1), Udp(5000, 53, 64)));
    }
    return {};
}

void BM_Classify(benchmark::State& state, Kind kind) {
    InstallMissingFilters(kind);
    Bytes frame = FrameOf(kind);
    int flow = 0;
    uint32_t type = 0, offset = 0;
    for (auto _ : state) {
        S_ReceiveFrame(INTERFACE_A, static_cast<uint32_t>(frame.size()), frame.data(), &flow, &type,
                       &offset);
        benchmark::DoNotOptimize(flow);
    }
    if (flow != OTHER_FLOW) state.SkipWithError("frame not taken by the catch-all flow");
    state.SetItemsProcessed(state.iterations());
    ResetFlowDefinitions();
}

BENCHMARK_CAPTURE(BM_Classify, ipv4_udp, Kind::kIPv4Udp);
BENCHMARK_CAPTURE(BM_Classify, ipv6_tcp, Kind::kIPv6Tcp);
BENCHMARK_CAPTURE(BM_Classify, vlan_tagged, Kind::kVlan);

}  // namespace
