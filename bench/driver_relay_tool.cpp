// Relay throughput of the packet back-end against the kernel bridge, on the same veth pairs.
//
//   ns L [flood sender] --veth-- ns B [px-a  relay  px-b] --veth-- ns R [count]
//
// For 64-byte and 1514-byte frames: a sender pinned to one core floods frames from L for a few
// seconds; in B either one relay thread pinned to another core reads px-a through CNdisApi and
// sends every batch out of px-b (as the adapter threads do, with the frame event), or the kernel
// bridge br0 joins px-a and px-b. The rate is the frames R received per second in the steady
// part of the run. Then the added latency of a lone frame: L sends 64-byte frames at 10,000 per
// second, each carrying its send time, and R's kernel receive time stamp gives the time through
// B (median, 99th and 99.9th percentile, largest), for the same relay and for br0.
// The relay runs once per way the packet back-end moves frames (PELLIX_PACKET_BACKEND=socket,
// then =ring). The load average is printed with every figure: the machine may be shared.
// Needs root; builds and removes its own namespaces.
//
// With a second argument the latency is also measured with the relay thread polling the
// adapter for that many microseconds after its last frame before it waits on the event again
// (with the receive ring a poll makes no system call).
//
// Usage: driver_relay_tool [seconds per run, default 3] [polling microseconds]
#include <net/if.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/VethBench.h"
#include "host/Event.h"
#include "host/driver/Loopback.h"
#include "platform/NdisApi.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxb");
const std::string& B = gNs.B;

// Microseconds the relay polls after its last frame before it waits (0: it waits at once).
int64_t gPollUs = 0;

// The adapter thread's road without impairment: read a batch from a, send it out of b.
void Relay(CNdisApi& api, uint32_t a, uint32_t b, host::Event& event, std::atomic<bool>& stop) {
    Pin(2);
    constexpr uint32_t kBatch = 2048;
    std::vector<FrameBuffer> buffers(kBatch);
    std::vector<uint8_t> readBytes(FrameBatchRequestSize(kBatch)), sendBytes(readBytes.size());
    auto* read = reinterpret_cast<FrameBatchRequest*>(readBytes.data());
    auto* send = reinterpret_cast<FrameBatchRequest*>(sendBytes.data());
    read->AdapterHandle = a;
    read->PacketCount = kBatch;
    send->AdapterHandle = b;
    for (uint32_t i = 0; i < kBatch; ++i) {
        FrameBuffer* buffer = &buffers[i];
        memcpy(readBytes.data() + 12 + i * sizeof buffer, &buffer, sizeof buffer);
        memcpy(sendBytes.data() + 12 + i * sizeof buffer, &buffer, sizeof buffer);
    }
    while (!stop.load(std::memory_order_relaxed)) {
        if (event.Wait(100) != host::kWaitObject0) continue;
        event.Reset();
        auto last = std::chrono::steady_clock::now();
        do {
            while (api.ReadFrameBatch(read)) {
                send->PacketCount = read->PacketsDone;
                api.SendFrameBatch(send);
                last = std::chrono::steady_clock::now();
            }
        } while (std::chrono::steady_clock::now() - last < std::chrono::microseconds(gPollUs));
    }
}

std::string Load() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[32];
    snprintf(text, sizeof text, "%.2f", load[0]);
    return text;
}

uint64_t RealtimeNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * 1000000000ULL + uint64_t(now.tv_nsec);
}

