// Impairment of real traffic: UDP from ns L to ns R through the bridge in ns B. Flow 0 takes UDP to
// port 5000 (50 ms constant delay, 10 % loss); UDP to port 6000 belongs to no flow. The far end
// reads each datagram's kernel receive time and compares it with the send time carried inside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowDefinition.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LossDecision.h"
#include "engine/Random.h"
#include "host/driver/Loopback.h"
#include "netns/support/ServerBridge.h"
#include "netns/support/Topology.h"
#include "platform/Trace.h"

using pellix::netns::CaptureFiles;
using pellix::netns::OpenServerBridge;
using pellix::netns::RunCommand;
using pellix::netns::RunIn;
using pellix::netns::Topology;

namespace {

constexpr int kFlow = 0;
constexpr int kFilter = 7;
constexpr uint16_t kImpairedPort = 5000;
constexpr uint16_t kPlainPort = 6000;
constexpr int kDatagrams = 2000;  // per port

uint64_t RealtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

struct Datagram {
    uint32_t sequence;
    uint64_t sentNs;
};

// A UDP socket made inside a namespace (it stays bound to that namespace's stack).
int UdpSocketIn(const std::string& ns, uint16_t bindPort) {
    int fd = -1;
    RunIn(ns, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (bindPort != 0) {
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            int size = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(bindPort);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                fd = -1;
            }
        }
    });
    return fd;
}

// One received datagram with its kernel receive time; false when none came within timeoutMs.
bool ReceiveTimed(int fd, Datagram* d, uint64_t* kernelNs, int timeoutMs) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t payload[64];
    char control[128];
    iovec iov{payload, sizeof payload};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < static_cast<ssize_t>(sizeof(Datagram))) return false;
    std::memcpy(d, payload, sizeof *d);
    *kernelNs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            *kernelNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
        }
    }
    return *kernelNs != 0;
}

struct Received {
    std::vector<uint32_t> sequences;
    std::vector<double> delaysMs;  // kernel receive time minus send time
};

Received Drain(int fd) {
    Received r;
    Datagram d{};
    uint64_t kernelNs = 0;
    while (ReceiveTimed(fd, &d, &kernelNs, 500)) {
        r.sequences.push_back(d.sequence);
        r.delaysMs.push_back((static_cast<double>(kernelNs) - static_cast<double>(d.sentNs)) / 1e6);
    }
    return r;
}

constexpr uint32_t kLeftAddress = 0x0A4D0001;   // 10.77.0.1, ns L's
constexpr uint32_t kRightAddress = 0x0A4D0002;  // 10.77.0.2, ns R's

