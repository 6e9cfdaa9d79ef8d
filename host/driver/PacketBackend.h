// PacketBackend: the driver's back-end over the Linux interfaces of one network namespace.
//
// Adapters are the namespace's Ethernet links but `lo`, listed by ifindex (at most 32); an
// adapter's handle is its ifindex. Each adapter used gets two AF_PACKET sockets, made on first use
// and kept for the life of the back-end, one that receives and one that only sends:
// - reception: bound to the interface for every protocol, with a socket filter that refuses every
//   frame until the adapter enters tunnel mode, so that nothing is queued for the bridge with
//   flags 0. Frames the host sends (PACKET_OUTGOING) are never delivered. How frames cross from
//   the kernel (Transfer): kRing maps a receive ring (TPACKET_V2: a status word per frame, so a
//   lone frame is ready, and the socket readable, as soon as the kernel has written it; a Read
//   makes no system call), made when the adapter first enters tunnel mode and kept while the
//   adapter lives; kSocket receives with recvmmsg into the caller's buffers. An adapter whose
//   ring cannot be made (memory) receives through the socket. A frame that would not
//   fit 1514 bytes plus four per VLAN tag (the outer tag, which the kernel hands over apart, is put
//   back; a full-size frame with two tags is 1522 bytes) is
//   dropped and counted, never truncated. The receive buffer is forced to kReceiveBufferBytes.
//   Frames a sender left to its device (veth and tap senders with tx checksumming, TSO, USO)
//   come with a virtio_net_hdr (PACKET_VNET_HDR) and are made whole as a wire carries them
//   (Offload.h): a partial checksum is completed, a GSO frame is cut into frames of at most 1514
//   bytes plus tags, each handed over as a frame of its own, in order, with the receive time of
//   the whole. With the ring, a frame longer than a slot (a GSO frame of up to 64 KB) is also
//   queued whole on the socket (PACKET_COPY_THRESH), its slot marked TP_STATUS_COPY at its place:
//   the slot's turn reads it with one recvmsg into the adapter's kWholeFrameSize area. A frame
//   that cannot be made whole (unknown GSO type, headers that do not parse) is counted with the
//   frames too long. The socket way completes checksums but has no room to cut: it counts GSO
//   frames with the frames too long.
// - sending: on a socket of its own that is handed no frame and never waited on (a frame sent on
//   a socket a thread waits on costs a walk of its wait queue when the kernel frees it), with
//   PACKET_QDISC_BYPASS, so that the bridge's frames skip the egress drop filter.
// - tunnel mode (flags with bit 0x40 or 0x08): GRO and LRO off, a drop program on ingress (the
//   host stack gets nothing from the wire) and on egress (the host's frames never reach the wire).
//   The programs are tcx links (Tcx.h) held by the adapter: the kernel removes them when the
//   process dies, kill -9 included, so a crash never cuts the host off its interfaces. A kernel
//   without tcx gets clsact with cls_bpf drop filters instead, at priority kFilterPriority /
//   handle kFilterHandle, which outlive the process: leftovers of such a crashed run are found by
//   that priority and handle and removed when the back-end opens. Flags 0 takes all of it back
//   and also drops the promiscuous membership, so an adapter is never left promiscuous by a
//   release whose saved filter could not be read. The receive offloads turned off are recorded in
//   the settings file first (OffloadRecord.h) and the record dropped once they are back; a back-end
//   that opens gives back what a run in its namespace recorded and never gave back (it died).
//   One back-end per namespace at a time: a second one would give back a live one's offloads.
// - promiscuity: PACKET_ADD_MEMBERSHIP (PACKET_MR_PROMISC), which the kernel takes back when the
//   socket closes; interface flags are never written.
// Everything is done through netlink and ioctl; no command is ever run.
//
// Namespace: the back-end belongs to the network namespace of the thread that opened it; sockets
// made later from threads elsewhere are still made in that namespace.
//
// Thread safety: every operation may be called from any thread at the same time. adaptersLock_
// (shared) guards the adapter table; each adapter's configLock guards its tunnel, filter and event
// state; Read and Send use the adapter's sockets without a lock (they live as long as the adapter);
// the receive ring's position and the GSO frame being cut are guarded by the adapter's ringLock,
// which is never held across a blocking system call (the one call under it is the non-blocking
// recvmsg of a frame longer than a slot), and the ring itself is published once (release) and
// unmapped with the adapter; adapters are never removed before the back-end goes, so Read and Send
// find theirs through fastAdapters_ without a lock; counters are relaxed atomics. netlinkLock_
// guards the netlink socket and is taken inside a configLock, never the other way round.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "host/driver/Backend.h"
#include "host/driver/Netlink.h"
#include "host/driver/Offload.h"

namespace host::driver {

class PacketBackend final : public Backend {
  public:
    static constexpr uint16_t kFilterPriority = 0x7E1;
    static constexpr uint32_t kFilterHandle = 0x7E1D;
    static constexpr int kReceiveBufferBytes = 32 << 20;
    // The receive ring: 16384 slots of 2048 bytes (32 MB), in blocks of 128 KB.
    static constexpr uint32_t kRingFrameSize = 2048;
    static constexpr uint32_t kRingBlockSize = 128 << 10;
    static constexpr uint32_t kRingFrames = 16384;
    // Room for a frame too long for a slot, read from the socket's queue: a GSO frame of 64 KB
    // with its headers, and the VLAN tag the kernel hands over apart.
    static constexpr uint32_t kWholeFrameSize = (128 << 10) + kVlanTagLength;

    // How frames cross between the kernel and the back-end (see above).
    enum class Transfer { kSocket, kRing };
    // PELLIX_PACKET_BACKEND=socket or =ring when set (tests and tools), else kRing.
    static Transfer DefaultTransfer();

