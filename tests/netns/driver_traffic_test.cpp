// CNdisApi over the packet back-end with real traffic: ns L -> bridged ends in ns B -> ns R.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
//
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/Clock.h"
#include "host/Event.h"
#include "host/SettingsFile.h"
#include "host/driver/Device.h"
#include "host/driver/Ethtool.h"
#include "host/driver/Loopback.h"
#include "host/driver/Netlink.h"
#include "host/driver/Offload.h"
#include "host/driver/OffloadRecord.h"
#include "host/driver/PacketBackend.h"
#include "host/driver/Tcx.h"
#include "netns/support/Topology.h"
#include "platform/NdisApi.h"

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

constexpr uint32_t kBatch = 2048;

// Buffers and a request record over them, as the adapter threads keep them.
struct Batch {
    explicit Batch(uint32_t adapter, uint32_t n = kBatch)
        : buffers(n), bytes(FrameBatchRequestSize(n)) {
        request()->AdapterHandle = adapter;
        request()->PacketCount = n;
        for (uint32_t i = 0; i < n; ++i) {
            FrameBuffer* buffer = &buffers[i];
            memcpy(bytes.data() + 12 + i * sizeof buffer, &buffer, sizeof buffer);
        }
    }
    FrameBatchRequest* request() { return reinterpret_cast<FrameBatchRequest*>(bytes.data()); }
    std::vector<FrameBuffer> buffers;
    std::vector<uint8_t> bytes;
};

// Topology plus a CNdisApi opened in ns B, with the handles of both bridged ends.
class DriverTraffic : public ::testing::Test {
  protected:
    void SetUp() override { Build({}); }

    void Build(const Topology::Options& options) {
        PELLIX_REQUIRE_ROOT();
        // The offload record goes to a settings file of this test's own.
        settingsPath_ = "/tmp/pellix-driver-test-" + std::to_string(getpid()) + ".ini";
        unlink(settingsPath_.c_str());
        setenv("PELLIX_SETTINGS", settingsPath_.c_str(), 1);
        host::driver::Loopback::Uninstall();
        std::string error;
        topology_ = Topology::Create(options, &error);
        ASSERT_NE(topology_, nullptr) << error;
        ASSERT_TRUE(RunIn(topology_->B(), [&] { api_ = std::make_unique<CNdisApi>("PELLDRV"); }));
        ASSERT_TRUE(api_->IsDeviceOpen());
        BoundAdapterList list{};
        ASSERT_TRUE(api_->GetBoundAdapterList(&list));
        ASSERT_EQ(uint32_t{list.AdapterCount}, 2u);  // lo is never listed
        for (uint32_t i = 0; i < list.AdapterCount; ++i) {
            if (strcmp(list.AdapterName[i], "\\DEVICE\\px-a") == 0) a_ = list.AdapterHandle[i];
            if (strcmp(list.AdapterName[i], "\\DEVICE\\px-b") == 0) b_ = list.AdapterHandle[i];
        }
        ASSERT_NE(a_, 0u);
        ASSERT_NE(b_, 0u);
        EXPECT_EQ(a_, static_cast<uint32_t>(topology_->IndexOf(topology_->B(), "px-a")));
        Mac mac = topology_->MacOf(topology_->B(), "px-a");
        EXPECT_EQ(0,
                  memcmp(list.CurrentAddress[a_ == list.AdapterHandle[0] ? 0 : 1], mac.data(), 6));
        left_ = RawSocket::Open(topology_->L(), Topology::kLeft);
        right_ = RawSocket::Open(topology_->R(), Topology::kRight);
        ASSERT_NE(left_, nullptr);
        ASSERT_NE(right_, nullptr);
        leftMac_ = topology_->MacOf(topology_->L(), Topology::kLeft);
    }

    void TearDown() override {
        api_.reset();  // takes back tunnel mode before the namespaces go
        left_.reset();
        right_.reset();
        topology_.reset();
        if (!settingsPath_.empty()) unlink(settingsPath_.c_str());
    }

    // The offload record of the settings file.
    std::string OffloadRecord() {
        host::SettingsFile settings;
        std::string error;
        settings.Load(settingsPath_, &error);
        return settings.Get(host::kServerSettingsKey, host::driver::kOffloadRecordValue)
            .value_or("");
    }

    // Frames read well after they came in carry the kernel's receive times, in order.
    void CheckKernelReceiveTimes();

    // The order of the bridge's adapter thread at start.
    void StartBridging(uint32_t adapter, host::Event& event) {
        ASSERT_TRUE(api_->SetAdapterFrameEvent(adapter, event.Handle()));
        ASSERT_TRUE(api_->SetHardwareFilter(adapter, NDIS_PACKET_TYPE_PROMISCUOUS));
        AdapterFlagsRecord flags{adapter, kAdapterFlagsTunnel};
        ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    }

    // Waits on the frame event and drains the adapter until `expected` frames came or nothing
    // came for quietMs.
    std::vector<Bytes> ReadFrames(uint32_t adapter, host::Event& event, size_t expected,
                                  int quietMs = 1000) {
        std::vector<Bytes> frames;
        Batch batch(adapter);
        while (frames.size() < expected) {
            if (event.Wait(quietMs) != host::kWaitObject0) break;
            event.Reset();
            while (api_->ReadFrameBatch(batch.request())) {
                uint32_t done = batch.request()->PacketsDone;
                EXPECT_GT(done, 0u);
                EXPECT_LE(done, uint32_t{batch.request()->PacketCount});
                for (uint32_t i = 0; i < done; ++i) {
                    const FrameBuffer& buffer = batch.buffers[i];
                    EXPECT_EQ(uint32_t{buffer.DeviceFlags}, kFrameFromNetwork);
                    EXPECT_LE(uint32_t{buffer.Length}, kMaxFrameLength);
                    frames.emplace_back(buffer.Frame, buffer.Frame + buffer.Length);
                }
            }
        }
        return frames;
    }

    std::string settingsPath_;
    std::unique_ptr<Topology> topology_;
    std::unique_ptr<CNdisApi> api_;
    std::unique_ptr<RawSocket> left_, right_;
    uint32_t a_ = 0, b_ = 0;
    Mac leftMac_{};
};

TEST_F(DriverTraffic, BurstArrivesCompleteAndInOrder) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    std::vector<size_t> lengths(100, 1000);
    lengths.resize(3100, 1514);
    for (uint32_t seq = 0; seq < lengths.size(); ++seq) {
        ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, seq, lengths[seq])));
        // The kernel's per-CPU input backlog holds 1000 frames: let the receive side keep up.
        if (seq % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<Bytes> frames = ReadFrames(a_, *event, lengths.size() + 1, 500);
    ASSERT_EQ(frames.size(), 3100u);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < frames.size(); ++i) {
        uint32_t seq = ~0u;
        ASSERT_TRUE(ReadSequence(frames[i], &seq)) << "frame " << i << " damaged";
        ASSERT_EQ(seq, i);
        ASSERT_EQ(frames[i].size(), lengths[i]);
        bytes += frames[i].size();
    }
    EXPECT_EQ(bytes, 4642000u);
}

