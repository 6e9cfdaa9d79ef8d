// The driver interface beyond what the bridge drives: the 64-bit record forms and their handle
// table, the further operations, the driver's parameters, the checksum helpers and the flat
// function set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/SettingsFile.h"
#include "host/driver/Device.h"
#include "host/driver/Loopback.h"
#include "platform/Checksum.h"
#include "platform/NdisApi.h"
#include "platform/NdisApiFlat.h"
#include "platform/Wow64.h"
#include "unit/support/DriverFrames.h"

using driver_test::Batch;
using driver_test::MakeFrame;
using host::driver::Frame;
using host::driver::Loopback;

namespace {

constexpr host::driver::MacAddress kMacA = {0x02, 0, 0, 0, 0, 0x0A};
constexpr host::driver::MacAddress kMacB = {0x02, 0, 0, 0, 0, 0x0B};

BoundAdapterList64 ListOf(std::initializer_list<uint64_t> handles) {
    BoundAdapterList64 list{};
    for (uint64_t h : handles) list.AdapterHandle[list.AdapterCount++] = h;
    return list;
}

TEST(Wow64HandleTable, KnownAdaptersKeepTheirIndex) {
    Wow64HandleTable table;
    constexpr uint64_t H1 = 0xFFFF900000000001, H2 = 0xFFFF900000000002, H3 = 0xFFFF900000000003,
                       H4 = 0xFFFF900000000004;
    EXPECT_EQ(table.Lookup(0), 0u);  // no rebuild yet: the marker is 0
    table.Rebuild(ListOf({H1, H2}));
    EXPECT_EQ(table.ReverseLookup(H1), 1u);
    EXPECT_EQ(table.ReverseLookup(H2), 2u);
    EXPECT_EQ(table.Lookup(0), ~uint64_t{0});
    table.Rebuild(ListOf({H2, H3}));  // H1 is gone: H3 takes its slot
    EXPECT_EQ(table.ReverseLookup(H2), 2u);
    EXPECT_EQ(table.ReverseLookup(H3), 1u);
    table.Rebuild(ListOf({H4}));  // one adapter: the highest free slot
    EXPECT_EQ(table.ReverseLookup(H4), 32u);
    EXPECT_EQ(table.Lookup(33), 0u);

    Wow64HandleTable full;
    BoundAdapterList64 all{};
    for (uint32_t k = 0; k < 32; ++k) all.AdapterHandle[all.AdapterCount++] = 0x1000 + k;
    full.Rebuild(all);
    const uint64_t first = all.AdapterHandle[0];  // packed: no reference to a member
    all.AdapterHandle[0] = all.AdapterHandle[31];
    all.AdapterHandle[31] = first;
    full.Rebuild(all);
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(full.ReverseLookup(0x1000 + k), k + 1);
}

TEST(Wow64Records, ConvertersOnByteFixtures) {
    // A 64-bit list as raw bytes: count 2, names, two handles, media, addresses.
    std::vector<uint8_t> bytes(sizeof(BoundAdapterList64), 0);
    bytes[0] = 2;
    std::memcpy(&bytes[4], "\\DEVICE\\a", 9);
    std::memcpy(&bytes[4 + 256], "\\DEVICE\\b", 9);
    const uint64_t handles[2] = {0xFFFFA00000000010, 0xFFFFA00000000011};
    std::memcpy(&bytes[8196], handles, sizeof handles);
    bytes[8452 + 4] = 16;    // second adapter's medium
    bytes[8580 + 6] = 0x0B;  // second adapter's first MAC byte
    BoundAdapterList64 wide;
    std::memcpy(&wide, bytes.data(), sizeof wide);
    Wow64HandleTable table;
    table.Rebuild(wide);
    BoundAdapterList native;
    std::memset(&native, 0x5A, sizeof native);
    ToNativeAdapterList(wide, table, &native);
    EXPECT_EQ(native.AdapterCount, 2u);
    EXPECT_STREQ(native.AdapterName[1], "\\DEVICE\\b");
    EXPECT_EQ(native.AdapterHandle[0], 1u);
    EXPECT_EQ(native.AdapterHandle[1], 2u);
    EXPECT_EQ(native.AdapterHandle[2], 0u);
    EXPECT_EQ(native.AdapterMedium[1], 16u);
    EXPECT_EQ(native.CurrentAddress[1][0], 0x0B);

    // One frame each way: every field lands at its offset; Link is left alone.
    FrameBuffer n{};
    n.DeviceFlags = 2;
    n.Length = 3;
    n.DriverWord3 = 0x01020304;
    n.Reserved[15] = 0x77;
    n.Frame[0] = 0xAB;
    n.Frame[2] = 0xCD;
    std::vector<uint8_t> out(sizeof(FrameBuffer64), 0xEE);
    auto* w = reinterpret_cast<FrameBuffer64*>(out.data());
    ASSERT_TRUE(CopyFrameRecord(n, w));
    EXPECT_EQ(out[0], 0xEE);  // Link
    EXPECT_EQ(out[16], 2);    // DeviceFlags
    EXPECT_EQ(out[20], 3);    // Length
    EXPECT_EQ(out[32], 0x04);
    EXPECT_EQ(out[51], 0x77);  // the last reserved byte
    EXPECT_EQ(out[52], 0xAB);
    EXPECT_EQ(out[54], 0xCD);
    FrameBuffer back{};
    ASSERT_TRUE(CopyFrameRecord(*w, &back));
    EXPECT_EQ(std::memcmp(back.Frame, n.Frame, 3), 0);
    w->Length = kMaxTaggedFrameLength + 1;
    EXPECT_FALSE(CopyFrameRecord(*w, &back));
}

// CNdisApi over a loopback device that speaks only the 64-bit forms, and over a native one.
class DriverForms : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        Wow64HandleTable::Instance().Reset();
        loopback_ = Loopback::Install(GetParam());
        a_ = loopback_->AddAdapter("eth-a", kMacA);
        b_ = loopback_->AddAdapter("eth-b", kMacB);
        api_ = std::make_unique<CNdisApi>("PELLDRV");
        ASSERT_TRUE(api_->IsDeviceOpen());
        ASSERT_EQ(api_->Uses64BitRecords(), GetParam());
        BoundAdapterList list;
        ASSERT_TRUE(api_->GetBoundAdapterList(&list));
        ASSERT_EQ(list.AdapterCount, 2u);
        ia_ = list.AdapterHandle[0];
        ib_ = list.AdapterHandle[1];
    }
    void TearDown() override {
        api_.reset();
        Loopback::Uninstall();
        Wow64HandleTable::Instance().Reset();
    }
    std::shared_ptr<Loopback> loopback_;
    std::unique_ptr<CNdisApi> api_;
    uint32_t a_ = 0, b_ = 0;    // the loopback's handles
    uint32_t ia_ = 0, ib_ = 0;  // what the caller sees
};

