#include "host/driver/PacketBackend.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>
//
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/Event.h"
#include "host/FileDescriptor.h"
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

    std::mutex configLock;  // guards everything below but the counters
    bool tunnel = false;
    uint32_t flags = 0;             // as last set
    uint64_t wireReceived = 0;      // frames the socket's statistics have counted so far
    uint64_t wireDropped = 0;       // of those, frames the kernel dropped (receive queue full)
    Fd tcxLinks[2];                 // ingress, egress: the drop programs, held while in tunnel mode
    bool offloadsRecorded = false;  // an entry of ours is in the settings file's offload record
    bool addedClsact = false;
    bool filters[2] = {false, false};  // clsact drop filters (kernels without tcx): ingress, egress
    FeatureChange offloads;
    uint32_t initialFilter = kDefaultPacketFilter;
    uint32_t packetFilter = kDefaultPacketFilter;
    bool promiscuousMember = false;
    bool wireless = false;
    std::weak_ptr<Event> event;

    // The receiving socket puts a virtio_net_hdr before each frame (PACKET_VNET_HDR): set before
    // the socket is shared, then only read.
    bool vnetHeader = false;

    std::atomic<uint64_t> oversizeDropped{0};
    std::atomic<uint64_t> sendFailed{0};
    std::atomic<uint64_t> flushed{0};

    // The receive ring: stored once (release) under configLock, unmapped by the destructor. On a
    // cache line of its own: the reading thread writes it at every batch, the sending thread
    // reads socket at every batch.
    alignas(64) std::atomic<uint8_t*> ring{nullptr};
    std::mutex ringLock;    // guards ringNext and the cut below; held only while the ring is walked
    uint32_t ringNext = 0;  // the slot the kernel fills next after those handed over
    // A GSO frame being cut, whose slot (at ringNext) stays ours until its last segment is handed
    // over: a Read with fewer buffers than segments goes on with it at the next Read. The frame
    // is in `whole` (made with the ring, kWholeFrameSize bytes) from wholeFrame on.
    std::unique_ptr<uint8_t[]> whole;
    const uint8_t* wholeFrame = nullptr;
    SegmentPlan cut;
    uint32_t cutNext = 0;  // the next segment to hand over; cut.count when there is no cut
    uint64_t cutStamp = 0;

    Adapter() = default;
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;
    ~Adapter() {
        if (uint8_t* mapped = ring.load(std::memory_order_relaxed))
            munmap(mapped, size_t{kRingFrames} * kRingFrameSize);
    }

    bool SetPromiscuous(bool on) {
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

std::shared_ptr<PacketBackend> PacketBackend::Open(Transfer transfer) {
    // Without CAP_NET_RAW this fails with EPERM: the driver is then "not installed".
    Fd probe(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return nullptr;
    Fd namespaceFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd control(OpenControlSocket());
    if (namespaceFd.get() < 0 || control.get() < 0) return nullptr;
    std::shared_ptr<PacketBackend> backend(
        new PacketBackend(transfer, namespaceFd.release(), control.release()));
    if (!backend->netlink_.Open()) return nullptr;
    backend->RemoveLeftovers();
    backend->RestoreRecordedOffloads();
    // Without it (a kernel before tcx refuses nothing here, but one without BPF does) tunnel mode
    // falls back to clsact filters.
    backend->dropProgram_ = LoadDropProgram();
    return backend;
}

PacketBackend::PacketBackend(Transfer transfer, int namespaceFd, int controlSocket)
    : transfer_(transfer), namespaceFd_(namespaceFd), controlSocket_(controlSocket) {
    struct stat file;
    namespaceId_ = fstat(namespaceFd, &file) == 0 ? static_cast<uint64_t>(file.st_ino) : 0;
}

PacketBackend::~PacketBackend() {
    for (auto& [handle, adapter] : adapters_) {
        std::lock_guard<std::mutex> lock(adapter->configLock);
        if (adapter->tunnel) LeaveTunnel(*adapter);
        if (auto event = adapter->event.lock()) event->DetachFd(adapter->socket.get());
    }
    adapters_.clear();
    if (dropProgram_ >= 0) close(dropProgram_);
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
    std::lock_guard<std::mutex> lock(netlinkLock_);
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
        std::shared_lock<std::shared_mutex> lock(adaptersLock_);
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
    adapter->wireless = IsWireless(controlSocket_, adapter->name.c_str());
    if (IsPromiscuous(controlSocket_, adapter->name.c_str()))
        adapter->initialFilter |= NDIS_PACKET_TYPE_PROMISCUOUS;
    adapter->packetFilter = adapter->initialFilter;

    // Protocol 0 receives nothing until bind; the refusing filter is in place before that.
    Fd fd(SocketIn(namespaceFd_, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || !SetSocketFilter(fd.get(), false)) return nullptr;
    int one = 1;
    if (setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) return nullptr;
    // What the sender left to its device (a partial checksum, a frame to cut) comes with each
    // frame; a kernel without it hands such frames over as they are.
    adapter->vnetHeader = setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) == 0;
    // Older kernels lack it; the PACKET_OUTGOING test on reception still holds.
    setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    int size = kReceiveBufferBytes;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(handle);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;
    Fd sender(MakeSendSocket(namespaceFd_, handle));
    if (sender.get() < 0) return nullptr;
    adapter->socket.reset(fd.release());
    adapter->sendSocket.reset(sender.release());

    std::unique_lock<std::shared_mutex> lock(adaptersLock_);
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
        std::lock_guard<std::mutex> lock(netlinkLock_);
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

bool PacketBackend::EnterTunnel(Adapter& adapter) {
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
    // The socket takes frames before the drop programs go in: no frame from the wire is lost.
    bool ok = SetSocketFilter(adapter.socket.get(), true);
    if (ok && !AttachTcxLinks(adapter)) ok = AddClsactFilters(adapter);
    if (!ok) {
        TakeBackTunnel(adapter);
        return false;
    }
    adapter.tunnel = true;
    return true;
}

bool PacketBackend::AttachTcxLinks(Adapter& adapter) {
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

bool PacketBackend::AddClsactFilters(Adapter& adapter) {
    std::lock_guard<std::mutex> lock(netlinkLock_);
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
    adapter.flushed.fetch_add(Drain(adapter), std::memory_order_relaxed);
    // Closing the last descriptor of a link detaches its program.
    for (Fd& link : adapter.tcxLinks) link.reset(-1);
    {
        std::lock_guard<std::mutex> lock(netlinkLock_);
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
    std::lock_guard<std::mutex> lock(adapter->configLock);
    bool wantTunnel = (flags & kAdapterFlagsTunnel) != 0;
    if (wantTunnel && !adapter->tunnel && !EnterTunnel(*adapter)) return false;
    if (!wantTunnel && adapter->tunnel) LeaveTunnel(*adapter);
    adapter->flags = flags;
    return true;
}

bool PacketBackend::GetFlags(uint32_t handle, uint32_t* flags) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    std::lock_guard<std::mutex> lock(adapter->configLock);
    *flags = adapter->flags;
    return true;
}

bool PacketBackend::ReadAdapterValue(uint32_t handle, uint32_t* value) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr || !ReadSocketStatistics(*adapter)) return false;
    std::lock_guard<std::mutex> lock(adapter->configLock);
    *value = static_cast<uint32_t>(adapter->wireReceived);
    return true;
}

bool PacketBackend::ReadDropCount(uint32_t handle, uint64_t* dropped) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr || !ReadSocketStatistics(*adapter)) return false;
    std::lock_guard<std::mutex> lock(adapter->configLock);
    *dropped = adapter->wireDropped + adapter->oversizeDropped.load(std::memory_order_relaxed);
    return true;
}

