// Traffic of senders that leave checksums and segmentation to their device, through the server's
// bridge: ns L and ns R keep the offloads Linux gives a veth (tx checksumming, TSO, UDP
// segmentation), and a tap device written by the test stands for a virtual machine. What the far
// end receives must be what a wire carries: every datagram and byte, no checksum error, each
// segment counted and impaired as a frame of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/Random.h"
#include "host/Event.h"
#include "host/driver/Loopback.h"
#include "host/driver/Offload.h"
#include "host/driver/PacketBackend.h"
#include "host/driver/Protocol.h"
#include "netns/support/ServerBridge.h"
#include "netns/support/Topology.h"
#include "platform/Trace.h"
#include "unit/support/ClassifyFrames.h"
#include "unit/support/FinisherFixtures.h"

using pellix::netns::Bytes;
using pellix::netns::CaptureFiles;
using pellix::netns::RawSocket;
using pellix::netns::RunCommand;
using pellix::netns::RunIn;
using pellix::netns::Topology;

namespace {

constexpr int kFlow = 0;
constexpr int kFilter = 5;
constexpr uint32_t kFarAddress = 0x0A4D0002;   // 10.77.0.2, on kRight
constexpr uint32_t kNearAddress = 0x0A4D0001;  // 10.77.0.1, on kLeft
constexpr uint16_t kUdpPort = 5000;
constexpr uint16_t kTcpPort = 5001;

// A counter of /proc/net/snmp ("Udp", "InCsumErrors") as the namespace's stack keeps it.
uint64_t Snmp(const std::string& ns, const std::string& group, const std::string& name) {
    uint64_t value = 0;
    RunIn(ns, [&] {
        std::ifstream file("/proc/thread-self/net/snmp");
        std::string names, values;
        while (std::getline(file, names) && std::getline(file, values)) {
            if (names.rfind(group + ":", 0) != 0) continue;
            std::istringstream n(names), v(values);
            std::string key, number;
            while (n >> key && v >> number)
                if (key == name) value = std::stoull(number);
        }
    });
    return value;
}

int SocketIn(const std::string& ns, int type) {
    int fd = -1;
    RunIn(ns, [&] { fd = socket(AF_INET, type | SOCK_CLOEXEC, 0); });
    return fd;
}

sockaddr_in Address(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

void SetTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// RFC 1071 over the concatenation of parts: 0 when a received header or segment is intact.
uint16_t Checksum(std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    uint32_t sum = 0;
    bool odd = false;
    for (auto [data, length] : parts) {
        for (size_t i = 0; i < length; ++i) {
            sum += odd ? data[i] : uint32_t{data[i]} << 8;
            odd = !odd;
        }
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Whether an untagged IPv4 TCP frame carries the checksums a wire carries (IPv4 header, TCP).
bool TcpChecksumsHold(const uint8_t* f, size_t length) {
    if (length < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return false;
    const uint8_t* ip = f + 14;
    const size_t header = size_t{ip[0] & 0x0Fu} * 4;
    const size_t total = size_t{ip[2]} << 8 | ip[3];
    if (header < 20 || total < header + 20 || 14 + total > length) return false;
    const size_t l4Length = total - header;
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0, pseudo[9] = 6;
    pseudo[10] = static_cast<uint8_t>(l4Length >> 8);
    pseudo[11] = static_cast<uint8_t>(l4Length);
    return Checksum({{ip, header}}) == 0 && Checksum({{pseudo, 12}, {ip + header, l4Length}}) == 0;
}

void Store16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

// A tap device with IFF_VNET_HDR in ns B, written by the test as a virtual machine writes it.
int OpenTap(const std::string& ns, const char* name) {
    int fd = -1;
    RunIn(ns, [&] {
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        // A new tap has no offload: this turns checksum and segmentation offloads on, as a
        // virtual machine's device has them, so that what it writes may be a partial-checksum
        // or a GSO frame.
        unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(fd, TUNSETIFF, &request) != 0 || ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

// The virtio_net_hdr a sender with its offloads on (a virtual machine's virtio device, a
// container's veth: transmit checksumming and TCP segmentation) writes before an untagged IPv4
// frame of MakePartialFrame: the L4 checksum left to the device from byte 34, and for TCP the
// frame left to be cut into segments of `mss`. These describe offloads in use; none is turned off.
host::driver::OffloadState TsoLeftToDevice(uint16_t mss) {
    return {host::driver::kOffloadNeedsChecksum, host::driver::kGsoTcpV4, mss, 34, 16};
}
host::driver::OffloadState UdpChecksumLeftToDevice() {
    return {host::driver::kOffloadNeedsChecksum, host::driver::kGsoNone, 0, 34, 6};
}

// An IPv4 frame from kNearAddress to kFarAddress, L4 checksum left partial (pseudo-header sum);
// with vlanTci, an 802.1Q tag after the addresses.
Bytes MakePartialFrame(const pellix::netns::Mac& dst, bool tcp, size_t payload, int vlanTci = -1) {
    size_t l4Header = tcp ? 20 : 8;
    size_t l4Length = l4Header + payload;
    Bytes f(14 + 20 + l4Length, 0);
    std::memcpy(f.data(), dst.data(), 6);
    const uint8_t src[6] = {0x02, 0x70, 0x61, 0x70, 0x00, 0x01};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    uint16_t total = htons(static_cast<uint16_t>(20 + l4Length));
    std::memcpy(ip + 2, &total, 2);
    ip[4] = 0x12, ip[5] = 0x34, ip[6] = 0x40, ip[8] = 64, ip[9] = tcp ? 6 : 17;
    uint32_t s = htonl(kNearAddress), d = htonl(kFarAddress);
    std::memcpy(ip + 12, &s, 4);
    std::memcpy(ip + 16, &d, 4);
    Store16(ip + 10, Checksum({{ip, 20}}));
    uint8_t* l4 = ip + 20;
    l4[0] = 0x9C, l4[1] = 0x40;  // port 40000
    l4[2] = static_cast<uint8_t>(kUdpPort >> 8), l4[3] = static_cast<uint8_t>(kUdpPort);
    if (tcp) {
        l4[4] = 0x10, l4[7] = 0x01;    // sequence 0x10000001
        l4[12] = 0x50, l4[13] = 0x19;  // FIN PSH ACK
        l4[14] = 0x10;
    } else {
        uint16_t length = htons(static_cast<uint16_t>(l4Length));
        std::memcpy(l4 + 4, &length, 2);
    }
    for (size_t i = 0; i < payload; ++i) l4[l4Header + i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0, pseudo[9] = ip[9];
    pseudo[10] = static_cast<uint8_t>(l4Length >> 8), pseudo[11] = static_cast<uint8_t>(l4Length);
    Store16(l4 + (tcp ? 16 : 6), static_cast<uint16_t>(~Checksum({{pseudo, 12}})));
    if (vlanTci >= 0) {
        const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(vlanTci >> 8),
                                static_cast<uint8_t>(vlanTci)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

bool WriteToTap(int tap, const host::driver::OffloadState& state, const Bytes& frame) {
    Bytes out(host::driver::kVnetHeaderLength);
    host::driver::WriteVnetHeader(state, out.data());
    out.insert(out.end(), frame.begin(), frame.end());
    return write(tap, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

// The frames a packet socket with PACKET_VNET_HDR (and PACKET_AUXDATA) receives until none comes
// for quietMs, the tag the kernel holds apart put back, each GSO frame cut as the kernel cuts
// what its header says (MakeSegment); *wholeFrames: how many GSO frames came.
std::vector<Bytes> ReceiveCut(int fd, int quietMs, uint32_t* wholeFrames) {
    using namespace host::driver;
    std::vector<Bytes> frames;
    *wholeFrames = 0;
    std::vector<uint8_t> buffer(kVnetHeaderLength + 65536 + 4);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) != 1) break;
        alignas(cmsghdr) uint8_t control[256];
        // The frame is read four bytes in, to make room for a tag.
        iovec vectors[2] = {{buffer.data(), kVnetHeaderLength},
                            {buffer.data() + kVnetHeaderLength + 4, 65536}};
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = 2;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(kVnetHeaderLength + 14)) continue;
        OffloadState state = ReadVnetHeader(buffer.data());
        uint8_t* frame = buffer.data() + kVnetHeaderLength + 4;
        uint32_t length = static_cast<uint32_t>(n) - kVnetHeaderLength;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0) continue;
            uint16_t tpid =
                (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : ETH_P_8021Q;
            std::memmove(frame - 4, frame, 12);
            frame -= 4;
            Store16(frame + 12, tpid);
            Store16(frame + 14, aux.tp_vlan_tci);
            length += 4;
            state.checksumStart = static_cast<uint16_t>(state.checksumStart + 4);
        }
        if (state.gsoType == kGsoNone) {
            frames.emplace_back(frame, frame + length);
            continue;
        }
        ++*wholeFrames;
        SegmentPlan plan;
        if (!PlanSegments(frame, length, state, 1522, &plan)) {
            ADD_FAILURE() << "a GSO frame that cannot be cut";
            continue;
        }
        for (uint32_t i = 0; i < plan.count; ++i) {
            Bytes segment(1522);
            segment.resize(MakeSegment(frame, plan, i, segment.data()));
            frames.push_back(segment);
        }
    }
    return frames;
}

// Makes the far end's packet socket see the kernel's virtio_net_hdr: a GSO frame comes whole.
void TakeVnetHeaders(RawSocket& socket) {
    int one = 1;
    ASSERT_EQ(setsockopt(socket.fd(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one), 0);
    ASSERT_EQ(setsockopt(socket.fd(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof one), 0);
}

struct TransferResult {
    uint64_t bytes = 0;
    double seconds = 0;
    // The far end's connection, left open (closed with the test) so that the sender sends
    // nothing more once its FIN arrived.
    int receiver = -1;
};

// Segments the connection received, as its TCP_INFO counts them (tcpi_segs_in: a GSO frame
// counts as its segments; the SYN that made it is one), or -1 when the kernel does not say.
int64_t SegmentsIn(int fd) {
    // The C library's tcp_info stops before this field: the kernel's layout (uapi linux/tcp.h)
    // has tcpi_segs_in at byte 140.
    constexpr size_t kSegmentsIn = 140;
    uint8_t info[232] = {};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size) != 0 || size < kSegmentsIn + 4)
        return -1;
    uint32_t value;
    std::memcpy(&value, info + kSegmentsIn, sizeof value);
    return value;
}

class OffloadTraffic : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        savedTrace_ = nTraceLevel.exchange(0);
        host::driver::Loopback::Uninstall();
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        theRandom.Seed(2026);
        std::string error;
        Topology::Options options;
        options.ipv4 = true;
        topology_ = Topology::Create(options, &error);
        ASSERT_NE(topology_, nullptr) << error;
    }
    void TearDown() override {
        if (started_) {
            bridge_->fStop(kFlow);
            StopLawThreads();
        }
        if (bridge_) RunIn(topology_->B(), [&] { bridge_.reset(); });
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        nTraceLevel.store(savedTrace_);
    }

    // Starts the law threads and activates both defined sides.
    void StartRelaying() {
        ASSERT_TRUE(StartLawThreads());
        started_ = true;
        ASSERT_TRUE(RunIn(topology_->B(), [&] {
            ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_A));
            ASSERT_TRUE(bridge_->fActiveInterface(INTERFACE_B));
        }));
        for (int side = 0; side < kSideCount; ++side) anInterfaceActive[side].store(1);
    }

    // Flow 0 = IPv4 of `protocol` on side A, with a loss law of `lossLaw` and value `loss`
    // (none when 0; `copies` for a duplication law) on side A, or with `content` the content law
    // `lossLaw` of that value inverting the byte at offset 60, or with `delay` a constant delay of
    // `loss` ms; the flow is started with StartFlow once relaying.
    void DefineFlow(double loss, uint8_t protocol, int lossLaw = LAW_PERCENTAGE, int copies = 0,
                    bool content = false, bool delay = false) {
        sGlobalContext.Update([&](sContext& c) {
            for (int flow = 0; flow < NB_FLOW; ++flow)
                for (int side = 0; side < kSideCount; ++side)
                    c.anLawPerte[flow][side] = c.anLawRetard[flow][side] =
                        c.anLawPacket[flow][side] = -1;
            sMaskList& f = c.sMaskList[kFilter];
            std::strcpy(f.sBasic.Identification, "by protocol");
            classify_test::SetItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
            classify_test::SetItems(f.sBasic.sParam[kSlotProtocol], {protocol});
            if (loss > 0 && delay) {
                sLawList& law = c.sLawListRetard[1];
                std::strcpy(law.Identification, "delay");
                law.sParam.nLaw = LAW_CONSTANT;
                law.sParam.u.tFixe.dRetardFixe = loss;
                c.anLawRetard[kFlow][INTERFACE_A] = 1;
            } else if (loss > 0 && content) {
                sLawList& law = c.sLawListPacket[1];
                std::strcpy(law.Identification, "content");
                law.sParam.nLaw = lossLaw;
                law.sParam.u.tPercent.d = loss;
                sPacketImpairment& zone = c.sParamImpairment[1];
                zone = {};
                zone.nOffsetStart = 60;
                zone.nOffsetLength = 1;
                zone.nNumberOfBytes = 1;
                zone.nImpairmentMode = INVERT_BITS;
                c.anLawPacket[kFlow][INTERFACE_A] = 1;
            } else if (loss > 0) {
                sLawList& law = c.sLawListPerte[1];
                std::strcpy(law.Identification, "loss");
                law.sParam.nLaw = lossLaw;
                law.sParam.u.tPercent.d = loss;
                law.sParam.u.tPercent.nDupMin = law.sParam.u.tPercent.nDupMax = copies;
                c.anLawPerte[kFlow][INTERFACE_A] = 1;
            }
            return true;
        });
        ASSERT_TRUE(bridge_->fSetMask(kFilter, kFlow, INTERFACE_A));
    }

    // Starts flow 0 and waits until its law (with `law`) is installed.
    void StartFlow(bool law) {
        uint64_t installed = LawTablesInstalled();
        sStartFlow start{};
        start.nFlowId = kFlow;
        ASSERT_TRUE(bridge_->fStart(start));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (law && LawTablesInstalled() < installed + 1 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Opens the bridge on kBridgeA and kBridgeB, flow 0 = IPv4 of `protocol` (TCP unless said)
    // on side A with the given loss percentage (none when 0), captured into "<capture>.pcap" in
    // the working directory when a name is given, and waits until a ping crosses.
    void StartBridge(double lossPercent, uint8_t protocol = 6, const char* capture = nullptr) {
        ASSERT_TRUE(pellix::netns::OpenServerBridge(*topology_, &bridge_));
        for (int side = 0; side < kSideCount; ++side) abInterfaceDefined[side].store(true);
        ASSERT_NO_FATAL_FAILURE(DefineFlow(lossPercent, protocol));
        if (capture != nullptr) {
            sSetEtherealName name{};
            name.nContext = kFlow;
            std::strncpy(reinterpret_cast<char*>(name.FN), capture, sizeof name.FN - 1);
            ASSERT_TRUE(bridge_->fSetEtherealName(&name));
        }
        ASSERT_NO_FATAL_FAILURE(StartRelaying());
        ASSERT_NO_FATAL_FAILURE(StartFlow(lossPercent > 0));
        bool up = false;
        for (int attempt = 0; attempt < 20 && !up; ++attempt)
            up = RunCommand("ip netns exec " + topology_->L() +
                            " ping -c 1 -W 1 10.77.0.2 >/dev/null") == 0;
        ASSERT_TRUE(up) << "no path through the bridge";
    }

    // Sends `total` bytes over TCP from ns L to ns R (to `farAddress` there); what the far end
    // read.
    TransferResult TcpTransfer(uint64_t total, uint32_t farAddress = kFarAddress) {
        TransferResult result;
        int listener = SocketIn(topology_->R(), SOCK_STREAM);
        int sender = SocketIn(topology_->L(), SOCK_STREAM);
        fds_.push_back(listener);
        fds_.push_back(sender);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in far = Address(farAddress, kTcpPort);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        SetTimeouts(listener, 20);
        SetTimeouts(sender, 20);
        std::thread reader([&] {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            SetTimeouts(fd, 20);
            std::vector<char> buffer(1 << 20);
            ssize_t n;
            while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) result.bytes += n;
            result.receiver = fd;
        });
        auto begin = std::chrono::steady_clock::now();
        if (connect(sender, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0) {
            std::vector<char> chunk(1 << 16, 'x');
            for (uint64_t sent = 0; sent < total;) {
                ssize_t n = send(sender, chunk.data(),
                                 std::min<uint64_t>(chunk.size(), total - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<uint64_t>(n);
            }
            shutdown(sender, SHUT_WR);
        } else {
            ADD_FAILURE() << "cannot connect: " << strerror(errno);
            shutdown(listener, SHUT_RDWR);
        }
        reader.join();
        fds_.push_back(result.receiver);
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return result;
    }

    // Opens the bridge with side A on a tap device in ns B (its file descriptor in *tap) and side
    // B on kBridgeB, and starts relaying; with a loss-kind law (lossLaw >= 0, its value and the
    // copies of a duplication law), flow 0 takes side A's TCP with that law.
    void StartTapBridge(int* tap, int lossLaw = -1, double value = 0, int copies = 0,
                        bool content = false, bool delay = false) {
        constexpr const char* kTap = "px-tap";
        *tap = OpenTap(topology_->B(), kTap);
        fds_.push_back(*tap);
        ASSERT_GE(*tap, 0) << "no tap device";
        ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " link set " + kTap + " up"), 0);
        ASSERT_TRUE(RunIn(topology_->B(), [&] {
            bridge_ = std::make_unique<EthernetBridge>();
            bridge_->fBuildAdapterList();
        }));
        for (int side = 0; side < kSideCount; ++side) {
            sDefineInterface record{};
            record.Interface = static_cast<eInterface>(side);
            ConnectionNameToDriverName(side == 0 ? kTap : Topology::kBridgeB, record.DriverName);
            ASSERT_TRUE(bridge_->fDefinedInterface(&record)) << side;
            abInterfaceDefined[side].store(true);
        }
        if (lossLaw >= 0) {
            ASSERT_NO_FATAL_FAILURE(DefineFlow(value, 6, lossLaw, copies, content, delay));
        }
        ASSERT_NO_FATAL_FAILURE(StartRelaying());
        if (lossLaw >= 0) {
            ASSERT_NO_FATAL_FAILURE(StartFlow(true));
        }
    }

    // The flow's counters of side A (read and cleared), and with `sent`, those of side B, which
    // sends the flow's frames on.
    sStatInterface FlowStats(sStatInterface* sent = nullptr) {
        sGetStats stats{};
        EXPECT_TRUE(bridge_->fGetStats(&stats));
        if (sent != nullptr) *sent = stats.StatInterface[kFlow][INTERFACE_B];
        return stats.StatInterface[kFlow][INTERFACE_A];
    }

    std::unique_ptr<Topology> topology_;
    std::unique_ptr<EthernetBridge> bridge_;
    std::vector<int> fds_;
    bool started_ = false;
    uint32_t savedTrace_ = 0;
};

TEST_F(OffloadTraffic, UdpOfEverySizeAndTcpCrossWholeAndCountedPerWireFrame) {
    ASSERT_NO_FATAL_FAILURE(StartBridge(0));
    int receiver = SocketIn(topology_->R(), SOCK_DGRAM);
    int sender = SocketIn(topology_->L(), SOCK_DGRAM);
    fds_.push_back(receiver);
    fds_.push_back(sender);
    int size = 32 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in far = Address(kFarAddress, kUdpPort);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
    SetTimeouts(receiver, 1);

    // Plain datagrams (a partial checksum each), datagrams IP fragments carry, and datagrams a
    // UDP-segmentation send hands over as one GSO frame.
    const std::vector<size_t> sizes = {18, 1000, 1472, 4000};
    constexpr int kEach = 250;
    constexpr int kSegment = 1200, kSegmentsPerSend = 10, kSegmentedSends = 25;
    uint64_t csumErrors = Snmp(topology_->R(), "Udp", "InCsumErrors");
    std::vector<char> payload(kSegment * kSegmentsPerSend, 'u');
    for (int i = 0; i < kEach; ++i) {
        for (size_t s : sizes)
            ASSERT_EQ(
                sendto(sender, payload.data(), s, 0, reinterpret_cast<sockaddr*>(&far), sizeof far),
                static_cast<ssize_t>(s));
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int segment = kSegment;
    ASSERT_EQ(setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    for (int i = 0; i < kSegmentedSends; ++i) {
        ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<sockaddr*>(&far), sizeof far),
                  static_cast<ssize_t>(payload.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::map<size_t, int> arrived;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = recv(receiver, buffer.data(), buffer.size(), 0)) >= 0;) ++arrived[n];
    for (size_t s : sizes) EXPECT_EQ(arrived[s], kEach) << s << "-byte datagrams";
    EXPECT_EQ(arrived[kSegment], kSegmentsPerSend * kSegmentedSends) << "segmented datagrams";
    EXPECT_EQ(Snmp(topology_->R(), "Udp", "InCsumErrors"), csumErrors);

    // 50 MB of TCP: every byte, no checksum error, few retransmissions; the flow counted each
    // segment the far end received and sent it on, whether it crossed alone or inside a GSO frame
    // made of a run of segments.
    uint64_t tcpErrors = Snmp(topology_->R(), "Tcp", "InCsumErrors");
    uint64_t retransmitted = Snmp(topology_->L(), "Tcp", "RetransSegs");
    uint64_t outSegments = Snmp(topology_->L(), "Tcp", "OutSegs");
    constexpr uint64_t kTotal = 50'000'000;
    TransferResult tcp = TcpTransfer(kTotal);
    EXPECT_EQ(tcp.bytes, kTotal);
    EXPECT_EQ(Snmp(topology_->R(), "Tcp", "InCsumErrors"), tcpErrors);
    // The last ACKs of R may still be on their way: L's counters settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t received = SegmentsIn(tcp.receiver);
    ASSERT_GE(received, 0) << "no TCP_INFO";
    uint64_t retransmits = Snmp(topology_->L(), "Tcp", "RetransSegs") - retransmitted;
    uint64_t sent = Snmp(topology_->L(), "Tcp", "OutSegs") - outSegments;
    sStatInterface out{};
    sStatInterface flow = FlowStats(&out);
    std::printf(
        "tcp: %llu bytes in %.2f s, %llu segments sent, %llu retransmitted, %llu received; "
        "flow counted %llu received, %llu sent\n",
        static_cast<unsigned long long>(tcp.bytes), tcp.seconds,
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(retransmits),
        static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(flow.PacketReceived),
        static_cast<unsigned long long>(out.PacketSent));
    // The connection's own count: every frame L sent on the flow but its final ACK, which comes
    // only once R closes.
    EXPECT_EQ(flow.PacketReceived, static_cast<uint64_t>(received));
    EXPECT_EQ(out.PacketSent, flow.PacketReceived);
    EXPECT_GE(static_cast<uint64_t>(received), kTotal / 1448);
    EXPECT_LE(retransmits, sent / 100);
}

// The capture of a no-law TCP flow whose segments leave whole again holds the segments: one
// record per frame the flow counted, none longer than a wire frame, each with the checksums a
// wire carries (the segments' own are computed for the capture only).
TEST_F(OffloadTraffic, TheCaptureOfAFlowWhoseSegmentsLeaveWholeHoldsTheSegments) {
    const std::string name = "px-gso-capture-" + std::to_string(getpid());
    const CaptureFiles remove(name);
    ASSERT_NO_FATAL_FAILURE(StartBridge(0, 6, name.c_str()));
    constexpr uint64_t kTotal = 4'000'000;
    TransferResult tcp = TcpTransfer(kTotal);
    EXPECT_EQ(tcp.bytes, kTotal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t received = SegmentsIn(tcp.receiver);
    sStatInterface flow = FlowStats();
    ASSERT_TRUE(bridge_->fStop(kFlow));  // writes what is pending and closes the files
    std::ifstream file(remove.Pcap(), std::ios::binary);
    std::string pcap((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(pcap.size(), 24u);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, pcap.data() + at, 4);
        return v;
    };
    uint64_t records = 0, longest = 0, tcpRecords = 0, intact = 0;
    size_t at = 24;
    while (at + 16 <= pcap.size()) {
        const uint32_t stored = u32(at + 8), wire = u32(at + 12);
        ASSERT_LE(at + 16 + stored, pcap.size());
        ++records;
        longest = std::max<uint64_t>(longest, wire);
        if (stored > 23 && static_cast<uint8_t>(pcap[at + 16 + 23]) == 6) ++tcpRecords;
        const auto* frame = reinterpret_cast<const uint8_t*>(pcap.data() + at + 16);
        if (stored == wire && TcpChecksumsHold(frame, stored)) ++intact;
        at += 16 + stored;
    }
    std::printf("capture: %llu records, longest %llu bytes; flow %llu frames, far end %lld\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(longest),
                static_cast<unsigned long long>(flow.PacketReceived),
                static_cast<long long>(received));
    EXPECT_EQ(records, flow.PacketReceived);
    EXPECT_EQ(tcpRecords, records);
    EXPECT_EQ(intact, records) << "records whose checksums a wire would not carry";
    EXPECT_EQ(static_cast<int64_t>(records), received);
    EXPECT_LE(longest, 1514u);
    EXPECT_GE(records, kTotal / 1448);
}

TEST_F(OffloadTraffic, LossOnTheTcpFlowTakesSegmentsNotWholeBursts) {
    ASSERT_NO_FATAL_FAILURE(StartBridge(1.0));
    constexpr uint64_t kTotal = 20'000'000;
    TransferResult tcp = TcpTransfer(kTotal);
    EXPECT_EQ(tcp.bytes, kTotal);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t received = SegmentsIn(tcp.receiver);
    ASSERT_GE(received, 0) << "no TCP_INFO";
    sStatInterface out{};
    sStatInterface flow = FlowStats(&out);
    // Every frame the flow took in is a wire segment: either lost or received by the far end
    // (the segments around a lost one may cross inside one GSO frame, counted as its segments).
    EXPECT_EQ(flow.PacketReceived, static_cast<uint64_t>(received) + flow.PacketLost);
    EXPECT_EQ(out.PacketSent, static_cast<uint64_t>(received));
    const double n = static_cast<double>(flow.PacketReceived);
    std::printf("tcp with 1 %% loss: %.2f s, %llu segments, %llu lost\n", tcp.seconds,
                static_cast<unsigned long long>(flow.PacketReceived),
                static_cast<unsigned long long>(flow.PacketLost));
    EXPECT_GE(n, kTotal / 1448.0);
    EXPECT_NEAR(static_cast<double>(flow.PacketLost), 0.01 * n, 5 * std::sqrt(n * 0.01) + 1);
}

// TCP inside VXLAN between ns L and ns R (the overlay of container labs), over the veths with
// their default offloads: the sender's TCP hands its VXLAN device frames of up to 64 KB, which
// reach the server as one GSO frame each, the outer UDP checksum left for the device when the
// tunnel has one. Each inner segment crosses as a wire frame of its own: every byte arrives, no
// checksum error at the far end, and the UDP flow counts every segment the far end received.
TEST_F(OffloadTraffic, TcpInsideVxlanCrossesWholeAndCountedPerInnerSegment) {
    ASSERT_NO_FATAL_FAILURE(StartBridge(0, 17));
    struct Tunnel {
        const char* name;
        const char* checksum;
        uint32_t far;
    } tunnels[] = {{"px-vx0", "udpcsum", 0x0A4E0002}, {"px-vx1", "noudpcsum", 0x0A4F0002}};
    for (size_t t = 0; t < std::size(tunnels); ++t) {
        const Tunnel& tunnel = tunnels[t];
        for (int end = 0; end < 2; ++end) {
            const std::string& ns = end == 0 ? topology_->L() : topology_->R();
            std::string local = end == 0 ? "10.77.0.1" : "10.77.0.2";
            std::string remote = end == 0 ? "10.77.0.2" : "10.77.0.1";
            std::string inner = "10." + std::to_string(78 + t) + ".0." + std::to_string(end + 1);
            ASSERT_EQ(RunCommand("ip -n " + ns + " link add " + tunnel.name + " type vxlan id " +
                                 std::to_string(42 + t) + " local " + local + " remote " + remote +
                                 " dstport 4789 " + tunnel.checksum + " && ip -n " + ns +
                                 " link set " + tunnel.name + " mtu 1450 up && ip -n " + ns +
                                 " addr add " + inner + "/24 dev " + tunnel.name),
                      0);
        }
    }
    for (const Tunnel& tunnel : tunnels) {
        SCOPED_TRACE(tunnel.checksum);
        in_addr far{htonl(tunnel.far)};
        bool up = false;
        for (int attempt = 0; attempt < 20 && !up; ++attempt)
            up = RunCommand("ip netns exec " + topology_->L() + " ping -c 1 -W 1 " +
                            inet_ntoa(far) + " >/dev/null") == 0;
        ASSERT_TRUE(up) << "no path through the tunnel";
        uint64_t tcpErrors = Snmp(topology_->R(), "Tcp", "InCsumErrors");
        uint64_t udpErrors = Snmp(topology_->R(), "Udp", "InCsumErrors");
        uint64_t inSegments = Snmp(topology_->R(), "Tcp", "InSegs");
        uint64_t retransmitted = Snmp(topology_->L(), "Tcp", "RetransSegs");
        FlowStats();  // read and cleared: what follows counts from here
        constexpr uint64_t kTotal = 30'000'000;
        TransferResult tcp = TcpTransfer(kTotal, tunnel.far);
        EXPECT_EQ(tcp.bytes, kTotal);
        EXPECT_EQ(Snmp(topology_->R(), "Tcp", "InCsumErrors"), tcpErrors);
        EXPECT_EQ(Snmp(topology_->R(), "Udp", "InCsumErrors"), udpErrors);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint64_t received = Snmp(topology_->R(), "Tcp", "InSegs") - inSegments;
        uint64_t retransmits = Snmp(topology_->L(), "Tcp", "RetransSegs") - retransmitted;
        uint64_t flow = FlowStats().PacketReceived;
        std::printf(
            "tcp in vxlan (%s): %llu bytes in %.2f s (%.2f Gbit/s), %llu segments "
            "received, %llu retransmitted, flow counted %llu\n",
            tunnel.checksum, static_cast<unsigned long long>(tcp.bytes), tcp.seconds,
            static_cast<double>(tcp.bytes) * 8 / tcp.seconds / 1e9,
            static_cast<unsigned long long>(received), static_cast<unsigned long long>(retransmits),
            static_cast<unsigned long long>(flow));
        EXPECT_GE(received, kTotal / 1398);
        // Each segment counted once: what the far end received, plus segments lost after the
        // server (each one sent again) and the tunnel's own neighbour traffic (an ARP inside it
        // is UDP of the flow too). A GSO frame counted once would fall far below.
        EXPECT_GE(flow, received);
        EXPECT_LE(flow, received + retransmits + 4);
    }
}

// A virtual machine's frames through a flow with no law: its TSO frame of five segments is cut
// on reception (each segment counted and decided on its own) and leaves as one GSO frame again,
// which the far end's packet socket sees whole with its virtio_net_hdr; cut there as the kernel
// would cut it, it gives the wire frames (identifiers, sequence numbers, FIN and PSH on the last,
// checksums); the partial-checksum datagram leaves completed.
TEST_F(OffloadTraffic, FramesAVirtualMachineLeavesToItsTapLeaveWhole) {
    using namespace host::driver;
    int tap = -1;
    ASSERT_NO_FATAL_FAILURE(StartTapBridge(&tap));
    auto far = RawSocket::Open(topology_->R(), Topology::kRight);
    ASSERT_NE(far, nullptr);
    ASSERT_NO_FATAL_FAILURE(TakeVnetHeaders(*far));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);

    constexpr size_t kTcpPayload = 4 * 1448 + 500, kUdpPayload = 1200;
    Bytes gso = MakePartialFrame(dst, true, kTcpPayload);
    const OffloadState tso = TsoLeftToDevice(1448);
    Bytes udp = MakePartialFrame(dst, false, kUdpPayload);
    const OffloadState partial = UdpChecksumLeftToDevice();
    // The first frames may cross before the far side is up: repeat until a round arrives. Each
    // IPv4 frame the far end gets is cut as the kernel cuts what its header says.
    std::vector<Bytes> seen;
    uint32_t wholeFrames = 0;
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(WriteToTap(tap, tso, gso));
        ASSERT_TRUE(WriteToTap(tap, partial, udp));
        seen.clear();
        for (const Bytes& frame : ReceiveCut(far->fd(), 300, &wholeFrames))
            if (frame.size() > 34 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] != 1)
                seen.push_back(frame);
        if (seen.size() >= 6) break;
    }
    EXPECT_EQ(wholeFrames, 1u) << "the TCP segments leave as one GSO frame";
    ASSERT_EQ(seen.size(), 6u) << "five TCP segments and one UDP datagram";
    Bytes tcpPayload;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Bytes& f = seen[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_LE(f.size(), 1514u);
        const uint8_t* ip = f.data() + 14;
        size_t l4Length = ((size_t{ip[2]} << 8) | ip[3]) - 20;
        ASSERT_EQ(f.size(), std::max<size_t>(60, 34 + l4Length));
        EXPECT_EQ(Checksum({{ip, 20}}), 0) << "IPv4 header checksum";
        uint8_t pseudo[12];
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0, pseudo[9] = ip[9];
        pseudo[10] = static_cast<uint8_t>(l4Length >> 8);
        pseudo[11] = static_cast<uint8_t>(l4Length);
        EXPECT_EQ(Checksum({{pseudo, 12}, {ip + 20, l4Length}}), 0) << "L4 checksum";
        if (i < 5) {
            ASSERT_EQ(ip[9], 6);
            const uint8_t* th = ip + 20;
            EXPECT_EQ((size_t{ip[4]} << 8 | ip[5]), 0x1234 + i) << "IPv4 identifier";
            uint32_t seq = uint32_t{th[4]} << 24 | uint32_t{th[5]} << 16 | th[6] << 8 | th[7];
            EXPECT_EQ(seq, 0x10000001u + tcpPayload.size());
            EXPECT_EQ(th[13], i == 4 ? 0x19 : 0x10) << "FIN and PSH on the last only";
            tcpPayload.insert(tcpPayload.end(), th + 20, ip + 20 + l4Length);
        } else {
            ASSERT_EQ(ip[9], 17);
            EXPECT_EQ(l4Length, 8 + kUdpPayload);
        }
    }
    EXPECT_EQ(tcpPayload, Bytes(gso.begin() + 54, gso.end()));
}

// A TSO frame of the largest size (64 KB of IP: 45 segments of 1448 bytes) through a flow with no
// law leaves as one GSO frame too, not as the pieces that fit in one read's first buffers.
TEST_F(OffloadTraffic, ALargestTsoFrameLeavesAsOneGsoFrame) {
    using namespace host::driver;
    int tap = -1;
    ASSERT_NO_FATAL_FAILURE(StartTapBridge(&tap));
    auto far = RawSocket::Open(topology_->R(), Topology::kRight);
    ASSERT_NE(far, nullptr);
    ASSERT_NO_FATAL_FAILURE(TakeVnetHeaders(*far));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    constexpr size_t kSegments = 45, kPayload = (kSegments - 1) * 1448 + 1000;
    static_assert(20 + 20 + kPayload <= 65535);
    Bytes gso = MakePartialFrame(dst, true, kPayload);
    const OffloadState tso = TsoLeftToDevice(1448);
    uint32_t wholeFrames = 0;
    size_t segments = 0;
    // The first frames may cross before the far side is up: repeat until one arrives.
    for (int round = 0; round < 20 && segments == 0; ++round) {
        ASSERT_TRUE(WriteToTap(tap, tso, gso));
        for (const Bytes& frame : ReceiveCut(far->fd(), 300, &wholeFrames))
            if (frame.size() > 34 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 6)
                ++segments;
    }
    EXPECT_EQ(segments, kSegments);
    EXPECT_EQ(wholeFrames, 1u) << "the 45 segments leave as one GSO frame";
}

// A TSO frame's segments delayed together wait in the send queue as copies that keep their tag
// and their pending checksums: they leave from there, merged or on their own, as the wire frames
// of the cut, in order.
TEST_F(OffloadTraffic, DelayedSegmentsLeaveTheSendQueueAsTheirWireFrames) {
    int tap = -1;
    ASSERT_NO_FATAL_FAILURE(StartTapBridge(&tap, LAW_CONSTANT, 20, 0, false, true));
    auto far = RawSocket::Open(topology_->R(), Topology::kRight);
    ASSERT_NE(far, nullptr);
    ASSERT_NO_FATAL_FAILURE(TakeVnetHeaders(*far));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    constexpr size_t kPayload = 4 * 1448 + 500;
    const Bytes gso = MakePartialFrame(dst, true, kPayload);
    std::vector<Bytes> segments;
    for (int round = 0; round < 20 && segments.empty(); ++round) {
        ASSERT_TRUE(WriteToTap(tap, TsoLeftToDevice(1448), gso));
        uint32_t wholeFrames = 0;
        for (const Bytes& frame : ReceiveCut(far->fd(), 300, &wholeFrames))
            if (frame.size() > 54 && frame[12] == 0x08 && frame[13] == 0x00 && frame[23] == 6)
                segments.push_back(frame);
    }
    ASSERT_EQ(segments.size(), 5u);
    Bytes payload;
    for (const Bytes& segment : segments) {
        EXPECT_TRUE(TcpChecksumsHold(segment.data(), segment.size()));
        payload.insert(payload.end(), segment.begin() + 54, segment.end());
    }
    EXPECT_EQ(payload, Bytes(gso.begin() + 54, gso.end()));
}

// The same TSO frame through a flow whose law decides per frame: no two segments that leave
// together are neighbours of one cut, so each leaves as the wire frame it is, never as a GSO
// frame, its checksum completed. One frame out of two lost: two or three of the five cross, by
// where the law's count was. Each frame duplicated: the copy (its tag cleared) stands between two
// segments, both sent from the send queue. Each frame's content changed: every segment's tag is
// cleared, and its checksum is the wire segment's from before the change (the inverted byte
// inverted back, it holds), as when the cut completed every checksum.
struct SplittingLaw {
    const char* name;
    int law;
    double value;
    int copies;
    bool content;
    size_t fewest, most;  // TCP frames the far end gets of one TSO frame of five segments
};

class SplittingLaws : public OffloadTraffic, public ::testing::WithParamInterface<SplittingLaw> {};

TEST_P(SplittingLaws, KeepTheSegmentsThatWouldLeaveWholeApart) {
    using namespace host::driver;
    const SplittingLaw& c = GetParam();
    int tap = -1;
    ASSERT_NO_FATAL_FAILURE(StartTapBridge(&tap, c.law, c.value, c.copies, c.content));
    auto far = RawSocket::Open(topology_->R(), Topology::kRight);
    ASSERT_NE(far, nullptr);
    ASSERT_NO_FATAL_FAILURE(TakeVnetHeaders(*far));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    Bytes gso = MakePartialFrame(dst, true, 4 * 1448 + 500);
    const OffloadState tso = TsoLeftToDevice(1448);
    // The far side may come up while a round crosses: rounds until one arrives whole.
    size_t segments = 0;
    for (int round = 0; round < 20 && segments < c.fewest; ++round) {
        ASSERT_TRUE(WriteToTap(tap, tso, gso));
        uint32_t wholeFrames = 0;
        segments = 0;
        for (Bytes frame : ReceiveCut(far->fd(), 300, &wholeFrames)) {
            if (frame.size() <= 60 || frame[12] != 0x08 || frame[13] != 0x00 || frame[23] != 6)
                continue;
            ++segments;
            if (c.content) frame[60] = static_cast<uint8_t>(~frame[60]);
            EXPECT_TRUE(TcpChecksumsHold(frame.data(), frame.size())) << "segment " << segments;
        }
        EXPECT_EQ(wholeFrames, 0u);
    }
    EXPECT_GE(segments, c.fewest);
    EXPECT_LE(segments, c.most);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SplittingLaws,
    ::testing::Values(SplittingLaw{"EachContentChanged", LAW_ONE_OUT_OF_N, 1, 0, true, 5, 5},
                      SplittingLaw{"OneOutOfTwoLost", LAW_ONE_OUT_OF_N, 2, 0, false, 2, 3},
                      SplittingLaw{"EachDuplicated", LAW_DUPLICATION_ONE_OUT_OF_M, 1, 1, false, 10,
                                   10}),
    [](const auto& test) { return std::string(test.param.name); });

// The tap's kernel holds the tag of a tagged frame apart from it, and the checksum start it gives
// then counts from the frame without the tag: the back-end puts the tag back and completes the
// checksum past it, on both ways of receiving. Each round's datagrams and segments (UDP of every
// size, TCP up to a full-size tagged frame of 1518 bytes) must all arrive, each with its tag and
// the checksums a wire carries. With the ring, TSO frames are cut into tagged segments of 1518
// bytes: a tagged segment may be four bytes longer than an untagged one.
class TaggedTapFrames : public OffloadTraffic, public ::testing::WithParamInterface<const char*> {};

TEST_P(TaggedTapFrames, CrossWithTheirTagAndChecksumsPastIt) {
    const bool ring = std::string(GetParam()) == "ring";
    setenv("PELLIX_PACKET_BACKEND", GetParam(), 1);
    struct Restore {
        ~Restore() { unsetenv("PELLIX_PACKET_BACKEND"); }
    } restore;
    int tap = -1;
    ASSERT_NO_FATAL_FAILURE(StartTapBridge(&tap));
    auto far = RawSocket::Open(topology_->R(), Topology::kRight);
    ASSERT_NE(far, nullptr);
    // With the ring, a TSO frame's segments leave as one tagged GSO frame again, cut here.
    ASSERT_NO_FATAL_FAILURE(TakeVnetHeaders(*far));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    constexpr int kTci = 7;
    constexpr size_t kTagged = 14 + 4;  // the IPv4 header's offset
    constexpr int kRounds = 50;

    using host::driver::OffloadState;
    struct Sent {
        Bytes frame;
        OffloadState state;
    };
    std::vector<Sent> round;
    for (size_t payload : {0, 1, 18, 1000, 1472})
        round.push_back(
            {MakePartialFrame(dst, false, payload, kTci),
             {host::driver::kOffloadNeedsChecksum, host::driver::kGsoNone, 0, 14 + 4 + 20, 6}});
    for (size_t payload : {100, 1460})
        round.push_back(
            {MakePartialFrame(dst, true, payload, kTci),
             {host::driver::kOffloadNeedsChecksum, host::driver::kGsoNone, 0, 14 + 4 + 20, 16}});
    // Segments of 1518 bytes: from a TSO frame short enough for a ring slot, and from one that
    // is longer (read whole from the socket).
    constexpr uint16_t kMss = 1460;
    if (ring) {
        for (size_t payload : {kMss + 200, 3 * kMss + 7})
            round.push_back({MakePartialFrame(dst, true, payload, kTci),
                             {host::driver::kOffloadNeedsChecksum, host::driver::kGsoTcpV4, kMss,
                              14 + 4 + 20, 16}});
    }
    // A frame as a wire carries it: IPv4 header checksum and L4 checksum completed by this test.
    auto onWire = [&](Bytes f) {
        uint8_t* ip = f.data() + kTagged;
        size_t l4Length = f.size() - kTagged - 20;
        Store16(ip + 2, static_cast<uint16_t>(20 + l4Length));
        Store16(ip + 10, 0);
        Store16(ip + 10, Checksum({{ip, 20}}));
        uint8_t pseudo[12];
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0, pseudo[9] = ip[9];
        pseudo[10] = static_cast<uint8_t>(l4Length >> 8);
        pseudo[11] = static_cast<uint8_t>(l4Length);
        uint8_t* field = ip + 20 + (ip[9] == 6 ? 16 : 6);
        Store16(field, 0);
        uint16_t sum = Checksum({{pseudo, 12}, {ip + 20, l4Length}});
        Store16(field, sum == 0 && ip[9] == 17 ? 0xFFFF : sum);
        return f;
    };
    // What the far end must receive of each round, how many times.
    std::map<Bytes, int> expected, arrived;
    for (const Sent& sent : round) {
        if (sent.state.gsoType == host::driver::kGsoNone) {
            expected[onWire(sent.frame)] += kRounds;
            continue;
        }
        constexpr size_t kHeaders = kTagged + 20 + 20;
        const size_t payload = sent.frame.size() - kHeaders;
        for (size_t from = 0, index = 0; from < payload; from += kMss, ++index) {
            size_t size = std::min<size_t>(kMss, payload - from);
            Bytes segment(sent.frame.begin(), sent.frame.begin() + kHeaders);
            segment.insert(segment.end(), sent.frame.begin() + static_cast<long>(kHeaders + from),
                           sent.frame.begin() + static_cast<long>(kHeaders + from + size));
            uint8_t* ip = segment.data() + kTagged;
            Store16(ip + 4, static_cast<uint16_t>(0x1234 + index));
            uint32_t seq = htonl(0x10000001u + static_cast<uint32_t>(from));
            std::memcpy(ip + 24, &seq, 4);
            ip[33] = from + size == payload ? 0x19 : 0x10;  // FIN and PSH on the last only
            expected[onWire(segment)] += kRounds;
        }
    }
    auto tagged = [&](const Bytes& f) {
        return f.size() > kTagged + 20 && f[12] == 0x81 && f[13] == 0x00 && f[15] == kTci &&
               f[16] == 0x08 && f[17] == 0x00;
    };
    // The far side may come up after the first frames crossed: the first round is repeated until
    // one of its frames arrives.
    bool through = false;
    for (int attempt = 0; attempt < 20 && !through; ++attempt) {
        ASSERT_TRUE(WriteToTap(tap, round[0].state, round[0].frame));
        uint32_t wholeFrames = 0;
        for (const Bytes& f : ReceiveCut(far->fd(), 300, &wholeFrames))
            through = through || tagged(f);
    }
    ASSERT_TRUE(through) << "no tagged frame crossed";
    for (int r = 0; r < kRounds; ++r) {
        for (const Sent& sent : round) ASSERT_TRUE(WriteToTap(tap, sent.state, sent.frame));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int others = 0;
    uint32_t wholeFrames = 0;
    for (const Bytes& f : ReceiveCut(far->fd(), 500, &wholeFrames)) {
        if (!tagged(f)) continue;
        // Short frames may arrive padded to the wire's minimum.
        auto it = expected.end();
        for (size_t length = f.size(); length + 64 > f.size() && length > 0; --length) {
            it = expected.find(Bytes(f.begin(), f.begin() + static_cast<long>(length)));
            if (it != expected.end()) break;
        }
        if (it != expected.end())
            ++arrived[it->first];
        else
            ++others;
    }
    EXPECT_EQ(others, 0) << "tagged frames not as a wire carries them";
    if (ring) {
        EXPECT_GT(wholeFrames, 0u) << "no tagged TSO frame left whole";
    }
    for (const auto& [wire, count] : expected)
        EXPECT_EQ(arrived[wire], count) << wire.size() << "-byte frame, protocol " << int{wire[27]};
}

INSTANTIATE_TEST_SUITE_P(Offload, TaggedTapFrames, ::testing::Values("ring", "socket"),
                         [](const auto& test) { return std::string(test.param); });

// A TSO frame is read whole from the side's second socket, apart from the ring. A flush, or
// relaying stopped, takes what waits there away with the ring's frames: a later long frame is cut
// from its own copy, never from one left over.
TEST_F(OffloadTraffic, AFlushOrAStopTakesTheWholeCopiesOfLongFramesAway) {
    constexpr const char* kTap = "px-tap";
    int tap = OpenTap(topology_->B(), kTap);
    fds_.push_back(tap);
    ASSERT_GE(tap, 0) << "no tap device";
    ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " link set " + kTap + " up"), 0);
    std::shared_ptr<host::driver::PacketBackend> backend;
    RunIn(topology_->B(), [&] { backend = host::driver::PacketBackend::Open(); });
    ASSERT_NE(backend, nullptr);
    const auto handle = static_cast<uint32_t>(topology_->IndexOf(topology_->B(), kTap));
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_TRUE(backend->SetFrameEvent(handle, event->Handle()));
    ASSERT_TRUE(backend->SetFlags(handle, kAdapterFlagsTunnel));
    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    const host::driver::OffloadState tso{host::driver::kOffloadNeedsChecksum,
                                         host::driver::kGsoTcpV4, 1448, 34, 16};
    // A TSO frame of four segments whose first sequence number is `sequence`.
    auto longFrame = [&](uint32_t sequence) {
        Bytes f = MakePartialFrame(dst, true, 3 * 1448 + 100);
        uint32_t wire = htonl(sequence);
        std::memcpy(f.data() + 34 + 4, &wire, 4);
        return f;
    };
    std::vector<FrameBuffer> buffers(64);
    std::vector<FrameBuffer*> pointers;
    for (auto& buffer : buffers) pointers.push_back(&buffer);
    // The first sequence number of each segment read until none came for 300 ms (at most 256,
    // for at most 5 s: a back-end that keeps handing frames over must not hold the test).
    auto readSequences = [&] {
        std::vector<uint32_t> sequences;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sequences.size() < 256 && std::chrono::steady_clock::now() < until &&
               event->Wait(300) == host::kWaitObject0) {
            event->Reset();
            uint32_t done = 0;
            while (sequences.size() < 256 && backend->Read(handle, pointers.data(), 64, &done))
                for (uint32_t i = 0; i < done; ++i)
                    sequences.push_back(
                        ntohl(*reinterpret_cast<const uint32_t*>(buffers[i].Frame + 34 + 4)));
        }
        return sequences;
    };
    const std::vector<uint32_t> cut = {0x20000000, 0x20000000 + 1448, 0x20000000 + 2 * 1448,
                                       0x20000000 + 3 * 1448};
    for (const char* way : {"flush", "stop"}) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(WriteToTap(tap, tso, longFrame(0x10000000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (std::string(way) == "flush") {
            ASSERT_TRUE(backend->Flush(handle));
        } else {
            ASSERT_TRUE(backend->SetFlags(handle, 0));
            ASSERT_TRUE(backend->SetFlags(handle, kAdapterFlagsTunnel));
        }
        event->Reset();
        ASSERT_TRUE(WriteToTap(tap, tso, longFrame(0x20000000)));
        EXPECT_EQ(readSequences(), cut);
    }
    ASSERT_TRUE(backend->SetFlags(handle, 0));
}

// Lines the packet back-end said, kept for the test that reads them.
std::mutex noticesLock;
std::vector<std::string> notices;
void KeepNotice(bool, const char* text) {
    std::lock_guard<std::mutex> lock(noticesLock);
    notices.push_back(text);
}
size_t NoticesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(noticesLock);
    size_t n = 0;
    for (const std::string& line : notices) n += line.find(part) != std::string::npos;
    return n;
}

// The back-end's two ways of receiving, for the tests that run on both.
const auto kRingAndSocket = ::testing::Values(host::driver::PacketBackend::Transfer::kRing,
                                              host::driver::PacketBackend::Transfer::kSocket);
std::string TransferName(
    const ::testing::TestParamInfo<host::driver::PacketBackend::Transfer>& param) {
    return param.param == host::driver::PacketBackend::Transfer::kRing ? "Ring" : "Socket";
}

class RefusedFrames : public OffloadTraffic,
                      public ::testing::WithParamInterface<host::driver::PacketBackend::Transfer> {
  protected:
    void TearDown() override {
        if (backend_) RunIn(topology_->B(), [&] { backend_.reset(); });
        host::driver::PacketBackend::SetNoticeSink(nullptr);
        OffloadTraffic::TearDown();
    }
    // A tap px-tap in ns B, up, with checksum and TCP segmentation offloads, and the back-end of
    // GetParam() opened in B (backend_); *handle: the tap's.
    void OpenTapAndBackend(int* tap, uint32_t* handle) {
        constexpr const char* kTap = "px-tap";
        *tap = OpenTap(topology_->B(), kTap);
        fds_.push_back(*tap);
        ASSERT_GE(*tap, 0) << "no tap device";
        ASSERT_EQ(RunCommand("ip -n " + topology_->B() + " link set " + kTap + " up"), 0);
        RunIn(topology_->B(), [&] {
            backend_ = host::driver::PacketBackend::Open(GetParam());
            *handle = if_nametoindex(kTap);
        });
        ASSERT_NE(backend_, nullptr);
    }
    std::shared_ptr<host::driver::PacketBackend> backend_;
};

// A virtual machine's tap writes frames whose GSO type the kernel's virtio_net_hdr cannot
// express (UDP fragmentation, with and without ECN), and a TCP GSO frame in an IPv4 fragment, which
// the cut refuses, between ordinary datagrams: every datagram is read, in order; the refused frames
// are counted where losses are read (the uncut one as its wire frames), each said once; the side
// keeps relaying.
TEST_P(RefusedFrames, NoFrameStopsASideAndEachIsCounted) {
    using namespace host::driver;
    {
        std::lock_guard<std::mutex> lock(noticesLock);
        notices.clear();
    }
    PacketBackend::SetNoticeSink(KeepNotice);
    int tap = -1;
    uint32_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTapAndBackend(&tap, &handle));
    ASSERT_TRUE(backend_->SetFlags(handle, kAdapterFlagsTunnel));
    PacketBackend::Counters counters;
    ASSERT_TRUE(backend_->GetCounters(handle, &counters));
    EXPECT_EQ(counters.receiveRing, GetParam() == PacketBackend::Transfer::kRing);

    auto dst = topology_->MacOf(topology_->R(), Topology::kRight);
    constexpr size_t kSmall = 100, kLarge = 5000;
    const OffloadState partial = UdpChecksumLeftToDevice();
    auto datagram = [&](int index) {
        Bytes f = MakePartialFrame(dst, false, kSmall);
        f[42] = static_cast<uint8_t>(index);  // the partial sum covers no payload
        return f;
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteToTap(tap, partial, datagram(i)));
    Bytes large = MakePartialFrame(dst, false, kLarge);
    ASSERT_TRUE(WriteToTap(tap, {kOffloadNeedsChecksum, kGsoUdpFragments, 1000, 34, 6}, large));
    ASSERT_TRUE(
        WriteToTap(tap, {kOffloadNeedsChecksum, kGsoUdpFragments | kGsoEcn, 1000, 34, 6}, large));
    // TCP in an IPv4 fragment: the kernel hands it over with its header, the cut refuses it.
    Bytes fragment = MakePartialFrame(dst, true, kLarge);
    fragment[14 + 6] |= 0x20;
    Store16(&fragment[14 + 10], 0);
    Store16(&fragment[14 + 10], Checksum({{&fragment[14], 20}}));
    ASSERT_TRUE(WriteToTap(tap, {kOffloadNeedsChecksum, kGsoTcpV4, 1000, 34, 16}, fragment));
    for (int i = 20; i < 40; ++i) ASSERT_TRUE(WriteToTap(tap, partial, datagram(i)));

    std::vector<FrameBuffer> storage(64);
    std::vector<FrameBuffer*> buffers;
    for (FrameBuffer& b : storage) buffers.push_back(&b);
    std::vector<int> read;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (read.size() < 40 && std::chrono::steady_clock::now() < until) {
        uint32_t done = 0;
        if (!backend_->Read(handle, buffers.data(), 64, &done)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        for (uint32_t i = 0; i < done; ++i) {
            const FrameBuffer& b = storage[i];
            if (b.Length == 14 + 20 + 8 + kSmall && b.Frame[23] == 17) read.push_back(b.Frame[42]);
        }
    }
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i) expected.push_back(i);
    EXPECT_EQ(read, expected) << "every datagram, in order";

    ASSERT_TRUE(backend_->GetCounters(handle, &counters));
    EXPECT_EQ(counters.refusedDropped, 2u) << "the two UFO frames";
    EXPECT_EQ(counters.uncutDropped, 5u) << "5000 bytes in pieces of 1000";
    uint64_t lost = 0;
    ASSERT_TRUE(backend_->ReadDropCount(handle, &lost));
    EXPECT_EQ(lost, 7u);
    EXPECT_EQ(NoticesWith("px-tap: the kernel refused"), 1u);
    EXPECT_EQ(NoticesWith("px-tap: a GSO frame (type 1"), 1u);

    // And again: the side still relays, each refused frame counted.
    ASSERT_TRUE(WriteToTap(tap, {kOffloadNeedsChecksum, kGsoUdpFragments, 1000, 34, 6}, large));
    ASSERT_TRUE(WriteToTap(tap, partial, datagram(99)));
    bool crossed = false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!crossed && std::chrono::steady_clock::now() < until) {
        uint32_t done = 0;
        if (!backend_->Read(handle, buffers.data(), 64, &done))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (uint32_t i = 0; i < done; ++i) crossed |= storage[i].Frame[42] == 99;
    }
    EXPECT_TRUE(crossed);
    ASSERT_TRUE(backend_->GetCounters(handle, &counters));
    EXPECT_EQ(counters.refusedDropped, 3u);
    ASSERT_TRUE(backend_->SetFlags(handle, 0));
}

INSTANTIATE_TEST_SUITE_P(RingAndSocket, RefusedFrames, kRingAndSocket, TransferName);

}  // namespace

namespace {

using finisher_test::Fixture;

// The finisher's own fixtures (unit/support/FinisherFixtures.h), written by a virtual machine's
// tap with their vnet header, reach each receive way as the kernel hands them over: the ring's
// slots (frames without a GSO size) and the whole-frame socket (frames with one), or the socket
// way. Each way must hand over what the finisher's table says of the fixture: the frame as a wire
// carries it, the segments of its cut (the ring's whole-frame socket) or no frame and the drop
// counted by its reason as the wire frames it stands for (a GSO frame on the socket way, which
// does not cut). A TCP cut's segments may come with their checksum pending (never a UDP one's):
// completed as the engine completes them, they are the wire frames. A datagram written after each
// fixture marks its end.
class FinisherWays : public RefusedFrames {};

TEST_P(FinisherWays, EachWayHandsOverWhatTheFinisherTableSays) {
    using namespace host::driver;
    const bool ring = GetParam() == PacketBackend::Transfer::kRing;
    constexpr unsigned kUdpSegmentation = 0x20 | 0x40;  // TUN_F_USO4 | TUN_F_USO6 (Linux 6.2)
    int tap = -1;
    uint32_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTapAndBackend(&tap, &handle));
    const bool uso =
        ioctl(tap, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | kUdpSegmentation) == 0;
    auto event = host::Event::Create(host::Event::ResetMode::Manual);
    ASSERT_TRUE(backend_->SetFrameEvent(handle, event->Handle()));
    ASSERT_TRUE(backend_->SetFlags(handle, kAdapterFlagsTunnel));
    PacketBackend::Counters before;
    ASSERT_TRUE(backend_->GetCounters(handle, &before));
    ASSERT_EQ(before.receiveRing, ring);

