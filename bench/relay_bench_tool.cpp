// The relay's figures on real veth pairs:
//
//   ns L [flood sender] --veth-- ns B [px-a  EthernetBridge  px-b] --veth-- ns R [count]
//
// 1. Relay rate A to B with no flow, 64-byte and 1514-byte frames: a sender pinned to one core
//    floods L for a few seconds; the rate is what R's interface received per second in the steady
//    part of the run, with the server's bridge (both sides active) and then with the kernel bridge
//    br0 joining the same two veth ends, in the same run.
// 2. Send-queue precision: frames queued on side B's send queue with a fixed delay of 10 ms, at
//    10,000 and 100,000 frames per second, by a thread that plays side A's working thread (the same
//    queue insertion and wake-ups); each frame carries its due time, and R's kernel receive time
//    stamp gives the error (received - due). Side B's working and delay threads do the rest, as
//    for relayed frames.
// 3. Memory: resident size of the process with both sides active and idle, under load (L
//    flooding, relayed), and with side B's send queue filling (side B inactive) while L floods.
//
// Needs root; builds and removes its own namespaces. Usage: relay_bench_tool [seconds per run]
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
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchBridge.h"
#include "bench/support/VethBench.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "host/Clock.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxr");
const std::string& B = gNs.B;

long RssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The server's bridge in ns B with both sides bound; sides activated by Start().
struct Server : BenchBridge {
    Server() : BenchBridge(B) {}
};

double Measure(size_t length, double seconds) {
    std::atomic<bool> stop{false};
    std::thread sender([&] { Flood(gNs, length, stop); });
    double rate = SteadyRateAtR(gNs, seconds);
    stop = true;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return rate;
}

void RelayRate(Server& server, double seconds) {
    printf("\n== relay rate A to B, no flow\n");
    printf("frame  server (frames/s)  kernel bridge (frames/s)  ratio\n");
    for (size_t length : {size_t{64}, size_t{1514}}) {
        server.Start();
        sAlarmData before{}, alarm{};
        server.bridge->fAlarm(&before);
        double serverRate = Measure(length, seconds);
        server.bridge->fAlarm(&alarm);
        alarm.sAlarmTx[INTERFACE_A].NbPacketLost -= before.sAlarmTx[INTERFACE_A].NbPacketLost;
        server.Stop();
        AddKernelBridge(gNs);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double bridgeRate = Measure(length, seconds);
        RemoveKernelBridge(gNs);
        printf("%5zu  %17.0f  %24.0f  %5.2f   (refused by the server: %u)\n", length, serverRate,
               bridgeRate, bridgeRate > 0 ? serverRate / bridgeRate : 0.0,
               alarm.sAlarmTx[INTERFACE_A].NbPacketLost);
    }
}

int64_t RealtimeMinusMonotonicNs() {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t(real.tv_sec) - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
}

// The precision frames at R: errors (kernel receive time - due time carried) in ns.
void ReceiveErrors(std::vector<int64_t>* errors, size_t expected, std::atomic<bool>& ready) {
    ReceiveStamped(gNs, errors, expected, ready,
                   [](const uint8_t* frame, ssize_t n) -> std::optional<int64_t> {
                       if (n < 30 || memcmp(frame + 12, kHeader + 12, 2) != 0) return std::nullopt;
                       int64_t due = 0;
                       memcpy(&due, frame + 18, sizeof due);
                       return due;
                   });
}

