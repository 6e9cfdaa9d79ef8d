#include "host/driver/PacketBackend.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
//
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Event.h"
#include "host/FileDescriptor.h"
#include "host/Mutex.h"
#include "host/driver/Ethtool.h"
#include "host/driver/FrameFinisher.h"
#include "host/driver/FrameFormat.h"
#include "host/driver/Offload.h"
#include "host/driver/OffloadRecord.h"
#include "host/driver/Tcx.h"

// Each adapter used gets AF_PACKET sockets, made on first use and kept for the life of the
// back-end: one that receives, one that only sends, and with the ring and the kernel's
// virtio_net_hdr, the whole-frame socket that receives the frames with a GSO size. Everything is
// done through sockets, netlink, ioctl and bpf(2); no command is ever run.
namespace host::driver {

namespace {

constexpr uint32_t kPhysicalMedium8023 = 14;
// sendmmsg takes at most this many messages per call.
constexpr uint32_t kSendChunk = 1024;
// The mapping of a count map: one page.
constexpr size_t kCountMapBytes = 4096;

const std::vector<std::string> kReceiveOffloads = {"rx-gro", "rx-lro", "rx-gro-hw"};

using Fd = host::FileDescriptor;

bool SameNamespace(int namespaceFd) {
    struct stat mine, wanted;
    return stat("/proc/thread-self/ns/net", &mine) == 0 && fstat(namespaceFd, &wanted) == 0 &&
           mine.st_ino == wanted.st_ino && mine.st_dev == wanted.st_dev;
}

// Runs make() in the back-end's namespace, whatever namespace the calling thread is in: sockets
// and tcx links belong to the namespace they are made in. Its result, with its errno kept.
template <typename Make>
int MadeIn(int namespaceFd, Make make) {
    if (SameNamespace(namespaceFd)) return make();
    Fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (home.get() < 0 || setns(namespaceFd, CLONE_NEWNET) != 0) return -1;
    int fd = make();
    int saved = errno;
    if (setns(home.get(), CLONE_NEWNET) != 0) {
        // The thread could not go home: it must not go on in the wrong namespace.
        abort();
    }
    errno = saved;
    return fd;
}

int SocketIn(int namespaceFd, int domain, int type, int protocol) {
    return MadeIn(namespaceFd, [&] { return socket(domain, type, protocol); });
}

// Socket filter returning a fixed snap length: 0 refuses every frame, a large value takes it whole.
bool SetSocketFilter(int fd, bool accept) {
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, accept ? 0x7FFFFFFFu : 0u)};
    sock_fprog program{1, code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// A one-entry array of a 64-bit count that the process maps: the descriptor, or -1.
int MakeCountMap() {
    bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.map_type = BPF_MAP_TYPE_ARRAY;
    attr.key_size = 4;
    attr.value_size = 8;
    attr.max_entries = 1;
    attr.map_flags = BPF_F_MMAPABLE;
    return static_cast<int>(syscall(__NR_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
}

// The kernel cannot write a virtio_net_hdr for every GSO type (UDP fragmentation from a virtual
// machine's tap, SCTP): on a TPACKET_V2 ring it then drops the frame but keeps the slot it took,
// and the ring never moves again. So with the ring, the ring's socket takes only frames without a
// GSO size, and the frames with one go to the whole-frame socket (with the header and receive
// times), read one recvmsg at a time into the adapter's kWholeFrameSize area, where the finisher
// cuts them. The whole-frame socket's filter counts the frames it takes in a BPF array the
// back-end maps: a Read reads that socket only when the count is ahead of the frames accounted
// for, so a Read with no such frame makes no system call for it (without the count, which the
// kernel may refuse, a Read reads the socket every time).
// Loads a socket filter that takes a frame whole when its GSO size is set (gso) or unset (!gso),
// and refuses it otherwise: the ring socket takes the frames a device would send as they are, the
// whole-frame socket those it would cut. With countMap (a MakeCountMap descriptor), each frame
// taken adds one to that map's count. A descriptor, or -1 when the kernel refuses (before 5.7,
// which has no gso_size for socket filters, or without BPF).
int LoadGsoSplitProgram(bool gso, int countMap = -1) {
    constexpr int32_t kWhole = 0x7FFFFFFF;
    bpf_insn program[9] = {};
    // r2 = skb->gso_size; r0 = 0; if (r2 == 0) == gso goto exit;
    // [r1 = &count; r3 = 1; lock *(u64*)r1 += r3;] r0 = kWhole; exit
    program[0].code = BPF_LDX | BPF_MEM | BPF_W;
    program[0].dst_reg = BPF_REG_2;
    program[0].src_reg = BPF_REG_1;
    program[0].off = offsetof(__sk_buff, gso_size);
    program[1].code = BPF_ALU64 | BPF_MOV | BPF_K;
    program[1].dst_reg = BPF_REG_0;
    program[2].code = BPF_JMP | (gso ? BPF_JEQ : BPF_JNE) | BPF_K;
    program[2].dst_reg = BPF_REG_2;
    uint32_t n = 3;
    if (countMap >= 0) {
        program[n].code = BPF_LD | BPF_DW | BPF_IMM;  // two instructions: the map's value
        program[n].dst_reg = BPF_REG_1;
        program[n].src_reg = BPF_PSEUDO_MAP_VALUE;
        program[n].imm = countMap;
        n += 2;  // the second holds the offset in the value: 0
        program[n].code = BPF_ALU64 | BPF_MOV | BPF_K;
        program[n].dst_reg = BPF_REG_3;
        program[n++].imm = 1;
        program[n].code = BPF_STX | BPF_ATOMIC | BPF_DW;
        program[n].dst_reg = BPF_REG_1;
        program[n].src_reg = BPF_REG_3;
        program[n++].imm = BPF_ADD;
    }
    program[n].code = BPF_ALU64 | BPF_MOV | BPF_K;
    program[n].dst_reg = BPF_REG_0;
    program[n++].imm = kWhole;
    program[2].off = static_cast<int16_t>(n - 3);
    program[n++].code = BPF_JMP | BPF_EXIT;
    return LoadBpfProgram(BPF_PROG_TYPE_SOCKET_FILTER, program, n,
                          countMap >= 0 ? "pellix_gso_count"
                          : gso         ? "pellix_gso"
                                        : "pellix_nogso");
}

// Puts a loaded socket filter program on the socket, in place of any filter it had.
bool SetSocketProgram(int fd, int program) {
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof program) == 0;
}

// Reception: bound to the interface for every protocol, with a socket filter that refuses every
// frame until the adapter enters tunnel mode, so that nothing is queued for the bridge with flags
// 0. Frames the host sends (PACKET_OUTGOING) are never handed over: the kernel leaves them out
// where it has PACKET_IGNORE_OUTGOING, and a Read skips any that come. The receive buffer is asked
// for kReceiveBufferBytes (SO_RCVBUFFORCE; without the right to force it, SO_RCVBUF, which the
// kernel caps at net.core.rmem_max). Frames a sender left to its device (veth and tap senders with
// tx checksumming, TSO, USO) come with a virtio_net_hdr (PACKET_VNET_HDR), which the frame
// finisher (FrameFinisher.h) reads to make them whole as a wire carries them.
// A packet socket that receives every frame of interface ifindex once its filter lets them in:
// the filter refusing all is in place before the bind, and the socket puts the kernel's
// virtio_net_hdr before each frame when vnetHeader (false when the kernel cannot). -1 when the
// kernel refuses.
int MakeReceiveSocket(int namespaceFd, uint32_t ifindex, bool* vnetHeader) {
    // Protocol 0 receives nothing until bind; the refusing filter is in place before that.
    Fd fd(SocketIn(namespaceFd, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || !SetSocketFilter(fd.get(), false)) return -1;
    int one = 1;
    if (setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) return -1;
    // What the sender left to its device (a partial checksum, a frame to cut) comes with each
    // frame; a kernel without it hands such frames over as they are.
    *vnetHeader = setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0;
    // Older kernels lack it; the PACKET_OUTGOING test on reception still holds.
    setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // Each frame read from the socket comes with the kernel's receive time (the ring's slots carry
    // theirs); without it, a frame's arrival is when it was read.
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    int size = PacketBackend::kReceiveBufferBytes;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd.release();
}

// Gives the packet socket fd a TPACKET_V2 receive ring of `slots` slots and maps it; null (no
// ring left on the socket) when the kernel refuses.
uint8_t* MapRing(int fd, uint32_t slots) {
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return nullptr;
    tpacket_req request{};
    request.tp_block_size = PacketBackend::kRingBlockSize;
    request.tp_block_nr = slots / (PacketBackend::kRingBlockSize / PacketBackend::kRingFrameSize);
    request.tp_frame_size = PacketBackend::kRingFrameSize;
    request.tp_frame_nr = slots;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) return nullptr;
    void* mapped = mmap(nullptr, size_t{slots} * PacketBackend::kRingFrameSize,
                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        request = {};  // a ring of no blocks takes the ring away
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request);
        return nullptr;
    }
    return static_cast<uint8_t*>(mapped);
}

// The interface's MTU; 0 when it cannot be read.
uint32_t InterfaceMtu(int control, const std::string& name) {
    ifreq request{};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(control, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return 0;
    return static_cast<uint32_t>(request.ifr_mtu);
}

std::atomic<PacketBackend::NoticeSink> noticeSink{nullptr};
// The test seams (SetTestSeams); null: the system's own.
std::atomic<PacketBackend::ClockFunction> testClock{nullptr};
std::atomic<PacketBackend::SendBatchFunction> testSendBatch{nullptr};

// Hands a line to the notice sink; without one, operator lines go to stderr.
void Notice(bool operatorLine, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Notice(bool operatorLine, const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (PacketBackend::NoticeSink sink = noticeSink.load(std::memory_order_acquire))
        sink(operatorLine, text);
    else if (operatorLine)
        fprintf(stderr, "%s\n", text);
}

uint64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

// Sends a batch's messages (sendmmsg, or the test seam's).
int SendBatch(int socket, mmsghdr* messages, unsigned int count) {
    if (PacketBackend::SendBatchFunction send = testSendBatch.load(std::memory_order_relaxed))
        return send(socket, messages, count, 0);
    return sendmmsg(socket, messages, count, 0);
}

// A name for a segmentation type in lines.
const char* GsoTypeName(uint8_t type) {
    switch (type & ~kGsoEcn) {
        case kGsoTcpV4:
            return "TCP over IPv4";
        case kGsoUdpFragments:
            return "UDP fragmentation (UFO)";
        case kGsoTcpV6:
            return "TCP over IPv6";
        case kGsoUdpL4:
            return "UDP (L4)";
        default:
            return "unknown";
    }
}

// A packet socket that only sends, out of interface ifindex past the queueing discipline: bound
// with protocol 0, it is handed no frame. Each frame sent on it follows a virtio_net_hdr
// (PACKET_VNET_HDR) when *vnetHeader comes back true (false when the kernel cannot). -1 (errno
// set) when the kernel refuses.
int MakeSendSocket(int namespaceFd, uint32_t ifindex, bool* vnetHeader) {
    Fd fd(SocketIn(namespaceFd, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    int one = 1;
    if (setsockopt(fd.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0) return -1;
    *vnetHeader = setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0;
    int sendSize = 4 << 20;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sendSize, sizeof sendSize) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = 0;
    address.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd.release();
}

// Segments a send hands back to the kernel as one GSO frame at most.
constexpr uint32_t kMaxMergedSegments = 64;
// The virtio_net_hdr before each frame sent that leaves as it is.
uint8_t kPlainVnetHeader[kVnetHeaderLength] = {};

// Per-thread message arrays of the batch calls, sized once so that no request allocates.
struct BatchScratch {
    static constexpr size_t kControlSize =
        CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(timespec));
    mmsghdr messages[kMaxBatchFrames];
    // A send: two vectors per frame at most (a merged frame of n segments takes 2 + n, n >= 2),
    // the frames each message carries, and the headers of the merged frames (at most one per two
    // frames): the virtio_net_hdr, then the frame's headers.
    iovec vectors[2 * kMaxBatchFrames];
    uint32_t messageFirst[kMaxBatchFrames];
    uint32_t messageFrames[kMaxBatchFrames];
    uint8_t mergedHeaders[kMaxBatchFrames / 2][kVnetHeaderLength + kMaxMergedHeaderLength];
    iovec receiveVectors[kMaxBatchFrames][2];  // the vnet header, the frame
    uint8_t vnetHeaders[kMaxBatchFrames][kVnetHeaderLength];
    sockaddr_ll addresses[kMaxBatchFrames];
    alignas(cmsghdr) uint8_t control[kMaxBatchFrames][kControlSize];
};

BatchScratch& Scratch() {
    thread_local std::unique_ptr<BatchScratch> scratch(new BatchScratch());
    return *scratch;
}

}  // namespace

PacketBackend::Adapter::~Adapter() {
    if (uint8_t* mapped = ring.load(std::memory_order_relaxed))
        munmap(mapped, size_t{ringSlots} * kRingFrameSize);
    for (uint32_t i = 0; i < fanoutRings; ++i)
        munmap(fanoutSlots[i], size_t{ringSlots} * kRingFrameSize);
    if (wholeCount != nullptr) munmap(wholeCount, kCountMapBytes);
    delete[] whole;
}

bool PacketBackend::Adapter::SetPromiscuous(bool on) {
    if (on == promiscuousMember) return true;
    packet_mreq request{};
    request.mr_ifindex = static_cast<int>(ifindex);
    request.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(socket.get(), SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP,
                   &request, sizeof request) != 0)
        return false;
    promiscuousMember = on;
    return true;
}

PacketBackend::Transfer PacketBackend::DefaultTransfer() {
    const char* chosen = getenv("PELLIX_PACKET_BACKEND");
    if (chosen != nullptr && strcmp(chosen, "socket") == 0) return Transfer::kSocket;
    return Transfer::kRing;
}

void PacketBackend::SetNoticeSink(NoticeSink sink) {
    noticeSink.store(sink, std::memory_order_release);
}

void PacketBackend::SetTestSeams(ClockFunction clock, SendBatchFunction sendBatch) {
    testClock.store(clock, std::memory_order_relaxed);
    testSendBatch.store(sendBatch, std::memory_order_relaxed);
}

std::shared_ptr<PacketBackend> PacketBackend::Open(Transfer transfer) {
    // Without CAP_NET_RAW this fails with EPERM: the driver is then "not installed".
    Fd probe(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return nullptr;
    Fd namespaceFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd control(OpenControlSocket());
    if (namespaceFd.get() < 0 || control.get() < 0) return nullptr;
    std::shared_ptr<PacketBackend> backend(
        new PacketBackend(transfer, namespaceFd.release(), control.release()));
    {
        // Not shared yet: the lock costs nothing and keeps the contract checked.
        host::MutexLock lock(backend->netlinkLock_);
        if (!backend->netlink_.Open()) return nullptr;
    }
    backend->RemoveLeftovers();
    backend->RestoreRecordedOffloads();
    // Without it (a kernel before tcx refuses nothing here, but one without BPF does) tunnel mode
    // falls back to clsact filters.
    backend->dropProgram_.reset(LoadDropProgram());
    // Without them (a kernel before 5.7) an adapter whose frames come with the kernel's
    // virtio_net_hdr receives through the socket.
    backend->ringProgram_.reset(LoadGsoSplitProgram(false));
    backend->wholeProgram_.reset(LoadGsoSplitProgram(true));
    return backend;
}

PacketBackend::PacketBackend(Transfer transfer, int namespaceFd, int controlSocket)
    : transfer_(transfer), namespaceFd_(namespaceFd), controlSocket_(controlSocket) {
    struct stat file;
    namespaceId_ = fstat(namespaceFd, &file) == 0 ? static_cast<uint64_t>(file.st_ino) : 0;
}

PacketBackend::~PacketBackend() {
    for (auto& [handle, adapter] : adapters_) {
        host::MutexLock lock(adapter->configLock);
        if (adapter->tunnel) LeaveTunnel(*adapter);
        if (auto event = adapter->event.lock()) {
            event->DetachFd(adapter->socket.get());
            for (uint32_t i = 0; i < adapter->fanoutRings; ++i)
                event->DetachFd(adapter->fanoutSockets[i].get());
            if (adapter->wholeSocket.get() >= 0) event->DetachFd(adapter->wholeSocket.get());
        }
    }
    adapters_.clear();
}

bool PacketBackend::InterfaceLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    Fd control(OpenControlSocket());
    if (control.get() < 0) return false;
    return QueryLinkSpeed(control.get(), InterfaceName(name), bitsPerSecond);
}

bool PacketBackend::LinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    return QueryLinkSpeed(controlSocket_.get(), InterfaceName(name), bitsPerSecond);
}

void PacketBackend::RemoveLeftovers() {
    std::vector<LinkInfo> links;
    host::MutexLock lock(netlinkLock_);
    if (!netlink_.ListLinks(&links)) return;
    for (const auto& link : links) {
        if (link.type != ARPHRD_ETHER) continue;
        bool removed = false;
        for (bool ingress : {true, false})
            removed |=
                netlink_.DeleteFilter(link.ifindex, ingress, kFilterPriority, kFilterHandle) == 0;
        // The clsact qdisc a crashed run added goes too, unless someone else filters there.
        if (removed && netlink_.CountFilters(link.ifindex, true) == 0 &&
            netlink_.CountFilters(link.ifindex, false) == 0)
            netlink_.DeleteClsact(link.ifindex);
    }
}

void PacketBackend::RestoreRecordedOffloads() {
    // What a run that died in tunnel mode turned off; its interfaces may be gone since.
    TakeRecordedOffloads(
        namespaceId_, [this](const std::string& ifname, const std::vector<std::string>& features) {
            FeatureChange ignored;
            SetFeatures(controlSocket_.get(), ifname.c_str(), features, true, &ignored);
        });
}

std::shared_ptr<PacketBackend::Adapter> PacketBackend::GetAdapter(uint32_t handle) {
    {
        host::ReaderLock lock(adaptersLock_);
        auto it = adapters_.find(handle);
        if (it != adapters_.end()) return it->second;
    }
    if (handle == 0 || handle > INT32_MAX) return nullptr;
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(handle);
    if (ioctl(controlSocket_.get(), SIOCGIFNAME, &request) != 0) return nullptr;
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(controlSocket_.get(), SIOCGIFHWADDR, &request) != 0 ||
        request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return nullptr;

    auto adapter = std::make_shared<Adapter>();
    adapter->ifindex = handle;
    adapter->name = request.ifr_name;
    {
        // Not shared yet: the lock costs nothing and keeps the contract checked.
        host::MutexLock config(adapter->configLock);
        adapter->wireless = IsWireless(controlSocket_.get(), adapter->name.c_str());
        if (IsPromiscuous(controlSocket_.get(), adapter->name.c_str()))
            adapter->initialFilter |= NDIS_PACKET_TYPE_PROMISCUOUS;
        adapter->packetFilter = adapter->initialFilter;
    }

    Fd fd(MakeReceiveSocket(namespaceFd_.get(), handle, &adapter->vnetHeader));
    if (fd.get() < 0) return nullptr;
    Fd sender(MakeSendSocket(namespaceFd_.get(), handle, &adapter->sendVnet));
    if (sender.get() < 0) return nullptr;
    adapter->socket.reset(fd.release());
    adapter->sendSocket.reset(sender.release());

    host::WriterLock lock(adaptersLock_);
    auto [it, inserted] = adapters_.emplace(handle, adapter);
    return it->second;  // a racing first use made it already: that one wins
}

PacketBackend::Adapter* PacketBackend::FindAdapter(uint32_t handle) {
    std::atomic<Adapter*>& slot = fastAdapters_[handle % kFastSlots];
    Adapter* adapter = slot.load(std::memory_order_acquire);
    if (adapter != nullptr && adapter->ifindex == handle) return adapter;
    std::shared_ptr<Adapter> made = GetAdapter(handle);
    if (made == nullptr) return nullptr;
    Adapter* empty = nullptr;
    slot.compare_exchange_strong(empty, made.get(), std::memory_order_acq_rel);
    return made.get();  // adapters_ holds it until the back-end goes
}

bool PacketBackend::GetAdapterList(BoundAdapterList* list) {
    std::vector<LinkInfo> links;
    {
        host::MutexLock lock(netlinkLock_);
        if (!netlink_.ListLinks(&links)) return false;
    }
    memset(list, 0, sizeof *list);
    uint32_t n = 0;
    for (const auto& link : links) {
        if (n == kMaxAdapters) break;
        if (link.type != ARPHRD_ETHER || link.name == "lo" || link.name.empty()) continue;
        snprintf(list->AdapterName[n], kAdapterNameSize, "%s%s", kDevicePrefix, link.name.c_str());
        list->AdapterHandle[n] = static_cast<uint32_t>(link.ifindex);
        list->AdapterMedium[n] = NdisMedium802_3;
        memcpy(list->CurrentAddress[n], link.mac, kMacLength);
        ++n;
    }
    list->AdapterCount = n;
    return true;
}

// Tunnel mode: GRO and LRO off (recorded first in the settings file's offload record, and the
// record dropped once they are back: a back-end that opens gives back what a run in its namespace
// recorded and never gave back), then the sockets' filters let frames in, then a drop program on
// ingress (the host stack gets nothing from the wire) and on egress (the host's frames never reach
// the wire; the bridge's frames skip it, sent past the queueing discipline). The programs are tcx
// links (Tcx.h) held by the adapter: the kernel removes them when the process dies, kill -9
// included. A kernel without tcx gets clsact with cls_bpf drop filters at priority
// kFilterPriority / handle kFilterHandle, which outlive the process: leftovers of such a crashed
// run are found by that priority and handle and removed when the back-end opens.
bool PacketBackend::EnterTunnel(Adapter& adapter) {
    const char* name = adapter.name.c_str();
    // One server per interface: nothing of the interface is changed while another bridges it.
    pid_t holder = -1;
    adapter.claim = host::InterfaceClaim::Take(adapter.ifindex, &holder);
    if (adapter.claim == nullptr) {
        if (holder >= 0) {
            Notice(true,
                   "Interface %s is bridged by another PellixServer (process %d): it is left as "
                   "it is",
                   name, static_cast<int>(holder));
        } else {
            Notice(true, "Interface %s: its bridge claim cannot be made (error %d)", name, errno);
        }
        return false;
    }
    // Frames merged by GRO or LRO would reach the socket over 1514 bytes; a device without these
    // features still bridges. What is turned off is recorded first, for a start after a crash.
    std::vector<std::string> on;
    for (const auto& feature : kReceiveOffloads) {
        bool isOn = false;
        if (FeatureRequested(controlSocket_.get(), name, feature.c_str(), &isOn) && isOn)
            on.push_back(feature);
    }
    if (!on.empty()) adapter.offloadsRecorded = RecordOffloads(OffloadKey(namespaceId_, name), on);
    SetFeatures(controlSocket_.get(), name, kReceiveOffloads, false, &adapter.offloads);
    if (transfer_ == Transfer::kRing && adapter.ring.load(std::memory_order_relaxed) == nullptr)
        MakeReceiveRing(adapter);
    uint32_t mtu = InterfaceMtu(controlSocket_.get(), adapter.name);
    if (mtu > kMaxFrameLength - ETH_HLEN)
        Notice(
            true,
            "Interface %s has MTU %u: the server carries frames of at most %u bytes (%u with a "
            "VLAN tag); longer frames from it are dropped and counted as lost frames of its side",
            name, mtu, kMaxFrameLength, kMaxFrameLength + kVlanTagLength);
    // The sockets take frames before the drop programs go in: no frame from the wire is lost.
    bool ok = adapter.wholeSocket.get() >= 0
                  ? SetSocketProgram(adapter.socket.get(), ringProgram_.get()) &&
                        SetSocketProgram(adapter.wholeSocket.get(), adapter.wholeProgram.get() >= 0
                                                                        ? adapter.wholeProgram.get()
                                                                        : wholeProgram_.get())
                  : SetSocketFilter(adapter.socket.get(), true);
    // The further rings' sockets take what the ring's takes.
    for (uint32_t i = 0; ok && i < adapter.fanoutRings; ++i) {
        const int fd = adapter.fanoutSockets[i].get();
        ok = adapter.wholeSocket.get() >= 0 ? SetSocketProgram(fd, ringProgram_.get())
                                            : SetSocketFilter(fd, true);
    }
    if (ok && !AttachTcxLinks(adapter)) ok = AddClsactFilters(adapter);
    if (!ok) {
        TakeBackTunnel(adapter);
        return false;
    }
    adapter.tunnel = true;
    return true;
}

bool PacketBackend::AttachTcxLinks(Adapter& adapter) {
    if (dropProgram_.get() < 0) return false;
    int ifindex = static_cast<int>(adapter.ifindex);
    for (int hook = 0; hook < 2; ++hook) {
        adapter.tcxLinks[hook].reset(MadeIn(
            namespaceFd_.get(), [&] { return AttachTcx(dropProgram_.get(), ifindex, hook == 0); }));
        if (adapter.tcxLinks[hook].get() < 0) {
            adapter.tcxLinks[0].reset(-1);
            return false;
        }
    }
    return true;
}

bool PacketBackend::AddClsactFilters(Adapter& adapter) {
    host::MutexLock lock(netlinkLock_);
    int ifindex = static_cast<int>(adapter.ifindex);
    int error = netlink_.AddClsact(ifindex);
    adapter.addedClsact = error == 0;
    bool ok = error == 0 || error == EEXIST;
    for (int hook = 0; ok && hook < 2; ++hook) {
        bool ingress = hook == 0;
        error = netlink_.AddDropFilter(ifindex, ingress, kFilterPriority, kFilterHandle);
        if (error == EEXIST) {
            // A filter of ours that an earlier run could not take back.
            netlink_.DeleteFilter(ifindex, ingress, kFilterPriority, kFilterHandle);
            error = netlink_.AddDropFilter(ifindex, ingress, kFilterPriority, kFilterHandle);
        }
        adapter.filters[hook] = error == 0;
        ok = error == 0;
    }
    return ok;
}

void PacketBackend::TakeBackTunnel(Adapter& adapter) {
    SetSocketFilter(adapter.socket.get(), false);
    for (uint32_t i = 0; i < adapter.fanoutRings; ++i)
        SetSocketFilter(adapter.fanoutSockets[i].get(), false);
    if (adapter.wholeSocket.get() >= 0) SetSocketFilter(adapter.wholeSocket.get(), false);
    adapter.flushed.fetch_add(Drain(adapter), std::memory_order_relaxed);
    // Closing the last descriptor of a link detaches its program.
    for (Fd& link : adapter.tcxLinks) link.reset(-1);
    {
        host::MutexLock lock(netlinkLock_);
        int ifindex = static_cast<int>(adapter.ifindex);
        for (int hook = 0; hook < 2; ++hook) {
            if (adapter.filters[hook])
                netlink_.DeleteFilter(ifindex, hook == 0, kFilterPriority, kFilterHandle);
            adapter.filters[hook] = false;
        }
        if (adapter.addedClsact) netlink_.DeleteClsact(ifindex);
        adapter.addedClsact = false;
    }
    RestoreFeatures(controlSocket_.get(), adapter.name.c_str(), adapter.offloads);
    adapter.offloads = {};
    if (adapter.offloadsRecorded) ForgetOffloads(OffloadKey(namespaceId_, adapter.name));
    adapter.offloadsRecorded = false;
    adapter.claim.reset();
}

void PacketBackend::LeaveTunnel(Adapter& adapter) {
    TakeBackTunnel(adapter);
    // The bridge restores the filter it saved; when it could not read one, this still ends the
    // promiscuity it asked for.
    adapter.SetPromiscuous(false);
    adapter.packetFilter = adapter.initialFilter;
    adapter.tunnel = false;
}

bool PacketBackend::SetFlags(uint32_t handle, uint32_t flags) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    host::MutexLock lock(adapter->configLock);
    bool wantTunnel = (flags & kAdapterFlagsTunnel) != 0;
    if (wantTunnel && !adapter->tunnel && !EnterTunnel(*adapter)) return false;
    if (!wantTunnel && adapter->tunnel) LeaveTunnel(*adapter);
    adapter->flags = flags;
    return true;
}

bool PacketBackend::GetFlags(uint32_t handle, uint32_t* flags) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    host::MutexLock lock(adapter->configLock);
    *flags = adapter->flags;
    return true;
}

