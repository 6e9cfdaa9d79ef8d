#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"

namespace {

using namespace classify_test;

constexpr int A = INTERFACE_A;
constexpr int B = INTERFACE_B;

Bytes UdpFrame(uint16_t sport, uint16_t dport, std::array<uint8_t, 4> src = V4(10, 0, 0, 1),
               std::array<uint8_t, 4> dst = V4(10, 0, 0, 2)) {
    return FrameMaker().Build(0x0800, Ipv4(17, src, dst, Udp(sport, dport)));
}

class Classifier : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        ResetFlowDefinitions();
    }
    void TearDown() override {
        ResetEngineModel();
        ResetFlowDefinitions();
    }
    // Installs and starts `filter` on one flow and side.
    static void Run(const sMaskList& filter, int flow, int side) {
        ASSERT_TRUE(Install(filter, flow, side));
        abFlowActive[flow].store(true);
    }
    static void RunCatchAll(int side) { Run(*NewFilter(), OTHER_FLOW, side); }
};

TEST(OneInRange, HonoursExclusionItems) {
    struct Case {
        const char* text;
        uint32_t value;
        bool found;
    } cases[] = {
        {"1-5;!=3", 4, true}, {"1-5;!=3", 3, false}, {"1-5;!=3", 9, false},
        {"!=3", 4, true},     {"!=3", 3, false},     {"!=3;7", 4, false},
        {"!=3;7", 7, true},   {"2", 2, true},        {"2", 1, false},
    };
    for (const auto& c : cases) {
        RANGELIST list;
        ASSERT_TRUE(PortRange(c.text, list));
        list.bOpenValue = 0;
        EXPECT_EQ(OneInRange(c.value, list), c.found) << c.text << " " << c.value;
    }
    RANGELIST open;
    ASSERT_TRUE(PortRange("1-5", open));
    open.bOpenValue = 1;
    EXPECT_FALSE(OneInRange(3, open));
}

TEST_F(Classifier, RefusesBadSideShortFramesAndMissingOutputs) {
    Bytes frame = UdpFrame(1, 2);
    int flow = -1;
    uint32_t type = 0, offset = 0;
    EXPECT_FALSE(S_ReceiveFrame(2, 60, frame.data(), &flow, &type, &offset));
    EXPECT_FALSE(S_ReceiveFrame(-1, 60, frame.data(), &flow, &type, &offset));
    EXPECT_FALSE(S_ReceiveFrame(A, 33, frame.data(), &flow, &type, &offset));
    EXPECT_FALSE(S_ReceiveFrame(A, 60, frame.data(), &flow, nullptr, &offset));
    EXPECT_FALSE(S_ReceiveFrame(A, 60, nullptr, &flow, &type, &offset));
    ASSERT_TRUE(S_ReceiveFrame(A, 34, frame.data(), &flow, &type, &offset));
    EXPECT_EQ(flow, NO_FLOW);
    EXPECT_EQ(type, FRAME_IPV4);
}

TEST_F(Classifier, FrameTypesAndPayloadOffsets) {
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t type;
        uint32_t offset;
    } cases[] = {
        {"udp", UdpFrame(1, 2), FRAME_IPV4, 14 + 20 + 8},
        {"tcp with options",
         FrameMaker().Build(0x0800, Ipv4(6, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Tcp(1, 2, 8))),
         FRAME_IPV4, 14 + 20 + 32},
        {"ip options",
         FrameMaker().Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2), 0, 7)),
         FRAME_IPV4, 14 + 28 + 8},
        {"icmp", FrameMaker().Build(0x0800, Ipv4(1, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Bytes(12))),
         FRAME_IPV4, 14 + 20},
        {"arp", FrameMaker().Build(0x0806, Arp(1)), FRAME_ARP, 0},
        {"lldp", FrameMaker().Build(0x88CC, Bytes(40)), FRAME_OTHER, 0},
        {"vlan lldp", FrameMaker().Vlan(5).Build(0x88CC, Bytes(40)), 0, 0},
        {"mpls ipv4",
         FrameMaker().Mpls(100).Mpls(200).Build(
             0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2))),
         FRAME_IPV4, 14 + 8 + 14 + 20 + 8},
        {"ipv6 udp", FrameMaker().Build(0x86DD, Ipv6(17, V6({1}), V6({2}), Udp(5, 6))), FRAME_IPV6,
         14 + 40},
        {"ipv6 ext",
         FrameMaker().Build(0x86DD, Ipv6(0, V6({1}), V6({2}), Ext(60, Ext(6, Tcp(5, 6))))),
         FRAME_IPV6, 14 + 40 + 16},
    };
    for (auto& c : cases) {
        Classified r = Classify(A, c.frame);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.payloadOffset, c.offset) << c.name;
        EXPECT_EQ(r.flow, NO_FLOW) << c.name;
    }
    Bytes raw(60, 0);
    raw[0] = 0x45;
    raw[12] = 0x12;
    EXPECT_EQ(Classify(A, raw).type, FRAME_RAW_IPV4 | FRAME_OTHER);
}

