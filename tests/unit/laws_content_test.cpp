#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/DataInterface.h"
#include "engine/PacketContent.h"
#include "platform/Trace.h"
#include "unit/support/DecisionFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reference one's complement sum, written independently of the engine: byte pairs as big-endian
// words, folded at the end. A correct checksum field makes the sum over the covered bytes 0xFFFF.
uint32_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? p[i] * 256u : p[i];
    return sum;
}
uint16_t RefFold(uint32_t sum) {
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = v >> 8;
    b[at + 1] = v & 0xFF;
}
uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Builds Ethernet frames with valid checksums.
struct FrameSpec {
    bool vlan = false;
    bool ipv6 = false;
    bool hopByHop = false;  // IPv6: one hop-by-hop options header before the transport
    int ipOptions = 0;      // IPv4: 32-bit words of options
    uint8_t protocol = 17;
    size_t payload = 32;
    size_t padding = 0;  // Ethernet padding after the datagram
    uint16_t fragment = 0;
};

struct Frame {
    Bytes bytes;
    size_t ip = 0;
    size_t transport = 0;
    size_t end = 0;  // end of the datagram
};

size_t TransportHeader(uint8_t protocol) {
    return protocol == 6 ? 20 : protocol == 17 ? 8 : 8;
}
size_t ChecksumAt(uint8_t protocol) {
    return protocol == 6 ? 16 : protocol == 17 ? 6 : 2;
}

uint32_t PseudoSum(const Frame& f, bool ipv6, uint8_t protocol) {
    const Bytes& b = f.bytes;
    uint32_t length = static_cast<uint32_t>(f.end - f.transport);
    if (ipv6) {
        uint32_t s = RefSum(&b[f.ip + 8], 32);
        return s + (length >> 16) + (length & 0xFFFF) + protocol;
    }
    return RefSum(&b[f.ip + 12], 8) + protocol + length;
}

bool TransportValid(const Frame& f, const FrameSpec& s) {
    uint32_t sum = RefSum(&f.bytes[f.transport], f.end - f.transport);
    bool pseudo = s.protocol == 6 || s.protocol == 17 || s.ipv6;
    if (pseudo) sum += PseudoSum(f, s.ipv6, s.protocol);
    return RefFold(sum) == 0xFFFF;
}

bool IpHeaderValid(const Frame& f) {
    size_t ihl = (f.bytes[f.ip] & 0x0F) * 4;
    return RefFold(RefSum(&f.bytes[f.ip], ihl)) == 0xFFFF;
}

void FixChecksums(Frame& f, const FrameSpec& s) {
    Bytes& b = f.bytes;
    if (!s.ipv6) {
        size_t ihl = (b[f.ip] & 0x0F) * 4;
        Put16(b, f.ip + 10, 0);
        Put16(b, f.ip + 10, static_cast<uint16_t>(~RefFold(RefSum(&b[f.ip], ihl))));
    }
    size_t field = f.transport + ChecksumAt(s.protocol);
    Put16(b, field, 0);
    uint32_t sum = RefSum(&b[f.transport], f.end - f.transport);
    if (s.protocol == 6 || s.protocol == 17 || s.ipv6) sum += PseudoSum(f, s.ipv6, s.protocol);
    Put16(b, field, static_cast<uint16_t>(~RefFold(sum)));
}

