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
        SetText(Slot(f, 0, 0), "02 00 00 00 00 0a", 2);
        SetText(Slot(f, 0, 1), "ff ff ff ff ff ff", 2);
        SetText(Slot(f, 0, 2), "60-1514;!=100");
        SetText(Slot(f, 0, 40), "2048;34525;2054", 2);
    });
    next([](sMaskList& f) {  // VLAN and MPLS
        SetText(Slot(f, 0, 6), "1-4094;!=7");
        f.nAddParam = 1;
        SetText(Slot(f, 1, 7), "!=3");
    });
    next([](sMaskList& f) {  // ARP
        SetItems(Slot(f, 0, 4), {});
        SetItems(Slot(f, 0, 5), {1, 2, 9});
    });
    next([](sMaskList& f) {  // IPv4 addresses and masks, DSCP and protocol
        SetItems(Slot(f, 0, 3), {1});
        SetText(Slot(f, 0, 8), "10.0.0.0");
        SetText(Slot(f, 0, 9), "255.0.0.0");
        SetText(Slot(f, 0, 10), "192.168.1.1", 2);
        SetText(Slot(f, 0, 17), "0-10;46");
        SetItems(Slot(f, 0, 16), {6, 17, 1});
    });
    next([](sMaskList& f) {  // ports, both directions, with exclusions
        SetItems(Slot(f, 0, 3), {1});
        SetText(Slot(f, 0, 18), "1-1023;!=22");
        SetText(Slot(f, 0, 19), "!=80;!=443");
    });
    next([](sMaskList& f) {  // IPv6 prefixes, traffic class, next header and ports
        SetItems(Slot(f, 0, 3), {2});
        SetText(Slot(f, 0, 12), "2001:db8::");
        SetText(Slot(f, 0, 13), "32");
        SetText(Slot(f, 0, 14), "fe80::1%1");
        SetText(Slot(f, 0, 15), "200");
        SetText(Slot(f, 0, 16), "6;17;58");
        SetText(Slot(f, 0, 19), "0-65535");
    });
    next([](sMaskList& f) {  // both IP versions wanted, and a pattern far into the frame
        SetItems(Slot(f, 0, 3), {3});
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
        SetItems(Slot(f, 0, 3), {1});
        SetItems(Slot(f, 0, 25), {});
        SetText(Slot(f, 0, 19), "21");
        f.nAddParam = 2;
        SetItems(Slot(f, 1, 29), {});
        SetItems(Slot(f, 2, 30), {0, 8});
        SetText(Slot(f, 2, 33), "alice", 3);
    });
    next([](sMaskList& f) {  // EtherType with a frame size and MPLS exclusion
        SetText(Slot(f, 0, 40), "0-65535");
        SetText(Slot(f, 0, 2), "34-65535");
        SetText(Slot(f, 0, 7), "0-1048575", 2);
    });
    next([](sMaskList& f) {  // six sets of single criteria
        f.nAddParam = 5;
        SetItems(Slot(f, 0, 3), {1});
        SetText(Slot(f, 0, 19), "53");
        SetItems(Slot(f, 1, 3), {2});
        SetText(Slot(f, 1, 18), "547");
        SetText(Slot(f, 2, 6), "0");
        SetItems(Slot(f, 3, 4), {});
        SetText(Slot(f, 4, 40), "35020");
        SetText(Slot(f, 5, 2), "34");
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