bool PacketBackend::ReadSocketStatistics(Adapter& adapter) {
    // The kernel's packet statistics count the frames the socket was offered (tp_packets, drops
    // included) and those it dropped because the receive ring or buffer was full (tp_drops) since
    // the last read, and start again at each read: the adapter keeps the running totals, under
    // its lock so that two readers neither lose nor double a read.
    std::lock_guard<std::mutex> lock(adapter.configLock);
    tpacket_stats stats{};
    socklen_t size = sizeof stats;
    if (getsockopt(adapter.socket.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &size) != 0) {
        return false;
    }
    adapter.wireReceived += stats.tp_packets;
    adapter.wireDropped += stats.tp_drops;
    return true;
}

bool PacketBackend::MakeReceiveRing(Adapter& adapter) {
    int fd = adapter.socket.get();
    int version = TPACKET_V2;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return false;
    tpacket_req request{};
    request.tp_block_size = kRingBlockSize;
    request.tp_block_nr = kRingFrames / (kRingBlockSize / kRingFrameSize);
    request.tp_frame_size = kRingFrameSize;
    request.tp_frame_nr = kRingFrames;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) return false;
    // A frame longer than a slot (a GSO frame of up to 64 KB) is then queued whole on the socket
    // as well, its slot marked TP_STATUS_COPY at its place in the ring; without it, or when the
    // socket's receive buffer is full, such a frame is cut short and dropped.
    if (adapter.vnetHeader) {
        int one = 1;
        if (setsockopt(fd, SOL_PACKET, PACKET_COPY_THRESH, &one, sizeof one) == 0)
            adapter.whole.reset(new uint8_t[kWholeFrameSize]);
    }
    void* mapped = mmap(nullptr, size_t{kRingFrames} * kRingFrameSize, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        request = {};  // a ring of no blocks takes the ring away
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request);
        return false;
    }
    adapter.ring.store(static_cast<uint8_t*>(mapped), std::memory_order_release);
    return true;
}

