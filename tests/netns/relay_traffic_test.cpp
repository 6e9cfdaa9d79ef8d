// The bridge with real traffic: ns L -> px-a [bridge in ns B] px-b -> ns R, and back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "host/driver/Loopback.h"
#include "netns/support/ServerBridge.h"
#include "netns/support/Topology.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/DelayedFlow.h"

using pellix::netns::Bytes;
using pellix::netns::kFarMac;
using pellix::netns::Mac;
using pellix::netns::MakeSequencedFrame;
using pellix::netns::OpenServerBridge;
using pellix::netns::RawSocket;
using pellix::netns::RunCommand;
using pellix::netns::RunIn;
using pellix::netns::Topology;

namespace {

class RelayTraffic : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        host::driver::Loopback::Uninstall();
        ResetEngineModel();
        std::string error;
        Topology::Options options;
        options.ipv4 = true;
        topology_ = Topology::Create(options, &error);
        ASSERT_NE(topology_, nullptr) << error;
        ASSERT_TRUE(OpenServerBridge(*topology_, &bridge_));
        left_ = RawSocket::Open(topology_->L(), Topology::kLeft);
        right_ = RawSocket::Open(topology_->R(), Topology::kRight);
        ASSERT_TRUE(left_ && right_);
        leftMac_ = topology_->MacOf(topology_->L(), Topology::kLeft);
        rightMac_ = topology_->MacOf(topology_->R(), Topology::kRight);
    }
    void TearDown() override {
        unsetenv("PELLIX_RECEIVE_RINGS");
        if (bridge_) {
            RunIn(topology_->B(), [&] { bridge_.reset(); });
        }
        ResetEngineModel();
        ResetFlowDefinitions();
    }
    // Activates both sides in ns B and waits until a probe crosses in each direction; then the
    // counters are cleared.
    void StartRelay() {
        ASSERT_TRUE(RunIn(topology_->B(), [&] {
            ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_A));
            ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_B));
        }));
        for (auto [from, to, src] : {std::tuple{left_.get(), right_.get(), leftMac_},
                                     std::tuple{right_.get(), left_.get(), rightMac_}}) {
            bool crossed = false;
            for (int attempt = 0; attempt < 50 && !crossed; ++attempt) {
                from->Send(MakeSequencedFrame(kFarMac, src, 999999, 60));
                crossed = !to->ReceiveAll(100).empty();
            }
            ASSERT_TRUE(crossed) << "the relay did not start";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left_->ReceiveAll(50);
        right_->ReceiveAll(50);
        sGetStats cleared{};
        bridge_->fGetStats(&cleared);
    }
    // Sends `count` sequenced frames of varied sizes; returns them.
    std::vector<Bytes> Send(RawSocket* socket, const Mac& src, int count, uint64_t* bytes) {
        std::vector<Bytes> sent;
        *bytes = 0;
        for (int i = 0; i < count; ++i) {
            size_t length = 60 + (i * 97) % (1514 - 60 + 1);
            sent.push_back(MakeSequencedFrame(kFarMac, src, static_cast<uint32_t>(i), length));
            *bytes += length;
            EXPECT_TRUE(socket->Send(sent.back()));
            if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return sent;
    }
    // Both directions at once, every second frame of each delayed by 1 ms (flow 2: UDP to port
    // 53) and the others due at once (no flow), in Ethernet mode, sizes mixed: each far end
    // receives every frame of its direction in the order sent. A frame due at once pulls the
    // delayed ones queued before it forward and leaves behind them, from the one thread that sends
    // that side's frames.
    void CheckBothWaysAtOnceWithEveryOtherFrameDelayed() {
        using namespace classify_test;
        constexpr int kDelayedFlow = 2;
        bModeInternet.store(0);
        ASSERT_TRUE(DelayPort53(*bridge_, kDelayedFlow, 1));
        StartRelay();
        constexpr uint32_t kFrames = 20000;
        auto numbered = [](uint32_t seq) {
            const uint16_t port = seq % 2 == 1 ? 53 : 80;
            Bytes frame = FrameMaker().Build(0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2),
                                                          Udp(port, port, 8 + (seq * 97) % 1400)));
            std::memcpy(frame.data() + frame.size() - 4, &seq, 4);
            return frame;
        };
        auto send = [&](RawSocket* socket) {
            for (uint32_t seq = 0; seq < kFrames; ++seq) {
                EXPECT_TRUE(socket->Send(numbered(seq)));
                if (seq % 32 == 31) std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        std::thread toRight([&] { send(left_.get()); });
        std::thread toLeft([&] { send(right_.get()); });
        toRight.join();
        toLeft.join();
        for (RawSocket* far : {right_.get(), left_.get()}) {
            SCOPED_TRACE(far == right_.get() ? "towards R" : "towards L");
            std::vector<uint32_t> seqs;
            for (const Bytes& frame : far->ReceiveAll(500, kFrames + 10)) {
                // Ours: IPv4 UDP from port 53 or 80 (the far end's kernel may send nothing else).
                if (frame.size() < 42 || frame[12] != 0x08 || frame[13] != 0x00 ||
                    frame[23] != 17) {
                    continue;
                }
                uint32_t seq = 0;
                std::memcpy(&seq, frame.data() + frame.size() - 4, 4);
                seqs.push_back(seq);
            }
            ASSERT_EQ(seqs.size(), kFrames);
            for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(seqs[i], i) << "position " << i;
        }
    }
    bool Ping(const std::string& ns, const std::string& address) {
        return RunCommand("ip netns exec " + ns + " ping -c 1 -W 1 " + address +
                          " >/dev/null 2>&1") == 0;
    }

    std::unique_ptr<Topology> topology_;
    std::unique_ptr<EthernetBridge> bridge_;
    std::unique_ptr<RawSocket> left_, right_;
    Mac leftMac_{}, rightMac_{};
};