// Added latency of lone 64-byte frames sent from L at `rate` per second for `seconds`, in ns.
std::vector<int64_t> Latency(double rate, double seconds,
                             const std::function<void(std::atomic<bool>&)>& bridge) {
    std::atomic<bool> stopBridge{false}, ready{false};
    std::thread bridging([&] { bridge(stopBridge); });
    size_t count = size_t(rate * seconds);
    std::vector<int64_t> values;
    values.reserve(count);
    std::thread receiver([&] {
        ReceiveStamped(gNs, &values, count, ready,
                       [](const uint8_t* frame, ssize_t length) -> std::optional<int64_t> {
                           if (length < 22 || memcmp(frame + 6, kHeader + 6, 8) != 0)
                               return std::nullopt;
                           uint64_t sent;
                           memcpy(&sent, frame + 14, sizeof sent);
                           return int64_t(sent);
                       });
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread sender([&] {
        if (!Enter(gNs.L)) return;
        Pin(1);
        int fd = PacketSocket("px-left");
        uint8_t frame[64];
        memset(frame, 0x5A, sizeof frame);
        memcpy(frame, kHeader, sizeof kHeader);
        auto period = std::chrono::nanoseconds(int64_t(1e9 / rate));
        auto due = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            due += period;
            while (std::chrono::steady_clock::now() < due) {
            }
            uint64_t now = RealtimeNs();
            memcpy(frame + 14, &now, sizeof now);
            send(fd, frame, sizeof frame, 0);
        }
        close(fd);
    });
    sender.join();
    receiver.join();
    stopBridge = true;
    bridging.join();
    return values;
}

// Frames per second received by R while L floods, in the steady middle of `seconds`.
double Measure(size_t length, double seconds,
               const std::function<void(std::atomic<bool>&)>& bridge) {
    std::atomic<bool> stop{false}, stopBridge{false};
    std::thread bridging([&] { bridge(stopBridge); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread sender([&] { Flood(gNs, length, stop); });
    double rate = SteadyRateAtR(gNs, seconds);
    stop = true;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopBridge = true;
    bridging.join();
    return rate;
}

// The relay of the packet back-end, moving frames the way PELLIX_PACKET_BACKEND says.
void DriverRelay(std::atomic<bool>& stop) {
    std::unique_ptr<CNdisApi> api;
    uint32_t a = 0, b = 0;
    RunIn(B, [&] {
        api = std::make_unique<CNdisApi>("PELLDRV");
        a = if_nametoindex("px-a");
        b = if_nametoindex("px-b");
    });
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    AdapterFlagsRecord tunnelA{a, kAdapterFlagsTunnel}, tunnelB{b, kAdapterFlagsTunnel};
    if (!api->IsDeviceOpen() || !api->SetAdapterFrameEvent(a, event->Handle()) ||
        !api->SetHardwareFilter(a, NDIS_PACKET_TYPE_PROMISCUOUS) ||
        !api->SetAdapterFlags(&tunnelA) || !api->SetAdapterFlags(&tunnelB)) {
        fprintf(stderr, "cannot start the driver relay\n");
        return;
    }
    Relay(*api, a, b, *event, stop);
    AdapterFlagsRecord release{a, 0};
    api->SetAdapterFlags(&release);
    release.AdapterHandle = b;
    api->SetAdapterFlags(&release);
}

void KernelBridge(std::atomic<bool>& stop) {
    AddKernelBridge(gNs);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RemoveKernelBridge(gNs);
}

void PrintLatency(const char* what, std::vector<int64_t> values, size_t expected) {
    if (values.empty()) {
        printf("%-14s no frame arrived  (load %s)\n", what, Load().c_str());
        return;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, size_t(q * values.size()))] / 1000.0;
    };
    size_t overMs = size_t(values.end() - std::upper_bound(values.begin(), values.end(), 1000000));
    printf("%-14s %8.1f %8.1f %9.1f %9.1f  %7zu of %zu  %5zu  (load %s)\n", what, at(0.5), at(0.99),
           at(0.999), values.back() / 1000.0, values.size(), expected, overMs, Load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    int64_t pollUs = argc > 2 ? std::clamp<int64_t>(atoll(argv[2]), 0, 1000000) : 0;
    if (geteuid() != 0) {
        fprintf(stderr, "driver_relay_tool needs root (network namespaces)\n");
        return 2;
    }
    host::driver::Loopback::Uninstall();
    RemoveLeftovers(gNs);
    if (!Build(gNs)) {
        Destroy(gNs);
        return 1;
    }
    const char* transfers[] = {"socket", "ring"};
    printf("frame  back-end  driver (frames/s)  kernel bridge (frames/s)  ratio\n");
    int status = 0;
    for (size_t length : {size_t{64}, size_t{1514}}) {
        for (const char* transfer : transfers) {
            setenv("PELLIX_PACKET_BACKEND", transfer, 1);
            double driverRate = Measure(length, seconds, DriverRelay);
            std::string driverLoad = Load();
            double bridgeRate = Measure(length, seconds, KernelBridge);
            double ratio = bridgeRate > 0 ? driverRate / bridgeRate : 0;
            printf("%5zu  %-8s  %17.0f  %24.0f  %5.2f  (load %s, %s)\n", length, transfer,
                   driverRate, bridgeRate, ratio, driverLoad.c_str(), Load().c_str());
            fflush(stdout);
            if (ratio < 0.5) status = 3;
        }
    }
    constexpr double kRate = 10000;
    size_t expected = size_t(kRate * seconds);
    printf("\nadded latency of 64-byte frames at 10,000/s (us):\n");
    printf("               median      p99     p99.9       max  received   >1 ms\n");
    for (const char* transfer : transfers) {
        setenv("PELLIX_PACKET_BACKEND", transfer, 1);
        std::string what = std::string("relay ") + transfer;
        PrintLatency(what.c_str(), Latency(kRate, seconds, DriverRelay), expected);
        fflush(stdout);
    }
    for (const char* transfer : transfers) {
        if (pollUs == 0) break;
        setenv("PELLIX_PACKET_BACKEND", transfer, 1);
        gPollUs = pollUs;
        std::string what = std::string(transfer) + " poll " + std::to_string(pollUs);
        PrintLatency(what.c_str(), Latency(kRate, seconds, DriverRelay), expected);
        fflush(stdout);
        gPollUs = 0;
    }
    PrintLatency("kernel bridge", Latency(kRate, seconds, KernelBridge), expected);
    Destroy(gNs);
    return status;
}
