// FrameFinisher: what becomes of one received frame, whichever way it came from the kernel (a
// ring slot, a message of the whole-frame socket, a message of the socket way).
//
// The kernel hands a frame over without the outer VLAN tag (apart, in the slot or the auxiliary
// data) and, with PACKET_VNET_HDR, with what its sender left to its device (OffloadState). The
// finisher answers one of:
// - a whole frame: the tag put back, a partial checksum completed, within 1514 bytes plus four
//   per VLAN tag; written at the caller's `out`;
// - a cut: a GSO frame whose segments the caller then writes (MakeSegment) in order, from the
//   frame at `frame` (the tag put back);
// - a drop: the reason and the wire frames it stands for (a GSO frame: its payload in pieces of
//   its GSO size; any other frame: one).
// The caller counts drops by reason and hands frames over; a frame the kernel refused to hand
// over (no bytes exist) never reaches the finisher.
//
// Pure: no system call, no state, any thread. Every input is bounded: nothing is read past
// `length` bytes at `bytes`, nothing written past `outSize` bytes at `out`.
#pragma once

#include <cstdint>

#include "host/driver/FrameFormat.h"
#include "host/driver/Offload.h"

namespace host::driver {

// The VLAN tag the kernel took off a frame, as it says it: its TPID (0x8100 unless the kernel
// says otherwise) and TCI.
struct VlanTag {
    bool present = false;
    uint16_t tpid = kTpid8021Q;
    uint16_t tci = 0;
};

// One received frame.
struct ReceivedFrame {
    const uint8_t* bytes = nullptr;  // the frame as handed over, without the tag taken off
    uint32_t length = 0;             // bytes at hand
    uint32_t wireLength = 0;         // the frame's length: more than length when it was cut short
    VlanTag tag;
    OffloadState state;  // all zero: nothing left to a device
    // The caller keeps the frame at `out` until its segments are written (the whole-frame
    // socket): a GSO frame may be cut. Without it a GSO frame is dropped as its wire frames.
    bool mayCut = false;
};

// Why a frame is not handed over. The counters they go to: kTooShort and kChecksum in
// oversizeDropped; kTooLong and kGsoTooLong in oversizeDropped and longDropped; the kGso kinds
// but kGsoTooLong in uncutDropped.
enum class DropReason : uint8_t {
    kTooShort,       // shorter than the two addresses
    kTooLong,        // over 1514 bytes plus four per VLAN tag, or longer than the room to read it
    kChecksum,       // the partial checksum's field or start lies outside the frame
    kGsoTooLong,     // a GSO frame whose segments would be too long (a jumbo MTU's)
    kGsoTypeNotCut,  // a GSO type other than TCPv4, TCPv6, UDP (L4)
    kGsoHeaders,     // a GSO frame whose headers do not parse or do not match its type
    kGsoNoRoom,      // a GSO frame on a way that does not keep frames to cut them
};

struct FinishedFrame {
    enum Kind : uint8_t { kWhole, kCut, kDrop };
    Kind kind = kDrop;
    uint32_t length = 0;  // kWhole: the frame's length at out
    // kCut: the frame the plan cuts (at out when a tag was put back, else at bytes) and its plan.
    const uint8_t* frame = nullptr;
    SegmentPlan plan;
    DropReason reason = DropReason::kTooShort;  // kDrop
    uint64_t wireFrames = 0;                    // kDrop: the wire frames the frame stands for
};

// Finishes `in` into `out` (outSize bytes; kMaxTaggedFrameLength at least). `in.bytes` may be
// `out` or `out + kVlanTagLength` (a frame read into the room a tag needs): a tag is put back in
// place then.
FinishedFrame FinishFrame(const ReceivedFrame& in, uint8_t* out, uint32_t outSize);

// The wire frames a GSO frame of `length` bytes, `available` of them at `frame`, stands for: its
// payload after the headers that parse in those bytes (else after the Ethernet header), in
// pieces of gsoSize; at least one. *headerLength: the headers counted.
uint64_t WireFramesOf(const uint8_t* frame, uint32_t available, uint32_t length, uint16_t gsoSize,
                      uint32_t* headerLength);

}  // namespace host::driver
