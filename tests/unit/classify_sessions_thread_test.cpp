// ctest-labels: tsan
// Both adapter threads track SIP calls and probe RTP streams at once (each reads the other side's
// call list), while a control thread clears the sessions; run under ThreadSanitizer by CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/SessionTracking.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"

namespace {

using namespace classify_test;

Bytes UdpText(int side, uint16_t sport, uint16_t dport, const Bytes& payload) {
    Bytes l4 = Udp(sport, dport, 0);
    Append(l4, payload);
    auto a = V4(10, 77, 0, 1), b = V4(10, 77, 0, 2);
    return FrameMaker().Build(0x0800, Ipv4(17, side ? b : a, side ? a : b, l4));
}

TEST(SessionThreads, BothSidesTrackAndProbeWhileSessionsAreCleared) {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotRtpSipFrom), "alice", 3);
    SetText(Slot(*filter, 0, kSlotAudioPayloadType), "0;8");
    for (int side = 0; side < kSideCount; ++side) ASSERT_TRUE(Install(*filter, 0, side));
    abFlowActive[0].store(true);

    const std::string invite =
        "INVITE sip:bob SIP/2.0\r\nCall-ID: t\r\nFrom: <sip:alice@x>\r\n\r\n"
        "c=IN IP4 10.77.0.2\r\nm=audio 40000/4 RTP/AVP 0 8\r\na=rtpmap:8 PCMA/8000\r\n";
    const Bytes rtp = {0x80, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0};
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    auto adapter = [&](int side) {
        Bytes call = UdpText(side, 5060, 5060, Bytes(invite.begin(), invite.end()));
        Bytes media = UdpText(side, 6000, 40002, rtp);
        for (int round = 0; round < 2000; ++round) {
            int flow = -1;
            uint32_t type = 0, offset = 0;
            Bytes frame = round % 4 == 0 ? call : media;
            ASSERT_TRUE(S_ReceiveFrame(side, static_cast<uint32_t>(frame.size()), frame.data(),
                                       &flow, &type, &offset));
            if (flow == 0) taken.fetch_add(1);
        }
    };
    std::thread clearer([&] {
        while (!stop.load()) {
            ClearTrackedSessions(-1, 0);
            std::this_thread::yield();
        }
    });
    std::thread a(adapter, 0), b(adapter, 1);
    a.join();
    b.join();
    stop.store(true);
    clearer.join();
    EXPECT_GT(taken.load(), 0);  // some media frames found their call between two clearings
    ResetEngineModel();
    ResetFlowDefinitions();
}

}  // namespace