    const finisher_test::Shape markShape{.udp = true, .payload = 61};
    const Bytes mark = finisher_test::WireFrame(markShape);
    std::vector<FrameBuffer> storage(64);
    std::vector<FrameBuffer*> buffers;
    for (FrameBuffer& b : storage) buffers.push_back(&b);
    size_t checked = 0, pendingSegments = 0;
    for (const Fixture& f : finisher_test::Fixtures()) {
        if (!f.throughTap || (f.uso && !uso)) continue;
        SCOPED_TRACE(f.name);
        ++checked;
        const bool gso = f.state.gsoType != kGsoNone;
        FinishedFrame::Kind kind = f.kind;
        DropReason reason = f.reason;
        if (!(ring && gso)) finisher_test::WithoutCut(f, &kind, &reason);
        event->Reset();
        ASSERT_TRUE(WriteToTap(tap, f.state, f.frame));
        ASSERT_TRUE(WriteToTap(tap, {}, mark));
        // Every frame handed over until the mark (5 s at most).
        std::vector<Bytes> got;
        std::vector<uint32_t> pending;
        bool marked = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!marked && std::chrono::steady_clock::now() < until) {
            uint32_t done = 0;
            if (!backend_->Read(handle, buffers.data(), 64, &done)) {
                event->Wait(100);
                event->Reset();
                continue;
            }
            for (uint32_t i = 0; i < done && !marked; ++i) {
                const uint32_t start = PendingChecksumStart(storage[i]);
                CompleteSegmentChecksum(&storage[i]);
                Bytes frame(storage[i].Frame, storage[i].Frame + storage[i].Length);
                marked = frame == mark;
                if (!marked) got.push_back(frame), pending.push_back(start);
            }
        }
        ASSERT_TRUE(marked);
        PacketBackend::Counters after;
        ASSERT_TRUE(backend_->GetCounters(handle, &after));
        uint64_t oversize = after.oversizeDropped - before.oversizeDropped;
        uint64_t longer = after.longDropped - before.longDropped;
        uint64_t uncut = after.uncutDropped - before.uncutDropped;
        before = after;
        if (kind == FinishedFrame::kWhole) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], finisher_test::WireFrame(f.shape));
        } else if (kind == FinishedFrame::kCut) {
            ASSERT_EQ(got.size(), f.wireFrames);
            const size_t headers = finisher_test::L4Offset(f.shape) + (f.shape.udp ? 8 : 20);
            Bytes payload;
            for (size_t i = 0; i < got.size(); ++i) {
                const Bytes& segment = got[i];
                EXPECT_TRUE(finisher_test::IsWireFrame(segment, f.shape));
                pendingSegments += pending[i] != 0 ? 1 : 0;
                if (pending[i] != 0 || f.shape.udp) {
                    EXPECT_EQ(pending[i], f.shape.udp ? 0 : finisher_test::L4Offset(f.shape));
                }
                payload.insert(payload.end(), segment.begin() + headers, segment.end());
            }
            EXPECT_EQ(payload, Bytes(f.frame.begin() + headers, f.frame.end()));
        } else {
            EXPECT_TRUE(got.empty());
            const bool tooLong =
                reason == DropReason::kTooLong || reason == DropReason::kGsoTooLong;
            const bool notCut =
                !tooLong && reason != DropReason::kTooShort && reason != DropReason::kChecksum;
            EXPECT_EQ(oversize, notCut ? 0 : f.wireFrames);
            EXPECT_EQ(longer, tooLong ? f.wireFrames : 0);
            EXPECT_EQ(uncut, notCut ? f.wireFrames : 0);
            continue;
        }
        EXPECT_EQ(oversize + uncut, 0u);
    }
    EXPECT_GE(checked, 12u);
    if (ring) {
        EXPECT_GT(pendingSegments, 0u) << "no TCP cut left its checksums pending";
    }
    if (!uso)
        std::cerr
            << "this kernel's tap takes no UDP segmentation: the USO fixtures were not written\n";
    ASSERT_TRUE(backend_->SetFlags(handle, 0));
}

