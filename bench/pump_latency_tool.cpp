// The adapter threads' latency and cost on real veth pairs, beside the kernel bridge:
//
//   ns L [paced sender] --veth-- ns B [px-a  EthernetBridge  px-b] --veth-- ns R [time stamps]
//
// 1. Added latency with no flow at a paced rate (default 10,000 frames/s, 64 bytes): each frame
//    carries the calendar time it was handed to L's socket; R's kernel receive stamp minus that
//    time is the frame's latency. Median, 99th and 99.9th percentiles, largest, frames over 1 ms;
//    the same run through the kernel bridge br0 on the same veth ends.
// 2. Cost at that rate: CPU time (from the scheduler's per-thread accounting) and context
//    switches of the four adapter threads, per second and per frame; and their CPU time over one
//    idle second.
// 3. 64-byte flood from one sending core: frames per second R received, server and kernel bridge.
//
// Needs root; builds and removes its own namespaces.
// Usage: pump_latency_tool [seconds per run, default 3] [frames per second, default 10000]
//                          [real-time priority of the adapter threads, default the server's; 0
//                          none] [straight sends: 0 (default, every frame through the sending
//                          side's queue and thread) or 1 (frames due at once sent by the
//                          receiving thread: may reorder on the wire)]
#include <dirent.h>
#include <sys/syscall.h>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/BenchBridge.h"
#include "bench/support/VethBench.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"

namespace {

using namespace pellix::bench;

const Namespaces gNs("pxl");

std::set<int> Tasks() {
    std::set<int> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (dirent* entry = readdir(dir)) {
        int tid = atoi(entry->d_name);
        if (tid > 0) tids.insert(tid);
    }
    closedir(dir);
    return tids;
}

// CPU nanoseconds and context switches of a set of threads.
using Cost = TaskUse;

Cost CostOf(const std::set<int>& tids) {
    Cost cost;
    for (int tid : tids) {
        TaskUse use;
        if (!ReadTaskUse(tid, &use)) continue;
        cost.cpuNs += use.cpuNs;
        cost.switches += use.switches;
    }
    return cost;
}

struct Server : BenchBridge {
    Server() : BenchBridge(gNs.B) {}
    std::set<int> threads;  // the adapter threads Start made
    void Start() {
        std::set<int> before = Tasks();
        BenchBridge::Start();
        threads.clear();
        for (int tid : Tasks())
            if (before.count(tid) == 0) threads.insert(tid);
    }
};

int64_t RealtimeNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

constexpr uint32_t kMagic = 0x50584C54;

// Sends `count` 64-byte frames from L at `rate` per second, each stamped with its send time.
void SendPaced(double rate, size_t count) {
    if (!Enter(gNs.L)) return;
    int fd = PacketSocket("px-left");
    uint8_t frame[64] = {};
    memcpy(frame, kHeader, sizeof kHeader);
    memcpy(frame + 14, &kMagic, 4);
    const int64_t period = int64_t(1e9 / rate);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t i = 0; i < count; ++i) {
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        int64_t now = RealtimeNs();
        memcpy(frame + 18, &now, sizeof now);
        send(fd, frame, sizeof frame, 0);
    }
    close(fd);
}

struct Latency {
    size_t received = 0;
    double median = 0, p99 = 0, p999 = 0, max = 0;
    size_t over1ms = 0;
};

Latency MeasureLatency(double rate, double seconds, Cost* cost, const std::set<int>& threads) {
    const size_t count = size_t(rate * seconds);
    std::vector<int64_t> values;
    values.reserve(count);
    std::atomic<bool> ready{false};
    std::thread receiver([&] {
        ReceiveStamped(gNs, &values, count, ready, [](const uint8_t* frame, ssize_t n) {
            std::optional<int64_t> sent;
            uint32_t magic = 0;
            if (n >= 26) memcpy(&magic, frame + 14, 4);
            if (magic == kMagic) {
                int64_t t;
                memcpy(&t, frame + 18, sizeof t);
                sent = t;
            }
            return sent;
        });
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Cost before = CostOf(threads);
    std::thread sender([&] { SendPaced(rate, count); });
    sender.join();
    Cost after = CostOf(threads);
    receiver.join();
    cost->cpuNs = after.cpuNs - before.cpuNs;
    cost->switches = after.switches - before.switches;
    Latency result;
    result.received = values.size();
    if (values.empty()) return result;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, size_t(q * values.size()))] / 1000.0;
    };
    result.median = at(0.5);
    result.p99 = at(0.99);
    result.p999 = at(0.999);
    result.max = values.back() / 1000.0;
    result.over1ms = size_t(values.end() - std::upper_bound(values.begin(), values.end(), 1000000));
    return result;
}