TEST_F(Classifier, PortListsAndTheAsymmetricExclusionRule) {
    constexpr int kSrc = kSlotSourcePort, kDst = kSlotDestinationPort;
    struct Case {
        int slot;  // kSrc or kDst
        const char* text;
        uint16_t port;
        bool taken;
    } cases[] = {
        {kDst, "80", 80, true},         {kDst, "80", 81, false},         {kDst, "1-5;9", 3, true},
        {kDst, "1-5;9", 9, true},       {kDst, "1-5;9", 7, false},       {kDst, "!=7", 7, false},
        {kDst, "!=7", 8, true},         {kSrc, "!=7", 8, false},         {kSrc, "!=7", 7, false},
        {kSrc, "1-100;!=50", 49, true}, {kSrc, "1-100;!=50", 50, false}, {kDst, "5-", 5, false},
        {kDst, "5-", 0, false},         {kSrc, "80", 80, true},
    };
    for (const auto& c : cases) {
        ResetFlowDefinitions();
        auto filter = NewFilter();
        SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
        SetText(Slot(*filter, 0, c.slot), c.text);
        Run(*filter, 5, A);
        uint16_t sport = c.slot == kSrc ? c.port : 40000;
        uint16_t dport = c.slot == kDst ? c.port : 40000;
        EXPECT_EQ(Classify(A, UdpFrame(sport, dport)).flow, c.taken ? 5 : NO_FLOW)
            << (c.slot == kSrc ? "src " : "dst ") << c.text << " port " << c.port;
    }
}

TEST_F(Classifier, ExcludedPortCriterion) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotDestinationPort), "53", 2);
    Run(*filter, 0, A);
    EXPECT_EQ(Classify(A, UdpFrame(1, 53)).flow, NO_FLOW);
    EXPECT_EQ(Classify(A, UdpFrame(1, 54)).flow, 0);
    // A protocol without ports passes the port criterion.
    Bytes icmp = FrameMaker().Build(0x0800, Ipv4(1, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Bytes(20)));
    EXPECT_EQ(Classify(A, icmp).flow, 0);
}

TEST_F(Classifier, SourceAddressFilterWrittenForTheOtherSideMatchesTheDestination) {
    auto filter = NewFilter(A);
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotSourceIPv4Address), "192.168.1.0");
    SetText(Slot(*filter, 0, kSlotSourceIPv4AddressMask), "255.255.255.0");
    Run(*filter, 7, A);
    Run(*filter, 7, B);
    Bytes outgoing = UdpFrame(1, 2, V4(192, 168, 1, 20), V4(8, 8, 8, 8));
    Bytes incoming = UdpFrame(2, 1, V4(8, 8, 8, 8), V4(192, 168, 1, 20));
    EXPECT_EQ(Classify(A, outgoing).flow, 7);
    EXPECT_EQ(Classify(A, incoming).flow, NO_FLOW);
    EXPECT_EQ(Classify(B, incoming).flow, 7);
    EXPECT_EQ(Classify(B, outgoing).flow, NO_FLOW);
    EXPECT_EQ(Classify(B, UdpFrame(2, 1, V4(8, 8, 8, 8), V4(192, 168, 2, 20))).flow, NO_FLOW);
}

TEST_F(Classifier, AddressCriterionWithoutIPVersionNeverTakesIPv4) {
    auto filter = NewFilter();
    SetText(Slot(*filter, 0, kSlotSourceIPv4Address), "10.0.0.1");
    Run(*filter, 1, A);
    EXPECT_EQ(Classify(A, UdpFrame(1, 2)).flow, NO_FLOW);
}

