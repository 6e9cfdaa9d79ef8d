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

#include "host/driver/FrameFormat.h"

using BOOL = int;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr uint32_t kMaxAdapters = 32;
constexpr uint32_t kAdapterNameSize = 256;
// An untagged frame's largest size: what a client or a capture file is ever shown.
constexpr uint32_t kMaxFrameLength = 1514;
// VLAN tags (FrameFormat.h): four bytes each, at most two kept per frame.
using host::driver::CountVlanTags;
using host::driver::kMaxVlanTags;
using host::driver::kVlanTagLength;
// The driver's frame area: a full-size frame with both its tags.
constexpr uint32_t kMaxTaggedFrameLength = kMaxFrameLength + kMaxVlanTags * kVlanTagLength;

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
// The further operations, which the bridge does not drive.
constexpr uint32_t IOCTL_READ_DRIVER_VALUE = 0x830020C0;
constexpr uint32_t IOCTL_SEND_FRAME = 0x830020C8;
constexpr uint32_t IOCTL_SEND_FRAME_ALTERNATE = 0x830020CC;
constexpr uint32_t IOCTL_READ_FRAME = 0x830020D0;
constexpr uint32_t IOCTL_SET_DRIVER_EVENT = 0x830020E8;
constexpr uint32_t IOCTL_SET_DRIVER_EVENT_ALTERNATE = 0x830020EC;
constexpr uint32_t IOCTL_READ_ADAPTER_VALUE = 0x830020F0;
constexpr uint32_t IOCTL_GET_ADAPTER_FLAGS = 0x830020F4;
constexpr uint32_t IOCTL_SET_RECORD_TABLE = 0x830020F8;
constexpr uint32_t IOCTL_CLEAR_RECORD_TABLE = 0x830020FC;
constexpr uint32_t IOCTL_GET_RECORD_TABLE_SIZE = 0x83002100;
constexpr uint32_t IOCTL_READ_RECORD_TABLE = 0x83002104;
constexpr uint32_t IOCTL_READ_RECORD_TABLE_ALTERNATE = 0x83002108;
constexpr uint32_t IOCTL_READ_ADAPTER_BLOCK = 0x8300210C;
constexpr uint32_t IOCTL_SEND_FRAME_BATCH_ALTERNATE = 0x83002114;
constexpr uint32_t IOCTL_SET_ADAPTER_EVENT_ALTERNATE = 0x8300211C;
constexpr uint32_t IOCTL_PASS_MEMORY_BLOCK = 0x83002120;
constexpr uint32_t IOCTL_EXCHANGE_VALUE_PAIR = 0x83002124;
constexpr uint32_t IOCTL_EXCHANGE_VALUE_PAIR_B = 0x83002128;
constexpr uint32_t IOCTL_EXCHANGE_VALUE_PAIR_C = 0x8300212C;
constexpr uint32_t IOCTL_PASS_MEMORY_BLOCK_ALTERNATE = 0x83002130;
// This platform's own: the frames the kernel dropped before the bridge could read them (input:
// the adapter handle in the record form spoken; output: a 64-bit running total).
constexpr uint32_t IOCTL_READ_ADAPTER_DROPS = 0x83002134;

// The driver value ReadDriverValue answers on this platform: the driver's version, 7.0.
constexpr uint32_t kDriverValue = 0x00070000;
// Records of the record table, and the most the driver keeps.
constexpr uint32_t kRecordSize = 181;
constexpr uint32_t kMaxRecords = 4096;
// Bytes of the adapter block ReadAdapterBlock answers.
constexpr uint32_t kAdapterBlockSize = 530436;
// Smallest memory block PassMemoryBlock hands over: the size of one 64-bit FrameBuffer as the
// driver lays it out (its frame area 1514 bytes).
constexpr uint32_t kMinMemoryBlock = 1566;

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
// DriverWord1 answers a send (kFrameSendRefused). DriverWord2 (low half) and DriverWord3 (high
// half) of a read frame are its receive stamp (see ReceiveStamp); a send ignores them. Reserved
// holds a read frame's SegmentTag (below).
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

// The tag of a segment the back-end cut from a GSO frame, in its record's Reserved bytes: a send
// may hand consecutive segments of one cut back to the kernel whole (PacketBackend::Send), and
// checks their headers before it does. Process-internal, like the records. Group 0: no tag (every
// other frame). A tagged segment's TCP checksum may be pending (kSegmentChecksumPending): its
// field then holds the pseudo-header sum of its addresses and length, as a sender leaves it to its
// device, and the segment is not yet what a wire carries. A merged send never needs it; whoever
// needs the segment's wire bytes completes it first (CompleteSegmentChecksum): a send of the
// segment on its own, a change of its bytes (before the change), a copy kept apart from it, a
// capture (the trace writer completes its own copy, see FlowTrace.h). Whoever writes a frame's
// bytes or makes a copy of it clears the tag, after completing its checksum: a segment changed, or
// a second copy of one, is sent as it is.
struct SegmentTag {
    uint32_t group;   // the cut, numbered per receiving adapter; never 0
    uint32_t source;  // the receiving adapter's handle
    uint16_t index;   // the segment's place in its cut
    uint8_t gsoType;  // the cut's TCP type (kGsoTcpV4, kGsoTcpV6 of Offload.h)
    uint8_t flags;    // kSegmentChecksumPending or 0
    // With kSegmentChecksumPending: the offset of the segment's TCP header in its frame.
    uint16_t checksumStart;
};
static_assert(sizeof(SegmentTag) <= sizeof(FrameBuffer::Reserved));
constexpr uint8_t kSegmentChecksumPending = 1;