// Plays side A's working thread: queues frames for side B with a fixed delay at `rate` per second.
void QueueAtRate(EthernetBridge& bridge, double rate, double seconds, uint64_t delay100ns) {
    const uint32_t handleA = bridge.fGetSideAdapter(INTERFACE_A)->hAdapter;
    const int64_t offset = RealtimeMinusMonotonicNs();
    FrameBuffer buffer{};
    buffer.DeviceFlags = kFrameFromNetwork;
    buffer.Length = 64;
    memcpy(buffer.Frame, kHeader, sizeof kHeader);
    const size_t count = size_t(rate * seconds);
    const uint64_t start = host::MonotonicNs();
    for (size_t i = 0; i < count; ++i) {
        uint64_t at = start + uint64_t(i * 1e9 / rate);
        while (host::MonotonicNs() < at) {
            if (at - host::MonotonicNs() > 200000)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        uint32_t sequence = static_cast<uint32_t>(i);
        memcpy(buffer.Frame + 14, &sequence, sizeof sequence);
        // The frame carries its due time on the calendar clock, from the monotonic due time
        // the queue will use (arrival now + delay).
        int64_t due = int64_t((host::Monotonic100ns() + delay100ns) * 100) + offset;
        memcpy(buffer.Frame + 18, &due, sizeof due);
        WakeNeeds needs;
        QueueForSending(asDelayedPacketQueue[INTERFACE_B], &buffer, buffer.Length, delay100ns,
                        NO_FLOW, &needs);
        if (needs.rearm) bridge.fUpdateOppositeDelay(handleA);
        if (needs.send || needs.rearm) bridge.fWakeUpOppositeAdapter(handleA);
    }
}

// The floor of the measurement: frames sent straight out of px-b by a packet socket at `rate`,
// each carrying its send time as its due time, so that the error is the path from a send call to
// R's receive time stamp, with no queue.
void SendDirectAtRate(double rate, double seconds) {
    if (!Enter(B)) return;
    int fd = PacketSocket("px-b");
    const int64_t offset = RealtimeMinusMonotonicNs();
    uint8_t frame[64] = {};
    memcpy(frame, kHeader, sizeof kHeader);
    const size_t count = size_t(rate * seconds);
    const uint64_t start = host::MonotonicNs();
    for (size_t i = 0; i < count; ++i) {
        uint64_t at = start + uint64_t(i * 1e9 / rate);
        while (host::MonotonicNs() < at) {
            if (at - host::MonotonicNs() > 200000) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        int64_t now = int64_t(host::MonotonicNs()) + offset;
        memcpy(frame + 18, &now, sizeof now);
        send(fd, frame, sizeof frame, 0);
    }
    close(fd);
}

void Precision(Server& server, double seconds) {
    printf(
        "\n== send-queue precision, fixed delay 10 ms, 64-byte frames, R's kernel time stamps\n");
    printf("rate (frames/s)  frames  median (us)  p99 (us)  max (us)  min (us)\n");
    for (double rate : {10000.0, 100000.0}) {
        std::vector<int64_t> errors;
        std::atomic<bool> ready{false};
        std::thread receiver([&] { ReceiveErrors(&errors, size_t(rate * seconds), ready); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread sender([&] { SendDirectAtRate(rate, seconds); });
        sender.join();
        receiver.join();
        if (errors.empty()) continue;
        Percentiles p = Summarise(errors);
        printf("%15.0f  %6zu  %11.1f  %8.1f  %8.1f  %8.1f   (floor: sent straight, no queue)\n",
               rate, errors.size(), p.median, p.p99, p.max, p.min);
    }
    server.Start();
    for (double rate : {10000.0, 100000.0}) {
        std::vector<int64_t> errors;
        size_t expected = size_t(rate * seconds);
        errors.reserve(expected);
        std::atomic<bool> ready{false};
        std::thread receiver([&] { ReceiveErrors(&errors, expected, ready); });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QueueAtRate(*server.bridge, rate, seconds, 10 * 10000);
        receiver.join();
        if (errors.empty()) {
            printf("%15.0f  no frame received\n", rate);
            continue;
        }
        Percentiles p = Summarise(errors);
        printf("%15.0f  %6zu  %11.1f  %8.1f  %8.1f  %8.1f\n", rate, errors.size(), p.median, p.p99,
               p.max, p.min);
    }
    server.Stop();
}

void Memory(Server& server, double seconds) {
    printf("\n== memory (resident size of this process)\n");
    printf("before any side is active: %ld kB\n", RssKb());
    server.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    printf("both sides active, idle:   %ld kB\n", RssKb());
    {
        std::atomic<bool> stop{false};
        std::thread sender([&] { Flood(gNs, 1514, stop); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        printf("relaying 1514-byte flood: %ld kB\n", RssKb());
        stop = true;
        sender.join();
    }
    // Side B stops sending; its queue fills from A up to its cap while L floods.
    RunIn(B, [&] { server.bridge->fInactiveInterface(INTERFACE_B); });
    {
        std::atomic<bool> stop{false};
        std::thread sender([&] { Flood(gNs, 1514, stop); });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        auto& queue = asDelayedPacketQueue[INTERFACE_B];
        sAlarmData alarm{};
        server.bridge->fAlarm(&alarm);
        printf(
            "side B's queue filling (%zu frames, %zu MiB of frames in %zu MiB mapped, cap %zu "
            "MiB of frames), L flooding: %ld kB (refused so far: %u)\n",
            queue.Size(), queue.FrameBytes() >> 20, queue.MappedBytes() >> 20,
            queue.FrameByteCap() >> 20, RssKb(), alarm.sAlarmTx[INTERFACE_A].NbPacketLost);
        stop = true;
        sender.join();
    }
    server.Stop();
    asDelayedPacketQueue[INTERFACE_B].Clear();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    if (geteuid() != 0) {
        fprintf(stderr, "relay_bench_tool needs root (network namespaces)\n");
        return 2;
    }
    nTraceLevel.store(0);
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
    Memory(server, std::min(seconds, 2.0));
    RelayRate(server, seconds);
    Precision(server, std::min(seconds, 2.0));
    server.Close();
    Destroy(gNs);
    return 0;
}