TEST_F(Classifier, VlanStackAndMplsWithInnerEthernet) {
    auto vlan = NewFilter();
    SetText(Slot(*vlan, 0, kSlotVlanId), "200");
    Run(*vlan, 2, A);
    auto mpls = NewFilter();
    SetText(Slot(*mpls, 0, kSlotMplsId), "!=5;300-400");
    SetItems(Slot(*mpls, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*mpls, 0, kSlotDestinationIPv4Address), "10.0.0.2");
    Run(*mpls, 3, A);
    Bytes inner = Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(1, 2));
    EXPECT_EQ(Classify(A, FrameMaker().Vlan(100).Vlan(200).Vlan(300).Build(0x0800, inner)).flow, 2);
    EXPECT_EQ(Classify(A, FrameMaker().Vlan(100).Vlan(201).Build(0x0800, inner)).flow, NO_FLOW);
    // Tag 11 is walked but not kept: only the first ten IDs count.
    FrameMaker deep;
    for (int k = 0; k < 10; ++k) deep.Vlan(7);
    EXPECT_EQ(Classify(A, deep.Vlan(200).Build(0x0800, inner)).flow, NO_FLOW);
    Classified r = Classify(A, FrameMaker().Mpls(9).Mpls(350).Build(0x0800, inner));
    EXPECT_EQ(r.flow, 3);
    EXPECT_EQ(r.type, FRAME_IPV4);
    EXPECT_EQ(Classify(A, FrameMaker().Mpls(9).Mpls(500).Build(0x0800, inner)).flow, NO_FLOW);
    // A tagged frame of another type is not FRAME_OTHER and is checked by the VLAN criterion.
    EXPECT_EQ(Classify(A, FrameMaker().Vlan(200).Build(0x88CC, Bytes(40))).flow, 2);
}

TEST_F(Classifier, IPv6ExtensionHeadersPrefixesAndPorts) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {2});
    SetText(Slot(*filter, 0, kSlotSourceIPv6Address), "2001:db8::");
    SetText(Slot(*filter, 0, kSlotSourceIPv6AddressMask), "32");
    SetText(Slot(*filter, 0, kSlotDestinationPort), "443");
    Run(*filter, 4, A);
    V6Addr inside = V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 9});
    V6Addr outside = V6({0x2001, 0xdb9, 0, 0, 0, 0, 0, 9});
    V6Addr peer = V6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    Bytes chained = Ext(44, Fragment(6, 0x0001, 77, Tcp(5000, 443)));
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x86DD, Ipv6(0, inside, peer, chained))).flow, 4);
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x86DD, Ipv6(0, outside, peer, chained))).flow,
              NO_FLOW);
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x86DD, Ipv6(17, inside, peer, Udp(5000, 444)))).flow,
              NO_FLOW);
    // An unknown first extension header: the addresses are kept, the next header stays 0, so the
    // port criterion passes as for a protocol without ports.
    Bytes unknown = FrameMaker().Build(0x86DD, Ipv6(253, inside, peer, Udp(5000, 444)));
    EXPECT_EQ(Classify(A, unknown).flow, 4);
    IPV6INFO info{};
    info.usIPOffset = 14;
    EXPECT_FALSE(GetIPv6Header(unknown.data(), unknown.size(), info));
    EXPECT_EQ(info.bNextHeader, 0);
    EXPECT_EQ(info.abSrcAddr[3], 0xb8);
    // IPv4 frames are refused by an IPv6-only set.
    EXPECT_EQ(Classify(A, UdpFrame(1, 443)).flow, NO_FLOW);

    Bytes fragmented = FrameMaker().Build(
        0x86DD, Ipv6(44, inside, peer, Fragment(17, 0x00A9, 0x01020304, Udp(1, 2))));
    IPV6INFO fragment{};
    fragment.usIPOffset = 14;
    ASSERT_TRUE(GetIPv6Header(fragmented.data(), fragmented.size(), fragment));
    EXPECT_EQ(fragment.bFragment, 1);
    EXPECT_EQ(fragment.ulFragmentId, 0x01020304u);
    EXPECT_EQ(fragment.usFragmentOffset, 0x00A8);
    EXPECT_EQ(fragment.bMoreFragments, 1);
    EXPECT_EQ(fragment.bNextHeader, 17);
}

TEST_F(Classifier, ArpFramesAndOperationCodes) {
    auto replies = NewFilter();
    SetItems(Slot(*replies, 0, kSlotArpFrame), {});
    SetItems(Slot(*replies, 0, kSlotArpOperationCode), {2});
    Run(*replies, 0, A);
    auto anyArp = NewFilter();
    SetItems(Slot(*anyArp, 0, kSlotArpFrame), {});
    Run(*anyArp, 1, A);
    auto noArp = NewFilter();
    Run(*noArp, 2, A);
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x0806, Arp(2))).flow, 0);
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x0806, Arp(1))).flow, 1);
    // An operation code the reader refuses fails the opcode set only.
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x0806, Arp(10))).flow, 1);
    // An ARP-only set never takes IPv4; the empty set takes IPv4 but never ARP.
    EXPECT_EQ(Classify(A, UdpFrame(1, 2)).flow, 2);
    // A tagged ARP frame is read after its tag.
    EXPECT_EQ(Classify(A, FrameMaker().Vlan(3).Build(0x0806, Arp(2))).flow, 0);
}

