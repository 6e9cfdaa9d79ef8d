// TCP throughput through the server and through the kernel bridge, plain and inside VXLAN:
//
//   ns L [px-left 10.77.0.1, VXLAN] --veth-- ns B [px-a  server or br0  px-b]
//        --veth-- ns R [px-right 10.77.0.2, VXLAN]
//
// The endpoints keep the offloads Linux gives a veth and a VXLAN device (tx checksumming, TSO,
// tunnel segmentation), so the sender's TCP hands over frames of up to 64 KB: plain ones reach
// B as TCP GSO frames, tunnelled ones as GSO frames of the tunnel. Two tunnels: one with the
// outer UDP checksum (udpcsum), one without. Each round measures, for each path, one TCP
// connection sending for the given time through the server's bridge, then through br0 on the
// same veth ends; the figure is the bytes R read per second. The ratio server / kernel bridge of
// the tunnelled paths is to be compared with the plain path's. The load average is printed with
// every round: the machine may be shared.
// Needs root; builds and removes its own namespaces.
//
// Usage: tunnel_tcp_tool [seconds per transfer, default 3] [rounds, default 2]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/BenchBridge.h"
#include "bench/support/TcpBench.h"
#include "bench/support/VethBench.h"
#include "host/driver/Loopback.h"
#include "platform/Trace.h"

using namespace pellix::bench;

namespace {

const Namespaces gNs("pxv");
constexpr uint16_t kPort = 5201;

struct Path {
    const char* name;
    const char* far;  // R's address on this path
};
const Path kPaths[] = {
    {"plain TCP", "10.77.0.2"},
    {"TCP in VXLAN, udpcsum", "10.78.0.2"},
    {"TCP in VXLAN, no checksum", "10.79.0.2"},
};

bool AddAddressesAndTunnels() {
    std::vector<std::string> steps = Ipv4AddressSteps(gNs);
    const char* checksums[] = {"udpcsum", "noudpcsum"};
    for (int t = 0; t < 2; ++t) {
        for (int end = 0; end < 2; ++end) {
            const std::string& ns = end == 0 ? gNs.L : gNs.R;
            std::string name = "px-vx" + std::to_string(t);
            std::string inner = "10." + std::to_string(78 + t) + ".0." + std::to_string(end + 1);
            steps.push_back("ip -n " + ns + " link add " + name + " type vxlan id " +
                            std::to_string(42 + t) + " local 10.77.0." + std::to_string(end + 1) +
                            " remote 10.77.0." + std::to_string(2 - end) + " dstport 4789 " +
                            checksums[t]);
            steps.push_back("ip -n " + ns + " link set " + name + " mtu 1450 up");
            steps.push_back("ip -n " + ns + " addr add " + inner + "/24 dev " + name);
        }
    }
    return RunSteps(steps);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;
    int rounds = argc > 2 ? std::clamp(atoi(argv[2]), 1, 100) : 2;
    if (geteuid() != 0) {
        fprintf(stderr, "tunnel_tcp_tool needs root (network namespaces)\n");
        return 2;
    }
    nTraceLevel.store(0);
    host::driver::Loopback::Uninstall();
    RemoveLeftovers(gNs);
    if (!Build(gNs) || !AddAddressesAndTunnels()) {
        Destroy(gNs);
        return 1;
    }
    BenchBridge server(gNs.B);
    if (!server.Open()) {
        fprintf(stderr, "cannot open the bridge in %s\n", gNs.B.c_str());
        Destroy(gNs);
        return 1;
    }
    printf(
        "round  path                         server Gbit/s  kernel bridge Gbit/s  ratio  load\n");
    int status = 0;
    for (int round = 1; round <= rounds; ++round) {
        double through[2][std::size(kPaths)] = {};
        for (int bridge = 0; bridge < 2; ++bridge) {
            if (bridge == 0)
                server.Start();
            else
                AddKernelBridge(gNs);
            for (size_t p = 0; p < std::size(kPaths); ++p) {
                if (!PathUp(gNs, kPaths[p].far)) {
                    fprintf(stderr, "no path to %s\n", kPaths[p].far);
                    status = 1;
                    continue;
                }
                through[bridge][p] = TcpSend(gNs, kPaths[p].far, kPort, seconds).gbps;
            }
            if (bridge == 0)
                server.Stop();
            else
                RemoveKernelBridge(gNs);
        }
        for (size_t p = 0; p < std::size(kPaths); ++p) {
            double ratio = through[1][p] > 0 ? through[0][p] / through[1][p] : 0;
            printf("%5d  %-27s  %13.3f  %20.3f  %5.2f  %s\n", round, kPaths[p].name, through[0][p],
                   through[1][p], ratio, LoadAverage1().c_str());
        }
        fflush(stdout);
    }
    server.Close();
    Destroy(gNs);
    return status;
}