void PrintLatency(const char* who, const Latency& l, size_t sent) {
    printf("%-14s %7zu/%-7zu %8.1f %8.1f %8.1f %9.1f %6zu\n", who, l.received, sent, l.median,
           l.p99, l.p999, l.max, l.over1ms);
}

double Flood64(double seconds) {
    std::atomic<bool> stop{false};
    std::thread sender([&] { Flood(gNs, 64, stop); });
    double rate = SteadyRateAtR(gNs, seconds);
    stop = true;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rate;
}

double LoadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    double one = 0;
    loadavg >> one;
    return one;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    double rate = argc > 2 ? atof(argv[2]) : 10000.0;
    if (rate <= 0) rate = 10000.0;
    if (argc > 3) nAdapterThreadPriority.store(atoi(argv[3]));
    if (argc > 4) bSendDueFramesStraight.store(atoi(argv[4]) != 0);
    if (geteuid() != 0) {
        fprintf(stderr, "pump_latency_tool needs root (network namespaces)\n");
        return 2;
    }
    nTraceLevel.store(0);
    host::driver::Loopback::Uninstall();
    RemoveLeftovers(gNs);
    if (!Build(gNs)) {
        Destroy(gNs);
        return 1;
    }
    Server server;
    if (!server.Open()) {
        fprintf(stderr, "cannot open the bridge in %s\n", gNs.B.c_str());
        Destroy(gNs);
        return 1;
    }
    printf(
        "%u CPUs, load average %.2f, adapter threads' real-time priority %d, straight sends %d\n",
        std::thread::hardware_concurrency(), LoadAverage(), nAdapterThreadPriority.load(),
        bSendDueFramesStraight.load() ? 1 : 0);
    const size_t sent = size_t(rate * seconds);

    server.Start();
    Cost idle0 = CostOf(server.threads);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Cost idle1 = CostOf(server.threads);
    Cost cost;
    Latency serverLatency = MeasureLatency(rate, seconds, &cost, server.threads);
    server.Stop();
    AddKernelBridge(gNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Cost none;
    Latency kernelLatency = MeasureLatency(rate, seconds, &none, {});
    RemoveKernelBridge(gNs);

    printf("\n== added latency, %.0f frames/s of 64 bytes, no flow (us)\n", rate);
    printf("%-14s %15s %8s %8s %8s %9s %6s\n", "", "received/sent", "median", "p99", "p99.9", "max",
           ">1ms");
    PrintLatency("server", serverLatency, sent);
    PrintLatency("kernel bridge", kernelLatency, sent);
    printf("\n== adapter threads' cost\n");
    printf("at %.0f frames/s: %.3f core, %.0f context switches/s, %.2f per frame\n", rate,
           cost.cpuNs / 1e9 / seconds, cost.switches / seconds,
           double(cost.switches) / double(sent));
    printf("idle: %.4f core over 1 s, %llu context switches\n", (idle1.cpuNs - idle0.cpuNs) / 1e9,
           static_cast<unsigned long long>(idle1.switches - idle0.switches));

    server.Start();
    double serverFlood = Flood64(seconds);
    server.Stop();
    AddKernelBridge(gNs);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double kernelFlood = Flood64(seconds);
    RemoveKernelBridge(gNs);
    printf("\n== 64-byte flood from one sending core (frames/s received at R)\n");
    printf("server %.0f, kernel bridge %.0f, ratio %.2f\n", serverFlood, kernelFlood,
           kernelFlood > 0 ? serverFlood / kernelFlood : 0.0);
    printf("load average at the end %.2f\n", LoadAverage());
    server.Close();
    Destroy(gNs);
    return 0;
}