// Sends one datagram from fd to address:port (host order); false when it did not go whole.
bool SendUdp(int fd, uint32_t address, uint16_t port, const void* payload, size_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return sendto(fd, payload, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
}

// The datagrams that reach fd until none comes for two seconds.
size_t CountArrivals(int fd) {
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char received[2048];
    size_t arrived = 0;
    while (recv(fd, received, sizeof received, 0) > 0) ++arrived;
    return arrived;
}

// A TCP socket made inside a namespace, listening on `listenPort` when it is not 0; its sends and
// receives (connect and accept too) give up after two seconds.
int TcpSocketIn(const std::string& ns, uint16_t listenPort) {
    int fd = -1;
    RunIn(ns, [&] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (listenPort == 0) return fd;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listenPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool TcpConnect(int fd, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// Reads exactly `size` bytes (false on a time-out or an early end).
bool ReadExactly(int fd, size_t size) {
    char buffer[4096];
    while (size > 0) {
        const ssize_t n = recv(fd, buffer, std::min(size, sizeof buffer), 0);
        if (n <= 0) return false;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void SetFilterItems(sMaskParameter& p, std::initializer_list<int> items) {
    p.bDefined = true;
    p.nNumOfItem = 0;
    for (int item : items) p.anValues[p.nNumOfItem++] = static_cast<unsigned char>(item);
}
void SetFilterText(sMaskParameter& p, const char* text) {
    p.bDefined = true;
    p.bOpenValues = 1;
    std::strncpy(reinterpret_cast<char*>(p.anOpenValues), text, sizeof p.anOpenValues - 1);
}

// A filter (kFilter unless told) of the RTP of Alice's calls (the SIP From holds "alice"), IPv4,
// written for side `origin`: on the other side its criteria are mirrored (From reads as To).
void SetAlicesCallsFilter(sContext& c, const char* name, int filter = kFilter,
                          int origin = INTERFACE_A) {
    sMaskList& f = c.sMaskList[filter];
    std::strcpy(f.sBasic.Identification, name);
    f.sBasic.cSensOrigine = origin;
    SetFilterItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
    SetFilterText(f.sBasic.sParam[kSlotRtpSipFrom], "alice");
    f.sBasic.sParam[kSlotRtpSipFrom].nOperator = 3;
}
// Loss law 1, `percent` % of the frames, on flow kFlow's side `side`.
void SetLoss(sContext& c, const char* name, double percent, int side) {
    sLawList& loss = c.sLawListPerte[1];
    std::strcpy(loss.Identification, name);
    loss.sParam.nLaw = LAW_PERCENTAGE;
    loss.sParam.u.tPercent.d = percent;
    c.anLawPerte[kFlow][side] = 1;
}

class ImpairTraffic : public ::testing::Test {
  protected:
    void SetUp() override {
        PELLIX_REQUIRE_ROOT();
        savedTrace_ = nTraceLevel.exchange(0);
        host::driver::Loopback::Uninstall();
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        theRandom.Seed(2024);
        std::string error;
        Topology::Options options;
        options.ipv4 = true;
        topology_ = Topology::Create(options, &error);
        ASSERT_NE(topology_, nullptr) << error;
        ASSERT_TRUE(OpenServerBridge(*topology_, &theBridge));
        for (int side = 0; side < kSideCount; ++side) abInterfaceDefined[side].store(true);
        ASSERT_TRUE(StartLawThreads());
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        if (theBridge) theBridge->fStop(kFlow);
        StopLawThreads();
        if (theBridge) {
            RunIn(topology_->B(), [&] { theBridge.reset(); });
        }
        for (int fd : fds_) close(fd);
        ResetEngineModel();
        ResetFlowDefinitions();
        sGlobalContext.Reset();
        nTraceLevel.store(savedTrace_);
    }

    // No law on any flow and side.
    static void ClearLaws(sContext& c) {
        for (int flow = 0; flow < NB_FLOW; ++flow) {
            for (int side = 0; side < kSideCount; ++side) {
                c.anLawPerte[flow][side] = -1;
                c.anLawRetard[flow][side] = -1;
                c.anLawPacket[flow][side] = -1;
            }
        }
    }
    // Activates both sides; ARP and ICMP belong to no flow, so the path is up once a ping crosses.
    void ActivateAndWaitForPath() {
        ASSERT_TRUE(RunIn(topology_->B(), [&] {
            ASSERT_TRUE(theBridge->fActiveInterface(INTERFACE_A));
            ASSERT_TRUE(theBridge->fActiveInterface(INTERFACE_B));
        }));
        for (int side = 0; side < kSideCount; ++side) anInterfaceActive[side].store(1);
        bool up = false;
        for (int attempt = 0; attempt < 20 && !up; ++attempt) {
            up = RunCommand("ip netns exec " + topology_->L() +
                            " ping -c 1 -W 1 10.77.0.2 >/dev/null") == 0;
        }
        ASSERT_TRUE(up) << "no path through the bridge";
    }
    // Starts the flow and waits until its generators have installed `tables` tables.
    void StartFlowAndWaitForTables(uint64_t tables) {
        uint64_t installed = LawTablesInstalled();
        sStartFlow start{};
        start.nFlowId = kFlow;
        ASSERT_TRUE(theBridge->fStart(start));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (LawTablesInstalled() < installed + tables &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(LawTablesInstalled(), installed + tables);
    }

    std::unique_ptr<Topology> topology_;
    std::vector<int> fds_;
    bool started_ = false;
    uint32_t savedTrace_ = 0;
};

// Filter kFilter: IPv4, UDP to port 5000.
void SetUdp5000Filter(sContext& c) {
    sMaskList& f = c.sMaskList[kFilter];
    std::strcpy(f.sBasic.Identification, "udp5000");
    SetFilterItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
    SetFilterItems(f.sBasic.sParam[kSlotProtocol], {17});
    SetFilterText(f.sBasic.sParam[kSlotDestinationPort], "5000");
}

TEST_F(ImpairTraffic, DelayAndLossReachTheFarEndOnlyOnTheImpairedFlow) {
    // Flow 0 on side A: UDP to port 5000, 50 ms constant delay and 10 % loss.
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        SetUdp5000Filter(c);
        sLawList& loss = c.sLawListPerte[1];
        std::strcpy(loss.Identification, "ten percent");
        loss.sParam.nLaw = LAW_PERCENTAGE;
        loss.sParam.u.tPercent.d = 10;
        sLawList& delay = c.sLawListRetard[1];
        std::strcpy(delay.Identification, "fifty ms");
        delay.sParam.nLaw = LAW_CONSTANT;
        delay.sParam.u.tFixe.dRetardFixe = 50;
        c.anLawPerte[kFlow][INTERFACE_A] = 1;
        c.anLawRetard[kFlow][INTERFACE_A] = 1;
        return true;
    });
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_A));
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    // The loss and the delay generator each install a table.
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(2));

    int sender = UdpSocketIn(topology_->L(), 0);
    int impaired = UdpSocketIn(topology_->R(), kImpairedPort);
    int plain = UdpSocketIn(topology_->R(), kPlainPort);
    fds_ = {sender, impaired, plain};
    ASSERT_GE(sender, 0);
    ASSERT_GE(impaired, 0);
    ASSERT_GE(plain, 0);

    auto sendTo = [&](uint16_t port, uint32_t sequence) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x0A4D0002);  // 10.77.0.2
        Datagram d{sequence, RealtimeNs()};
        uint8_t payload[64] = {};
        std::memcpy(payload, &d, sizeof d);
        ASSERT_EQ(
            sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof payload));
    };
    for (uint32_t i = 0; i < kDatagrams; ++i) {
        sendTo(kImpairedPort, i);
        sendTo(kPlainPort, i);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Received onImpaired = Drain(impaired);
    Received onPlain = Drain(plain);

    // The untouched flow: everything arrives, none of it held 50 ms.
    EXPECT_EQ(onPlain.sequences.size(), static_cast<size_t>(kDatagrams));
    ASSERT_FALSE(onPlain.delaysMs.empty());
    std::sort(onPlain.delaysMs.begin(), onPlain.delaysMs.end());
    EXPECT_LT(onPlain.delaysMs[onPlain.delaysMs.size() / 2], 50.0);

    // The impaired flow: 10 % lost within the binomial tolerance (five standard deviations), and
    // no datagram arrives before its 50 ms.
    const double n = kDatagrams;
    const double lost = n - static_cast<double>(onImpaired.sequences.size());
    EXPECT_NEAR(lost, 0.1 * n, 5 * std::sqrt(n * 0.1 * 0.9) + 1);
    ASSERT_FALSE(onImpaired.delaysMs.empty());
    std::sort(onImpaired.delaysMs.begin(), onImpaired.delaysMs.end());
    EXPECT_GE(onImpaired.delaysMs.front(), 50.0 - 0.1);
    std::printf(
        "impaired: %zu of %d received, delay min %.3f median %.3f max %.3f ms; "
        "plain median %.3f ms\n",
        onImpaired.sequences.size(), kDatagrams, onImpaired.delaysMs.front(),
        onImpaired.delaysMs[onImpaired.delaysMs.size() / 2], onImpaired.delaysMs.back(),
        onPlain.delaysMs[onPlain.delaysMs.size() / 2]);

    sGetStats stats{};
    ASSERT_TRUE(theBridge->fGetStats(&stats));
    EXPECT_EQ(stats.StatInterface[kFlow][INTERFACE_A].PacketLost, static_cast<uint32_t>(lost));
}

}  // namespace

