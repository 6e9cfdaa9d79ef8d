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
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/Event.h"
#include "host/driver/Loopback.h"
#include "platform/NdisApi.h"

namespace {

const std::string kPrefix = "pxb-" + std::to_string(getpid()) + "-";
const std::string L = kPrefix + "L", B = kPrefix + "B", R = kPrefix + "R";

bool Run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool Enter(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

template <typename F>
void RunIn(const std::string& ns, F fn) {
    std::thread thread([&] {
        if (Enter(ns)) fn();
    });
    thread.join();
}

// Namespaces of earlier runs that did not end normally.
void RemoveLeftovers() {
    FILE* list = popen("ip netns list 2>/dev/null", "r");
    if (list == nullptr) return;
    char line[512];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, list) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find_first_of(" \n"));
        if (name.rfind("pxb-", 0) != 0) continue;
        int pid = atoi(name.c_str() + 4);
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    pclose(list);
    for (const auto& name : stale) Run("ip netns del " + name);
}

bool Build() {
    RemoveLeftovers();
    for (const auto& ns : {L, B, R})
        if (!Run("ip netns add " + ns)) return false;
    const std::vector<std::string> steps = {
        "ip -n " + L + " link add px-left type veth peer name px-a netns " + B,
        "ip -n " + R + " link add px-right type veth peer name px-b netns " + B,
        "ip netns exec " + L + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + B + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + R + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + B + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip -n " + L + " link set px-left up",
        "ip -n " + B + " link set px-a up",
        "ip -n " + B + " link set px-b up",
        "ip -n " + R + " link set px-right up",
    };
    for (const auto& step : steps)
        if (!Run(step)) {
            fprintf(stderr, "failed: %s\n", step.c_str());
            return false;
        }
    return true;
}

void Destroy() {
    for (const auto& ns : {L, B, R}) Run("ip netns del " + ns);
}

// rx_packets of an interface, read inside its namespace.
uint64_t RxPackets(const std::string& ns, const char* ifname) {
    uint64_t packets = 0;
    RunIn(ns, [&] {
        std::ifstream dev("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(dev, line)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            name.erase(0, name.find_first_not_of(' '));
            if (name != ifname) continue;
            std::istringstream fields(line.substr(colon + 1));
            uint64_t bytes;
            fields >> bytes >> packets;
        }
    });
    return packets;
}

// Floods frames of `length` bytes out of px-left until stop.
void Flood(size_t length, std::atomic<bool>& stop) {
    if (!Enter(L)) return;
    Pin(1);
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex("px-left"));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<uint8_t> frame(length, 0x5A);
    const uint8_t header[14] = {0x02, 0x77, 0, 0, 0, 0x99, 0x02, 0x77, 0, 0, 0, 0x01, 0x88, 0xB5};
    memcpy(frame.data(), header, sizeof header);
    constexpr int kBurst = 256;
    std::vector<mmsghdr> messages(kBurst);
    iovec vector{frame.data(), frame.size()};
    for (auto& message : messages) {
        message = {};
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) sendmmsg(fd, messages.data(), kBurst, 0);
    close(fd);
}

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
    std::thread sender([&] { Flood(length, stop); });
    auto warm = std::chrono::duration<double>(seconds * 0.2);
    std::this_thread::sleep_for(warm);
    uint64_t start = RxPackets(R, "px-right");
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.7));
    uint64_t end = RxPackets(R, "px-right");
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopBridge = true;
    bridging.join();
    return double(end - start) / elapsed;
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
    if (!Build()) {
        Destroy();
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
            Run("ip -n " + B + " link add br0 type bridge");
            Run("ip -n " + B + " link set px-a master br0");
            Run("ip -n " + B + " link set px-b master br0");
            Run("ip -n " + B + " link set br0 up");
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Run("ip -n " + B + " link del br0");
        });
        double ratio = bridgeRate > 0 ? driverRate / bridgeRate : 0;
        printf("%5zu  %17.0f  %24.0f  %5.2f\n", length, driverRate, bridgeRate, ratio);
        if (ratio < 0.5) status = 3;
    }
    Destroy();
    return status;
}