TEST_F(Classifier, PatternRule) {
    auto filter = NewFilter();
    // The UDP destination port (offset 36) must be 0x1F9x.
    SetPattern(filter->sBasic.sPattern, 36, "fff0", "1f90");
    Run(*filter, 6, A);
    EXPECT_EQ(Classify(A, UdpFrame(1, 0x1F95)).flow, 6);
    EXPECT_EQ(Classify(A, UdpFrame(1, 0x1FA5)).flow, NO_FLOW);

    ResetFlowDefinitions();
    SetPattern(filter->sBasic.sPattern, 50, "ff", "5a");
    Run(*filter, 6, A);
    Bytes frame = UdpFrame(1, 2);  // 50 bytes: the pattern's byte lies just past the end
    EXPECT_EQ(Classify(A, frame).flow, NO_FLOW);
    frame.push_back(0x5A);
    EXPECT_EQ(Classify(A, frame).flow, 6);

    ResetFlowDefinitions();
    SetPattern(filter->sBasic.sPattern, -4, "ff", "02");
    Run(*filter, 6, A);
    EXPECT_EQ(Classify(A, frame).flow, NO_FLOW);

    // A pattern whose length claims more digits than the arrays hold compares the 25 bytes held.
    ResetFlowDefinitions();
    SetPattern(filter->sBasic.sPattern, 0, "ffffffffffff", "02000000000B");
    filter->sBasic.sPattern.lPatternLength = 120;
    Run(*filter, 6, A);
    EXPECT_EQ(Classify(A, frame).flow, 6);
}

TEST_F(Classifier, OtherEtherTypesNeedAFrameCriterion) {
    Bytes lldp = FrameMaker().Build(0x88CC, Bytes(40));
    auto plain = NewFilter();
    SetText(Slot(*plain, 0, kSlotDestinationMacAddress), "02 00 00 00 00 0b");
    Run(*plain, 0, A);
    EXPECT_EQ(Classify(A, lldp).flow, NO_FLOW);
    auto ethType = NewFilter();
    SetText(Slot(*ethType, 0, kSlotEthernetType), "35020");
    Run(*ethType, 1, A);
    EXPECT_EQ(Classify(A, lldp).flow, 1);
    EXPECT_EQ(Classify(A, UdpFrame(1, 2)).flow, 0);
    auto size = NewFilter();
    SetText(Slot(*size, 0, kSlotEthernetPacketLength), "0-100");
    Run(*size, 2, A);
    abFlowActive[1].store(false);
    EXPECT_EQ(Classify(A, lldp).flow, 2);
}

TEST_F(Classifier, MacDscpAndProtocolCriteria) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotSourceMacAddress), "02 00 00 00 00 0a");
    SetText(Slot(*filter, 0, kSlotDscp), "46");
    SetItems(Slot(*filter, 0, kSlotProtocol), {17});
    Run(*filter, 9, A);
    Bytes ef =
        FrameMaker().Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2), 46 << 2));
    Bytes be = FrameMaker().Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2), 0));
    Bytes tcp =
        FrameMaker().Build(0x0800, Ipv4(6, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Tcp(1, 2), 46 << 2));
    Bytes otherMac =
        FrameMaker()
            .Macs(kDstMac, {2, 0, 0, 0, 0, 0x0C})
            .Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2), 46 << 2));
    EXPECT_EQ(Classify(A, ef).flow, 9);
    EXPECT_EQ(Classify(A, be).flow, NO_FLOW);
    EXPECT_EQ(Classify(A, tcp).flow, NO_FLOW);
    EXPECT_EQ(Classify(A, otherMac).flow, NO_FLOW);
}

TEST_F(Classifier, SecondParameterSetAndFirstFlowWins) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotDestinationPort), "80");
    filter->nAddParam = 1;
    SetItems(Slot(*filter, 1, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 1, kSlotDestinationPort), "443");
    Run(*filter, 8, A);
    auto broad = NewFilter();
    SetItems(Slot(*broad, 0, kSlotIpFrameVersion), {1});
    Run(*broad, 12, A);
    EXPECT_EQ(Classify(A, UdpFrame(1, 80)).flow, 8);
    EXPECT_EQ(Classify(A, UdpFrame(1, 443)).flow, 8);
    EXPECT_EQ(Classify(A, UdpFrame(1, 22)).flow, 12);
}

