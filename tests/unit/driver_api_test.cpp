// CNdisApi over the loopback back-end: records, every control code, return conventions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/Event.h"
#include "host/driver/Device.h"
#include "host/driver/Loopback.h"
#include "platform/NdisApi.h"
#include "unit/support/DriverFrames.h"

using driver_test::Batch;
using driver_test::MakeFrame;
using host::driver::Device;
using host::driver::Frame;
using host::driver::Loopback;

namespace {

constexpr host::driver::MacAddress kMacA = {0x02, 0, 0, 0, 0, 0x0A};
constexpr host::driver::MacAddress kMacB = {0x02, 0, 0, 0, 0, 0x0B};

class DriverApi : public ::testing::Test {
  protected:
    void SetUp() override {
        loopback_ = Loopback::Install();
        a_ = loopback_->AddAdapter("eth-a", kMacA);
        b_ = loopback_->AddAdapter("eth-b", kMacB, 0, 0, 10000000000ULL);
        api_ = std::make_unique<CNdisApi>("PELLDRV");
        ASSERT_TRUE(api_->IsDeviceOpen());
    }
    void TearDown() override { Loopback::Uninstall(); }

    void Tunnel(uint32_t adapter, uint32_t flags = kAdapterFlagsTunnel) {
        AdapterFlagsRecord record{adapter, flags};
        ASSERT_TRUE(api_->SetAdapterFlags(&record));
    }