bool PacketBackend::ReadAdapterValue(uint32_t handle, uint32_t* value) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr || !ReadSocketStatistics(*adapter)) return false;
    host::MutexLock lock(adapter->configLock);
    *value = static_cast<uint32_t>(adapter->wireReceived +
                                   adapter->wholePackets.load(std::memory_order_relaxed));
    return true;
}

bool PacketBackend::ReadDropCount(uint32_t handle, uint64_t* dropped) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr || !ReadSocketStatistics(*adapter)) return false;
    host::MutexLock lock(adapter->configLock);
    *dropped = adapter->wireDropped + adapter->wholeDrops.load(std::memory_order_relaxed) +
               adapter->oversizeDropped.load(std::memory_order_relaxed) +
               adapter->refusedDropped.load(std::memory_order_relaxed) +
               adapter->uncutDropped.load(std::memory_order_relaxed);
    return true;
}

bool PacketBackend::ReadSocketStatistics(Adapter& adapter) {
    // The kernel's packet statistics count the frames the socket was offered (tp_packets, drops
    // included) and those it dropped because the receive ring or buffer was full (tp_drops) since
    // the last read, and start again at each read: the adapter keeps the running totals, under
    // its lock so that two readers neither lose nor double a read.
    host::MutexLock lock(adapter.configLock);
    tpacket_stats stats{};
    socklen_t size = sizeof stats;
    if (getsockopt(adapter.socket.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0)
        return false;
    adapter.wireReceived += stats.tp_packets;
    adapter.wireDropped += stats.tp_drops;
    for (uint32_t i = 0; i < adapter.fanoutRings; ++i) {
        stats = {};
        size = sizeof stats;
        if (getsockopt(adapter.fanoutSockets[i].get(), SOL_PACKET, PACKET_STATISTICS, &stats,
                       &size) != 0)
            return false;
        adapter.wireReceived += stats.tp_packets;
        adapter.wireDropped += stats.tp_drops;
    }
    return adapter.wholeSocket.get() < 0 || ReadWholeStatistics(adapter);
}

bool PacketBackend::ReadWholeStatistics(Adapter& adapter) {
    tpacket_stats stats{};
    socklen_t size = sizeof stats;
    if (getsockopt(adapter.wholeSocket.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0)
        return false;
    adapter.wholePackets.fetch_add(stats.tp_packets, std::memory_order_relaxed);
    adapter.wholeDrops.fetch_add(stats.tp_drops, std::memory_order_relaxed);
    return true;
}

// The ring (Transfer::kRing): TPACKET_V2, a status word per slot, so a lone frame is ready, and the
// socket readable, as soon as the kernel has written it. Made when the adapter first enters
// tunnel mode and kept while the adapter lives; an adapter whose ring cannot be made (memory, or a
// kernel before 5.7 whose socket filters cannot read a frame's GSO size) receives through the
// socket (recvmmsg into the caller's buffers), where a GSO frame cannot be kept to be cut.
bool PacketBackend::MakeReceiveRing(Adapter& adapter) {
    int fd = adapter.socket.get();
    // With the virtio_net_hdr, a frame whose GSO type the header cannot express (UFO, SCTP) would
    // take a slot the kernel never gives back: such frames must not reach the ring.
    if (adapter.vnetHeader && (ringProgram_.get() < 0 || wholeProgram_.get() < 0)) return false;
    Fd whole;
    if (adapter.vnetHeader) {
        bool wholeVnet = false;
        whole.reset(MakeReceiveSocket(namespaceFd_.get(), adapter.ifindex, &wholeVnet));
        int one = 1;
        if (whole.get() < 0 || !wholeVnet ||
            setsockopt(whole.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
            return false;
    }
    const uint32_t rings = ReceiveRingCount();
    adapter.ringSlots = rings > 1 ? kRingFrames / 2 : kRingFrames;
    uint8_t* mapped = MapRing(fd, adapter.ringSlots);
    if (mapped == nullptr) return false;
    if (whole.get() >= 0) {
        // Without the count (the kernel refused it), each Read reads the whole-frame socket.
        Fd map(MakeCountMap());
        Fd program(map.get() >= 0 ? LoadGsoSplitProgram(true, map.get()) : -1);
        void* count = program.get() >= 0
                          ? mmap(nullptr, kCountMapBytes, PROT_READ, MAP_SHARED, map.get(), 0)
                          : MAP_FAILED;
        if (count != MAP_FAILED) {
            adapter.wholeCount = static_cast<uint64_t*>(count);
            adapter.wholeProgram.reset(program.release());
            adapter.countMap.reset(map.release());
        }
        {
            host::MutexLock lock(adapter.ringLock);
            adapter.whole = new uint8_t[kWholeFrameSize];
        }
        if (auto event = adapter.event.lock()) event->AttachFd(whole.get());
        adapter.wholeSocket.reset(whole.release());
    }
    if (rings > 1) adapter.fanoutRings = MakeFanoutRings(adapter, rings);
    adapter.ring.store(mapped, std::memory_order_release);
    return true;
}

uint32_t PacketBackend::ReceiveRingCount() {
    if (const char* chosen = getenv("PELLIX_RECEIVE_RINGS")) {
        const long rings = strtol(chosen, nullptr, 10);
        if (rings >= 1 && rings <= long{Adapter::kMaxFanoutRings} + 1)
            return static_cast<uint32_t>(rings);
    }
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<uint32_t>(std::clamp(cpus / 2, 1L, long{Adapter::kMaxFanoutRings} + 1));
}

uint32_t PacketBackend::MakeFanoutRings(Adapter& adapter, uint32_t rings) {
    // The ring's socket makes the group (the kernel picks a free id); each further socket,
    // refusing every frame like it until tunnel mode, gets its ring before it joins. The group
    // delivers frames in place of its sockets, with its own PACKET_IGNORE_OUTGOING: without it,
    // every frame sent out of the interface (the relay's own) would reach the rings too.
    // PACKET_FANOUT_FLAG_IGNORE_OUTGOING, which older headers lack; an older kernel ignores it
    // (then a Read skips the host's frames, as it does on the socket).
    constexpr int kIgnoreOutgoing = 0x4000;
    constexpr int kType = PACKET_FANOUT_HASH | kIgnoreOutgoing;
    int fanout = (kType | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
    if (setsockopt(adapter.socket.get(), SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0)
        return 0;
    int group = 0;
    socklen_t size = sizeof group;
    if (getsockopt(adapter.socket.get(), SOL_PACKET, PACKET_FANOUT, &group, &size) != 0) return 0;
    fanout = (kType << 16) | (group & 0xFFFF);
    uint32_t made = 0;
    for (; made + 1 < rings && made < Adapter::kMaxFanoutRings; ++made) {
        bool vnet = false;
        Fd fd(MakeReceiveSocket(namespaceFd_.get(), adapter.ifindex, &vnet));
        if (fd.get() < 0 || vnet != adapter.vnetHeader) break;
        uint8_t* slots = MapRing(fd.get(), adapter.ringSlots);
        if (slots == nullptr) break;
        // The frame event set before tunnel mode hears this ring too; closing the socket takes
        // it out of the group.
        const auto event = adapter.event.lock();
        if (setsockopt(fd.get(), SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) != 0 ||
            (event != nullptr && !event->AttachFd(fd.get()))) {
            munmap(slots, size_t{adapter.ringSlots} * kRingFrameSize);
            break;
        }
        adapter.fanoutSockets[made].reset(fd.release());
        adapter.fanoutSlots[made] = slots;
    }
    return made;
}

uint64_t PacketBackend::Drain(Adapter& adapter) {
    uint64_t drained = 0;
    if (uint8_t* ring = adapter.ring.load(std::memory_order_acquire)) {
        host::MutexLock lock(adapter.ringLock);
        // Bounded: a link that keeps delivering must not hold the caller forever.
        adapter.cutNext = adapter.cut.count = 0;
        drained += adapter.wholeWaits ? 1 : 0;
        adapter.wholeWaits = false;
        uint8_t sink[64];
        for (int i = 0; adapter.wholeSocket.get() >= 0 && i < 1 << 20; ++i) {
            ssize_t got =
                recv(adapter.wholeSocket.get(), sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && errno != EINVAL) break;
            ++drained;
            ++adapter.wholeTaken;
        }
        for (uint32_t r = 0; r <= adapter.fanoutRings; ++r) {
            uint32_t& next = NextIndex(adapter, r);
            for (int i = 0; i < 1 << 20; ++i) {
                auto* slot = reinterpret_cast<tpacket2_hdr*>(NextSlot(adapter, ring, r));
                std::atomic_ref<uint32_t> status(slot->tp_status);
                uint32_t flags = status.load(std::memory_order_acquire);
                if ((flags & TP_STATUS_USER) == 0) break;
                status.store(TP_STATUS_KERNEL, std::memory_order_release);
                next = (next + 1) % adapter.ringSlots;
                ++drained;
            }
        }
        return drained;
    }
    uint8_t sink[64];
    // Bounded: a link that keeps delivering must not hold the caller forever.
    for (int i = 0; i < 1 << 20; ++i) {
        if (recv(adapter.socket.get(), sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) < 0) break;
        ++drained;
    }
    return drained;
}

bool PacketBackend::Flush(uint32_t handle) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    adapter->flushed.fetch_add(Drain(*adapter), std::memory_order_relaxed);
    return true;
}

bool PacketBackend::SetFrameEvent(uint32_t handle, uint32_t eventHandle) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    std::shared_ptr<Event> event;
    if (eventHandle != 0) {
        event = Event::FromHandle(eventHandle);
        if (event == nullptr) return false;
    }
    host::MutexLock lock(adapter->configLock);
    int whole = adapter->wholeSocket.get();
    if (auto previous = adapter->event.lock()) {
        previous->DetachFd(adapter->socket.get());
        for (uint32_t i = 0; i < adapter->fanoutRings; ++i)
            previous->DetachFd(adapter->fanoutSockets[i].get());
        if (whole >= 0) previous->DetachFd(whole);
    }
    adapter->event.reset();
    if (event == nullptr) return true;
    if (!event->AttachFd(adapter->socket.get())) return false;
    bool attached = true;
    uint32_t fanoutAttached = 0;
    for (; attached && fanoutAttached < adapter->fanoutRings; ++fanoutAttached)
        attached = event->AttachFd(adapter->fanoutSockets[fanoutAttached].get());
    if (!attached || (whole >= 0 && !event->AttachFd(whole))) {
        event->DetachFd(adapter->socket.get());
        for (uint32_t i = 0; i < fanoutAttached; ++i)
            event->DetachFd(adapter->fanoutSockets[i].get());
        return false;
    }
    adapter->event = event;
    return true;
}

bool PacketBackend::QueryOid(uint32_t handle, uint32_t oid, uint8_t* data, uint32_t length,
                             uint32_t* answered) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    uint32_t value;
    {
        host::MutexLock lock(adapter->configLock);
        switch (oid) {
            case OID_GEN_CURRENT_PACKET_FILTER:
                value = adapter->packetFilter;
                break;
            case OID_GEN_PHYSICAL_MEDIUM:
                value = adapter->wireless ? NdisPhysicalMediumNative802_11 : kPhysicalMedium8023;
                break;
            default:
                return false;
        }
    }
    return AnswerOid(value, data, length, answered);
}

bool PacketBackend::SetOid(uint32_t handle, uint32_t oid, const uint8_t* data, uint32_t length) {
    if (oid != OID_GEN_CURRENT_PACKET_FILTER || length != sizeof(uint32_t)) return false;
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    uint32_t filter;
    memcpy(&filter, data, sizeof filter);
    host::MutexLock lock(adapter->configLock);
    if (!adapter->SetPromiscuous((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0)) return false;
    adapter->packetFilter = filter;
    return true;
}

bool PacketBackend::Read(uint32_t handle, FrameBuffer* const* buffers, uint32_t count,
                         uint32_t* done) {
    *done = 0;
    Adapter* adapter = FindAdapter(handle);
    if (adapter == nullptr) return false;
    uint8_t* ring = adapter->ring.load(std::memory_order_acquire);
    // Only the segments of a cut come back tagged: each buffer handed over is tagged or cleared
    // (HandOver, HandOverSegments, ReadSocket), the buffers offered beyond are not touched.
    *done = ring != nullptr ? ReadRing(*adapter, ring, buffers, count)
                            : ReadSocket(*adapter, buffers, count);
    return *done > 0;
}

namespace {

// Nanoseconds the calendar clock is ahead of the monotonic clock, read once per batch: the ring's
// receive times are on the calendar clock, the engine measures delays on the monotonic one.
int64_t CalendarAheadNs() {
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (int64_t{real.tv_sec} - int64_t{mono.tv_sec}) * 1000000000 +
           (int64_t{real.tv_nsec} - int64_t{mono.tv_nsec});
}

// A calendar receive time as a receive stamp (monotonic 100-ns units); 0 when there is none.
uint64_t StampOf(uint32_t seconds, uint32_t nanoseconds, int64_t aheadNs) {
    if (seconds == 0) return 0;
    int64_t mono = int64_t{seconds} * 1000000000 + int64_t{nanoseconds} - aheadNs;
    return mono > 0 ? static_cast<uint64_t>(mono) / 100 : 0;
}

// The VLAN tag the kernel took off a frame, from the status word and tag fields of its ring slot
// or auxiliary data.
VlanTag TagOf(uint32_t status, uint16_t tpid, uint16_t tci) {
    VlanTag tag;
    tag.present = (status & TP_STATUS_VLAN_VALID) != 0;
    tag.tpid = (status & TP_STATUS_VLAN_TPID_VALID) != 0 ? tpid : kTpid8021Q;
    tag.tci = tci;
    return tag;
}

// The calendar clock's lead over the monotonic one, read at most once per batch and only when a
// frame needs it.
class CalendarLead {
  public:
    int64_t Ns() {
        if (!read_) aheadNs_ = CalendarAheadNs();
        read_ = true;
        return aheadNs_;
    }

  private:
    bool read_ = false;
    int64_t aheadNs_ = 0;
};

// A received frame handed over in buffer: from the network, its length and receive stamp.
void HandOver(FrameBuffer* buffer, uint32_t length, uint64_t stamp) {
    ClearSegmentTag(buffer);
    buffer->DeviceFlags = kFrameFromNetwork;
    buffer->Length = length;
    buffer->DriverWord1 = 0;
    SetReceiveStamp(buffer, stamp);
}

// The PACKET_AUXDATA of a received message; null when it carries none.
const tpacket_auxdata* AuxDataOf(const msghdr& message) {
    const tpacket_auxdata* aux = nullptr;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c)))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
            aux = reinterpret_cast<const tpacket_auxdata*>(CMSG_DATA(c));
    return aux;
}

// The kernel's receive time (SCM_TIMESTAMPNS) of a received message in nanoseconds since 1970; 0
// when it carries none.
uint64_t ReceiveTimeOf(const msghdr& message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return uint64_t(stamp.tv_sec) * 1000000000 + uint64_t(stamp.tv_nsec);
        }
    }
    return 0;
}

}  // namespace