TEST_F(Classifier, CatchAllFlowOnlyWhileRunningWithAFilterForTheSide) {
    auto flow3 = NewFilter();
    SetItems(Slot(*flow3, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*flow3, 0, kSlotDestinationPort), "80");
    Run(*flow3, 3, A);
    Bytes web = UdpFrame(1, 80), other = UdpFrame(1, 81);
    EXPECT_EQ(Classify(A, other).flow, NO_FLOW);
    ASSERT_TRUE(Install(*NewFilter(), OTHER_FLOW, B));
    abFlowActive[OTHER_FLOW].store(true);
    EXPECT_EQ(Classify(A, other).flow, NO_FLOW);  // the catch-all filter is for side B only
    EXPECT_EQ(Classify(B, other).flow, OTHER_FLOW);
    RunCatchAll(A);
    EXPECT_EQ(Classify(A, web).flow, 3);
    EXPECT_EQ(Classify(A, other).flow, OTHER_FLOW);
    EXPECT_EQ(Classify(A, FrameMaker().Build(0x0806, Arp(1))).flow, OTHER_FLOW);
    abFlowActive[OTHER_FLOW].store(false);
    EXPECT_EQ(Classify(A, other).flow, NO_FLOW);
    // A flow installed only for side B never takes side A's frames.
    // Installed for side B, the port criterion written for side A applies to the source port.
    Run(*flow3, 4, B);
    EXPECT_EQ(Classify(B, web).flow, NO_FLOW);
    EXPECT_EQ(Classify(B, UdpFrame(80, 1)).flow, 4);
    abFlowActive[3].store(false);
    EXPECT_EQ(Classify(A, UdpFrame(80, 1)).flow, NO_FLOW);
}

TEST_F(Classifier, TruncatedHeadersFailTheirChecksOnly) {
    auto ports = NewFilter();
    SetItems(Slot(*ports, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*ports, 0, kSlotSourcePort), "0-65535");
    Run(*ports, 0, A);
    RunCatchAll(A);
    // IHL 15 puts the transport header past the end of a 60-byte frame.
    Bytes longHeader =
        FrameMaker().Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Bytes(6), 0, 5));
    longHeader[14] = 0x4F;
    longHeader.resize(60);
    Classified r = Classify(A, longHeader);
    EXPECT_EQ(r.flow, OTHER_FLOW);
    EXPECT_LE(r.payloadOffset, 60u);
    // A TCP data offset of 15 words past the frame's end.
    Bytes tcp =
        FrameMaker().Build(0x0800, Ipv4(6, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Tcp(1, 2, 5, 0x18, 0)));
    tcp[14 + 20 + 12] = 0xF0;
    r = Classify(A, tcp);
    EXPECT_EQ(r.flow, 0);
    EXPECT_EQ(r.payloadOffset, tcp.size());
    // IPv4 behind tags that leave no room for its header.
    Bytes tagged = FrameMaker().Vlan(1).Vlan(2).Vlan(3).Vlan(4).Vlan(5).Build(0x0800, Bytes(4));
    ASSERT_GE(tagged.size(), 34u);
    r = Classify(A, tagged);
    EXPECT_EQ(r.flow, OTHER_FLOW);
    EXPECT_EQ(r.type, FRAME_IPV4);
    EXPECT_EQ(r.payloadOffset, tagged.size());
    // IPv6 cut inside its fixed header and inside an extension header.
    Bytes cutV6 = FrameMaker().Build(0x86DD, Ipv6(17, V6({1}), V6({2}), Udp(1, 2)));
    cutV6.resize(50);
    EXPECT_EQ(Classify(A, cutV6).flow, OTHER_FLOW);
    Bytes cutExt = FrameMaker().Build(0x86DD, Ipv6(0, V6({1}), V6({2}), Bytes{17, 200}));
    EXPECT_EQ(Classify(A, cutExt).flow, OTHER_FLOW);
}

// The VLAN criterion compares the 12-bit ID whatever the priority and drop-eligible bits say.
TEST_F(Classifier, VlanCriterionReadsTheIdOfAWholeControlWord) {
    auto filter = NewFilter();
    SetText(Slot(*filter, 0, kSlotVlanId), "100;4095");
    Run(*filter, 2, A);
    const struct {
        uint16_t tci;
        bool taken;
    } cases[] = {
        {0x0064, true},  {0xA064, true}, {0x1064, true},  {0xF064, true},
        {0xA065, false}, {0xEFFF, true}, {0x0FFE, false}, {0xB000, false},
    };
    Bytes inner = Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(1, 2));
    for (const auto& c : cases) {
        EXPECT_EQ(Classify(A, FrameMaker().Vlan(c.tci).Build(0x0800, inner)).flow,
                  c.taken ? 2 : NO_FLOW)
            << std::hex << c.tci;
        // The second tag of a stack is read the same way.
        EXPECT_EQ(Classify(A, FrameMaker().Vlan(0xE007).Vlan(c.tci).Build(0x0800, inner)).flow,
                  c.taken ? 2 : NO_FLOW)
            << std::hex << c.tci;
    }
}

