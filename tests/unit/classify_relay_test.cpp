// ctest-labels: tsan
// Frames relayed through the bridge (loopback driver) are counted in the flow that the installed
// filters give them: each flow's row of its receiving side, the catch-all flow's row, and row 17
// for the frames no flow takes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "host/driver/Loopback.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/LoopbackBridge.h"

using host::driver::Loopback;
using namespace loopback_bridge_test;
using namespace classify_test;

namespace {

class ClassifyRelay : public LoopbackBridgeTest {
  protected:
    void SetUp() override {
        LoopbackBridgeTest::SetUp();
        context_ = std::make_unique<sContext>();
    }
    size_t Relayed(uint32_t handle, size_t count) {
        size_t seen = 0;
        WaitFor([&] {
            seen += loopback_->TakeSentToWire(handle).size();
            return seen >= count;
        });
        return seen;
    }

    std::unique_ptr<sContext> context_;
};

TEST_F(ClassifyRelay, RelayedFramesLandInTheirFlowCounters) {
    // Filter 10: DNS queries (UDP to port 53), written for side A. Filter 11: sources in 10/8,
    // written for side A, so that on side B it selects the destinations in 10/8.
    sMaskList& dns = context_->sMaskList[10];
    SetItems(dns.sBasic.sParam[kSlotIpFrameVersion], {1});
    SetItems(dns.sBasic.sParam[kSlotProtocol], {17});
    SetText(dns.sBasic.sParam[kSlotDestinationPort], "53");
    sMaskList& local = context_->sMaskList[11];
    SetItems(local.sBasic.sParam[kSlotIpFrameVersion], {1});
    SetText(local.sBasic.sParam[kSlotSourceIPv4Address], "10.0.0.0");
    SetText(local.sBasic.sParam[kSlotSourceIPv4AddressMask], "255.0.0.0");
    ASSERT_TRUE(bridge_->fSetMask(10, 2, INTERFACE_A, *context_));
    ASSERT_TRUE(bridge_->fSetMask(11, 5, INTERFACE_B, *context_));
    ASSERT_TRUE(bridge_->fSetMask(0, OTHER_FLOW, INTERFACE_B, *context_));
    EXPECT_FALSE(bridge_->fSetMask(100, 3, INTERFACE_A, *context_));
    for (int flow : {2, 5, OTHER_FLOW}) abFlowActive[flow].store(true);
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);

    auto udp = [](std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t dport) {
        return FrameMaker().Build(0x0800, Ipv4(17, src, dst, Udp(40000, dport, 30)));
    };
    const Bytes query = udp(V4(10, 1, 1, 1), V4(10, 9, 9, 9), 53);            // A: flow 2
    const Bytes web = udp(V4(10, 1, 1, 1), V4(10, 9, 9, 9), 80);              // A: no flow
    const Bytes answerToLocal = udp(V4(8, 8, 8, 8), V4(10, 1, 1, 1), 40000);  // B: flow 5
    const Bytes toElsewhere = udp(V4(8, 8, 8, 8), V4(172, 16, 0, 1), 40000);  // B: flow 16
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, query));
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(loopback_->InjectFromWire(handleA_, web));
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(loopback_->InjectFromWire(handleB_, answerToLocal));
    ASSERT_TRUE(loopback_->InjectFromWire(handleB_, toElsewhere));
    ASSERT_TRUE(loopback_->InjectFromWire(handleB_, FrameMaker().Build(0x0806, Arp(1))));

    EXPECT_EQ(Relayed(handleB_, 5), 5u);
    EXPECT_EQ(Relayed(handleA_, 6), 6u);
    // Sent totals (row 17 of the sending side) also count the frames of no flow once more.
    ASSERT_TRUE(WaitFor([] {
        return CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_A].PacketSent) == 6 &&
               CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_B].PacketSent) == 5 + 2;
    }));
    sGetStats stats{};
    ASSERT_TRUE(bridge_->fGetStats(&stats));
    auto received = [&](int row, int side) {
        return stats.StatInterface[row][side].PacketReceived;
    };
    EXPECT_EQ(received(2, INTERFACE_A), 3u);
    EXPECT_EQ(stats.StatInterface[2][INTERFACE_A].ByteReceived, 3 * query.size());
    EXPECT_EQ(received(5, INTERFACE_B), 4u);
    EXPECT_EQ(received(OTHER_FLOW, INTERFACE_B), 2u);  // the frame elsewhere and the ARP frame
    EXPECT_EQ(received(OTHER_FLOW, INTERFACE_A), 0u);  // no catch-all filter for side A
    // Row 17: every received frame once, plus the frames of no flow once more.
    EXPECT_EQ(received(kTotalRow, INTERFACE_A), 5u + 2u);
    EXPECT_EQ(received(kTotalRow, INTERFACE_B), 6u);
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        if (flow == 2 || flow == 5 || flow == OTHER_FLOW) continue;
        EXPECT_EQ(received(flow, INTERFACE_A) + received(flow, INTERFACE_B), 0u) << flow;
    }
    EXPECT_EQ(received(2, INTERFACE_B) + received(5, INTERFACE_A), 0u);
}

}  // namespace
