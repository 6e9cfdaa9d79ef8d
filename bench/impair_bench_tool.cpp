// The impairment engine's figures on real veth pairs:
//
//   ns L [sender] --veth-- ns B [px-a  EthernetBridge  px-b] --veth-- ns R [count / time stamps]
//
// 1. Relay rate A to B, 64-byte and 1514-byte frames, in one run: the server with no flow; the
//    server with 17 running flows (flows 0..15 with filters that every frame is checked against
//    and none takes, so each frame lands in the catch-all flow 16, which carries a 5 % loss law, a
//    1 ms constant delay and a content change of one frame in ten); the kernel bridge br0 on the
//    same two veth ends. A sender pinned to one core floods L; the figures are the frames the
//    server's side A handled per second (its received counter) and what R's interface received
//    per second, in the steady part of each run.
// 2. Delay precision of a 10 ms constant law: L sends 64-byte frames at 100,000 frames per second,
//    each carrying its send time; flow 16 delays them 10 ms; the error is R's kernel receive time
//    minus (send time + 10 ms). The same run with no law gives the path's own floor.
//
// Needs root; builds and removes its own namespaces. Usage: impair_bench_tool [seconds per run]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/VethBench.h"
#include "engine/AdapterList.h"
#include "engine/EngineControl.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/Random.h"
#include "host/Clock.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxi");
const std::string &L = gNs.L, &B = gNs.B;
// Marks the time-stamped frames of the precision runs (the flood frames are all 0x5A).
const uint8_t kStampMagic[4] = {'T', 'I', 'M', 'E'};

// The configuration of the runs: filters 1..16 for flows 0..15 (UDP to port 1000 + flow, which no
// test frame is), filter 0 (empty: every frame) for the catch-all flow 16, and the laws of flow
// 16 on side A.
void Configure(bool losses, int delayMs, bool content) {
    sGlobalContext.Update([&](sContext& c) {
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                c.anLawPerte[flow][side] = -1;
                c.anLawRetard[flow][side] = -1;
                c.anLawPacket[flow][side] = -1;
            }
        }
        for (int flow = 0; flow < OTHER_FLOW; ++flow) {
            sMaskList& f = c.sMaskList[1 + flow];
            snprintf(f.sBasic.Identification, sizeof f.sBasic.Identification, "udp%d", 1000 + flow);
            sMaskParameter& ipv4 = f.sBasic.sParam[kSlotIpFrameVersion];
            ipv4.bDefined = true;
            ipv4.nNumOfItem = 1;
            ipv4.anValues[0] = 1;
            sMaskParameter& udp = f.sBasic.sParam[kSlotProtocol];
            udp.bDefined = true;
            udp.nNumOfItem = 1;
            udp.anValues[0] = 17;
            sMaskParameter& port = f.sBasic.sParam[kSlotDestinationPort];
            port.bDefined = true;
            port.bOpenValues = 1;
            snprintf(reinterpret_cast<char*>(port.anOpenValues), sizeof port.anOpenValues, "%d",
                     1000 + flow);
        }
        std::strcpy(c.sMaskList[0].sBasic.Identification, "all");
        if (losses) {
            sLawList& loss = c.sLawListPerte[1];
            std::strcpy(loss.Identification, "five percent");
            loss.sParam.nLaw = LAW_PERCENTAGE;
            loss.sParam.u.tPercent.d = 5;
            c.anLawPerte[OTHER_FLOW][INTERFACE_A] = 1;
        }
        if (delayMs > 0) {
            sLawList& delay = c.sLawListRetard[1];
            std::strcpy(delay.Identification, "constant");
            delay.sParam.nLaw = LAW_CONSTANT;
            delay.sParam.u.tFixe.dRetardFixe = delayMs;
            c.anLawRetard[OTHER_FLOW][INTERFACE_A] = 1;
        }
        if (content) {
            sLawList& change = c.sLawListPacket[1];
            std::strcpy(change.Identification, "one in ten");
            change.sParam.nLaw = LAW_PERCENTAGE;
            change.sParam.u.tPercent.d = 10;
            sPacketImpairment& what = c.sParamImpairment[1];
            what.nOffsetStart = 20;
            what.nOffsetLength = 8;
            what.nImpairmentMode = INVERT_BITS;
            what.nNumberOfBits = 8;
            c.anLawPacket[OTHER_FLOW][INTERFACE_A] = 1;
        }
        return true;
    });
}