namespace {

TEST_F(ImpairTraffic, RtpOfASipCallFollowsTheCallsFlow) {
    // Flow 0 on side A: the RTP streams of the calls Alice places lose half their frames. The
    // INVITE announces 10.77.0.2 port 40000; other UDP belongs to no flow.
    constexpr uint16_t kMediaPort = 40000;
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        SetAlicesCallsFilter(c, "alice's calls");
        SetLoss(c, "half", 50, INTERFACE_A);
        return true;
    });
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_A));
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(1));

    int sender = UdpSocketIn(topology_->L(), 0);
    int media = UdpSocketIn(topology_->R(), kMediaPort);
    int plain = UdpSocketIn(topology_->R(), kPlainPort);
    int signalling = UdpSocketIn(topology_->R(), 5060);
    fds_ = {sender, media, plain, signalling};
    for (int fd : fds_) ASSERT_GE(fd, 0);
    auto sendTo = [&](uint16_t port, const void* payload, size_t size) {
        ASSERT_TRUE(SendUdp(sender, kRightAddress, port, payload, size));
    };
    const std::string invite =
        "INVITE sip:bob@10.77.0.2 SIP/2.0\r\nCall-ID: netns-call\r\n"
        "From: <sip:alice@10.77.0.1>;tag=7\r\nTo: <sip:bob@10.77.0.2>\r\nCSeq: 1 INVITE\r\n"
        "Content-Type: application/sdp\r\n\r\nv=0\r\nc=IN IP4 10.77.0.2\r\n"
        "m=audio 40000 RTP/AVP 0\r\n";
    sendTo(5060, invite.data(), invite.size());
    char received[2048];
    timeval tv{2, 0};
    setsockopt(signalling, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(recv(signalling, received, sizeof received, 0), static_cast<ssize_t>(invite.size()))
        << "the INVITE itself is relayed untouched";

    for (uint32_t i = 0; i < kDatagrams; ++i) {
        uint8_t rtp[64] = {0x80, 0, 0, 0};
        Datagram d{i, RealtimeNs()};
        std::memcpy(rtp + 12, &d, sizeof d);
        sendTo(kMediaPort, rtp, sizeof rtp);
        Datagram p{i, RealtimeNs()};
        sendTo(kPlainPort, &p, sizeof p);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t mediaCount = 0;
    for (;;) {
        setsockopt(media, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (recv(media, received, sizeof received, 0) <= 0) break;
        ++mediaCount;
    }
    Received onPlain = Drain(plain);
    EXPECT_EQ(onPlain.sequences.size(), static_cast<size_t>(kDatagrams));
    const double n = kDatagrams;
    EXPECT_NEAR(n - static_cast<double>(mediaCount), 0.5 * n, 5 * std::sqrt(n * 0.25) + 1);
    std::printf("call media: %zu of %d received; other UDP: %zu\n", mediaCount, kDatagrams,
                onPlain.sequences.size());
}

// A re-INVITE on the same address and port that adds telephone events: the events then reach the
// flow whose filter asks for them (RTP of Alice's calls carrying event 5), which loses them all,
// while the call's voice frames, no events, stay out of it.
TEST_F(ImpairTraffic, TelephoneEventsAddedByAReInviteReachTheirFlow) {
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        SetAlicesCallsFilter(c, "alice's events");
        SetFilterItems(c.sMaskList[kFilter].sBasic.sParam[kSlotDtmf], {5});
        SetLoss(c, "all", 100, INTERFACE_A);
        return true;
    });
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_A));
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(1));

    constexpr uint16_t kMediaPort = 40000;
    int sender = UdpSocketIn(topology_->L(), 0);
    int media = UdpSocketIn(topology_->R(), kMediaPort);
    int signalling = UdpSocketIn(topology_->R(), 5060);
    fds_ = {sender, media, signalling};
    for (int fd : fds_) ASSERT_GE(fd, 0);
    timeval tv{2, 0};
    setsockopt(signalling, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char received[2048];
    auto sendTo = [&](uint16_t port, const void* payload, size_t size) {
        ASSERT_TRUE(SendUdp(sender, kRightAddress, port, payload, size));
    };
    auto invite = [&](int cseq, const std::string& sdpMedia) {
        const std::string message =
            "INVITE sip:bob@10.77.0.2 SIP/2.0\r\nCall-ID: netns-dtmf\r\n"
            "From: <sip:alice@10.77.0.1>;tag=7\r\nTo: <sip:bob@10.77.0.2>\r\nCSeq: " +
            std::to_string(cseq) + " INVITE\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n" +
            "c=IN IP4 10.77.0.2\r\n" + sdpMedia;
        sendTo(5060, message.data(), message.size());
        ASSERT_EQ(recv(signalling, received, sizeof received, 0),
                  static_cast<ssize_t>(message.size()));
    };
    auto sendRtp = [&](int count, uint8_t payloadType) {
        for (int i = 0; i < count; ++i) {
            uint8_t rtp[16] = {
                0x80, payloadType, 0,   static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 1, 5,
                0x0A, 0,           0xA0};
            sendTo(kMediaPort, rtp, sizeof rtp);
        }
        return CountArrivals(media);
    };
    ASSERT_NO_FATAL_FAILURE(invite(1, "m=audio 40000 RTP/AVP 0\r\n"));
    EXPECT_EQ(sendRtp(10, 101), 10u) << "no telephone events announced yet";
    ASSERT_NO_FATAL_FAILURE(
        invite(2, "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
    EXPECT_EQ(sendRtp(10, 101), 0u) << "the events are the flow's, which loses them";
    EXPECT_EQ(sendRtp(10, 0), 10u) << "voice frames carry no event";
}

// A forked call: Alice's INVITE is answered by two forks of Bob (200 OKs with to-tags f1 and f2,
// media at 10.77.0.2 ports 40000 and 40002, both with telephone events), both acknowledged. Flow
// 0 takes the call's RTP and loses all of it coming from Bob. Alice's BYE to fork 1 (Call-ID and
// that dialog's tags) releases fork 1's streams, which then reach Alice through no flow, while
// fork 2's voice and events stay the call's flow's.
TEST_F(ImpairTraffic, AByeToOneForkOfACallLeavesTheOtherForksMediaInTheFlow) {
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        // The offer is learned on the side that receives the INVITE, the answers on the other:
        // each side has the filter written for it.
        for (int side : {INTERFACE_A, INTERFACE_B}) {
            SetAlicesCallsFilter(c, "alice's calls", kFilter + side, side);
        }
        SetLoss(c, "all", 100, INTERFACE_B);
        return true;
    });
    for (int side : {INTERFACE_A, INTERFACE_B}) {
        ASSERT_TRUE(theBridge->fSetMask(kFilter + side, kFlow, side));
    }
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(1));

    const int aliceSip = UdpSocketIn(topology_->L(), 5060);
    const int bobSip = UdpSocketIn(topology_->R(), 5060);
    struct Fork {
        const char* tag;
        uint16_t mediaPort;  // Bob's, the stream the fork's answer announces
        uint16_t alicePort;  // where its RTP goes: no stream of the call
        int media = -1;
        int alice = -1;
    } forks[] = {{"f1", 40000, 41000}, {"f2", 40002, 41002}};
    fds_ = {aliceSip, bobSip};
    for (Fork& f : forks) {
        f.media = UdpSocketIn(topology_->R(), f.mediaPort);
        f.alice = UdpSocketIn(topology_->L(), f.alicePort);
        fds_.push_back(f.media);
        fds_.push_back(f.alice);
    }
    for (int fd : fds_) ASSERT_GE(fd, 0);
    // A SIP message of the call from Alice (to Bob) or from Bob, relayed untouched.
    const std::string alice = "<sip:alice@10.77.0.1>;tag=a1";
    auto sip = [&](bool fromAlice, const std::string& first, const std::string& from,
                   const std::string& to, const std::string& cseq, const std::string& sdp) {
        const std::string message =
            first + "\r\nCall-ID: netns-fork\r\nFrom: " + from + "\r\nTo: " + to +
            "\r\nCSeq: " + cseq + "\r\n" +
            (sdp.empty() ? "\r\n" : "Content-Type: application/sdp\r\n\r\nv=0\r\nc=IN IP4 " + sdp);
        const int sender = fromAlice ? aliceSip : bobSip;
        const int receiver = fromAlice ? bobSip : aliceSip;
        ASSERT_TRUE(SendUdp(sender, fromAlice ? kRightAddress : kLeftAddress, 5060, message.data(),
                            message.size()));
        timeval tv{2, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char received[2048];
        ASSERT_EQ(recv(receiver, received, sizeof received, 0),
                  static_cast<ssize_t>(message.size()))
            << first;
    };
    // Voice (type 0) and telephone events (type 101) from the fork's stream to Alice: how many
    // of the 20 arrive.
    auto sendForkMedia = [&](const Fork& f) {
        for (int i = 0; i < 10; ++i) {
            for (int type : {0, 101}) {
                // RTP version 2, sequence i, SSRC 2; as an event: event 5, volume 10, 160 long.
                const uint8_t t = static_cast<uint8_t>(type), n = static_cast<uint8_t>(i);
                const uint8_t rtp[16] = {0x80, t, 0, n, 0, 0, 0, 0, 0, 0, 0, 2, 5, 0x0A, 0, 0xA0};
                EXPECT_TRUE(SendUdp(f.media, kLeftAddress, f.alicePort, rtp, sizeof rtp));
            }
        }
        return CountArrivals(f.alice);
    };
    const std::string bob = "<sip:bob@10.77.0.2>";
    ASSERT_NO_FATAL_FAILURE(sip(true, "INVITE sip:bob@10.77.0.2 SIP/2.0", alice, bob, "1 INVITE",
                                "10.77.0.1\r\nm=audio 49170 RTP/AVP 0\r\n"));
    for (const Fork& f : forks) {
        ASSERT_NO_FATAL_FAILURE(sip(false, "SIP/2.0 200 OK", alice, bob + ";tag=" + f.tag,
                                    "1 INVITE",
                                    "10.77.0.2\r\nm=audio " + std::to_string(f.mediaPort) +
                                        " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"));
    }
    for (const Fork& f : forks) {
        ASSERT_NO_FATAL_FAILURE(
            sip(true, "ACK sip:bob@10.77.0.2 SIP/2.0", alice, bob + ";tag=" + f.tag, "1 ACK", ""));
    }
    for (const Fork& f : forks) EXPECT_EQ(sendForkMedia(f), 0u) << "fork " << f.tag;
    ASSERT_NO_FATAL_FAILURE(
        sip(true, "BYE sip:bob@10.77.0.2 SIP/2.0", alice, bob + ";tag=f1", "2 BYE", ""));
    EXPECT_EQ(sendForkMedia(forks[0]), 20u) << "fork 1 has ended: its media is in no flow";
    EXPECT_EQ(sendForkMedia(forks[1]), 0u) << "fork 2 goes on in the call's flow";
}

