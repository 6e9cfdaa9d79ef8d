// ctest-labels: tsan
// The sending lanes: a large straight batch is sent by its working thread and a few sender
// threads, split by connection. Every frame leaves once, each connection's frames from one thread
// in the order they came, the batch is sent whole before its sender goes on, the counters still
// add up, and a side that stops leaves no frame and no thread behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/DelayedPacketQueue.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/NetworkAdapter.h"
#include "engine/SendLanes.h"
#include "host/driver/Loopback.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/LoopbackBridge.h"

using host::driver::Frame;
using host::driver::Loopback;
using namespace loopback_bridge_test;
using namespace classify_test;

namespace {

uint32_t Hash(const Bytes& frame) {
    return ConnectionHash(frame.data(), static_cast<uint32_t>(frame.size()));
}

// An IPv4/UDP frame of connection `connection` (its source port) carrying `seq` at its end;
// `extra` payload bytes make it longer.
Bytes Numbered(uint32_t connection, uint32_t seq, size_t extra = 0) {
    const auto port = static_cast<uint16_t>(1000 + connection);
    Bytes frame = FrameMaker().Build(
        0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(port, 9, 16 + extra)));
    std::memcpy(frame.data() + frame.size() - 4, &seq, 4);
    return frame;
}
uint32_t SeqOf(const uint8_t* frame, size_t length) {
    uint32_t seq = 0;
    std::memcpy(&seq, frame + length - 4, 4);
    return seq;
}
uint32_t ConnectionOf(const uint8_t* frame) {
    return static_cast<uint32_t>(frame[34] << 8 | frame[35]) - 1000;
}

// What makes two frames one connection, whatever else differs; what makes them two.
TEST(ConnectionHash, FramesOfOneConnectionHashAlikeWhateverTheirContent) {
    const auto a4 = V4(10, 0, 0, 1), b4 = V4(10, 0, 0, 2);
    const V6Addr a6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 1}), b6 = V6({0xfd00, 0, 0, 0, 0, 0, 0, 2});
    struct Case {
        const char* what;
        Bytes one, other;
        bool alike;
    };
    const Bytes tcp = FrameMaker().Build(0x0800, Ipv4(6, a4, b4, Tcp(40000, 80, 5, 0x10, 1400)));
    const Case cases[] = {
        {"IPv4 TCP, other flags and length", tcp,
         FrameMaker().Build(0x0800, Ipv4(6, a4, b4, Tcp(40000, 80, 8, 0x18, 10))), true},
        {"IPv6 UDP, other length", FrameMaker().Build(0x86DD, Ipv6(17, a6, b6, Udp(5000, 53, 8))),
         FrameMaker().Build(0x86DD, Ipv6(17, a6, b6, Udp(5000, 53, 900))), true},
        {"tagged IPv4 TCP, other length",
         FrameMaker().Vlan(42).Build(0x0800, Ipv4(6, a4, b4, Tcp(40000, 80, 5, 0x10, 1400))),
         FrameMaker().Vlan(42).Build(0x0800, Ipv4(6, a4, b4, Tcp(40000, 80, 5, 0x10, 1))), true},
        {"non-IP, same MACs", FrameMaker().Build(0x88B5, Bytes(46, 1)),
         FrameMaker().Build(0x88B6, Bytes(900, 2)), true},
        {"truncated IPv4 header: as its MACs", FrameMaker().Build(0x0800, Bytes(10, 0x45)),
         FrameMaker().Build(0x88B5, Bytes(46, 1)), true},
        {"IPv4, other source port", FrameMaker().Build(0x0800, Ipv4(17, a4, b4, Udp(1, 9))),
         FrameMaker().Build(0x0800, Ipv4(17, a4, b4, Udp(2, 9))), false},
        {"IPv6, other destination port",
         FrameMaker().Build(0x86DD, Ipv6(6, a6, b6, Tcp(40000, 80))),
         FrameMaker().Build(0x86DD, Ipv6(6, a6, b6, Tcp(40000, 81))), false},
        {"IPv4, other address", FrameMaker().Build(0x0800, Ipv4(17, a4, b4, Udp(1, 9))),
         FrameMaker().Build(0x0800, Ipv4(17, b4, a4, Udp(1, 9))), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.alike) {
            EXPECT_EQ(Hash(c.one), Hash(c.other));
        } else {
            EXPECT_NE(Hash(c.one), Hash(c.other));
        }
    }
    // A fragmented datagram's pieces carry no ports after the first: all hash by addresses.
    Bytes first = FrameMaker().Build(0x0800, Ipv4(17, a4, b4, Udp(1, 9, 100)));
    Bytes later = FrameMaker().Build(0x0800, Ipv4(17, a4, b4, Bytes(100, 7)));
    first[14 + 6] = 0x20;  // more fragments
    later[14 + 7] = 0x0D;  // offset 13 x 8
    EXPECT_EQ(Hash(first), Hash(later));
    // Many connections between two hosts spread over every lane.
    std::set<uint32_t> lanes;
    for (uint32_t c = 0; c < 32; ++c) lanes.insert(Hash(Numbered(c, 0)) % 3);
    EXPECT_EQ(lanes.size(), 3u);
}

