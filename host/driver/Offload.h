// Offload: makes whole the frames a sender left for its device to finish, as a wire would carry
// them.
//
// A Linux sender with tx checksumming leaves its TCP/UDP checksum partial (the pseudo-header sum
// in the checksum field, the rest for the device), and with TSO/USO hands one frame of up to 64 KB
// for the device to cut. On veth and tap nothing finishes them; the kernel says so in the
// virtio_net_hdr it puts before each frame of a packet socket with PACKET_VNET_HDR (OffloadState).
// This unit does what the kernel's software fallback does at a device's egress:
// - CompleteChecksum: the ones' complement sum from checksumStart to the frame's end, stored at
//   checksumStart + checksumOffset (skb_checksum_help); for SCTP (field at offset 8 of an SCTP
//   header) the CRC32c of its packet, stored little-endian (skb_crc32c_csum_help);
// - PlanSegments and MakeSegment: a TCPv4, TCPv6 or UDP (L4) GSO frame, with up to two VLAN tags
//   and IPv6 extension headers, cut into frames of gsoSize payload bytes each: IPv4 total length,
//   identifier (+1 per segment) and header checksum, IPv6 payload length, TCP sequence number,
//   FIN and PSH on the last segment only, CWR on the first only, UDP length, and each segment's
//   L4 checksum completed from the sender's pseudo-header sum, its length replaced (or, for a
//   TCP segment that may be sent whole again, left partial until something needs it).
// - Tunnelled TCP and UDP: the kernel hands a GSO frame of a VXLAN or GENEVE (UDP) or GRE tunnel
//   over IPv4 or IPv6 with the TCPv4/TCPv6/UDP type of its inner packet and the checksum start at
//   the inner TCP or UDP header; the vnet header says nothing of the tunnel. Such a frame is cut
//   as the kernel's UDP-tunnel and GRE segmentation cut it: the inner packet as above, and around
//   each segment the outer UDP length, the outer UDP checksum when the sender's is not zero, the
//   GRE checksum when the GRE header has one, the outer IPv4 total length, identifier (+1 per
//   segment) and header checksum or the outer IPv6 payload length. The tunnel is found from the
//   frame: GRE by its protocol number, GENEVE by its port 6081 or its version-0 header carrying
//   Ethernet, otherwise a UDP payload with a VXLAN header's instance flag as VXLAN (any port); the
//   inner headers must then parse and match the type. A UDP type is taken as a tunnel's inner UDP
//   only when the checksum start lies past the outer UDP header. An SCTP checksum inside a tunnel
//   is completed as CRC32c too.
// - PlanMerge, SegmentFollows and WriteMergedHeaders: the other way, for a send. Consecutive
//   segments of one untunnelled TCPv4 or TCPv6 cut, unchanged since, are handed back to the
//   kernel as the GSO frame they came from (headers of the first, lengths and flags of the whole,
//   the checksum left partial) with the virtio_net_hdr that makes the kernel cut it as this unit
//   does: cutting the merged frame with PlanSegments and MakeSegment gives those segments byte
//   for byte. A segment whose headers are not what that cut would make of it (an IPv4 identifier
//   that does not step by one, a field changed) does not follow.
//
// Pure functions on caller-owned bytes: no state, no allocation, any thread. Every input is
// bounded: a frame that does not parse is refused (false / 0), never read past its length.
#pragma once

#include <cstdint>