TEST_P(DriverForms, BridgeOperationsAndFurtherOperations) {
    if (GetParam()) {
        EXPECT_EQ(ia_, 1u);  // indices, not the driver's handles
        EXPECT_EQ(ib_, 2u);
    } else {
        EXPECT_EQ(ia_, a_);
    }
    AdapterFlagsRecord flags{ia_, kAdapterFlagsTunnel};
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    EXPECT_EQ(loopback_->Flags(a_), kAdapterFlagsTunnel);
    AdapterFlagsRecord read{ia_, 0};
    ASSERT_TRUE(api_->GetAdapterFlags(&read));
    EXPECT_EQ(read.Flags, kAdapterFlagsTunnel);

    ASSERT_TRUE(api_->SetHardwareFilter(ia_, NDIS_PACKET_TYPE_PROMISCUOUS));
    uint32_t filter = 0;
    ASSERT_TRUE(api_->GetHardwareFilter(ia_, &filter));
    EXPECT_EQ(filter, NDIS_PACKET_TYPE_PROMISCUOUS);

    const Frame f1 = MakeFrame(60, 1), f2 = MakeFrame(1514, 2);
    loopback_->InjectFromWire(a_, f1);
    loopback_->InjectFromWire(a_, f2);
    Batch in(ia_, 4);
    ASSERT_TRUE(api_->ReadFrameBatch(in.request()));
    ASSERT_EQ(in.request()->PacketsDone, 2u);
    EXPECT_EQ(in.FrameAt(0), f1);
    EXPECT_EQ(in.FrameAt(1), f2);
    uint32_t received = 0;
    ASSERT_TRUE(api_->ReadAdapterValue(ia_, &received));
    EXPECT_EQ(received, 2u);

    Batch out(ib_, 2);
    out.Put(0, f2);
    out.Put(1, f1);
    ASSERT_TRUE(api_->SendFrameBatch(out.request()));
    ASSERT_TRUE(api_->SendFrameBatchAlternate(out.request()));
    FrameBuffer single{};
    single.Length = static_cast<uint32_t>(f1.size());
    std::memcpy(single.Frame, f1.data(), f1.size());
    FrameRequest one{ib_, &single};
    ASSERT_TRUE(api_->SendFrame(&one));
    ASSERT_TRUE(api_->SendFrameAlternate(&one));
    EXPECT_EQ(loopback_->TakeSentToWire(b_), (std::vector<Frame>{f2, f1, f2, f1, f1, f1}));

    loopback_->InjectFromWire(a_, f2);
    FrameBuffer got{};
    FrameRequest readOne{ia_, &got};
    ASSERT_TRUE(api_->ReadFrame(&readOne));
    EXPECT_EQ(Frame(got.Frame, got.Frame + got.Length), f2);
    EXPECT_FALSE(api_->ReadFrame(&readOne));  // nothing left

    EXPECT_EQ(api_->ReadDriverValue(), static_cast<int32_t>(kDriverValue));
    ASSERT_TRUE(api_->FlushAdapterQueue(ia_));
    EXPECT_FALSE(api_->ReadAdapterValue(0x999, &received));  // an unknown adapter

    // Operations with no counterpart here, or refused with the 64-bit forms.
    uint8_t* block = new uint8_t[kAdapterBlockSize];
    EXPECT_FALSE(api_->ReadAdapterBlock(ia_, block));
    delete[] block;
    EXPECT_FALSE(api_->SetDriverEvent(1));
    MemoryBlockRecord small{0, kMinMemoryBlock - 1}, enough{0, kMinMemoryBlock};
    EXPECT_FALSE(api_->PassMemoryBlock(&small));
    EXPECT_FALSE(api_->PassMemoryBlock(&enough));
    uint32_t second = 0;
    EXPECT_FALSE(api_->ExchangeValuePair(1, 2, &second));
}