// Frames as a read leaves them, for SendLanes alone.
struct Buffers {
    explicit Buffers(uint32_t count)
        : frames(new FrameBuffer[count]()),
          bytes(new uint8_t[FrameBatchRequestSize(count)]()),
          request(reinterpret_cast<FrameBatchRequest*>(bytes.get())) {
        request->PacketCount = count;
        for (uint32_t i = 0; i < count; ++i) request->Buffers[i] = &frames[i];
    }
    void Set(uint32_t i, const Bytes& frame) {
        std::memcpy(frames[i].Frame, frame.data(), frame.size());
        frames[i].Length = static_cast<uint32_t>(frame.size());
    }
    std::unique_ptr<FrameBuffer[]> frames;
    std::unique_ptr<uint8_t[]> bytes;
    FrameBatchRequest* request;
};

// What a send function saw: per connection, the sequence numbers in the order sent and the
// threads that sent them.
struct SendLog {
    std::mutex mutex;
    std::map<uint32_t, std::vector<uint32_t>> seqs;
    std::map<uint32_t, std::set<std::thread::id>> threads;
    std::set<std::thread::id> all;
    uint32_t frames = 0;
    static void Send(const SendLanes::SendTarget& target, FrameBatchRequest* share) {
        auto* log = static_cast<SendLog*>(target.context);
        // Slower than the batches come: a wait that does not wait shows.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::lock_guard<std::mutex> lock(log->mutex);
        log->all.insert(std::this_thread::get_id());
        for (uint32_t i = 0; i < share->PacketCount; ++i) {
            const FrameBuffer* frame = share->Buffers[i];
            const uint32_t connection = ConnectionOf(frame->Frame);
            log->seqs[connection].push_back(SeqOf(frame->Frame, frame->Length));
            log->threads[connection].insert(std::this_thread::get_id());
            ++log->frames;
        }
    }
};

// Batches of 12 interleaved connections posted to 3 lanes from two alternating buffer sets, each
// set filled again only after WaitSet: every frame is sent once, each connection from one thread
// in order, more than one thread sends, and a set is free only once its frames were sent.
TEST(SendLanes, EachConnectionLeavesFromOneLaneInOrderAndASetIsFreeOnlyOnceSent) {
    std::atomic<int> started{0};
    SendLog log;
    constexpr uint32_t kConnections = 12, kBatch = 240, kBatches = 100;
    uint32_t seq[kConnections] = {};
    {
        // The buffers outlive the lanes, whose end waits for what they hold.
        Buffers buffers[2] = {Buffers(kBatch), Buffers(kBatch)};
        SendLanes lanes(3, [&] { started.fetch_add(1); });
        ASSERT_EQ(lanes.Count(), 3);
        // Per set, the frames every batch posted up to its last one from that set.
        uint32_t postedBy[2] = {};
        for (uint32_t batch = 0; batch < kBatches; ++batch) {
            const int set = static_cast<int>(batch % 2);
            lanes.WaitSet(set);
            {
                std::lock_guard<std::mutex> lock(log.mutex);
                ASSERT_GE(log.frames, postedBy[set]) << "a set was free before its frames left";
            }
            for (uint32_t i = 0; i < kBatch; ++i) {
                const uint32_t connection = (i * 7 + i / 5 + batch) % kConnections;
                buffers[set].Set(i, Numbered(connection, seq[connection]++, i % 5));
            }
            lanes.Post(buffers[set].request, &SendLog::Send, {&log, 0, 0}, set);
            postedBy[set] = (batch + 1) * kBatch;
        }
        lanes.WaitAll();
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.frames, kBatches * kBatch) << "WaitAll returned before every frame left";
    }
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(log.all.size(), 3u);
    for (uint32_t connection = 0; connection < kConnections; ++connection) {
        SCOPED_TRACE(connection);
        const std::vector<uint32_t>& sent = log.seqs[connection];
        ASSERT_EQ(sent.size(), seq[connection]);
        for (uint32_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], i);
        EXPECT_EQ(log.threads[connection].size(), 1u);
    }
}

class RelayLanes : public LoopbackBridgeTest {
  protected:
    void SetUp() override {
        savedLanes_ = nRelaySendLanes.load();
        nRelaySendLanes.store(2);
        LoopbackBridgeTest::SetUp();
    }
    void TearDown() override {
        LoopbackBridgeTest::TearDown();
        nRelaySendLanes.store(savedLanes_);
    }
    // Frames 0..frames-1 of `connections` interleaved connections wait on A's wire while its
    // reads are held, then are read in large batches. Connection `longer` (none when beyond)
    // sends frames 100 bytes longer.
    void Burst(uint32_t frames, uint32_t connections, uint32_t longer = UINT32_MAX) {
        loopback_->HoldReads(handleA_, true);
        std::vector<uint32_t> seq(connections);
        for (uint32_t i = 0; i < frames; ++i) {
            // Interleaved without a period a lane count could follow.
            const uint32_t connection = (i * 5 + i / 7) % connections;
            ASSERT_TRUE(loopback_->InjectFromWire(
                handleA_, Numbered(connection, seq[connection]++, connection == longer ? 100 : 0)));
        }
        loopback_->HoldReads(handleA_, false);
    }