template <typename Record>
inline SegmentTag ReadSegmentTag(const Record& record) {
    SegmentTag tag;
    __builtin_memcpy(&tag, record.Reserved, sizeof tag);
    return tag;
}
template <typename Record>
inline void SetSegmentTag(Record* record, const SegmentTag& tag) {
    __builtin_memcpy(record->Reserved, &tag, sizeof tag);
}
template <typename Record>
inline void ClearSegmentTag(Record* record) {
    __builtin_memset(record->Reserved, 0, sizeof record->Reserved);
}

// Completes the TCP checksum of a frame whose TCP header starts at tcpOffset and whose checksum
// field (tcpOffset + 16) holds the pseudo-header sum: the ones' complement sum of frame[tcpOffset,
// length) stored there, a computed zero as 0xFFFF (as the kernel and the back-end's cut store it).
// False, the frame untouched, when the TCP header does not fit in length.
inline bool CompletePartialTcpChecksum(uint8_t* frame, uint32_t length, uint32_t tcpOffset) {
    constexpr uint32_t kTcpHeader = 20, kField = 16;
    if (tcpOffset == 0 || tcpOffset > length || length - tcpOffset < kTcpHeader) return false;
    const uint8_t* data = frame + tcpOffset;
    const uint32_t bytes = length - tcpOffset;
    // The ones' complement sum does not depend on the byte order it is taken in (RFC 1071): eight
    // bytes at a time in the host's order, the carries added back, folded, then turned to network
    // order.
    uint64_t sum = 0;
    auto add = [&sum](uint64_t word) {
        sum += word;
        sum += sum < word ? 1 : 0;
    };
    uint32_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        __builtin_memcpy(&word, data + i, 8);
        add(word);
    }
    if (i < bytes) {
        uint64_t word = 0;  // the last bytes in place, zero after them
        __builtin_memcpy(&word, data + i, bytes - i);
        add(word);
    }
    uint64_t folded = (sum & 0xFFFFFFFF) + (sum >> 32);
    folded = (folded & 0xFFFFFFFF) + (folded >> 32);
    folded = (folded & 0xFFFF) + (folded >> 16);
    folded = (folded & 0xFFFF) + (folded >> 16);
    uint16_t value = static_cast<uint16_t>(folded);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = static_cast<uint16_t>(value << 8 | value >> 8);
#endif
    uint16_t checksum = static_cast<uint16_t>(~value);
    if (checksum == 0) checksum = 0xFFFF;
    frame[tcpOffset + kField] = static_cast<uint8_t>(checksum >> 8);
    frame[tcpOffset + kField + 1] = static_cast<uint8_t>(checksum);
    return true;
}

// The offset of the TCP header of a segment whose checksum is pending; 0 for every other frame.
template <typename Record>
inline uint32_t PendingChecksumStart(const Record& record) {
    const SegmentTag tag = ReadSegmentTag(record);
    return tag.group != 0 && (tag.flags & kSegmentChecksumPending) != 0 ? tag.checksumStart : 0;
}

// Completes a pending segment checksum (the record's first Length bytes, at most its frame area)
// and clears the mark, the rest of the tag kept; nothing for any other frame.
template <typename Record>
inline void CompleteSegmentChecksum(Record* record) {
    SegmentTag tag = ReadSegmentTag(*record);
    if (tag.group == 0 || (tag.flags & kSegmentChecksumPending) == 0) return;
    const uint32_t length = record->Length;  // packed record: read by value
    CompletePartialTcpChecksum(record->Frame,
                               length < sizeof record->Frame ? length : sizeof record->Frame,
                               tag.checksumStart);
    tag.flags = static_cast<uint8_t>(tag.flags & ~kSegmentChecksumPending);
    SetSegmentTag(record, tag);
}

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

// One frame of one adapter: 4 + 8 bytes here (the address is native).
struct FrameRequest {
    uint32_t AdapterHandle;
    FrameBuffer* Buffer;
};

struct ValuePairRecord {
    uint32_t First;
    uint32_t Second;
};

struct MemoryBlockRecord {
    uint32_t Value;
    uint32_t Size;
};

// A record table: Count records of kRecordSize bytes follow the count. The first 8 bytes of a
// record are an adapter-handle field (0 = no adapter); the rest belongs to the driver.
struct RecordTable {
    uint32_t Count;
    uint8_t Records[1][kRecordSize];
};