void PacketBackend::DropLong(Adapter& adapter, uint64_t frames) {
    adapter.oversizeDropped.fetch_add(frames, std::memory_order_relaxed);
    uint64_t total = adapter.longDropped.fetch_add(frames, std::memory_order_relaxed) + frames;
    // A line at the first such drop, then at most one per kLongLineIntervalNs while they go on.
    const ClockFunction clock = testClock.load(std::memory_order_relaxed);
    uint64_t now = clock != nullptr ? clock() : MonotonicNs();
    uint64_t said = adapter.longSaidNs.load(std::memory_order_relaxed);
    if (said != 0 && now - said < kLongLineIntervalNs) return;
    if (!adapter.longSaidNs.compare_exchange_strong(said, now, std::memory_order_relaxed)) return;
    uint64_t before = adapter.longSaid.exchange(total, std::memory_order_relaxed);
    Notice(true,
           "%s: %llu frames longer than %u bytes (plus %u per VLAN tag) dropped and counted as "
           "lost since the last such line",
           adapter.name.c_str(), static_cast<unsigned long long>(total - before), kMaxFrameLength,
           kVlanTagLength);
}

void PacketBackend::DropRefused(Adapter& adapter) {
    adapter.refusedDropped.fetch_add(1, std::memory_order_relaxed);
    if ((adapter.traced.fetch_or(1, std::memory_order_relaxed) & 1) == 0)
        Notice(false,
               "%s: the kernel refused to hand over a frame whose segmentation type its offload "
               "header cannot express (UDP fragmentation, SCTP): such frames are dropped and "
               "counted as lost, one each",
               adapter.name.c_str());
}