// An authentication header gives its length in 32-bit words less two; the walk must land on the
// transport header behind it, whatever the ICV's size.
TEST_F(Classifier, IPv6TransportBehindAnAuthenticationHeader) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {2});
    SetText(Slot(*filter, 0, kSlotDestinationPort), "443");
    Run(*filter, 4, A);
    for (int icvWords : {3, 4, 6}) {
        Bytes frame =
            FrameMaker().Build(0x86DD, Ipv6(51, V6({1}), V6({2}), Ah(6, icvWords, Tcp(5000, 443))));
        Classified r = Classify(A, frame);
        EXPECT_EQ(r.flow, 4) << icvWords;
        EXPECT_EQ(r.payloadOffset, 14u + 40u + 12u + icvWords * 4u) << icvWords;
        IPV6INFO info{};
        info.usIPOffset = 14;
        ASSERT_TRUE(GetIPv6Header(frame.data(), frame.size(), info)) << icvWords;
        EXPECT_EQ(info.bNextHeader, 6);
        EXPECT_EQ(info.usSrcPort, 5000);
        EXPECT_EQ(info.usDstPort, 443);
        // Behind a hop-by-hop header too.
        Bytes chained = FrameMaker().Build(
            0x86DD, Ipv6(0, V6({1}), V6({2}), Ext(51, Ah(6, icvWords, Tcp(5000, 443)))));
        EXPECT_EQ(Classify(A, chained).flow, 4) << icvWords;
        Bytes other =
            FrameMaker().Build(0x86DD, Ipv6(51, V6({1}), V6({2}), Ah(6, icvWords, Tcp(5000, 444))));
        EXPECT_EQ(Classify(A, other).flow, NO_FLOW) << icvWords;
    }
}

// A prefix that ends inside a byte compares exactly its bits: the bit after it is free, its last
// bit is not.
TEST_F(Classifier, IPv6PrefixesEndingInsideAByte) {
    const V6Addr wanted = V6({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xffff});
    const struct {
        const char* prefix;
        int flippedBit;  // from the most significant bit of the address
        bool taken;
    } cases[] = {
        {"60", 59, false},   {"60", 60, true},   {"60", 63, true},   {"60", 0, false},
        {"121", 120, false}, {"121", 121, true}, {"121", 127, true}, {"121", 64, false},
        {"128", 127, false}, {"1", 0, false},    {"1", 1, true},     {"0", 127, false},
    };
    for (const auto& c : cases) {
        ResetFlowDefinitions();
        auto filter = NewFilter();
        SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {2});
        SetText(Slot(*filter, 0, kSlotSourceIPv6Address), "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff");
        SetText(Slot(*filter, 0, kSlotSourceIPv6AddressMask), c.prefix);
        SetText(Slot(*filter, 0, kSlotDestinationIPv6Address),
                "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff");
        SetText(Slot(*filter, 0, kSlotDestinationIPv6AddressMask), c.prefix);
        Run(*filter, 4, A);
        V6Addr flipped = wanted;
        flipped[c.flippedBit / 8] ^= static_cast<uint8_t>(0x80 >> (c.flippedBit % 8));
        EXPECT_EQ(Classify(A, FrameMaker().Build(0x86DD, Ipv6(17, wanted, wanted, Udp(1, 2)))).flow,
                  4)
            << c.prefix;
        EXPECT_EQ(
            Classify(A, FrameMaker().Build(0x86DD, Ipv6(17, flipped, wanted, Udp(1, 2)))).flow,
            c.taken ? 4 : NO_FLOW)
            << "source /" << c.prefix << " bit " << c.flippedBit;
        EXPECT_EQ(
            Classify(A, FrameMaker().Build(0x86DD, Ipv6(17, wanted, flipped, Udp(1, 2)))).flow,
            c.taken ? 4 : NO_FLOW)
            << "destination /" << c.prefix << " bit " << c.flippedBit;
    }
}

// The FTP data case: the control connection the set describes is followed but not taken, in both
// directions; active-mode data (port 20 at either end) is taken; other TCP is not, and UDP is
// judged by the set's ports alone.
TEST_F(Classifier, FtpDataCaseTakesActiveDataAndNotTheControlConnection) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*filter, 0, kSlotDestinationPort), "21");
    SetItems(Slot(*filter, 0, kSlotFtpData), {});
    Run(*filter, 6, A);
    auto tcp = [](uint16_t sport, uint16_t dport) {
        return FrameMaker().Build(0x0800,
                                  Ipv4(6, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Tcp(sport, dport)));
    };
    const struct {
        const char* name;
        Bytes frame;
        int flow;
    } cases[] = {
        {"control to the server", tcp(40000, 21), NO_FLOW},
        {"control from the server", tcp(21, 40000), NO_FLOW},
        {"active data from port 20", tcp(20, 40001), 6},
        {"active data to port 20", tcp(40001, 20), 6},
        {"other tcp", tcp(5000, 6000), NO_FLOW},
        {"udp to port 21", UdpFrame(40000, 21), NO_FLOW},
        {"udp from port 20", UdpFrame(20, 40001), NO_FLOW},
    };
    for (const auto& c : cases) EXPECT_EQ(Classify(A, c.frame).flow, c.flow) << c.name;
}