// The kernel's drop count starts again at each reading: the driver adds the readings up, so that
// every frame sent is either read or counted dropped over several overflows of the receive ring.
TEST_F(DriverTraffic, KernelDropsOfEachOverflowAddUp) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    constexpr uint32_t kPerEpisode = host::driver::PacketBackend::kRingFrames + 1500;
    uint64_t sent = 0, read = 0, counted = 0;
    for (int episode = 0; episode < 2; ++episode) {
        SCOPED_TRACE("overflow " + std::to_string(episode + 1));
        for (uint32_t i = 0; i < kPerEpisode; ++i, ++sent) {
            ASSERT_TRUE(left_->Send(
                MakeSequencedFrame(kFarMac, leftMac_, static_cast<uint32_t>(sent), 60)));
            // The kernel's per-CPU input backlog holds 1000 frames: only the ring may overflow.
            if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint64_t dropped = 0;
        ASSERT_TRUE(api_->ReadAdapterDrops(a_, &dropped));
        read += ReadFrames(a_, *event, SIZE_MAX, 300).size();
        EXPECT_GT(dropped, counted);
        EXPECT_EQ(dropped + read, sent);
        counted = dropped;
    }
}

// The same adapters read through the socket (recvmmsg) instead of the ring.
class DriverTrafficThroughTheSocket : public DriverTraffic {
  protected:
    void SetUp() override {
        setenv("PELLIX_PACKET_BACKEND", "socket", 1);
        DriverTraffic::SetUp();
    }
    void TearDown() override {
        DriverTraffic::TearDown();
        unsetenv("PELLIX_PACKET_BACKEND");
    }
};

TEST_F(DriverTraffic, ReadFramesCarryTheKernelsReceiveTime) {
    CheckKernelReceiveTimes();
}

TEST_F(DriverTrafficThroughTheSocket, ReadFramesCarryTheKernelsReceiveTime) {
    CheckKernelReceiveTimes();
}

void DriverTraffic::CheckKernelReceiveTimes() {
    // Read well after they came in: each stamp is when the kernel got the frame, not the read.
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    const uint64_t before = host::Monotonic100ns();
    for (uint32_t seq = 0; seq < 20; ++seq)
        ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, seq, 100)));
    ASSERT_EQ(event->Wait(1000), host::kWaitObject0);
    const uint64_t arrived = host::Monotonic100ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Batch batch(a_);
    std::vector<uint64_t> stamps;
    for (int round = 0; round < 50 && stamps.size() < 20; ++round) {
        if (!api_->ReadFrameBatch(batch.request())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (uint32_t i = 0; i < batch.request()->PacketsDone; ++i)
            stamps.push_back(ReceiveStamp(batch.buffers[i]));
    }
    const uint64_t read = host::Monotonic100ns();
    ASSERT_EQ(stamps.size(), 20u);
    // The first frame came in before the event fired; every one well before the read, in order.
    EXPECT_GE(stamps[0], before);
    EXPECT_LE(stamps[0], arrived);
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_GE(stamps[i], before) << i;
        EXPECT_LT(stamps[i], read - 200000) << i;  // at least 20 ms before the read
        if (i > 0) {
            EXPECT_GE(stamps[i], stamps[i - 1]) << i;
        }
    }
}

TEST_F(DriverTraffic, VlanTagIsKept) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    Bytes tagged = MakeSequencedFrame(kFarMac, leftMac_, 7, 1514, 0x2064);  // priority 1, VLAN 100
    Bytes plain = MakeSequencedFrame(kFarMac, leftMac_, 8, 200);
    ASSERT_TRUE(left_->Send(tagged));
    ASSERT_TRUE(left_->Send(plain));
    std::vector<Bytes> frames = ReadFrames(a_, *event, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], tagged);
    EXPECT_EQ(frames[1], plain);
}

