// TCP between the two ends of the veth topology (VethBench.h): L's px-left and R's px-right get
// addresses, and one TCP connection sends from L to R for a given time. The endpoints keep the
// offloads Linux gives a veth (checksumming, TSO, GRO), so the sender's TCP hands frames of up to
// 64 KB to its veth.
//
// Header-only, as VethBench.h. Needs root.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/VethBench.h"

namespace pellix::bench {

// The load average over the last minute, as /proc/loadavg gives it.
inline std::string LoadAverage1() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
}

// Runs every step; false (with the failed step on stderr) at the first that fails.
inline bool RunSteps(const std::vector<std::string>& steps) {
    for (const auto& step : steps) {
        if (!Run(step)) {
            fprintf(stderr, "failed: %s\n", step.c_str());
            return false;
        }
    }
    return true;
}

// 10.77.0.1/24 on px-left, 10.77.0.2/24 on px-right.
inline std::vector<std::string> Ipv4AddressSteps(const Namespaces& ns) {
    return {
        "ip -n " + ns.L + " addr add 10.77.0.1/24 dev px-left",
        "ip -n " + ns.R + " addr add 10.77.0.2/24 dev px-right",
    };
}

// IPv6 on px-left (fd77::1/64) and px-right (fd77::2/64) only: no link-local address, no
// duplicate address detection, no router solicitation, so that the links stay as quiet as they
// can with neighbour discovery.
inline std::vector<std::string> Ipv6AddressSteps(const Namespaces& ns) {
    std::vector<std::string> steps;
    const std::pair<const std::string*, const char*> ends[] = {{&ns.L, "px-left"},
                                                               {&ns.R, "px-right"}};
    int host = 1;
    for (const auto& [name, ifname] : ends) {
        const std::string sysctl =
            "ip netns exec " + *name + " sysctl -qw net.ipv6.conf." + ifname + ".";
        steps.push_back(sysctl + "addr_gen_mode=1");
        steps.push_back(sysctl + "accept_dad=0");
        steps.push_back(sysctl + "router_solicitations=0");
        steps.push_back(sysctl + "disable_ipv6=0");
        steps.push_back("ip -n " + *name + " addr add fd77::" + std::to_string(host++) +
                        "/64 dev " + ifname + " nodad");
    }
    return steps;
}

// Waits until a ping from L reaches `far` (the path is up, neighbours resolved).
inline bool PathUp(const Namespaces& ns, const std::string& far) {
    const std::string ping = far.find(':') != std::string::npos ? "ping -6" : "ping";
    for (int attempt = 0; attempt < 20; ++attempt)
        if (Run("ip netns exec " + ns.L + " " + ping + " -c 1 -W 1 " + far)) return true;
    return false;
}

// What one TCP transfer gave. Rates are what R read per second.
struct TcpTransfer {
    double gbps = 0;           // from R's first read to its last
    double tailGbps = 0;       // from the tail's start (see TcpSend) to R's last read
    uint64_t bytes = 0;        // what R read
    uint32_t retransmits = 0;  // segments L's TCP sent again (tcpi_total_retrans)
};

// One TCP connection from L to `far` (an IPv4 or IPv6 address of R) on `port`, sending for
// `seconds`. The tail is the part of the transfer that starts `tailFrom` (0..1) of `seconds`
// after R's first read. Every zero when the connection could not be made.
inline TcpTransfer TcpSend(const Namespaces& ns, const std::string& far, uint16_t port,
                           double seconds, double tailFrom = 0.5) {
    TcpTransfer result;
    const bool six = far.find(':') != std::string::npos;
    const int family = six ? AF_INET6 : AF_INET;
    int listener = -1, sender = -1;
    RunIn(ns.R, [&] { listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    RunIn(ns.L, [&] { sender = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (listener < 0 || sender < 0) {
        if (listener >= 0) close(listener);
        if (sender >= 0) close(sender);
        return result;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval timeout{10, 0};
    for (int fd : {listener, sender}) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, far.c_str(), &a->sin6_addr);
        addressLength = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, far.c_str(), &a->sin_addr);
        addressLength = sizeof *a;
    }
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), addressLength) == 0 &&
        listen(listener, 1) == 0) {
        using Clock = std::chrono::steady_clock;
        uint64_t bytes = 0, tailBytes = 0;
        Clock::time_point first, last, tailStart;
        bool tail = false;
        const auto tailAfter = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(seconds * tailFrom));
        std::thread reader([&] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::vector<char> buffer(1 << 20);
            ssize_t n;
            while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                const Clock::time_point now = Clock::now();
                if (bytes == 0) first = now;
                if (!tail && now - first >= tailAfter) {
                    tail = true;
                    tailStart = now;
                    tailBytes = bytes;
                }
                bytes += uint64_t(n);
                last = now;
            }
            close(fd);
        });
        if (connect(sender, reinterpret_cast<sockaddr*>(&address), addressLength) == 0) {
            std::vector<char> chunk(1 << 16, 'x');
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < end)
                if (send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
            shutdown(sender, SHUT_WR);
        } else {
            shutdown(listener, SHUT_RDWR);
        }
        reader.join();
        tcp_info info{};
        socklen_t infoLength = sizeof info;
        if (getsockopt(sender, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0)
            result.retransmits = info.tcpi_total_retrans;
        result.bytes = bytes;
        const double elapsed = std::chrono::duration<double>(last - first).count();
        if (elapsed > 0) result.gbps = double(bytes) * 8 / elapsed / 1e9;
        const double tailElapsed = std::chrono::duration<double>(last - tailStart).count();
        if (tail && tailElapsed > 0)
            result.tailGbps = double(bytes - tailBytes) * 8 / tailElapsed / 1e9;
    }
    close(sender);
    close(listener);
    return result;
}

}  // namespace pellix::bench
