// TCP between the two ends of the veth topology (VethBench.h): L's px-left and R's px-right get
// addresses, and one or more TCP connections send from L to R for a given time. The endpoints keep
// the offloads Linux gives a veth (checksumming, TSO, GRO), so the sender's TCP hands frames of up
// to 64 KB to its veth.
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
#include <mutex>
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

// `connections` TCP connections (1 to 16) from L to `far` (an IPv4 or IPv6 address of R) on
// `port`, each sending from a thread of its own for `seconds`; R reads each on a thread of its
// own. The figures are the connections' sum, the rates from R's first read on any of them to its
// last. The tail is the part of the transfer that starts `tailFrom` (0..1) of `seconds` after R's
// first read. Every zero when no connection could be made.
inline TcpTransfer TcpSend(const Namespaces& ns, const std::string& far, uint16_t port,
                           double seconds, double tailFrom = 0.5, int connections = 1) {
    TcpTransfer result;
    connections = connections < 1 ? 1 : connections > 16 ? 16 : connections;
    const bool six = far.find(':') != std::string::npos;
    const int family = six ? AF_INET6 : AF_INET;
    int listener = -1;
    std::vector<int> senders(size_t(connections), -1);
    RunIn(ns.R, [&] { listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    RunIn(ns.L, [&] {
        for (int& fd : senders) fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    });
    auto closeAll = [&] {
        if (listener >= 0) close(listener);
        for (int fd : senders)
            if (fd >= 0) close(fd);
    };
    for (int fd : senders) {
        if (fd < 0 || listener < 0) {
            closeAll();
            return result;
        }
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    timeval timeout{10, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (int fd : senders) {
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
        listen(listener, connections) == 0) {
        using Clock = std::chrono::steady_clock;
        // R's reads, every connection's: bytes and the times of the first and last read, and
        // the bytes read before the tail's start.
        std::mutex mutex;
        uint64_t bytes = 0, tailBytes = 0;
        Clock::time_point first, last, tailStart;
        bool tail = false;
        const auto tailAfter = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(seconds * tailFrom));
        auto read = [&](int fd) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::vector<char> buffer(1 << 20);
            ssize_t n;
            while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                const Clock::time_point now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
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
        };
        std::thread acceptor([&] {
            std::vector<std::thread> readers;
            for (int i = 0; i < connections; ++i) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) break;
                readers.emplace_back(read, fd);
            }
            for (auto& reader : readers) reader.join();
        });
        std::vector<std::thread> writers;
        std::atomic<int> connected{0};
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (int fd : senders) {
            writers.emplace_back([&, fd] {
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) return;
                connected.fetch_add(1);
                std::vector<char> chunk(1 << 16, 'x');
                while (Clock::now() < end)
                    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
                shutdown(fd, SHUT_WR);
            });
        }
        for (auto& writer : writers) writer.join();
        // Connections that failed are never accepted: the acceptor's wait ends here.
        if (connected.load() < connections) shutdown(listener, SHUT_RDWR);
        acceptor.join();
        for (int fd : senders) {
            tcp_info info{};
            socklen_t infoLength = sizeof info;
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0)
                result.retransmits += info.tcpi_total_retrans;
        }
        result.bytes = bytes;
        const double elapsed = std::chrono::duration<double>(last - first).count();
        if (elapsed > 0) result.gbps = double(bytes) * 8 / elapsed / 1e9;
        const double tailElapsed = std::chrono::duration<double>(last - tailStart).count();
        if (tail && tailElapsed > 0)
            result.tailGbps = double(bytes - tailBytes) * 8 / tailElapsed / 1e9;
    }
    closeAll();
    return result;
}

}  // namespace pellix::bench