// Whether an untagged IPv4 TCP frame's checksum holds (RFC 1071 over pseudo-header and segment).
bool TcpChecksumHolds(const uint8_t* f, size_t length) {
    if (length < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return false;
    const size_t tcp = 14 + size_t{f[14] & 0x0Fu} * 4;
    const size_t tcpLength = (size_t{f[16]} << 8 | f[17]) - (tcp - 14);
    if (tcp + tcpLength > length) return false;
    uint64_t sum = 6 + tcpLength;
    for (size_t i = 26; i < 34; i += 2) sum += size_t{f[i]} << 8 | f[i + 1];
    for (size_t i = 0; i < tcpLength; ++i) sum += i % 2 == 0 ? size_t{f[tcp + i]} << 8 : f[tcp + i];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

// A TCPv4 frame of `segments` x `size` payload bytes with sequence number `seq`, its checksum left
// partial (the pseudo-header sum), as a sender with TSO hands it to its device.
Bytes MakeTsoFrame(const Mac& src, uint32_t seq, uint16_t size, int segments) {
    Bytes f(14 + 20 + 20 + size_t{size} * segments, 0);
    memcpy(f.data(), kFarMac.data(), 6);
    memcpy(f.data() + 6, src.data(), 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    const uint8_t header[20] = {0x45, 0, 0,  0, 0, 1, 0x40, 0, 64, 6,
                                0,    0, 10, 0, 0, 1, 10,   0, 0,  2};
    memcpy(ip, header, sizeof header);
    ip[2] = static_cast<uint8_t>((f.size() - 14) >> 8), ip[3] = static_cast<uint8_t>(f.size() - 14);
    uint8_t* tcp = ip + 20;
    uint32_t wire = htonl(seq);
    memcpy(tcp + 4, &wire, 4);
    tcp[12] = 0x50, tcp[13] = 0x10, tcp[14] = 0x10;
    for (size_t i = 54; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i);
    uint32_t sum = 6 + static_cast<uint32_t>(f.size() - 34) + 0x0A00 + 0x0001 + 0x0A00 + 0x0002;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    tcp[16] = static_cast<uint8_t>(sum >> 8), tcp[17] = static_cast<uint8_t>(sum);
    return f;
}

// A frame of a GSO burst whose cut does not fit the caller's buffers goes on at the next read:
// segments keep their order, across reads and with the frames around them, whether the burst
// fits a ring slot or waits whole in the socket's queue. Each segment comes tagged with its TCP
// checksum pending, which CompleteSegmentChecksum makes the wire frame's.
TEST_F(DriverTraffic, GsoFramesAreCutInOrderAcrossSmallReads) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_NO_FATAL_FAILURE(StartBridging(a_, *event));
    // The sender writes each burst with its vnet header, as a sender with segmentation offload
    // hands it over: the veth passes it on uncut. No offload of either end is turned off.
    int sender = -1;
    ASSERT_TRUE(RunIn(topology_->L(), [&] {
        sender = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        int one = 1;
        if (sender >= 0 && setsockopt(sender, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
            close(sender);
            sender = -1;
        }
    }));
    ASSERT_GE(sender, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = topology_->IndexOf(topology_->L(), Topology::kLeft);
    auto sendGso = [&](const Bytes& frame, uint16_t size) {
        host::driver::OffloadState state{host::driver::kOffloadNeedsChecksum,
                                         host::driver::kGsoTcpV4, size, 34, 16};
        Bytes out(host::driver::kVnetHeaderLength);
        host::driver::WriteVnetHeader(state, out.data());
        out.insert(out.end(), frame.begin(), frame.end());
        return sendto(sender, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(out.size());
    };
    EXPECT_TRUE(sendGso(MakeTsoFrame(leftMac_, 1000, 1000, 10), 1000));  // longer than a slot
    EXPECT_TRUE(sendGso(MakeTsoFrame(leftMac_, 50000, 500, 3), 500));    // fits a slot
    ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, 77, 100)));
    close(sender);

    ASSERT_EQ(event->Wait(2000), host::kWaitObject0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<Bytes> frames;
    std::vector<uint32_t> pending;
    Batch batch(a_, 3);
    for (int reads = 0; reads < 20 && api_->ReadFrameBatch(batch.request()); ++reads)
        for (uint32_t i = 0; i < batch.request()->PacketsDone; ++i) {
            FrameBuffer& buffer = batch.buffers[i];
            pending.push_back(PendingChecksumStart(buffer));
            CompleteSegmentChecksum(&buffer);
            frames.emplace_back(buffer.Frame, buffer.Frame + buffer.Length);
        }
    ASSERT_EQ(frames.size(), 14u);
    std::vector<uint32_t> segmentsPending(13, 34u);  // the TCP header of each segment
    segmentsPending.push_back(0);                    // the plain frame after them
    EXPECT_EQ(pending, segmentsPending);
    for (size_t i = 0; i < 13; ++i) {
        uint32_t seq;
        memcpy(&seq, frames[i].data() + 38, 4);
        bool first = i < 10;
        EXPECT_EQ(ntohl(seq), first ? 1000 + 1000 * i : 50000 + 500 * (i - 10)) << i;
        EXPECT_EQ(frames[i].size(), 54u + (first ? 1000 : 500)) << i;
        EXPECT_TRUE(TcpChecksumHolds(frames[i].data(), frames[i].size())) << i;
    }
    uint32_t sequence = 0;
    EXPECT_TRUE(pellix::netns::ReadSequence(frames[13], &sequence));
    EXPECT_EQ(sequence, 77u);
}

TEST_F(DriverTraffic, SendDeliversToRightInOrderAndIsNotReadBack) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(b_, *event);
    Mac rightMac = topology_->MacOf(topology_->R(), Topology::kRight);
    constexpr uint32_t kFrames = 3000;
    for (uint32_t start = 0; start < kFrames; start += kBatch) {
        uint32_t n = std::min(kBatch, kFrames - start);
        Batch batch(b_, n);
        for (uint32_t i = 0; i < n; ++i) {
            Bytes frame = MakeSequencedFrame(rightMac, leftMac_, start + i, i % 2 ? 1514 : 60,
                                             i % 7 == 0 ? 0x0005 : -1);
            batch.buffers[i].Length = static_cast<uint32_t>(frame.size());
            memcpy(batch.buffers[i].Frame, frame.data(), frame.size());
        }
        ASSERT_TRUE(api_->SendFrameBatch(batch.request()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<Bytes> got = right_->ReceiveAll(500, kFrames + 1);
    ASSERT_EQ(got.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        uint32_t seq;
        ASSERT_TRUE(ReadSequence(got[i], &seq));
        ASSERT_EQ(seq, i);
        ASSERT_EQ(got[i].size(), i % 2 ? 1514u : 60u);
    }
    // The bridge's own frames (PACKET_OUTGOING) are never read back from the adapter it sent on.
    Batch batch(b_);
    EXPECT_FALSE(api_->ReadFrameBatch(batch.request()));
}

// px-b's MTU below one frame of the batch: the kernel refuses that frame, the others leave, and
// the request says which.
TEST_F(DriverTraffic, SendBatchTellsWhichFramesTheKernelRefused) {
    ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " link set px-b mtu 1000"), 0);
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(b_, *event);
    Mac rightMac = topology_->MacOf(topology_->R(), Topology::kRight);
    const size_t lengths[] = {60, 1200, 300, 1514, 60};
    Batch batch(b_, 5);
    for (uint32_t i = 0; i < 5; ++i) {
        Bytes frame = MakeSequencedFrame(rightMac, leftMac_, i, lengths[i]);
        batch.buffers[i].Length = static_cast<uint32_t>(frame.size());
        batch.buffers[i].DriverWord1 = 77;
        memcpy(batch.buffers[i].Frame, frame.data(), frame.size());
    }
    EXPECT_FALSE(api_->SendFrameBatch(batch.request()));
    EXPECT_EQ(uint32_t{batch.request()->PacketsDone}, 3u);
    const uint32_t marks[] = {0, kFrameSendRefused, 0, kFrameSendRefused, 0};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(uint32_t{batch.buffers[i].DriverWord1}, marks[i]);
    std::vector<Bytes> got = right_->ReceiveAll(300);
    std::vector<uint32_t> sequences;
    for (const Bytes& frame : got) {
        uint32_t seq;
        if (ReadSequence(frame, &seq)) sequences.push_back(seq);
    }
    EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 2, 4}));
}