// ---- The driver's 64-bit forms (little-endian, no padding) ----
// Where the driver speaks only its 64-bit forms (see platform/Wow64.h), adapter handles and
// addresses are 64 bits wide. As in the native form, the records stay inside the process, so the
// Frame area of a 64-bit FrameBuffer holds a full-size frame with two tags (1522 bytes): a tagged
// frame that the native form relays is never refused or dropped for the 64-bit form's sake.

constexpr uint32_t kFrame64Length = kMaxTaggedFrameLength;

struct BoundAdapterList64 {
    uint32_t AdapterCount;
    char AdapterName[kMaxAdapters][kAdapterNameSize];
    uint64_t AdapterHandle[kMaxAdapters];
    uint32_t AdapterMedium[kMaxAdapters];
    uint8_t CurrentAddress[kMaxAdapters][kMacLength];
    uint16_t AdapterExtra[kMaxAdapters];
};

struct FrameBuffer64 {
    uint8_t Link[16];
    uint32_t DeviceFlags;
    uint32_t Length;
    uint32_t DriverWord1;
    uint32_t DriverWord2;
    uint32_t DriverWord3;
    uint8_t Reserved[16];
    uint8_t Frame[kFrame64Length];
};

struct FrameBatchRequest64 {
    uint64_t AdapterHandle;
    uint32_t PacketCount;
    uint32_t PacketsDone;
    uint64_t Buffers[1];  // addresses of FrameBuffer64 records
};

struct FrameRequest64 {
    uint64_t AdapterHandle;
    uint64_t Buffer;  // address of a FrameBuffer64
};

struct AdapterFlagsRecord64 {
    uint64_t AdapterHandle;
    uint32_t Flags;
};

struct AdapterEventRecord64 {
    uint64_t AdapterHandle;
    uint64_t Event;
};

struct AdapterOidRecord64 {
    uint64_t AdapterHandle;
    uint32_t Oid;
    uint32_t Length;
    uint8_t Data[1];
};

#pragma pack(pop)

static_assert(sizeof(FrameRequest) == 12 && sizeof(ValuePairRecord) == 8);
static_assert(sizeof(MemoryBlockRecord) == 8 && offsetof(RecordTable, Records) == 4);
static_assert(sizeof(BoundAdapterList64) == 8836);
static_assert(offsetof(BoundAdapterList64, AdapterHandle) == 8196);
static_assert(offsetof(BoundAdapterList64, AdapterMedium) == 8452);
static_assert(offsetof(BoundAdapterList64, CurrentAddress) == 8580);
static_assert(offsetof(BoundAdapterList64, AdapterExtra) == 8772);
static_assert(sizeof(FrameBuffer64) == 1574 && offsetof(FrameBuffer64, DeviceFlags) == 16);
static_assert(offsetof(FrameBuffer64, Reserved) == 36 && offsetof(FrameBuffer64, Frame) == 52);
static_assert(offsetof(FrameBatchRequest64, Buffers) == 16 && sizeof(FrameRequest64) == 16);
static_assert(sizeof(AdapterFlagsRecord64) == 12 && sizeof(AdapterEventRecord64) == 16);
static_assert(offsetof(AdapterOidRecord64, Data) == 16);

// Copies one frame record into the other form (native and 64-bit): flags, length, the three driver
// words, the reserved bytes and Length bytes of the frame; Link is left alone. False, with nothing
// copied, when Length does not fit both Frame areas.
template <typename To, typename From>
inline bool CopyFrameRecord(const From& from, To* to) {
    if (from.Length > sizeof to->Frame || from.Length > sizeof from.Frame) return false;
    to->DeviceFlags = from.DeviceFlags;
    to->Length = from.Length;
    to->DriverWord1 = from.DriverWord1;
    to->DriverWord2 = from.DriverWord2;
    to->DriverWord3 = from.DriverWord3;
    for (size_t k = 0; k < sizeof to->Reserved; ++k) to->Reserved[k] = from.Reserved[k];
    __builtin_memcpy(to->Frame, from.Frame, from.Length);
    return true;
}

// The receive stamp of a read frame, in either record form: when the kernel received it, on the
// monotonic clock in 100-ns units (host/Clock.h's Monotonic100ns), so that a frame's delay runs
// from its arrival and not from when a thread got to it. 0 when the back-end has no receive time.
template <typename Record>
inline uint64_t ReceiveStamp(const Record& record) {
    return uint64_t{record.DriverWord3} << 32 | record.DriverWord2;
}
template <typename Record>
inline void SetReceiveStamp(Record* record, uint64_t stamp) {
    record->DriverWord2 = static_cast<uint32_t>(stamp);
    record->DriverWord3 = static_cast<uint32_t>(stamp >> 32);
}

// Bytes of a 64-bit FrameBatchRequest over n frames.
constexpr size_t FrameBatchRequest64Size(size_t n) {
    return offsetof(FrameBatchRequest64, Buffers) + n * sizeof(uint64_t);
}
// Bytes of a record table of n records.
constexpr size_t RecordTableSize(size_t n) {
    return offsetof(RecordTable, Records) + n * kRecordSize;
}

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