namespace host::driver {

// struct virtio_net_hdr's flags and gso_type.
constexpr uint8_t kOffloadNeedsChecksum = 1;
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoUdpFragments = 3;  // UFO: IP fragments; not cut here
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoUdpL4 = 5;
constexpr uint8_t kGsoEcn = 0x80;  // with a TCP type: the sender set CWR on purpose
constexpr uint32_t kVnetHeaderLength = 10;

// The tunnel around the TCP a GSO frame carries.
constexpr uint8_t kTunnelNone = 0;
constexpr uint8_t kTunnelUdp = 1;  // VXLAN or GENEVE
constexpr uint8_t kTunnelGre = 2;

// What the kernel says of a frame before its device finished it, in host byte order. Offsets are
// from the frame's first byte (its destination address).
struct OffloadState {
    uint8_t flags = 0;
    uint8_t gsoType = kGsoNone;
    uint16_t gsoSize = 0;
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;
    // hdr_len: written for a send (the bytes of headers before the payload); never read from a
    // received header, whose value is not trusted.
    uint16_t headerLength = 0;
};

// A struct virtio_net_hdr in the byte order of a packet socket (the host's).
OffloadState ReadVnetHeader(const uint8_t* header);
// The 10-byte header of `state` at `header`, as a tap device or a packet socket reads it.
void WriteVnetHeader(const OffloadState& state, uint8_t* header);

// Whether the frame needs any of this unit's work.
inline bool NeedsFinishing(const OffloadState& state) {
    return state.gsoType != kGsoNone || (state.flags & kOffloadNeedsChecksum) != 0;
}

// Completes the partial checksum at start + offset by the rule of the protocol whose header is
// at start: CRC32c for SCTP, the Internet checksum otherwise. False (frame untouched) when the
// field or the start lies outside the frame.
bool CompleteChecksum(uint8_t* frame, uint32_t length, uint32_t start, uint32_t offset);

// How a GSO frame is cut.
struct SegmentPlan {
    uint32_t frameLength = 0;
    uint32_t networkOffset = 0;    // the IPv4 or IPv6 header of the TCP or UDP cut (inner one)
    uint32_t transportOffset = 0;  // the TCP or UDP header cut
    uint32_t headerLength = 0;     // every byte before the payload
    uint32_t segmentSize = 0;      // payload bytes per segment, the last one's at most
    uint32_t count = 0;            // segments
    bool ipv4 = false;
    bool tcp = false;
    bool ownPseudoHeader = false;  // the sender's checksum field holds no pseudo-header sum
    uint8_t tunnel = kTunnelNone;  // the outer fields below count only with a tunnel
    uint32_t outerNetworkOffset = 0;
    uint32_t outerTransportOffset = 0;  // the UDP or GRE header
    bool outerIpv4 = false;
    bool outerChecksum = false;  // a non-zero outer UDP checksum, or a GRE checksum
};

// Plans the cut of a GSO frame (state.gsoType other than kGsoNone). False when the type is not
// one of TCPv4, TCPv6, UDP L4, the headers do not parse or do not match the type (the inner
// ones in a tunnel), an IPv4 header says fragment, the frame carries no payload, or
// a segment would be longer than maxSegmentLength.
bool PlanSegments(const uint8_t* frame, uint32_t length, const OffloadState& state,
                  uint32_t maxSegmentLength, SegmentPlan* plan);

// Writes segment `index` (< plan.count) of the frame `plan` was made for into `out`, which holds
// at least headerLength + segmentSize bytes; its length. With checksumPending, the segment of an
// untunnelled TCP cut keeps its checksum partial: the field holds the segment's own pseudo-header
// sum (as a sender leaves it to its device), every other byte as without it, and
// CompletePartialTcpChecksum (Protocol.h) from plan.transportOffset makes it the segment written
// without it; a UDP or tunnelled cut is always written whole (a tunnel's outer checksum covers the
// inner one).
uint32_t MakeSegment(const uint8_t* frame, const SegmentPlan& plan, uint32_t index, uint8_t* out,
                     bool checksumPending = false);

// Whether the cut of `frame` (planned as `plan`) is one a send may hand back whole: TCP without a
// tunnel, at least two segments, and a sender's pseudo-header sum that is the one of its
// addresses and length (so that the kernel, which completes the merged frame's checksum from
// that sum, makes the same checksums as the cut did).
bool MayMergeCut(const uint8_t* frame, const SegmentPlan& plan);

// The merge of segments of one cut back into a GSO frame: the headers of its first segment.
struct MergePlan {
    uint32_t networkOffset = 0;
    uint32_t transportOffset = 0;
    uint32_t headerLength = 0;  // every byte before the payload
    uint32_t segmentSize = 0;   // the first segment's payload: every one's but the last's
    bool ipv4 = false;
};
// The largest merged frame: its IP packet fits an IPv4 total length (and an IPv6 payload length).
constexpr uint32_t kMaxMergedIpLength = 65535;
// The longest headers a merge takes (Ethernet, tags, IP with options or extension headers, TCP).
constexpr uint32_t kMaxMergedHeaderLength = 256;

// Plans a merge starting at `first`, a frame of `length` bytes: false unless it is an untunnelled
// TCPv4 (ipv4) or TCPv6 segment with payload, headers of at most kMaxMergedHeaderLength bytes
// consistent with its length (IPv4 total
// length and header checksum, IPv6 payload length), and neither FIN nor PSH (only a cut's last
// segment has them).
bool PlanMerge(const uint8_t* first, uint32_t length, bool ipv4, MergePlan* plan);

// How `segment` stands to the run that starts at `first`, as its segment `index` (> 0).
enum class Follows {
    kNo,      // not what cutting the merged frame would make there: the run ends before it
    kMiddle,  // a full segment without FIN or PSH: the run may go on after it
    kLast,    // shorter than the first, or with FIN or PSH: the run ends with it
};
// Compares the segment's headers with what the cut of the merged frame would give as its segment
// `index` (IPv4 identifier + index, sequence number + index x segmentSize, lengths, IPv4 header
// checksum, FIN and PSH only on the last, CWR only on the first), every byte but the L4
// checksum, which the cut made from the same payload.
Follows SegmentFollows(const uint8_t* first, const MergePlan& plan, const uint8_t* segment,
                       uint32_t length, uint32_t index);

// Writes the headers (plan.headerLength bytes) of the GSO frame that a run of `first` ... `last`
// with `payload` bytes in all stands for, into `out`, and *state the virtio_net_hdr that makes the
// kernel cut it as MakeSegment does: the first segment's headers with the whole's lengths, IPv4
// header checksum redone, FIN and PSH of the last, the TCP checksum field the pseudo-header sum of
// the whole (partial, completed by whoever cuts it), gso size the first's payload, the ECN type
// flag when the first has CWR.
void WriteMergedHeaders(const uint8_t* first, const MergePlan& plan, const uint8_t* last,
                        uint32_t payload, uint8_t* out, OffloadState* state);

}  // namespace host::driver