// Each lower-layer criterion written with the exclusion operator takes the frames it does not
// find and refuses those it finds.
TEST_F(Classifier, ExclusionOperatorInvertsEachLowerLayerCriterion) {
    const Bytes inner = Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(1, 2));
    const Bytes plain = FrameMaker().Build(0x0800, inner);
    const struct {
        const char* name;
        std::function<void(sMaskList&)> criterion;
        Bytes found, missed;
    } cases[] = {
        {"source MAC",
         [](sMaskList& f) { SetText(Slot(f, 0, kSlotSourceMacAddress), "02 00 00 00 00 0a", 2); },
         plain, FrameMaker().Macs(kDstMac, {2, 0, 0, 0, 0, 0x0C}).Build(0x0800, inner)},
        {"destination MAC",
         [](sMaskList& f) {
             SetText(Slot(f, 0, kSlotDestinationMacAddress), "02 00 00 00 00 0b", 2);
         },
         plain, FrameMaker().Macs({2, 0, 0, 0, 0, 0x0D}, kSrcMac).Build(0x0800, inner)},
        {"source address",
         [](sMaskList& f) {
             SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
             SetText(Slot(f, 0, kSlotSourceIPv4Address), "10.0.0.1", 2);
         },
         plain, UdpFrame(1, 2, V4(10, 0, 0, 9))},
        {"destination subnet",
         [](sMaskList& f) {
             SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
             SetText(Slot(f, 0, kSlotDestinationIPv4Address), "10.0.0.0", 2);
             SetText(Slot(f, 0, kSlotDestinationIPv4AddressMask), "255.255.255.0");
         },
         plain, UdpFrame(1, 2, V4(10, 0, 0, 1), V4(10, 0, 1, 2))},
        {"dscp",
         [](sMaskList& f) {
             SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
             SetText(Slot(f, 0, kSlotDscp), "46", 2);
         },
         FrameMaker().Build(0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(1, 2), 46 << 2)),
         plain},
        {"frame size",
         [](sMaskList& f) { SetText(Slot(f, 0, kSlotEthernetPacketLength), "0-100", 2); }, plain,
         FrameMaker().Build(0x0800, Ipv4(17, V4(10, 0, 0, 1), V4(10, 0, 0, 2), Udp(1, 2, 200)))},
        {"vlan", [](sMaskList& f) { SetText(Slot(f, 0, kSlotVlanId), "100", 2); },
         FrameMaker().Vlan(0x2064).Build(0x0800, inner),
         FrameMaker().Vlan(0x2065).Build(0x0800, inner)},
        {"vlan, untagged frame", [](sMaskList& f) { SetText(Slot(f, 0, kSlotVlanId), "100", 2); },
         FrameMaker().Vlan(100).Build(0x0800, inner), plain},
    };
    for (const auto& c : cases) {
        ResetFlowDefinitions();
        auto filter = NewFilter();
        c.criterion(*filter);
        Run(*filter, 11, A);
        EXPECT_EQ(Classify(A, c.found).flow, NO_FLOW) << c.name;
        EXPECT_EQ(Classify(A, c.missed).flow, 11) << c.name;
    }
}

