// The packet back-end's two ways of moving frames (a mapped receive ring, or recvmmsg and
// sendmmsg on the socket) deliver exactly the same frames, in the same order, with the same
// counters, for the same traffic: ns L -> px-a (read) and px-b (send) -> ns R. The ring outlives
// tunnel mode, and a second tunnel mode goes on reading where the first one stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "host/Event.h"
#include "host/driver/Device.h"
#include "host/driver/Loopback.h"
#include "host/driver/PacketBackend.h"
#include "netns/support/Topology.h"

using host::driver::PacketBackend;
using pellix::netns::Bytes;
using pellix::netns::kFarMac;
using pellix::netns::Mac;
using pellix::netns::MakeSequencedFrame;
using pellix::netns::RawSocket;
using pellix::netns::ReadSequence;
using pellix::netns::RunCommand;
using pellix::netns::RunIn;
using pellix::netns::Topology;

namespace {

// What one back-end made of the traffic.
struct Outcome {
    std::vector<Bytes> read;          // frames read from px-a, in order
    uint64_t oversizeDropped = 0;     // of px-a
    uint32_t wireReceived = 0;        // px-a's adapter value, counted over the traffic
    uint64_t flushed = 0;             // of px-a
    bool receiveRing = false;         // px-a received through its mapped ring
    bool flushLeftNothing = false;    // no frame read after Flush
    std::vector<uint32_t> sendMarks;  // DriverWord1 of each frame sent on px-b
    uint32_t sent = 0;                // frames the send requests said were sent
    uint64_t sendFailed = 0;          // of px-b
    std::vector<Bytes> atRight;       // what R received, in order
};

class PacketTransfer : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        settingsPath_ = "/tmp/pellix-transfer-test-" + std::to_string(getpid()) + ".ini";
        unlink(settingsPath_.c_str());
        setenv("PELLIX_SETTINGS", settingsPath_.c_str(), 1);
        host::driver::Loopback::Uninstall();
        std::string error;
        // Room on the wire for oversize frames; px-b refuses frames over 1014 bytes.
        topology_ = Topology::Create({.mtu = 2000, .ipv4 = false}, &error);
        ASSERT_NE(topology_, nullptr) << error;
        ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " link set px-b mtu 1000"), 0);
        a_ = static_cast<uint32_t>(topology_->IndexOf(topology_->B(), "px-a"));
        b_ = static_cast<uint32_t>(topology_->IndexOf(topology_->B(), "px-b"));
        left_ = RawSocket::Open(topology_->L(), Topology::kLeft);
        right_ = RawSocket::Open(topology_->R(), Topology::kRight);
        ASSERT_NE(left_, nullptr);
        ASSERT_NE(right_, nullptr);
        leftMac_ = topology_->MacOf(topology_->L(), Topology::kLeft);
        rightMac_ = topology_->MacOf(topology_->R(), Topology::kRight);
    }

    void TearDown() override {
        left_.reset();
        right_.reset();
        topology_.reset();
        if (!settingsPath_.empty()) unlink(settingsPath_.c_str());
    }

    // The traffic L sends: every kind of frame once, then a burst of 3000 (many times a ring
    // block) in mixed sizes, paced so that the kernel's input backlog of 1000 frames keeps up.
    std::vector<Bytes> Traffic() const {
        std::vector<Bytes> frames;
        Bytes doubleTagged = MakeSequencedFrame(kFarMac, leftMac_, 6, 1518, 0x0064);
        const uint8_t outer[4] = {0x88, 0xA8, 0x00, 0xC8};
        doubleTagged.insert(doubleTagged.begin() + 12, outer, outer + 4);
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 0, 200));
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 1, 64));
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 2, 1514));
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 3, 1518, 0x2064));  // 1514 + tag
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 4, 1515));          // dropped
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 5, 1519, 0x0064));  // dropped
        frames.push_back(doubleTagged);                                    // 1514 + two tags
        frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 7, 1900));  // dropped
        // The shortest frame the kernel sends: the Ethernet header alone (a shorter one is
        // refused by the sender's kernel, so the runt rule cannot be reached from the wire).
        Bytes header(14, 0);
        memcpy(header.data(), kFarMac.data(), 6);
        memcpy(header.data() + 6, leftMac_.data(), 6);
        header[12] = 0x88, header[13] = 0xB5;
        frames.push_back(header);
        for (uint32_t i = 0; i < 3000; ++i)
            frames.push_back(MakeSequencedFrame(kFarMac, leftMac_, 100 + i,
                                                i % 3 == 0   ? 64
                                                : i % 3 == 1 ? 1514
                                                             : 700,
                                                i % 5 == 0 ? 0x0010 : -1));
        return frames;
    }

    // The frames px-b sends: a refused one (over px-b's MTU) at each end and in the middle.
    std::vector<Bytes> Outgoing() const {
        std::vector<Bytes> frames;
        for (uint32_t i = 0; i < 600; ++i)
            frames.push_back(MakeSequencedFrame(rightMac_, leftMac_, i,
                                                i == 0 || i == 300 || i == 599 ? 1514 : 60 + i,
                                                i % 4 == 0 ? 0x0007 : -1));
        return frames;
    }

    std::shared_ptr<PacketBackend> Open(PacketBackend::Transfer transfer) {
        std::shared_ptr<PacketBackend> backend;
        RunIn(topology_->B(), [&] { backend = PacketBackend::Open(transfer); });
        EXPECT_NE(backend, nullptr);
        return backend;
    }

    // The traffic through a back-end, from entering tunnel mode to leaving it.
    Outcome Relay(PacketBackend* backend) {
        Outcome outcome;
        if (backend == nullptr) return outcome;
        auto event = host::Event::Create(host::Event::ResetMode::Manual);
        EXPECT_TRUE(backend->SetFrameEvent(a_, event->Handle()));
        EXPECT_TRUE(backend->SetFlags(a_, kAdapterFlagsTunnel));
        EXPECT_TRUE(backend->SetFlags(b_, kAdapterFlagsTunnel));
        uint32_t before = 0, after = 0;
        EXPECT_TRUE(backend->ReadAdapterValue(a_, &before));
        // The counters run for the back-end's life: the outcome takes what this traffic added.
        PacketBackend::Counters startA, startB;
        EXPECT_TRUE(backend->GetCounters(a_, &startA));
        EXPECT_TRUE(backend->GetCounters(b_, &startB));

        std::vector<Bytes> traffic = Traffic();
        for (size_t i = 0; i < traffic.size(); ++i) {
            EXPECT_TRUE(left_->Send(traffic[i])) << "frame " << i;
            if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        constexpr uint32_t kBatch = 512;
        std::vector<FrameBuffer> buffers(kBatch);
        std::vector<FrameBuffer*> pointers;
        for (FrameBuffer& buffer : buffers) pointers.push_back(&buffer);
        // Read as the adapter thread does: wait on the event, drain until the queue is empty.
        // Bounded: an event that stays signalled with nothing to read must fail, not spin.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               event->Wait(500) == host::kWaitObject0) {
            event->Reset();
            uint32_t done = 0;
            while (backend->Read(a_, pointers.data(), kBatch, &done)) {
                EXPECT_GT(done, 0u);
                for (uint32_t i = 0; i < done; ++i) {
                    EXPECT_EQ(uint32_t{buffers[i].DeviceFlags}, kFrameFromNetwork);
                    outcome.read.emplace_back(buffers[i].Frame,
                                              buffers[i].Frame + buffers[i].Length);
                }
            }
            EXPECT_EQ(done, 0u);
        }
        EXPECT_TRUE(backend->ReadAdapterValue(a_, &after));
        outcome.wireReceived = after - before;

        // Flush drops what waits, and counts it.
        for (uint32_t seq = 0; seq < 20; ++seq)
            EXPECT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, seq, 100)));
        EXPECT_EQ(event->Wait(2000), host::kWaitObject0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(backend->Flush(a_));
        uint32_t done = 0;
        outcome.flushLeftNothing = !backend->Read(a_, pointers.data(), kBatch, &done) && done == 0;

        std::vector<Bytes> outgoing = Outgoing();
        for (size_t start = 0; start < outgoing.size(); start += kBatch) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBatch, outgoing.size() - start));
            for (uint32_t i = 0; i < n; ++i) {
                const Bytes& frame = outgoing[start + i];
                buffers[i].Length = static_cast<uint32_t>(frame.size());
                buffers[i].DriverWord1 = 77;
                memcpy(buffers[i].Frame, frame.data(), frame.size());
            }
            uint32_t sent = 0;
            backend->Send(b_, pointers.data(), n, &sent);
            outcome.sent += sent;
            for (uint32_t i = 0; i < n; ++i) outcome.sendMarks.push_back(buffers[i].DriverWord1);
        }
        outcome.atRight = right_->ReceiveAll(300, outgoing.size() + 1);

        PacketBackend::Counters counters;
        EXPECT_TRUE(backend->GetCounters(a_, &counters));
        outcome.oversizeDropped = counters.oversizeDropped - startA.oversizeDropped;
        outcome.flushed = counters.flushed - startA.flushed;
        outcome.receiveRing = counters.receiveRing;
        EXPECT_TRUE(backend->GetCounters(b_, &counters));
        outcome.sendFailed = counters.sendFailed - startB.sendFailed;
        EXPECT_TRUE(backend->SetFlags(a_, 0));
        EXPECT_TRUE(backend->SetFlags(b_, 0));
        return outcome;
    }

    std::string settingsPath_;
    std::unique_ptr<Topology> topology_;
    std::unique_ptr<RawSocket> left_, right_;
    uint32_t a_ = 0, b_ = 0;
    Mac leftMac_{}, rightMac_{};
};

