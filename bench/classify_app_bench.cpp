// Classification cost of an RTP frame with application-level criteria: flow 0 takes the RTP
// streams of Alice's calls with an audio payload-type criterion, 256 streams tracked (the frame's
// stream announced last, so found after a walk of the list); against the same frame classified by
// a flow that takes it by its UDP port alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/SessionTracking.h"
#include "platform/Trace.h"
#include "tests/unit/support/ClassifyFrames.h"

using namespace classify_test;

namespace {

constexpr int kStreams = 256;

Bytes UdpFrame(uint16_t dport, const Bytes& payload) {
    Bytes l4 = Udp(6000, dport, 0);
    Append(l4, payload);
    return FrameMaker().Build(0x0800, Ipv4(17, V4(10, 77, 0, 1), V4(10, 77, 0, 2), l4));
}

const Bytes kRtp = {0x80, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

void Classify(const Bytes& frame, int* flow) {
    uint32_t type = 0, offset = 0;
    S_ReceiveFrame(INTERFACE_A, static_cast<uint32_t>(frame.size()),
                   const_cast<uint8_t*>(frame.data()), flow, &type, &offset);
}

void Reset() {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
}

void BM_RtpOfTrackedCall(benchmark::State& state) {
    Reset();
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotRtpSipFrom), "alice", 3);
    SetText(Slot(*filter, 0, kSlotAudioPayloadType), "0;8");
    if (!Install(*filter, 0, INTERFACE_A)) std::abort();
    abFlowActive[0].store(true);
    // One INVITE per 16 streams: ports 20000, 20002, ... announced with p/m.
    int flow = -1;
    for (int k = 0; k < kStreams / 16; ++k) {
        std::string invite =
            "INVITE sip:bob SIP/2.0\r\nCall-ID: bench\r\nFrom: <sip:alice@x>\r\n\r\n"
            "c=IN IP4 10.77.0.2\r\nm=audio " +
            std::to_string(20000 + 32 * k) + "/16 RTP/AVP 0 8\r\n";
        Classify(UdpFrame(5060, Bytes(invite.begin(), invite.end())), &flow);
    }
    int tracked = 0;
    for (const IPPORTENTRY* e = asDataInterface[INTERFACE_A].sSessions.apSipCall[0]->pRtpList; e;
         e = e->pNext)
        ++tracked;
    if (tracked != kStreams) state.SkipWithError("streams not tracked");
    const Bytes frame = UdpFrame(20000, kRtp);  // the oldest stream: the end of the list
    for (auto _ : state) {
        Classify(frame, &flow);
        benchmark::DoNotOptimize(flow);
    }
    if (flow != 0) state.SkipWithError("RTP frame not taken by its call's flow");
    state.SetItemsProcessed(state.iterations());
    Reset();
}

void BM_SameFrameByPort(benchmark::State& state) {
    Reset();
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotDestinationPort), "20000");
    if (!Install(*filter, 0, INTERFACE_A)) std::abort();
    abFlowActive[0].store(true);
    const Bytes frame = UdpFrame(20000, kRtp);
    int flow = -1;
    for (auto _ : state) {
        Classify(frame, &flow);
        benchmark::DoNotOptimize(flow);
    }
    if (flow != 0) state.SkipWithError("frame not taken by its port");
    state.SetItemsProcessed(state.iterations());
    Reset();
}

BENCHMARK(BM_RtpOfTrackedCall);
BENCHMARK(BM_SameFrameByPort);

}  // namespace
