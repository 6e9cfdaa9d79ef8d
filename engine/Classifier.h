// The frame classifier: decides which flow a received frame belongs to.
//
// The road of one frame through S_ReceiveFrame:
//   1. refuse a bad side or a frame shorter than 34 bytes;
//   2. walk the header chain (VLAN tags, MPLS labels and their inner Ethernet header, then IPv4,
//      IPv6 with its extension headers, or ARP) into a FRAMEINFO / IPV6INFO;
//   3. try the running flows 0..15 that have a definition on this side, in order, each by its
//      pattern and then parameter set by parameter set (lower layer, then application level);
//      a set takes what its own criteria select: the other side's filter of the flow only lends
//      its RTP payload criteria to a set that has application-level criteria of its own;
//   4. else the catch-all flow 16 when it runs and has a definition on this side; else NO_FLOW.
//
// Thread safety: S_ReceiveFrame is called by the adapter thread of the receiving side; both sides'
// threads may call it at the same time. It reads the published flow contexts
// inside a ClassifierReadSection (FlowDefinition.h), reads abFlowActive and abMaskDefined with
// acquire loads, keeps no state between calls and allocates nothing.
//
// Bounds: every read of the frame is bounded by its length (capped at 65535 for the walk's 16-bit
// offsets). A frame too short for what a check needs fails that check; it is still classified.
#pragma once

#include <cstdint>

#include "engine/FlowDefinition.h"

struct DATAINTERFACE;

// Frame-type bits returned by S_ReceiveFrame.
constexpr uint32_t FRAME_IPV4 = 0x01;      // the header chain reaches EtherType 0x0800
constexpr uint32_t FRAME_IPV6 = 0x02;      // the chain reaches 0x86DD
constexpr uint32_t FRAME_ARP = 0x04;       // the chain reaches 0x0806
constexpr uint32_t FRAME_OTHER = 0x08;     // another type, and no VLAN tag or MPLS label was read
constexpr uint32_t FRAME_RAW_IPV4 = 0x10;  // informational: looks like IPv4 without Ethernet header
constexpr uint32_t FRAME_DTX = 0x20;       // an RTP packet of the flow's learned DTX payload type

// Shortest frame the classifier accepts (Ethernet header and a minimal IPv4 header).
constexpr uint32_t kMinClassifiedFrame = 34;
constexpr int kMaxKeptTags = 10;

// What the header chain walk found in one frame (built zeroed per frame).
struct FRAMEINFO {
    uint32_t ulSrcAddr, ulDstAddr;  // IPv4 addresses as the four bytes stand in the frame
    uint16_t usSrcPort, usDstPort;  // first two words of the transport header, host order
    uint16_t usReserved;
    uint16_t usIPOffset;  // offset of the IP header (Ethernet, VLAN and MPLS headers' length)
    uint16_t usTransportOffset;  // offset of the transport header
    uint16_t usDataOffset;       // offset of the transport payload, never above the frame length
    uint16_t usDataLength;       // frame length - usDataOffset
    uint16_t usVlanCount;
    uint16_t ausVlanId[kMaxKeptTags];  // 12-bit VLAN IDs in frame order
    uint16_t usMplsCount;
    uint32_t aulMplsLabel[kMaxKeptTags];  // 20-bit labels in frame order
    uint8_t bProtocol;
    uint8_t bTos;
    uint8_t bIPv4;  // the frame carries IPv4
    // Completeness of what was read; a check needing a part that is missing fails.
    uint8_t bIPHeaderComplete;  // the 20-byte IPv4 header lies within the frame
    uint8_t bPortsComplete;     // the transport header's first four bytes lie within the frame
    uint16_t usArpOffset;       // offset of the ARP header (ARP frames)
    uint16_t usFrameLength;     // the frame's length as classified (bounds every later read)
};

// What the walk found in an IPv6 frame (built zeroed per frame).
struct IPV6INFO {
    uint8_t abSrcAddr[16];
    uint8_t abDstAddr[16];
    uint16_t usSrcPort, usDstPort;  // host order
    uint16_t usIPOffset;
    uint16_t usTransportOffset;
    uint16_t usDataLength;  // frame length - usTransportOffset
    uint8_t bNextHeader;    // the upper-layer protocol
    uint8_t bTrafficClass;
    uint8_t bFragment;
    uint32_t ulFragmentId;
    uint16_t usFragmentOffset;
    uint8_t bMoreFragments;
    uint8_t bHeaderComplete;  // the 40-byte header lies within the frame
    uint8_t bPortsComplete;   // TCP/UDP ports lie within the frame
};