TEST_F(RelayTraffic, RelaysBothWaysExactlyAndTheSideTotalsMatch) {
    StartRelay();
    constexpr int kToRight = 3000, kToLeft = 2000;
    uint64_t bytesRight = 0, bytesLeft = 0;
    std::vector<Bytes> sentRight = Send(left_.get(), leftMac_, kToRight, &bytesRight);
    std::vector<Bytes> sentLeft = Send(right_.get(), rightMac_, kToLeft, &bytesLeft);
    std::vector<Bytes> gotRight = right_->ReceiveAll(500, kToRight + 1);
    std::vector<Bytes> gotLeft = left_->ReceiveAll(500, kToLeft + 1);
    ASSERT_EQ(gotRight.size(), sentRight.size());
    ASSERT_EQ(gotLeft.size(), sentLeft.size());
    EXPECT_TRUE(gotRight == sentRight) << "frames changed or reordered towards R";
    EXPECT_TRUE(gotLeft == sentLeft) << "frames changed or reordered towards L";

    sGetStats stats{};
    ASSERT_TRUE(bridge_->fGetStats(&stats));
    const sStatInterface& a = stats.StatInterface[kTotalRow][INTERFACE_A];
    const sStatInterface& b = stats.StatInterface[kTotalRow][INTERFACE_B];
    // Row 17 holds each side's totals and also the NO_FLOW counts: every frame twice.
    EXPECT_EQ(a.PacketReceived, 2u * kToRight);
    EXPECT_EQ(a.ByteReceived, 2 * bytesRight);
    EXPECT_EQ(b.PacketSent, 2u * kToRight);
    EXPECT_EQ(b.ByteSent, 2 * bytesRight);
    EXPECT_EQ(b.PacketReceived, 2u * kToLeft);
    EXPECT_EQ(b.ByteReceived, 2 * bytesLeft);
    EXPECT_EQ(a.PacketSent, 2u * kToLeft);
    EXPECT_EQ(a.ByteSent, 2 * bytesLeft);
    sAlarmData alarm{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 0u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbPacketLost, 0u);
}

TEST_F(RelayTraffic, BothWaysAtOnceWithEveryOtherFrameDelayedKeepTheirOrder) {
    CheckBothWaysAtOnceWithEveryOtherFrameDelayed();
}

