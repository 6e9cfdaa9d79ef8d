#include "netns/support/Topology.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
//
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pellix::netns {

namespace {

constexpr char kPrefix[] = "pxt-";
std::atomic<int> topologyCounter{0};

std::string Quiet(const std::string& command) {
    return command + " >/dev/null 2>&1";
}

// Removes the namespaces of test processes that are gone.
void RemoveLeftovers() {
    FILE* list = popen("ip netns list 2>/dev/null", "r");
    if (list == nullptr) return;
    char line[512];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, list) != nullptr) {
        std::string name(line);
        name = name.substr(0, name.find_first_of(" \n"));
        if (name.rfind(kPrefix, 0) != 0) continue;
        int pid = atoi(name.c_str() + strlen(kPrefix));
        if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) stale.push_back(name);
    }
    pclose(list);
    for (const auto& name : stale) RunCommand(Quiet("ip netns del " + name));
}

bool SetNamespaceSysctl(const std::string& ns, const std::string& path, const char* value) {
    bool ok = false;
    RunIn(ns, [&] {
        std::ofstream file("/proc/sys/" + path);
        file << value;
        ok = static_cast<bool>(file.flush());
    });
    return ok;
}

}  // namespace

int RunCommand(const std::string& command) {
    int status = system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EnterNamespace(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool RunIn(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    std::thread thread([&] {
        entered = EnterNamespace(ns);
        if (entered) fn();
    });
    thread.join();
    return entered;
}

std::thread ThreadIn(const std::string& ns, std::function<void()> fn) {
    return std::thread([ns, fn = std::move(fn)] {
        if (!EnterNamespace(ns)) {
            ADD_FAILURE() << "cannot enter namespace " << ns;
            return;
        }
        fn();
    });
}

std::unique_ptr<Topology> Topology::Create(std::string* error) {
    return Create(Options{}, error);
}

std::unique_ptr<Topology> Topology::Create(const Options& options, std::string* error) {
    RemoveLeftovers();
    std::unique_ptr<Topology> topology(new Topology());
    std::string base =
        kPrefix + std::to_string(getpid()) + "-" + std::to_string(topologyCounter++) + "-";
    const char* suffixes[3] = {"L", "B", "R"};
    for (int i = 0; i < 3; ++i) topology->names_[i] = base + suffixes[i];
    const std::string &L = topology->L(), &B = topology->B(), &R = topology->R();
    std::string mtu = std::to_string(options.mtu);

    std::vector<std::string> steps;
    for (const auto& ns : {L, B, R}) steps.push_back("ip netns add " + ns);
    steps.push_back("ip -n " + L + " link add " + kLeft + " mtu " + mtu + " type veth peer name " +
                    kBridgeA + " netns " + B + " mtu " + mtu);
    steps.push_back("ip -n " + R + " link add " + kRight + " mtu " + mtu + " type veth peer name " +
                    kBridgeB + " netns " + B + " mtu " + mtu);
    auto fail = [&](const std::string& why) -> std::unique_ptr<Topology> {
        if (error != nullptr) *error = why;
        return nullptr;  // the destructor removes what was made
    };
    for (const auto& step : steps)
        if (RunCommand(Quiet(step)) != 0) return fail("failed: " + step);
    for (const auto& ns : {L, B, R}) {
        for (const char* key :
             {"net/ipv6/conf/all/disable_ipv6", "net/ipv6/conf/default/disable_ipv6"})
            if (!SetNamespaceSysctl(ns, key, "1")) return fail("cannot turn IPv6 off in " + ns);
    }
    std::vector<std::string> ups = {
        "ip -n " + L + " link set lo up",
        "ip -n " + B + " link set lo up",
        "ip -n " + R + " link set lo up",
        "ip -n " + L + " link set " + kLeft + " up",
        "ip -n " + B + " link set " + kBridgeA + " up",
        "ip -n " + B + " link set " + kBridgeB + " up",
        "ip -n " + R + " link set " + kRight + " up",
    };
    if (options.ipv4) {
        ups.push_back("ip -n " + L + " addr add 10.77.0.1/24 dev " + kLeft);
        ups.push_back("ip -n " + R + " addr add 10.77.0.2/24 dev " + kRight);
    }
    for (const auto& step : ups)
        if (RunCommand(Quiet(step)) != 0) return fail("failed: " + step);
    return topology;
}

Topology::~Topology() {
    for (const auto& ns : names_)
        if (!ns.empty()) RunCommand(Quiet("ip netns del " + ns));
}

Mac Topology::MacOf(const std::string& ns, const std::string& ifname) const {
    Mac mac{};
    RunIn(ns, [&] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        snprintf(request.ifr_name, IFNAMSIZ, "%s", ifname.c_str());
        if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0)
            memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
        if (fd >= 0) close(fd);
    });
    return mac;
}