// Classifies one frame received on `side` (0 or 1). Returns false (and classifies nothing) when the
// side is out of range, the frame is shorter than 34 bytes or an output is missing. Otherwise sets
// *flow to 0..16, or 17 (NO_FLOW) when no flow takes the frame, *frameType to the FRAME_* bits and
// *payloadOffset (when given) to the transport-payload offset (IPv6: the transport header's
// offset; 0 for a frame that is neither IPv4 nor IPv6). Reads only frame[0, length).
bool S_ReceiveFrame(int side, uint32_t length, uint8_t* frame, int* flow, uint32_t* frameType,
                    uint32_t* payloadOffset);

// Lower-layer checks of one parameter set. A criterion passes when (found XOR its exclusion flag).

// MACs, frame size, EtherType, VLAN IDs and MPLS labels; each passing criterion sets *hit.
bool CompareEthLevel(const uint8_t* frame, uint32_t length, const FRAMEINFO& info,
                     const LOWERLAYERMASK& lower, bool* hit);
// IPv4 DSCP, protocol, addresses and ports.
bool Maskv4(const FRAMEINFO& info, const LOWERLAYERMASK& set, const DATAINTERFACE& side, int flow);
// IPv6 traffic class, next header, address prefixes and ports.
bool Maskv6(const IPV6INFO& info, const LOWERLAYERMASK& set, const DATAINTERFACE& side, int flow);
// ARP operation code.
bool CompareARPLevel(const uint8_t* frame, uint32_t length, const FRAMEINFO& info,
                     const LOWERLAYERMASK& set, const DATAINTERFACE& side, int flow);
bool IsDSCPMatching(uint8_t tos, const LOWERLAYERMASK& set);
bool IsProtocolMatching(uint8_t protocol, const LOWERLAYERMASK& set);
// The classifier's list test, honouring "!=" items: true with an include hit and no exclusion hit,
// or when only exclusion items were read and none held the value.
bool OneInRange(uint32_t value, const RANGELIST& list);
// True when (frame[offset + k] & mask[k]) == result[k] for k < min(length, 50); false for a length
// of 0 or less, a negative offset or a pattern running past the frame.
bool PatternCompare(const uint8_t* frame, uint32_t frameLength, int32_t offset,
                    const unsigned char* mask, const unsigned char* result, int32_t length);

// Reads the IPv4 header at info.usIPOffset and the transport header after it into `info`.
void GetIPValue(const uint8_t* frame, uint32_t length, FRAMEINFO& info);
// Reads the IPv6 header at info.usIPOffset and walks its extension headers. True when an
// upper-layer protocol was reached.
bool GetIPv6Header(const uint8_t* frame, uint32_t length, IPV6INFO& info);

// Application-level checks of one parameter set (AppLevel.cpp; the sessions they remember are in
// SessionTracking.h). They run on the adapter thread of the receiving side.
//   CompareAppLevel: whether the frame meets the set's application-level criteria (and feeds the
//     sessions they track); kNotRequired when the set has none.
//   IPv4Content: the frame belongs to an FTP data connection or RTP stream tracked for the flow
//     (and passes the set's RTP payload criteria); *payloadType receives the RTP payload type.
//   CompareAppLevelV6: the same criteria on an IPv6 frame's payload (sessions are IPv4 only).
bool IsAppLevelRequired(const APPLEVELMASK& set);
bool IsRtpPayloadRequired(const DATAINTERFACE& side, int flow, int set, const FRAMEINFO& info);
enum class AppLevelVerdict { kNoMatch = 0, kMatch = 1, kNotRequired = 2 };
AppLevelVerdict CompareAppLevel(const uint8_t* frame, const FRAMEINFO& info,
                                const APPLEVELMASK& set, DATAINTERFACE& side, int flow);
bool IPv4Content(DATAINTERFACE& side, int flow, const APPLEVELMASK& set, int setIndex,
                 const FRAMEINFO& info, const uint8_t* frame, int* payloadType);
bool CompareAppLevelV6(const uint8_t* frame, const IPV6INFO& info, const APPLEVELMASK& set,
                       DATAINTERFACE& side, int flow);
// The simple list test of the application-level criteria: false in open-value mode; otherwise true
// when one of the items before the end marker holds lFrom <= value <= lTo (unsigned); "!=" items
// are not told apart.
struct SimpleRangeTest {};
bool OneInRange(uint32_t value, const RANGELIST& list, SimpleRangeTest);
// The RTP payload type learned as the flow's silence (DTX) type on this side; 0 when none.
int LearnedDtxPayloadType(const DATAINTERFACE& side, int flow);
