// Real-traffic test topology: three network namespaces joined by veth pairs.
//
//   ns L  [kLeft] --veth-- [kBridgeA]  ns B  [kBridgeB] --veth-- [kRight]  ns R
//
// ns L is the traffic source, ns B holds the two interfaces the server bridges, ns R is the
// sink. Namespace names are unique per topology ("pxt-<pid>-<n>-L"...), so tests may run in
// parallel; leftovers of dead test processes are removed when a topology is made, and a topology
// removes its namespaces (and with them its links) when destroyed, also when the test failed.
// IPv6 is off in all three namespaces (quiet links), kLeft and kRight keep the offloads Linux
// gives a veth (tx checksumming, TSO, UDP segmentation), as a user's containers do; every link is
// up. With Options::ipv4, kLeft has 10.77.0.1/24 and kRight 10.77.0.2/24.
//
// The test process runs `ip` and `ethtool` to build it (the server never runs a command). Every
// function needs root: call PELLIX_REQUIRE_ROOT() first in a test.
//
// Code runs inside a namespace on a thread of its own that setns() into it: RunIn waits for it,
// ThreadIn returns the thread. Threads started from such a thread stay in that namespace.
//
// Thread safety: a Topology is used by one test thread; RawSocket by one thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define PELLIX_REQUIRE_ROOT()                                                  \
    do {                                                                       \
        if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)"; \
    } while (0)

namespace pellix::netns {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

// Ethertype of the test frames (IEEE local experimental): no host stack answers it.
constexpr uint16_t kTestEthertype = 0x88B5;
// A destination nobody owns: frames addressed to it cross a bridge.
constexpr Mac kFarMac = {0x02, 0x77, 0, 0, 0, 0x99};

// Runs a shell command; its output goes to stderr. Returns its exit status (-1 when not run).
int RunCommand(const std::string& command);

// Moves the calling thread into the named namespace. False when it cannot.
bool EnterNamespace(const std::string& ns);
// Runs fn on a new thread inside the namespace and waits for it. False when setns failed (fn
// then did not run).
bool RunIn(const std::string& ns, const std::function<void()>& fn);
// Starts fn on a new thread inside the namespace; the caller joins it. fn does not run when
// setns fails (a failure is then recorded with ADD_FAILURE).
std::thread ThreadIn(const std::string& ns, std::function<void()> fn);

// A test's capture files (NAME.pcap and NAME.txt in the working directory), removed when it ends.
struct CaptureFiles {
    explicit CaptureFiles(std::string base) : name(std::move(base)) {}
    ~CaptureFiles() {
        unlink(Pcap().c_str());
        unlink(Text().c_str());
    }
    std::string Pcap() const { return name + ".pcap"; }
    std::string Text() const { return name + ".txt"; }
    CaptureFiles(const CaptureFiles&) = delete;
    CaptureFiles& operator=(const CaptureFiles&) = delete;
    const std::string name;
};

class Topology {
  public:
    static constexpr const char* kLeft = "px-left";
    static constexpr const char* kBridgeA = "px-a";
    static constexpr const char* kBridgeB = "px-b";
    static constexpr const char* kRight = "px-right";

    struct Options {
        int mtu = 1500;     // on all four interfaces
        bool ipv4 = false;  // addresses on kLeft and kRight
    };

    // Builds the three namespaces. Null (and *error says why) when a step fails; nothing is
    // left behind then.
    static std::unique_ptr<Topology> Create(std::string* error);
    static std::unique_ptr<Topology> Create(const Options& options, std::string* error);
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    const std::string& L() const { return names_[0]; }
    const std::string& B() const { return names_[1]; }
    const std::string& R() const { return names_[2]; }

    // The MAC of an interface of the topology (looked up in its namespace).
    Mac MacOf(const std::string& ns, const std::string& ifname) const;
    // The ifindex of an interface, 0 when unknown.
    int IndexOf(const std::string& ns, const std::string& ifname) const;

  private:
    Topology() = default;
    std::string names_[3];
};

// A frame of the tests: dst, src, [802.1Q tag], kTestEthertype, 32-bit sequence number (network
// order) then a byte pattern derived from it, `length` bytes in all (tag included).
Bytes MakeSequencedFrame(const Mac& dst, const Mac& src, uint32_t sequence, size_t length,
                         int vlanTci = -1);
// The sequence number of such a frame (tagged or not); false for any other frame or a frame whose
// pattern bytes are not intact.
bool ReadSequence(const Bytes& frame, uint32_t* sequence);

// An AF_PACKET socket on one interface of a namespace: sends raw frames, receives every frame
// that arrives (never its own), with the VLAN tag the kernel took out put back, and the kernel's
// receive time stamp. 32 MB receive buffer.
class RawSocket {
  public:
    static std::unique_ptr<RawSocket> Open(const std::string& ns, const std::string& ifname);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool Send(const Bytes& frame);
    // Waits up to timeoutMs for a frame; *kernelTimeNs is CLOCK_REALTIME at reception.
    bool Receive(Bytes* frame, int timeoutMs, uint64_t* kernelTimeNs = nullptr);
    // Frames received until none arrives for quietMs (at most `limit`).
    std::vector<Bytes> ReceiveAll(int quietMs, size_t limit = SIZE_MAX);
    int fd() const { return fd_; }

  private:
    explicit RawSocket(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace pellix::netns