// The server's engine in ns B, started as the program starts it (EngineControl::Start: event
// delivery, theBridge, the generators and the bridge's events), with both sides bound.
struct Server {
    bool Open() {
        ResetFlowDefinitions();
        EngineStart started;
        RunIn(B, [&] {
            theEngineControl.ResetModel();
            started = theEngineControl.Start();
        });
        if (!started.deviceOpen || !started.generatorsRunning) return false;
        sGetDriverInfo adapters{};
        if (!theEngineControl.GetDriverInfo(&adapters) || adapters.NumberOfInterface != 2)
            return false;
        for (int side = 0; side < kSideCount; ++side) {
            sDefineInterface record{};
            record.Interface = static_cast<eInterface>(side);
            ConnectionNameToDriverName(side == 0 ? "px-a" : "px-b", record.DriverName);
            if (!theEngineControl.DefineSide(record)) return false;
        }
        return true;
    }
    void Start() {
        RunIn(B, [&] {
            theEngineControl.ActivateSide(INTERFACE_A);
            theEngineControl.ActivateSide(INTERFACE_B);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    void Stop() {
        RunIn(B, [&] {
            theEngineControl.InactivateSide(INTERFACE_A);
            theEngineControl.InactivateSide(INTERFACE_B);
        });
    }
    // Installs the filters and starts the 17 flows; waits until flow 16's laws have tables. The
    // filters go straight to the bridge: filter 0 (every frame) for flow 16 is one that
    // ChangeMask, which takes 0 as "keep the installed filter", does not install.
    void StartFlows(int lawTables) {
        for (int flow = 0; flow < OTHER_FLOW; ++flow) theBridge->fSetMask(1 + flow, flow, 0);
        theBridge->fSetMask(0, OTHER_FLOW, INTERFACE_A);
        uint64_t installed = LawTablesInstalled();
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            sStartFlow start{};
            start.nFlowId = flow;
            theEngineControl.StartFlow(start);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (LawTablesInstalled() < installed + lawTables &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void StopFlows() {
        for (int flow = 0; flow < NB_FLOW; ++flow) theEngineControl.StopFlow(flow);
        ResetFlowDefinitions();
    }
    void Close() {
        RunIn(B, [&] { theEngineControl.Shutdown(); });
    }
};

struct Rates {
    double handled;   // frames side A received per second
    double received;  // frames R received per second
};

Rates Measure(size_t length, double seconds) {
    std::atomic<bool> stop{false};
    std::thread sender([&] { Flood(gNs, length, stop); });
    sGetStats stats{};
    auto readStats = [&] { theEngineControl.ReadStatistics(&stats); };
    double elapsed = 0;
    double received = SteadyRateAtR(gNs, seconds, readStats, readStats, &elapsed);
    stop = true;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Row 17 counts every frame once and the frames of no flow once more.
    double flows = 0;
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        flows += stats.StatInterface[flow][INTERFACE_A].PacketReceived;
    }
    double handled = (stats.StatInterface[kTotalRow][INTERFACE_A].PacketReceived + flows) / 2;
    return {handled / elapsed, received};
}

void RelayRate(Server& server, double seconds) {
    printf("\n== relay rate A to B (frames per second: handled by side A / received at R)\n");
    printf("frame  server, no flow         server, 17 flows        kernel bridge (R only)\n");
    for (size_t length : {size_t{64}, size_t{1514}}) {
        Configure(false, 0, false);
        server.Start();
        Rates none = Measure(length, seconds);
        Configure(true, 1, true);
        server.StartFlows(3);
        Rates flows = Measure(length, seconds);
        server.StopFlows();
        server.Stop();
        AddKernelBridge(gNs);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Rates kernel = Measure(length, seconds);
        RemoveKernelBridge(gNs);
        printf("%5zu  %9.0f / %9.0f   %9.0f / %9.0f   %9s / %9.0f\n", length, none.handled,
               none.received, flows.handled, flows.received, "-", kernel.received);
    }
}

int64_t RealtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The stamped frames at R: kernel receive time minus the send time carried, in ns; the frames
// numbered below `skip` only warm the path up.
void ReceiveDelays(std::vector<int64_t>* delays, size_t expected, uint32_t skip,
                   std::atomic<bool>& ready) {
    ReceiveStamped(gNs, delays, expected, ready, [skip](const uint8_t* frame, ssize_t n) {
        return StampedSendTime(frame, n, uint16_t(kHeader[12] << 8 | kHeader[13]), kStampMagic,
                               skip);
    });
}

// Sends 64-byte frames out of px-left at `rate` per second, each with its send time.
void SendAtRate(double rate, double seconds) {
    if (!Enter(L)) return;
    Pin(1);
    int fd = PacketSocket("px-left");
    uint8_t frame[64] = {};
    memcpy(frame, kHeader, sizeof kHeader);
    const size_t count = size_t(rate * seconds);
    const uint64_t start = host::MonotonicNs();
    for (size_t i = 0; i < count; ++i) {
        uint64_t at = start + uint64_t(i * 1e9 / rate);
        while (host::MonotonicNs() < at) {
        }
        uint32_t sequence = static_cast<uint32_t>(i);
        memcpy(frame + 14, &sequence, sizeof sequence);
        int64_t now = RealtimeNs();
        memcpy(frame + 18, &now, sizeof now);
        memcpy(frame + 26, kStampMagic, sizeof kStampMagic);
        send(fd, frame, sizeof frame, 0);
    }
    close(fd);
}

void Precision(Server& server, double seconds) {
    const double rate = 100000;
    printf("\n== delay precision, 10 ms constant law on flow 16, %.0f frames/s of 64 bytes\n",
           rate);
    printf(
        "law       frames  median (us)  p99 (us)  max (us)  min (us)  (error: received - sent"
        " - law)\n");
    for (int delayMs : {0, 10}) {
        Configure(false, delayMs, false);
        server.Start();
        server.StartFlows(delayMs > 0 ? 1 : 0);
        std::vector<int64_t> delays;
        // The first 10 % of the frames are not counted: they warm the path up.
        const uint32_t skip = uint32_t(rate * seconds / 10);
        const size_t expected = size_t(rate * seconds) - skip;
        delays.reserve(expected);
        std::atomic<bool> ready{false};
        std::thread receiver([&] { ReceiveDelays(&delays, expected, skip, ready); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread sender([&] { SendAtRate(rate, seconds); });
        sender.join();
        receiver.join();
        server.StopFlows();
        server.Stop();
        if (delays.empty()) {
            printf("%2d ms  no frame received\n", delayMs);
            continue;
        }
        for (auto& d : delays) d -= int64_t(delayMs) * 1000000;
        Percentiles p = Summarise(delays);
        printf("%2d ms  %9zu  %11.1f  %8.1f  %8.1f  %8.1f%s\n", delayMs, delays.size(), p.median,
               p.p99, p.max, p.min, delayMs == 0 ? "   (floor: no law, the same path)" : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    if (geteuid() != 0) {
        fprintf(stderr, "impair_bench_tool needs root (network namespaces)\n");
        return 2;
    }
    nTraceLevel.store(0);
    theRandom.Seed(7);
    host::driver::Loopback::Uninstall();
    if (!Build(gNs)) {
        Destroy(gNs);
        return 1;
    }
    Server server;
    if (!server.Open()) {
        fprintf(stderr, "cannot open the bridge in %s\n", B.c_str());
        Destroy(gNs);
        return 1;
    }
    printf("%u CPUs\n", std::thread::hardware_concurrency());
    RelayRate(server, seconds);
    Precision(server, std::min(seconds, 2.0));
    server.Close();
    Destroy(gNs);
    return 0;
}
