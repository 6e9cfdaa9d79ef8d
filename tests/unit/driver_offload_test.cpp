// Finishing the frames a sender left to its device: each cut segment and each completed checksum
// is compared byte for byte with a frame this test builds on its own, with its own checksums, as
// a wire would carry it.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "host/driver/Offload.h"
#include "host/driver/Protocol.h"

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

// Segment i of count of a GSO frame of `whole` cut at gsoSize: its sequence number and identifier
// moved on, CWR on the first only, PSH and FIN on the last only.
FrameSpec SegmentSpec(const FrameSpec& whole, uint32_t i, uint32_t count, uint16_t gsoSize) {
    FrameSpec s = whole;
    s.seq = whole.seq + i * uint32_t{gsoSize};
    s.id = static_cast<uint16_t>(whole.id + i);
    if (!whole.udp) {
        s.tcpFlags = 0x10;  // ACK
        if (i == 0) s.tcpFlags |= 0x80;
        if (i + 1 == count) s.tcpFlags |= 0x08 | 0x01;
    }
    return s;
}

// The payload bytes of segment i.
Bytes Slice(const Bytes& payload, uint32_t i, uint16_t gsoSize) {
    size_t from = size_t{i} * gsoSize;
    size_t to = std::min(payload.size(), from + gsoSize);
    return Bytes(payload.begin() + static_cast<long>(from),
                 payload.begin() + static_cast<long>(to));
}

struct GsoCase {
    const char* name;
    FrameSpec spec;
    uint8_t gsoType;
    uint16_t gsoSize;
    size_t payload;
    bool senderPartial;  // NEEDS_CSUM with the pseudo-header sum; else no sum at all
};

class GsoTable : public ::testing::TestWithParam<GsoCase> {
  protected:
    // The case's GSO frame (its first segment with CWR, its last with PSH and FIN) and its cut
    // by the virtio_net_hdr a sender gives it; false when the cut is refused.
    bool CutFrame(const GsoCase& c, Bytes* payload, Bytes* gso, SegmentPlan* plan) {
        OffloadState state;
        FrameSpec first = c.spec;
        first.tcpFlags = c.spec.udp ? 0 : 0x80 | 0x18 | 0x01;  // CWR PSH ACK FIN
        *payload = Payload(c.payload);
        *gso = Build(first, *payload, c.senderPartial ? Sum::kPartial : Sum::kNone);
        state.gsoType = c.gsoType;
        state.gsoSize = c.gsoSize;
        state.flags = c.senderPartial ? kOffloadNeedsChecksum : 0;
        state.checksumStart = static_cast<uint16_t>(L4Offset(c.spec));
        state.checksumOffset = c.spec.udp ? 6 : 16;
        return PlanSegments(gso->data(), static_cast<uint32_t>(gso->size()), state, 1522, plan);
    }
};

// A TCP segment cut with its checksum pending is the same frame with the segment's own
// pseudo-header sum in the field, and completed (as a record, through its tag) it is the wire
// frame; a UDP cut ignores the request.
TEST_P(GsoTable, SegmentsAreTheWireFramesOfTheirPayloadSlices) {
    const GsoCase& c = GetParam();
    Bytes payload, gso;
    SegmentPlan plan;
    ASSERT_TRUE(CutFrame(c, &payload, &gso, &plan));
    const size_t count = (c.payload + c.gsoSize - 1) / c.gsoSize;
    ASSERT_EQ(plan.count, count);
    for (uint32_t i = 0; i < plan.count; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i) + " of " + std::to_string(plan.count));
        const FrameSpec spec = SegmentSpec(c.spec, i, plan.count, c.gsoSize);
        Bytes expected = Build(spec, Slice(payload, i, c.gsoSize), Sum::kFull);
        Bytes out(2048, 0xEE);
        out.resize(MakeSegment(gso.data(), plan, i, out.data()));
        EXPECT_EQ(out, expected);

        FrameBuffer record{};
        record.Length = MakeSegment(gso.data(), plan, i, record.Frame, true);
        const Bytes pending(record.Frame, record.Frame + record.Length);
        EXPECT_EQ(pending,
                  c.spec.udp ? expected : Build(spec, Slice(payload, i, c.gsoSize), Sum::kPartial));
        if (c.spec.udp) continue;
        SetSegmentTag(&record, {7, 1, static_cast<uint16_t>(i), kGsoTcpV4, kSegmentChecksumPending,
                                static_cast<uint16_t>(plan.transportOffset)});
        EXPECT_EQ(PendingChecksumStart(record), plan.transportOffset);
        CompleteSegmentChecksum(&record);
        EXPECT_EQ(Bytes(record.Frame, record.Frame + record.Length), expected);
        EXPECT_EQ(PendingChecksumStart(record), 0u);
        EXPECT_EQ(ReadSegmentTag(record).group, 7u) << "the tag stays";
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

