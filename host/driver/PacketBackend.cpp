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
#include "host/driver/Offload.h"
#include "host/driver/OffloadRecord.h"
#include "host/driver/Tcx.h"

namespace host::driver {

namespace {

constexpr uint32_t kPhysicalMedium8023 = 14;
// sendmmsg takes at most this many messages per call.
constexpr uint32_t kSendChunk = 1024;
constexpr size_t kMacPairLength = 12;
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

// The interface's MTU; 0 when it cannot be read.
uint32_t InterfaceMtu(int control, const std::string& name) {
    ifreq request{};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(control, SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) return 0;
    return static_cast<uint32_t>(request.ifr_mtu);
}

std::atomic<PacketBackend::NoticeSink> noticeSink{nullptr};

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

// The wire frames a GSO frame stands for: its payload, after the Ethernet (and VLAN), IP and
// TCP/UDP headers where they parse in the `available` bytes at hand (else after the Ethernet
// header), in pieces of gsoSize; at least one. *headerLength: the headers counted.
uint64_t WireFramesOf(const uint8_t* frame, uint32_t available, uint32_t length, uint16_t gsoSize,
                      uint32_t* headerLength) {
    auto at16 = [&](uint32_t at) { return uint32_t(frame[at]) << 8 | frame[at + 1]; };
    uint32_t header = ETH_HLEN;
    uint32_t type = available >= ETH_HLEN ? at16(12) : 0;
    for (int tags = 0; tags < 2 && (type == ETH_P_8021Q || type == ETH_P_8021AD) &&
                       header + kVlanTagLength <= available;
         ++tags) {
        type = at16(header + 2);
        header += kVlanTagLength;
    }
    uint32_t protocol = 0, network = 0;
    if (type == ETH_P_IP && header + 20 <= available) {
        network = (frame[header] & 0x0F) * 4u;
        protocol = frame[header + 9];
    } else if (type == ETH_P_IPV6 && header + 40 <= available) {
        network = 40;
        protocol = frame[header + 6];
    }
    if (network >= 20) {
        uint32_t transport = header + network;
        if (protocol == IPPROTO_TCP && transport + 20 <= available)
            header = transport + (frame[transport + 12] >> 4) * 4u;
        else if (protocol == IPPROTO_UDP && transport + 8 <= available)
            header = transport + 8;
        else
            header = transport;
    }
    *headerLength = header;
    uint32_t payload = length > header ? length - header : 0;
    uint32_t size = gsoSize != 0 ? gsoSize : 1;
    return payload == 0 ? 1 : (uint64_t{payload} + size - 1) / size;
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
// with protocol 0, it is handed no frame. -1 (errno set) when the kernel refuses.
int MakeSendSocket(int namespaceFd, uint32_t ifindex) {
    Fd fd(SocketIn(namespaceFd, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    int one = 1;
    if (setsockopt(fd.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0) return -1;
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

// Per-thread message arrays of the batch calls, sized once so that no request allocates.
struct BatchScratch {
    static constexpr size_t kControlSize = CMSG_SPACE(sizeof(tpacket_auxdata));
    mmsghdr messages[kMaxBatchFrames];
    iovec vectors[kMaxBatchFrames];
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

struct PacketBackend::Adapter {
    uint32_t ifindex = 0;
    std::string name;
    Fd socket;
    // Sends only (protocol 0: the kernel queues nothing on it) and is never polled. Each frame
    // sent on a socket that a thread waits on costs a wake-up walk of that socket's wait queue when
    // the kernel frees it; the reading thread of this adapter waits on `socket`.
    Fd sendSocket;

    host::Mutex configLock;  // guards the members annotated so (and `event`)
    bool tunnel GUARDED_BY(configLock) = false;
    uint32_t flags GUARDED_BY(configLock) = 0;  // as last set
    // Frames the socket's statistics have counted so far.
    uint64_t wireReceived GUARDED_BY(configLock) = 0;
    // Of those, frames the kernel dropped (receive queue full).
    uint64_t wireDropped GUARDED_BY(configLock) = 0;
    // Ingress, egress: the drop programs, held while in tunnel mode.
    Fd tcxLinks[2] GUARDED_BY(configLock);
    // An entry of ours is in the settings file's offload record.
    bool offloadsRecorded GUARDED_BY(configLock) = false;
    bool addedClsact GUARDED_BY(configLock) = false;
    // Clsact drop filters (kernels without tcx): ingress, egress.
    bool filters[2] GUARDED_BY(configLock) = {false, false};
    FeatureChange offloads GUARDED_BY(configLock);
    uint32_t initialFilter GUARDED_BY(configLock) = kDefaultPacketFilter;
    uint32_t packetFilter GUARDED_BY(configLock) = kDefaultPacketFilter;
    bool promiscuousMember GUARDED_BY(configLock) = false;
    bool wireless GUARDED_BY(configLock) = false;
    std::weak_ptr<Event> event GUARDED_BY(configLock);

    // The receiving socket puts a virtio_net_hdr before each frame (PACKET_VNET_HDR): set before
    // the socket is shared, then only read.
    bool vnetHeader = false;

    // With the ring and the kernel's virtio_net_hdr: the socket that receives the frames with a
    // GSO size (the ring's socket refuses them), their headers and stamps included. Made with the
    // ring, under configLock, and kept while the adapter lives; read under ringLock.
    Fd wholeSocket;
    // The whole-frame socket's own filter, and the count of frames it took (mapped, written by
    // the kernel), when the kernel made them; else the back-end's filter and no count.
    Fd wholeProgram;
    Fd countMap;
    uint64_t* wholeCount = nullptr;
    // Frames of that count accounted for (read, refused, drained, dropped for a full receive
    // buffer). wholePackets and wholeDrops: the whole-frame socket's
    // statistics, added to by whichever thread reads them.
    uint64_t wholeTaken GUARDED_BY(ringLock) = 0;
    std::atomic<uint64_t> wholePackets{0};
    std::atomic<uint64_t> wholeDrops{0};

    std::atomic<uint64_t> oversizeDropped{0};
    std::atomic<uint64_t> refusedDropped{0};
    std::atomic<uint64_t> uncutDropped{0};
    std::atomic<uint64_t> sendFailed{0};
    std::atomic<uint64_t> flushed{0};
    // Lines said once: bit 1 << (GSO type & 31) for a type that was not cut, bit 0 for a frame the
    // kernel refused to hand over.
    std::atomic<uint32_t> traced{0};
    // Frames too long dropped: in all, at the last line about them, and that line's time
    // (monotonic ns, 0 before the first).
    std::atomic<uint64_t> longDropped{0};
    std::atomic<uint64_t> longSaid{0};
    std::atomic<uint64_t> longSaidNs{0};

    // The receive ring: stored once (release) under configLock, unmapped by the destructor. On a
    // cache line of its own: the reading thread writes it at every batch, the sending thread
    // reads socket at every batch.
    alignas(64) std::atomic<uint8_t*> ring{nullptr};
    // Guards the members annotated so; held only while the ring is walked.
    host::Mutex ringLock;
    // The slot the kernel fills next after those handed over.
    uint32_t ringNext GUARDED_BY(ringLock) = 0;
    // A frame read from wholeSocket: in `whole` (made with the ring, kWholeFrameSize bytes) from
    // wholeFrame on, wholeLength bytes, handed over (cut) once no ring slot received before it
    // waits. wholeNs: its receive time (calendar ns, 0 when the kernel gave none).
    std::unique_ptr<uint8_t[]> whole;
    const uint8_t* wholeFrame GUARDED_BY(ringLock) = nullptr;
    bool wholeWaits GUARDED_BY(ringLock) = false;
    uint32_t wholeLength GUARDED_BY(ringLock) = 0;
    uint64_t wholeNs GUARDED_BY(ringLock) = 0;
    OffloadState wholeState GUARDED_BY(ringLock);
    // The cut of the whole frame: a Read with fewer buffers than segments goes on with it at the
    // next Read.
    SegmentPlan cut GUARDED_BY(ringLock);
    // The next segment to hand over; cut.count when there is no cut.
    uint32_t cutNext GUARDED_BY(ringLock) = 0;
    uint64_t cutStamp GUARDED_BY(ringLock) = 0;

    Adapter() = default;
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;
    ~Adapter() {
        if (uint8_t* mapped = ring.load(std::memory_order_relaxed))
            munmap(mapped, size_t{kRingFrames} * kRingFrameSize);
        if (wholeCount != nullptr) munmap(wholeCount, kCountMapBytes);
    }

    bool SetPromiscuous(bool on) REQUIRES(configLock) {
        if (on == promiscuousMember) return true;
        packet_mreq request{};
        request.mr_ifindex = static_cast<int>(ifindex);
        request.mr_type = PACKET_MR_PROMISC;
        if (setsockopt(socket.get(), SOL_PACKET,
                       on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &request,
                       sizeof request) != 0)
            return false;
        promiscuousMember = on;
        return true;
    }
};

PacketBackend::Transfer PacketBackend::DefaultTransfer() {
    const char* chosen = getenv("PELLIX_PACKET_BACKEND");
    if (chosen != nullptr && strcmp(chosen, "socket") == 0) return Transfer::kSocket;
    return Transfer::kRing;
}

void PacketBackend::SetNoticeSink(NoticeSink sink) {
    noticeSink.store(sink, std::memory_order_release);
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
    backend->dropProgram_ = LoadDropProgram();
    // Without them (a kernel before 5.7) an adapter whose frames come with the kernel's
    // virtio_net_hdr receives through the socket.
    backend->ringProgram_ = LoadGsoSplitProgram(false);
    backend->wholeProgram_ = LoadGsoSplitProgram(true);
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
            if (adapter->wholeSocket.get() >= 0) event->DetachFd(adapter->wholeSocket.get());
        }
    }
    adapters_.clear();
    for (int program : {dropProgram_, ringProgram_, wholeProgram_})
        if (program >= 0) close(program);
    close(controlSocket_);
    close(namespaceFd_);
}

bool PacketBackend::InterfaceLinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    Fd control(OpenControlSocket());
    if (control.get() < 0) return false;
    return QueryLinkSpeed(control.get(), InterfaceName(name), bitsPerSecond);
}

bool PacketBackend::LinkSpeed(const char* name, uint64_t* bitsPerSecond) {
    return QueryLinkSpeed(controlSocket_, InterfaceName(name), bitsPerSecond);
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
            SetFeatures(controlSocket_, ifname.c_str(), features, true, &ignored);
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
    if (ioctl(controlSocket_, SIOCGIFNAME, &request) != 0) return nullptr;
    request.ifr_name[IFNAMSIZ - 1] = '\0';
    if (ioctl(controlSocket_, SIOCGIFHWADDR, &request) != 0 ||
        request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return nullptr;

    auto adapter = std::make_shared<Adapter>();
    adapter->ifindex = handle;
    adapter->name = request.ifr_name;
    {
        // Not shared yet: the lock costs nothing and keeps the contract checked.
        host::MutexLock config(adapter->configLock);
        adapter->wireless = IsWireless(controlSocket_, adapter->name.c_str());
        if (IsPromiscuous(controlSocket_, adapter->name.c_str()))
            adapter->initialFilter |= NDIS_PACKET_TYPE_PROMISCUOUS;
        adapter->packetFilter = adapter->initialFilter;
    }

    Fd fd(MakeReceiveSocket(namespaceFd_, handle, &adapter->vnetHeader));
    if (fd.get() < 0) return nullptr;
    Fd sender(MakeSendSocket(namespaceFd_, handle));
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

bool PacketBackend::EnterTunnel(Adapter& adapter) REQUIRES(adapter.configLock) {
    const char* name = adapter.name.c_str();
    // Frames merged by GRO or LRO would reach the socket over 1514 bytes; a device without these
    // features still bridges. What is turned off is recorded first, for a start after a crash.
    std::vector<std::string> on;
    for (const auto& feature : kReceiveOffloads) {
        bool isOn = false;
        if (FeatureRequested(controlSocket_, name, feature.c_str(), &isOn) && isOn)
            on.push_back(feature);
    }
    if (!on.empty()) adapter.offloadsRecorded = RecordOffloads(OffloadKey(namespaceId_, name), on);
    SetFeatures(controlSocket_, name, kReceiveOffloads, false, &adapter.offloads);
    if (transfer_ == Transfer::kRing && adapter.ring.load(std::memory_order_relaxed) == nullptr)
        MakeReceiveRing(adapter);
    uint32_t mtu = InterfaceMtu(controlSocket_, adapter.name);
    if (mtu > kMaxFrameLength - ETH_HLEN)
        Notice(
            true,
            "Interface %s has MTU %u: the server carries frames of at most %u bytes (%u with a "
            "VLAN tag); longer frames from it are dropped and counted as lost frames of its side",
            name, mtu, kMaxFrameLength, kMaxFrameLength + kVlanTagLength);
    // The sockets take frames before the drop programs go in: no frame from the wire is lost.
    bool ok = adapter.wholeSocket.get() >= 0
                  ? SetSocketProgram(adapter.socket.get(), ringProgram_) &&
                        SetSocketProgram(adapter.wholeSocket.get(), adapter.wholeProgram.get() >= 0
                                                                        ? adapter.wholeProgram.get()
                                                                        : wholeProgram_)
                  : SetSocketFilter(adapter.socket.get(), true);
    if (ok && !AttachTcxLinks(adapter)) ok = AddClsactFilters(adapter);
    if (!ok) {
        TakeBackTunnel(adapter);
        return false;
    }
    adapter.tunnel = true;
    return true;
}

bool PacketBackend::AttachTcxLinks(Adapter& adapter) REQUIRES(adapter.configLock) {
    if (dropProgram_ < 0) return false;
    int ifindex = static_cast<int>(adapter.ifindex);
    for (int hook = 0; hook < 2; ++hook) {
        adapter.tcxLinks[hook].reset(
            MadeIn(namespaceFd_, [&] { return AttachTcx(dropProgram_, ifindex, hook == 0); }));
        if (adapter.tcxLinks[hook].get() < 0) {
            adapter.tcxLinks[0].reset(-1);
            return false;
        }
    }
    return true;
}

bool PacketBackend::AddClsactFilters(Adapter& adapter) REQUIRES(adapter.configLock) {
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

void PacketBackend::TakeBackTunnel(Adapter& adapter) REQUIRES(adapter.configLock) {
    SetSocketFilter(adapter.socket.get(), false);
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
    RestoreFeatures(controlSocket_, adapter.name.c_str(), adapter.offloads);
    adapter.offloads = {};
    if (adapter.offloadsRecorded) ForgetOffloads(OffloadKey(namespaceId_, adapter.name));
    adapter.offloadsRecorded = false;
}

void PacketBackend::LeaveTunnel(Adapter& adapter) REQUIRES(adapter.configLock) {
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

bool PacketBackend::ReadSocketStatistics(Adapter& adapter) EXCLUDES(adapter.configLock) {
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

bool PacketBackend::MakeReceiveRing(Adapter& adapter) REQUIRES(adapter.configLock) {
    int fd = adapter.socket.get();
    // With the virtio_net_hdr, a frame whose GSO type the header cannot express (UFO, SCTP) would
    // take a slot the kernel never gives back: such frames must not reach the ring.
    if (adapter.vnetHeader && (ringProgram_ < 0 || wholeProgram_ < 0)) return false;
    Fd whole;
    if (adapter.vnetHeader) {
        bool wholeVnet = false;
        whole.reset(MakeReceiveSocket(namespaceFd_, adapter.ifindex, &wholeVnet));
        int one = 1;
        if (whole.get() < 0 || !wholeVnet ||
            setsockopt(whole.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
            return false;
    }
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return false;
    tpacket_req request{};
    request.tp_block_size = kRingBlockSize;
    request.tp_block_nr = kRingFrames / (kRingBlockSize / kRingFrameSize);
    request.tp_frame_size = kRingFrameSize;
    request.tp_frame_nr = kRingFrames;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) return false;
    void* mapped = mmap(nullptr, size_t{kRingFrames} * kRingFrameSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        request = {};  // a ring of no blocks takes the ring away
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request);
        return false;
    }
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
        adapter.whole.reset(new uint8_t[kWholeFrameSize]);
        if (auto event = adapter.event.lock()) event->AttachFd(whole.get());
        adapter.wholeSocket.reset(whole.release());
    }
    adapter.ring.store(static_cast<uint8_t*>(mapped), std::memory_order_release);
    return true;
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
        for (int i = 0; i < 1 << 20; ++i) {
            auto* slot =
                reinterpret_cast<tpacket2_hdr*>(ring + size_t{adapter.ringNext} * kRingFrameSize);
            std::atomic_ref<uint32_t> status(slot->tp_status);
            uint32_t flags = status.load(std::memory_order_acquire);
            if ((flags & TP_STATUS_USER) == 0) break;
            status.store(TP_STATUS_KERNEL, std::memory_order_release);
            adapter.ringNext = (adapter.ringNext + 1) % kRingFrames;
            ++drained;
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
        if (whole >= 0) previous->DetachFd(whole);
    }
    adapter->event.reset();
    if (event == nullptr) return true;
    if (!event->AttachFd(adapter->socket.get())) return false;
    if (whole >= 0 && !event->AttachFd(whole)) {
        event->DetachFd(adapter->socket.get());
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

// Writes at `at` the 802.1Q tag the kernel took off a frame (TPID, then TCI, in network order),
// from the status word and tag fields of its ring slot or auxiliary data.
void PutVlanTag(uint8_t* at, uint32_t status, uint16_t tpid, uint16_t tci) {
    const uint16_t tag[2] = {
        htons((status & TP_STATUS_VLAN_TPID_VALID) != 0 ? tpid : uint16_t{ETH_P_8021Q}),
        htons(tci)};
    memcpy(at, tag, sizeof tag);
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

}  // namespace

void PacketBackend::DropLong(Adapter& adapter, uint64_t frames) {
    adapter.oversizeDropped.fetch_add(frames, std::memory_order_relaxed);
    uint64_t total = adapter.longDropped.fetch_add(frames, std::memory_order_relaxed) + frames;
    // A line at the first such drop, then at most one per kLongLineIntervalNs while they go on.
    uint64_t now = MonotonicNs();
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

void PacketBackend::DropGso(Adapter& adapter, const uint8_t* frame, uint32_t available,
                            uint32_t length, const OffloadState& state) {
    uint32_t headers = 0;
    uint64_t frames = WireFramesOf(frame, available, length, state.gsoSize, &headers);
    // Segments too long for the records (a jumbo MTU's) are frames too long; any other frame
    // is of a type, or has headers, that cannot be cut.
    if (headers + state.gsoSize >
        kMaxFrameLength + kVlanTagLength * CountVlanTags(frame, available)) {
        DropLong(adapter, frames);
        return;
    }
    adapter.uncutDropped.fetch_add(frames, std::memory_order_relaxed);
    uint32_t bit = 1u << (state.gsoType & 31);
    if (bit != 1 && (adapter.traced.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
        Notice(false,
               "%s: a GSO frame (type %u, %s, segment size %u) could not be cut into wire "
               "frames: such frames are dropped and counted as the wire frames they stand for",
               adapter.name.c_str(), state.gsoType, GsoTypeName(state.gsoType), state.gsoSize);
}

uint32_t PacketBackend::ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers,
                                 uint32_t count) {
    host::MutexLock lock(adapter.ringLock);
    uint32_t filled = 0;
    bool aheadRead = false;
    int64_t aheadNs = 0;
    auto ahead = [&] {
        if (!aheadRead) aheadNs = CalendarAheadNs();
        aheadRead = true;
        return aheadNs;
    };
    // The whole-frame socket is read until it is found empty, at most kMaxWholeReads times.
    bool wholeEmpty = adapter.wholeSocket.get() < 0;
    uint32_t wholeReads = 0;
    // Each slot is looked at once per call: a ring full of dropped frames ends the walk too.
    uint32_t looked = 0;
    while (filled < count) {
        if (adapter.cutNext < adapter.cut.count) {
            // The rest of a cut made earlier.
            filled += HandOverSegments(adapter, buffers + filled, count - filled);
            if (adapter.cutNext < adapter.cut.count) break;
            continue;
        }
        if (!adapter.wholeWaits && !wholeEmpty) {
            wholeEmpty = !WholeFrameQueued(adapter) || !ReceiveWhole(adapter) ||
                         ++wholeReads == kMaxWholeReads;
            continue;
        }
        uint8_t* slotStart = ring + size_t{adapter.ringNext} * kRingFrameSize;
        auto* slot = reinterpret_cast<tpacket2_hdr*>(slotStart);
        std::atomic_ref<uint32_t> status(slot->tp_status);
        uint32_t flags = status.load(std::memory_order_acquire);
        bool ready = (flags & TP_STATUS_USER) != 0 && looked < kRingFrames;
        // The frame with a GSO size goes first unless a slot received before it waits: the two
        // sockets' frames leave in the order they arrived.
        if (adapter.wholeWaits &&
            (!ready || adapter.wholeNs == 0 ||
             adapter.wholeNs <= uint64_t{slot->tp_sec} * 1000000000 + slot->tp_nsec)) {
            adapter.wholeWaits = false;
            const OffloadState state = adapter.wholeState;
            uint32_t length = adapter.wholeLength;
            const uint8_t* frame = adapter.wholeFrame;
            if (state.gsoType == kGsoNone) {
                // Only while the filters change: relayed as the ring's frames are.
                FrameBuffer* buffer = buffers[filled];
                if (!FrameFits(frame, length) || length > kMaxTaggedFrameLength) {
                    DropLong(adapter, 1);
                } else {
                    memcpy(buffer->Frame, frame, length);
                    if ((state.flags & kOffloadNeedsChecksum) != 0 &&
                        !CompleteChecksum(buffer->Frame, length, state.checksumStart,
                                          state.checksumOffset)) {
                        adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        buffer->DeviceFlags = kFrameFromNetwork;
                        buffer->Length = length;
                        buffer->DriverWord1 = 0;
                        SetReceiveStamp(buffer,
                                        StampOf(uint32_t(adapter.wholeNs / 1000000000),
                                                uint32_t(adapter.wholeNs % 1000000000), ahead()));
                        ++filled;
                    }
                }
            } else if (PlanSegments(frame, length, state,
                                    kMaxFrameLength + kVlanTagLength * CountVlanTags(frame, length),
                                    &adapter.cut)) {
                adapter.cutNext = 0;
                adapter.cutStamp = StampOf(uint32_t(adapter.wholeNs / 1000000000),
                                           uint32_t(adapter.wholeNs % 1000000000), ahead());
            } else {
                DropGso(adapter, frame, length, length, state);
            }
            continue;
        }
        if (!ready) break;
        ++looked;
        const auto* from =
            reinterpret_cast<const sockaddr_ll*>(slotStart + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        uint32_t length = slot->tp_snaplen;
        bool tagged = (flags & TP_STATUS_VLAN_VALID) != 0;
        uint32_t full = length + (tagged ? kVlanTagLength : 0);
        OffloadState state;
        if (adapter.vnetHeader && slot->tp_mac >= kVnetHeaderLength)
            state = ReadVnetHeader(slotStart + slot->tp_mac - kVnetHeaderLength);
        const uint8_t* data = slotStart + slot->tp_mac;
        if (from->sll_pkttype == PACKET_OUTGOING) {
            // never relayed
        } else if (length < kMacPairLength || slot->tp_mac + length > kRingFrameSize) {
            adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
        } else if (state.gsoType != kGsoNone) {
            // Not on a ring of this back-end (its socket refuses them); counted as it stands.
            DropGso(adapter, data, length, slot->tp_len, state);
        } else if (length < slot->tp_len || full > kMaxTaggedFrameLength) {
            DropLong(adapter, 1);
        } else {
            uint8_t* frame = buffers[filled]->Frame;
            if (tagged) {
                memcpy(frame, data, kMacPairLength);
                PutVlanTag(frame + kMacPairLength, flags, slot->tp_vlan_tpid, slot->tp_vlan_tci);
                memcpy(frame + kMacPairLength + kVlanTagLength, data + kMacPairLength,
                       length - kMacPairLength);
            } else {
                memcpy(frame, data, length);
            }
            // The kernel's checksum start counts from the frame as it was, without the tag it
            // hands over apart.
            uint32_t checksumStart = state.checksumStart + (tagged ? kVlanTagLength : 0);
            if ((state.flags & kOffloadNeedsChecksum) != 0 &&
                !CompleteChecksum(frame, full, checksumStart, state.checksumOffset)) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            } else if (FrameFits(frame, full)) {
                // 1514 bytes and four per tag: a full-size tagged frame is relayed whole.
                FrameBuffer* buffer = buffers[filled];
                buffer->DeviceFlags = kFrameFromNetwork;
                buffer->Length = full;
                buffer->DriverWord1 = 0;
                // Calendar time unless the kernel says it is a hardware clock's.
                SetReceiveStamp(buffer, (flags & TP_STATUS_TS_RAW_HARDWARE) != 0
                                            ? 0
                                            : StampOf(slot->tp_sec, slot->tp_nsec, ahead()));
                ++filled;
            } else {
                DropLong(adapter, 1);
            }
        }
        status.store(TP_STATUS_KERNEL, std::memory_order_release);
        adapter.ringNext = (adapter.ringNext + 1) % kRingFrames;
    }
    return filled;
}

uint32_t PacketBackend::HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers,
                                         uint32_t count) REQUIRES(adapter.ringLock) {
    uint32_t made = 0;
    for (; made < count && adapter.cutNext < adapter.cut.count; ++made) {
        FrameBuffer* buffer = buffers[made];
        buffer->Length =
            MakeSegment(adapter.wholeFrame, adapter.cut, adapter.cutNext++, buffer->Frame);
        buffer->DeviceFlags = kFrameFromNetwork;
        buffer->DriverWord1 = 0;
        SetReceiveStamp(buffer, adapter.cutStamp);
    }
    return made;
}

bool PacketBackend::WholeFrameQueued(Adapter& adapter) REQUIRES(adapter.ringLock) {
    if (adapter.wholeCount == nullptr) return true;
    uint64_t taken = std::atomic_ref<uint64_t>(*adapter.wholeCount).load(std::memory_order_acquire);
    return taken != adapter.wholeTaken + adapter.wholeDrops.load(std::memory_order_relaxed);
}

bool PacketBackend::ReceiveWhole(Adapter& adapter) REQUIRES(adapter.ringLock) {
    uint8_t* area = adapter.whole.get();
    uint8_t header[kVnetHeaderLength];
    // Read past the room for a tag.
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
    if (received < static_cast<ssize_t>(kVnetHeaderLength + kMacPairLength)) {
        adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    OffloadState state = ReadVnetHeader(header);
    uint32_t length = static_cast<uint32_t>(received) - kVnetHeaderLength;
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        // Longer than any GSO frame: a frame too long whatever its type.
        DropLong(adapter, 1);
        return true;
    }
    const tpacket_auxdata* aux = nullptr;
    adapter.wholeNs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA)
            aux = reinterpret_cast<const tpacket_auxdata*>(CMSG_DATA(c));
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            adapter.wholeNs = uint64_t(stamp.tv_sec) * 1000000000 + uint64_t(stamp.tv_nsec);
        }
    }
    adapter.wholeFrame = area + kVlanTagLength;
    if (aux != nullptr && (aux->tp_status & TP_STATUS_VLAN_VALID) != 0) {
        memmove(area, area + kVlanTagLength, kMacPairLength);
        PutVlanTag(area + kMacPairLength, aux->tp_status, aux->tp_vlan_tpid, aux->tp_vlan_tci);
        adapter.wholeFrame = area;
        length += kVlanTagLength;
        state.checksumStart = static_cast<uint16_t>(state.checksumStart + kVlanTagLength);
    }
    adapter.wholeState = state;
    adapter.wholeLength = length;
    adapter.wholeWaits = true;
    return true;
}

uint32_t PacketBackend::ReadSocket(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count) {
    BatchScratch& scratch = Scratch();
    uint32_t filled = 0;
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
            const msghdr& header = scratch.messages[i].msg_hdr;
            size_t length = scratch.messages[i].msg_len;
            if (scratch.addresses[i].sll_pkttype == PACKET_OUTGOING) continue;
            OffloadState state;
            if (adapter.vnetHeader) {
                length = length < kVnetHeaderLength ? 0 : length - kVnetHeaderLength;
                state = ReadVnetHeader(scratch.vnetHeaders[i]);
            }
            const tpacket_auxdata* aux = AuxDataOf(header);
            bool tagged = aux != nullptr && (aux->tp_status & TP_STATUS_VLAN_VALID) != 0;
            size_t full = length + (tagged ? kVlanTagLength : 0);
            FrameBuffer* buffer = buffers[filled + i];
            if (length < kMacPairLength) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (state.gsoType != kGsoNone) {
                // This way has no room to cut: counted as the wire frames it stands for.
                DropGso(adapter, buffer->Frame,
                        static_cast<uint32_t>(std::min<size_t>(length, kMaxTaggedFrameLength)),
                        static_cast<uint32_t>(length), state);
                continue;
            }
            if ((header.msg_flags & MSG_TRUNC) != 0 || full > kMaxTaggedFrameLength) {
                DropLong(adapter, 1);
                continue;
            }
            if (tagged) {
                memmove(buffer->Frame + kMacPairLength + kVlanTagLength,
                        buffer->Frame + kMacPairLength, length - kMacPairLength);
                PutVlanTag(buffer->Frame + kMacPairLength, aux->tp_status, aux->tp_vlan_tpid,
                           aux->tp_vlan_tci);
            }
            // 1514 bytes and four per tag: a full-size tagged frame is relayed whole.
            uint32_t checksumStart = state.checksumStart + (tagged ? kVlanTagLength : 0);
            if (!FrameFits(buffer->Frame, static_cast<uint32_t>(full))) {
                DropLong(adapter, 1);
                continue;
            }
            if ((state.flags & kOffloadNeedsChecksum) != 0 &&
                !CompleteChecksum(buffer->Frame, static_cast<uint32_t>(full), checksumStart,
                                  state.checksumOffset)) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            FrameBuffer* target = buffers[filled + kept];
            if (target != buffer) memcpy(target->Frame, buffer->Frame, full);
            target->DeviceFlags = kFrameFromNetwork;
            target->Length = static_cast<uint32_t>(full);
            target->DriverWord1 = target->DriverWord2 = target->DriverWord3 = 0;
            ++kept;
        }
        filled += kept;
        if (kept > 0 || static_cast<uint32_t>(received) < wanted || ++rounds == kMaxRounds) break;
    }
    return filled;
}

bool PacketBackend::Send(uint32_t handle, FrameBuffer* const* buffers, uint32_t count,
                         uint32_t* sent) {
    *sent = 0;
    Adapter* adapter = FindAdapter(handle);
    if (adapter == nullptr) return false;
    BatchScratch& scratch = Scratch();
    for (uint32_t i = 0; i < count; ++i) {
        scratch.vectors[i] = {buffers[i]->Frame, buffers[i]->Length};
        msghdr& header = scratch.messages[i].msg_hdr;
        header = {};
        header.msg_iov = &scratch.vectors[i];
        header.msg_iovlen = 1;
        buffers[i]->DriverWord1 = 0;
    }
    bool ok = true;
    uint32_t next = 0;
    while (next < count) {
        uint32_t chunk = std::min(count - next, kSendChunk);
        int done = sendmmsg(adapter->sendSocket.get(), scratch.messages + next, chunk, 0);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // sendmmsg stops at the first frame the kernel refuses: count it, go on after it.
            adapter->sendFailed.fetch_add(1, std::memory_order_relaxed);
            buffers[next]->DriverWord1 = kFrameSendRefused;
            ok = false;
            ++next;
            continue;
        }
        next += static_cast<uint32_t>(done);
        *sent += static_cast<uint32_t>(done);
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
    counters->receiveRing = it->second->ring.load(std::memory_order_acquire) != nullptr;
    return true;
}

}  // namespace host::driver
