// libFuzzer harness over S_ReceiveFrame with every kind of lower-layer criterion, a pattern, an
// application-level criterion and the catch-all flow installed and running on both sides.
// Input: byte 0 selects the side (low bit); the rest is the frame, in a buffer of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/Classifier.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "platform/Trace.h"
#include "tests/unit/support/ClassifyFrames.h"

using namespace classify_test;

namespace {

void InstallEveryCriterion() {
    int flow = 0;
    auto next = [&](auto fill) {
        auto filter = NewFilter(0);
        fill(*filter);
        InstallOnBothSidesOrDie(*filter, flow++);
    };
    next([](sMaskList& f) {  // Ethernet level
        SetText(Slot(f, 0, kSlotSourceMacAddress), "02 00 00 00 00 0a", 2);
        SetText(Slot(f, 0, kSlotDestinationMacAddress), "ff ff ff ff ff ff", 2);
        SetText(Slot(f, 0, kSlotEthernetPacketLength), "60-1514;!=100");
        SetText(Slot(f, 0, kSlotEthernetType), "2048;34525;2054", 2);
    });
    next([](sMaskList& f) {  // VLAN and MPLS
        SetText(Slot(f, 0, kSlotVlanId), "1-4094;!=7");
        f.nAddParam = 1;
        SetText(Slot(f, 1, kSlotMplsId), "!=3");
    });
    next([](sMaskList& f) {  // ARP
        SetItems(Slot(f, 0, kSlotArpFrame), {});
        SetItems(Slot(f, 0, kSlotArpOperationCode), {1, 2, 9});
    });
    next([](sMaskList& f) {  // IPv4 addresses and masks, DSCP and protocol
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
        SetText(Slot(f, 0, kSlotSourceIPv4Address), "10.0.0.0");
        SetText(Slot(f, 0, kSlotSourceIPv4AddressMask), "255.0.0.0");
        SetText(Slot(f, 0, kSlotDestinationIPv4Address), "192.168.1.1", 2);
        SetText(Slot(f, 0, kSlotDscp), "0-10;46");
        SetItems(Slot(f, 0, kSlotProtocol), {6, 17, 1});
    });
    next([](sMaskList& f) {  // ports, both directions, with exclusions
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
        SetText(Slot(f, 0, kSlotSourcePort), "1-1023;!=22");
        SetText(Slot(f, 0, kSlotDestinationPort), "!=80;!=443");
    });
    next([](sMaskList& f) {  // IPv6 prefixes, traffic class, next header and ports
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {2});
        SetText(Slot(f, 0, kSlotSourceIPv6Address), "2001:db8::");
        SetText(Slot(f, 0, kSlotSourceIPv6AddressMask), "32");
        SetText(Slot(f, 0, kSlotDestinationIPv6Address), "fe80::1%1");
        SetText(Slot(f, 0, kSlotDestinationIPv6AddressMask), "200");
        SetText(Slot(f, 0, kSlotProtocol), "6;17;58");
        SetText(Slot(f, 0, kSlotDestinationPort), "0-65535");
    });
    next([](sMaskList& f) {  // both IP versions wanted, and a pattern far into the frame
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {3});
        SetPattern(f.sBasic.sPattern, 1400, "ff00ff", "450011");
    });
    next([](sMaskList& f) {  // a pattern claiming more digits than its arrays hold
        SetPattern(f.sBasic.sPattern, 0, "ffffffffffff", "02000000000b");
        f.sBasic.sPattern.lPatternLength = 4000;
    });
    next([](sMaskList& f) {  // a negative pattern offset
        SetPattern(f.sBasic.sPattern, -20, "ff", "00");
    });
    next([](sMaskList& f) {  // application-level criteria, including the FTP data case
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
        SetItems(Slot(f, 0, kSlotFtpData), {});
        SetText(Slot(f, 0, kSlotDestinationPort), "21");
        f.nAddParam = 2;
        SetItems(Slot(f, 1, kSlotNtp), {});
        SetItems(Slot(f, 2, kSlotAudioPayloadType), {0, 8});
        SetText(Slot(f, 2, kSlotRtpSipFrom), "alice", 3);
    });
    next([](sMaskList& f) {  // EtherType with a frame size and MPLS exclusion
        SetText(Slot(f, 0, kSlotEthernetType), "0-65535");
        SetText(Slot(f, 0, kSlotEthernetPacketLength), "34-65535");
        SetText(Slot(f, 0, kSlotMplsId), "0-1048575", 2);
    });
    next([](sMaskList& f) {  // six sets of single criteria
        f.nAddParam = 5;
        SetItems(Slot(f, 0, kSlotIpFrameVersion), {1});
        SetText(Slot(f, 0, kSlotDestinationPort), "53");
        SetItems(Slot(f, 1, kSlotIpFrameVersion), {2});
        SetText(Slot(f, 1, kSlotSourcePort), "547");
        SetText(Slot(f, 2, kSlotVlanId), "0");
        SetItems(Slot(f, 3, kSlotArpFrame), {});
        SetText(Slot(f, 4, kSlotEthernetType), "35020");
        SetText(Slot(f, 5, kSlotEthernetPacketLength), "34");
    });
    InstallOnBothSidesOrDie(*NewFilter(), OTHER_FLOW);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
    InstallEveryCriterion();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int side = data[0] & 1;
    std::vector<uint8_t> frame(data + 1, data + size);
    int flow = -1;
    uint32_t type = 0, offset = 0;
    bool ok = S_ReceiveFrame(side, static_cast<uint32_t>(frame.size()), frame.data(), &flow, &type,
                             &offset);
    if (ok != (frame.size() >= kMinClassifiedFrame)) std::abort();
    if (ok && (flow < 0 || flow > NO_FLOW || offset > frame.size())) std::abort();
    return 0;
}
