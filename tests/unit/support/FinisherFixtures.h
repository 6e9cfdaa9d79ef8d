// Received frames and what the frame finisher must make of them (host/driver/FrameFinisher.h),
// for the finisher's own table and for the test that writes the same frames through a tap to
// each receive way of the packet back-end.
//
// A fixture is a frame as its sender writes it (tags in it, every checksum right or left partial
// with the pseudo-header sum, a GSO frame whole) with the offload state its sender gives (offsets
// counted on that frame). The kernel hands the frame over with its outer tag apart and the
// checksum start counted without it: KernelView.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/driver/FrameFinisher.h"
#include "host/driver/Offload.h"

namespace finisher_test {

using Bytes = std::vector<uint8_t>;
using host::driver::DropReason;
using host::driver::FinishedFrame;
using host::driver::OffloadState;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline uint32_t Get16(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 8 | b[at + 1];
}

// RFC 1071 sum of [from, to), a byte pair at a time, added to sum; not folded.
inline uint32_t SumOf(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
    for (size_t i = from; i < to; i += 2) sum += uint32_t{b[i]} << 8 | (i + 1 < to ? b[i + 1] : 0);
    return sum;
}

inline uint16_t Fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

struct Shape {
    bool ipv6 = false;
    bool udp = false;
    int tags = 0;  // two: an outer 802.1ad tag, then an inner one
    size_t payload = 100;
    bool fragment = false;        // IPv4: a fragment (more fragments)
    uint16_t innerTpid = 0x8100;  // the TPID of a lone tag or of the inner one of two
};

inline size_t NetworkOffset(const Shape& s) {
    return 14 + 4 * static_cast<size_t>(s.tags);
}
inline size_t L4Offset(const Shape& s) {
    return NetworkOffset(s) + (s.ipv6 ? 40 : 20);
}
inline size_t ChecksumField(const Shape& s) {
    return s.udp ? 6 : 16;
}

// The pseudo-header sum of the frame's addresses and protocol for an L4 length.
inline uint32_t PseudoSum(const Bytes& f, const Shape& s, size_t l4Length) {
    const size_t ip = NetworkOffset(s);
    uint32_t sum = (s.udp ? 17u : 6u) + static_cast<uint32_t>(l4Length);
    return s.ipv6 ? SumOf(f, ip + 8, ip + 40, sum) : SumOf(f, ip + 12, ip + 20, sum);
}

// The frame as a wire carries it: IP lengths, IPv4 header checksum and L4 checksum right.
inline Bytes WireFrame(const Shape& s) {
    Bytes f = {0x02, 0x50, 0x58, 0, 0, 0x02, 0x02, 0x50, 0x58, 0, 0, 0x01};
    auto push16 = [&](uint32_t v) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
    };
    if (s.tags == 2) push16(0x88A8), push16(0x0064);
    if (s.tags >= 1) push16(s.innerTpid), push16(0x0007);
    push16(s.ipv6 ? 0x86DD : 0x0800);
    const size_t l4Header = s.udp ? 8 : 20;
    const size_t l4Length = l4Header + s.payload;
    const uint8_t protocol = s.udp ? 17 : 6;
    const size_t ip = f.size();
    if (s.ipv6) {
        Bytes h(40, 0);
        h[0] = 0x60, h[6] = protocol, h[7] = 64;
        Put16(h, 4, static_cast<uint32_t>(l4Length));
        h[8] = 0xFD, h[23] = 1, h[24] = 0xFD, h[39] = 2;
        f.insert(f.end(), h.begin(), h.end());
    } else {
        Bytes h = {0x45, 0, 0,  0, 0x12, 0x34, 0x40, 0, 64, protocol,
                   0,    0, 10, 0, 0,    1,    10,   0, 0,  2};
        Put16(h, 2, static_cast<uint32_t>(20 + l4Length));
        if (s.fragment) h[6] = 0x20;  // more fragments
        Put16(h, 10, static_cast<uint16_t>(~Fold(SumOf(h, 0, 20))));
        f.insert(f.end(), h.begin(), h.end());
    }
    Bytes l4(l4Header, 0);
    Put16(l4, 0, 40000), Put16(l4, 2, 5000);
    if (s.udp) {
        Put16(l4, 4, static_cast<uint32_t>(l4Length));
    } else {
        Put16(l4, 4, 0x1000), Put16(l4, 6, 0x0001);  // sequence
        l4[12] = 0x50, l4[13] = 0x18;                // PSH ACK
        Put16(l4, 14, 512);
    }
    f.insert(f.end(), l4.begin(), l4.end());
    for (size_t i = 0; i < s.payload; ++i) f.push_back(static_cast<uint8_t>(i * 13 + i / 256 + 1));
    const size_t at = ip + (s.ipv6 ? 40 : 20);
    uint16_t sum = static_cast<uint16_t>(~Fold(SumOf(f, at, f.size(), PseudoSum(f, s, l4Length))));
    Put16(f, at + ChecksumField(s), s.udp && sum == 0 ? 0xFFFF : sum);
    return f;
}

