#include "host/driver/Offload.h"

#include <cstring>

#include "host/driver/FrameFormat.h"

namespace host::driver {

namespace {

constexpr uint32_t kSctpChecksumOffset = 8;
constexpr uint32_t kVxlanHeaderLength = 8;
constexpr uint8_t kVxlanInstanceFlag = 0x08;
constexpr uint16_t kGenevePort = 6081;
constexpr uint32_t kGeneveHeaderLength = 8;
constexpr uint16_t kGreChecksumFlag = 0x8000;
constexpr uint16_t kGreRoutingFlag = 0x4000;
constexpr uint16_t kGreKeyFlag = 0x2000;
constexpr uint16_t kGreSequenceFlag = 0x1000;
constexpr uint16_t kGreVersionMask = 0x0007;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;
// IPv6 extension headers a GSO frame may carry before its TCP or UDP header, as the kernel's
// segmentation walks them: hop-by-hop options, routing, destination options.
constexpr uint8_t kIpv6HopByHop = 0;
constexpr uint8_t kIpv6Routing = 43;
constexpr uint8_t kIpv6DestinationOptions = 60;
constexpr int kMaxExtensionHeaders = 8;

uint16_t Get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

void Put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

uint32_t Get32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void Put32(uint8_t* at, uint32_t value) {
    Put16(at, static_cast<uint16_t>(value >> 16));
    Put16(at + 2, static_cast<uint16_t>(value));
}

// The ones' complement sum of bytes as big-endian 16-bit words, not folded.
uint64_t Sum(const uint8_t* data, uint32_t length, uint64_t sum = 0) {
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) sum += Get32(data + i);
    if (i + 2 <= length) {
        sum += Get16(data + i);
        i += 2;
    }
    if (i < length) sum += uint32_t{data[i]} << 8;
    return sum;
}

uint16_t Fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The pseudo-header sum a sender puts in a partial checksum field: addresses, protocol, L4 length.
uint16_t PseudoHeaderSum(const uint8_t* frame, const SegmentPlan& plan, uint32_t l4Length) {
    const uint8_t* ip = frame + plan.networkOffset;
    uint64_t sum = plan.tcp ? kProtocolTcp : kProtocolUdp;
    sum += l4Length;
    sum = plan.ipv4 ? Sum(ip + 12, 8, sum) : Sum(ip + 8, 32, sum);
    return Fold(sum);
}

// The CRC32c (Castagnoli, reflected polynomial 0x82F63B78) table, one byte at a time.
struct Crc32cTable {
    uint32_t entries[256];
    constexpr Crc32cTable() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0);
            entries[i] = crc;
        }
    }
};
constexpr Crc32cTable kCrc32c;

uint32_t Crc32c(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i)
        crc = kCrc32c.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The ones' complement checksum of length bytes at data, stored at data + field; the field's
// own bytes are part of the sum (they hold the pseudo-header sum, or zero).
void StoreChecksum(uint8_t* data, uint32_t length, uint32_t field) {
    uint16_t checksum = static_cast<uint16_t>(~Fold(Sum(data, length)));
    // As the kernel does: a computed zero is sent as its other form, which UDP reads as "none".
    Put16(data + field, checksum == 0 ? 0xFFFF : checksum);
}

// A pseudo-header sum in a checksum field counted the L4 length `from`: made to count `to`.
void ReplaceLength(uint8_t* field, uint32_t from, uint32_t to) {
    uint64_t pseudo = Get16(field);
    pseudo += static_cast<uint16_t>(~Fold(from)) + uint64_t{to};
    Put16(field, Fold(pseudo));
}

// An IPv4 or IPv6 header and the protocol after it.
struct Network {
    uint32_t offset = 0;     // the IP header
    uint32_t transport = 0;  // the header after it and its IPv6 extension headers
    uint8_t protocol = 0;
    bool ipv4 = false;
};