// The segments of a TCP GSO frame from rightMac's peer, with a partial checksum, cut as the
// back-end cuts it on reception (1000 bytes of payload each, their TCP checksums pending).
std::vector<Bytes> CutTcpFrame(const Mac& to, const Mac& from, uint32_t segments) {
    using namespace host::driver;
    constexpr uint32_t kSize = 1000;
    const uint32_t payload = segments * kSize;
    Bytes f(54 + payload, 0);
    std::memcpy(f.data(), to.data(), 6);
    std::memcpy(f.data() + 6, from.data(), 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45, ip[6] = 0x40, ip[8] = 64, ip[9] = 6;
    ip[2] = static_cast<uint8_t>((40 + payload) >> 8), ip[3] = static_cast<uint8_t>(40 + payload);
    ip[4] = 0x12;
    const uint8_t addresses[8] = {10, 77, 0, 1, 10, 77, 0, 2};
    std::memcpy(ip + 12, addresses, 8);
    uint8_t* tcp = ip + 20;
    tcp[0] = 0x9C, tcp[3] = 80, tcp[4] = 1, tcp[12] = 0x50, tcp[13] = 0x18, tcp[14] = 0x10;
    for (uint32_t i = 0; i < payload; ++i) tcp[20 + i] = static_cast<uint8_t>(i * 11);
    // The pseudo-header sum a sender leaves: addresses, protocol, TCP length.
    uint32_t sum = 6 + 20 + payload;
    for (int i = 0; i < 8; i += 2) sum += uint32_t{addresses[i]} << 8 | addresses[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    tcp[16] = static_cast<uint8_t>(sum >> 8), tcp[17] = static_cast<uint8_t>(sum);
    // What a sender with checksum and segmentation offloads on leaves for its device.
    OffloadState state{kOffloadNeedsChecksum, kGsoTcpV4, kSize, 34, 16};
    SegmentPlan plan;
    EXPECT_TRUE(PlanSegments(f.data(), static_cast<uint32_t>(f.size()), state, 1514, &plan));
    EXPECT_TRUE(MayMergeCut(f.data(), plan));
    std::vector<Bytes> out(plan.count, Bytes(1514));
    for (uint32_t i = 0; i < plan.count; ++i)
        out[i].resize(MakeSegment(f.data(), plan, i, out[i].data(), true));
    return out;
}

// A segment of CutTcpFrame in a record: tagged as segment `index` of cut `group` of `source` with
// its checksum pending, or (group 0) untagged, its checksum completed as a caller does before it
// clears a tag.
void PutSegment(FrameBuffer* buffer, const Bytes& frame, uint32_t group, uint32_t source,
                uint32_t index) {
    buffer->Length = static_cast<uint32_t>(frame.size());
    memcpy(buffer->Frame, frame.data(), frame.size());
    SetSegmentTag(buffer, {group == 0 ? 1 : group, source, static_cast<uint16_t>(index),
                           host::driver::kGsoTcpV4, kSegmentChecksumPending, 34});
    if (group != 0) return;
    CompleteSegmentChecksum(buffer);
    ClearSegmentTag(buffer);
}

// A send hands a run of one cut's segments back to the kernel as one GSO frame, which the far
// end's packet socket sees whole (its virtio_net_hdr says the segment size); segments of runs
// that a cut would not make leave one by one, each with its pending checksum completed: a segment
// whose tag was cleared (a content change or a copy), one of another cut, a gap, a changed header.
TEST_F(DriverTraffic, SendMergesOnlyRunsOfOneCut) {
    using namespace host::driver;
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(b_, *event);
    Mac rightMac = topology_->MacOf(topology_->R(), Topology::kRight);
    int one = 1;
    ASSERT_EQ(setsockopt(right_->fd(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one), 0);
    std::vector<Bytes> cut = CutTcpFrame(rightMac, leftMac_, 3);
    ASSERT_EQ(cut.size(), 3u);
    struct Entry {
        uint32_t group;
        uint32_t segment;
        bool changed;
    };
    const Entry entries[] = {
        {1, 0, false}, {1, 1, false}, {1, 2, false},  // one GSO frame
        {2, 0, false}, {0, 1, false},                 // the second's tag cleared
        {3, 0, false}, {4, 1, false},                 // another cut
        {5, 0, false}, {5, 2, false},                 // a gap
        {6, 0, false}, {6, 1, true},                  // a header byte changed, tag kept
    };
    const uint32_t n = std::size(entries);
    Batch batch(b_, n);
    for (uint32_t i = 0; i < n; ++i) {
        Bytes frame = cut[entries[i].segment];
        if (entries[i].changed) frame[22] = 1;  // the TTL
        PutSegment(&batch.buffers[i], frame, entries[i].group, a_, entries[i].segment);
    }
    ASSERT_TRUE(api_->SendFrameBatch(batch.request()));
    EXPECT_EQ(uint32_t{batch.request()->PacketsDone}, n);
    std::vector<uint32_t> segmentsPerFrame;
    for (const Bytes& got : right_->ReceiveAll(300)) {
        if (got.size() < kVnetHeaderLength + 54 || got[kVnetHeaderLength + 23] != 6) continue;
        OffloadState state = ReadVnetHeader(got.data());
        uint32_t payload = static_cast<uint32_t>(got.size() - kVnetHeaderLength - 54);
        segmentsPerFrame.push_back(state.gsoType == kGsoNone ? 1 : payload / state.gsoSize);
        if (state.gsoType != kGsoNone) {
            EXPECT_EQ(state.gsoType, kGsoTcpV4);
            EXPECT_EQ(state.gsoSize, 1000u);
        } else {
            EXPECT_TRUE(
                TcpChecksumHolds(got.data() + kVnetHeaderLength, got.size() - kVnetHeaderLength))
                << "frame " << segmentsPerFrame.size() - 1;
        }
    }
    EXPECT_EQ(segmentsPerFrame, (std::vector<uint32_t>{3, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// What the kernel would answer a merged frame on an interface that cannot take one: the batch
// seam refuses every message with a GSO type (EINVAL), counting each it refused, and sends
// the others, as sendmmsg does: those before the refused one are sent and counted.
std::atomic<int> mergedOffered{0};
int RefuseMergedFrames(int socket, mmsghdr* messages, unsigned int count, int flags) {
    for (unsigned int i = 0; i < count; ++i) {
        const auto* vnet = static_cast<const uint8_t*>(messages[i].msg_hdr.msg_iov[0].iov_base);
        if (host::driver::ReadVnetHeader(vnet).gsoType == host::driver::kGsoNone) continue;
        if (i > 0) return sendmmsg(socket, messages, i, flags);
        mergedOffered.fetch_add(1);
        errno = EINVAL;
        return -1;
    }
    return sendmmsg(socket, messages, count, flags);
}

// A run of one cut's segments leaves as one GSO frame, counted as its segments (mergedSent).
// When the kernel refuses the merged frame for good, each of its segments is sent on its own
// (none lost, none marked), the frames after it too, and the adapter merges no more: the next
// run is offered to the kernel as plain frames.
TEST_F(DriverTraffic, AMergedFrameTheKernelRefusesLeavesAsItsSegmentsAndMergingStops) {
    using namespace host::driver;
    std::shared_ptr<PacketBackend> backend;
    RunIn(topology_->B(), [&] { backend = PacketBackend::Open(); });
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(backend->SetFlags(b_, kAdapterFlagsTunnel));
    Mac rightMac = topology_->MacOf(topology_->R(), Topology::kRight);
    int one = 1;
    ASSERT_EQ(setsockopt(right_->fd(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one), 0);
    const std::vector<Bytes> cut = CutTcpFrame(rightMac, leftMac_, 3);
    ASSERT_EQ(cut.size(), 3u);
    // A plain frame, the cut's three segments (of cut `group`), a plain frame.
    auto send = [&](uint32_t group, uint32_t* done) {
        std::vector<FrameBuffer> storage(5);
        std::vector<FrameBuffer*> buffers;
        for (uint32_t i = 0; i < 5; ++i) {
            const Bytes frame =
                i == 0 || i == 4 ? MakeSequencedFrame(rightMac, leftMac_, i, 100) : cut[i - 1];
            FrameBuffer& buffer = storage[i];
            PutSegment(&buffer, frame, i == 0 || i == 4 ? 0 : group, a_, i - 1);
            buffer.DriverWord1 = 77;
            buffers.push_back(&buffer);
        }
        const bool ok = backend->Send(b_, buffers.data(), 5, done);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(uint32_t{storage[i].DriverWord1}, 0u) << "frame " << i;
        return ok;
    };
    // The segments each TCP frame the far end saw carries (its plain frames are not TCP); a
    // segment sent on its own carries its completed checksum.
    auto received = [&] {
        std::vector<uint32_t> segmentsPerFrame;
        for (const Bytes& got : right_->ReceiveAll(300)) {
            if (got.size() < kVnetHeaderLength + 54 || got[kVnetHeaderLength + 23] != 6) continue;
            const OffloadState state = ReadVnetHeader(got.data());
            const auto payload = static_cast<uint32_t>(got.size() - kVnetHeaderLength - 54);
            segmentsPerFrame.push_back(state.gsoType == kGsoNone ? 1 : payload / state.gsoSize);
            if (state.gsoType == kGsoNone) {
                EXPECT_TRUE(TcpChecksumHolds(got.data() + kVnetHeaderLength,
                                             got.size() - kVnetHeaderLength));
            }
        }
        return segmentsPerFrame;
    };
    PacketBackend::Counters counters;
    uint32_t done = 0;
    ASSERT_TRUE(send(1, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(received(), (std::vector<uint32_t>{3}));
    ASSERT_TRUE(backend->GetCounters(b_, &counters));
    EXPECT_EQ(counters.mergedSent, 3u);

    mergedOffered = 0;
    PacketBackend::SetTestSeams(nullptr, RefuseMergedFrames);
    const bool refusedOk = send(2, &done);
    const uint32_t refusedDone = done;
    const int offeredAtRefusal = mergedOffered.load();
    const bool latchedOk = send(3, &done);
    const uint32_t latchedDone = done;
    PacketBackend::SetTestSeams(nullptr, nullptr);
    EXPECT_EQ(offeredAtRefusal, 1);
    EXPECT_TRUE(refusedOk);
    EXPECT_EQ(refusedDone, 5u);
    EXPECT_TRUE(latchedOk);
    EXPECT_EQ(latchedDone, 5u);
    EXPECT_EQ(mergedOffered.load(), 1) << "merged again after the kernel refused for good";
    EXPECT_EQ(received(), (std::vector<uint32_t>{1, 1, 1, 1, 1, 1}));
    ASSERT_TRUE(backend->GetCounters(b_, &counters));
    EXPECT_EQ(counters.mergedSent, 3u);
    EXPECT_EQ(counters.sendFailed, 0u);
    ASSERT_TRUE(backend->SetFlags(b_, 0));
    RunIn(topology_->B(), [&] { backend.reset(); });
}

TEST_F(DriverTraffic, NothingIsQueuedWithFlagsZero) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_TRUE(api_->SetAdapterFrameEvent(a_, event->Handle()));
    for (uint32_t seq = 0; seq < 10; ++seq)
        ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, seq, 100)));
    EXPECT_EQ(event->Wait(300), host::kWaitTimeout);
    Batch batch(a_, 16);
    EXPECT_FALSE(api_->ReadFrameBatch(batch.request()));
    EXPECT_EQ(uint32_t{batch.request()->PacketsDone}, 0u);

    // Tunnel mode starts with an empty queue and then takes what comes.
    AdapterFlagsRecord flags{a_, kAdapterFlagsTunnel};
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, 42, 100)));
    std::vector<Bytes> frames = ReadFrames(a_, *event, 2, 300);
    ASSERT_EQ(frames.size(), 1u);
    uint32_t seq;
    ASSERT_TRUE(ReadSequence(frames[0], &seq));
    EXPECT_EQ(seq, 42u);
}

TEST_F(DriverTraffic, AdapterQueries) {
    uint32_t filter = 0;
    ASSERT_TRUE(api_->GetHardwareFilter(a_, &filter));
    EXPECT_EQ(filter, 0x0Bu);
    struct {
        AdapterOidRecord header;
        uint8_t rest[3];
    } medium{{a_, OID_GEN_PHYSICAL_MEDIUM, 4, {0}}, {}};
    ASSERT_TRUE(api_->AdapterOidRequest(&medium.header, FALSE));
    EXPECT_NE(medium.header.Data[0], NdisPhysicalMediumNative802_11);  // veth is not wireless
    constexpr uint32_t kMissing = 0x7FFF0000;
    filter = 0x1234;
    EXPECT_FALSE(api_->GetHardwareFilter(kMissing, &filter));
    EXPECT_EQ(filter, 0x1234u);
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    EXPECT_FALSE(api_->SetAdapterFrameEvent(kMissing, event->Handle()));
    EXPECT_FALSE(api_->SetAdapterFrameEvent(a_, 0xFFFFFFF0u));  // no such event
    AdapterFlagsRecord flags{kMissing, kAdapterFlagsTunnel};
    EXPECT_FALSE(api_->SetAdapterFlags(&flags));
}

TEST_F(DriverTraffic, FurtherQueriesOfTheInterface) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    AdapterFlagsRecord flags{a_, 0};
    ASSERT_TRUE(api_->GetAdapterFlags(&flags));
    EXPECT_EQ(flags.Flags, kAdapterFlagsTunnel);
    uint32_t before = 0, after = 0;
    ASSERT_TRUE(api_->ReadAdapterValue(a_, &before));
    for (uint32_t seq = 0; seq < 50; ++seq) {
        ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, seq, 100)));
    }
    ASSERT_EQ(ReadFrames(a_, *event, 50).size(), 50u);
    ASSERT_TRUE(api_->ReadAdapterValue(a_, &after));
    EXPECT_EQ(after - before, 50u);  // the socket's statistics, kept as a running total
    char driver[64] = {};
    bool described = false;
    RunIn(topology_->B(), [&] {
        described =
            CNdisApi::GetAdapterDriverDescription(Topology::kBridgeA, driver, sizeof driver) != 0;
    });
    EXPECT_TRUE(described);
    EXPECT_STREQ(driver, "veth");
}