// The segments of one cut handed back whole: every run of two or more neighbours merges into a
// GSO frame whose cut gives that run byte for byte (CWR on the first, FIN and PSH on the last, a
// shorter last, tags, options, extension headers); only untunnelled TCP cuts from a sender's
// pseudo-header sum may merge.
TEST_P(GsoTable, RunsOfSegmentsMergeIntoFramesThatCutTheSame) {
    const GsoCase& c = GetParam();
    Bytes payload, gso;
    SegmentPlan plan;
    ASSERT_TRUE(CutFrame(c, &payload, &gso, &plan));
    const bool mergeable = !c.spec.udp && c.senderPartial;
    ASSERT_EQ(MayMergeCut(gso.data(), plan), mergeable);
    if (!mergeable) return;
    // Merged as a send merges them, from segments whose checksums are pending; the cut of the
    // merged frame gives the wire segments.
    std::vector<Bytes> segments(plan.count), wire(plan.count);
    for (uint32_t i = 0; i < plan.count; ++i) {
        segments[i].resize(2048);
        segments[i].resize(MakeSegment(gso.data(), plan, i, segments[i].data(), true));
        wire[i].resize(2048);
        wire[i].resize(MakeSegment(gso.data(), plan, i, wire[i].data()));
    }
    // Runs from every segment to every later one, at most 12 long.
    for (uint32_t from = 0; from + 1 < plan.count; ++from) {
        for (uint32_t to = from + 2; to <= plan.count && to <= from + 12; ++to) {
            SCOPED_TRACE("segments " + std::to_string(from) + " to " + std::to_string(to - 1));
            const Bytes& head = segments[from];
            MergePlan merge;
            ASSERT_TRUE(
                PlanMerge(head.data(), static_cast<uint32_t>(head.size()), !c.spec.ipv6, &merge));
            size_t mergedPayload = head.size() - merge.headerLength;
            for (uint32_t k = from + 1; k < to; ++k) {
                const Bytes& segment = segments[k];
                Follows follows = SegmentFollows(head.data(), merge, segment.data(),
                                                 static_cast<uint32_t>(segment.size()), k - from);
                EXPECT_EQ(follows, k + 1 == plan.count ? Follows::kLast : Follows::kMiddle);
                mergedPayload += segment.size() - merge.headerLength;
            }
            Bytes merged(merge.headerLength);
            OffloadState mergedState;
            WriteMergedHeaders(head.data(), merge, segments[to - 1].data(),
                               static_cast<uint32_t>(mergedPayload), merged.data(), &mergedState);
            for (uint32_t k = from; k < to; ++k)
                merged.insert(merged.end(), segments[k].begin() + merge.headerLength,
                              segments[k].end());
            EXPECT_EQ(mergedState.gsoType & kGsoEcn, from == 0 ? kGsoEcn : 0) << "CWR";
            uint8_t header[kVnetHeaderLength];
            WriteVnetHeader(mergedState, header);
            OffloadState read = ReadVnetHeader(header);
            SegmentPlan recut;
            ASSERT_TRUE(PlanSegments(merged.data(), static_cast<uint32_t>(merged.size()), read,
                                     1522, &recut));
            ASSERT_EQ(recut.count, to - from);
            for (uint32_t k = from; k < to; ++k) {
                Bytes out(2048);
                out.resize(MakeSegment(merged.data(), recut, k - from, out.data()));
                EXPECT_EQ(out, wire[k]) << "segment " << k;
            }
        }
    }
}

