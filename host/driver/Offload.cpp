#include "host/driver/Offload.h"

#include <cstring>

namespace host::driver {

namespace {

constexpr uint32_t kEthernetHeaderLength = 14;
constexpr uint32_t kTagLength = 4;
constexpr uint32_t kMaxTags = 2;
constexpr uint32_t kIpv6HeaderLength = 40;
constexpr uint32_t kUdpHeaderLength = 8;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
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
    uint16_t words[4] = {0, state.gsoSize, state.checksumStart, state.checksumOffset};
    memcpy(header + 2, words, sizeof words);
}

bool CompleteChecksum(uint8_t* frame, uint32_t length, uint32_t start, uint32_t offset) {
    if (start >= length || offset + 2 > length - start) return false;
    uint16_t checksum = static_cast<uint16_t>(~Fold(Sum(frame + start, length - start)));
    // As the kernel does: a computed zero is sent as its other form, which UDP reads as "none".
    Put16(frame + start + offset, checksum == 0 ? 0xFFFF : checksum);
    return true;
}

bool PlanSegments(const uint8_t* frame, uint32_t length, const OffloadState& state,
                  uint32_t maxSegmentLength, SegmentPlan* plan) {
    const uint8_t type = state.gsoType & static_cast<uint8_t>(~kGsoEcn);
    if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return false;
    if (state.gsoSize == 0 || length < kEthernetHeaderLength) return false;
    uint32_t at = 12;
    uint16_t etherType = Get16(frame + at);
    for (uint32_t tags = 0;
         tags < kMaxTags && (etherType == 0x8100 || etherType == 0x88A8 || etherType == 0x9100);
         ++tags) {
        at += kTagLength;
        if (at + 2 > length) return false;
        etherType = Get16(frame + at);
    }
    SegmentPlan made;
    made.frameLength = length;
    made.networkOffset = at + 2;
    const uint8_t* ip = frame + made.networkOffset;
    uint8_t protocol;
    if (etherType == 0x0800) {
        if (made.networkOffset + 20 > length || ip[0] >> 4 != 4) return false;
        uint32_t ipHeader = uint32_t{ip[0] & 0x0Fu} * 4;
        // More fragments or an offset: a fragment is never a GSO frame.
        if (ipHeader < 20 || made.networkOffset + ipHeader > length ||
            (Get16(ip + 6) & 0x3FFF) != 0)
            return false;
        made.ipv4 = true;
        protocol = ip[9];
        made.transportOffset = made.networkOffset + ipHeader;
    } else if (etherType == 0x86DD) {
        if (made.networkOffset + kIpv6HeaderLength > length || ip[0] >> 4 != 6) return false;
        protocol = ip[6];
        uint32_t next = made.networkOffset + kIpv6HeaderLength;
        for (int n = 0;
             n < kMaxExtensionHeaders && (protocol == kIpv6HopByHop || protocol == kIpv6Routing ||
                                          protocol == kIpv6DestinationOptions);
             ++n) {
            if (next + 2 > length) return false;
            protocol = frame[next];
            next += (uint32_t{frame[next + 1]} + 1) * 8;
        }
        if (next > length) return false;
        made.transportOffset = next;
    } else {
        return false;
    }
    if (type == kGsoTcpV4 && !(made.ipv4 && protocol == kProtocolTcp)) return false;
    if (type == kGsoTcpV6 && !(!made.ipv4 && protocol == kProtocolTcp)) return false;
    if (type == kGsoUdpL4 && protocol != kProtocolUdp) return false;
    made.tcp = protocol == kProtocolTcp;
    if (made.tcp) {
        if (made.transportOffset + 20 > length) return false;
        uint32_t tcpHeader = uint32_t{frame[made.transportOffset + 12]} / 16 * 4;
        if (tcpHeader < 20) return false;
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

uint32_t MakeSegment(const uint8_t* frame, const SegmentPlan& plan, uint32_t index, uint8_t* out) {
    const uint32_t payload = plan.frameLength - plan.headerLength;
    const uint32_t first = index * plan.segmentSize;
    const uint32_t size = payload - first < plan.segmentSize ? payload - first : plan.segmentSize;
    const uint32_t length = plan.headerLength + size;
    memcpy(out, frame, plan.headerLength);
    memcpy(out + plan.headerLength, frame + plan.headerLength + first, size);

    uint8_t* ip = out + plan.networkOffset;
    if (plan.ipv4) {
        Put16(ip + 2, static_cast<uint16_t>(length - plan.networkOffset));
        Put16(ip + 4, static_cast<uint16_t>(Get16(ip + 4) + index));
        Put16(ip + 10, 0);
        uint32_t ipHeader = plan.transportOffset - plan.networkOffset;
        Put16(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, ipHeader))));
    } else {
        Put16(ip + 4, static_cast<uint16_t>(length - plan.networkOffset - kIpv6HeaderLength));
    }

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
    if (plan.ownPseudoHeader) {
        Put16(l4 + checksumField, PseudoHeaderSum(out, plan, l4Length));
    } else {
        uint64_t pseudo = Get16(l4 + checksumField);
        pseudo += static_cast<uint16_t>(~Fold(fullL4)) + uint64_t{l4Length};
        Put16(l4 + checksumField, Fold(pseudo));
    }
    CompleteChecksum(l4, l4Length, 0, checksumField);
    return length;
}

}  // namespace host::driver