TEST_F(PacketTransfer, RingAndSocketDeliverTheSameFramesAndCounts) {
    Outcome socket = Relay(Open(PacketBackend::Transfer::kSocket).get());
    auto ringBackend = Open(PacketBackend::Transfer::kRing);
    Outcome ring = Relay(ringBackend.get());
    // The ring outlives tunnel mode: entering it again goes on where the first time ended.
    Outcome again = Relay(ringBackend.get());
    EXPECT_FALSE(socket.receiveRing);
    EXPECT_TRUE(ring.receiveRing);
    EXPECT_TRUE(again.receiveRing);

    // What both must deliver: every frame but the three over 1514 bytes plus their tags.
    std::vector<Bytes> traffic = Traffic();
    std::vector<Bytes> expected;
    for (size_t i = 0; i < traffic.size(); ++i)
        if (i != 4 && i != 5 && i != 7) expected.push_back(traffic[i]);
    std::vector<Bytes> outgoing = Outgoing();
    std::vector<Bytes> leaving;
    std::vector<uint32_t> marks;
    for (const Bytes& frame : outgoing) {
        bool refused = frame.size() > 1014;
        marks.push_back(refused ? kFrameSendRefused : 0);
        if (!refused) leaving.push_back(frame);
    }
    for (const Outcome* outcome : {&socket, &ring, &again}) {
        SCOPED_TRACE(outcome == &socket ? "socket" : outcome == &ring ? "ring" : "ring again");
        ASSERT_EQ(outcome->read.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(outcome->read[i], expected[i]) << "frame " << i;
        EXPECT_EQ(outcome->oversizeDropped, 3u);
        EXPECT_EQ(outcome->wireReceived, traffic.size());
        EXPECT_EQ(outcome->flushed, 20u);
        EXPECT_TRUE(outcome->flushLeftNothing);
        EXPECT_EQ(outcome->sendMarks, marks);
        EXPECT_EQ(outcome->sent, leaving.size());
        EXPECT_EQ(outcome->sendFailed, 3u);
        std::vector<Bytes> atRight;
        for (const Bytes& frame : outcome->atRight) {
            uint32_t seq;
            if (ReadSequence(frame, &seq)) atRight.push_back(frame);
        }
        EXPECT_EQ(atRight, leaving);
    }
}

}  // namespace