TEST_F(DriverTraffic, LinkSpeedOfVeth) {
    uint64_t speed = 0;
    bool ok = false;
    RunIn(topology_->B(), [&] { ok = host::driver::GetLinkSpeed("\\DEVICE\\px-a", &speed); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(speed, 10000000000ULL);
    RunIn(topology_->B(), [&] { ok = host::driver::GetLinkSpeed("\\DEVICE\\px-none", &speed); });
    EXPECT_FALSE(ok);
}

// What the host would show of an interface: promiscuity, tc set-up, receive offloads.
struct HostView {
    int promiscuity = -1;  // the kernel's count; packet-socket memberships are not in IFF_PROMISC
    std::string qdiscs;
    std::string filters;
    int tcxPrograms = -1;  // on both tcx hooks; -1 on a kernel without tcx
    bool gro = false;
    bool operator==(const HostView&) const = default;
};

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

HostView ViewOf(const std::string& ns, const char* ifname) {
    HostView view;
    RunIn(ns, [&] {
        int fd = host::driver::OpenControlSocket();
        host::driver::FeatureRequested(fd, ifname, "rx-gro", &view.gro);
        close(fd);
        int ifindex = static_cast<int>(if_nametoindex(ifname));
        int ingress = host::driver::CountTcxPrograms(ifindex, true);
        int egress = host::driver::CountTcxPrograms(ifindex, false);
        if (ingress >= 0 && egress >= 0) view.tcxPrograms = ingress + egress;
    });
    std::string dev = std::string(" dev ") + ifname;
    std::string link = CommandOutput("ip -d -n " + ns + " link show" + dev);
    size_t at = link.find("promiscuity ");
    if (at != std::string::npos) view.promiscuity = atoi(link.c_str() + at + 12);
    view.qdiscs = CommandOutput("tc -n " + ns + " qdisc show" + dev);
    view.filters = CommandOutput("tc -n " + ns + " filter show" + dev + " ingress; tc -n " + ns +
                                 " filter show" + dev + " egress");
    return view;
}

TEST_F(DriverTraffic, FlagsZeroRestoresTheInterface) {
    // veth starts with GRO off; turn it on so that the restore is seen.
    ASSERT_EQ(RunCommand("ip netns exec " + topology_->B() + " ethtool -K px-a gro on"), 0);
    HostView before = ViewOf(topology_->B(), "px-a");
    ASSERT_TRUE(before.gro);
    ASSERT_EQ(before.promiscuity, 0);

    uint32_t saved = 0;
    ASSERT_TRUE(api_->GetHardwareFilter(a_, &saved));
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    HostView during = ViewOf(topology_->B(), "px-a");
    EXPECT_EQ(during.promiscuity, 1);
    EXPECT_FALSE(during.gro);
    // What was turned off is on record while it is off.
    EXPECT_THAT(OffloadRecord(), ::testing::HasSubstr(":px-a' 'rx-gro '"));
    if (before.tcxPrograms >= 0) {
        // Tcx links, one per hook; no clsact left for a crash to strand.
        EXPECT_EQ(during.tcxPrograms, 2);
        EXPECT_THAT(during.qdiscs, ::testing::Not(::testing::HasSubstr("clsact")));
    } else {
        EXPECT_THAT(during.qdiscs, ::testing::HasSubstr("clsact"));
        EXPECT_THAT(during.filters, ::testing::HasSubstr("bpf"));
    }

    // The release order of the bridge.
    ASSERT_TRUE(api_->SetHardwareFilter(a_, saved));
    AdapterFlagsRecord flags{a_, 0};
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    ASSERT_TRUE(api_->FlushAdapterQueue(a_));
    EXPECT_EQ(ViewOf(topology_->B(), "px-a"), before);
    EXPECT_EQ(OffloadRecord(), "");

    // Released without restoring the filter (its query had failed): not promiscuous either.
    StartBridging(a_, *event);
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    EXPECT_EQ(ViewOf(topology_->B(), "px-a"), before);
}

TEST_F(DriverTraffic, LeftoverFiltersAreRemovedAtNextStart) {
    HostView before = ViewOf(topology_->B(), "px-a");
    // What a crashed run leaves: clsact and its drop filters.
    int ifindex = static_cast<int>(a_);
    RunIn(topology_->B(), [&] {
        host::driver::NetlinkSocket netlink;
        ASSERT_TRUE(netlink.Open());
        ASSERT_EQ(netlink.AddClsact(ifindex), 0);
        for (bool ingress : {true, false})
            ASSERT_EQ(netlink.AddDropFilter(ifindex, ingress,
                                            host::driver::PacketBackend::kFilterPriority,
                                            host::driver::PacketBackend::kFilterHandle),
                      0);
    });
    ASSERT_NE(ViewOf(topology_->B(), "px-a"), before);
    RunIn(topology_->B(), [&] { CNdisApi again("PELLDRV"); });
    EXPECT_EQ(ViewOf(topology_->B(), "px-a"), before);
}

// An ARP request for this address, from L.
Bytes ArpRequest(const Mac& sender, uint32_t senderIp, uint32_t targetIp) {
    Bytes frame(60, 0);
    memset(frame.data(), 0xFF, 6);
    memcpy(frame.data() + 6, sender.data(), 6);
    frame[12] = 0x08, frame[13] = 0x06;
    const uint8_t header[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    memcpy(frame.data() + 14, header, 8);
    memcpy(frame.data() + 22, sender.data(), 6);
    uint32_t s = htonl(senderIp), t = htonl(targetIp);
    memcpy(frame.data() + 28, &s, 4);
    memcpy(frame.data() + 38, &t, 4);
    return frame;
}

class DriverTunnel : public DriverTraffic {
  protected:
    void SetUp() override {
        Build({.mtu = 1500, .ipv4 = true});
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " addr add 10.77.0.3/24 dev px-a"), 0);
        bMac_ = topology_->MacOf(topology_->B(), "px-a");
    }

    // Frames L sees from B's host within quietMs.
    size_t FramesFromB(int quietMs) {
        size_t count = 0;
        for (const Bytes& frame : left_->ReceiveAll(quietMs))
            if (memcmp(frame.data() + 6, bMac_.data(), 6) == 0) ++count;
        return count;
    }

    // B's host stack sends a datagram to L through px-a (an ARP request first).
    void HostOfBSends() {
        RunIn(topology_->B(), [] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            to.sin_addr.s_addr = htonl(0x0A4D0001);
            sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            close(fd);
        });
    }

    Mac bMac_{};
};

