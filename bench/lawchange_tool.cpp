// A loss-law change under traffic, through the operation the client calls ("ns-ChangeLossLaw",
// as a local caller):
//
//   ns L [sender, paced] --veth-- ns B [px-a  server  px-b] --veth-- ns R [receiver]
//
// Flow 0 takes UDP datagrams to port 5000 (raw IPv4 frames from a packet socket, each carrying its
// sequence number and send time). Its loss law switches every 100 ms between law 1 (0 %) and law 2
// (100 %). For each switch the tool reports:
//   - the request's own duration;
//   - to 100 %: the frames sent after the request returned that still arrived (passed unimpaired
//     under the new law), and how long after the request started the last arrival was sent
//     (frames sent in the last 10 ms before the next switch are left out: they may meet it);
//   - to 0 %: how long after the request started the first frame that arrived was sent (time to
//     the first frame under the new law), and the frames sent after the request returned that
//     were lost before it.
// Needs root; builds and removes its own namespaces.
//   usage: lawchange_tool [frames per second (500000)] [switches (20)]
//                         [adapter threads' real-time priority (0: the engine's default)]
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/support/VethBench.h"
#include "engine/EngineControl.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/GlobalContext.h"
#include "engine/NetworkAdapter.h"
#include "engine/Random.h"
#include "platform/Trace.h"
#include "service/Operations.h"
#include "service/Registration.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxl");
constexpr int kFrameLength = 64;
constexpr uint16_t kPort = 5000;
constexpr int64_t kTailNs = 10000000;

int64_t NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Ethernet + IPv4 + UDP to port 5000; the payload holds the sequence and the send time.
void MakeFrame(uint8_t* frame) {
    memset(frame, 0, kFrameLength);
    memcpy(frame, kHeader, 12);
    frame[12] = 0x08;
    frame[13] = 0x00;
    ip* iph = reinterpret_cast<ip*>(frame + 14);
    iph->ip_v = 4;
    iph->ip_hl = 5;
    iph->ip_len = htons(kFrameLength - 14);
    iph->ip_ttl = 64;
    iph->ip_p = IPPROTO_UDP;
    iph->ip_src.s_addr = htonl(0x0A4D0001);
    iph->ip_dst.s_addr = htonl(0x0A4D0002);
    udphdr* udp = reinterpret_cast<udphdr*>(frame + 34);
    udp->uh_sport = htons(40000);
    udp->uh_dport = htons(kPort);
    udp->uh_ulen = htons(kFrameLength - 34);
}

constexpr int kPayload = 42;  // sequence (8) then send time (8)

struct Arrival {
    uint64_t sequence;
    int64_t sent;
};