    int savedLanes_ = 0;
};

// 12 connections in bursts read in large batches, one connection's frames refused by side B's
// driver: the others all arrive, each in order, sent from more than one thread; what side B
// counts sent and refused adds up to what side A received.
TEST_F(RelayLanes, ConnectionsThroughTheLanesArriveInOrderAndTheCountersAddUp) {
    Activate(INTERFACE_A);
    Activate(INTERFACE_B);
    EXPECT_EQ(bridge_->fGetSideAdapter(INTERFACE_A)->nSendLanes.load(), 2);
    constexpr uint32_t kConnections = 12, kFrames = 12000, kRefused = 5;
    loopback_->RefuseSendLength(handleB_, static_cast<uint32_t>(Numbered(kRefused, 0, 100).size()));
    Burst(kFrames, kConnections, kRefused);
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kFrames; ++i) refused += (i * 5 + i / 7) % kConnections == kRefused;
    std::vector<Frame> out = Collect(handleB_, kFrames - refused);
    ASSERT_EQ(out.size(), kFrames - refused);
    std::map<uint32_t, uint32_t> next;
    for (const Frame& f : out) {
        const uint32_t connection = ConnectionOf(f.data());
        ASSERT_NE(connection, kRefused);
        ASSERT_EQ(SeqOf(f.data(), f.size()), next[connection]++) << "connection " << connection;
    }
    EXPECT_GT(loopback_->SendingThreads(handleB_).size(), 1u) << "no lane sent";
    // A lane counts its share once its send returned, which may be after the frames reached
    // the wire: the counters are read once they have stopped moving.
    sAlarmData alarm{};
    const uint32_t length = static_cast<uint32_t>(Numbered(0, 0).size());
    ASSERT_TRUE(WaitFor([&] {
        bridge_->fAlarm(&alarm);
        return alarm.sAlarmTx[INTERFACE_B].NbPacketLost == refused &&
               CounterRead(sDriverStats.StatInterface[kTotalRow][INTERFACE_B].ByteSent) ==
                   uint64_t{kFrames - refused} * length + uint64_t{kFrames} * length +
                       uint64_t{refused} * 100;
    }));
    sGetStats stats{};
    ASSERT_TRUE(bridge_->fGetStats(&stats));
    const sStatInterface& in = stats.StatInterface[kTotalRow][INTERFACE_A];
    const sStatInterface& sent = stats.StatInterface[kTotalRow][INTERFACE_B];
    // Row 17 counts a frame of no flow twice (side total and its flow row); a refused frame is
    // counted sent for its flow and in the alarm block instead of the side's total.
    EXPECT_EQ(in.PacketReceived, 2u * kFrames);
    EXPECT_EQ(in.PacketLost, 0u);
    EXPECT_EQ(sent.PacketSent + alarm.sAlarmTx[INTERFACE_B].NbPacketLost, in.PacketReceived);
    EXPECT_EQ(sent.ByteSent + alarm.sAlarmTx[INTERFACE_B].NbByteLost, in.ByteReceived);
}

// Side A stops while the lanes send its bursts, at a few moments: every frame it read has left
// (none is left in a lane or a buffer), what side B counts sent is what reached the wire, and the
// lanes' threads are gone with the side's.
TEST_F(RelayLanes, ASideStoppingWhileItsLanesSendStrandsNothingAndLeavesNoThread) {
    Activate(INTERFACE_B);
    const std::set<int> before = ProcessThreads();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        sGetStats cleared{};
        ASSERT_TRUE(bridge_->fGetStats(&cleared));
        Activate(INTERFACE_A);
        Burst(6000, 8);
        std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
        ASSERT_TRUE(bridge_->fInactiveInterface(INTERFACE_A));
        // The frames A did not read wait in its driver queue, or were flushed; none is lost
        // between A's read and B's wire.
        std::vector<Frame> out = Collect(handleB_, 0, 1);
        for (auto& f : loopback_->TakeSentToWire(handleB_)) out.push_back(std::move(f));
        sGetStats stats{};
        ASSERT_TRUE(bridge_->fGetStats(&stats));
        const uint64_t read = stats.StatInterface[kTotalRow][INTERFACE_A].PacketReceived / 2;
        const uint64_t queued = asDelayedPacketQueue[INTERFACE_B].Size();
        EXPECT_EQ(out.size() + queued, read);
        EXPECT_EQ(stats.StatInterface[kTotalRow][INTERFACE_B].PacketSent / 2, out.size());
        std::map<uint32_t, uint32_t> next;
        for (const Frame& f : out) {
            const uint32_t connection = ConnectionOf(f.data());
            ASSERT_EQ(SeqOf(f.data(), f.size()), next[connection]++) << "connection " << connection;
        }
        // The frames A left unread are dropped with its queue before the next round.
        loopback_->TakeSentToWire(handleB_);
        EXPECT_TRUE(WaitFor([&] { return ProcessThreads() == before; }))
            << "a thread was left running";
    }
}

}  // namespace