// The same through four receive rings per side: the frames of the two connections of each
// direction come through two rings and still leave in the order sent.
TEST_F(RelayTraffic, BothWaysAtOnceThroughFourReceiveRingsKeepTheirOrder) {
    setenv("PELLIX_RECEIVE_RINGS", "4", 1);  // read when a side starts; unset in TearDown
    CheckBothWaysAtOnceWithEveryOtherFrameDelayed();
}

// Full-size 802.1Q frames (1518 bytes, 1522 with two tags) cross the bridge intact both ways,
// as the kernel bridge forwards them. Two tags need an MTU of 1504 on every link (the kernel takes
// one 802.1Q tag beyond the MTU, not two).
TEST_F(RelayTraffic, FullSizeTaggedFramesCrossIntact) {
    for (auto [ns, ifname] :
         {std::pair{topology_->L(), Topology::kLeft}, std::pair{topology_->B(), Topology::kBridgeA},
          std::pair{topology_->B(), Topology::kBridgeB},
          std::pair{topology_->R(), Topology::kRight}})
        ASSERT_EQ(RunCommand("ip -n " + ns + " link set " + ifname + " mtu 1504"), 0);
    StartRelay();
    for (auto [from, to, src] : {std::tuple{left_.get(), right_.get(), leftMac_},
                                 std::tuple{right_.get(), left_.get(), rightMac_}}) {
        Bytes doubleTagged = MakeSequencedFrame(kFarMac, src, 3, 1518, 0x0064);
        const uint8_t outer[4] = {0x81, 0x00, 0x00, 0xC8};
        doubleTagged.insert(doubleTagged.begin() + 12, outer, outer + 4);
        const std::vector<Bytes> sent = {MakeSequencedFrame(kFarMac, src, 1, 1518, 0x0064),
                                         MakeSequencedFrame(kFarMac, src, 2, 1518, 0xA005),
                                         doubleTagged};
        for (const Bytes& frame : sent) ASSERT_TRUE(from->Send(frame)) << frame.size() << " bytes";
        EXPECT_EQ(to->ReceiveAll(300, sent.size() + 1), sent);
    }
    sAlarmData alarm{};
    ASSERT_TRUE(bridge_->fAlarm(&alarm));
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_A].NbPacketLost, 0u);
    EXPECT_EQ(alarm.sAlarmTx[INTERFACE_B].NbPacketLost, 0u);
}

TEST_F(RelayTraffic, InactivatingASideStopsItsRelayAndRestoresItsAdapter) {
    ASSERT_EQ(RunCommand("ip netns exec " + topology_->B() + " ip addr add 10.77.0.3/24 dev " +
                         Topology::kBridgeA),
              0);
    StartRelay();
    // Bridged: L reaches R through the relay, but px-a's host stack sees nothing.
    EXPECT_TRUE(Ping(topology_->L(), "10.77.0.2"));
    EXPECT_FALSE(Ping(topology_->L(), "10.77.0.3"));

    ASSERT_TRUE(
        RunIn(topology_->B(), [&] { ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A)); }));
    left_->ReceiveAll(50);
    right_->ReceiveAll(50);
    // Side A no longer takes L's frames: nothing reaches R.
    uint64_t bytes = 0;
    Send(left_.get(), leftMac_, 100, &bytes);
    EXPECT_TRUE(right_->ReceiveAll(300).empty());
    // px-a is the host's again: its address answers.
    EXPECT_TRUE(Ping(topology_->L(), "10.77.0.3"));
    EXPECT_FALSE(Ping(topology_->L(), "10.77.0.2"));

    // Activated again, the relay resumes.
    ASSERT_TRUE(
        RunIn(topology_->B(), [&] { ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_A)); }));
    bool crossed = false;
    for (int attempt = 0; attempt < 50 && !crossed; ++attempt) {
        left_->Send(MakeSequencedFrame(kFarMac, leftMac_, 5, 60));
        crossed = !right_->ReceiveAll(100).empty();
    }
    EXPECT_TRUE(crossed);
}

}  // namespace