Frame Build(const FrameSpec& s) {
    Frame f;
    Bytes& b = f.bytes;
    b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    if (s.vlan) b.insert(b.end(), {0x81, 0x00, 0x00, 0x07});
    b.push_back(s.ipv6 ? 0x86 : 0x08);
    b.push_back(s.ipv6 ? 0xDD : 0x00);
    f.ip = b.size();
    size_t transportLength = TransportHeader(s.protocol) + s.payload;
    if (s.ipv6) {
        size_t ext = s.hopByHop ? 8 : 0;
        Bytes h(40, 0);
        h[0] = 0x60;
        h[4] = static_cast<uint8_t>((transportLength + ext) >> 8);
        h[5] = static_cast<uint8_t>(transportLength + ext);
        h[6] = s.hopByHop ? 0 : s.protocol;
        h[7] = 64;
        for (int i = 0; i < 16; ++i) h[8 + i] = 0x20 + i, h[24 + i] = 0x90 + i;
        b.insert(b.end(), h.begin(), h.end());
        if (s.hopByHop) b.insert(b.end(), {s.protocol, 0, 1, 4, 0, 0, 0, 0});
    } else {
        size_t ihl = 20 + 4 * s.ipOptions;
        Bytes h(ihl, 0);
        h[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
        h[2] = static_cast<uint8_t>((ihl + transportLength) >> 8);
        h[3] = static_cast<uint8_t>(ihl + transportLength);
        h[6] = static_cast<uint8_t>(s.fragment >> 8);
        h[7] = static_cast<uint8_t>(s.fragment);
        h[8] = 64;
        h[9] = s.protocol;
        const uint8_t addr[8] = {192, 168, 1, 10, 10, 0, 0, 99};
        std::memcpy(&h[12], addr, 8);
        for (size_t i = 20; i < ihl; ++i) h[i] = 1;  // NOP options
        b.insert(b.end(), h.begin(), h.end());
    }
    f.transport = b.size();
    Bytes t(transportLength, 0);
    for (size_t i = 0; i < transportLength; ++i) t[i] = static_cast<uint8_t>(i * 7 + 3);
    if (s.protocol == 17) Put16(t, 4, static_cast<uint16_t>(transportLength));
    if (s.protocol == 6) t[12] = 0x50;
    b.insert(b.end(), t.begin(), t.end());
    f.end = b.size();
    b.insert(b.end(), s.padding, 0xEE);
    FixChecksums(f, s);
    return f;
}

class ContentChangeTest : public DecisionFixture<LAW_KIND_PACKET, 9, 1> {
  protected:
    void SetUp() override {
        DecisionFixture<LAW_KIND_PACKET, 9, 1>::SetUp();
        SeedContentRandom(20261212);
    }

    // Installs a table whose every value changes the frame.
    void Install(const sPacketImpairment& imp, int32_t value = 1) {
        auto t = std::make_unique<PACKETCONTENTTABLE>();
        t->nContext = kFlow;
        t->nInterface = kSide;
        t->sImpairment = imp;
        t->nCount = kLawTableValues;
        for (int32_t& v : t->anValue) v = value;
        ASSERT_TRUE(InstallPacketContentTable(*t));
    }
    bool Change(Bytes& frame, CONTENTCHANGEINFO* info = nullptr) {
        return S_ChangePacketContent(di_.get(), static_cast<uint32_t>(frame.size()), kFlow,
                                     frame.data(), info);
    }
    static sPacketImpairment Zone(int start, int length, int count, e_PacketImpairmentType mode,
                                  bool crc = false) {
        sPacketImpairment imp{};
        imp.nOffsetStart = start;
        imp.nOffsetLength = length;
        imp.nNumberOfBytes = count;
        imp.nImpairmentMode = mode;
        imp.bRecalculateCRC = crc;
        return imp;
    }
    int Index() { return di_->asPacketContentState[kFlow].nIndex; }
};

TEST_F(ContentChangeTest, InvertsTheWholeZone) {
    Install(Zone(14, 0, 0, INVERT_BITS));
    Bytes frame(60);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    Bytes original = frame;
    CONTENTCHANGEINFO info{};
    ASSERT_TRUE(Change(frame, &info));
    for (size_t i = 0; i < 60; ++i) {
        EXPECT_EQ(frame[i], i < 14 ? original[i] : static_cast<uint8_t>(~original[i])) << i;
    }
    EXPECT_EQ(info.bChanged, 1);
    EXPECT_EQ(info.nFirstByte, 14);
    EXPECT_EQ(info.nRangeLength, 46);
}

TEST_F(ContentChangeTest, ModesOnKnownBytes) {
    struct Case {
        const char* name;
        sPacketImpairment imp;
        Bytes in, out;
    };
    sPacketImpairment hex = Zone(0, 6, 6, REPLACE_N_BYTES_WITH_HEXAVALUE);
    std::strcpy(hex.xHexaValue, "DEAD");
    sPacketImpairment oddHex = Zone(0, 5, 5, REPLACE_N_BYTES_WITH_HEXAVALUE);
    std::strcpy(oddHex.xHexaValue, "aBc");  // the last digit pairs with the end of the text
    sPacketImpairment bits3 = Zone(0, 2, 0, INVERT_BITS);
    bits3.nNumberOfBits = 3;
    sPacketImpairment bits9 = Zone(0, 2, 0, INVERT_BITS);
    bits9.nNumberOfBits = 9;
    Case cases[] = {
        {"hexadecimal pattern repeats",
         hex,
         Bytes(8, 0x11),
         {0xDE, 0xAD, 0xDE, 0xAD, 0xDE, 0xAD, 0x11, 0x11}},
        {"odd hexadecimal text", oddHex, Bytes(6, 0x11), {0xAB, 0xC0, 0xAB, 0xC0, 0xAB, 0x11}},
        {"three lowest bits", bits3, {0xF0, 0x0F, 0x55}, {0xF7, 0x08, 0x55}},
        {"nine bits act as eight", bits9, {0xF0, 0x0F, 0x55}, {0x0F, 0xF0, 0x55}},
        {"bits swapped two by two",
         Zone(1, 1, 0, INVERT_BITS_TWO_BY_TWO),
         {0xB1, 0xB1},
         {0xB1, 0x72}},
        {"bytes swapped, three selected: one swap",
         Zone(0, 3, 3, INVERT_BYTES_TWO_BY_TWO),
         {1, 2, 3, 4},
         {2, 1, 3, 4}},
        {"bytes swapped, four selected: two swaps",
         Zone(0, 4, 0, INVERT_BYTES_TWO_BY_TWO),
         {1, 2, 3, 4},
         {2, 1, 4, 3}},
        {"unknown mode changes nothing",
         Zone(0, 0, 0, static_cast<e_PacketImpairmentType>(9)),
         {1, 2, 3},
         {1, 2, 3}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(c.imp);
        Bytes frame = c.in;
        EXPECT_TRUE(Change(frame));
        EXPECT_EQ(frame, c.out);
    }
}

// The bit changes take a word-at-a-time path for full and dense selections and a byte-at-a-time
// one for sparse (listed) and traced changes: every zone size around the word's eight bytes must
// give, byte for byte, what the mode does to one byte, and change exactly the selected count.
TEST_F(ContentChangeTest, BitChangesAgreeOnEverySelectionPath) {
    auto swapPairs = [](uint8_t x) {
        return static_cast<uint8_t>(((x & 0x55) << 1) | ((x >> 1) & 0x55));
    };
    const uint32_t savedLevel = nTraceLevel.load();
    for (e_PacketImpairmentType mode : {INVERT_BITS_TWO_BY_TWO, INVERT_BITS}) {
        for (int size : {1, 7, 8, 9, 17}) {
            const struct {
                const char* path;
                int count;
                bool traced;
            } paths[] = {
                {"whole zone", 0, false},
                {"dense selection", size / 2 + 1 < size ? size / 2 + 1 : 0, false},
                {"listed selection", size / 2 > 0 ? size / 2 : 0, false},
                {"traced", 0, true},
            };
            for (const auto& path : paths) {
                SCOPED_TRACE(testing::Message()
                             << "mode " << mode << " size " << size << " " << path.path);
                Install(Zone(3, size, path.count, mode));
                Bytes frame(64);
                // Every byte differs from its changed form (its two low bits are 01).
                for (size_t i = 0; i < frame.size(); ++i) {
                    frame[i] = static_cast<uint8_t>(((i * 4) & 0xFC) | 0x01);
                }
                const Bytes original = frame;
                nTraceLevel.store(path.traced ? TRACE_CONTENT : 0);
                testing::internal::CaptureStderr();
                const bool changed = Change(frame);
                testing::internal::GetCapturedStderr();
                nTraceLevel.store(savedLevel);
                ASSERT_TRUE(changed);
                int altered = 0;
                for (size_t i = 0; i < frame.size(); ++i) {
                    const bool inZone = i >= 3 && i < 3u + size;
                    const uint8_t want = mode == INVERT_BITS ? static_cast<uint8_t>(~original[i])
                                                             : swapPairs(original[i]);
                    if (frame[i] == original[i]) continue;
                    ASSERT_TRUE(inZone) << "byte " << i;
                    ASSERT_EQ(frame[i], want) << "byte " << i;
                    ++altered;
                }
                EXPECT_EQ(altered, path.count != 0 ? path.count : size);
            }
        }
    }
}

TEST_F(ContentChangeTest, RandomBitFlipsExactlyOneBitPerSelectedByte) {
    Install(Zone(10, 40, 15, BIT_RANDOMLY_SELECTED));
    for (int round = 0; round < 50; ++round) {
        Bytes frame(64, 0x5A);
        ASSERT_TRUE(Change(frame));
        int changed = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            uint8_t diff = frame[i] ^ 0x5A;
            if (diff == 0) continue;
            ASSERT_GE(i, 10u);
            ASSERT_LT(i, 50u);
            ASSERT_EQ(__builtin_popcount(diff), 1);
            ++changed;
        }
        ASSERT_EQ(changed, 15);
    }
}

TEST_F(ContentChangeTest, SelectionCountIsExactAndInsideTheZone) {
    struct Case {
        int start, length, count;
        size_t frame;
        int expected;
    } cases[] = {{0, 100, 37, 200, 37},
                 {5, 100, 90, 200, 90},
                 {100, 0, 1, 150, 1},
                 {20, 1000, 0, 64, 44},
                 {0, 0, 5000, 80, 80}};
    for (const Case& c : cases) {
        Install(Zone(c.start, c.length, c.count, INVERT_BITS));
        for (int round = 0; round < 20; ++round) {
            Bytes frame(c.frame, 0);
            ASSERT_TRUE(Change(frame));
            int changed = 0;
            for (size_t i = 0; i < frame.size(); ++i) {
                if (frame[i] == 0) continue;
                ASSERT_GE(static_cast<int>(i), c.start);
                ++changed;
            }
            ASSERT_EQ(changed, c.expected) << c.start << "/" << c.length << "/" << c.count;
        }
    }
}

TEST_F(ContentChangeTest, RandomZoneAndCountStayInsideTheFrame) {
    sPacketImpairment imp = Zone(30, 0, 0, INVERT_BITS);
    imp.bRandomLength = 1;
    imp.bRandomNumber = 1;
    Install(imp);
    for (int round = 0; round < 500; ++round) {
        Bytes frame(64 + round % 1400, 0);
        frame.push_back(0);  // a guard byte the change must not reach
        ASSERT_TRUE(S_ChangePacketContent(di_.get(), static_cast<uint32_t>(frame.size() - 1), kFlow,
                                          frame.data(), nullptr));
        ASSERT_EQ(frame.back(), 0);
        for (size_t i = 0; i < 30; ++i) ASSERT_EQ(frame[i], 0);
    }
}

TEST_F(ContentChangeTest, RefusalsLeaveTheFrameAlone) {
    Bytes frame(60, 0x33);
    const Bytes original = frame;
    EXPECT_FALSE(Change(frame));  // no table yet
    Install(Zone(60, 0, 0, INVERT_BITS));
    EXPECT_FALSE(Change(frame));  // too short: the value waits
    EXPECT_EQ(Index(), 0);
    Bytes longer(61, 0x33);
    EXPECT_TRUE(Change(longer));
    EXPECT_EQ(longer[60], 0xCC);
    EXPECT_EQ(Index(), 1);
    for (sPacketImpairment bad :
         {Zone(-1, 0, 0, INVERT_BITS), Zone(0, -5, 0, INVERT_BITS), Zone(0, 0, -5, INVERT_BITS),
          Zone(INT32_MAX, 0, 0, INVERT_BITS)}) {
        Install(bad);
        EXPECT_FALSE(Change(frame));
        EXPECT_EQ(frame, original);
    }
    Install(Zone(0, 0, 0, INVERT_BITS));
    Bytes huge(kMaxContentFrame + 1, 0);
    EXPECT_FALSE(Change(huge));
    EXPECT_FALSE(S_ChangePacketContent(di_.get(), 0, kFlow, frame.data(), nullptr));
    EXPECT_FALSE(S_ChangePacketContent(di_.get(), 60, NO_FLOW, frame.data(), nullptr));
    EXPECT_FALSE(S_ChangePacketContent(di_.get(), 60, kFlow, nullptr, nullptr));
    EXPECT_EQ(frame, original);
}

TEST_F(ContentChangeTest, ZeroValuesAreConsumedAndTheTableRenewed) {
    Install(Zone(0, 0, 0, INVERT_BITS), 0);
    Bytes frame(60, 1);
    for (int i = 0; i < kLawTableValues; ++i) ASSERT_FALSE(Change(frame));
    EXPECT_EQ(frame, Bytes(60, 1));
    EXPECT_EQ(requests_.load(), 1);
    EXPECT_EQ(di_->asPacketContentState[kFlow].pContentTable, nullptr);
}

TEST_F(ContentChangeTest, SameSeedSameChange) {
    Install(Zone(0, 200, 20, BIT_RANDOMLY_SELECTED));
    Bytes a(200, 0), b(200, 0);
    SeedContentRandom(77);
    Change(a);
    SeedContentRandom(77);
    Change(b);
    EXPECT_EQ(a, b);
    Bytes c(200, 0);
    Change(c);
    EXPECT_NE(a, c);
}

TEST(ChecksumTest, KnownVectors) {
    const uint8_t rfc1071[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(ComputeChecksum(rfc1071, sizeof(rfc1071)), 0x220D);
    const uint8_t ipv4[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    EXPECT_EQ(ComputeChecksum(ipv4, sizeof(ipv4)), 0xB861);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ComputeChecksum(odd, 3), static_cast<uint16_t>(~(0x0102 + 0x0300)));
    EXPECT_EQ(ComputeChecksum(odd, 0), 0xFFFF);
    Bytes big(1501);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(ComputeChecksum(big.data(), 1501),
              static_cast<uint16_t>(~RefFold(RefSum(big.data(), 1501))));
}

struct ChecksumCase {
    const char* name;
    FrameSpec spec;
    bool transportRecomputed;
};
void PrintTo(const ChecksumCase& c, std::ostream* os) {
    *os << c.name;
}

class ContentChecksumTest : public ContentChangeTest,
                            public ::testing::WithParamInterface<ChecksumCase> {};

// The whole segment after the transport header is changed; the checksums must be valid again.
TEST_P(ContentChecksumTest, ChecksumsValidAfterAChange) {
    const ChecksumCase& c = GetParam();
    Frame f = Build(c.spec);
    ASSERT_TRUE(IpHeaderValid(f) || c.spec.ipv6);
    ASSERT_TRUE(TransportValid(f, c.spec));
    const size_t payloadStart = f.transport + TransportHeader(c.spec.protocol);
    Install(Zone(static_cast<int>(payloadStart), 0, 0, INVERT_BITS, true));
    const Bytes before = f.bytes;
    ASSERT_TRUE(Change(f.bytes));
    if (!c.spec.ipv6) {
        EXPECT_EQ(Get16(f.bytes, f.ip + 10), Get16(before, f.ip + 10)) << "IP header untouched";
    }
    if (c.transportRecomputed) {
        EXPECT_TRUE(TransportValid(f, c.spec));
    } else {
        size_t field = f.transport + ChecksumAt(c.spec.protocol);
        EXPECT_EQ(Get16(f.bytes, field), Get16(before, field));
    }
    // Padding changed too (it lies in the zone) but never entered a checksum.
    for (size_t i = f.end; i < f.bytes.size(); ++i) EXPECT_EQ(f.bytes[i], 0x11) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ContentChecksumTest,
    ::testing::Values(
        ChecksumCase{"udp", {.protocol = 17}, true}, ChecksumCase{"tcp", {.protocol = 6}, true},
        ChecksumCase{"icmp", {.protocol = 1}, true}, ChecksumCase{"igmp", {.protocol = 2}, true},
        ChecksumCase{"tcp_odd", {.protocol = 6, .payload = 33}, true},
        ChecksumCase{"vlan_udp", {.vlan = true, .protocol = 17}, true},
        ChecksumCase{"ip_options_tcp", {.ipOptions = 3, .protocol = 6}, true},
        ChecksumCase{"padded_udp", {.protocol = 17, .payload = 2, .padding = 16}, true},
        ChecksumCase{"ipv6_udp", {.ipv6 = true, .protocol = 17}, true},
        ChecksumCase{"ipv6_tcp", {.ipv6 = true, .protocol = 6, .payload = 41}, true},
        ChecksumCase{"ipv6_icmpv6", {.ipv6 = true, .protocol = 58}, true},
        ChecksumCase{"vlan_ipv6_hop_by_hop_udp",
                     {.vlan = true, .ipv6 = true, .hopByHop = true, .protocol = 17},
                     true},
        ChecksumCase{"later_fragment", {.protocol = 17, .fragment = 0x0010}, false},
        ChecksumCase{"first_fragment", {.protocol = 17, .fragment = 0x2000}, false}),
    [](const ::testing::TestParamInfo<ChecksumCase>& test) { return test.param.name; });

TEST_F(ContentChangeTest, PaddingByteIsNotSummed) {
    // Padding is 0xEE in the builder; the case above checks its inversion (0x11).
    Frame f = Build({.protocol = 17, .payload = 2, .padding = 16});
    Install(Zone(static_cast<int>(f.transport + 8), 0, 0, INVERT_BITS, true));
    ASSERT_TRUE(Change(f.bytes));
    EXPECT_TRUE(TransportValid(f, {.protocol = 17}));
}

TEST_F(ContentChangeTest, IpHeaderChangeRecomputesTheHeaderChecksumOverItsRealLength) {
    Frame f = Build({.ipOptions = 2, .protocol = 6});
    // Change the TTL only (IP header byte 8).
    Install(Zone(static_cast<int>(f.ip + 8), 1, 0, INVERT_BITS, true));
    ASSERT_TRUE(Change(f.bytes));
    EXPECT_TRUE(IpHeaderValid(f));
    EXPECT_TRUE(TransportValid(f, {.protocol = 6}));
}

// The pseudo-header puts the addresses under the TCP and UDP checksums (every upper-layer
// checksum for IPv6): a change confined to them must renew the transport checksum too. ICMP and
// IGMP over IPv4 cover no address, and their checksum must stay as it was.
TEST_F(ContentChangeTest, AddressChangeRecomputesTheChecksumsThatCoverIt) {
    const struct {
        const char* name;
        FrameSpec spec;
        size_t at, length;  // from the IP header
        bool transportChanged;
    } cases[] = {
        {"udp source address", {.protocol = 17}, 12, 4, true},
        {"tcp destination address", {.protocol = 6}, 16, 4, true},
        {"tcp last address byte", {.vlan = true, .protocol = 6}, 19, 1, true},
        {"ipv6 udp source address", {.ipv6 = true, .protocol = 17}, 8, 16, true},
        {"ipv6 tcp last destination byte", {.ipv6 = true, .protocol = 6}, 39, 1, true},
        {"ipv6 icmpv6 destination", {.ipv6 = true, .protocol = 58}, 24, 16, true},
        {"icmp addresses", {.protocol = 1}, 12, 8, false},
        {"igmp addresses", {.protocol = 2}, 12, 8, false},
        {"tcp time to live", {.protocol = 6}, 8, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = Build(c.spec);
        const size_t field = f.transport + ChecksumAt(c.spec.protocol);
        const uint16_t before = Get16(f.bytes, field);
        Install(
            Zone(static_cast<int>(f.ip + c.at), static_cast<int>(c.length), 0, INVERT_BITS, true));
        ASSERT_TRUE(Change(f.bytes));
        if (!c.spec.ipv6) {
            EXPECT_TRUE(IpHeaderValid(f));
        }
        EXPECT_TRUE(TransportValid(f, c.spec));
        EXPECT_EQ(Get16(f.bytes, field) != before, c.transportChanged);
    }
}

TEST_F(ContentChangeTest, ChangeWithoutRecalculationKeepsOldChecksums) {
    Frame f = Build({.protocol = 6});
    Install(Zone(static_cast<int>(f.transport + 20), 4, 0, INVERT_BITS, false));
    ASSERT_TRUE(Change(f.bytes));
    EXPECT_FALSE(TransportValid(f, {.protocol = 6}));
}

// A segment whose TCP checksum the driver left pending (the field holds the pseudo-header sum) is
// changed as the wire frame it stands for: the same bytes after the change, with or without the
// checksums recomputed, and the pending mark is taken. A change refused leaves both alone.
TEST_F(ContentChangeTest, ASegmentWithItsChecksumPendingIsChangedAsItsWireFrame) {
    for (const FrameSpec& spec : {FrameSpec{.protocol = 6, .payload = 1001},
                                  FrameSpec{.vlan = true, .ipv6 = true, .protocol = 6}}) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(spec.ipv6 ? "IPv6" : "IPv4") + (crc ? ", recomputed" : ""));
            Frame wire = Build(spec);
            Bytes pending = wire.bytes;
            Put16(pending, wire.transport + 16, RefFold(PseudoSum(wire, spec.ipv6, 6)));
            ASSERT_NE(pending, wire.bytes);
            Install(Zone(static_cast<int>(wire.transport + 20), 3, 0, INVERT_BITS, crc));
            ASSERT_TRUE(Change(wire.bytes));
            uint32_t mark = static_cast<uint32_t>(wire.transport);
            ASSERT_TRUE(S_ChangePacketContent(di_.get(), static_cast<uint32_t>(pending.size()),
                                              kFlow, pending.data(), nullptr, &mark));
            EXPECT_EQ(pending, wire.bytes);
            EXPECT_EQ(mark, 0u);
            EXPECT_EQ(TransportValid(wire, spec), crc);
        }
    }
    Frame f = Build({.protocol = 6});
    Put16(f.bytes, f.transport + 16, RefFold(PseudoSum(f, false, 6)));
    const Bytes before = f.bytes;
    Install(Zone(static_cast<int>(f.bytes.size()), 0, 0, INVERT_BITS));
    uint32_t mark = static_cast<uint32_t>(f.transport);
    EXPECT_FALSE(S_ChangePacketContent(di_.get(), static_cast<uint32_t>(f.bytes.size()), kFlow,
                                       f.bytes.data(), nullptr, &mark));
    EXPECT_EQ(f.bytes, before);
    EXPECT_EQ(mark, f.transport);
}