// What a cut would not make there ends a run: a gap, a changed header byte, an IPv4 identifier
// that does not step by one, more payload than the first; and no run starts at a segment with
// FIN or PSH or at a frame whose lengths do not match its headers.
TEST(OffloadMerge, SegmentsACutWouldNotMakeThereDoNotFollow) {
    FrameSpec spec;
    Bytes payload = Payload(4 * 1000 + 300);
    spec.tcpFlags = 0x18 | 0x01;
    Bytes gso = Build(spec, payload, Sum::kPartial);
    OffloadState state{kOffloadNeedsChecksum, kGsoTcpV4, 1000, 34, 16};
    SegmentPlan plan;
    ASSERT_TRUE(PlanSegments(gso.data(), static_cast<uint32_t>(gso.size()), state, 1514, &plan));
    std::vector<Bytes> s(plan.count);
    for (uint32_t i = 0; i < plan.count; ++i) {
        s[i].resize(1514);
        s[i].resize(MakeSegment(gso.data(), plan, i, s[i].data()));
    }
    MergePlan merge;
    ASSERT_TRUE(PlanMerge(s[0].data(), static_cast<uint32_t>(s[0].size()), true, &merge));
    auto follows = [&](const Bytes& segment, uint32_t index) {
        return SegmentFollows(s[0].data(), merge, segment.data(),
                              static_cast<uint32_t>(segment.size()), index);
    };
    EXPECT_EQ(follows(s[1], 1), Follows::kMiddle);
    EXPECT_EQ(follows(s[2], 1), Follows::kNo) << "a gap";
    EXPECT_EQ(follows(s[1], 2), Follows::kNo) << "out of place";
    Bytes ttl = s[1];
    ttl[22] = 1;
    EXPECT_EQ(follows(ttl, 1), Follows::kNo) << "a header byte changed";
    Bytes window = s[1];
    window[48] ^= 1;
    EXPECT_EQ(follows(window, 1), Follows::kNo) << "the TCP window changed";
    // The identifier two on, its header checksum made right again.
    Bytes id = s[1];
    Put16(id, 18, (uint32_t{id[18]} << 8 | id[19]) + 1);
    Put16(id, 24, 0);
    Put16(id, 24, ReferenceChecksum(Bytes(id.begin() + 14, id.begin() + 34)));
    EXPECT_EQ(follows(id, 1), Follows::kNo) << "the IPv4 identifier did not step by one";
    Bytes longer = s[1];
    longer.push_back(0);
    Put16(longer, 16, static_cast<uint32_t>(longer.size() - 14));
    Put16(longer, 24, 0);
    Put16(longer, 24, ReferenceChecksum(Bytes(longer.begin() + 14, longer.begin() + 34)));
    EXPECT_EQ(follows(longer, 1), Follows::kNo) << "more payload than the first";
    EXPECT_EQ(follows(s[plan.count - 1], plan.count - 1), Follows::kLast);

    MergePlan refused;
    const Bytes& last = s[plan.count - 1];
    EXPECT_FALSE(PlanMerge(last.data(), static_cast<uint32_t>(last.size()), true, &refused))
        << "FIN and PSH";
    EXPECT_FALSE(PlanMerge(s[0].data(), static_cast<uint32_t>(s[0].size()), false, &refused))
        << "not IPv6";
    Bytes padded = s[0];
    padded.push_back(0);
    EXPECT_FALSE(PlanMerge(padded.data(), static_cast<uint32_t>(padded.size()), true, &refused))
        << "a byte past the IPv4 total length";
    // A sender whose checksum field is not the pseudo-header sum of its addresses and length.
    Bytes wrongSum = gso;
    wrongSum[50] ^= 0x10;
    EXPECT_FALSE(MayMergeCut(wrongSum.data(), plan));
}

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

// --- Tunnelled GSO -------------------------------------------------------------------------------

Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

