// Packet-content change: the last impairment of a frame, a change of its bytes in place.
//
// For each flow and side a PACKETCONTENTTABLE says, frame by frame, whether the frame is changed,
// and carries the flow's sPacketImpairment: which zone of the frame (nOffsetStart, length), how
// many bytes of it, and what is done to each chosen byte (invert bits, swap bits, flip one random
// bit, swap bytes pairwise, write a hexadecimal pattern). When asked, the IPv4 header checksum and
// the TCP, UDP, ICMP, ICMPv6 or IGMP checksum are then recomputed over the changed frame.
//
// Invariants: nothing is written outside frame[0, length); the zone is cut to the frame; checksums
// cover the real IPv4 header length and the IP datagram without Ethernet padding; a transport
// checksum is never recomputed for a fragment (it covers bytes the frame does not hold).
//
// Thread safety: S_ChangePacketContent runs on the adapter thread of the receiving side; it uses
// that side's content scratch and a random source of the calling thread. Installers hand tables
// over through asPacketContentTable (see PublishedTable).
#pragma once

#include <cstdint>

#include "engine/EngineModel.h"
#include "engine/InstalledTable.h"
#include "schema/Records.h"

struct DATAINTERFACE;

// Longest frame the change accepts (the size of the side's content scratch).
constexpr uint32_t kMaxContentFrame = 1528;

// A content table as built by a generator and installed for one flow and side.
struct PACKETCONTENTTABLE {
    char szLawName[40];
    int32_t nInterface;
    sPacketImpairment sImpairment;
    int32_t nCount;                    // kLawTableValues
    int32_t anValue[kLawTableValues];  // 0 = leave the frame, other values = change it
    int32_t nContext;
};

// Consumption of the installed content table of one flow on one side; owned by the side's adapter
// thread.
struct PACKETCONTENTSTATE {
    int32_t nIndex = 0;                           // next value
    PACKETCONTENTTABLE* pContentTable = nullptr;  // the adopted buffer, or null
};

// asPacketContentTable[flow][side]: the installed content tables. Published by
// EthernetBridge::fSetPacketContent (generator threads); adopted and read by the adapter thread
// of `side`. See PublishedTable for the hand-over.
extern PublishedTable<PACKETCONTENTTABLE> asPacketContentTable[NB_FLOW][kSideCount];

// What the change did, for the flow's text trace.
struct CONTENTCHANGEINFO {
    uint8_t bChanged;      // the frame's content was changed
    int32_t nFirstByte;    // first byte of the zone
    int32_t nRangeLength;  // length of the zone
};

// Installs a copy of `table` for its flow and side; false (nothing installed) for a flow not
// 0..16 or a side not 0 or 1. Any thread.
bool InstallPacketContentTable(const PACKETCONTENTTABLE& table);

// Changes frame[0, length) in place by the flow's installed table; returns true when it changed
// the frame. `info` may be null. A non-zero *pendingChecksum (a segment whose TCP checksum the
// driver left partial: its TCP header's offset, Protocol.h) is completed just before the change
// and set to 0, so that the frame changed is the one a wire would have carried. Adapter thread of
// the receiving side.
bool S_ChangePacketContent(DATAINTERFACE* pInterface, uint32_t length, int flow, uint8_t* frame,
                           CONTENTCHANGEINFO* info, uint32_t* pendingChecksum = nullptr);

// The Internet checksum (RFC 1071) of data[0, length): the one's complement of the one's complement
// sum of the 16-bit big-endian words, an odd last byte padded with zero. The result is to be
// written into the header field in network byte order.
uint16_t ComputeChecksum(const uint8_t* data, uint32_t length);

// Seeds the calling thread's random source of the content change (tests; each thread is otherwise
// seeded from the clock and its own address on first use).
void SeedContentRandom(uint64_t seed);
