// The veth topology of the real-traffic measuring tools, and the pieces they measure with:
//
//   ns L [px-left] --veth-- [px-a]  ns B  [px-b] --veth-- [px-right] ns R
//
// L is the traffic source, B holds the two interfaces under test (the server's bridge, the
// packet back-end or the kernel bridge br0), R is the sink. IPv6 is off in all three namespaces so
// that the links stay quiet. Namespace names carry the tool's tag and its pid ("pxr-<pid>-L"...),
// so that leftovers of a run that did not end can be told apart and removed.
//
// Header-only: bench/CMakeLists.txt builds every tool from its one .cpp. Everything here needs
// root. Code runs inside a namespace on a thread of its own that setns() into it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pellix::bench {

// Ethernet header of the test frames: locally administered addresses and the IEEE local
// experimental ethertype, which no host stack answers.
inline constexpr uint8_t kHeader[14] = {0x02, 0x77, 0, 0, 0,    0x99, 0x02,
                                        0x77, 0,    0, 0, 0x01, 0x88, 0xB5};

// Runs a shell command with its output discarded; true when it exited with 0.
inline bool Run(const std::string& command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into the named namespace. False when it cannot.
inline bool Enter(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Pins the calling thread to one core (taken modulo the number of cores).
inline void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Runs fn on a new thread inside the namespace and waits for it; fn does not run when the
// thread cannot enter it.
template <typename F>
void RunIn(const std::string& ns, F fn) {
    std::thread thread([&] {
        if (Enter(ns)) fn();
    });
    thread.join();
}

// The three namespaces of one run, named after the tool's tag and this process.
struct Namespaces {
    explicit Namespaces(const std::string& name)
        : tag(name), L(Prefix(name) + "L"), B(Prefix(name) + "B"), R(Prefix(name) + "R") {}
    static std::string Prefix(const std::string& name) {
        return name + "-" + std::to_string(getpid()) + "-";
    }
    std::string tag, L, B, R;
};

// Removes the namespaces with this tag left by runs whose process is gone.
inline void RemoveLeftovers(const Namespaces& ns) {
    FILE* list = popen("ip netns list 2>/dev/null", "r");
    if (list == nullptr) return;
    const std::string head = ns.tag + "-";
    char line[512];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, list) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find_first_of(" \n"));
        if (name.rfind(head, 0) != 0) continue;
        int pid = atoi(name.c_str() + head.size());
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    pclose(list);
    for (const auto& name : stale) Run("ip netns del " + name);
}

// The engine keeps its records of the host (NICoffload, NICbinding of the two bridged interfaces
// in ns B; the endpoints' offloads are never touched and stay as Linux sets them) in its settings
// file: unless PELLIX_SETTINGS names one, a tool keeps its settings and run folder in a folder of
// its own, made by Build and removed by Destroy, never the machine's /etc/pellix or /run/pellix.
inline std::string OwnSettingsFolder(const Namespaces& ns) {
    return "/tmp/" + Namespaces::Prefix(ns.tag) + "settings";
}

// Builds the namespaces and links, all up. False (with the failed step on stderr) when a step
// fails; the caller then calls Destroy.
inline bool Build(const Namespaces& ns) {
    if (std::getenv("PELLIX_SETTINGS") == nullptr) {
        const std::string folder = OwnSettingsFolder(ns);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            fprintf(stderr, "failed: mkdir %s: %s\n", folder.c_str(), strerror(errno));
            return false;
        }
        setenv("PELLIX_SETTINGS", (folder + "/PellixServer.ini").c_str(), 1);
        setenv("PELLIX_RUN_DIR", (folder + "/run").c_str(), 1);
    }
    for (const auto& name : {ns.L, ns.B, ns.R})
        if (!Run("ip netns add " + name)) return false;
    const std::vector<std::string> steps = {
        "ip -n " + ns.L + " link add px-left type veth peer name px-a netns " + ns.B,
        "ip -n " + ns.R + " link add px-right type veth peer name px-b netns " + ns.B,
        "ip netns exec " + ns.L + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + ns.B + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + ns.R + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + ns.B + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip -n " + ns.L + " link set px-left up",
        "ip -n " + ns.B + " link set px-a up",
        "ip -n " + ns.B + " link set px-b up",
        "ip -n " + ns.R + " link set px-right up",
    };
    for (const auto& step : steps) {
        if (!Run(step)) {
            fprintf(stderr, "failed: %s\n", step.c_str());
            return false;
        }
    }
    return true;
}