// Extended FTP over IPv4 through real TCP connections. Flow 0's filter is TCP to port 21 with the
// FTP-data criterion, on both sides: it follows the control connection without taking it. A 229
// reply to EPSV names no address (its data connection is at the reply's sender, the server); an
// EPRT of family 1 names the client's. Each announced data connection is the flow's in both
// directions.
TEST_F(ImpairTraffic, ExtendedFtpAnnouncementsBringTheirDataConnectionsIntoTheFlow) {
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        sMaskList& f = c.sMaskList[kFilter];
        std::strcpy(f.sBasic.Identification, "ftp data");
        SetFilterItems(f.sBasic.sParam[kSlotIpFrameVersion], {1});
        SetFilterItems(f.sBasic.sParam[kSlotProtocol], {6});
        SetFilterText(f.sBasic.sParam[kSlotDestinationPort], "21");
        SetFilterItems(f.sBasic.sParam[kSlotFtpData], {});
        return true;
    });
    // Written for side A, the filter reads "from port 21" on side B; the FTP-data case follows the
    // control connection either way.
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_A));
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_B));
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(0));

    // The control connection: the client in L, the server in R.
    const int listener = TcpSocketIn(topology_->R(), 21);
    const int client = TcpSocketIn(topology_->L(), 0);
    fds_ = {listener, client};
    ASSERT_GE(listener, 0);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(TcpConnect(client, kRightAddress, 21));
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    fds_.push_back(server);
    timeval tv{2, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    const struct {
        const char* name;
        bool passive;  // the server announces and listens; else the client does
        std::string line;
        uint16_t dataPort;
    } cases[] = {
        {"229 reply to EPSV", true, "229 Entering Extended Passive Mode (|||50021|)\r\n", 50021},
        {"EPRT of family 1", false, "EPRT |1|10.77.0.1|50022|\r\n", 50022},
    };
    for (const auto& c : cases) {
        // One write: the line goes out on a segment with PSH.
        const int announcer = c.passive ? server : client;
        const int reader = c.passive ? client : server;
        ASSERT_EQ(send(announcer, c.line.data(), c.line.size(), 0),
                  static_cast<ssize_t>(c.line.size()))
            << c.name;
        ASSERT_TRUE(ReadExactly(reader, c.line.size())) << c.name;
        sGetStats stats{};
        ASSERT_TRUE(theBridge->fGetStats(&stats));  // clears the counters

        // The data connection: 1000 bytes each way, then both ends close.
        const int dataListener =
            TcpSocketIn(c.passive ? topology_->R() : topology_->L(), c.dataPort);
        const int connector = TcpSocketIn(c.passive ? topology_->L() : topology_->R(), 0);
        fds_.push_back(dataListener);
        fds_.push_back(connector);
        ASSERT_GE(dataListener, 0) << c.name;
        ASSERT_GE(connector, 0) << c.name;
        ASSERT_TRUE(TcpConnect(connector, c.passive ? kRightAddress : kLeftAddress, c.dataPort))
            << c.name;
        const int accepted = accept4(dataListener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0) << c.name;
        fds_.push_back(accepted);
        setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string block(1000, 'x');
        ASSERT_EQ(send(connector, block.data(), block.size(), 0), 1000) << c.name;
        ASSERT_TRUE(ReadExactly(accepted, block.size())) << c.name;
        ASSERT_EQ(send(accepted, block.data(), block.size(), 0), 1000) << c.name;
        ASSERT_TRUE(ReadExactly(connector, block.size())) << c.name;
        shutdown(connector, SHUT_WR);
        char end;
        EXPECT_EQ(recv(accepted, &end, 1, 0), 0) << c.name;
        shutdown(accepted, SHUT_WR);
        EXPECT_EQ(recv(connector, &end, 1, 0), 0) << c.name;

        // At least the handshake's frame, the data and the FIN of each end, on each side; the
        // counters of a batch land once it is sent.
        uint64_t taken[kSideCount] = {};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(theBridge->fGetStats(&stats));
            for (int side = 0; side < kSideCount; ++side) {
                taken[side] += stats.StatInterface[kFlow][side].PacketReceived;
            }
        } while ((taken[INTERFACE_A] < 3 || taken[INTERFACE_B] < 3) &&
                 std::chrono::steady_clock::now() < until);
        EXPECT_GE(taken[INTERFACE_A], 3u) << c.name << ": frames from L";
        EXPECT_GE(taken[INTERFACE_B], 3u) << c.name << ": frames from R";
        std::printf("%s: data connection frames in the flow: %llu from L, %llu from R\n", c.name,
                    static_cast<unsigned long long>(taken[INTERFACE_A]),
                    static_cast<unsigned long long>(taken[INTERFACE_B]));
    }
}

}  // namespace