    std::shared_ptr<Loopback> loopback_;
    uint32_t a_ = 0, b_ = 0;
    std::unique_ptr<CNdisApi> api_;
};

TEST(DriverRecords, SizesAndOffsets) {
    EXPECT_EQ(sizeof(BoundAdapterList), 8708u);
    EXPECT_EQ(offsetof(BoundAdapterList, AdapterHandle), 8196u);
    EXPECT_EQ(sizeof(FrameBuffer), 1566u);
    EXPECT_EQ(offsetof(FrameBuffer, DeviceFlags), 8u);
    EXPECT_EQ(offsetof(FrameBuffer, Length), 12u);
    EXPECT_EQ(offsetof(FrameBuffer, Reserved), 28u);
    EXPECT_EQ(offsetof(FrameBatchRequest, PacketsDone), 8u);
    EXPECT_EQ(FrameBatchRequestSize(0), 12u);
    EXPECT_EQ(FrameBatchRequestSize(2048), 12u + 8u * 2048u);
    EXPECT_EQ(offsetof(AdapterEventRecord, Event), 4u);
    EXPECT_EQ(offsetof(AdapterOidRecord, Length), 8u);
    EXPECT_TRUE(std::is_trivially_copyable_v<FrameBuffer>);
    EXPECT_TRUE(std::is_trivially_copyable_v<BoundAdapterList>);
}

TEST(DriverClosed, EveryOperationFailsWithoutDevice) {
    Loopback::Uninstall();
    CNdisApi api("NOSUCHDRV");
    EXPECT_FALSE(api.IsDeviceOpen());
    BoundAdapterList list{};
    AdapterFlagsRecord flags{1, 0x48};
    uint32_t filter = 0xABCD;
    uint8_t oid[16] = {};
    Batch batch(1, 1);
    EXPECT_FALSE(api.GetBoundAdapterList(&list));
    EXPECT_FALSE(api.SetAdapterFrameEvent(1, 0));
    EXPECT_FALSE(api.SetAdapterFlags(&flags));
    EXPECT_FALSE(api.FlushAdapterQueue(1));
    EXPECT_FALSE(api.AdapterOidRequest(reinterpret_cast<AdapterOidRecord*>(oid), FALSE));
    EXPECT_FALSE(api.GetHardwareFilter(1, &filter));
    EXPECT_EQ(filter, 0xABCDu);
    EXPECT_FALSE(api.SetHardwareFilter(1, 0x20));
    EXPECT_FALSE(api.ReadFrameBatch(batch.request()));
    EXPECT_FALSE(api.SendFrameBatch(batch.request()));
}

// Without CAP_NET_RAW the packet back-end does not open: "the driver is not installed".
TEST(DriverClosed, NoRawSocketRightIsNotInstalled) {
    Loopback::Uninstall();
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
            CNdisApi api("PELLDRV");
            BoundAdapterList list{};
            _exit(!api.IsDeviceOpen() && !api.GetBoundAdapterList(&list) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DriverApi, AdapterList) {
    BoundAdapterList list;
    memset(&list, 0xEE, sizeof list);
    ASSERT_TRUE(api_->GetBoundAdapterList(&list));
    EXPECT_EQ(api_->GetBytesReturned(), sizeof list);
    ASSERT_EQ(uint32_t{list.AdapterCount}, 2u);
    EXPECT_STREQ(list.AdapterName[0], "\\DEVICE\\eth-a");
    EXPECT_STREQ(list.AdapterName[1], "\\DEVICE\\eth-b");
    EXPECT_EQ(uint32_t{list.AdapterHandle[0]}, a_);
    EXPECT_EQ(uint32_t{list.AdapterHandle[1]}, b_);
    EXPECT_NE(a_, 0u);
    EXPECT_EQ(uint32_t{list.AdapterMedium[0]}, 0u);
    EXPECT_EQ(0, memcmp(list.CurrentAddress[1], kMacB.data(), 6));
    // Entries past the count are zero, not stale caller bytes.
    EXPECT_EQ(uint32_t{list.AdapterHandle[2]}, 0u);

    loopback_->RemoveAdapter(a_);
    loopback_->RemoveAdapter(b_);
    ASSERT_TRUE(api_->GetBoundAdapterList(&list));
    EXPECT_EQ(uint32_t{list.AdapterCount}, 0u);
}

TEST_F(DriverApi, AtMost32AdaptersListed) {
    for (int i = 0; i < 40; ++i) loopback_->AddAdapter("x" + std::to_string(i), kMacA);
    BoundAdapterList list{};
    ASSERT_TRUE(api_->GetBoundAdapterList(&list));
    EXPECT_EQ(uint32_t{list.AdapterCount}, 32u);
}

TEST_F(DriverApi, ReadDeliversQueuedFramesInOrderThenFalse) {
    Batch batch(a_, 2);
    EXPECT_FALSE(api_->ReadFrameBatch(batch.request()));  // empty queue
    EXPECT_EQ(uint32_t{batch.request()->PacketsDone}, 0u);

    Tunnel(a_);
    std::vector<Frame> sent = {MakeFrame(60, 1), MakeFrame(1514, 2), MakeFrame(14, 3)};
    for (const auto& frame : sent) ASSERT_TRUE(loopback_->InjectFromWire(a_, frame));

    ASSERT_TRUE(api_->ReadFrameBatch(batch.request()));
    ASSERT_EQ(uint32_t{batch.request()->PacketsDone}, 2u);
    EXPECT_EQ(uint32_t{batch.buffers[0].DeviceFlags}, kFrameFromNetwork);
    EXPECT_EQ(batch.FrameAt(0), sent[0]);
    EXPECT_EQ(batch.FrameAt(1), sent[1]);
    ASSERT_TRUE(api_->ReadFrameBatch(batch.request()));
    ASSERT_EQ(uint32_t{batch.request()->PacketsDone}, 1u);
    EXPECT_EQ(batch.FrameAt(0), sent[2]);
    EXPECT_FALSE(api_->ReadFrameBatch(batch.request()));
    EXPECT_EQ(uint32_t{batch.request()->PacketsDone}, 0u);
    // Frames of one adapter never show on the other.
    Batch other(b_, 4);
    EXPECT_FALSE(api_->ReadFrameBatch(other.request()));
}

TEST_F(DriverApi, OversizeFrameIsDroppedAndCountedNeverTruncated) {
    Tunnel(a_);
    loopback_->InjectFromWire(a_, MakeFrame(1515, 1));
    loopback_->InjectFromWire(a_, MakeFrame(100, 2));
    Batch batch(a_, 4);
    ASSERT_TRUE(api_->ReadFrameBatch(batch.request()));
    ASSERT_EQ(uint32_t{batch.request()->PacketsDone}, 1u);
    EXPECT_EQ(uint32_t{batch.buffers[0].Length}, 100u);
    EXPECT_EQ(loopback_->Counters(a_).oversizeDropped, 1u);
}

TEST_F(DriverApi, PacketCountZeroIsPassedAsItIs) {
    Tunnel(a_);
    loopback_->InjectFromWire(a_, MakeFrame(60, 1));
    Batch empty(a_, 0);
    EXPECT_FALSE(api_->ReadFrameBatch(empty.request()));
    EXPECT_EQ(loopback_->QueuedFrames(a_), 1u);
    EXPECT_TRUE(api_->SendFrameBatch(empty.request()));
    EXPECT_TRUE(loopback_->TakeSentToWire(a_).empty());
}

TEST_F(DriverApi, FlagsGateWhatTheBridgeAndTheHostSee) {
    Frame wire = MakeFrame(60, 9), host = MakeFrame(70, 4);
    // Flags 0: the host stack owns the adapter, the bridge gets nothing.
    loopback_->InjectFromWire(a_, wire);
    loopback_->InjectFromHost(a_, host.data(), host.size());
    EXPECT_EQ(loopback_->QueuedFrames(a_), 0u);
    EXPECT_THAT(loopback_->TakeHostReceived(a_), ::testing::ElementsAre(wire));
    EXPECT_THAT(loopback_->TakeSentToWire(a_), ::testing::ElementsAre(host));

    // Tunnel mode: the bridge gets the wire, the host neither receives nor sends.
    Tunnel(a_);
    EXPECT_EQ(loopback_->Flags(a_), kAdapterFlagsTunnel);
    loopback_->InjectFromWire(a_, wire);
    loopback_->InjectFromHost(a_, host.data(), host.size());
    EXPECT_EQ(loopback_->QueuedFrames(a_), 1u);
    EXPECT_TRUE(loopback_->TakeHostReceived(a_).empty());
    EXPECT_TRUE(loopback_->TakeSentToWire(a_).empty());
    EXPECT_EQ(loopback_->Counters(a_).hostSendBlocked, 1u);

    // Back to 0: the host has the adapter again; flush drops what was left queued.
    Tunnel(a_, 0);
    loopback_->InjectFromWire(a_, wire);
    EXPECT_EQ(loopback_->TakeHostReceived(a_).size(), 1u);
    ASSERT_TRUE(api_->FlushAdapterQueue(a_));
    EXPECT_EQ(loopback_->QueuedFrames(a_), 0u);
    EXPECT_EQ(loopback_->Counters(a_).flushed, 1u);
}

TEST_F(DriverApi, SendDeliversInOrderAndReportsFailure) {
    Batch batch(b_, 3);
    std::vector<Frame> frames = {MakeFrame(60, 1), MakeFrame(1514, 2), MakeFrame(61, 3)};
    for (uint32_t i = 0; i < 3; ++i) batch.Put(i, frames[i]);
    ASSERT_TRUE(api_->SendFrameBatch(batch.request()));
    EXPECT_EQ(loopback_->TakeSentToWire(b_), frames);

    loopback_->FailNextSend(b_);
    EXPECT_FALSE(api_->SendFrameBatch(batch.request()));
    EXPECT_TRUE(loopback_->TakeSentToWire(b_).empty());
    EXPECT_TRUE(api_->SendFrameBatch(batch.request()));  // only the next one fails

    // A Length past the frame area (a full-size frame with two tags) is refused whole, never read
    // beyond the record.
    batch.buffers[1].Length = kMaxTaggedFrameLength + 1;
    EXPECT_FALSE(api_->SendFrameBatch(batch.request()));
    EXPECT_EQ(loopback_->TakeSentToWire(b_).size(), 3u);  // the earlier good batch only
}

TEST_F(DriverApi, UnknownAdapterIsRefusedByEveryCode) {
    constexpr uint32_t kUnknown = 0x5555;
    AdapterFlagsRecord flags{kUnknown, kAdapterFlagsTunnel};
    uint32_t filter = 7;
    Batch batch(kUnknown, 1);
    EXPECT_FALSE(api_->SetAdapterFlags(&flags));
    EXPECT_FALSE(api_->FlushAdapterQueue(kUnknown));
    EXPECT_FALSE(api_->GetHardwareFilter(kUnknown, &filter));
    EXPECT_EQ(filter, 7u);
    EXPECT_FALSE(api_->SetHardwareFilter(kUnknown, 0x20));
    EXPECT_FALSE(api_->ReadFrameBatch(batch.request()));
    EXPECT_FALSE(api_->SendFrameBatch(batch.request()));
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    EXPECT_FALSE(api_->SetAdapterFrameEvent(kUnknown, event->Handle()));
}

TEST_F(DriverApi, HardwareFilterRoundTripAndPhysicalMedium) {
    uint32_t filter = 0;
    ASSERT_TRUE(api_->GetHardwareFilter(a_, &filter));
    EXPECT_EQ(filter, 0x0Bu);
    ASSERT_TRUE(api_->SetHardwareFilter(a_, NDIS_PACKET_TYPE_PROMISCUOUS));
    ASSERT_TRUE(api_->GetHardwareFilter(a_, &filter));
    EXPECT_EQ(filter, NDIS_PACKET_TYPE_PROMISCUOUS);

    uint32_t wifi = loopback_->AddAdapter("wlan0", kMacA, NdisMediumNative802_11,
                                          NdisPhysicalMediumNative802_11);
    struct {
        AdapterOidRecord header;
        uint8_t rest[3];
    } medium{{wifi, OID_GEN_PHYSICAL_MEDIUM, 4, {0}}, {}};
    ASSERT_TRUE(api_->AdapterOidRequest(&medium.header, FALSE));
    uint32_t value;
    memcpy(&value, medium.header.Data, 4);
    EXPECT_EQ(value, NdisPhysicalMediumNative802_11);
    EXPECT_EQ(api_->GetBytesReturned(), 16u);
}

TEST_F(DriverApi, FailedFilterQueryLeavesCallerValueUntouched) {
    loopback_->FailOidQueries(a_, OID_GEN_CURRENT_PACKET_FILTER);
    uint32_t filter = 0x1234;
    EXPECT_FALSE(api_->GetHardwareFilter(a_, &filter));
    EXPECT_EQ(filter, 0x1234u);
}

// Success is the driver answering exactly the length asked for; an answer is never written past
// the caller's record.
TEST_F(DriverApi, OidLengthRule) {
    struct Case {
        size_t answerLength;
        BOOL expected;
        uint32_t reportedLength;
    };
    const Case cases[] = {{4, TRUE, 4}, {2, FALSE, 2}, {8, FALSE, 8}, {0, FALSE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerLength);
        loopback_->SetOidAnswer(a_, 0x00010107, std::vector<uint8_t>(c.answerLength, 0x5A));
        struct {
            AdapterOidRecord header;
            uint8_t rest[3];
            uint8_t guard[16];
        } record;
        memset(&record, 0xC3, sizeof record);
        record.header = {a_, 0x00010107, 4, {0}};
        EXPECT_EQ(api_->AdapterOidRequest(&record.header, FALSE), c.expected);
        EXPECT_EQ(uint32_t{record.header.Length}, c.reportedLength);
        EXPECT_THAT(record.guard, ::testing::Each(0xC3));
    }
    // A record that claims more Data than any request may carry is refused before the driver.
    struct {
        AdapterOidRecord header;
        uint8_t rest[3];
    } huge{{a_, OID_GEN_CURRENT_PACKET_FILTER, 0xFFFFFFF0u, {0}}, {}};
    EXPECT_FALSE(api_->AdapterOidRequest(&huge.header, FALSE));
}

// Malformed requests reach the device directly (a caller other than CNdisApi): each is refused
// without writing.
TEST_F(DriverApi, DeviceRefusesShortRecords) {
    auto device = Device::Open(host::driver::kDevicePath);
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> in(64, 0), out(64, 0xAA);
    struct Case {
        uint32_t code;
        uint32_t inputSize;
        uint32_t outputSize;
    };
    const Case cases[] = {
        {IOCTL_GET_BOUND_ADAPTER_LIST, 64, 64},
        {IOCTL_SET_ADAPTER_FLAGS, 7, 0},
        {IOCTL_FLUSH_ADAPTER_QUEUE, 3, 0},
        {IOCTL_SET_ADAPTER_FRAME_EVENT, 7, 0},
        {IOCTL_ADAPTER_OID_QUERY, 11, 64},
        {IOCTL_ADAPTER_OID_SET, 11, 64},
        {IOCTL_READ_FRAME_BATCH, 11, 64},
        {IOCTL_SEND_FRAME_BATCH, 11, 0},
        {IOCTL_READ_DRIVER_VALUE, 64, 3},
        {IOCTL_SEND_FRAME, 11, 0},
        {IOCTL_READ_FRAME, 11, 64},
        {IOCTL_READ_ADAPTER_VALUE, 3, 4},
        {IOCTL_GET_ADAPTER_FLAGS, 7, 8},
        {IOCTL_SET_RECORD_TABLE, 3, 0},
        {IOCTL_READ_RECORD_TABLE, 0, 3},
        {0x83002134, 64, 64},  // past the driver's codes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        uint32_t returned = 99;
        EXPECT_FALSE(
            device->Control(c.code, in.data(), c.inputSize, out.data(), c.outputSize, &returned));
        EXPECT_EQ(returned, 0u);
        EXPECT_THAT(out, ::testing::Each(0xAA));
    }
    // A batch counting more buffers than its record holds, or with a null buffer.
    Batch batch(a_, 2);
    batch.request()->PacketCount = 3;
    uint32_t returned;
    EXPECT_FALSE(device->Control(IOCTL_READ_FRAME_BATCH, batch.bytes.data(),
                                 static_cast<uint32_t>(batch.bytes.size()), batch.bytes.data(),
                                 static_cast<uint32_t>(batch.bytes.size()), &returned));
    batch.request()->PacketCount = 2;
    memset(batch.bytes.data() + 12, 0, 8);
    EXPECT_FALSE(device->Control(IOCTL_SEND_FRAME_BATCH, batch.bytes.data(),
                                 static_cast<uint32_t>(batch.bytes.size()), nullptr, 0, &returned));
    // An OID record whose Length runs past its buffer.
    AdapterOidRecord oid{a_, OID_GEN_CURRENT_PACKET_FILTER, 40, {0}};
    EXPECT_FALSE(
        device->Control(IOCTL_ADAPTER_OID_QUERY, &oid, sizeof oid, &oid, sizeof oid, &returned));
}

TEST_F(DriverApi, FrameEventIsSetWhenFramesAreQueued) {
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    Tunnel(a_);
    loopback_->InjectFromWire(a_, MakeFrame(60, 1));  // queued before the event is given
    ASSERT_TRUE(api_->SetAdapterFrameEvent(a_, event->Handle()));
    EXPECT_EQ(loopback_->FrameEventHandle(a_), event->Handle());
    EXPECT_EQ(event->Wait(0), host::kWaitObject0);

    Batch batch(a_, 8);
    event->Reset();
    ASSERT_TRUE(api_->ReadFrameBatch(batch.request()));
    EXPECT_EQ(event->Wait(0), host::kWaitTimeout);
    std::thread injector([&] { loopback_->InjectFromWire(a_, MakeFrame(60, 2)); });
    EXPECT_EQ(event->Wait(5000), host::kWaitObject0);
    injector.join();

    EXPECT_FALSE(api_->SetAdapterFrameEvent(a_, 0xFFFFFFF0u));  // no such event
}

TEST_F(DriverApi, ReleaseWithoutRestoreIsNotPromiscuous) {
    // The bridge could not read the filter at start, so it restores nothing at release.
    ASSERT_TRUE(api_->SetHardwareFilter(a_, NDIS_PACKET_TYPE_PROMISCUOUS));
    Tunnel(a_);
    Tunnel(a_, 0);
    EXPECT_EQ(loopback_->PacketFilter(a_) & NDIS_PACKET_TYPE_PROMISCUOUS, 0u);
}

TEST_F(DriverApi, ConcurrentReadsAndSendsLoseNothing) {
    Tunnel(a_);
    constexpr int kFrames = 20000;
    std::thread wire([&] {
        for (int i = 0; i < kFrames; ++i) {
            Frame frame = MakeFrame(64, 0);
            memcpy(frame.data() + 14, &i, sizeof i);
            loopback_->InjectFromWire(a_, frame);
        }
    });
    int next = 0;
    bool inOrder = true;
    Batch batch(a_, 256), out(b_, 256);
    while (next < kFrames) {
        if (!api_->ReadFrameBatch(batch.request())) continue;
        for (uint32_t i = 0; i < batch.request()->PacketsDone; ++i) {
            int seq;
            memcpy(&seq, batch.buffers[i].Frame + 14, sizeof seq);
            inOrder &= seq == next++;
            out.buffers[i] = batch.buffers[i];
        }
        out.request()->PacketCount = batch.request()->PacketsDone;
        ASSERT_TRUE(api_->SendFrameBatch(out.request()));
    }
    wire.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(loopback_->TakeSentToWire(b_).size(), size_t{kFrames});
}

TEST(DriverNames, FriendlyNameIsTheInterfaceName) {
    char output[64];
    memset(output, 'x', sizeof output);
    ASSERT_TRUE(CNdisApi::GetAdapterFriendlyName("\\DEVICE\\enp3s0", output, sizeof output));
    EXPECT_STREQ(output, "enp3s0");
    char small[4];
    ASSERT_TRUE(CNdisApi::GetAdapterFriendlyName("\\DEVICE\\enp3s0", small, sizeof small));
    EXPECT_STREQ(small, "enp");
    EXPECT_FALSE(CNdisApi::GetAdapterFriendlyName("enp3s0", output, sizeof output));
    EXPECT_FALSE(CNdisApi::GetAdapterFriendlyName("\\DEVICE\\", output, sizeof output));
    EXPECT_FALSE(CNdisApi::GetAdapterFriendlyName("\\DEVICE\\a", output, 0));
    EXPECT_FALSE(CNdisApi::IsNdisWanIp("\\DEVICE\\NDISWANIP"));
    EXPECT_FALSE(CNdisApi::IsNdisWanBh("\\DEVICE\\NDISWANBH"));
    EXPECT_FALSE(CNdisApi::IsNdisWanIpv6("\\DEVICE\\NDISWANIPV6"));
}

TEST(DriverNames, SystemVersionIsSixZero) {
    EXPECT_TRUE(IsSystemVersionAtLeast(5, 1, 0));
    EXPECT_TRUE(IsSystemVersionAtLeast(6, 0, 0));
    EXPECT_FALSE(IsSystemVersionAtLeast(6, 0, 1));
    EXPECT_FALSE(IsSystemVersionAtLeast(10, 0, 0));
}

TEST(DriverLinkSpeed, FromTheLoopbackAdapter) {
    auto loopback = Loopback::Install();
    loopback->AddAdapter("eth-fast", kMacA, 0, 0, 10000000000ULL);
    uint64_t speed = 0;
    EXPECT_TRUE(host::driver::GetLinkSpeed("\\DEVICE\\eth-fast", &speed));
    EXPECT_EQ(speed, 10000000000ULL);
    EXPECT_TRUE(host::driver::GetLinkSpeed("eth-fast", &speed));
    EXPECT_FALSE(host::driver::GetLinkSpeed("\\DEVICE\\missing", &speed));
    Loopback::Uninstall();
}

}  // namespace