// A full-size frame with its VLAN tag (1518 bytes) is relayed whole in either form, read and sent
// in a batch with untagged frames, and with two tags (1522 bytes) as well.
TEST_P(DriverForms, FullSizeTaggedFramesPassInEitherForm) {
    auto tagged = [](size_t length, int tags, uint8_t seed) {
        Frame frame = MakeFrame(length, seed);
        for (int t = 0; t < tags; ++t) {
            frame[12 + 4 * t] = 0x81;
            frame[13 + 4 * t] = 0x00;
        }
        return frame;
    };
    AdapterFlagsRecord flags{ia_, kAdapterFlagsTunnel};
    ASSERT_TRUE(api_->SetAdapterFlags(&flags));
    ASSERT_TRUE(api_->SetHardwareFilter(ia_, NDIS_PACKET_TYPE_PROMISCUOUS));
    const Frame f1 = MakeFrame(60, 1), f2 = tagged(1518, 1, 2), f3 = MakeFrame(1514, 3),
                f4 = tagged(1522, 2, 4);
    for (const Frame& f : {f1, f2, f3, f4}) loopback_->InjectFromWire(a_, f);
    Batch in(ia_, 4);
    ASSERT_TRUE(api_->ReadFrameBatch(in.request()));
    ASSERT_EQ(in.request()->PacketsDone, 4u);
    EXPECT_EQ(in.FrameAt(1), f2);
    EXPECT_EQ(in.FrameAt(3), f4);

    Batch out(ib_, 4);
    out.Put(0, f1);
    out.Put(1, f2);
    out.Put(2, f3);
    out.Put(3, f4);
    ASSERT_TRUE(api_->SendFrameBatch(out.request()));
    EXPECT_EQ(out.request()->PacketsDone, 4u);
    EXPECT_EQ(loopback_->TakeSentToWire(b_), (std::vector<Frame>{f1, f2, f3, f4}));
}