namespace {

// A captured flow at the highest rate the test's senders reach, UDP both ways at once: each
// direction's capture records carry the kernel's receive time, never before the datagram's send
// time and never going back, and the text trace has one line per record, or says how many it
// misses.
TEST_F(ImpairTraffic, ACapturedFlowAtFullRateKeepsItsTimesAndOneLinePerRecord) {
    constexpr uint16_t kPort = 5000;
    constexpr int kPerDirection = 60000;
    constexpr size_t kPayload = 1000;
    const std::string name = "px-rate-capture-" + std::to_string(getpid());
    const CaptureFiles remove(name);
    // Flow 0 on both sides: UDP to port 5000, which loses 1 % (a flow is traced once a law runs).
    sGlobalContext.Update([](sContext& c) {
        ClearLaws(c);
        SetUdp5000Filter(c);
        sLawList& loss = c.sLawListPerte[1];
        std::strcpy(loss.Identification, "one percent");
        loss.sParam.nLaw = LAW_PERCENTAGE;
        loss.sParam.u.tPercent.d = 1;
        c.anLawPerte[kFlow][INTERFACE_A] = 1;
        c.anLawPerte[kFlow][INTERFACE_B] = 1;
        return true;
    });
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_A));
    ASSERT_TRUE(theBridge->fSetMask(kFilter, kFlow, INTERFACE_B));
    sSetEtherealName capture{};
    capture.nContext = kFlow;
    std::strncpy(reinterpret_cast<char*>(capture.FN), name.c_str(), sizeof capture.FN - 1);
    ASSERT_TRUE(theBridge->fSetEtherealName(&capture));
    ASSERT_NO_FATAL_FAILURE(ActivateAndWaitForPath());
    ASSERT_NO_FATAL_FAILURE(StartFlowAndWaitForTables(2));

    int left = UdpSocketIn(topology_->L(), kPort);
    int right = UdpSocketIn(topology_->R(), kPort);
    fds_ = {left, right};
    ASSERT_GE(left, 0);
    ASSERT_GE(right, 0);
    auto flood = [](int fd, uint32_t to) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(to);
        uint8_t payload[kPayload] = {};
        for (uint32_t i = 0; i < kPerDirection; ++i) {
            Datagram d{i, RealtimeNs()};
            std::memcpy(payload, &d, sizeof d);
            sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
        }
    };
    const auto begin = std::chrono::steady_clock::now();
    std::thread toRight(flood, left, 0x0A4D0002u), toLeft(flood, right, 0x0A4D0001u);
    toRight.join();
    toLeft.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(theBridge->fStop(kFlow));  // writes what is pending and closes the files
    uint32_t captureMissing = 0;
    CopyCaptureCounters(kFlow, nullptr, &captureMissing);
    const uint32_t textMissing = TextLinesNotWritten(kFlow);

    std::ifstream pcapFile(remove.Pcap(), std::ios::binary);
    const std::string pcap((std::istreambuf_iterator<char>(pcapFile)),
                           std::istreambuf_iterator<char>());
    ASSERT_GE(pcap.size(), 24u);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, pcap.data() + at, 4);
        return v;
    };
    struct Record {
        uint64_t us;
        bool aToB;
    };
    std::vector<Record> records;
    uint64_t last[2] = {0, 0};
    size_t backwards = 0, early = 0, crossSteps = 0;
    uint64_t largestCrossStep = 0;
    for (size_t at = 24; at + 16 <= pcap.size();) {
        const uint32_t stored = u32(at + 8);
        ASSERT_LE(at + 16 + stored, pcap.size());
        ASSERT_GE(stored, 42u + sizeof(Datagram));
        const uint8_t* frame = reinterpret_cast<const uint8_t*>(pcap.data() + at + 16);
        const Record r{uint64_t{u32(at)} * 1000000 + u32(at + 4), frame[29] == 1};  // 10.77.0.1
        Datagram d;
        std::memcpy(&d, frame + 42, sizeof d);
        if (r.us < d.sentNs / 1000) ++early;
        if (r.us < last[r.aToB]) ++backwards;
        if (!records.empty() && records.back().aToB != r.aToB && r.us < records.back().us) {
            ++crossSteps;
            largestCrossStep = std::max(largestCrossStep, records.back().us - r.us);
        }
        last[r.aToB] = r.us;
        records.push_back(r);
        at += 16 + stored;
    }
    EXPECT_EQ(early, 0u) << "records dated before their datagram was sent";
    EXPECT_EQ(backwards, 0u) << "records going back in time within a direction";

    std::ifstream textFile(remove.Text(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(textFile)),
                           std::istreambuf_iterator<char>());
    size_t frameLines = 0, numbered = 0, notCaptured = 0, mismatched = 0;
    int64_t lastNumber = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without its CR LF";
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        ASSERT_EQ(line.find('\n'), std::string::npos) << "one line per record: " << line;
        ++frameLines;  // the flow's text trace has no event line here
        if (line[0] == '\t') {
            EXPECT_NE(line.find(std::string("\t") + kNotCapturedText), std::string::npos) << line;
            ++notCaptured;
            continue;
        }
        const int64_t number = std::stoll(line);
        ASSERT_GT(number, lastNumber) << line;
        ASSERT_LE(number, static_cast<int64_t>(records.size())) << line;
        lastNumber = number;
        ++numbered;
        // The line's time (milliseconds) and direction are its record's.
        const Record& r = records[number - 1];
        char when[16];
        snprintf(when, sizeof when, ":%02u.%03u\t", static_cast<unsigned>(r.us / 1000000 % 60),
                 static_cast<unsigned>(r.us / 1000 % 1000));
        if (line.find(when) == std::string::npos ||
            line.find(r.aToB ? "\tA to B\t" : "\tB to A\t") == std::string::npos)
            ++mismatched;
    }
    EXPECT_EQ(mismatched, 0u);
    // Every frame reserved both: each file holds it or counts it as missing.
    EXPECT_EQ(records.size() + captureMissing, frameLines + textMissing);
    EXPECT_LE(notCaptured, captureMissing);
    if (textMissing == 0) {
        EXPECT_EQ(numbered, records.size());
        EXPECT_EQ(notCaptured, captureMissing);
    }
    std::printf(
        "captured flow: %zu records (%u missing) in %.2f s, %zu text lines (%u missing); "
        "%zu steps back between directions, the largest %llu us\n",
        records.size(), captureMissing, seconds, frameLines, textMissing, crossSteps,
        static_cast<unsigned long long>(largestCrossStep));
}

}  // namespace