TEST_F(DriverTunnel, HostOfBIsSilentWhileTunnelled) {
    // Flags 0: B's host answers ARP and sends on the link (the test can see both).
    ASSERT_TRUE(left_->Send(ArpRequest(leftMac_, 0x0A4D0001, 0x0A4D0003)));
    EXPECT_GE(FramesFromB(300), 1u);
    RunCommand("ip -n " + topology_->B() + " neigh flush dev px-a");
    HostOfBSends();
    EXPECT_GE(FramesFromB(300), 1u);

    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    StartBridging(a_, *event);
    RunCommand("ip -n " + topology_->B() + " neigh flush dev px-a");
    ASSERT_TRUE(left_->Send(ArpRequest(leftMac_, 0x0A4D0001, 0x0A4D0003)));
    HostOfBSends();
    EXPECT_EQ(FramesFromB(500), 0u);
    // The request reached the bridge instead.
    std::vector<Bytes> frames = ReadFrames(a_, *event, 1);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0][12], 0x08);
    EXPECT_EQ(frames[0][13], 0x06);

    // Released: B's host speaks again.
    AdapterFlagsRecord flags{a_, 0};
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    ASSERT_TRUE(left_->Send(ArpRequest(leftMac_, 0x0A4D0001, 0x0A4D0003)));
    EXPECT_GE(FramesFromB(300), 1u);
}

// A bridge killed with SIGKILL while it holds px-a in tunnel mode: the host of B gets its
// interface back at once, with no restart of anything; the receive offloads it turned off come
// back at the next start.
TEST_F(DriverTunnel, KilledHolderGivesTheInterfaceBack) {
    ASSERT_EQ(RunCommand("ip netns exec " + topology_->B() + " ethtool -K px-a gro on"), 0);
    HostView before = ViewOf(topology_->B(), "px-a");
    if (before.tcxPrograms < 0) GTEST_SKIP() << "kernel without tcx";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child only enters the namespace, takes the adapter and waits to be killed.
        close(ready[0]);
        char ok = 0;
        if (pellix::netns::EnterNamespace(topology_->B())) {
            auto backend = host::driver::PacketBackend::Open();
            uint32_t promiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;
            if (backend != nullptr &&
                backend->SetOid(a_, OID_GEN_CURRENT_PACKET_FILTER,
                                reinterpret_cast<const uint8_t*>(&promiscuous), 4) &&
                backend->SetFlags(a_, kAdapterFlagsTunnel))
                ok = 1;
            if (write(ready[1], &ok, 1) == 1 && ok) pause();
        }
        _exit(1);
    }
    close(ready[1]);
    char ok = 0;
    pollfd wait{ready[0], POLLIN, 0};
    bool answered = poll(&wait, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (!answered || !ok) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        FAIL() << "the child could not take px-a";
    }
    HostView during = ViewOf(topology_->B(), "px-a");
    EXPECT_EQ(during.tcxPrograms, 2);
    EXPECT_EQ(during.promiscuity, 1);
    EXPECT_FALSE(during.gro);
    RunCommand("ip -n " + topology_->B() + " neigh flush dev px-a");
    ASSERT_TRUE(left_->Send(ArpRequest(leftMac_, 0x0A4D0001, 0x0A4D0003)));
    EXPECT_EQ(FramesFromB(300), 0u);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    HostView after = ViewOf(topology_->B(), "px-a");
    EXPECT_EQ(after.tcxPrograms, 0);
    EXPECT_EQ(after.promiscuity, 0);
    EXPECT_THAT(after.qdiscs, ::testing::Not(::testing::HasSubstr("clsact")));
    ASSERT_TRUE(left_->Send(ArpRequest(leftMac_, 0x0A4D0001, 0x0A4D0003)));
    EXPECT_GE(FramesFromB(500), 1u);

    // GRO stays off until the next start, which gives it back and drops the record.
    EXPECT_FALSE(after.gro);
    EXPECT_THAT(OffloadRecord(), ::testing::HasSubstr(":px-a' 'rx-gro '"));
    RunIn(topology_->B(), [] { EXPECT_NE(host::driver::PacketBackend::Open(), nullptr); });
    EXPECT_EQ(ViewOf(topology_->B(), "px-a"), before);
    EXPECT_EQ(OffloadRecord(), "");
}

