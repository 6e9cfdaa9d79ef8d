// The frame classifier: decides which flow a received frame belongs to.
//
// Thread safety: S_ReceiveFrame is called by the adapter thread of the receiving side; both sides'
// threads may call it at the same time. It reads the installed flow contexts of its side without a
// lock (see FlowDefinition.h for how they are published) and keeps no state between calls.
#pragma once

#include <cstdint>

// Frame-type bits returned by S_ReceiveFrame.
constexpr uint32_t FRAME_IPV4 = 0x01;      // the header chain reaches EtherType 0x0800
constexpr uint32_t FRAME_IPV6 = 0x02;      // the chain reaches 0x86DD
constexpr uint32_t FRAME_ARP = 0x04;       // the chain reaches 0x0806
constexpr uint32_t FRAME_OTHER = 0x08;     // another type, and no VLAN tag or MPLS label was read
constexpr uint32_t FRAME_RAW_IPV4 = 0x10;  // informational: looks like IPv4 without Ethernet header
constexpr uint32_t FRAME_DTX = 0x20;       // an RTP packet of the flow's learned DTX payload type

// Shortest frame the classifier accepts (Ethernet header and a minimal IPv4 header).
constexpr uint32_t kMinClassifiedFrame = 34;

// Classifies one frame received on `side` (0 or 1). Returns false (and classifies nothing) when the
// side is out of range, the frame is shorter than 34 bytes or an output is missing. Otherwise sets
// *flow to 0..16, or 17 (NO_FLOW) when no flow takes the frame, *frameType to the FRAME_* bits and
// *payloadOffset to the transport-payload offset (IPv6: the transport header's offset; 0 for a
// frame that is neither IPv4 nor IPv6). Reads only frame[0, length).
bool S_ReceiveFrame(int side, uint32_t length, uint8_t* frame, int* flow, uint32_t* frameType,
                    uint32_t* payloadOffset);