int Topology::IndexOf(const std::string& ns, const std::string& ifname) const {
    int index = 0;
    RunIn(ns, [&] { index = static_cast<int>(if_nametoindex(ifname.c_str())); });
    return index;
}

Bytes MakeSequencedFrame(const Mac& dst, const Mac& src, uint32_t sequence, size_t length,
                         int vlanTci) {
    Bytes frame(std::max<size_t>(length, 22), 0);
    memcpy(frame.data(), dst.data(), 6);
    memcpy(frame.data() + 6, src.data(), 6);
    size_t at = 12;
    if (vlanTci >= 0) {
        uint16_t tag[2] = {htons(ETH_P_8021Q), htons(static_cast<uint16_t>(vlanTci))};
        memcpy(frame.data() + at, tag, sizeof tag);
        at += 4;
    }
    uint16_t type = htons(kTestEthertype);
    memcpy(frame.data() + at, &type, 2);
    uint32_t net = htonl(sequence);
    memcpy(frame.data() + at + 2, &net, 4);
    for (size_t i = at + 6; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(sequence * 31 + i);
    return frame;
}

bool ReadSequence(const Bytes& frame, uint32_t* sequence) {
    size_t at = 12;
    if (frame.size() < 22) return false;
    uint16_t type;
    memcpy(&type, frame.data() + at, 2);
    if (ntohs(type) == ETH_P_8021Q) {
        at += 4;
        memcpy(&type, frame.data() + at, 2);
    }
    if (ntohs(type) != kTestEthertype || frame.size() < at + 6) return false;
    uint32_t net;
    memcpy(&net, frame.data() + at + 2, 4);
    uint32_t value = ntohl(net);
    for (size_t i = at + 6; i < frame.size(); ++i)
        if (frame[i] != static_cast<uint8_t>(value * 31 + i)) return false;
    *sequence = value;
    return true;
}

std::unique_ptr<RawSocket> RawSocket::Open(const std::string& ns, const std::string& ifname) {
    int fd = -1;
    RunIn(ns, [&] {
        unsigned index = if_nametoindex(ifname.c_str());
        if (index == 0) return;
        fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        int one = 1, size = 32 << 20;
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one);
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(index);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    });
    if (fd < 0) return nullptr;
    return std::unique_ptr<RawSocket>(new RawSocket(fd));
}

RawSocket::~RawSocket() {
    close(fd_);
}

bool RawSocket::Send(const Bytes& frame) {
    return send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
}

bool RawSocket::Receive(Bytes* frame, int timeoutMs, uint64_t* kernelTimeNs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t buffer[65536];
    alignas(cmsghdr) uint8_t control[256];
    sockaddr_ll from{};
    iovec vector{buffer, sizeof buffer};
    msghdr header{};
    header.msg_name = &from;
    header.msg_namelen = sizeof from;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &header, MSG_DONTWAIT);
    if (n < 0) return false;
    frame->assign(buffer, buffer + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) != 0 && frame->size() >= 12) {
                uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid
                                                                                 : ETH_P_8021Q;
                uint16_t tag[2] = {htons(tpid), htons(aux.tp_vlan_tci)};
                const uint8_t* bytes = reinterpret_cast<const uint8_t*>(tag);
                frame->insert(frame->begin() + 12, bytes, bytes + 4);
            }
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                   kernelTimeNs != nullptr) {
            timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            *kernelTimeNs = uint64_t(stamp.tv_sec) * 1000000000ULL + uint64_t(stamp.tv_nsec);
        }
    }
    return true;
}

std::vector<Bytes> RawSocket::ReceiveAll(int quietMs, size_t limit) {
    std::vector<Bytes> frames;
    Bytes frame;
    while (frames.size() < limit && Receive(&frame, quietMs)) frames.push_back(frame);
    return frames;
}

}  // namespace pellix::netns