    // Opens the back-end in the calling thread's namespace, removes leftover clsact drop filters
    // and loads the drop program.
    // Null when packet sockets are refused (no CAP_NET_RAW) or netlink cannot be opened.
    static std::shared_ptr<PacketBackend> Open(Transfer transfer = DefaultTransfer());
    // Link speed of the named interface ("\DEVICE\" + name or name) in the calling thread's
    // namespace.
    static bool InterfaceLinkSpeed(const char* name, uint64_t* bitsPerSecond);

    ~PacketBackend() override;
    PacketBackend(const PacketBackend&) = delete;
    PacketBackend& operator=(const PacketBackend&) = delete;

    bool GetAdapterList(BoundAdapterList* list) override;
    bool SetFlags(uint32_t adapter, uint32_t flags) override;
    bool Flush(uint32_t adapter) override;
    bool SetFrameEvent(uint32_t adapter, uint32_t eventHandle) override;
    bool QueryOid(uint32_t adapter, uint32_t oid, uint8_t* data, uint32_t length,
                  uint32_t* answered) override;
    bool SetOid(uint32_t adapter, uint32_t oid, const uint8_t* data, uint32_t length) override;
    bool Read(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
              uint32_t* done) override;
    bool Send(uint32_t adapter, FrameBuffer* const* buffers, uint32_t count,
              uint32_t* sent) override;
    bool LinkSpeed(const char* name, uint64_t* bitsPerSecond) override;
    bool GetFlags(uint32_t adapter, uint32_t* flags) override;
    bool ReadAdapterValue(uint32_t adapter, uint32_t* value) override;
    // Frames the kernel dropped because the adapter's receive ring (or socket buffer) was full
    // (PACKET_STATISTICS tp_drops, kept as a running total).
    bool ReadDropCount(uint32_t adapter, uint64_t* dropped) override;

    struct Counters {
        uint64_t oversizeDropped = 0;  // frames over 1514 bytes plus their tags, shorter than
                                       // two addresses, or that could not be made whole (an
                                       // unknown GSO type, headers that do not parse)
        uint64_t sendFailed = 0;       // frames the kernel refused to send
        uint64_t flushed = 0;          // frames dropped by Flush or on leaving tunnel mode
        bool receiveRing = false;      // frames come through the mapped receive ring
    };
    // The counters of an adapter the back-end has used; false for any other.
    bool GetCounters(uint32_t adapter, Counters* counters);

  private:
    struct Adapter;
    PacketBackend(Transfer transfer, int namespaceFd, int controlSocket);
    // The adapter with this ifindex, made (with its socket) on first use; null when the namespace
    // has no such Ethernet interface.
    std::shared_ptr<Adapter> GetAdapter(uint32_t handle);
    // The same for Read and Send, without a lock or a reference count taken (shared by both
    // adapter threads, these would bounce a cache line between them at every batch): an adapter
    // lives as long as the back-end.
    Adapter* FindAdapter(uint32_t handle);
    // REQUIRES: adapter.configLock held (these five).
    bool EnterTunnel(Adapter& adapter);
    // The drop programs as tcx links; false (nothing attached) when the kernel refuses them.
    bool AttachTcxLinks(Adapter& adapter);
    // The drop programs as clsact filters; false when one could not be added.
    bool AddClsactFilters(Adapter& adapter);
    // Takes back what EnterTunnel made (filters, qdisc, offloads, socket filter, queue).
    void TakeBackTunnel(Adapter& adapter);
    // TakeBackTunnel, and ends the promiscuity the bridge asked for.
    void LeaveTunnel(Adapter& adapter);
    void RemoveLeftovers();
    // Turns back on the receive offloads that a run in this namespace recorded and never gave
    // back (it died in tunnel mode), and drops their record.
    void RestoreRecordedOffloads();
    uint64_t Drain(Adapter& adapter);
    // Adds the socket's packet statistics since the last read to the adapter's totals; false when
    // they cannot be read. Takes adapter.configLock.
    bool ReadSocketStatistics(Adapter& adapter);
    // Maps the adapter's receive ring; false (the socket then receives) when the kernel refuses.
    // REQUIRES: adapter.configLock held.
    bool MakeReceiveRing(Adapter& adapter);
    // Read's two ways: frames delivered into buffers.
    uint32_t ReadSocket(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count);
    uint32_t ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers, uint32_t count);
    // Hands over segments of the adapter's cut into at most count buffers; how many.
    // REQUIRES: adapter.ringLock held (these two).
    uint32_t HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count);
    // Reads the whole frame of a TP_STATUS_COPY slot from the socket's queue into adapter.whole,
    // its VLAN tag put back; its length (0 when there is none or it does not fit) and its state.
    // Only a GSO frame is taken from there, cut by its own headers: the state's checksum start is
    // left as the kernel gave it (without the tag).
    uint32_t ReceiveWhole(Adapter& adapter, OffloadState* state);

    const Transfer transfer_;
    const int namespaceFd_;
    const int controlSocket_;
    int dropProgram_ = -1;      // set by Open before the back-end is shared, then only read
    uint64_t namespaceId_ = 0;  // inode of the namespace file; set by the constructor
    std::mutex netlinkLock_;
    NetlinkSocket netlink_;  // guarded by netlinkLock_
    std::shared_mutex adaptersLock_;
    std::map<uint32_t, std::shared_ptr<Adapter>> adapters_;  // guarded by adaptersLock_
    // Adapters of adapters_ by handle modulo kFastSlots: each slot set once (release), by the
    // first Read or Send of an adapter that hashes there, and read with acquire.
    static constexpr size_t kFastSlots = 64;
    std::atomic<Adapter*> fastAdapters_[kFastSlots] = {};
};

}  // namespace host::driver