INSTANTIATE_TEST_SUITE_P(RingAndSocket, FinisherWays, kRingAndSocket, TransferName);

}  // namespace

namespace {

// A tap (its checksum and TCP segmentation offloads on, as OpenTap leaves them) writes TCP GSO
// frames (two segments each, through the ring's whole-frame socket) and datagrams (through the
// ring's slots) in turn, as fast as it can, while another thread reads without pause: every wire
// frame is read in the order written. A datagram written after a GSO frame must not pass it when
// it reaches the ring while a Read is already walking the slots.
class WholeAndRingFrames : public RefusedFrames {};

TEST_P(WholeAndRingFrames, ComeInTheOrderWrittenWhileAReadWalks) {
    using namespace host::driver;
    int tap = -1;
    uint32_t handle = 0;
    ASSERT_NO_FATAL_FAILURE(OpenTapAndBackend(&tap, &handle));
    ASSERT_TRUE(backend_->SetFlags(handle, kAdapterFlagsTunnel));
    const pellix::netns::Mac dst = {0x02, 0x50, 0x58, 0, 0, 0x02};
    constexpr uint16_t kMss = 1448;
    constexpr uint32_t kRounds = 4000, kFrames = 3 * kRounds;
    // Each wire frame's number is the first four bytes of its payload.
    constexpr size_t kTcpPayloadAt = 14 + 20 + 20, kUdpPayloadAt = 14 + 20 + 8;
    Bytes gso = MakePartialFrame(dst, true, 2 * kMss);
    Bytes udp = MakePartialFrame(dst, false, 100);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (uint32_t round = 0; round < kRounds; ++round) {
            const uint32_t first = 3 * round, second = first + 1, third = first + 2;
            std::memcpy(gso.data() + kTcpPayloadAt, &first, 4);
            std::memcpy(gso.data() + kTcpPayloadAt + kMss, &second, 4);
            std::memcpy(udp.data() + kUdpPayloadAt, &third, 4);
            if (!WriteToTap(tap, TsoLeftToDevice(kMss), gso) ||
                !WriteToTap(tap, UdpChecksumLeftToDevice(), udp))
                break;
        }
        written = true;
    });
    std::vector<FrameBuffer> storage(64);
    std::vector<FrameBuffer*> buffers;
    for (FrameBuffer& b : storage) buffers.push_back(&b);
    std::vector<uint32_t> numbers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto quietSince = std::chrono::steady_clock::now();
         numbers.size() < kFrames && std::chrono::steady_clock::now() < until;) {
        uint32_t done = 0;
        if (!backend_->Read(handle, buffers.data(), 64, &done)) {
            if (written && std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1))
                break;
            continue;
        }
        quietSince = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < done; ++i) {
            const FrameBuffer& frame = storage[i];
            if (frame.Length < kTcpPayloadAt + 4 || frame.Frame[12] != 0x08) continue;
            const size_t at = frame.Frame[23] == 6 ? kTcpPayloadAt : kUdpPayloadAt;
            uint32_t number = 0;
            std::memcpy(&number, frame.Frame + at, 4);
            numbers.push_back(number);
        }
    }
    writer.join();
    ASSERT_EQ(numbers.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(numbers[i], i) << "position " << i;
    ASSERT_TRUE(backend_->SetFlags(handle, 0));
}

INSTANTIATE_TEST_SUITE_P(Ring, WholeAndRingFrames,
                         ::testing::Values(host::driver::PacketBackend::Transfer::kRing),
                         TransferName);

}  // namespace