struct KernelCase {
    std::string name;
    Bytes vnet;
    Bytes gso;
    std::vector<Bytes> segments;
};

// GSO frames as a packet socket with PACKET_VNET_HDR received them from a VXLAN device over veth,
// each with the segments the kernel's own software segmentation made of it (the same frame
// bridged on to a veth with its offloads off).
std::vector<KernelCase> KernelFixtures() {
    std::istringstream in(
#include "unit/fixtures/tunnel_gso.inc"
    );
    std::vector<KernelCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "case") cases.push_back({value, {}, {}, {}});
        if (cases.empty()) continue;
        if (key == "vnet") cases.back().vnet = FromHex(value);
        if (key == "gso") cases.back().gso = FromHex(value);
        if (key == "seg") cases.back().segments.push_back(FromHex(value));
    }
    return cases;
}

TEST(OffloadTunnel, VxlanSegmentsAreTheKernelsOwn) {
    std::vector<KernelCase> cases = KernelFixtures();
    ASSERT_GE(cases.size(), 5u) << "fixture file missing or cut short";
    for (const auto& c : cases) {
        ASSERT_EQ(c.vnet.size(), kVnetHeaderLength) << c.name;
        OffloadState state = ReadVnetHeader(c.vnet.data());
        SegmentPlan plan;
        ASSERT_TRUE(
            PlanSegments(c.gso.data(), static_cast<uint32_t>(c.gso.size()), state, 1522, &plan))
            << c.name;
        EXPECT_EQ(plan.tunnel, kTunnelUdp) << c.name;
        ASSERT_EQ(plan.count, c.segments.size()) << c.name;
        for (uint32_t i = 0; i < plan.count; ++i) {
            Bytes out(2048, 0xEE);
            out.resize(MakeSegment(c.gso.data(), plan, i, out.data()));
            EXPECT_EQ(out, c.segments[i]) << c.name << " segment " << i;
        }
    }
}

enum class Tunnel { kVxlan, kVxlanLegacyPort, kGeneve, kGre, kGreL3 };

struct TunnelSpec {
    Tunnel kind = Tunnel::kVxlan;
    bool ipv6 = false;        // outer
    bool checksum = false;    // outer UDP checksum, or GRE checksum
    bool tagged = false;      // an 802.1Q tag on the outer frame
    bool sequence = false;    // GRE: a sequence number after the key
    uint16_t sourcePort = 0;  // UDP tunnels: the outer source port (0: the tunnel's own)
};

