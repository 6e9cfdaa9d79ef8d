#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"

namespace {

using namespace classify_test;

struct Item {
    int32_t from, to;
    int include;
};

struct PortRangeCase {
    const char* text;
    bool accepted;
    std::vector<Item> items;
};

TEST(PortRange, Grammar) {
    const PortRangeCase cases[] = {
        {"80", true, {{80, 80, 1}}},
        {"1-5;9", true, {{1, 5, 1}, {9, 9, 1}}},
        {"!=7", true, {{7, 7, 0}}},
        {"5-", true, {{5, 0, 1}}},
        {" 80 ; != 1000 - 2000", true, {{80, 80, 1}, {1000, 2000, 0}}},
        {"", true, {{0, 0, 1}}},
        {"a", false, {}},
        {"80;x", false, {}},
        {"1!=2", false, {}},
        {"!7", false, {}},
        {"!", false, {}},
        {"-5", false, {}},
        {";5", false, {}},
        {"1-2-3", false, {}},
        {"99999999999", false, {}},
        {"2147483647", true, {{2147483647, 2147483647, 1}}},
    };
    for (const auto& c : cases) {
        RANGELIST list;
        ASSERT_EQ(PortRange(c.text, list), c.accepted) << c.text;
        if (!c.accepted) continue;
        size_t k = 0;
        for (; k < c.items.size(); ++k) {
            EXPECT_EQ(list.asRange[k].lFrom, c.items[k].from) << c.text << " item " << k;
            EXPECT_EQ(list.asRange[k].lTo, c.items[k].to) << c.text << " item " << k;
            EXPECT_EQ(list.asRange[k].bInclude, c.items[k].include) << c.text << " item " << k;
        }
        EXPECT_EQ(list.asRange[k].lFrom, -1) << c.text << ": list not ended";
    }
}

TEST(PortRange, KeepsFiftyItems) {
    std::string text;
    for (int k = 1; k <= 51; ++k) text += std::to_string(k) + ";";
    RANGELIST list;
    ASSERT_TRUE(PortRange(text, list));
    EXPECT_EQ(list.asRange[49].lFrom, 50);
    EXPECT_EQ(list.asRange[49].lTo, 50);
}

TEST(IPv6Reader, AcceptsAndRefuses) {
    struct Case {
        const char* text;
        bool accepted;
        V6Addr address;
    } cases[] = {
        {"fe80::1", true, V6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        {"fe80::1%3", true, V6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        {"2001:db8:0:1:2:3:4:5", true, V6({0x2001, 0xdb8, 0, 1, 2, 3, 4, 5})},
        {"::", true, V6({})},
        {"::2:3", true, V6({0, 0, 0, 0, 0, 0, 2, 3})},
        {"1:2:3:4::5:6:7", true, V6({1, 2, 3, 4, 0, 5, 6, 7})},
        {"", false, {}},
        {"%eth0", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5::6:7:8:9", false, {}},
        {"1::2::3", false, {}},
        {"12345::1", false, {}},
        {"1:::2", false, {}},
        {"::ffff:10.0.0.1", false, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(ReadIPv6Address(c.text, out), c.accepted) << c.text;
        EXPECT_EQ(std::memcmp(out, c.address.data(), 16), 0) << c.text;
    }
}

class FlowDefinition : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetEngineModel();
        ResetFlowDefinitions();
    }
    void TearDown() override { ResetFlowDefinitions(); }

    // The published context of a flow and side, read the way the classifier reads it.
    static FLOWCONTEXT Context(int flow, int side) {
        ClassifierReadSection reading(side);
        FLOWCONTEXT copy;
        std::memcpy(static_cast<void*>(&copy), &asDataInterface[side].asFlowContext[flow].Current(),
                    sizeof copy);
        return copy;
    }
};

TEST_F(FlowDefinition, MirrorsSourceAndDestinationForTheOtherSide) {
    auto filter = NewFilter(INTERFACE_A);
    SetText(Slot(*filter, 0, kSlotSourceMacAddress), "00 11 22 33 44 55");
    SetText(Slot(*filter, 0, kSlotSourceIPv4Address), "10.0.0.1");
    SetText(Slot(*filter, 0, kSlotSourceIPv4AddressMask), "255.255.0.0");
    SetText(Slot(*filter, 0, kSlotSourcePort), "1000-2000");
    SetText(Slot(*filter, 0, kSlotSipFrom), "alice");
    filter->nAddParam = 1;
    SetText(Slot(*filter, 1, kSlotSourceIPv6Address), "fe80::1");
    SetText(Slot(*filter, 1, kSlotSourceIPv6AddressMask), "64");

    ASSERT_TRUE(Install(*filter, 2, INTERFACE_A));
    ASSERT_TRUE(Install(*filter, 2, INTERFACE_B));

    auto asWritten = Context(2, INTERFACE_A);
    EXPECT_TRUE(asWritten.asLowerLayer[0].bSrcMac);
    EXPECT_EQ(asWritten.asLowerLayer[0].abSrcMac[5], 0x55);
    EXPECT_TRUE(asWritten.asLowerLayer[0].bSrcAddr);
    EXPECT_FALSE(asWritten.asLowerLayer[0].bDstAddr);
    EXPECT_EQ(asWritten.asLowerLayer[0].sSrcPort.asRange[0].lTo, 2000);
    EXPECT_TRUE(asWritten.asAppLevel[0].bSipFrom);

    auto mirrored = Context(2, INTERFACE_B);
    const LOWERLAYERMASK& L = mirrored.asLowerLayer[0];
    EXPECT_FALSE(L.bSrcMac);
    EXPECT_TRUE(L.bDstMac);
    EXPECT_EQ(L.abDstMac[0], 0x00);
    EXPECT_EQ(L.abDstMac[1], 0x11);
    EXPECT_FALSE(L.bSrcAddr);
    EXPECT_TRUE(L.bDstAddr);
    EXPECT_EQ(L.abDstIPv4[0], 10);
    EXPECT_EQ(L.abDstIPv4[3], 1);
    EXPECT_TRUE(L.bDstMask);
    EXPECT_EQ(L.abDstIPv4Mask[1], 255);
    EXPECT_EQ(L.abDstIPv4Mask[2], 0);
    EXPECT_EQ(L.sSrcPort.asRange[0].lFrom, -1);
    EXPECT_EQ(L.sDstPort.asRange[0].lFrom, 1000);
    EXPECT_TRUE(mirrored.asAppLevel[0].bSipTo);
    EXPECT_STREQ(mirrored.asAppLevel[0].acSipTo, "alice");
    EXPECT_TRUE(mirrored.asLowerLayer[1].bDstAddr);
    EXPECT_EQ(mirrored.asLowerLayer[1].abDstIPv6[0], 0xfe);
    EXPECT_EQ(mirrored.asLowerLayer[1].nDstIPv6Prefix, 64);

    IPFLOWREQUEST request;
    ASSERT_TRUE(GetInstalledFlowRequest(2, INTERFACE_B, &request));
    EXPECT_TRUE(request.asParam[0][kSlotDestinationMacAddress].bDefined);
    EXPECT_FALSE(request.asParam[0][kSlotSourceMacAddress].bDefined);
    EXPECT_EQ(request.nParamSets, 2);
}

// Each slot name is the row of the criterion table that the client shows under that name, and the
// mirrors are the source and destination twins of each other.
TEST(CriterionTable, SlotNamesMatchTheirRows) {
    struct Row {
        CriterionSlot slot;
        const char* name;
        int mirror;
    } rows[] = {
        {kSlotSourceMacAddress, "Source MAC Address", kSlotDestinationMacAddress},
        {kSlotDestinationMacAddress, "Destination MAC Address", kSlotSourceMacAddress},
        {kSlotEthernetPacketLength, "Ethernet Packet Length", -1},
        {kSlotIpFrameVersion, "IP Frame Version", -1},
        {kSlotArpFrame, "ARP Frame", -1},
        {kSlotArpOperationCode, "ARP Operation Code", -1},
        {kSlotVlanId, "VLAN-ID", -1},
        {kSlotMplsId, "MPLS-ID", -1},
        {kSlotSourceIPv4Address, "Source IPv4 Address", kSlotDestinationIPv4Address},
        {kSlotSourceIPv4AddressMask, "Source IPv4 Address Mask", kSlotDestinationIPv4AddressMask},
        {kSlotDestinationIPv4Address, "Destination IPv4 Address", kSlotSourceIPv4Address},
        {kSlotDestinationIPv4AddressMask, "Destination IPv4 Address Mask",
         kSlotSourceIPv4AddressMask},
        {kSlotSourceIPv6Address, "Source IPv6 Address", kSlotDestinationIPv6Address},
        {kSlotSourceIPv6AddressMask, "Source IPv6 Address Mask", kSlotDestinationIPv6AddressMask},
        {kSlotDestinationIPv6Address, "Destination IPv6 Address", kSlotSourceIPv6Address},
        {kSlotDestinationIPv6AddressMask, "Destination IPv6 Address Mask",
         kSlotSourceIPv6AddressMask},
        {kSlotProtocol, "Protocol", -2},
        {kSlotDscp, "DSCP", -2},
        {kSlotSourcePort, "Source Port", kSlotDestinationPort},
        {kSlotDestinationPort, "Destination Port", kSlotSourcePort},
        {kSlotDhcpMessageType, "DHCP Message Type", -2},
        {kSlotDnsMessageType, "DNS Message Type", -2},
        {kSlotDnsMessageOperation, "DNS Message Operation", -2},
        {kSlotFtpReturnedStatus, "FTP Returned STATUS", -2},
        {kSlotFtpCommand, "FTP Command", -2},
        {kSlotFtpData, "FTP-DATA", -2},
        {kSlotHttpReturnedStatus, "HTTP Returned STATUS", -2},
        {kSlotHttpMethod, "HTTP Method", -2},
        {kSlotNoProperty, "(No Property)", -2},
        {kSlotNtp, "NTP", -2},
        {kSlotAudioPayloadType, "Audio Payload type", -2},
        {kSlotVideoPayloadType, "Video Payload type", -2},
        {kSlotDtmf, "DTMF", -2},
        {kSlotRtpSipFrom, "RTP (SIP From)", kSlotRtpSipTo},
        {kSlotRtpSipTo, "RTP (SIP To)", kSlotRtpSipFrom},
        {kSlotSipFrom, "SIP From", kSlotSipTo},
        {kSlotSipTo, "SIP To", kSlotSipFrom},
        {kSlotSipReturnedStatus, "SIP Returned STATUS", -2},
        {kSlotSipRequest, "SIP Request", -2},
        {kSlotPtpGeneralMessages, "PTP General Messages", -2},
        {kSlotEthernetType, "Ethernet Type", -1},
    };
    ASSERT_EQ(std::size(rows), static_cast<size_t>(kCriterionRows));
    for (size_t r = 0; r < std::size(rows); ++r) {
        EXPECT_EQ(rows[r].slot, static_cast<int>(r));  // every slot 0..40 named, in order
        const MASKCRITERION* found = nullptr;
        for (const MASKCRITERION* row = asMaskCriterion; row->pszName != nullptr; ++row) {
            if (row->nIndex == rows[r].slot) found = row;
        }
        ASSERT_NE(found, nullptr) << rows[r].name;
        EXPECT_STREQ(found->pszName, rows[r].name);
        EXPECT_EQ(found->nMirror, rows[r].mirror) << rows[r].name;
    }
    EXPECT_EQ(asMaskCriterion[kCriterionRows].pszName, nullptr);
}

TEST_F(FlowDefinition, ParameterSetCountFollowsAddParam) {
    for (auto [addParam, sets] : {std::pair{0, 1}, {5, 6}, {9, 6}, {-3, 1}}) {
        auto filter = NewFilter();
        filter->nAddParam = addParam;
        ASSERT_TRUE(Install(*filter, 0, INTERFACE_A));
        EXPECT_EQ(Context(0, INTERFACE_A).nParamSets, sets) << addParam;
    }
}

TEST_F(FlowDefinition, RefusesOutOfRangeAndUnreadableFilters) {
    auto good = NewFilter();
    SetText(Slot(*good, 0, kSlotDestinationPort), "80");
    EXPECT_FALSE(Install(*good, NB_FLOW, INTERFACE_A));
    EXPECT_FALSE(Install(*good, -1, INTERFACE_A));
    EXPECT_FALSE(Install(*good, 0, kSideCount));
    EXPECT_FALSE(Install(*good, 0, -1));

    ASSERT_TRUE(Install(*good, 4, INTERFACE_A));
    // A second filter whose destination port text cannot be read: refused, the first one stays.
    auto bad = NewFilter();
    SetText(Slot(*bad, 0, kSlotSourcePort), "22");
    SetText(Slot(*bad, 0, kSlotDestinationPort), "80;http");
    EXPECT_FALSE(Install(*bad, 4, INTERFACE_A));
    EXPECT_TRUE(abMaskDefined[4][INTERFACE_A].load());
    auto kept = Context(4, INTERFACE_A);
    EXPECT_EQ(kept.asLowerLayer[0].sDstPort.asRange[0].lFrom, 80);
    EXPECT_FALSE(kept.asLowerLayer[0].bSrcPort);

    EXPECT_FALSE(Install(*bad, 5, INTERFACE_A));
    EXPECT_FALSE(abMaskDefined[5][INTERFACE_A].load());
    EXPECT_FALSE(asDataInterface[INTERFACE_A].abFlowDefined[5].load());

    for (const char* text : {"00 11 22", "", "zz"}) {
        auto mac = NewFilter();
        SetText(Slot(*mac, 0, kSlotDestinationMacAddress), text);
        EXPECT_FALSE(Install(*mac, 6, INTERFACE_A)) << "MAC " << text;
    }
    for (const char* text : {"10.0.0", "10"}) {
        auto ip = NewFilter();
        SetText(Slot(*ip, 0, kSlotDestinationIPv4Address), text);
        EXPECT_FALSE(Install(*ip, 6, INTERFACE_A)) << "IPv4 " << text;
    }
    auto v6 = NewFilter();
    SetText(Slot(*v6, 0, kSlotDestinationIPv6Address), "1:2:3:4:5:6:7:8:9:a:b");
    EXPECT_FALSE(Install(*v6, 6, INTERFACE_A));

    // An unreadable prefix is reported with the prefix number the set keeps, flow numbered from 1.
    const uint32_t savedLevel = nTraceLevel.load();
    for (int slot : {kSlotSourceIPv6AddressMask, kSlotDestinationIPv6AddressMask}) {
        auto prefix = NewFilter();
        SetText(Slot(*prefix, 0, slot), "");
        nTraceLevel.store(TRACE_GENERAL);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(Install(*prefix, 6, INTERFACE_A)) << slot;
        std::string trace = testing::internal::GetCapturedStderr();
        nTraceLevel.store(savedLevel);
        const std::string line = slot == kSlotSourceIPv6AddressMask
                                     ? "IPFlow 7 Invalid Src IPv6 Mask (0)\n"
                                     : "IPFlow 7 Invalid Dst IPv6 Mask (0)\n";
        EXPECT_NE(trace.find(line), std::string::npos) << trace;
    }
}

// The IP frame version (slot 3) says which header the IP criteria are read from. A filter with IP
// criteria and no version, or with version 3 (IPv4 and IPv6 at once), is installed and takes no
// frame; once the installation is whole, one operator line says so, naming every side that has
// the filter.
TEST_F(FlowDefinition, AFilterThatCanTakeNoFrameIsSaid) {
    const uint32_t savedLevel = nTraceLevel.load();
    const struct {
        const char* name;
        int version;  // 0: the slot left out
        bool protocol;
        bool takes;
        const char* said;
    } cases[] = {
        {"IPv4 and UDP", 1, true, true, nullptr},
        {"UDP without a version", 0, true, false, "no IP frame version (slot 3: 1 = IPv4"},
        {"UDP with version 3", 3, true, false, "is 3, and a frame is IPv4 or IPv6, never both"},
        {"version 3 alone", 3, false, false, "is 3, and a frame is IPv4 or IPv6, never both"},
        {"no criterion at all", 0, false, true, nullptr},
    };
    constexpr int kFlow = 5;
    auto takesIpv4 = NewFilter();
    SetItems(Slot(*takesIpv4, 0, kSlotIpFrameVersion), {1});
    // Side B gets the same filter, one that takes IPv4, or a filter of another name with the
    // same criteria: that one is a filter of its own, said apart under its own name.
    enum class SideB { kSame, kTakes, kRenamed };
    for (const auto& c : cases) {
        for (const SideB sideB : {SideB::kSame, SideB::kTakes, SideB::kRenamed}) {
            ResetFlowDefinitions();
            auto filter = NewFilter();
            if (c.version != 0) SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {c.version});
            if (c.protocol) SetItems(Slot(*filter, 0, kSlotProtocol), {17});
            auto renamed = std::make_unique<sMaskList>(*filter);
            std::strcpy(renamed->sBasic.Identification, "other");
            nTraceLevel.store(TRACE_GENERAL);
            testing::internal::CaptureStderr();
            EXPECT_TRUE(Install(*filter, kFlow, INTERFACE_A)) << c.name;
            EXPECT_TRUE(Install(sideB == SideB::kSame    ? *filter
                                : sideB == SideB::kTakes ? *takesIpv4
                                                         : *renamed,
                                kFlow, INTERFACE_B))
                << c.name;
            SayUnmatchableFilter(kFlow, true, true);
            const std::string said = testing::internal::GetCapturedStderr();
            nTraceLevel.store(savedLevel);
            const std::string line = sideB == SideB::kSame
                                         ? "'test' of flow 5 (sides A and B) can take no frame: "
                                         : "'test' of flow 5 (side A) can take no frame: ";
            const size_t at = said.find(line);
            if (c.said == nullptr) {
                EXPECT_EQ(said.find("can take no frame"), std::string::npos) << c.name << said;
            } else {
                ASSERT_NE(at, std::string::npos) << c.name << said;
                EXPECT_NE(said.find(c.said, at), std::string::npos) << c.name << said;
                const std::string renamedLine = "'other' of flow 5 (side B) can take no frame: ";
                const size_t next = said.find("can take no frame", at + line.size());
                if (sideB == SideB::kRenamed) {
                    const size_t other = said.find(renamedLine);
                    ASSERT_NE(other, std::string::npos) << c.name << said;
                    EXPECT_NE(said.find(c.said, other), std::string::npos) << c.name << said;
                    EXPECT_EQ(said.find("can take no frame", next + 1), std::string::npos)
                        << c.name << said;
                } else {
                    EXPECT_EQ(next, std::string::npos) << c.name << said;
                }
            }
            abFlowActive[kFlow].store(true);
            const Bytes udp =
                FrameMaker().Build(0x0800, Ipv4(17, {10, 0, 0, 1}, {10, 0, 0, 2}, Udp(4000, 5000)));
            EXPECT_EQ(Classify(INTERFACE_A, udp).flow == kFlow, c.takes) << c.name;
            abFlowActive[kFlow].store(false);
        }
    }
}

TEST_F(FlowDefinition, MaskNumberAndDeviceChecks) {
    auto context = std::make_unique<sContext>();
    SetText(context->sMaskList[7].sBasic.sParam[kSlotDestinationPort], "53");
    context->anAggregate[3] = 4;
    EXPECT_FALSE(SetMaskFromContext(*context, 100, 3, INTERFACE_A, true));
    EXPECT_FALSE(SetMaskFromContext(*context, -1, 3, INTERFACE_A, true));
    EXPECT_FALSE(SetMaskFromContext(*context, 7, 3, INTERFACE_A, false));
    EXPECT_FALSE(abMaskDefined[3][INTERFACE_A].load());
    ASSERT_TRUE(SetMaskFromContext(*context, 7, 3, INTERFACE_A, true));
    EXPECT_EQ(Context(3, INTERFACE_A).nAggregate, 4);
    EXPECT_EQ(Context(3, INTERFACE_A).asLowerLayer[0].sDstPort.asRange[0].lFrom, 53);
    context->anAggregate[3] = 0;
    ASSERT_TRUE(SetMaskFromContext(*context, 7, 3, INTERFACE_A, true));
    EXPECT_EQ(Context(3, INTERFACE_A).nAggregate, -1);
}

TEST_F(FlowDefinition, CatchAllFlowKeepsOnlyItsAggregate) {
    auto filter = NewFilter();
    SetText(Slot(*filter, 0, kSlotDestinationPort), "80");
    SetPattern(filter->sBasic.sPattern, 0, "ff", "02");
    filter->sBasic.bAssociate = 1;
    filter->sBasic.nAssociatedFlow = 3;
    ASSERT_TRUE(Install(*filter, OTHER_FLOW, INTERFACE_B, 7));
    auto c = Context(OTHER_FLOW, INTERFACE_B);
    EXPECT_EQ(c.nAggregate, 7);
    EXPECT_EQ(c.nParamSets, 0);
    EXPECT_FALSE(c.sPattern.bDefined);
    EXPECT_FALSE(c.bAssociate);
    EXPECT_TRUE(asDataInterface[INTERFACE_B].abFlowDefined[OTHER_FLOW].load());
}

TEST_F(FlowDefinition, DecodesPatternsWithinTheirArrays) {
    struct Case {
        const char* mask;
        const char* result;
        int32_t digits;
        int32_t bytes;
        uint8_t firstMask, firstResult;
    } cases[] = {
        {"ffF0", "0a10", 4, 2, 0xff, 0x0a},
        {"ffF0f", "0a10f", 5, 2, 0xff, 0x0a},
        {"zz00", "1z00", 4, 2, 0x00, 0x10},
        // A length beyond the 50 digits the arrays hold decodes those 50 digits only.
        {"ff", "01", 120, 25, 0xff, 0x01},
        {"ff", "01", -6, 0, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        auto filter = NewFilter();
        SetPattern(filter->sBasic.sPattern, 3, c.mask, c.result);
        filter->sBasic.sPattern.lPatternLength = c.digits;
        ASSERT_TRUE(Install(*filter, 1, INTERFACE_A));
        auto context = Context(1, INTERFACE_A);
        EXPECT_EQ(context.sPattern.lPatternLength, c.bytes) << c.mask << "/" << c.digits;
        EXPECT_EQ(context.sPattern.abPattern[0], c.firstMask) << c.mask;
        EXPECT_EQ(context.sPattern.abResult[0], c.firstResult) << c.mask;
        EXPECT_EQ(context.sPattern.lOffset, 3);
        for (int k = c.bytes; k < 50; ++k) ASSERT_EQ(context.sPattern.abPattern[k], 0) << k;
    }
}

// The trigger's start pattern is decoded like the filter's pattern, and only when the trigger
// is in force (rules defined and a start pattern defined).
TEST_F(FlowDefinition, DecodesTheTriggerPatternOnlyWhenTheTriggerIsInForce) {
    const struct {
        bool rules, startPattern;
        bool trigger;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        auto filter = NewFilter();
        sApplicationRules& rules = filter->sBasic.sRules;
        rules.bRuleDefined = c.rules;
        SetPattern(rules.sStartWithTrigger, 9, "ff0Fe", "a1B2c");
        rules.sStartWithTrigger.bDefined = c.startPattern;
        SetPattern(filter->sBasic.sPattern, 2, "f0", "10");
        ASSERT_TRUE(Install(*filter, 3, INTERFACE_B));
        auto context = Context(3, INTERFACE_B);
        EXPECT_EQ(context.bTrigger, c.trigger) << c.rules << c.startPattern;
        const sPatternParameters& start = context.sRules.sStartWithTrigger;
        EXPECT_EQ(start.lOffset, 9);
        if (c.trigger) {
            EXPECT_EQ(start.lPatternLength, 2);
            EXPECT_EQ(start.abPattern[0], 0xff);
            EXPECT_EQ(start.abPattern[1], 0x0f);
            EXPECT_EQ(start.abResult[0], 0xa1);
            EXPECT_EQ(start.abResult[1], 0xb2);
            for (int k = 2; k < 50; ++k) ASSERT_EQ(start.abResult[k], 0) << k;
        } else {
            // Kept as the text it came as.
            EXPECT_EQ(start.lPatternLength, 5);
            EXPECT_EQ(start.abPattern[0], 'f');
            EXPECT_EQ(start.abResult[4], 'c');
        }
        // The filter's own pattern is decoded in every case.
        EXPECT_EQ(context.sPattern.lPatternLength, 1);
        EXPECT_EQ(context.sPattern.abPattern[0], 0xf0);
        EXPECT_EQ(context.sPattern.abResult[0], 0x10);
    }
}

TEST_F(FlowDefinition, TranslatesItemCriteria) {
    auto filter = NewFilter();
    SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
    SetItems(Slot(*filter, 0, kSlotDnsMessageType), {2, 7, 1});
    SetItems(Slot(*filter, 0, kSlotHttpReturnedStatus), {4, 12, 2});
    SetItems(Slot(*filter, 0, kSlotProtocol), {6, 17}, 2);
    SetItems(Slot(*filter, 0, kSlotDtmf), {1, 2});
    filter->sBasic.bAssociate = 1;
    filter->sBasic.nAssociatedFlow = 16;
    ASSERT_TRUE(Install(*filter, 0, INTERFACE_A));
    auto c = Context(0, INTERFACE_A);
    const LOWERLAYERMASK& L = c.asLowerLayer[0];
    const APPLEVELMASK& A = c.asAppLevel[0];
    EXPECT_TRUE(L.bIPv4Frame);
    EXPECT_FALSE(L.bIPv6Frame);
    EXPECT_TRUE(L.bProtocol);
    EXPECT_TRUE(L.bProtocolExcl);
    EXPECT_EQ(L.sProtocol.asRange[1].lFrom, 17);
    EXPECT_EQ(A.sDnsType.asRange[0].lFrom, 1);   // item 2: responses
    EXPECT_EQ(A.sDnsType.asRange[1].lFrom, -1);  // item 7: ends the list
    EXPECT_EQ(A.sHttpStatus.asRange[0].lFrom, 400);
    EXPECT_EQ(A.sHttpStatus.asRange[0].lTo, 499);
    EXPECT_EQ(A.sHttpStatus.asRange[1].lFrom, -1);  // code 12 ends the list
    EXPECT_EQ(A.sHttpStatus.bOpenValue, 0);
    EXPECT_TRUE(A.bDtmf);
    EXPECT_TRUE(A.bRtpAny);
    EXPECT_FALSE(c.bAssociate);
}

TEST_F(FlowDefinition, PayloadTypeTextFallsBackToOpenValue) {
    auto filter = NewFilter();
    SetText(Slot(*filter, 0, kSlotAudioPayloadType), "8;0");
    SetText(Slot(*filter, 0, kSlotVideoPayloadType), "H264");
    ASSERT_TRUE(Install(*filter, 0, INTERFACE_A));
    auto c = Context(0, INTERFACE_A);
    EXPECT_TRUE(c.asAppLevel[0].bAudioType);
    EXPECT_EQ(c.asAppLevel[0].sAudioType.bOpenValue, 0);
    EXPECT_EQ(c.asAppLevel[0].sAudioType.asRange[1].lFrom, 0);
    EXPECT_TRUE(c.asAppLevel[0].bVideoType);
    EXPECT_EQ(c.asAppLevel[0].sVideoType.bOpenValue, 1);
    EXPECT_STREQ(c.asAppLevel[0].sVideoType.acOpenValue, "H264");
}

}  // namespace