class DriverJumbo : public DriverTraffic {
  protected:
    void SetUp() override { Build({.mtu = 2000, .ipv4 = false}); }
};

// 1514 bytes plus four per VLAN tag: full-size tagged frames (1518 with one tag, 1522 with two)
// are delivered whole; a byte more is dropped and counted, never cut.
TEST_F(DriverJumbo, OversizeFramesAreDroppedAndCountedTaggedFullSizeOnesKept) {
    std::shared_ptr<host::driver::PacketBackend> backend;
    RunIn(topology_->B(), [&] { backend = host::driver::PacketBackend::Open(); });
    ASSERT_NE(backend, nullptr);
    host::driver::Device device(backend);
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_TRUE(backend->SetFrameEvent(a_, event->Handle()));
    ASSERT_TRUE(backend->SetFlags(a_, kAdapterFlagsTunnel));

    Bytes doubleTagged = MakeSequencedFrame(kFarMac, leftMac_, 6, 1518, 0x0064);
    const uint8_t outer[4] = {0x88, 0xA8, 0x00, 0xC8};
    doubleTagged.insert(doubleTagged.begin() + 12, outer, outer + 4);
    const std::vector<Bytes> sent = {
        MakeSequencedFrame(kFarMac, leftMac_, 1, 1515),          // dropped
        MakeSequencedFrame(kFarMac, leftMac_, 2, 1518, 0x0064),  // 1514 + tag
        MakeSequencedFrame(kFarMac, leftMac_, 3, 1514, 0x0064),
        MakeSequencedFrame(kFarMac, leftMac_, 4, 1514),
        MakeSequencedFrame(kFarMac, leftMac_, 5, 1519, 0x0064),  // dropped
        doubleTagged,                                            // 1514 + two tags
    };
    for (const Bytes& frame : sent) ASSERT_TRUE(left_->Send(frame));
    ASSERT_EQ(event->Wait(2000), host::kWaitObject0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Batch batch(a_, 8);
    uint32_t returned = 0;
    ASSERT_TRUE(device.Control(IOCTL_READ_FRAME_BATCH, batch.bytes.data(),
                               static_cast<uint32_t>(batch.bytes.size()), batch.bytes.data(),
                               static_cast<uint32_t>(batch.bytes.size()), &returned));
    ASSERT_EQ(uint32_t{batch.request()->PacketsDone}, 4u);
    const size_t kept[] = {1, 2, 3, 5};
    for (uint32_t i = 0; i < 4; ++i) {
        Bytes frame(batch.buffers[i].Frame, batch.buffers[i].Frame + batch.buffers[i].Length);
        EXPECT_EQ(frame, sent[kept[i]]) << "frame " << i;
    }
    host::driver::PacketBackend::Counters counters;
    ASSERT_TRUE(backend->GetCounters(a_, &counters));
    EXPECT_EQ(counters.oversizeDropped, 2u);
    // The driver's drop request counts them with the kernel's drops.
    uint64_t dropped = 0;
    ASSERT_TRUE(device.Control(IOCTL_READ_ADAPTER_DROPS, &a_, sizeof a_, &dropped, sizeof dropped,
                               &returned));
    EXPECT_EQ(returned, sizeof dropped);
    EXPECT_EQ(dropped, 2u);
    ASSERT_TRUE(backend->SetFlags(a_, 0));
}

std::mutex linesLock;
std::vector<std::string> lines;
void KeepLine(bool operatorLine, const char* text) {
    std::lock_guard<std::mutex> lock(linesLock);
    if (operatorLine) lines.push_back(text);
}
size_t LinesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(linesLock);
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
}

class DriverMtu9000 : public DriverTraffic {
  protected:
    void SetUp() override { Build({.mtu = 9000, .ipv4 = false}); }
    void TearDown() override {
        host::driver::PacketBackend::SetNoticeSink(nullptr);
        host::driver::PacketBackend::SetTestSeams(nullptr, nullptr);
        DriverTraffic::TearDown();
    }
};