// The tunnel frame around `inner` (an Ethernet frame, or its IP packet for L3 GRE) with outer
// IPv4 identifier `id`. gso: the outer UDP checksum field holds the pseudo-header sum a sender
// leaves (when it has one at all), the GRE checksum zero; else every checksum as on a wire.
Bytes Wrap(const TunnelSpec& t, const Bytes& innerFrame, uint16_t id, bool gso) {
    Bytes inner = innerFrame;
    if (t.kind == Tunnel::kGreL3) inner.erase(inner.begin(), inner.begin() + 14);
    Bytes tunnel;
    uint8_t protocol = 17;
    if (t.kind == Tunnel::kVxlan || t.kind == Tunnel::kVxlanLegacyPort) {
        tunnel = {0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 42, 0};
        Put16(tunnel, 2, t.kind == Tunnel::kVxlan ? 4789 : 8472);
    } else if (t.kind == Tunnel::kGeneve) {
        // One 8-byte option (class 0x0102, type 3, 4 bytes of data).
        tunnel = {0, 0, 0x17, 0xC1, 0, 0, 0, 0, 0x02, 0,    0x65, 0x58,
                  0, 0, 42,   0,    1, 2, 3, 1, 0xAA, 0xBB, 0xCC, 0xDD};
        Put16(tunnel, 0, 51000);
    } else {
        protocol = 47;
        uint16_t type = t.kind == Tunnel::kGre ? 0x6558 : (inner[0] >> 4 == 6 ? 0x86DD : 0x0800);
        tunnel = {0x20, 0, 0, 0};
        if (t.checksum) tunnel = {0xA0, 0, 0, 0, 0, 0, 0, 0};
        Put16(tunnel, 2, type);
        Bytes key = {0, 0, 0, 7};
        tunnel.insert(tunnel.end(), key.begin(), key.end());
        if (t.sequence) {
            tunnel[0] |= 0x10;
            tunnel.insert(tunnel.end(), {0x12, 0x34, 0x56, 0x78});
        }
    }
    if (protocol == 17 && t.sourcePort != 0) Put16(tunnel, 0, t.sourcePort);
    Bytes l4 = tunnel;
    l4.insert(l4.end(), inner.begin(), inner.end());
    if (protocol == 17) Put16(l4, 4, static_cast<uint32_t>(l4.size()));

    Bytes f = {2, 0, 0, 0, 0, 0x0B, 2, 0, 0, 0, 0, 0x0A};
    if (t.tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    f.insert(f.end(), {static_cast<uint8_t>(t.ipv6 ? 0x86 : 0x08),
                       static_cast<uint8_t>(t.ipv6 ? 0xDD : 0x00)});
    Bytes pseudo;
    if (!t.ipv6) {
        Bytes h = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0, 172, 16, 0, 1, 172, 16, 0, 2};
        Put16(h, 2, static_cast<uint32_t>(20 + l4.size()));
        Put16(h, 4, id);
        Put16(h, 10, ReferenceChecksum(h));
        f.insert(f.end(), h.begin(), h.end());
        pseudo = {172, 16, 0, 1, 172, 16, 0, 2, 0, protocol, 0, 0};
        Put16(pseudo, 10, static_cast<uint32_t>(l4.size()));
    } else {
        Bytes h(40, 0);
        h[0] = 0x60;
        Put16(h, 4, static_cast<uint32_t>(l4.size()));
        h[6] = protocol, h[7] = 64;
        h[8] = 0xFD, h[23] = 1, h[24] = 0xFD, h[39] = 2;
        f.insert(f.end(), h.begin(), h.end());
        pseudo.assign(h.begin() + 8, h.begin() + 40);
        Bytes tail = {0, 0, 0, 0, 0, 0, 0, protocol};
        Put16(tail, 2, static_cast<uint32_t>(l4.size()));
        pseudo.insert(pseudo.end(), tail.begin(), tail.end());
    }
    if (protocol == 17 && t.checksum) {
        if (gso) {
            Put16(l4, 6, static_cast<uint16_t>(~ReferenceChecksum(pseudo)));
        } else {
            Bytes covered = pseudo;
            covered.insert(covered.end(), l4.begin(), l4.end());
            uint16_t c = ReferenceChecksum(covered);
            Put16(l4, 6, c == 0 ? 0xFFFF : c);
        }
    } else if (protocol == 47 && t.checksum && !gso) {
        Put16(l4, 4, ReferenceChecksum(l4));
    }
    f.insert(f.end(), l4.begin(), l4.end());
    return f;
}

struct TunnelCase {
    const char* name;
    TunnelSpec tunnel;
    FrameSpec inner;
    uint16_t gsoSize;
    size_t payload;
};

class TunnelTable : public ::testing::TestWithParam<TunnelCase> {};