// Where the drops are counted (GetCounters; every one is in ReadDropCount):
// - frames too long (a frame over 1514 bytes plus four per VLAN tag, a frame longer than the
//   room a way reads into, a GSO frame whose segments would be: a jumbo MTU's), as the wire
//   frames they stand for: oversizeDropped and longDropped, with a rate-limited operator line;
// - frames shorter than two addresses, and frames whose partial checksum cannot be completed:
//   oversizeDropped;
// - GSO frames not cut (a type not cut, headers that do not parse or do not match the type, or
//   the socket way, which has no room to cut), as their wire frames: uncutDropped, with a trace
//   line once per adapter and type;
// - frames the kernel refused to hand over (DropRefused: recvmsg or recvmmsg answers EINVAL, a
//   GSO type the virtio_net_hdr cannot express), one each: refusedDropped, said once per adapter;
// - frames the kernel dropped for a full ring or receive buffer: the sockets' PACKET_STATISTICS
//   tp_drops (ReadSocketStatistics).
void PacketBackend::CountDrop(Adapter& adapter, DropReason reason, uint64_t frames,
                              const OffloadState& state) {
    switch (reason) {
        case DropReason::kTooShort:
        case DropReason::kChecksum:
            adapter.oversizeDropped.fetch_add(frames, std::memory_order_relaxed);
            return;
        case DropReason::kTooLong:
        case DropReason::kGsoTooLong:
            DropLong(adapter, frames);
            return;
        case DropReason::kGsoTypeNotCut:
        case DropReason::kGsoHeaders:
        case DropReason::kGsoNoRoom:
            break;
    }
    adapter.uncutDropped.fetch_add(frames, std::memory_order_relaxed);
    uint32_t bit = 1u << (state.gsoType & 31);
    if (bit != 1 && (adapter.traced.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
        Notice(false,
               "%s: a GSO frame (type %u, %s, segment size %u) could not be cut into wire "
               "frames: such frames are dropped and counted as the wire frames they stand for",
               adapter.name.c_str(), state.gsoType, GsoTypeName(state.gsoType), state.gsoSize);
}

// The ring's walk: the rest of a cut first; then, in the order the kernel received them, the
// slots the kernel filled (of every ring: the next slot received first) and the frame of the
// whole-frame socket (read when its count says one waits). Each slot is finished into the next
// buffer and given back to the kernel.
uint32_t PacketBackend::ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers,
                                 uint32_t count) {
    host::MutexLock lock(adapter.ringLock);
    uint32_t filled = 0;
    CalendarLead lead;
    // The whole-frame socket is read until it is found empty, at most kMaxWholeReads times; its
    // count is looked at again before each slot, until reads found less than it said twice (a
    // frame the kernel had counted and was still queueing, or dropped ones).
    bool wholeEmpty = adapter.wholeSocket.get() < 0;
    uint32_t wholeReads = 0;
    uint32_t wholeMisses = adapter.wholeCount == nullptr ? 2 : 0;
    // Each slot is looked at once per call: a ring full of dropped frames ends the walk too.
    uint32_t looked = 0;
    while (filled < count) {
        if (adapter.cutNext < adapter.cut.count) {
            // A cut starts in a read that has room for all of its segments, unless the read has
            // nothing yet: a send merges only what one read handed over, so a cut split over two
            // reads would leave as two GSO frames.
            if (adapter.cutNext == 0 && filled > 0 && adapter.cut.count > count - filled) break;
            filled += HandOverSegments(adapter, buffers + filled, count - filled);
            if (adapter.cutNext < adapter.cut.count) break;
            continue;
        }
        if (!adapter.wholeWaits && !wholeEmpty) {
            if (!WholeFrameQueued(adapter)) {
                wholeEmpty = true;
            } else if (!ReceiveWhole(adapter)) {
                wholeEmpty = true;
                ++wholeMisses;
            } else {
                wholeEmpty = ++wholeReads == kMaxWholeReads;
            }
            continue;
        }
        // The ready slot received first among the rings' next ones (with no receive time: at
        // once); one connection's frames all come through one ring, in order. A look that found
        // a ready slot looks again at the rings it found empty: a frame the kernel finished
        // before it began the one found (a sender's frames are received one after the other,
        // each slot published after its frame) shows by then, and so does not leave after it.
        // Ready slots stay ready until read: the looks end with one that finds no more, at most
        // one look more than there are rings.
        uint32_t which = 0;
        uint8_t* slotStart = NextSlot(adapter, ring, 0);
        uint32_t flags = 0;
        bool ready = false;
        uint64_t firstNs = 0;
        uint32_t found = 0;  // bit r: ring r's next slot is ready
        for (bool foundMore = true; foundMore;) {
            foundMore = false;
            for (uint32_t r = 0; r <= adapter.fanoutRings; ++r) {
                if ((found & (1u << r)) != 0) continue;
                uint8_t* start = NextSlot(adapter, ring, r);
                auto* head = reinterpret_cast<tpacket2_hdr*>(start);
                const uint32_t headFlags =
                    std::atomic_ref<uint32_t>(head->tp_status).load(std::memory_order_acquire);
                if ((headFlags & TP_STATUS_USER) == 0) continue;
                found |= 1u << r;
                foundMore = true;
                const uint64_t ns = uint64_t{head->tp_sec} * 1000000000 + head->tp_nsec;
                if (ready && ns >= firstNs) continue;
                which = r;
                slotStart = start;
                flags = headFlags;
                firstNs = ns;
                ready = true;
            }
        }
        ready = ready && looked < adapter.ringSlots * (1 + adapter.fanoutRings);
        // Likewise a frame the whole-frame socket's filter counted before that slot was ready.
        if (ready && wholeEmpty && wholeMisses < 2 && wholeReads < kMaxWholeReads &&
            !adapter.wholeWaits && WholeFrameQueued(adapter)) {
            wholeEmpty = false;
            continue;
        }
        auto* slot = reinterpret_cast<tpacket2_hdr*>(slotStart);
        std::atomic_ref<uint32_t> status(slot->tp_status);
        // The whole-frame socket's frame goes first unless a slot received before it waits: the
        // two sockets' frames leave in the order they arrived.
        if (adapter.wholeWaits &&
            (!ready || adapter.wholeNs == 0 ||
             adapter.wholeNs <= uint64_t{slot->tp_sec} * 1000000000 + slot->tp_nsec)) {
            adapter.wholeWaits = false;
            uint64_t stamp = StampOf(uint32_t(adapter.wholeNs / 1000000000),
                                     uint32_t(adapter.wholeNs % 1000000000), lead.Ns());
            const FinishedFrame finished =
                adapter.wholeFinished;  // a copy: the analysis follows no reference
            if (finished.kind == FinishedFrame::kCut) {
                adapter.cut = finished.plan;
                adapter.wholeFrame = finished.frame;
                adapter.cutNext = 0;
                adapter.cutStamp = stamp;
            } else {
                // Only while the filters change: a frame without a GSO size, finished at the
                // start of `whole`.
                FrameBuffer* buffer = buffers[filled++];
                memcpy(buffer->Frame, adapter.whole, finished.length);
                HandOver(buffer, finished.length, stamp);
            }
            continue;
        }
        if (!ready) break;
        ++looked;
        if (uint32_t length = FinishSlot(adapter, slotStart, flags, buffers[filled])) {
            // Calendar time unless the kernel says it is a hardware clock's.
            HandOver(buffers[filled++], length,
                     (flags & TP_STATUS_TS_RAW_HARDWARE) != 0
                         ? 0
                         : StampOf(slot->tp_sec, slot->tp_nsec, lead.Ns()));
        }
        status.store(TP_STATUS_KERNEL, std::memory_order_release);
        uint32_t& next = NextIndex(adapter, which);
        next = (next + 1) % adapter.ringSlots;
    }
    return filled;
}

uint32_t PacketBackend::FinishSlot(Adapter& adapter, const uint8_t* slotStart, uint32_t status,
                                   FrameBuffer* buffer) {
    // The slot: its header, the sender's address, then (at tp_mac) the frame, with the kernel's
    // virtio_net_hdr just before it.
    const auto* slot = reinterpret_cast<const tpacket2_hdr*>(slotStart);
    const auto* from =
        reinterpret_cast<const sockaddr_ll*>(slotStart + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    if (from->sll_pkttype == PACKET_OUTGOING) return 0;  // never relayed
    ReceivedFrame received;
    received.bytes = slotStart + slot->tp_mac;
    // A slot that says its frame runs past the slot's end holds nothing that may be read.
    received.length =
        slot->tp_mac <= kRingFrameSize && slot->tp_snaplen <= kRingFrameSize - slot->tp_mac
            ? slot->tp_snaplen
            : 0;
    received.wireLength = slot->tp_len;
    received.tag = TagOf(status, slot->tp_vlan_tpid, slot->tp_vlan_tci);
    if (adapter.vnetHeader && slot->tp_mac >= kVnetHeaderLength && received.length > 0)
        received.state = ReadVnetHeader(received.bytes - kVnetHeaderLength);
    // A slot is never kept: a GSO frame (never on the ring of this back-end, whose socket filter
    // refuses them) is counted as it stands.
    FinishedFrame finished = FinishFrame(received, buffer->Frame, kMaxTaggedFrameLength);
    if (finished.kind != FinishedFrame::kWhole) {
        CountDrop(adapter, finished.reason, finished.wireFrames, received.state);
        return 0;
    }
    return finished.length;
}

uint32_t PacketBackend::HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers,
                                         uint32_t count) {
    if (adapter.cutNext == 0) {
        // A cut a send may merge again gets a group of its own.
        adapter.cutGroup = 0;
        if (adapter.cut.count <= 0x10000u && MayMergeCut(adapter.wholeFrame, adapter.cut)) {
            if (++adapter.lastGroup == 0) ++adapter.lastGroup;
            adapter.cutGroup = adapter.lastGroup;
        }
    }
    // The segments of a cut a send may merge keep their checksum pending: a merged send never
    // needs it, whoever needs a segment's wire bytes completes it (Protocol.h).
    SegmentTag tag{adapter.cutGroup,
                   adapter.ifindex,
                   0,
                   adapter.cut.ipv4 ? kGsoTcpV4 : kGsoTcpV6,
                   kSegmentChecksumPending,
                   static_cast<uint16_t>(adapter.cut.transportOffset)};
    uint32_t made = 0;
    for (; made < count && adapter.cutNext < adapter.cut.count; ++made) {
        FrameBuffer* buffer = buffers[made];
        if (tag.group != 0) {
            tag.index = static_cast<uint16_t>(adapter.cutNext);
            SetSegmentTag(buffer, tag);
        } else {
            ClearSegmentTag(buffer);
        }
        buffer->Length = MakeSegment(adapter.wholeFrame, adapter.cut, adapter.cutNext++,
                                     buffer->Frame, tag.group != 0);
        buffer->DeviceFlags = kFrameFromNetwork;
        buffer->DriverWord1 = 0;
        SetReceiveStamp(buffer, adapter.cutStamp);
    }
    return made;
}

bool PacketBackend::WholeFrameQueued(Adapter& adapter) {
    if (adapter.wholeCount == nullptr) return true;
    uint64_t taken = std::atomic_ref<uint64_t>(*adapter.wholeCount).load(std::memory_order_acquire);
    return taken != adapter.wholeTaken + adapter.wholeDrops.load(std::memory_order_relaxed);
}

bool PacketBackend::ReceiveWhole(Adapter& adapter) {
    uint8_t* area = adapter.whole;
    uint8_t header[kVnetHeaderLength];
    // Read past the room for a tag: putting it back moves only the addresses.
    iovec vectors[2] = {{header, sizeof header},
                        {area + kVlanTagLength, kWholeFrameSize - kVlanTagLength}};
    alignas(cmsghdr)
        uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(timespec))];
    sockaddr_ll from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = vectors;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(adapter.wholeSocket.get(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (received < 0 && errno != EINVAL) {
        // The count says more than the queue holds: frames dropped for a full receive buffer
        // (in the socket's statistics), or one still on its way in (its arrival wakes a Read).
        if (adapter.wholeCount != nullptr) ReadWholeStatistics(adapter);
        return false;
    }
    ++adapter.wholeTaken;
    if (received < 0) {
        // The kernel could not write the frame's virtio_net_hdr: the frame is gone.
        DropRefused(adapter);
        return true;
    }
    if (from.sll_pkttype == PACKET_OUTGOING) return true;  // never relayed
    ReceivedFrame frame;
    frame.bytes = area + kVlanTagLength;
    // With MSG_TRUNC, the frame's own length also when the area could not hold it.
    frame.wireLength = received < static_cast<ssize_t>(kVnetHeaderLength)
                           ? 0
                           : static_cast<uint32_t>(received) - kVnetHeaderLength;
    frame.length = std::min(frame.wireLength, kWholeFrameSize - kVlanTagLength);
    if (frame.length >= kMacPairLength) frame.state = ReadVnetHeader(header);
    frame.mayCut = true;
    adapter.wholeNs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
            const auto* aux = reinterpret_cast<const tpacket_auxdata*>(CMSG_DATA(c));
            frame.tag = TagOf(aux->tp_status, aux->tp_vlan_tpid, aux->tp_vlan_tci);
        }
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            adapter.wholeNs = uint64_t(stamp.tv_sec) * 1000000000 + uint64_t(stamp.tv_nsec);
        }
    }
    FinishedFrame finished = FinishFrame(frame, area, kWholeFrameSize);
    if (finished.kind == FinishedFrame::kDrop) {
        CountDrop(adapter, finished.reason, finished.wireFrames, frame.state);
        return true;
    }
    adapter.wholeFinished = finished;
    adapter.wholeWaits = true;
    return true;
}