// An interface whose MTU allows frames longer than the server carries is said at activation;
// the frames too long are dropped, counted where losses are read and said; the others cross. In
// the ring and the socket way.
TEST_F(DriverMtu9000, FramesTooLongAreSaidAndCounted) {
    using host::driver::PacketBackend;
    PacketBackend::SetNoticeSink(KeepLine);
    for (auto transfer : {PacketBackend::Transfer::kRing, PacketBackend::Transfer::kSocket}) {
        SCOPED_TRACE(transfer == PacketBackend::Transfer::kRing ? "ring" : "socket");
        {
            std::lock_guard<std::mutex> lock(linesLock);
            lines.clear();
        }
        std::shared_ptr<PacketBackend> backend;
        RunIn(topology_->B(), [&] { backend = PacketBackend::Open(transfer); });
        ASSERT_NE(backend, nullptr);
        ASSERT_TRUE(backend->SetFlags(a_, kAdapterFlagsTunnel));
        EXPECT_EQ(LinesWith("Interface px-a has MTU 9000"), 1u);

        const std::vector<Bytes> sent = {
            MakeSequencedFrame(kFarMac, leftMac_, 1, 3000),
            MakeSequencedFrame(kFarMac, leftMac_, 2, 100),
            MakeSequencedFrame(kFarMac, leftMac_, 3, 9014),
            MakeSequencedFrame(kFarMac, leftMac_, 4, 1514),
            MakeSequencedFrame(kFarMac, leftMac_, 5, 1515),
        };
        for (const Bytes& frame : sent) ASSERT_TRUE(left_->Send(frame));
        std::vector<FrameBuffer> storage(8);
        std::vector<FrameBuffer*> buffers;
        for (FrameBuffer& b : storage) buffers.push_back(&b);
        std::vector<Bytes> read;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (read.size() < 2 && std::chrono::steady_clock::now() < until) {
            uint32_t done = 0;
            if (!backend->Read(a_, buffers.data(), 8, &done))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (uint32_t i = 0; i < done; ++i)
                read.emplace_back(storage[i].Frame, storage[i].Frame + storage[i].Length);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint32_t done = 0;
        EXPECT_FALSE(backend->Read(a_, buffers.data(), 8, &done));
        ASSERT_EQ(read.size(), 2u);
        EXPECT_EQ(read[0], sent[1]);
        EXPECT_EQ(read[1], sent[3]);
        PacketBackend::Counters counters;
        ASSERT_TRUE(backend->GetCounters(a_, &counters));
        EXPECT_EQ(counters.longDropped, 3u);
        EXPECT_EQ(counters.oversizeDropped, 3u);
        uint64_t lost = 0;
        ASSERT_TRUE(backend->ReadDropCount(a_, &lost));
        EXPECT_EQ(lost, 3u);
        // The first drop is said at once, the next ones in a later line.
        EXPECT_EQ(LinesWith("px-a: 1 frames longer than 1514 bytes"), 1u);
        ASSERT_TRUE(backend->SetFlags(a_, 0));
        RunIn(topology_->B(), [&] { backend.reset(); });
    }
}

// The clock of the line on frames too long, moved by the test.
std::atomic<uint64_t> lineClockNs{0};
uint64_t LineClock() {
    return lineClockNs.load();
}

// The line on frames too long comes at the first drop, then again at the first drop once its
// interval has passed, each time with the frames dropped since the line before.
TEST_F(DriverMtu9000, TheLineOnFramesTooLongComesBackAfterItsIntervalWithTheCountSinceTheLast) {
    using host::driver::PacketBackend;
    PacketBackend::SetNoticeSink(KeepLine);
    {
        std::lock_guard<std::mutex> lock(linesLock);
        lines.clear();
    }
    lineClockNs = 1'000'000'000;
    PacketBackend::SetTestSeams(LineClock, nullptr);
    std::shared_ptr<PacketBackend> backend;
    RunIn(topology_->B(), [&] { backend = PacketBackend::Open(); });
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(backend->SetFlags(a_, kAdapterFlagsTunnel));
    uint32_t seq = 0;
    // Sends n frames too long and reads until the back-end has dropped them all.
    auto dropLong = [&](uint32_t n) {
        PacketBackend::Counters counters;
        ASSERT_TRUE(backend->GetCounters(a_, &counters));
        const uint64_t expected = counters.longDropped + n;
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_TRUE(left_->Send(MakeSequencedFrame(kFarMac, leftMac_, ++seq, 3000)));
        std::vector<FrameBuffer> storage(8);
        std::vector<FrameBuffer*> buffers;
        for (FrameBuffer& b : storage) buffers.push_back(&b);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (counters.longDropped < expected && std::chrono::steady_clock::now() < until) {
            uint32_t done = 0;
            if (!backend->Read(a_, buffers.data(), 8, &done))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(backend->GetCounters(a_, &counters));
        }
        ASSERT_EQ(counters.longDropped, expected);
    };
    const auto interval = PacketBackend::kLongLineIntervalNs;
    dropLong(1);
    EXPECT_EQ(LinesWith("frames longer than"), 1u);
    EXPECT_EQ(LinesWith("px-a: 1 frames longer than 1514 bytes"), 1u);
    dropLong(2);
    lineClockNs += interval - 1;
    dropLong(1);
    EXPECT_EQ(LinesWith("frames longer than"), 1u) << "said again within the interval";
    lineClockNs += 1;
    dropLong(1);
    EXPECT_EQ(LinesWith("frames longer than"), 2u) << "not said again after the interval";
    EXPECT_EQ(LinesWith("px-a: 4 frames longer than 1514 bytes"), 1u);
    lineClockNs += 3 * interval;
    dropLong(1);
    EXPECT_EQ(LinesWith("frames longer than"), 3u);
    EXPECT_EQ(LinesWith("px-a: 1 frames longer than 1514 bytes"), 2u);
    ASSERT_TRUE(backend->SetFlags(a_, 0));
    RunIn(topology_->B(), [&] { backend.reset(); });
}

}  // namespace

// The adapters of a back-end with four receive rings, whatever the machine's CPUs.
class DriverRings : public DriverTraffic {
  protected:
    void SetUp() override {
        setenv("PELLIX_RECEIVE_RINGS", "4", 1);
        DriverTraffic::SetUp();
    }
    void TearDown() override {
        DriverTraffic::TearDown();
        unsetenv("PELLIX_RECEIVE_RINGS");
    }

    // An IPv4/UDP frame of connection `connection` (its source port) carrying `sequence`.
    Bytes UdpFrame(uint32_t connection, uint32_t sequence) const {
        Bytes frame(64, 0);
        memcpy(frame.data(), kFarMac.data(), 6);
        memcpy(frame.data() + 6, leftMac_.data(), 6);
        const uint8_t ip[20] = {0x45, 0, 0,  50, 0, 0, 0x40, 0, 64, 17,
                                0,    0, 10, 9,  0, 1, 10,   9, 0,  2};
        frame[12] = 0x08;
        memcpy(frame.data() + 14, ip, sizeof ip);
        const uint16_t port = static_cast<uint16_t>(20000 + connection);
        const uint8_t udp[8] = {uint8_t(port >> 8), uint8_t(port), 0x13, 0x89, 0, 30, 0, 0};
        memcpy(frame.data() + 34, udp, sizeof udp);
        const uint32_t net = htonl(sequence);
        memcpy(frame.data() + 42, &net, sizeof net);
        return frame;
    }
    static uint32_t SequenceOf(const Bytes& frame) {
        uint32_t net = 0;
        if (frame.size() >= 46) memcpy(&net, frame.data() + 42, sizeof net);
        return ntohl(net);
    }
};

// Frames of many connections spread over the rings by the kernel's flow hash: read after they
// all came in, they come back in the order they were received, whichever ring each took; the
// rings' statistics add up, and a flush empties every ring.
TEST_F(DriverRings, FramesOfManyConnectionsComeInTheOrderReceivedAndAFlushEmptiesEveryRing) {
    std::shared_ptr<host::driver::PacketBackend> backend;
    RunIn(topology_->B(), [&] { backend = host::driver::PacketBackend::Open(); });
    ASSERT_NE(backend, nullptr);
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_TRUE(backend->SetFrameEvent(a_, event->Handle()));
    ASSERT_TRUE(backend->SetFlags(a_, kAdapterFlagsTunnel));
    host::driver::PacketBackend::Counters counters;
    ASSERT_TRUE(backend->GetCounters(a_, &counters));
    EXPECT_EQ(counters.receiveRings, 4u);
    constexpr uint32_t kConnections = 16, kFrames = 1600;
    uint32_t before = 0, after = 0;
    ASSERT_TRUE(backend->ReadAdapterValue(a_, &before));
    auto sendAll = [&](uint32_t first) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            ASSERT_TRUE(left_->Send(UdpFrame((i * 7) % kConnections, first + i)));
            if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(event->Wait(2000), host::kWaitObject0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    sendAll(0);
    Batch batch(a_);
    std::vector<FrameBuffer*> buffers;
    for (FrameBuffer& buffer : batch.buffers) buffers.push_back(&buffer);
    std::vector<uint32_t> order;
    uint32_t done = 0;
    while (backend->Read(a_, buffers.data(), kBatch, &done)) {
        for (uint32_t i = 0; i < done; ++i) {
            order.push_back(SequenceOf(
                Bytes(batch.buffers[i].Frame, batch.buffers[i].Frame + batch.buffers[i].Length)));
        }
    }
    ASSERT_EQ(order.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(order[i], i) << "frame " << i;
    ASSERT_TRUE(backend->ReadAdapterValue(a_, &after));
    EXPECT_EQ(after - before, kFrames);

    sendAll(kFrames);
    ASSERT_TRUE(backend->Flush(a_));
    EXPECT_FALSE(backend->Read(a_, buffers.data(), kBatch, &done));
    ASSERT_TRUE(backend->GetCounters(a_, &counters));
    EXPECT_EQ(counters.flushed, kFrames);
    ASSERT_TRUE(backend->SetFlags(a_, 0));
    RunIn(topology_->B(), [&] { backend.reset(); });
}