// Each segment against the wire frame built on its own: the inner frame of the payload slice
// with its own identifier, sequence number, flags and checksums, wrapped in its own tunnel.
TEST_P(TunnelTable, SegmentsAreTheTunnelledWireFramesOfTheirPayloadSlices) {
    const TunnelCase& c = GetParam();
    FrameSpec first = c.inner;
    first.tcpFlags = 0x80 | 0x18 | 0x01;  // CWR PSH ACK FIN
    const uint16_t outerId = 0xFFFF;      // wraps at once
    Bytes payload = Payload(c.payload);
    Bytes gso = Wrap(c.tunnel, Build(first, payload, Sum::kPartial), outerId, true);
    OffloadState state;
    state.flags = kOffloadNeedsChecksum;
    state.gsoType = c.inner.udp ? kGsoUdpL4 : c.inner.ipv6 ? kGsoTcpV6 : kGsoTcpV4;
    state.gsoSize = c.gsoSize;
    // The inner L4 header: the end of the frame less the inner L4 packet.
    state.checksumStart = static_cast<uint16_t>(gso.size() - (c.inner.udp ? 8 : 32) - c.payload);
    SegmentPlan plan;
    ASSERT_TRUE(PlanSegments(gso.data(), static_cast<uint32_t>(gso.size()), state, 1522, &plan));
    EXPECT_NE(plan.tunnel, kTunnelNone);
    ASSERT_EQ(plan.count, (c.payload + c.gsoSize - 1) / c.gsoSize);
    for (uint32_t i = 0; i < plan.count; ++i) {
        Bytes inner = Build(SegmentSpec(c.inner, i, plan.count, c.gsoSize),
                            Slice(payload, i, c.gsoSize), Sum::kFull);
        Bytes expected = Wrap(c.tunnel, inner, static_cast<uint16_t>(outerId + i), false);
        Bytes out(2048, 0xEE);
        out.resize(MakeSegment(gso.data(), plan, i, out.data()));
        EXPECT_EQ(out, expected) << "segment " << i << " of " << plan.count;
        // A tunnel's outer checksum covers the inner one: never left pending.
        Bytes whole(2048, 0xEE);
        whole.resize(MakeSegment(gso.data(), plan, i, whole.data(), true));
        EXPECT_EQ(whole, expected) << "segment " << i << " asked to leave its checksum pending";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Offload, TunnelTable,
    ::testing::Values(
        TunnelCase{"VxlanV4Checksum", {.checksum = true}, {}, 1398, 4000},
        TunnelCase{
            "VxlanV6NoChecksumTagged", {.ipv6 = true, .tagged = true}, {.ipv6 = true}, 1358, 2717},
        TunnelCase{
            "VxlanLegacyPortInnerTag", {.kind = Tunnel::kVxlanLegacyPort}, {.tags = 1}, 1394, 3000},
        TunnelCase{"GeneveV4Checksum", {.kind = Tunnel::kGeneve, .checksum = true}, {}, 1390, 5000},
        TunnelCase{"GeneveV6ChecksumInnerV6",
                   {.kind = Tunnel::kGeneve, .ipv6 = true, .checksum = true},
                   {.ipv6 = true},
                   1300,
                   2601},
        TunnelCase{"GreV4ChecksumKey", {.kind = Tunnel::kGre, .checksum = true}, {}, 1400, 4201},
        TunnelCase{"GreV6NoChecksum", {.kind = Tunnel::kGre, .ipv6 = true}, {}, 1380, 2800},
        TunnelCase{"GreV4ChecksumKeySequence",
                   {.kind = Tunnel::kGre, .checksum = true, .sequence = true},
                   {},
                   1400,
                   3000},
        TunnelCase{"GeneveV6UdpInnerV4",
                   {.kind = Tunnel::kGeneve, .ipv6 = true, .checksum = true},
                   {.udp = true},
                   1000,
                   3500},
        TunnelCase{"GreV4ChecksumUdpInnerV6Tagged",
                   {.kind = Tunnel::kGre, .checksum = true},
                   {.tags = 1, .ipv6 = true, .udp = true},
                   1200,
                   2400},
        TunnelCase{"GreL3V4InnerV6Checksum",
                   {.kind = Tunnel::kGreL3, .checksum = true},
                   {.ipv6 = true},
                   1380,
                   3000}),
    [](const auto& test) { return std::string(test.param.name); });

// An outer UDP checksum that computes to 0 leaves as 0xFFFF: 0 says "no checksum", which an
// IPv6 receiver drops. The outer source port (the tunnel's flow hash) is swept until a segment's
// sum is 0; each segment is compared with the wire frame, whose field holds 0xFFFF exactly then
// (a sum over bytes that are not all zero never gives 0xFFFF otherwise).
TEST(OffloadTunnel, AnOuterUdpChecksumThatComputesToZeroLeavesAsAllOnes) {
    const FrameSpec innerSpec{.ipv6 = true, .tcpFlags = 0x80 | 0x18 | 0x01};  // CWR PSH ACK FIN
    const uint16_t gsoSize = 1200;
    const Bytes payload = Payload(2400);
    bool seen = false;
    for (uint32_t port = 1; port <= 0xFFFF && !seen; ++port) {
        const TunnelSpec tunnel{
            .ipv6 = true, .checksum = true, .sourcePort = static_cast<uint16_t>(port)};
        Bytes gso = Wrap(tunnel, Build(innerSpec, payload, Sum::kPartial), 1, true);
        OffloadState state;
        state.flags = kOffloadNeedsChecksum;
        state.gsoType = kGsoTcpV6;
        state.gsoSize = gsoSize;
        state.checksumStart = static_cast<uint16_t>(gso.size() - 32 - payload.size());
        SegmentPlan plan;
        ASSERT_TRUE(
            PlanSegments(gso.data(), static_cast<uint32_t>(gso.size()), state, 1522, &plan));
        ASSERT_EQ(plan.count, 2u);
        const size_t field = 14 + 40 + 6;
        for (uint32_t i = 0; i < plan.count; ++i) {
            Bytes expected = Wrap(tunnel,
                                  Build(SegmentSpec(innerSpec, i, plan.count, gsoSize),
                                        Slice(payload, i, gsoSize), Sum::kFull),
                                  static_cast<uint16_t>(1 + i), false);
            if (expected[field] != 0xFF || expected[field + 1] != 0xFF) continue;
            seen = true;
            Bytes out(2048, 0xEE);
            out.resize(MakeSegment(gso.data(), plan, i, out.data()));
            EXPECT_EQ(out, expected) << "port " << port << " segment " << i;
        }
    }
    EXPECT_TRUE(seen) << "no outer source port made a segment's sum 0";
}

// A UDP-segmentation socket's datagram whose payload happens to be a VXLAN frame: the checksum
// start at its own UDP header says so, and it is cut as the datagram it is.
TEST(OffloadTunnel, AUdpDatagramShapedLikeATunnelIsCutAsItself) {
    Bytes gso = Wrap({}, Build({.udp = true}, Payload(1500), Sum::kPartial), 7, true);
    OffloadState state;
    state.flags = kOffloadNeedsChecksum;
    state.gsoType = kGsoUdpL4;
    state.gsoSize = 800;
    state.checksumStart = 14 + 20;
    state.checksumOffset = 6;
    // What the socket's sender left: the pseudo-header sum of the outer UDP.
    Bytes pseudo = {172, 16, 0, 1, 172, 16, 0, 2, 0, 17, 0, 0};
    Put16(pseudo, 10, static_cast<uint32_t>(gso.size() - 34));
    Put16(gso, 34 + 6, static_cast<uint16_t>(~ReferenceChecksum(pseudo)));
    SegmentPlan plan;
    ASSERT_TRUE(PlanSegments(gso.data(), static_cast<uint32_t>(gso.size()), state, 1522, &plan));
    EXPECT_EQ(plan.tunnel, kTunnelNone);
    EXPECT_EQ(plan.transportOffset, 34u);
    EXPECT_EQ(plan.count, (gso.size() - 42 + 799) / 800);
}

TEST(OffloadTunnel, ATunnelWhoseInnerHeadersDoNotMatchIsRefused) {
    const Bytes inner4 = Build({}, Payload(3000), Sum::kPartial);
    Bytes vxlan = Wrap({}, inner4, 1, true);
    Bytes noInstance = vxlan;
    noInstance[14 + 20 + 8] = 0;  // VXLAN flags without I: not a VXLAN header
    Bytes greRouting = Wrap({.kind = Tunnel::kGre}, inner4, 1, true);
    greRouting[14 + 20] |= 0x40;
    Bytes outerFragment = vxlan;
    outerFragment[14 + 6] |= 0x20;
    struct Case {
        const char* name;
        const Bytes& frame;
        uint32_t length;
        uint8_t gsoType;
    } cases[] = {
        {"InnerIpv4AsTcpV6", vxlan, 0, kGsoTcpV6},
        {"VxlanWithoutInstanceFlag", noInstance, 0, kGsoTcpV4},
        {"GreRouting", greRouting, 0, kGsoTcpV4},
        {"OuterFragment", outerFragment, 0, kGsoTcpV4},
        {"InnerHeadersCutOff", vxlan, 14 + 20 + 8 + 8 + 14 + 20 + 10, kGsoTcpV4},
    };
    for (const auto& c : cases) {
        OffloadState state;
        state.flags = kOffloadNeedsChecksum;
        state.gsoType = c.gsoType;
        state.gsoSize = 1398;
        SegmentPlan plan;
        uint32_t length = c.length != 0 ? c.length : static_cast<uint32_t>(c.frame.size());
        EXPECT_FALSE(PlanSegments(c.frame.data(), length, state, 1522, &plan)) << c.name;
    }
}

// --- SCTP
// ------------------------------------------------------------------------------------------

// CRC32c a bit at a time with the polynomial in its normal (unreflected) form on bit-reversed
// bytes: written apart from the unit's reflected table.
uint32_t ReferenceCrc32c(const Bytes& data) {
    auto reverse = [](uint32_t v, int bits) {
        uint32_t r = 0;
        for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
        return r;
    };
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= reverse(byte, 8) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x1EDC6F41u : crc << 1;
    }
    return reverse(~crc, 32);
}