// The frame with its L4 checksum left to the device: the pseudo-header sum in the field, as a
// Linux sender with tx checksumming leaves it (for a GSO frame, of the whole frame's length).
inline Bytes PartialFrame(const Shape& s, OffloadState* state) {
    Bytes f = WireFrame(s);
    const size_t l4 = L4Offset(s);
    Put16(f, l4 + ChecksumField(s), Fold(PseudoSum(f, s, f.size() - l4)));
    state->flags = host::driver::kOffloadNeedsChecksum;
    state->checksumStart = static_cast<uint16_t>(l4);
    state->checksumOffset = static_cast<uint16_t>(ChecksumField(s));
    return f;
}

// Whether a segment or a whole frame is as a wire carries it: lengths and checksums right.
inline bool IsWireFrame(const Bytes& f, const Shape& s) {
    const size_t ip = NetworkOffset(s), l4 = L4Offset(s);
    if (f.size() <= l4) return false;
    const size_t l4Length = f.size() - l4;
    if (s.ipv6) {
        if (Get16(f, ip + 4) != l4Length) return false;
    } else if (Get16(f, ip + 2) != f.size() - ip || Fold(SumOf(f, ip, ip + 20)) != 0xFFFF) {
        return false;
    }
    if (s.udp && Get16(f, l4 + 4) != l4Length) return false;
    return Fold(SumOf(f, l4, f.size(), PseudoSum(f, s, l4Length))) == 0xFFFF;
}

struct Fixture {
    std::string name;
    Shape shape;
    Bytes frame;  // as its sender writes it
    OffloadState state;
    // What a way that may cut makes of it.
    FinishedFrame::Kind kind = FinishedFrame::kWhole;
    DropReason reason = DropReason::kTooShort;
    uint64_t wireFrames = 1;  // kDrop: as the wire frames; kCut: the segments
    bool throughTap = true;   // a tap carries it unchanged to the back-end
    bool uso = false;         // the tap must take UDP segmentation
};

// What a way without room to cut makes of a fixture: a GSO frame is counted, never cut.
inline void WithoutCut(const Fixture& f, FinishedFrame::Kind* kind, DropReason* reason) {
    *kind = f.kind;
    *reason = f.reason;
    if (f.state.gsoType == host::driver::kGsoNone) return;
    if (f.kind == FinishedFrame::kCut || f.reason == DropReason::kGsoHeaders) {
        *kind = FinishedFrame::kDrop;
        *reason = DropReason::kGsoNoRoom;
    }
}