uint32_t PacketBackend::ReadSocket(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count) {
    BatchScratch& scratch = Scratch();
    uint32_t filled = 0;
    CalendarLead lead;
    int rounds = 0;
    constexpr int kMaxRounds = 16;
    // A batch whose every frame was refused (oversize) must not read as an empty queue while
    // more frames wait: receive again until a frame is delivered or the queue is empty.
    while (filled < count) {
        uint32_t wanted = count - filled;
        for (uint32_t i = 0; i < wanted; ++i) {
            FrameBuffer* buffer = buffers[filled + i];
            iovec* vectors = scratch.receiveVectors[i];
            vectors[0] = {scratch.vnetHeaders[i], kVnetHeaderLength};
            vectors[1] = {buffer->Frame, kMaxTaggedFrameLength};
            msghdr& header = scratch.messages[i].msg_hdr;
            header = {};
            header.msg_name = &scratch.addresses[i];
            header.msg_namelen = sizeof(sockaddr_ll);
            header.msg_iov = adapter.vnetHeader ? vectors : vectors + 1;
            header.msg_iovlen = adapter.vnetHeader ? 2 : 1;
            header.msg_control = scratch.control[i];
            header.msg_controllen = BatchScratch::kControlSize;
        }
        int received = recvmmsg(adapter.socket.get(), scratch.messages, wanted,
                                MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (received < 0 && errno == EINVAL) {
            // The kernel could not write a frame's virtio_net_hdr (a GSO type it cannot
            // express): that frame is gone. Once per such frame, also when the batch that met it
            // returned the frames before it.
            DropRefused(adapter);
            if (++rounds == kMaxRounds) break;
            continue;
        }
        if (received <= 0) break;
        uint32_t kept = 0;
        for (int i = 0; i < received; ++i) {
            if (scratch.addresses[i].sll_pkttype == PACKET_OUTGOING) continue;  // never relayed
            ReceivedFrame frame;
            frame.bytes = buffers[filled + i]->Frame;
            frame.wireLength = scratch.messages[i].msg_len;  // with MSG_TRUNC, also when cut short
            if (adapter.vnetHeader) {
                frame.wireLength =
                    frame.wireLength < kVnetHeaderLength ? 0 : frame.wireLength - kVnetHeaderLength;
                frame.state = ReadVnetHeader(scratch.vnetHeaders[i]);
            }
            frame.length = std::min(frame.wireLength, kMaxTaggedFrameLength);
            if (const tpacket_auxdata* aux = AuxDataOf(scratch.messages[i].msg_hdr))
                frame.tag = TagOf(aux->tp_status, aux->tp_vlan_tpid, aux->tp_vlan_tci);
            // This way has no room to cut: a GSO frame is counted as the wire frames it stands
            // for. A frame kept goes to the first buffer not kept.
            FrameBuffer* target = buffers[filled + kept];
            FinishedFrame finished = FinishFrame(frame, target->Frame, kMaxTaggedFrameLength);
            if (finished.kind != FinishedFrame::kWhole) {
                CountDrop(adapter, finished.reason, finished.wireFrames, frame.state);
                continue;
            }
            const uint64_t receivedNs = ReceiveTimeOf(scratch.messages[i].msg_hdr);
            HandOver(target, finished.length,
                     StampOf(uint32_t(receivedNs / 1000000000), uint32_t(receivedNs % 1000000000),
                             receivedNs != 0 ? lead.Ns() : 0));
            ++kept;
        }
        filled += kept;
        if (kept > 0 || static_cast<uint32_t>(received) < wanted || ++rounds == kMaxRounds) break;
    }
    return filled;
}

namespace {

// The frames from buffers[first] on that leave as one GSO frame: a run of at least two segments
// of one cut, in order, each what cutting the merged frame would make there, within the IP
// length limit; *plan its merge. 1 when the frame leaves alone.
uint32_t MergeableRun(FrameBuffer* const* buffers, uint32_t first, uint32_t count,
                      MergePlan* plan) {
    if (first + 1 >= count) return 1;
    const SegmentTag tag = ReadSegmentTag(*buffers[first]);
    if (tag.group == 0) return 1;
    auto inRun = [&](const FrameBuffer& buffer, uint32_t n) {
        const SegmentTag next = ReadSegmentTag(buffer);
        return next.group == tag.group && next.source == tag.source &&
               next.gsoType == tag.gsoType && uint32_t{next.index} == uint32_t{tag.index} + n;
    };
    const FrameBuffer& head = *buffers[first];
    const uint32_t headLength = head.Length;  // packed record: read by value
    if (!inRun(*buffers[first + 1], 1) || headLength > kMaxTaggedFrameLength ||
        !PlanMerge(head.Frame, headLength, tag.gsoType == kGsoTcpV4, plan))
        return 1;
    uint32_t ipLength = headLength - plan->networkOffset;
    uint32_t n = 1;
    while (first + n < count && n < kMaxMergedSegments) {
        const FrameBuffer& buffer = *buffers[first + n];
        const uint32_t length = buffer.Length;
        if (!inRun(buffer, n) || length > kMaxTaggedFrameLength || length <= plan->headerLength ||
            ipLength + (length - plan->headerLength) > kMaxMergedIpLength)
            break;
        const Follows follows = SegmentFollows(head.Frame, *plan, buffer.Frame, length, n);
        if (follows == Follows::kNo) break;
        ipLength += length - plan->headerLength;
        ++n;
        if (follows == Follows::kLast) break;
    }
    return n;
}

}  // namespace

void PacketBackend::SendSegments(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count,
                                 int error, uint32_t* sent) {
    if (error != ENOBUFS && error != ENOMEM && error != EAGAIN)
        adapter.mergeOff.store(true, std::memory_order_relaxed);
    if (!adapter.mergeRefusedSaid.exchange(true, std::memory_order_relaxed))
        Notice(true,
               "%s: the kernel refused a GSO frame made of %u segments (%s): its segments were "
               "sent one by one%s",
               adapter.name.c_str(), count, strerror(error),
               adapter.mergeOff.load(std::memory_order_relaxed)
                   ? ", and so is every frame sent from now on"
                   : "");
    for (uint32_t i = 0; i < count; ++i) {
        CompleteSegmentChecksum(buffers[i]);
        iovec vectors[2] = {{kPlainVnetHeader, kVnetHeaderLength},
                            {buffers[i]->Frame, buffers[i]->Length}};
        msghdr message{};
        message.msg_iov = vectors;
        message.msg_iovlen = 2;
        ssize_t done;
        do {
            done = sendmsg(adapter.sendSocket.get(), &message, 0);
        } while (done < 0 && errno == EINTR);
        if (done < 0) {
            adapter.sendFailed.fetch_add(1, std::memory_order_relaxed);
            buffers[i]->DriverWord1 = kFrameSendRefused;
        } else {
            ++*sent;
        }
    }
}

// Sending: on a socket of its own that is handed no frame and never waited on (a frame sent on a
// socket a thread waits on costs a walk of its wait queue when the kernel frees it), with
// PACKET_QDISC_BYPASS, so that the bridge's frames skip the egress drop filter, and with
// PACKET_VNET_HDR where the kernel has it: one socket, so one send order, each frame after a
// virtio_net_hdr (a zero one, from a second iovec, for a frame that leaves as it is). A cut's
// segments come out of a Read tagged (SegmentTag in Reserved: the adapter's cut number, never 0,
// and the segment's place; every other frame's tag is zero); a Send finds the runs of two or more
// buffers of one cut in place order whose headers are what cutting their merged frame would make
// (Offload.h: PlanMerge, SegmentFollows), at most kMaxMergedIpLength bytes of IP, and sends each
// run as one GSO frame (its headers written apart, the segments' payloads sent from where they
// are). The kernel cuts it where the egress cannot take it whole; its checksum is the kernel's or
// the next hop's to complete, so the segments' pending checksums are never computed. A segment
// that leaves alone (no run, a run refused) has its pending checksum completed first. Every buffer
// of a run is answered (DriverWord1) as the run's send went; a merged frame the kernel refuses is
// sent as its segments, said once per adapter (and, unless for lack of memory, none is merged
// there again).
// The socket way cuts nothing and so merges nothing.
bool PacketBackend::Send(uint32_t handle, FrameBuffer* const* buffers, uint32_t count,
                         uint32_t* sent) {
    *sent = 0;
    Adapter* adapter = FindAdapter(handle);
    if (adapter == nullptr) return false;
    BatchScratch& scratch = Scratch();
    const bool vnet = adapter->sendVnet;
    const bool merge = vnet && !adapter->mergeOff.load(std::memory_order_relaxed);
    // One message per frame, but for runs of a cut's segments, which leave as one GSO frame:
    // its virtio_net_hdr and headers from the scratch area, then each segment's payload in place.
    uint32_t messages = 0, vectors = 0, merged = 0;
    for (uint32_t i = 0; i < count;) {
        MergePlan plan;
        const uint32_t run = merge ? MergeableRun(buffers, i, count, &plan) : 1;
        msghdr& header = scratch.messages[messages].msg_hdr;
        header = {};
        header.msg_iov = &scratch.vectors[vectors];
        if (run > 1) {
            uint32_t payload = 0;
            for (uint32_t k = 0; k < run; ++k)
                payload += buffers[i + k]->Length - plan.headerLength;
            uint8_t* area = scratch.mergedHeaders[merged++];
            OffloadState state;
            WriteMergedHeaders(buffers[i]->Frame, plan, buffers[i + run - 1]->Frame, payload,
                               area + kVnetHeaderLength, &state);
            WriteVnetHeader(state, area);
            scratch.vectors[vectors++] = {area, kVnetHeaderLength + plan.headerLength};
            for (uint32_t k = 0; k < run; ++k) {
                FrameBuffer* buffer = buffers[i + k];
                buffer->DriverWord1 = 0;
                scratch.vectors[vectors++] = {buffer->Frame + plan.headerLength,
                                              buffer->Length - plan.headerLength};
            }
        } else {
            // Alone, a segment leaves as a wire carries it.
            CompleteSegmentChecksum(buffers[i]);
            if (vnet) scratch.vectors[vectors++] = {kPlainVnetHeader, kVnetHeaderLength};
            scratch.vectors[vectors++] = {buffers[i]->Frame, buffers[i]->Length};
            buffers[i]->DriverWord1 = 0;
        }
        header.msg_iovlen = &scratch.vectors[vectors] - header.msg_iov;
        scratch.messageFirst[messages] = i;
        scratch.messageFrames[messages] = run;
        ++messages;
        i += run;
    }
    bool ok = true;
    uint32_t next = 0;
    while (next < messages) {
        uint32_t chunk = std::min(messages - next, kSendChunk);
        int done = SendBatch(adapter->sendSocket.get(), scratch.messages + next, chunk);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // sendmmsg stops at the first message the kernel refuses: a merged frame's segments
            // go as they are; a frame is counted; the send goes on after it.
            const int error = errno;
            const uint32_t first = scratch.messageFirst[next];
            const uint32_t frames = scratch.messageFrames[next];
            if (frames > 1) {
                uint32_t before = *sent;
                SendSegments(*adapter, buffers + first, frames, error, sent);
                ok = ok && *sent - before == frames;
            } else {
                adapter->sendFailed.fetch_add(1, std::memory_order_relaxed);
                buffers[first]->DriverWord1 = kFrameSendRefused;
                ok = false;
            }
            ++next;
            continue;
        }
        for (uint32_t m = next; m < next + static_cast<uint32_t>(done); ++m) {
            *sent += scratch.messageFrames[m];
            if (scratch.messageFrames[m] > 1)
                adapter->mergedSent.fetch_add(scratch.messageFrames[m], std::memory_order_relaxed);
        }
        next += static_cast<uint32_t>(done);
    }
    return ok;
}

bool PacketBackend::GetCounters(uint32_t handle, Counters* counters) {
    host::ReaderLock lock(adaptersLock_);
    auto it = adapters_.find(handle);
    if (it == adapters_.end()) return false;
    counters->oversizeDropped = it->second->oversizeDropped.load(std::memory_order_relaxed);
    counters->refusedDropped = it->second->refusedDropped.load(std::memory_order_relaxed);
    counters->uncutDropped = it->second->uncutDropped.load(std::memory_order_relaxed);
    counters->longDropped = it->second->longDropped.load(std::memory_order_relaxed);
    counters->sendFailed = it->second->sendFailed.load(std::memory_order_relaxed);
    counters->flushed = it->second->flushed.load(std::memory_order_relaxed);
    counters->mergedSent = it->second->mergedSent.load(std::memory_order_relaxed);
    counters->receiveRing = it->second->ring.load(std::memory_order_acquire) != nullptr;
    counters->receiveRings = counters->receiveRing ? 1 + it->second->fanoutRings : 0;
    return true;
}

}  // namespace host::driver