uint64_t PacketBackend::Drain(Adapter& adapter) {
    uint64_t drained = 0;
    if (uint8_t* ring = adapter.ring.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(adapter.ringLock);
        // Bounded: a link that keeps delivering must not hold the caller forever.
        adapter.cutNext = adapter.cut.count = 0;
        uint8_t sink[64];
        for (int i = 0; i < 1 << 20; ++i) {
            auto* slot =
                reinterpret_cast<tpacket2_hdr*>(ring + size_t{adapter.ringNext} * kRingFrameSize);
            std::atomic_ref<uint32_t> status(slot->tp_status);
            uint32_t flags = status.load(std::memory_order_acquire);
            if ((flags & TP_STATUS_USER) == 0) break;
            // Its whole frame waits in the socket's queue.
            if ((flags & TP_STATUS_COPY) != 0)
                recv(adapter.socket.get(), sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC);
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
    std::lock_guard<std::mutex> lock(adapter->configLock);
    if (auto previous = adapter->event.lock()) previous->DetachFd(adapter->socket.get());
    adapter->event.reset();
    if (event == nullptr) return true;
    if (!event->AttachFd(adapter->socket.get())) return false;
    adapter->event = event;
    return true;
}

bool PacketBackend::QueryOid(uint32_t handle, uint32_t oid, uint8_t* data, uint32_t length,
                             uint32_t* answered) {
    auto adapter = GetAdapter(handle);
    if (adapter == nullptr) return false;
    uint32_t value;
    {
        std::lock_guard<std::mutex> lock(adapter->configLock);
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
    std::lock_guard<std::mutex> lock(adapter->configLock);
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

uint32_t PacketBackend::ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers,
                                 uint32_t count) {
    std::lock_guard<std::mutex> lock(adapter.ringLock);
    uint32_t filled = 0;
    bool aheadRead = false;
    int64_t aheadNs = 0;
    // Each slot is looked at once per call: a ring full of dropped frames ends the walk too.
    for (uint32_t looked = 0; filled < count && looked < kRingFrames; ++looked) {
        uint8_t* slotStart = ring + size_t{adapter.ringNext} * kRingFrameSize;
        auto* slot = reinterpret_cast<tpacket2_hdr*>(slotStart);
        std::atomic_ref<uint32_t> status(slot->tp_status);
        uint32_t flags = status.load(std::memory_order_acquire);
        if ((flags & TP_STATUS_USER) == 0) break;
        if (adapter.cutNext < adapter.cut.count) {
            // The rest of this slot's frame, cut in an earlier call.
            filled += HandOverSegments(adapter, buffers + filled, count - filled);
            if (adapter.cutNext < adapter.cut.count) break;
            status.store(TP_STATUS_KERNEL, std::memory_order_release);
            adapter.ringNext = (adapter.ringNext + 1) % kRingFrames;
            continue;
        }
        const auto* from =
            reinterpret_cast<const sockaddr_ll*>(slotStart + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
        uint32_t length = slot->tp_snaplen;
        bool tagged = (flags & TP_STATUS_VLAN_VALID) != 0;
        uint32_t full = length + (tagged ? kVlanTagLength : 0);
        // Calendar time unless the kernel says it is a hardware clock's.
        auto stamp = [&] {
            if ((flags & TP_STATUS_TS_RAW_HARDWARE) != 0) return uint64_t{0};
            if (!aheadRead) aheadNs = CalendarAheadNs();
            aheadRead = true;
            return StampOf(slot->tp_sec, slot->tp_nsec, aheadNs);
        };
        OffloadState state;
        if (adapter.vnetHeader && slot->tp_mac >= kVnetHeaderLength)
            state = ReadVnetHeader(slotStart + slot->tp_mac - kVnetHeaderLength);
        if (from->sll_pkttype == PACKET_OUTGOING) {
            // never relayed; its whole frame, if any, waits in the queue all the same
            if ((flags & TP_STATUS_COPY) != 0) ReceiveWhole(adapter, &state);
        } else if ((flags & TP_STATUS_COPY) != 0) {
            // Longer than a slot: its whole frame waits in the socket's queue.
            uint32_t wholeLength = ReceiveWhole(adapter, &state);
            status.store(flags & ~TP_STATUS_COPY, std::memory_order_relaxed);
            if (wholeLength == 0 || state.gsoType == kGsoNone ||
                !PlanSegments(adapter.wholeFrame, wholeLength, state,
                              kMaxFrameLength +
                                  kVlanTagLength * CountVlanTags(adapter.wholeFrame, wholeLength),
                              &adapter.cut)) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            } else {
                adapter.cutNext = 0;
            }
        } else if (length < slot->tp_len || length < kMacPairLength ||
                   slot->tp_mac + length > kRingFrameSize ||
                   (state.gsoType == kGsoNone ? full > kMaxTaggedFrameLength
                                              : adapter.whole == nullptr)) {
            adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
        } else {
            const uint8_t* data = slotStart + slot->tp_mac;
            // A GSO frame short enough for a slot is cut from the adapter's whole-frame area.
            bool cutting = state.gsoType != kGsoNone;
            uint8_t* frame = cutting ? adapter.whole.get() : buffers[filled]->Frame;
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
            if (cutting) {
                adapter.wholeFrame = frame;
                if (PlanSegments(frame, full, state,
                                 kMaxFrameLength + kVlanTagLength * CountVlanTags(frame, full),
                                 &adapter.cut))
                    adapter.cutNext = 0;
                else
                    adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            } else if ((state.flags & kOffloadNeedsChecksum) != 0 &&
                       !CompleteChecksum(frame, full, checksumStart, state.checksumOffset)) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            } else if (FrameFits(frame, full)) {
                // 1514 bytes and four per tag: a full-size tagged frame is relayed whole.
                FrameBuffer* buffer = buffers[filled];
                buffer->DeviceFlags = kFrameFromNetwork;
                buffer->Length = full;
                buffer->DriverWord1 = 0;
                SetReceiveStamp(buffer, stamp());
                ++filled;
            } else {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (adapter.cutNext < adapter.cut.count) {
            adapter.cutStamp = stamp();
            filled += HandOverSegments(adapter, buffers + filled, count - filled);
            // Buffers full: the slot stays ours until the cut's last segment is handed over.
            if (adapter.cutNext < adapter.cut.count) break;
        }
        status.store(TP_STATUS_KERNEL, std::memory_order_release);
        adapter.ringNext = (adapter.ringNext + 1) % kRingFrames;
    }
    return filled;
}

uint32_t PacketBackend::HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers,
                                         uint32_t count) {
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

uint32_t PacketBackend::ReceiveWhole(Adapter& adapter, OffloadState* state) {
    uint8_t* area = adapter.whole.get();
    uint8_t header[kVnetHeaderLength];
    uint8_t sink[64];
    // Read past the room for a tag; a back-end without the area only takes the frame away.
    iovec vectors[2] = {{header, sizeof header},
                        {area != nullptr ? area + kVlanTagLength : sink,
                         area != nullptr ? kWholeFrameSize - kVlanTagLength : sizeof sink}};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = recvmsg(adapter.socket.get(), &message, MSG_DONTWAIT | MSG_TRUNC);
    if (area == nullptr || received < static_cast<ssize_t>(kVnetHeaderLength + kMacPairLength) ||
        (message.msg_flags & MSG_TRUNC) != 0)
        return 0;
    *state = ReadVnetHeader(header);
    uint32_t length = static_cast<uint32_t>(received) - kVnetHeaderLength;
    const tpacket_auxdata* aux = AuxDataOf(message);
    adapter.wholeFrame = area + kVlanTagLength;
    if (aux != nullptr && (aux->tp_status & TP_STATUS_VLAN_VALID) != 0) {
        memmove(area, area + kVlanTagLength, kMacPairLength);
        PutVlanTag(area + kMacPairLength, aux->tp_status, aux->tp_vlan_tpid, aux->tp_vlan_tci);
        adapter.wholeFrame = area;
        length += kVlanTagLength;
    }
    return length;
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
            if ((header.msg_flags & MSG_TRUNC) != 0 || full > kMaxTaggedFrameLength ||
                length < kMacPairLength) {
                adapter.oversizeDropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            FrameBuffer* buffer = buffers[filled + i];
            if (tagged) {
                memmove(buffer->Frame + kMacPairLength + kVlanTagLength,
                        buffer->Frame + kMacPairLength, length - kMacPairLength);
                PutVlanTag(buffer->Frame + kMacPairLength, aux->tp_status, aux->tp_vlan_tpid,
                           aux->tp_vlan_tci);
            }
            // 1514 bytes and four per tag: a full-size tagged frame is relayed whole. This way
            // has no room to cut a GSO frame: it is counted with the frames too long.
            uint32_t checksumStart = state.checksumStart + (tagged ? kVlanTagLength : 0);
            if (!FrameFits(buffer->Frame, static_cast<uint32_t>(full)) ||
                state.gsoType != kGsoNone ||
                ((state.flags & kOffloadNeedsChecksum) != 0 &&
                 !CompleteChecksum(buffer->Frame, static_cast<uint32_t>(full), checksumStart,
                                   state.checksumOffset))) {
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
    std::shared_lock<std::shared_mutex> lock(adaptersLock_);
    auto it = adapters_.find(handle);
    if (it == adapters_.end()) return false;
    counters->oversizeDropped = it->second->oversizeDropped.load(std::memory_order_relaxed);
    counters->sendFailed = it->second->sendFailed.load(std::memory_order_relaxed);
    counters->flushed = it->second->flushed.load(std::memory_order_relaxed);
    counters->receiveRing = it->second->ring.load(std::memory_order_acquire) != nullptr;
    return true;
}

}  // namespace host::driver