// Removes the namespaces, and with them their links, and the settings folder Build made.
inline void Destroy(const Namespaces& ns) {
    for (const auto& name : {ns.L, ns.B, ns.R}) Run("ip netns del " + name);
    Run("rm -rf " + OwnSettingsFolder(ns));
}

// Joins px-a and px-b in the kernel bridge br0 in B (the reference the tools compare with).
inline void AddKernelBridge(const Namespaces& ns) {
    Run("ip -n " + ns.B + " link add br0 type bridge");
    Run("ip -n " + ns.B + " link set px-a master br0");
    Run("ip -n " + ns.B + " link set px-b master br0");
    Run("ip -n " + ns.B + " link set br0 up");
}

inline void RemoveKernelBridge(const Namespaces& ns) {
    Run("ip -n " + ns.B + " link del br0");
}

// rx_packets of an interface, read inside its namespace.
inline uint64_t RxPackets(const std::string& ns, const char* ifname) {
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

// A packet socket bound to an interface of the calling thread's namespace, sending past the
// qdisc, with a large receive buffer.
inline int PacketSocket(const char* ifname) {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    int size = 32 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// Floods frames of `length` bytes out of px-left from a thread pinned to core `cpu` until stop,
// with `ethertype` in place of the test ethertype when it is not 0; *sent (when not null) adds
// the frames the kernel took. With a `udpPort` (not 0) each frame is an IPv4/UDP datagram from
// 10.77.9.1 port udpPort to 10.77.9.2 port 9 instead (one connection per port: a sender on
// several CPUs is several connections). Call on a thread of its own: it enters L.
inline void FloodFrom(const Namespaces& ns, size_t length, std::atomic<bool>& stop, int cpu,
                      std::atomic<uint64_t>* sent = nullptr, uint16_t ethertype = 0,
                      uint16_t udpPort = 0) {
    if (!Enter(ns.L)) return;
    Pin(cpu);
    int fd = PacketSocket("px-left");
    std::vector<uint8_t> frame(length, 0x5A);
    memcpy(frame.data(), kHeader, sizeof kHeader);
    if (ethertype != 0) {
        frame[12] = uint8_t(ethertype >> 8);
        frame[13] = uint8_t(ethertype);
    }
    if (udpPort != 0 && length >= 42) {
        frame[12] = 0x08;
        frame[13] = 0x00;
        uint8_t* ip = frame.data() + 14;
        const size_t ipLength = length - 14;
        const uint8_t header[20] = {0x45,
                                    0,
                                    uint8_t(ipLength >> 8),
                                    uint8_t(ipLength),
                                    0,
                                    0,
                                    0x40,
                                    0,
                                    64,
                                    17,
                                    0,
                                    0,
                                    10,
                                    77,
                                    9,
                                    1,
                                    10,
                                    77,
                                    9,
                                    2};
        memcpy(ip, header, sizeof header);
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        uint8_t* udp = ip + 20;
        const size_t udpLength = ipLength - 20;
        const uint8_t ports[8] = {uint8_t(udpPort >> 8),   uint8_t(udpPort),   0, 9,
                                  uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
        memcpy(udp, ports, sizeof ports);
    }
    constexpr int kBurst = 256;
    std::vector<mmsghdr> messages(kBurst);
    iovec vector{frame.data(), frame.size()};
    for (auto& message : messages) {
        message = {};
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    uint64_t taken = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        int n = sendmmsg(fd, messages.data(), kBurst, 0);
        if (n > 0) taken += uint64_t(n);
    }
    if (sent != nullptr) sent->fetch_add(taken);
    close(fd);
}

// Floods frames of `length` bytes out of px-left from a thread pinned to core 1 until stop.
// Call on a thread of its own: it enters L.
inline void Flood(const Namespaces& ns, size_t length, std::atomic<bool>& stop) {
    FloodFrom(ns, length, stop, 1);
}

// What a thread of this process has used of the machine so far.
struct TaskUse {
    uint64_t cpuNs = 0;     // time on a CPU
    uint64_t switches = 0;  // context switches, voluntary or not
};

// Reads thread tid's use from /proc/self/task (from /proc/PROCESS/task when `process` is not 0):
// the CPU time from schedstat, or from stat's ticks where the kernel keeps no schedstat. False
// when the thread is gone.
inline bool ReadTaskUse(pid_t tid, TaskUse* use, pid_t process = 0) {
    const std::string base =
        (process == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(process)) + "/task/" +
        std::to_string(tid);
    *use = {};
    std::ifstream schedstat(base + "/schedstat");
    if (!(schedstat >> use->cpuNs)) {
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t paren = text.rfind(')');
        if (paren == std::string::npos) return false;
        std::istringstream fields(text.substr(paren + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        uint64_t utime = 0, stime = 0;
        fields >> utime >> stime;
        static const long ticks = sysconf(_SC_CLK_TCK);
        use->cpuNs = (utime + stime) * 1000000000ULL / uint64_t(ticks);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            use->switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return true;
}

// The calendar clock in nanoseconds: what the kernel's SO_TIMESTAMPNS receive stamps use.
inline int64_t CalendarNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A paced stream of test frames: `batch` frames are released together every batch / rate
// seconds on the monotonic clock. Every frame carries the stream's ethertype, its sequence
// number (4 bytes at offset 14) and, when `stamped`, its calendar send time (8 bytes at 18, taken
// just before the frame's own send call) followed by kPacedMagic at 26.
struct PacedStream {
    uint16_t ethertype = 0x88B6;
    size_t length = 64;
    double rate = 100000;
    int batch = 16;
    int cpu = 2;
    bool stamped = false;
    // SCHED_FIFO priority of the sending thread, so that other work on the machine does not
    // break the pace; 0 (or a process that may not use it) keeps the ordinary policy.
    int fifoPriority = 0;
};
inline constexpr uint8_t kPacedMagic[4] = {'S', 'T', 'M', 'P'};

// The calendar send time a time-stamped frame of that layout carries; nothing when the frame is
// not of `ethertype`, lacks the 4-byte `magic` at 26, or its sequence number is below `skip`.
inline std::optional<int64_t> StampedSendTime(const uint8_t* frame, ssize_t n, uint16_t ethertype,
                                              const uint8_t* magic, uint32_t skip) {
    if (n < 30 || frame[12] != uint8_t(ethertype >> 8) || frame[13] != uint8_t(ethertype) ||
        memcmp(frame + 26, magic, 4) != 0) {
        return std::nullopt;
    }
    uint32_t sequence = 0;
    memcpy(&sequence, frame + 14, sizeof sequence);
    if (sequence < skip) return std::nullopt;
    int64_t sent = 0;
    memcpy(&sent, frame + 18, sizeof sent);
    return sent;
}

// Sends `frames` frames of the stream out of `ifname` in namespace `ns` (or fewer when stop is
// set) and returns how many the kernel took. A sender more than 10 batches late starts its clock
// again rather than bursting to catch up. Call on a thread of its own: it enters ns.
inline uint64_t SendPaced(const std::string& ns, const char* ifname, const PacedStream& stream,
                          uint64_t frames, const std::atomic<bool>& stop) {
    if (!Enter(ns)) return 0;
    Pin(stream.cpu);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (stream.fifoPriority > 0) {
        sched_param param{};
        param.sched_priority = stream.fifoPriority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    int fd = PacketSocket(ifname);
    const int batch = std::max(1, stream.batch);
    const size_t length = std::max<size_t>(stream.length, 30);
    std::vector<std::vector<uint8_t>> buffers(batch, std::vector<uint8_t>(length, 0x5A));
    std::vector<iovec> vectors(batch);
    std::vector<mmsghdr> messages(batch);
    for (int i = 0; i < batch; ++i) {
        memcpy(buffers[i].data(), kHeader, sizeof kHeader);
        buffers[i][12] = uint8_t(stream.ethertype >> 8);
        buffers[i][13] = uint8_t(stream.ethertype);
        if (stream.stamped) memcpy(buffers[i].data() + 26, kPacedMagic, sizeof kPacedMagic);
        vectors[i] = {buffers[i].data(), length};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int64_t period = int64_t(1e9 * batch / stream.rate);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    auto nanoseconds = [](const timespec& t) {
        return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    uint64_t sequence = 0, taken = 0;
    while (sequence < frames && !stop.load(std::memory_order_relaxed)) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const int count = int(std::min<uint64_t>(uint64_t(batch), frames - sequence));
        for (int i = 0; i < count; ++i) {
            uint32_t number = uint32_t(sequence + uint64_t(i));
            memcpy(buffers[i].data() + 14, &number, sizeof number);
        }
        if (stream.stamped) {
            for (int i = 0; i < count; ++i) {
                int64_t now = CalendarNs();
                memcpy(buffers[i].data() + 18, &now, sizeof now);
                if (send(fd, buffers[i].data(), length, 0) > 0) ++taken;
            }
        } else {
            int n = sendmmsg(fd, messages.data(), unsigned(count), 0);
            if (n > 0) taken += uint64_t(n);
        }
        sequence += uint64_t(count);
        int64_t due = nanoseconds(next) + period;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (nanoseconds(now) - due > 10 * period) due = nanoseconds(now);
        next.tv_sec = time_t(due / 1000000000LL);
        next.tv_nsec = long(due % 1000000000LL);
    }
    close(fd);
    return taken;
}

// The steady part of a run while traffic flows L to R: waits 20 % of `seconds` for the path to
// settle, then counts what R's px-right receives during the next 70 %. atStart runs just before
// the first count, atEnd just after the last (to read the server's counters over the same window).
// Returns frames per second; *elapsed receives the window's length in seconds.
template <typename AtStart, typename AtEnd>
double SteadyRateAtR(const Namespaces& ns, double seconds, AtStart atStart, AtEnd atEnd,
                     double* elapsed) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.2));
    atStart();
    uint64_t start = RxPackets(ns.R, "px-right");
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.7));
    uint64_t end = RxPackets(ns.R, "px-right");
    *elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    atEnd();
    return double(end - start) / *elapsed;
}

inline double SteadyRateAtR(const Namespaces& ns, double seconds) {
    double elapsed = 0;
    return SteadyRateAtR(
        ns, seconds, [] {}, [] {}, &elapsed);
}

// Median, 99th percentile, largest and smallest of a run's values, in microseconds, and the
// 99.9th percentile.
struct Percentiles {
    double median, p99, max, min, p999;
};

// REQUIRES: values not empty (nanoseconds).
inline Percentiles Summarise(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, size_t(q * values.size()))];
    };
    return {at(0.5) / 1000.0, at(0.99) / 1000.0, values.back() / 1000.0, values.front() / 1000.0,
            at(0.999) / 1000.0};
}

// Receives test frames at R's px-right with their kernel receive time stamps, until `expected`
// values are in *values or no frame came for 3 s. reference(frame, length) gives the time (ns,
// calendar clock) a frame is measured against, or nothing to pass it over; each value is
// receive time minus reference. `ready` is set once the socket listens. Call on a thread of its
// own: it enters R.
template <typename Reference>
void ReceiveStamped(const Namespaces& ns, std::vector<int64_t>* values, size_t expected,
                    std::atomic<bool>& ready, Reference reference) {
    if (!Enter(ns.R)) return;
    int fd = PacketSocket("px-right");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    timeval timeout{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ready = true;
    uint8_t frame[2048];
    char control[256];
    int idle = 0;
    while (values->size() < expected && idle < 10) {
        iovec vector{frame, sizeof frame};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &message, 0);
        if (n < 0) {
            ++idle;
            continue;
        }
        idle = 0;
        std::optional<int64_t> against = reference(frame, n);
        if (!against) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec stamp;
                memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                values->push_back(int64_t(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec - *against);
            }
        }
    }
    close(fd);
}

}  // namespace pellix::bench