TEST_P(DriverForms, RecordTableKeepsAdapterFields) {
    const uint32_t count = 3;
    std::vector<uint8_t> bytes(RecordTableSize(count), 0);
    auto* table = reinterpret_cast<RecordTable*>(bytes.data());
    table->Count = count;
    const uint64_t fields[count] = {ia_, 0, ib_};
    // The table runs past its declared one record: index through the decayed pointer.
    auto* records = table->Records;
    for (uint32_t k = 0; k < count; ++k) {
        std::memcpy(records[k], &fields[k], 8);
        records[k][180] = static_cast<uint8_t>(k + 1);
    }
    ASSERT_TRUE(api_->SetRecordTable(table));
    uint32_t size = 0;
    ASSERT_TRUE(api_->GetRecordTableSize(&size));
    EXPECT_EQ(size, count);
    std::vector<uint8_t> readBytes(RecordTableSize(count), 0);
    auto* read = reinterpret_cast<RecordTable*>(readBytes.data());
    read->Count = count;
    ASSERT_TRUE(api_->ReadRecordTable(read));
    ASSERT_EQ(read->Count, count);
    auto* readRecords = read->Records;
    for (uint32_t k = 0; k < count; ++k) {
        uint64_t field = 0;
        std::memcpy(&field, readRecords[k], 8);
        EXPECT_EQ(field, fields[k]) << k;  // back to the caller's indices
        EXPECT_EQ(readRecords[k][180], k + 1);
    }
    read->Count = 1;  // a table of one record's capacity
    ASSERT_TRUE(api_->ReadRecordTableAlternate(read));
    EXPECT_EQ(read->Count, 1u);
    ASSERT_TRUE(api_->ClearRecordTable());
    ASSERT_TRUE(api_->GetRecordTableSize(&size));
    EXPECT_EQ(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(NativeAnd64BitForms, DriverForms, ::testing::Values(false, true));

TEST(DriverClosed, EveryOperationAnswersWithoutARequest) {
    host::driver::Loopback::Uninstall();
    CNdisApi api("NOTADRIVER");
    ASSERT_FALSE(api.IsDeviceOpen());
    EXPECT_EQ(api.ReadDriverValue(), -1);
    uint32_t out = 0;
    EXPECT_FALSE(api.ExchangeValuePair(1, 7, &out));
    EXPECT_EQ(out, 7u);
    EXPECT_FALSE(api.ClearRecordTable());
    EXPECT_FALSE(api.ControlDevice(IOCTL_READ_DRIVER_VALUE, nullptr, 0, &out, 4, nullptr, nullptr));
    // The flat set: a null handle answers 0, a made one works like the object.
    EXPECT_EQ(NdisApiReadDriverValue(nullptr), 0);
    EXPECT_EQ(NdisApiIsDeviceOpen(nullptr), FALSE);
    NdisApiDestroy(nullptr);
    auto loopback = Loopback::Install();
    CNdisApi* handle = NdisApiCreate("PELLDRV");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(NdisApiIsDeviceOpen(handle));
    EXPECT_EQ(NdisApiReadDriverValue(handle), static_cast<int32_t>(kDriverValue));
    NdisApiDestroy(handle);
    Loopback::Uninstall();
}

TEST(DriverParameters, KeptInTheSettingsFile) {
    const std::string path = std::filesystem::temp_directory_path() /
                             ("pellix-driver-params-" + std::to_string(getpid()) + ".ini");
    std::filesystem::remove(path);
    // The test's own settings file, the one of its environment given back after it.
    const char* saved = std::getenv("PELLIX_SETTINGS");
    const std::string keep = saved != nullptr ? saved : "";
    setenv("PELLIX_SETTINGS", path.c_str(), 1);
    EXPECT_EQ(CNdisApi::GetDriverStartupMode(), 0u);  // makes the empty section
    host::SettingsFile file;
    std::string error;
    ASSERT_TRUE(file.Load(path, &error));
    EXPECT_TRUE(file.HasSection(kDriverParametersKey));
    ASSERT_TRUE(CNdisApi::SetDriverStartupMode(3));
    ASSERT_TRUE(NdisApiSetMtuDecrement(24));
    EXPECT_EQ(CNdisApi::GetDriverStartupMode(), 3u);
    EXPECT_EQ(CNdisApi::GetMtuDecrement(), 24u);
    if (saved != nullptr)
        setenv("PELLIX_SETTINGS", keep.c_str(), 1);
    else
        unsetenv("PELLIX_SETTINGS");
    std::filesystem::remove(path);
}

// ---- Checksums, against a computation of the tests' own ----

uint16_t Reference(const std::vector<uint8_t>& bytes) {
    uint32_t sum = 0;
    for (size_t k = 0; k < bytes.size(); k += 2) {
        sum += (bytes[k] << 8) + (k + 1 < bytes.size() ? bytes[k + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An Ethernet frame with an IPv4 packet: `payload` after a 20-byte header.
FrameBuffer Packet(uint8_t protocol, const std::vector<uint8_t>& payload) {
    FrameBuffer f{};
    uint8_t* ip = f.Frame + 14;
    f.Frame[12] = 0x08;
    ip[0] = 0x45;
    const uint16_t total = static_cast<uint16_t>(20 + payload.size());
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = protocol;
    const uint8_t addresses[8] = {10, 0, 0, 1, 192, 168, 7, 9};
    std::memcpy(ip + 12, addresses, 8);
    std::memcpy(ip + 20, payload.data(), payload.size());
    f.Length = 14 + total;
    return f;
}

uint16_t Stored(const FrameBuffer& f, size_t offset) {
    return static_cast<uint16_t>(f.Frame[offset] << 8 | f.Frame[offset + 1]);
}

TEST(Checksums, MatchAnIndependentComputation) {
    for (size_t size : {8u, 9u, 21u, 1453u}) {
        std::vector<uint8_t> payload(size);
        for (size_t k = 0; k < size; ++k) payload[k] = static_cast<uint8_t>(k * 13 + 5);
        payload[0] = 8;  // ICMP echo request
        FrameBuffer icmp = Packet(1, payload);
        std::vector<uint8_t> zeroed = payload;
        zeroed[2] = zeroed[3] = 0;
        EXPECT_EQ(RecomputeIcmpChecksum(&icmp), Reference(zeroed)) << size;
        EXPECT_EQ(Stored(icmp, 34 + 2), Reference(zeroed));

        for (uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
            const size_t field = protocol == 6 ? 16 : 6;
            if (size < field + 2) continue;
            FrameBuffer f = Packet(protocol, payload);
            std::vector<uint8_t> pseudo = {10,
                                           0,
                                           0,
                                           1,
                                           192,
                                           168,
                                           7,
                                           9,
                                           0,
                                           protocol,
                                           static_cast<uint8_t>(size >> 8),
                                           static_cast<uint8_t>(size)};
            std::vector<uint8_t> segment = payload;
            segment[field] = segment[field + 1] = 0;
            if (segment.size() % 2) segment.push_back(0);
            pseudo.insert(pseudo.end(), segment.begin(), segment.end());
            uint16_t got = protocol == 6 ? RecomputeTcpChecksum(&f) : RecomputeUdpChecksum(&f);
            EXPECT_EQ(got, Reference(pseudo)) << size << " " << int{protocol};
            EXPECT_EQ(Stored(f, 34 + field), got);
        }
    }
    FrameBuffer f = Packet(17, std::vector<uint8_t>(8, 1));
    std::vector<uint8_t> header(f.Frame + 14, f.Frame + 34);
    header[10] = header[11] = 0;
    EXPECT_EQ(RecomputeIpHeaderChecksum(&f), Reference(header));
    EXPECT_EQ(Stored(f, 24), Reference(header));
}

TEST(Checksums, LyingAndTruncatedHeadersChangeNothing) {
    struct Case {
        const char* name;
        void (*spoil)(FrameBuffer&);
    } cases[] = {
        {"total length past the frame",
         [](FrameBuffer& f) { f.Frame[16] = 0x05, f.Frame[17] = 0xEE; }},
        {"header shorter than 20 bytes", [](FrameBuffer& f) { f.Frame[14] = 0x44; }},
        {"header longer than the frame", [](FrameBuffer& f) { f.Frame[14] = 0x4F, f.Length = 50; }},
        {"frame cut in the header", [](FrameBuffer& f) { f.Length = 30; }},
        {"Length past the frame area",
         [](FrameBuffer& f) {
             f.Length = 0xFFFFFFF0;
             f.Frame[16] = 0xFF;
             f.Frame[17] = 0xFF;
         }},
        {"another protocol", [](FrameBuffer& f) { f.Frame[23] = 17; }},
    };
    for (const Case& c : cases) {
        FrameBuffer f = Packet(6, std::vector<uint8_t>(40, 3));
        c.spoil(f);
        const FrameBuffer before = f;
        EXPECT_EQ(RecomputeTcpChecksum(&f), 0) << c.name;
        EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << c.name;
    }
}

}  // namespace