void Send(double rate, std::atomic<bool>& stop, std::atomic<uint64_t>& sent) {
    if (!Enter(gNs.L)) return;
    Pin(1);
    int fd = PacketSocket("px-left");
    constexpr int kBurst = 32;
    std::vector<std::vector<uint8_t>> frames(kBurst, std::vector<uint8_t>(kFrameLength));
    std::vector<iovec> vectors(kBurst);
    std::vector<mmsghdr> messages(kBurst);
    for (int i = 0; i < kBurst; ++i) {
        MakeFrame(frames[i].data());
        vectors[i] = {frames[i].data(), frames[i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int64_t start = NowNs();
    uint64_t sequence = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const int64_t due = start + static_cast<int64_t>(sequence * 1e9 / rate);
        const int64_t now = NowNs();
        if (now < due) continue;
        for (int i = 0; i < kBurst; ++i) {
            uint64_t s = sequence + i;
            memcpy(frames[i].data() + kPayload, &s, 8);
            memcpy(frames[i].data() + kPayload + 8, &now, 8);
        }
        int n = sendmmsg(fd, messages.data(), kBurst, 0);
        if (n > 0) sequence += n;
    }
    sent = sequence;
    close(fd);
}

void Receive(std::atomic<bool>& stop, std::atomic<bool>& ready, std::vector<Arrival>* arrivals) {
    if (!Enter(gNs.R)) return;
    int fd = PacketSocket("px-right");
    timeval timeout{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ready = true;
    uint8_t frame[2048];
    while (!stop.load(std::memory_order_relaxed)) {
        ssize_t n = recv(fd, frame, sizeof frame, 0);
        if (n < kPayload + 16 || frame[12] != 0x08 || frame[23] != IPPROTO_UDP) continue;
        Arrival a;
        memcpy(&a.sequence, frame + kPayload, 8);
        memcpy(&a.sent, frame + kPayload + 8, 8);
        arrivals->push_back(a);
    }
    close(fd);
}

void Filter(sMaskList& filter) {
    auto items = [](sMaskParameter& p, int value) {
        p.bDefined = true;
        p.nNumOfItem = 1;
        p.anValues[0] = static_cast<unsigned char>(value);
    };
    items(filter.sBasic.sParam[kSlotIpFrameVersion], 1);  // IPv4
    items(filter.sBasic.sParam[kSlotProtocol], 17);       // UDP
    sMaskParameter& port = filter.sBasic.sParam[kSlotDestinationPort];
    port.bDefined = true;
    port.bOpenValues = 1;
    snprintf(reinterpret_cast<char*>(port.anOpenValues), sizeof port.anOpenValues, "%d", kPort);
}

struct Switch {
    int law;
    int64_t begin, end;
};

void Report(const char* what, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("  %-58s median %10.1f  max %10.1f  min %10.1f\n", what, values[values.size() / 2],
                values.back(), values.front());
}

}  // namespace

int main(int argc, char** argv) {
    const double rate = argc > 1 ? atof(argv[1]) : 500000;
    const int switches = argc > 2 ? atoi(argv[2]) : 20;
    if (argc > 3) nAdapterThreadPriority.store(atoi(argv[3]));
    nTraceLevel.store(0);
    RemoveLeftovers(gNs);
    if (!Build(gNs)) {
        Destroy(gNs);
        return 1;
    }
    int status = 0;
    std::thread server([&] {
        if (!Enter(gNs.B)) {
            status = 1;
            return;
        }
        const EngineStart started = theEngineControl.Start();
        bool sides = started.deviceOpen && started.generatorsRunning;
        for (int side = 0; sides && side < kSideCount; ++side) {
            sDefineInterface record{};
            record.Interface = static_cast<eInterface>(side);
            ConnectionNameToDriverName(side == 0 ? "px-a" : "px-b", record.DriverName);
            sides = theEngineControl.DefineSide(record) && theEngineControl.ActivateSide(side);
        }
        if (!sides) {
            std::fprintf(stderr, "the server did not start\n");
            status = 1;
            theEngineControl.Shutdown();
            return;
        }
        sGlobalContext.Update([](sContext& c) {
            Filter(c.sMaskList[1]);
            c.sLawListPerte[1].sParam.nLaw = LAW_PERCENTAGE;
            c.sLawListPerte[1].sParam.u.tPercent.d = 0;
            c.sLawListPerte[2].sParam.nLaw = LAW_PERCENTAGE;
            c.sLawListPerte[2].sParam.u.tPercent.d = 100;
            c.anLawPerte[0][0] = 1;
            return true;
        });
        nClientConnected.store(1);
        theEngineControl.MarkDriverInitialized(true);
        bool ok = false;
        ns_ChangeMask(nullptr, 1, 0, INTERFACE_A, &ok);
        sStartFlow start{};
        ns_StartFlow(nullptr, start, &ok);

        std::atomic<bool> stop{false}, ready{false};
        std::atomic<uint64_t> sent{0};
        std::vector<Arrival> arrivals;
        arrivals.reserve(static_cast<size_t>(rate * (switches * 0.1 + 2)));
        std::thread receiver(Receive, std::ref(stop), std::ref(ready), &arrivals);
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread sender(Send, rate, std::ref(stop), std::ref(sent));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<Switch> done;
        for (int i = 0; i < switches; ++i) {
            Switch s{i % 2 == 0 ? 2 : 1, 0, 0};
            sNewLawParameters none{};
            s.begin = NowNs();
            ns_ChangeLossLaw(nullptr, s.law, 0, INTERFACE_A, none, &ok);
            s.end = NowNs();
            done.push_back(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const int64_t last = NowNs();
        stop = true;
        sender.join();
        receiver.join();
        theEngineControl.Shutdown();

        std::sort(arrivals.begin(), arrivals.end(),
                  [](const Arrival& a, const Arrival& b) { return a.sequence < b.sequence; });
        const double seconds = (last - done.front().begin) / 1e9 + 0.5;
        std::printf(
            "loss-law change under traffic: %.0f frames/s asked, %.0f sent, %.0f arrived "
            "per second\n",
            rate, sent.load() / seconds, arrivals.size() / seconds);
        std::vector<double> requestUs, toLossLeakFrames, toLossLastUs, toKeepFirstUs,
            toKeepLostFrames;
        for (size_t i = 0; i < done.size(); ++i) {
            const Switch& s = done[i];
            // Frames sent in the last 10 ms of a period may meet the next law: left out.
            const int64_t until = (i + 1 < done.size() ? done[i + 1].begin : last) - kTailNs;
            requestUs.push_back((s.end - s.begin) / 1e3);
            if (s.law == 2) {
                int leaked = 0;
                int64_t lastSent = s.begin;
                for (const Arrival& a : arrivals) {
                    if (a.sent < s.begin || a.sent >= until) continue;
                    lastSent = std::max(lastSent, a.sent);
                    if (a.sent > s.end) ++leaked;
                }
                toLossLeakFrames.push_back(leaked);
                toLossLastUs.push_back((lastSent - s.begin) / 1e3);
            } else {
                int64_t first = until;
                for (const Arrival& a : arrivals) {
                    if (a.sent >= s.begin && a.sent < until) first = std::min(first, a.sent);
                }
                toKeepFirstUs.push_back((first - s.begin) / 1e3);
                toKeepLostFrames.push_back((first - s.end) > 0 ? (first - s.end) * rate / 1e9 : 0);
            }
        }
        Report("request duration (us)", requestUs);
        Report("to 100 %: frames sent after the request, arrived", toLossLeakFrames);
        Report("to 100 %: last arrival sent after the request began (us)", toLossLastUs);
        Report("to 0 %: first arrival sent after the request began (us)", toKeepFirstUs);
        Report("to 0 %: frames lost after the request returned (about)", toKeepLostFrames);
    });
    server.join();
    Destroy(gNs);
    return status;
}
