// FrameFormat: the numbers of the frames the driver reads and writes: Ethernet and its VLAN tags,
// the EtherTypes and IP protocols it parses, their header lengths. One set for the frame finisher
// (FrameFinisher.h), the offload unit (Offload.h), the driver protocol's frame sizes (Protocol.h)
// and the back-ends, so that they agree on which frames are tagged and where headers end.
//
// Plain constants and pure functions on caller-owned bytes: no state, any thread.
#pragma once

#include <cstdint>

namespace host::driver {

// Ethernet: two addresses, then the EtherType; a VLAN tag (its TPID, then its TCI) sits between
// the addresses and the EtherType, four bytes each.
constexpr uint32_t kMacPairLength = 12;
constexpr uint32_t kEthernetHeaderLength = 14;
constexpr uint32_t kVlanTagLength = 4;
// Tags looked through (and, on the driver's frames, kept) per frame at most.
constexpr uint32_t kMaxVlanTags = 2;

// Tag protocol identifiers: 802.1Q, 802.1ad, and the 0x9100 of QinQ before 802.1ad.
constexpr uint16_t kTpid8021Q = 0x8100;
constexpr uint16_t kTpid8021AD = 0x88A8;
constexpr uint16_t kTpidQinQ = 0x9100;

// EtherTypes: IPv4, IPv6, and an Ethernet frame (what GRE or GENEVE carries).
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEtherBridging = 0x6558;

// IP protocol numbers and header lengths (IPv4 and TCP without options, as the least they are).
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolGre = 47;
constexpr uint8_t kProtocolSctp = 132;
constexpr uint32_t kIpv4MinHeaderLength = 20;
constexpr uint32_t kIpv6HeaderLength = 40;
constexpr uint32_t kTcpMinHeaderLength = 20;
constexpr uint32_t kUdpHeaderLength = 8;

// Whether the EtherType field's value says a VLAN tag.
constexpr bool IsVlanTpid(uint16_t type) {
    return type == kTpid8021Q || type == kTpid8021AD || type == kTpidQinQ;
}

// The VLAN tags that follow the two addresses of a frame, at most kMaxVlanTags.
inline uint32_t CountVlanTags(const uint8_t* frame, uint32_t length) {
    uint32_t tags = 0;
    for (uint32_t at = kMacPairLength; tags < kMaxVlanTags && at + 2 <= length;
         at += kVlanTagLength) {
        if (!IsVlanTpid(static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]))) break;
        ++tags;
    }
    return tags;
}

}  // namespace host::driver