// The IP header of etherType at `at`. False when it does not parse or is an IPv4 fragment (a
// fragment is never a GSO frame nor carries a whole L4 packet to check).
bool ParseNetwork(const uint8_t* frame, uint32_t length, uint16_t etherType, uint32_t at,
                  Network* network) {
    const uint8_t* ip = frame + at;
    network->offset = at;
    if (etherType == kEtherIpv4) {
        if (at + kIpv4MinHeaderLength > length || ip[0] >> 4 != 4) return false;
        uint32_t ipHeader = uint32_t{ip[0] & 0x0Fu} * 4;
        if (ipHeader < kIpv4MinHeaderLength || at + ipHeader > length ||
            (Get16(ip + 6) & 0x3FFF) != 0)
            return false;
        network->ipv4 = true;
        network->protocol = ip[9];
        network->transport = at + ipHeader;
        return true;
    }
    if (etherType != kEtherIpv6 || at + kIpv6HeaderLength > length || ip[0] >> 4 != 6) return false;
    network->ipv4 = false;
    uint8_t protocol = ip[6];
    uint32_t next = at + kIpv6HeaderLength;
    for (int n = 0;
         n < kMaxExtensionHeaders && (protocol == kIpv6HopByHop || protocol == kIpv6Routing ||
                                      protocol == kIpv6DestinationOptions);
         ++n) {
        if (next + 2 > length) return false;
        protocol = frame[next];
        next += (uint32_t{frame[next + 1]} + 1) * 8;
    }
    if (next > length) return false;
    network->protocol = protocol;
    network->transport = next;
    return true;
}

// The IP header of the Ethernet frame at `at`, after up to two VLAN tags.
bool ParseEthernet(const uint8_t* frame, uint32_t length, uint32_t at, Network* network) {
    if (at > length || length - at < kEthernetHeaderLength) return false;
    uint32_t type = at + kMacPairLength;
    uint16_t etherType = Get16(frame + type);
    for (uint32_t tags = 0; tags < kMaxVlanTags && IsVlanTpid(etherType); ++tags) {
        type += kVlanTagLength;
        if (type + 2 > length) return false;
        etherType = Get16(frame + type);
    }
    return ParseNetwork(frame, length, etherType, type + 2, network);
}

// What follows a tunnel header: an Ethernet frame, or an IP packet of that ethertype.
bool ParseTunnelled(const uint8_t* frame, uint32_t length, uint16_t protocol, uint32_t at,
                    Network* inner) {
    if (protocol == kEtherBridging) return ParseEthernet(frame, length, at, inner);
    return ParseNetwork(frame, length, protocol, at, inner);
}

// A frame's headers: the outer IP header, and when it carries a tunnel (VXLAN or GENEVE in UDP,
// GRE) the inner one.
struct Layers {
    Network outer;
    uint8_t tunnel = kTunnelNone;
    Network inner;
};

void ParseTunnel(const uint8_t* frame, uint32_t length, Layers* layers) {
    const uint32_t at = layers->outer.transport;
    Network inner;
    if (layers->outer.protocol == kProtocolUdp) {
        if (at + kUdpHeaderLength + kGeneveHeaderLength > length) return;
        const uint8_t* tunnel = frame + at + kUdpHeaderLength;
        // GENEVE by its port or its version 0 and Ethernet payload; else (or when that does not
        // parse) a VXLAN header with its instance flag, on any port (4789, 8472 of older Linux).
        uint16_t geneveProtocol = Get16(tunnel + 2);
        bool geneve = tunnel[0] >> 6 == 0 &&
                      (Get16(frame + at + 2) == kGenevePort || geneveProtocol == kEtherBridging);
        uint32_t geneveHeader = kGeneveHeaderLength + uint32_t{tunnel[0] & 0x3Fu} * 4;
        if (!(geneve && ParseTunnelled(frame, length, geneveProtocol,
                                       at + kUdpHeaderLength + geneveHeader, &inner)) &&
            !((tunnel[0] & kVxlanInstanceFlag) != 0 &&
              ParseEthernet(frame, length, at + kUdpHeaderLength + kVxlanHeaderLength, &inner)))
            return;
        layers->tunnel = kTunnelUdp;
    } else if (layers->outer.protocol == kProtocolGre) {
        if (at + 4 > length) return;
        uint16_t flags = Get16(frame + at);
        if ((flags & (kGreRoutingFlag | kGreVersionMask)) != 0) return;
        uint32_t header = 4 + ((flags & kGreChecksumFlag) != 0 ? 4 : 0) +
                          ((flags & kGreKeyFlag) != 0 ? 4 : 0) +
                          ((flags & kGreSequenceFlag) != 0 ? 4 : 0);
        if (at + header > length ||
            !ParseTunnelled(frame, length, Get16(frame + at + 2), at + header, &inner))
            return;
        layers->tunnel = kTunnelGre;
    } else {
        return;
    }
    layers->inner = inner;
}

bool ParseLayers(const uint8_t* frame, uint32_t length, Layers* layers) {
    if (!ParseEthernet(frame, length, 0, &layers->outer)) return false;
    ParseTunnel(frame, length, layers);
    return true;
}

}  // namespace

