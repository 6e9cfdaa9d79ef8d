// libFuzzer harness over the application-level criteria and the sessions they track: a sequence of
// frames, each received on side A or B, through S_ReceiveFrame with flows that cover every
// application criterion installed and running on both sides.
//
// Input: records of [control][length high][length low][payload]. Control bit 0: the side; bit 1:
// TCP (else UDP); bits 2-4: the port pair; bits 5-6: the TCP flags (PSH, ACK, FIN, RST). The
// payload (at most 1400 bytes) is wrapped in IPv4 and Ethernet headers between 10.77.0.1 and
// 10.77.0.2. After each frame the tracked lists must stay within their bounds.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/SessionTracking.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "tests/unit/support/ClassifyFrames.h"

using namespace classify_test;

namespace {

// Flows whose criteria never take the frame that carries a session come first, so that every
// frame reaches them.
void InstallApplicationFlows() {
    int flow = 0;
    auto next = [&](auto fill) {
        auto filter = NewFilter(0);
        SetItems(Slot(*filter, 0, kSlotIpFrameVersion), {1});
        fill(*filter);
        InstallOnBothSidesOrDie(*filter, flow++);
    };
    next([](sMaskList& f) {  // RTP of Alice's calls, audio payload types and telephone events
        SetText(Slot(f, 0, kSlotRtpSipFrom), "alice", 3);
        SetText(Slot(f, 0, kSlotAudioPayloadType), "PCMA");
        SetItems(Slot(f, 0, kSlotDtmf), {1, 2, 3});
    });
    next([](sMaskList& f) {  // RTP of calls to Bob (excluded), video payload types
        SetText(Slot(f, 0, kSlotRtpSipTo), "bob", 4);
        SetText(Slot(f, 0, kSlotVideoPayloadType), "96-127");
    });
    next([](sMaskList& f) {  // FTP data connections and commands
        SetItems(Slot(f, 0, kSlotFtpData), {});
        SetItems(Slot(f, 0, kSlotFtpCommand), {20, 8, 25});
    });
    next([](sMaskList& f) {  // SIP status with request, From and To
        SetText(Slot(f, 0, kSlotSipReturnedStatus), "200-299");
        SetItems(Slot(f, 0, kSlotSipRequest), {1, 5});
        SetText(Slot(f, 0, kSlotSipFrom), "alice", 3);
        SetText(Slot(f, 0, kSlotSipTo), "bob", 1);
    });
    next([](sMaskList& f) {  // DNS operation and type
        SetItems(Slot(f, 0, kSlotDnsMessageType), {1, 2});
        SetItems(Slot(f, 0, kSlotDnsMessageOperation), {1});
    });
    next([](sMaskList& f) { SetItems(Slot(f, 0, kSlotHttpMethod), {1, 2, 3}); });  // HTTP method
    next([](sMaskList& f) {
        SetText(Slot(f, 0, kSlotHttpReturnedStatus), "400-599");
    });  // HTTP status
    next([](sMaskList& f) {
        SetText(Slot(f, 0, kSlotFtpReturnedStatus), "200-299");
    });  // FTP status
    next([](sMaskList& f) { SetItems(Slot(f, 0, kSlotDhcpMessageType), {1, 3, 5}); });  // DHCP
    next([](sMaskList& f) { SetItems(Slot(f, 0, kSlotPtpGeneralMessages), {1, 2}); });  // PTP
    next([](sMaskList& f) { SetItems(Slot(f, 0, kSlotNtp), {}); });                     // NTP
    InstallOnBothSidesOrDie(*NewFilter(), OTHER_FLOW);
}

constexpr uint16_t kPorts[8][2] = {{5060, 5060}, {5000, 21}, {21, 5000},    {5000, 53},
                                   {5000, 80},   {80, 5000}, {6000, 40000}, {320, 320}};
constexpr uint8_t kFlags[4] = {0x18, 0x10, 0x11, 0x14};

template <typename Record>
int Length(const Record* r) {
    int n = 0;
    for (; r != nullptr; r = r->pNext) ++n;
    return n;
}

void CheckBounds() {
    for (int side = 0; side < kSideCount; ++side) {
        DATAINTERFACE& d = asDataInterface[side];
        host::MutexLock lock(d.sSessions.mtxSessions);
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            if (Length(d.sSessions.apFtpData[flow]) > kMaxFtpDataEntries) std::abort();
            if (Length(d.sSessions.apSipCall[flow]) > kMaxCallsPerFlow) std::abort();
            for (const SIPCALL* c = d.sSessions.apSipCall[flow]; c; c = c->pNext) {
                if (Length(c->pRtpList) > kMaxEntriesPerCall) std::abort();
                if (Length(c->pRtcpList) > kMaxEntriesPerCall) std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nTraceLevel.store(0);
    ResetEngineModel();
    ResetFlowDefinitions();
    InstallApplicationFlows();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ClearTrackedSessions(-1, -1);
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        size_t length = (static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) % 1401;
        at += 3;
        length = std::min(length, size - at);
        Bytes payload(data + at, data + at + length);
        at += length;
        const bool tcp = control & 2;
        const uint16_t* ports = kPorts[(control >> 2) & 7];
        const int side = control & 1;
        auto a = V4(10, 77, 0, 1), b = V4(10, 77, 0, 2);
        Bytes l4 = tcp ? Tcp(ports[0], ports[1], 5, kFlags[(control >> 5) & 3], 0)
                       : Udp(ports[0], ports[1], 0);
        Append(l4, payload);
        Bytes frame =
            FrameMaker().Build(0x0800, Ipv4(tcp ? 6 : 17, side ? b : a, side ? a : b, l4));
        int flow = -1;
        uint32_t type = 0, offset = 0;
        if (!S_ReceiveFrame(side, static_cast<uint32_t>(frame.size()), frame.data(), &flow, &type,
                            &offset)) {
            std::abort();
        }
        if (flow < 0 || flow > NO_FLOW) std::abort();
        CheckBounds();
    }
    return 0;
}
