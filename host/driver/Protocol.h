// The packet-filter driver's protocol: its control codes, flags, OIDs and the binary records of
// its requests, byte for byte (little-endian, no padding).
//
// Shared by the driver's back-ends (Backend.h), which serve the requests, and by the platform's
// gateway CNdisApi (platform/NdisApi.h), which makes them. Plain constants and records: nothing
// here holds state.
//
// On this platform addresses are 8 bytes: the Buffers of a FrameBatchRequest are native pointers,
// so a request is 12 + 8 x n bytes. Every other record has the layout of the driver protocol.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr uint32_t kMaxAdapters = 32;
constexpr uint32_t kAdapterNameSize = 256;
// An untagged frame's largest size: what a client or a capture file is ever shown.
constexpr uint32_t kMaxFrameLength = 1514;
// 802.1Q (0x8100) and 802.1ad (0x88A8, 0x9100) tags: four bytes each, at most two kept per frame.
constexpr uint32_t kVlanTagLength = 4;
constexpr uint32_t kMaxVlanTags = 2;
// The driver's frame area: a full-size frame with both its tags.
constexpr uint32_t kMaxTaggedFrameLength = kMaxFrameLength + kMaxVlanTags * kVlanTagLength;

// The VLAN tags that follow the two addresses of a frame, at most kMaxVlanTags.
inline uint32_t CountVlanTags(const uint8_t* frame, uint32_t length) {
    uint32_t tags = 0;
    for (uint32_t at = 12; tags < kMaxVlanTags && at + 2 <= length; at += kVlanTagLength) {
        const uint16_t type = static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
        if (type != 0x8100 && type != 0x88A8 && type != 0x9100) break;
        ++tags;
    }
    return tags;
}

// Whether a frame fits what the bridge relays: 1514 bytes plus four per VLAN tag it carries.
inline bool FrameFits(const uint8_t* frame, uint32_t length) {
    return length <= kMaxFrameLength + kVlanTagLength * CountVlanTags(frame, length);
}
constexpr uint32_t kMacLength = 6;
// Largest Data of an AdapterOidRecord that CNdisApi passes on.
constexpr uint32_t kMaxOidDataLength = 65536;

// Control codes: 0x830020C0 + 4 x k.
constexpr uint32_t IOCTL_GET_BOUND_ADAPTER_LIST = 0x830020C4;
constexpr uint32_t IOCTL_SET_ADAPTER_FLAGS = 0x830020D4;
constexpr uint32_t IOCTL_FLUSH_ADAPTER_QUEUE = 0x830020D8;
constexpr uint32_t IOCTL_SET_ADAPTER_FRAME_EVENT = 0x830020DC;
constexpr uint32_t IOCTL_ADAPTER_OID_SET = 0x830020E0;
constexpr uint32_t IOCTL_ADAPTER_OID_QUERY = 0x830020E4;
constexpr uint32_t IOCTL_SEND_FRAME_BATCH = 0x83002110;
constexpr uint32_t IOCTL_READ_FRAME_BATCH = 0x83002118;

// DeviceFlags of a received frame: it came from the network on the adapter.
constexpr uint32_t kFrameFromNetwork = 2;
// DriverWord1 of a frame of a send request that the driver could not send; 0 on a frame it sent.
constexpr uint32_t kFrameSendRefused = 1;
// Adapter flags of a bridged adapter ("tunnel mode"): the bridge gets every frame from the wire,
// the host stack sees none of them and its own frames do not reach the wire.
constexpr uint32_t kAdapterFlagsTunnel = 0x48;

constexpr uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr uint32_t OID_GEN_PHYSICAL_MEDIUM = 0x00010202;
constexpr uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;
constexpr uint32_t NdisPhysicalMediumNative802_11 = 9;
constexpr uint32_t NdisMedium802_3 = 0;
constexpr uint32_t NdisMediumNative802_11 = 16;

#pragma pack(push, 1)

// The adapters the driver sees. 8708 bytes.
struct BoundAdapterList {
    uint32_t AdapterCount;                             // valid entries, at most 32
    char AdapterName[kMaxAdapters][kAdapterNameSize];  // "\DEVICE\" + bind name, NUL-terminated
    uint32_t AdapterHandle[kMaxAdapters];              // opaque, non-zero
    uint32_t AdapterMedium[kMaxAdapters];              // 0 = 802.3, 16 = native 802.11
    uint8_t CurrentAddress[kMaxAdapters][kMacLength];  // MAC
    uint16_t AdapterExtra[kMaxAdapters];               // not read
};

// One frame as the driver hands it over and takes it back. 1566 bytes. The records stay inside the
// process (no outside peer reads them), so the frame area holds a full-size frame with two tags.
struct FrameBuffer {
    uint8_t Link[8];       // the driver's queue link; left as it is
    uint32_t DeviceFlags;  // kFrameFromNetwork, or sent down by the host
    uint32_t Length;       // valid bytes of Frame: at most 1514 plus 4 per VLAN tag
    uint32_t DriverWord1;
    uint32_t DriverWord2;
    uint32_t DriverWord3;
    uint8_t Reserved[16];
    uint8_t Frame[kMaxTaggedFrameLength];
};

// A request over n frames of one adapter: 12 + 8 x n bytes here.
struct FrameBatchRequest {
    uint32_t AdapterHandle;
    uint32_t PacketCount;     // n, buffers offered
    uint32_t PacketsDone;     // read: buffers filled, the first PacketsDone of Buffers;
                              // send: frames sent (the others are marked kFrameSendRefused)
    FrameBuffer* Buffers[1];  // n entries
};

struct AdapterFlagsRecord {
    uint32_t AdapterHandle;
    uint32_t Flags;
};

struct AdapterEventRecord {
    uint32_t AdapterHandle;
    uint32_t Event;  // host::Event handle
};

// 12 + Length bytes.
struct AdapterOidRecord {
    uint32_t AdapterHandle;
    uint32_t Oid;
    uint32_t Length;  // bytes of Data
    uint8_t Data[1];
};

#pragma pack(pop)

static_assert(sizeof(BoundAdapterList) == 8708);
static_assert(offsetof(BoundAdapterList, AdapterHandle) == 4 + 32 * 256);
static_assert(offsetof(BoundAdapterList, AdapterMedium) == 8324);
static_assert(offsetof(BoundAdapterList, CurrentAddress) == 8452);
static_assert(offsetof(BoundAdapterList, AdapterExtra) == 8644);
static_assert(sizeof(FrameBuffer) == 1566);
static_assert(offsetof(FrameBuffer, Frame) == 44);
static_assert(offsetof(FrameBatchRequest, Buffers) == 12);
static_assert(sizeof(AdapterFlagsRecord) == 8 && sizeof(AdapterEventRecord) == 8);
static_assert(offsetof(AdapterOidRecord, Data) == 12);

// Bytes of a FrameBatchRequest over n frames.
constexpr size_t FrameBatchRequestSize(size_t n) {
    return offsetof(FrameBatchRequest, Buffers) + n * sizeof(FrameBuffer*);
}