OffloadState ReadVnetHeader(const uint8_t* header) {
    OffloadState state;
    uint16_t words[4];
    state.flags = header[0];
    state.gsoType = header[1];
    memcpy(words, header + 2, sizeof words);  // hdr_len (not trusted), gso_size, start, offset
    state.gsoSize = words[1];
    state.checksumStart = words[2];
    state.checksumOffset = words[3];
    return state;
}

void WriteVnetHeader(const OffloadState& state, uint8_t* header) {
    header[0] = state.flags;
    header[1] = state.gsoType;
    uint16_t words[4] = {state.headerLength, state.gsoSize, state.checksumStart,
                         state.checksumOffset};
    memcpy(header + 2, words, sizeof words);
}

bool CompleteChecksum(uint8_t* frame, uint32_t length, uint32_t start, uint32_t offset) {
    if (start >= length || offset + 2 > length - start) return false;
    // SCTP's checksum is a CRC32c over its packet with the field zero, stored little-endian.
    Layers layers;
    if (offset == kSctpChecksumOffset && ParseLayers(frame, length, &layers)) {
        const Network& l4 = layers.tunnel != kTunnelNone && layers.inner.transport == start
                                ? layers.inner
                                : layers.outer;
        if (l4.transport == start && l4.protocol == kProtocolSctp) {
            if (offset + 4 > length - start) return false;
            uint8_t* field = frame + start + offset;
            memset(field, 0, 4);
            uint32_t crc = Crc32c(frame + start, length - start);
            for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(crc >> (8 * i));
            return true;
        }
    }
    StoreChecksum(frame + start, length - start, offset);
    return true;
}

bool PlanSegments(const uint8_t* frame, uint32_t length, const OffloadState& state,
                  uint32_t maxSegmentLength, SegmentPlan* plan) {
    const uint8_t type = state.gsoType & static_cast<uint8_t>(~kGsoEcn);
    if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return false;
    Layers layers;
    if (state.gsoSize == 0 || !ParseLayers(frame, length, &layers)) return false;
    SegmentPlan made;
    made.frameLength = length;
    // The kernel hands a tunnelled GSO frame over with the type of its inner TCP or UDP. A TCP
    // type in a tunnel cuts the inner TCP. A UDP type is a tunnel's inner UDP when the checksum
    // start lies past the outer UDP header (even counted without a tag the kernel took off);
    // else it is a datagram of a UDP-segmentation socket, cut as it is.
    Network cut = layers.outer;
    bool tunnelled = layers.tunnel != kTunnelNone;
    if (tunnelled && type == kGsoUdpL4)
        tunnelled = (state.flags & kOffloadNeedsChecksum) != 0 &&
                    state.checksumStart > layers.outer.transport + kUdpHeaderLength;
    if (tunnelled) {
        cut = layers.inner;
        made.tunnel = layers.tunnel;
        made.outerNetworkOffset = layers.outer.offset;
        made.outerTransportOffset = layers.outer.transport;
        made.outerIpv4 = layers.outer.ipv4;
        const uint8_t* outerL4 = frame + made.outerTransportOffset;
        made.outerChecksum = made.tunnel == kTunnelUdp ? Get16(outerL4 + 6) != 0
                                                       : (Get16(outerL4) & kGreChecksumFlag) != 0;
    }
    made.networkOffset = cut.offset;
    made.transportOffset = cut.transport;
    made.ipv4 = cut.ipv4;
    const uint8_t protocol = cut.protocol;
    if (type == kGsoTcpV4 && !(made.ipv4 && protocol == kProtocolTcp)) return false;
    if (type == kGsoTcpV6 && !(!made.ipv4 && protocol == kProtocolTcp)) return false;
    if (type == kGsoUdpL4 && protocol != kProtocolUdp) return false;
    made.tcp = protocol == kProtocolTcp;
    if (made.tcp) {
        if (made.transportOffset + kTcpMinHeaderLength > length) return false;
        uint32_t tcpHeader = uint32_t{frame[made.transportOffset + 12]} / 16 * 4;
        if (tcpHeader < kTcpMinHeaderLength) return false;
        made.headerLength = made.transportOffset + tcpHeader;
    } else {
        made.headerLength = made.transportOffset + kUdpHeaderLength;
    }
    if (made.headerLength >= length) return false;
    uint32_t payload = length - made.headerLength;
    made.segmentSize = state.gsoSize;
    made.count = (payload + made.segmentSize - 1) / made.segmentSize;
    uint32_t largest =
        made.headerLength + (payload < made.segmentSize ? payload : made.segmentSize);
    if (largest > maxSegmentLength) return false;
    // A sender that did not say its checksum is partial left no pseudo-header sum: each segment's
    // is made from its headers, as the kernel's segmentation does then.
    made.ownPseudoHeader = (state.flags & kOffloadNeedsChecksum) == 0;
    *plan = made;
    return true;
}

