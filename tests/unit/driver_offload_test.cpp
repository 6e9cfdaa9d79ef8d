// Finishing the frames a sender left to its device: each cut segment and each completed checksum
// is compared byte for byte with a frame this test builds on its own, with its own checksums, as
// a wire would carry it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/driver/Offload.h"

namespace {

using namespace host::driver;
using Bytes = std::vector<uint8_t>;

// RFC 1071, a byte pair at a time: independent of the unit's word-wise sum.
uint16_t ReferenceChecksum(const Bytes& data) {
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint32_t word = uint32_t{data[i]} << 8;
        if (i + 1 < data.size()) word |= data[i + 1];
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

struct FrameSpec {
    int tags = 0;
    bool ipv6 = false;
    bool extension = false;  // an IPv6 extension header before the L4 header
    bool udp = false;
    uint8_t extensionType = 60;   // destination options; 43 routing
    uint16_t outerTpid = 0x88A8;  // of the outer tag of two
    bool ipOptions = false;       // IPv4: 8 bytes of options (IHL 7)
    uint32_t seq = 0xFFFFF000;    // wraps within the larger frames
    uint16_t id = 0xFFFE;         // wraps too
    uint8_t tcpFlags = 0x18;      // PSH ACK
};

enum class Sum { kFull, kPartial, kNone };

// An Ethernet frame of spec carrying payload. kFull: every checksum as on a wire; kPartial: the
// L4 field holds the pseudo-header sum only (what a Linux sender with tx checksumming leaves);
// kNone: the L4 field is zero.
Bytes Build(const FrameSpec& spec, const Bytes& payload, Sum sum) {
    Bytes f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
    auto push16 = [&](uint32_t v) {
        f.push_back(static_cast<uint8_t>(v >> 8));
        f.push_back(static_cast<uint8_t>(v));
    };
    if (spec.tags == 2) push16(spec.outerTpid), push16(0x0064);
    if (spec.tags >= 1) push16(0x8100), push16(0x2007);
    push16(spec.ipv6 ? 0x86DD : 0x0800);
    const size_t ip = f.size();
    const uint8_t protocol = spec.udp ? 17 : 6;
    const size_t l4Header = spec.udp ? 8 : 32;  // TCP with 12 bytes of options
    const size_t extension = spec.extension ? 16 : 0;
    const size_t l4Length = l4Header + payload.size();
    Bytes pseudo;
    if (!spec.ipv6) {
        Bytes h = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        if (spec.ipOptions) {
            // Router alert, then a timestamp option with no room left: 8 bytes, IHL 7.
            h[0] = 0x47;
            const uint8_t options[8] = {0x94, 4, 0, 0, 0x44, 4, 5, 0x01};
            h.insert(h.end(), options, options + 8);
        }
        Put16(h, 2, static_cast<uint32_t>(h.size() + l4Length));
        Put16(h, 4, spec.id);
        Put16(h, 10, ReferenceChecksum(h));
        f.insert(f.end(), h.begin(), h.end());
        pseudo = {10, 0, 0, 1, 10, 0, 0, 2, 0, protocol, 0, 0};
        Put16(pseudo, 10, static_cast<uint32_t>(l4Length));
    } else {
        Bytes h(40, 0);
        h[0] = 0x60;
        Put16(h, 4, static_cast<uint32_t>(extension + l4Length));
        h[6] = spec.extension ? spec.extensionType : protocol;
        h[7] = 64;
        h[8] = 0x20, h[9] = 0x01, h[23] = 1;
        h[24] = 0x20, h[25] = 0x01, h[39] = 2;
        f.insert(f.end(), h.begin(), h.end());
        if (spec.extension) {
            // 16 bytes: destination options with a PadN filling them, or a routing header of
            // type 4 with no segment left (the destination stays the final one).
            Bytes e = {protocol, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            if (spec.extensionType == 43)
                e = {protocol, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
            f.insert(f.end(), e.begin(), e.end());
        }
        pseudo.assign(h.begin() + 8, h.begin() + 40);
        Bytes tail = {0, 0, 0, 0, 0, 0, 0, protocol};
        Put16(tail, 2, static_cast<uint32_t>(l4Length));
        pseudo.insert(pseudo.end(), tail.begin(), tail.end());
    }
    const size_t l4 = f.size();
    Bytes t(l4Header, 0);
    size_t field;
    if (spec.udp) {
        Put16(t, 0, 5000), Put16(t, 2, 6000), Put16(t, 4, static_cast<uint32_t>(l4Length));
        field = 6;
    } else {
        Put16(t, 0, 40000), Put16(t, 2, 80);
        Put16(t, 4, spec.seq >> 16), Put16(t, 6, spec.seq & 0xFFFF);
        Put16(t, 8, 0x1234), Put16(t, 10, 0x5678);
        t[12] = 0x80, t[13] = spec.tcpFlags;
        Put16(t, 14, 501);
        t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP timestamps
        for (int i = 24; i < 32; ++i) t[i] = static_cast<uint8_t>(i);
        field = 16;
    }
    f.insert(f.end(), t.begin(), t.end());
    f.insert(f.end(), payload.begin(), payload.end());
    if (sum == Sum::kPartial) {
        Put16(f, l4 + field, static_cast<uint16_t>(~ReferenceChecksum(pseudo)));
    } else if (sum == Sum::kFull) {
        Bytes covered = pseudo;
        covered.insert(covered.end(), f.begin() + static_cast<long>(l4), f.end());
        uint16_t c = ReferenceChecksum(covered);
        Put16(f, l4 + field, c == 0 ? 0xFFFF : c);
    }
    (void)ip;
    return f;
}

Bytes Payload(size_t n) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return p;
}

size_t L4Offset(const FrameSpec& s) {
    return 14 + 4 * static_cast<size_t>(s.tags) +
           (s.ipv6 ? 40 + (s.extension ? 16 : 0) : 20 + (s.ipOptions ? 8 : 0));
}

struct GsoCase {
    const char* name;
    FrameSpec spec;
    uint8_t gsoType;
    uint16_t gsoSize;
    size_t payload;
    bool senderPartial;  // NEEDS_CSUM with the pseudo-header sum; else no sum at all
};

class GsoTable : public ::testing::TestWithParam<GsoCase> {};

TEST_P(GsoTable, SegmentsAreTheWireFramesOfTheirPayloadSlices) {
    const GsoCase& c = GetParam();
    FrameSpec first = c.spec;
    first.tcpFlags = c.spec.udp ? 0 : 0x80 | 0x18 | 0x01;  // CWR PSH ACK FIN
    Bytes payload = Payload(c.payload);
    Bytes gso = Build(first, payload, c.senderPartial ? Sum::kPartial : Sum::kNone);
    OffloadState state;
    state.gsoType = c.gsoType;
    state.gsoSize = c.gsoSize;
    state.flags = c.senderPartial ? kOffloadNeedsChecksum : 0;
    state.checksumStart = static_cast<uint16_t>(L4Offset(c.spec));
    state.checksumOffset = c.spec.udp ? 6 : 16;

    SegmentPlan plan;
    ASSERT_TRUE(PlanSegments(gso.data(), static_cast<uint32_t>(gso.size()), state, 1522, &plan));
    const size_t count = (c.payload + c.gsoSize - 1) / c.gsoSize;
    ASSERT_EQ(plan.count, count);
    for (uint32_t i = 0; i < plan.count; ++i) {
        size_t from = size_t{i} * c.gsoSize;
        size_t to = std::min(c.payload, from + c.gsoSize);
        FrameSpec s = c.spec;
        s.seq = c.spec.seq + static_cast<uint32_t>(from);
        s.id = static_cast<uint16_t>(c.spec.id + i);
        if (!c.spec.udp) {
            s.tcpFlags = 0x10;  // ACK
            if (i == 0) s.tcpFlags |= 0x80;
            if (i + 1 == plan.count) s.tcpFlags |= 0x08 | 0x01;
        }
        Bytes expected = Build(s,
                               Bytes(payload.begin() + static_cast<long>(from),
                                     payload.begin() + static_cast<long>(to)),
                               Sum::kFull);
        Bytes out(2048, 0xEE);
        uint32_t length = MakeSegment(gso.data(), plan, i, out.data());
        out.resize(length);
        EXPECT_EQ(out, expected) << "segment " << i << " of " << plan.count;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offload, GsoTable,
    ::testing::Values(
        GsoCase{"TcpV4LastShorter", {}, kGsoTcpV4, 1448, 3 * 1448 + 100, true},
        GsoCase{"TcpV4ExactMultiple", {}, kGsoTcpV4, 1000, 4000, true},
        GsoCase{"TcpV4OneTag", {.tags = 1}, kGsoTcpV4, 1448, 5000, true},
        GsoCase{"TcpV4TwoTagsEcn", {.tags = 2}, kGsoTcpV4 | kGsoEcn, 1440, 64000, true},
        GsoCase{"TcpV4NoPseudoSum", {}, kGsoTcpV4, 1448, 3000, false},
        GsoCase{"TcpV6Extension", {.ipv6 = true, .extension = true}, kGsoTcpV6, 1412, 9000, true},
        GsoCase{"TcpV6TwoTags", {.tags = 2, .ipv6 = true}, kGsoTcpV6, 1200, 2401, true},
        GsoCase{"UdpV4", {.udp = true}, kGsoUdpL4, 1472, 5000, true},
        GsoCase{"UdpV6ExtensionOneTag",
                {.tags = 1, .ipv6 = true, .extension = true, .udp = true},
                kGsoUdpL4,
                1000,
                2500,
                true},
        GsoCase{"UdpV4NoPseudoSum", {.udp = true}, kGsoUdpL4, 700, 1500, false},
        GsoCase{"TcpV4Options", {.ipOptions = true}, kGsoTcpV4, 1440, 4000, true},
        GsoCase{"TcpV4OuterTag9100", {.tags = 2, .outerTpid = 0x9100}, kGsoTcpV4, 1448, 3000, true},
        GsoCase{"TcpV6Routing",
                {.ipv6 = true, .extension = true, .extensionType = 43},
                kGsoTcpV6,
                1412,
                3000,
                true},
        GsoCase{"UdpV6Routing",
                {.ipv6 = true, .extension = true, .udp = true, .extensionType = 43},
                kGsoUdpL4,
                1000,
                2100,
                true},
        GsoCase{"TcpV6NoPseudoSum", {.ipv6 = true}, kGsoTcpV6, 1400, 3000, false},
        GsoCase{"UdpV6ExtensionNoPseudoSum",
                {.tags = 1, .ipv6 = true, .extension = true, .udp = true},
                kGsoUdpL4,
                900,
                2000,
                false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Offload, PartialChecksumsAreCompletedAsOnTheWire) {
    struct Case {
        const char* name;
        FrameSpec spec;
        size_t payload;
        bool sumsToZero = false;  // the payload's last word makes the checksum compute to zero
    } cases[] = {
        {"UdpV4", {.udp = true}, 1000},
        {"UdpV4OddLength", {.udp = true}, 33},
        {"UdpV4Empty", {.udp = true}, 0},
        {"UdpV6Empty", {.ipv6 = true, .udp = true}, 0},
        {"UdpV4SumsToZero", {.udp = true}, 100, true},
        {"UdpV6SumsToZero", {.tags = 1, .ipv6 = true, .udp = true}, 64, true},
        {"UdpV6TwoTags", {.tags = 2, .ipv6 = true, .udp = true}, 200},
        {"TcpV4OneTag", {.tags = 1}, 1400},
        {"TcpV6Extension", {.ipv6 = true, .extension = true}, 0},
    };
    for (const auto& c : cases) {
        Bytes payload = Payload(c.payload);
        const size_t field = L4Offset(c.spec) + (c.spec.udp ? 6 : 16);
        if (c.sumsToZero) {
            // With the last word zero the checksum is c; with c there, the sum is all ones and
            // the checksum zero, which UDP must carry as 0xFFFF (zero there means "none").
            payload[c.payload - 2] = payload[c.payload - 1] = 0;
            Bytes zeroed = Build(c.spec, payload, Sum::kFull);
            payload[c.payload - 2] = zeroed[field];
            payload[c.payload - 1] = zeroed[field + 1];
            Bytes full = Build(c.spec, payload, Sum::kFull);
            ASSERT_EQ(full[field] << 8 | full[field + 1], 0xFFFF) << c.name;
        }
        Bytes frame = Build(c.spec, payload, Sum::kPartial);
        uint32_t start = static_cast<uint32_t>(L4Offset(c.spec));
        ASSERT_TRUE(CompleteChecksum(frame.data(), static_cast<uint32_t>(frame.size()), start,
                                     c.spec.udp ? 6 : 16))
            << c.name;
        EXPECT_EQ(frame, Build(c.spec, payload, Sum::kFull)) << c.name;
    }
}

TEST(Offload, AFrameThatCannotBeMadeWholeIsRefusedUntouched) {
    const Bytes tcp4 = Build({}, Payload(3000), Sum::kPartial);
    const Bytes tcp6 = Build({.ipv6 = true}, Payload(3000), Sum::kPartial);
    Bytes fragment = tcp4;
    fragment[14 + 6] |= 0x20;  // more fragments
    Bytes shortTcp = tcp4;
    shortTcp[14 + 20 + 12] = 0x40;  // data offset 4 words
    Bytes arp = tcp4;
    Put16(arp, 12, 0x0806);
    struct Case {
        const char* name;
        const Bytes& frame;
        uint32_t length;
        uint8_t gsoType;
        uint16_t gsoSize;
    } cases[] = {
        {"UnknownType", tcp4, 0, 2, 1448},
        {"UdpFragmentation", tcp4, 0, kGsoUdpFragments, 1448},
        {"ZeroSize", tcp4, 0, kGsoTcpV4, 0},
        {"TcpV6OnIpv4", tcp4, 0, kGsoTcpV6, 1448},
        {"TcpV4OnIpv6", tcp6, 0, kGsoTcpV4, 1448},
        {"UdpOnTcp", tcp4, 0, kGsoUdpL4, 1448},
        {"Ipv4Fragment", fragment, 0, kGsoTcpV4, 1448},
        {"TcpHeaderTooShort", shortTcp, 0, kGsoTcpV4, 1448},
        {"NotIp", arp, 0, kGsoTcpV4, 1448},
        {"HeadersCutOff", tcp4, 14 + 20 + 10, kGsoTcpV4, 1448},
        {"NoPayload", tcp4, 14 + 20 + 32, kGsoTcpV4, 1448},
        {"SegmentTooLong", tcp4, 0, kGsoTcpV4, 1600},
    };
    for (const auto& c : cases) {
        OffloadState state;
        state.flags = kOffloadNeedsChecksum;
        state.gsoType = c.gsoType;
        state.gsoSize = c.gsoSize;
        uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.frame.size());
        SegmentPlan plan;
        Bytes copy = c.frame;
        EXPECT_FALSE(PlanSegments(copy.data(), length, state, 1522, &plan)) << c.name;
        EXPECT_EQ(copy, c.frame) << c.name;
    }
    Bytes frame = tcp4;
    uint32_t n = static_cast<uint32_t>(frame.size());
    EXPECT_FALSE(CompleteChecksum(frame.data(), n, n, 0));
    EXPECT_FALSE(CompleteChecksum(frame.data(), n, n - 1, 0));
    EXPECT_FALSE(CompleteChecksum(frame.data(), n, 40, n - 41));
    EXPECT_EQ(frame, tcp4);
}

TEST(Offload, VnetHeaderRoundTrips) {
    OffloadState state{kOffloadNeedsChecksum, kGsoTcpV6 | kGsoEcn, 1440, 54, 16};
    uint8_t header[kVnetHeaderLength];
    WriteVnetHeader(state, header);
    OffloadState read = ReadVnetHeader(header);
    EXPECT_EQ(read.flags, state.flags);
    EXPECT_EQ(read.gsoType, state.gsoType);
    EXPECT_EQ(read.gsoSize, state.gsoSize);
    EXPECT_EQ(read.checksumStart, state.checksumStart);
    EXPECT_EQ(read.checksumOffset, state.checksumOffset);
}

}  // namespace
