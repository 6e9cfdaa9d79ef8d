// Relay throughput of the packet back-end against the kernel bridge, on the same veth pairs.
//
//   ns L [flood sender] --veth-- ns B [px-a  relay  px-b] --veth-- ns R [count]
//
// For 64-byte and 1514-byte frames: a sender pinned to one core floods frames from L for a few
// seconds; in B either one relay thread pinned to another core reads px-a through CNdisApi and
// sends every batch out of px-b (as the adapter threads do, with the frame event), or the kernel
// bridge br0 joins px-a and px-b. The rate is the frames R received per second in the steady
// part of the run. Needs root; builds and removes its own namespaces.
//
// Usage: driver_relay_tool [seconds per run, default 3]
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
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
        while (api.ReadFrameBatch(read)) {
            send->PacketCount = read->PacketsDone;
            api.SendFrameBatch(send);
        }
    }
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

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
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
    printf("frame  driver (frames/s)  kernel bridge (frames/s)  ratio\n");
    int status = 0;
    for (size_t length : {size_t{64}, size_t{1514}}) {
        double driverRate = Measure(length, seconds, [](std::atomic<bool>& stop) {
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
        });
        double bridgeRate = Measure(length, seconds, [](std::atomic<bool>& stop) {
            AddKernelBridge(gNs);
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            RemoveKernelBridge(gNs);
        });
        double ratio = bridgeRate > 0 ? driverRate / bridgeRate : 0;
        printf("%5zu  %17.0f  %24.0f  %5.2f\n", length, driverRate, bridgeRate, ratio);
        if (ratio < 0.5) status = 3;
    }
    Destroy(gNs);
    return status;
}