inline std::vector<Fixture> Fixtures() {
    using namespace host::driver;
    std::vector<Fixture> all;
    auto whole = [&](const char* name, Shape s, bool partial) {
        Fixture f{name, s, {}, {}};
        f.frame = partial ? PartialFrame(s, &f.state) : WireFrame(s);
        all.push_back(f);
    };
    whole("Plain", {}, false);
    whole("OneTag", {.tags = 1}, false);
    whole("TwoTagsFullSize", {.udp = true, .tags = 2, .payload = 1514 - 42}, false);
    whole("FullSize", {.payload = 1514 - 54}, false);
    whole("PartialTcpV4", {.payload = 333}, true);
    whole("PartialUdpV4Tagged", {.udp = true, .tags = 1, .payload = 501}, true);
    whole("PartialTcpV6", {.ipv6 = true, .payload = 1000}, true);
    whole("PartialUdpV6TwoTags", {.ipv6 = true, .udp = true, .tags = 2, .payload = 77}, true);

    auto gso = [&](const char* name, Shape s, uint8_t type, uint16_t size, FinishedFrame::Kind kind,
                   DropReason reason, uint64_t frames) {
        Fixture f{name, s, {}, {}};
        f.frame = PartialFrame(s, &f.state);
        f.state.gsoType = type;
        f.state.gsoSize = size;
        f.kind = kind;
        f.reason = reason;
        f.wireFrames = frames;
        f.uso = type == kGsoUdpL4;
        all.push_back(f);
    };
    const auto cut = FinishedFrame::kCut;
    const auto drop = FinishedFrame::kDrop;
    gso("TsoV4", {.payload = 3 * 1448 + 100}, kGsoTcpV4, 1448, cut, {}, 4);
    gso("TsoV6Tagged", {.ipv6 = true, .tags = 1, .payload = 5000}, kGsoTcpV6, 1400, cut, {}, 4);
    gso("UsoV4", {.udp = true, .payload = 5000}, kGsoUdpL4, 1400, cut, {}, 4);
    gso("UsoV6", {.ipv6 = true, .udp = true, .payload = 2000}, kGsoUdpL4, 1000, cut, {}, 2);
    gso("LongGso", {.payload = 9000}, kGsoTcpV4, 3000, drop, DropReason::kGsoTooLong, 3);
    // Its inner tag is QinQ's 0x9100, which the kernel leaves in the frame: counted past it.
    gso("LongGsoQinQ", {.tags = 2, .payload = 9000, .innerTpid = 0x9100}, kGsoTcpV4, 3000, drop,
        DropReason::kGsoTooLong, 3);
    all.back().throughTap = false;  // the finisher only
    gso("GsoInAFragment", {.payload = 5000, .fragment = true}, kGsoTcpV4, 1000, drop,
        DropReason::kGsoHeaders, 5);
    gso("TcpTypeOnUdp", {.udp = true, .payload = 3000}, kGsoTcpV4, 1000, drop,
        DropReason::kGsoHeaders, 3);
    all.back().throughTap = false;  // a tap refuses a TCP type whose checksum is not TCP's
    // Types a tap or the kernel's header cannot carry to a packet socket: the finisher only.
    gso("UdpFragmentation", {.udp = true, .payload = 5000}, kGsoUdpFragments, 1000, drop,
        DropReason::kGsoTypeNotCut, 5);
    all.back().throughTap = false;

    Fixture longFrame{"TooLong", {.udp = true, .payload = 1515 - 42}, {}, {}};
    longFrame.frame = WireFrame(longFrame.shape);
    longFrame.kind = drop;
    longFrame.reason = DropReason::kTooLong;
    all.push_back(longFrame);
    Fixture shortFrame{"TooShort", {}, Bytes(11, 0x02), {}, drop, DropReason::kTooShort};
    shortFrame.throughTap = false;  // a tap takes no frame shorter than an Ethernet header
    all.push_back(shortFrame);
    Fixture checksum{"ChecksumPastTheEnd", {.udp = true}, {}, {}, drop, DropReason::kChecksum};
    checksum.frame = PartialFrame(checksum.shape, &checksum.state);
    checksum.state.checksumStart = static_cast<uint16_t>(checksum.frame.size() - 1);
    checksum.throughTap = false;  // a tap refuses it
    all.push_back(checksum);
    return all;
}

// The frame as the kernel hands it to a packet socket: the outer tag taken off and given apart,
// the checksum start counted without it. `bytes` keeps the frame the view points into.
inline host::driver::ReceivedFrame KernelView(const Fixture& f, Bytes* bytes) {
    host::driver::ReceivedFrame in;
    *bytes = f.frame;
    in.state = f.state;
    if (f.shape.tags > 0 && bytes->size() >= 16) {
        in.tag.present = true;
        in.tag.tpid = static_cast<uint16_t>(Get16(*bytes, 12));
        in.tag.tci = static_cast<uint16_t>(Get16(*bytes, 14));
        bytes->erase(bytes->begin() + 12, bytes->begin() + 16);
        if (in.state.checksumStart >= 16) in.state.checksumStart -= 4;
    }
    in.bytes = bytes->data();
    in.length = in.wireLength = static_cast<uint32_t>(bytes->size());
    return in;
}

}  // namespace finisher_test