TEST(Offload, SctpChecksumIsCompletedAsCrc32c) {
    const std::string check = "123456789";
    ASSERT_EQ(ReferenceCrc32c(Bytes(check.begin(), check.end())), 0xE3069283u);
    // An SCTP DATA chunk after the common header (ports, verification tag, checksum zero).
    Bytes sctp = {0x13, 0x88, 0x13, 0x89, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 0};
    Bytes chunk = {0, 0x03, 0, 0x1C, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    sctp.insert(sctp.end(), chunk.begin(), chunk.end());
    Bytes data = Payload(13);
    sctp.insert(sctp.end(), data.begin(), data.end());
    sctp.resize(sctp.size() + 3, 0);  // chunk padding
    auto ip4 = [&](uint8_t protocol) {
        Bytes f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
        Bytes h = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
        Put16(h, 2, static_cast<uint32_t>(20 + sctp.size()));
        f.insert(f.end(), h.begin(), h.end());
        f.insert(f.end(), sctp.begin(), sctp.end());
        return f;
    };
    Bytes ip6 = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0, 9, 0x86, 0xDD};
    Bytes h6(40, 0);
    h6[0] = 0x60, h6[6] = 132, h6[7] = 64;
    Put16(h6, 4, static_cast<uint32_t>(sctp.size()));
    ip6.insert(ip6.end(), h6.begin(), h6.end());
    ip6.insert(ip6.end(), sctp.begin(), sctp.end());
    const Bytes sctpInVxlan = Wrap({}, ip4(132), 1, false);

    uint32_t crc = ReferenceCrc32c(sctp);
    Bytes finished = sctp;
    for (int i = 0; i < 4; ++i) finished[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Bytes otherSum = sctp;  // a field at offset 8 of a header that is not SCTP
    Put16(otherSum, 8, ReferenceChecksum(sctp));
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t start;
        const Bytes& expected;
    } cases[] = {
        {"Ipv4", ip4(132), 34, finished},
        {"Ipv6Tagged", ip6, 58, finished},
        {"InsideVxlan", sctpInVxlan, 14 + 20 + 16 + 34, finished},
        {"OffsetEightOfAnotherProtocol", ip4(253), 34, otherSum},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(
            CompleteChecksum(c.frame.data(), static_cast<uint32_t>(c.frame.size()), c.start, 8))
            << c.name;
        EXPECT_EQ(Bytes(c.frame.begin() + c.start, c.frame.end()), c.expected) << c.name;
    }
    // The 4-byte field must lie inside the frame.
    Bytes cut = ip4(132);
    cut.resize(34 + 10);
    Bytes before = cut;
    EXPECT_FALSE(CompleteChecksum(cut.data(), static_cast<uint32_t>(cut.size()), 34, 8));
    EXPECT_EQ(cut, before);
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
