// Internet checksums of an IPv4 packet carried in a FrameBuffer: an untagged Ethernet frame with
// the IPv4 header at frame offset 14.
//
// Every header length and total length the packet states is checked against the frame's Length
// first: a packet that claims more than the frame holds, a header shorter than 20 bytes or a
// frame too short for its headers is left unchanged (the helpers answer 0). Nothing is read or
// written past Length, but for the zero pad byte of an odd-length payload, which is written
// just after the packet when the frame area has room for it.
//
// Thread safety: stateless; the caller owns the frame.
#pragma once

#include <cstdint>

#include "host/driver/Protocol.h"

// Recomputes and stores the IPv4 header checksum; returns it (host order).
uint16_t RecomputeIpHeaderChecksum(FrameBuffer* frame);
// For protocol 1 (ICMP), 6 (TCP) and 17 (UDP) respectively: recomputes and stores the checksum
// of the IP payload (TCP and UDP with their pseudo-header); returns it (host order), 0 when the
// packet is of another protocol or does not fit its frame.
uint16_t RecomputeIcmpChecksum(FrameBuffer* frame);
uint16_t RecomputeTcpChecksum(FrameBuffer* frame);
uint16_t RecomputeUdpChecksum(FrameBuffer* frame);