TEST_F(ContentChangeTest, UdpChecksumOfZeroIsSentAsAllOnes) {
    FrameSpec spec{.protocol = 17, .payload = 8};
    Frame f = Build(spec);
    const size_t payload = f.transport + 8;
    // The change writes 00 00 into payload bytes 0..1; payload bytes 2..3 are then set so that
    // the segment sums to 0xFFFF, whose checksum is 0.
    f.bytes[payload] = 0;
    f.bytes[payload + 1] = 0;
    Put16(f.bytes, payload + 2, 0);
    Put16(f.bytes, f.transport + 6, 0);
    uint32_t sum = RefSum(&f.bytes[f.transport], f.end - f.transport) + PseudoSum(f, false, 17);
    Put16(f.bytes, payload + 2, static_cast<uint16_t>(~RefFold(sum)));
    Put16(f.bytes, f.transport + 6, 0x1234);  // a stale, non-zero checksum
    f.bytes[payload] = 0x55;                  // overwritten by the change below
    sPacketImpairment imp =
        Zone(static_cast<int>(payload), 1, 0, REPLACE_N_BYTES_WITH_HEXAVALUE, true);
    std::strcpy(imp.xHexaValue, "00");
    Install(imp);
    ASSERT_TRUE(Change(f.bytes));
    EXPECT_EQ(Get16(f.bytes, f.transport + 6), 0xFFFF);
    EXPECT_TRUE(TransportValid(f, spec));
}

TEST_F(ContentChangeTest, UdpWithoutChecksumStaysWithout) {
    Frame f = Build({.protocol = 17});
    Put16(f.bytes, f.transport + 6, 0);
    Install(Zone(static_cast<int>(f.transport + 8), 0, 0, INVERT_BITS, true));
    ASSERT_TRUE(Change(f.bytes));
    EXPECT_EQ(Get16(f.bytes, f.transport + 6), 0);
}

}  // namespace