// With the mask level on, each list item a value misses is traced, and a single VLAN ID or MPLS
// label is named when it decides.
TEST_F(Classifier, TracesEachMissedItemAndTheDecidingTag) {
    const uint32_t savedLevel = nTraceLevel.load();
    const struct {
        const char* name;
        std::function<void(sMaskList&)> criterion;
        Bytes frame;
        std::vector<std::string> lines;
    } cases[] = {
        {"frame size", [](sMaskList& f) { SetText(Slot(f, 0, kSlotEthernetPacketLength), "0-10;20-30;40-60"); },
         UdpFrame(1, 2),
         {"PXrv:Eth Size 50 not found in index 0 [0 .. 10]",
          "PXrv:Eth Size 50 not found in index 1 [20 .. 30]",
          "PXrv:Eth Size 50 FOUND in index 2 [40 .. 60]"}},
        {"ethernet type", [](sMaskList& f) { SetText(Slot(f, 0, kSlotEthernetType), "2048;35020"); },
         FrameMaker().Build(0x88CC, Bytes(40)),
         {"PXrv:Eth Type x88cc not found in index 0 [2048 .. 2048]",
          "PXrv:Eth Type x88cc FOUND in index 1 [35020 .. 35020]"}},
        {"vlan excluded", [](sMaskList& f) { SetText(Slot(f, 0, kSlotVlanId), "5;100", 2); },
         FrameMaker().Vlan(100).Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2))),
         {"PXrv:VLAN ID 100 not found in index 0 [5 .. 5]",
          "PXrv:VLAN ID 100 found but Excluded"}},
        {"vlan missed", [](sMaskList& f) { SetText(Slot(f, 0, kSlotVlanId), "5"); },
         FrameMaker().Vlan(7).Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2))),
         {"PXrv:VLAN ID 7 not found in index 0 [5 .. 5]",
          "PXrv:VLAN ID 7 not found (802.1Q x8100)"}},
        {"vlan stack excluded", [](sMaskList& f) { SetText(Slot(f, 0, kSlotVlanId), "8", 2); },
         FrameMaker().Vlan(7).Vlan(8).Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2),
                                                          Udp(1, 2))),
         {"PXrv:VLAN ID 7 not found in index 0 [8 .. 8]",
          "PXrv:One of the 2 VLAN ID found but Excluded"}},
        {"mpls excluded", [](sMaskList& f) { SetText(Slot(f, 0, kSlotMplsId), "9", 2); },
         FrameMaker().Mpls(9).Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2))),
         {"PXrv:MPLS tag 9 found but Excluded"}},
        {"mpls missed", [](sMaskList& f) { SetText(Slot(f, 0, kSlotMplsId), "9"); },
         FrameMaker().Mpls(300).Build(0x0800, Ipv4(17, V4(1, 1, 1, 1), V4(2, 2, 2, 2), Udp(1, 2))),
         {"PXrv:MPLS 300 not found in index 0 [9 .. 9]", "PXrv:MPLS tag 300 not found"}},
        {"destination ports",
         [](sMaskList& f) {
             SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
             SetText(Slot(f, 0, kSlotDestinationPort), "80;!=81");
         },
         UdpFrame(1, 81),
         {"PXrv:Mask 0 List Index 0 Port Dst 81 From 80 To 80 NOT FOUND",
          "PXrv:Mask 0 List Index 1 Port Dst 81 From 81 To 81 EXCLUDED"}},
    };
    for (const auto& c : cases) {
        ResetFlowDefinitions();
        auto filter = NewFilter();
        c.criterion(*filter);
        Run(*filter, 0, A);
        nTraceLevel.store(TRACE_MASK);
        testing::internal::CaptureStderr();
        Classify(A, c.frame);
        std::string trace = testing::internal::GetCapturedStderr();
        nTraceLevel.store(savedLevel);
        for (const std::string& line : c.lines) {
            EXPECT_NE(trace.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n"
                                                                  << trace;
        }
    }
}

// Reinstalling a flow's filter while adapter threads classify (two of them on side A, as while a
// side is rebound): each frame sees one whole definition, old or new. The thread sanitizer build
// checks the publication itself. An installation waits for the frames being classified, which a
// loaded machine may keep off their cores: the installations go on for a few seconds of the
// clock (at least kFewest of them, at most kMost), not for a count that could outlast the test's
// time limit.
TEST_F(Classifier, ReinstallWhileClassifying) {
    auto port80 = NewFilter();
    SetItems(Slot(*port80, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*port80, 0, kSlotDestinationPort), "80");
    auto port81 = NewFilter();
    SetItems(Slot(*port81, 0, kSlotIpFrameVersion), {1});
    SetText(Slot(*port81, 0, kSlotDestinationPort), "81");
    Run(*port80, 0, A);
    Run(*port80, 0, B);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> started{0};
    auto classify = [&](int side) {
        Bytes frame = UdpFrame(1, side == A ? 80 : 1);
        bool first = true;
        while (!stop.load()) {
            Classified r = Classify(side, frame);
            if (!r.ok || (r.flow != 0 && r.flow != NO_FLOW)) wrong.fetch_add(1);
            if (first) started.fetch_add(1);
            first = false;
        }
    };
    std::thread readers[] = {std::thread(classify, A), std::thread(classify, A),
                             std::thread(classify, B)};
    while (started.load() < 3) std::this_thread::yield();
    constexpr int kFewest = 12, kMost = 300;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool installed = true;
    for (int k = 0;
         installed && k < kMost && (k < kFewest || std::chrono::steady_clock::now() < end); ++k) {
        installed = Install(k % 2 ? *port80 : *port81, 0, k % 3 ? A : B);
    }
    stop.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_TRUE(installed);
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(Install(*port80, 0, A));
    EXPECT_EQ(Classify(A, UdpFrame(1, 80)).flow, 0);
}

}  // namespace