namespace {

// An IPv4 header's total length, identifier (+index) and checksum, or an IPv6 header's payload
// length, for a segment of `length` bytes.
void FixNetworkHeader(uint8_t* out, uint32_t network, uint32_t transport, bool ipv4,
                      uint32_t length, uint32_t index) {
    uint8_t* ip = out + network;
    if (ipv4) {
        Put16(ip + 2, static_cast<uint16_t>(length - network));
        Put16(ip + 4, static_cast<uint16_t>(Get16(ip + 4) + index));
        Put16(ip + 10, 0);
        Put16(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, transport - network))));
    } else {
        Put16(ip + 4, static_cast<uint16_t>(length - network - kIpv6HeaderLength));
    }
}

}  // namespace

uint32_t MakeSegment(const uint8_t* frame, const SegmentPlan& plan, uint32_t index, uint8_t* out,
                     bool checksumPending) {
    const uint32_t payload = plan.frameLength - plan.headerLength;
    const uint32_t first = index * plan.segmentSize;
    const uint32_t size = payload - first < plan.segmentSize ? payload - first : plan.segmentSize;
    const uint32_t length = plan.headerLength + size;
    memcpy(out, frame, plan.headerLength);
    memcpy(out + plan.headerLength, frame + plan.headerLength + first, size);

    FixNetworkHeader(out, plan.networkOffset, plan.transportOffset, plan.ipv4, length, index);
    uint8_t* l4 = out + plan.transportOffset;
    const uint32_t fullL4 = plan.frameLength - plan.transportOffset;
    const uint32_t l4Length = length - plan.transportOffset;
    uint32_t checksumField;
    if (plan.tcp) {
        Put32(l4 + 4, Get32(l4 + 4) + first);
        if (index + 1 < plan.count) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (index > 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
        checksumField = 16;
    } else {
        Put16(l4 + 4, static_cast<uint16_t>(l4Length));
        checksumField = 6;
    }
    // The sender's pseudo-header sum counted the whole frame's L4 length: this segment's instead.
    if (plan.ownPseudoHeader)
        Put16(l4 + checksumField, PseudoHeaderSum(out, plan, l4Length));
    else
        ReplaceLength(l4 + checksumField, fullL4, l4Length);
    const uint16_t pseudo = Get16(l4 + checksumField);
    // Left partial: the pass over the payload is made only if the segment needs its wire bytes.
    if (checksumPending && plan.tcp && plan.tunnel == kTunnelNone) return length;
    StoreChecksum(l4, l4Length, checksumField);
    if (plan.tunnel == kTunnelNone) return length;

    // The tunnel around the segment, as the kernel's UDP-tunnel and GRE segmentation make it:
    // the outer checksum over the finished inner packet, then the outer IP header. A finished L4
    // packet sums to the complement of its pseudo-header sum: the outer checksum adds that in
    // place of summing the payload a second time (the same value as summing it).
    uint8_t* outer = out + plan.outerTransportOffset;
    const uint32_t outerLength = length - plan.outerTransportOffset;
    const uint32_t outerHeaders = plan.transportOffset - plan.outerTransportOffset;
    auto outerSum = [&] {
        if (outerHeaders % 2 != 0) return Fold(Sum(outer, outerLength));
        return Fold(Sum(outer, outerHeaders, static_cast<uint16_t>(~pseudo)));
    };
    if (plan.tunnel == kTunnelUdp) {
        Put16(outer + 4, static_cast<uint16_t>(outerLength));
        if (plan.outerChecksum) {
            ReplaceLength(outer + 6, plan.frameLength - plan.outerTransportOffset, outerLength);
            uint16_t checksum = static_cast<uint16_t>(~outerSum());
            Put16(outer + 6, checksum == 0 ? 0xFFFF : checksum);
        }
    } else if (plan.outerChecksum) {
        // GRE: no pseudo-header, the field and the reserved word after it zero while summed.
        memset(outer + 4, 0, 4);
        Put16(outer + 4, static_cast<uint16_t>(~outerSum()));
    }
    FixNetworkHeader(out, plan.outerNetworkOffset, plan.outerTransportOffset, plan.outerIpv4,
                     length, index);
    return length;
}

bool MayMergeCut(const uint8_t* frame, const SegmentPlan& plan) {
    if (!plan.tcp || plan.tunnel != kTunnelNone || plan.count < 2 || plan.ownPseudoHeader)
        return false;
    const uint16_t field = Get16(frame + plan.transportOffset + 16);
    const uint16_t pseudo = PseudoHeaderSum(frame, plan, plan.frameLength - plan.transportOffset);
    // Ones' complement has two zeros: a sender may write either.
    return field == pseudo || (field == 0 && pseudo == 0xFFFF) || (field == 0xFFFF && pseudo == 0);
}

namespace {

// What cutting the merged frame of `plan` makes of the headers of its segment `index`, `length`
// bytes long, into out (plan.headerLength bytes): the TCP flags with neither FIN nor PSH, the
// checksum field as the first's.
void ExpectedHeaders(const uint8_t* first, const MergePlan& plan, uint32_t length, uint32_t index,
                     uint8_t* out) {
    memcpy(out, first, plan.headerLength);
    FixNetworkHeader(out, plan.networkOffset, plan.transportOffset, plan.ipv4, length, index);
    uint8_t* tcp = out + plan.transportOffset;
    Put32(tcp + 4, Get32(tcp + 4) + index * plan.segmentSize);
    tcp[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (index > 0) tcp[13] &= static_cast<uint8_t>(~kTcpCwr);
}

}  // namespace

Follows SegmentFollows(const uint8_t* first, const MergePlan& plan, const uint8_t* segment,
                       uint32_t length, uint32_t index) {
    if (length <= plan.headerLength || length - plan.headerLength > plan.segmentSize)
        return Follows::kNo;
    uint8_t expected[kMaxMergedHeaderLength];
    ExpectedHeaders(first, plan, length, index, expected);
    const uint32_t flags = plan.transportOffset + 13;
    const uint32_t checksum = plan.transportOffset + 16;
    if (memcmp(expected, segment, flags) != 0 ||
        (segment[flags] & ~(kTcpFin | kTcpPsh)) != expected[flags] ||
        memcmp(expected + flags + 1, segment + flags + 1, checksum - flags - 1) != 0 ||
        memcmp(expected + checksum + 2, segment + checksum + 2, plan.headerLength - checksum - 2) !=
            0)
        return Follows::kNo;
    if ((segment[flags] & (kTcpFin | kTcpPsh)) != 0 ||
        length - plan.headerLength < plan.segmentSize)
        return Follows::kLast;
    return Follows::kMiddle;
}

bool PlanMerge(const uint8_t* first, uint32_t length, bool ipv4, MergePlan* plan) {
    Network network;
    if (!ParseEthernet(first, length, 0, &network) || network.ipv4 != ipv4 ||
        network.protocol != kProtocolTcp || network.transport + kTcpMinHeaderLength > length)
        return false;
    const uint32_t tcpHeader = uint32_t{first[network.transport + 12]} / 16 * 4;
    MergePlan made;
    made.networkOffset = network.offset;
    made.transportOffset = network.transport;
    made.headerLength = network.transport + tcpHeader;
    made.ipv4 = ipv4;
    if (tcpHeader < kTcpMinHeaderLength || made.headerLength > kMaxMergedHeaderLength ||
        made.headerLength >= length)
        return false;
    made.segmentSize = length - made.headerLength;
    // As its own segment 0: lengths and the IPv4 header checksum as a cut makes them, and
    // neither FIN nor PSH.
    if (SegmentFollows(first, made, first, length, 0) != Follows::kMiddle) return false;
    *plan = made;
    return true;
}

void WriteMergedHeaders(const uint8_t* first, const MergePlan& plan, const uint8_t* last,
                        uint32_t payload, uint8_t* out, OffloadState* state) {
    const uint32_t length = plan.headerLength + payload;
    memcpy(out, first, plan.headerLength);
    FixNetworkHeader(out, plan.networkOffset, plan.transportOffset, plan.ipv4, length, 0);
    uint8_t* tcp = out + plan.transportOffset;
    tcp[13] |= static_cast<uint8_t>(last[plan.transportOffset + 13] & (kTcpFin | kTcpPsh));
    SegmentPlan sum;
    sum.networkOffset = plan.networkOffset;
    sum.ipv4 = plan.ipv4;
    sum.tcp = true;
    Put16(tcp + 16, PseudoHeaderSum(out, sum, length - plan.transportOffset));
    state->flags = kOffloadNeedsChecksum;
    state->gsoType = plan.ipv4 ? kGsoTcpV4 : kGsoTcpV6;
    if ((tcp[13] & kTcpCwr) != 0) state->gsoType |= kGsoEcn;
    state->gsoSize = static_cast<uint16_t>(plan.segmentSize);
    state->checksumStart = static_cast<uint16_t>(plan.transportOffset);
    state->checksumOffset = 16;
    state->headerLength = static_cast<uint16_t>(plan.headerLength);
}

}  // namespace host::driver
