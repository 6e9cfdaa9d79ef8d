// PacketBackend: the driver's back-end over the Linux interfaces of one network namespace.
//
// Adapters are the namespace's Ethernet links but `lo`, listed by ifindex (at most 32); an
// adapter's handle is its ifindex. Each adapter used gets AF_PACKET sockets, made on first use
// and kept for the life of the back-end, one that receives and one that only sends (and, with the
// ring, one more that receives, below):
// - reception: bound to the interface for every protocol, with a socket filter that refuses every
//   frame until the adapter enters tunnel mode, so that nothing is queued for the bridge with
//   flags 0. Frames the host sends (PACKET_OUTGOING) are never handed over (the kernel leaves
//   them out where it has PACKET_IGNORE_OUTGOING, and a Read skips any that come). How frames
//   cross from the kernel (Transfer): kRing maps a receive ring (TPACKET_V2: a status word per
//   frame, so a lone frame is ready, and the socket readable, as soon as the kernel has written
//   it), made when the adapter first enters tunnel mode and kept while the adapter lives; kSocket
//   receives with recvmmsg into the caller's buffers. An adapter whose ring cannot be made
//   (memory, or a kernel before 5.7 whose socket filters cannot read a frame's GSO size) receives
//   through the socket.
//   The receive buffers are asked for kReceiveBufferBytes (SO_RCVBUFFORCE; without the right to
//   force it, SO_RCVBUF, which the kernel caps at net.core.rmem_max).
//   Frames a sender left to its device (veth and tap senders with tx checksumming, TSO, USO)
//   come with a virtio_net_hdr (PACKET_VNET_HDR) and are made whole as a wire carries them
//   (Offload.h): a partial checksum is completed, a GSO frame is cut into frames of at most 1514
//   bytes plus tags, each handed over as a frame of its own, in order, with the receive time of
//   the whole.
//   The kernel cannot write that header for every GSO type (UDP fragmentation from a virtual
//   machine's tap, SCTP): on a TPACKET_V2 ring it then drops the frame but keeps the slot it took,
//   and the ring never moves again. So with the ring, the ring's socket takes only frames without
//   a GSO size (an eBPF socket filter), and the frames with one go to a socket of their own (the
//   whole-frame socket, with the header and receive times), read with one recvmsg into the
//   adapter's kWholeFrameSize area. A Read hands over the two sockets' frames in the order they
//   were received (the kernel's receive time of each). The whole-frame socket's filter counts the
//   frames it takes in a BPF array the back-end maps: a Read reads that socket only when the
//   count is ahead of the frames accounted for, so a Read with no such frame makes no system call
//   (without the count, which the kernel may refuse, a Read reads the socket every time).
//   What is dropped, never truncated, and where it is counted (GetCounters; every one is in
//   ReadDropCount, which clients read as the side's lost frames):
//   - frames too long: a frame over 1514 bytes plus four per VLAN tag (the outer tag, which the
//     kernel hands over apart, is put back; a full-size frame with two tags is 1522 bytes), and a
//     GSO frame whose segments would be (a jumbo MTU's), as the wire frames it stands for
//     (oversizeDropped and longDropped), with a rate-limited operator line; an interface whose
//     MTU allows such frames is said when its side becomes active;
//   - frames the kernel refused to hand over (a GSO type the header cannot express: the
//     whole-frame socket's or the socket way's recvmsg answers EINVAL and the frame is gone),
//     one each, since their length is not known (refusedDropped), said once per adapter;
//   - GSO frames that cannot be cut (a type not cut here, headers that do not parse or do not
//     match the type), as the wire frames they stand for, their payload in pieces of their GSO
//     size (uncutDropped), said once per adapter and type;
//   - frames shorter than two addresses, and frames whose partial checksum cannot be completed
//     (oversizeDropped);
//   - frames the kernel dropped for a full ring or receive buffer (PACKET_STATISTICS tp_drops).
//   The socket way completes checksums but has no room to cut: its GSO frames are counted as the
//   wire frames they stand for, as frames too long or not cut.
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
// the receive ring's position, the whole-frame socket's waiting frame and the GSO frame being cut
// are guarded by the adapter's ringLock, which is never held across a blocking system call (the
// calls under it are non-blocking reads of the whole-frame socket: recvmsg in a Read, recv in a
// Drain); the whole-frame socket is made before the ring is published, and the ring itself is
// published once (release) and unmapped with the adapter; adapters are never removed before the
// back-end goes, so Read and Send find theirs through fastAdapters_ without a lock; counters are
// relaxed atomics. netlinkLock_ guards the netlink socket and is taken inside a configLock, never
// the other way round. The locks and what they guard are annotated (the compiler checks them); the
// order of configLock and netlinkLock_, two classes' members, is not.
#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "host/Mutex.h"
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
    // Room for a frame of the whole-frame socket: a GSO frame of 64 KB with its headers, and the
    // VLAN tag the kernel hands over apart.
    static constexpr uint32_t kWholeFrameSize = (128 << 10) + kVlanTagLength;

    // Frame reads from the whole-frame socket per Read at most.
    static constexpr uint32_t kMaxWholeReads = 64;
    // The line on frames too long comes at most once per 10 s per adapter.
    static constexpr uint64_t kLongLineIntervalNs = 10'000'000'000;

    // Where the back-end's lines go: operatorLine for what the operator must see (an interface
    // whose MTU allows frames too long, frames too long dropped), else a trace line (a GSO type
    // not cut, a frame the kernel refused). Until one is set, operator lines go to stderr and trace
    // lines nowhere. Any thread may set it; the sink is called from the frame path (it must not
    // wait) and from SetFlags, with an adapter's ringLock or configLock held: it must call back
    // into no back-end.
    using NoticeSink = void (*)(bool operatorLine, const char* text);
    static void SetNoticeSink(NoticeSink sink);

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
    // (PACKET_STATISTICS tp_drops, kept as a running total), and the back-end's drops (Counters
    // but sendFailed and flushed).
    bool ReadDropCount(uint32_t adapter, uint64_t* dropped) override;

    struct Counters {
        uint64_t oversizeDropped = 0;  // frames over 1514 bytes plus their tags (a GSO frame
                                       // whose segments would be: as its wire frames), shorter
                                       // than two addresses, or whose checksum could not be
                                       // completed
        uint64_t longDropped = 0;      // of oversizeDropped, those too long
        uint64_t refusedDropped = 0;   // frames the kernel would not hand over (EINVAL: a GSO
                                       // type its virtio_net_hdr cannot express), one each
        uint64_t uncutDropped = 0;     // GSO frames that could not be cut (a type not cut here,
                                       // headers that do not parse), as their wire frames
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
    // REQUIRES: adapter.configLock held (these five; annotated on their definitions, where
    // Adapter is complete).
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
    // REQUIRES: adapter.configLock held (annotated on its definition).
    bool MakeReceiveRing(Adapter& adapter);
    // Read's two ways: frames delivered into buffers.
    uint32_t ReadSocket(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count);
    uint32_t ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers, uint32_t count);
    // Hands over segments of the adapter's cut into at most count buffers; how many.
    // REQUIRES: adapter.ringLock held (these two, and WholeFrameQueued; annotated on their
    // definitions).
    uint32_t HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count);
    // Reads the next frame of adapter.wholeSocket into adapter.whole, its VLAN tag put back,
    // and marks it waiting (wholeWaits), or counts it when it cannot be handed over; false when
    // the queue is empty.
    bool ReceiveWhole(Adapter& adapter);
    // Whether the whole-frame socket may hold a frame: its filter's count is ahead of the frames
    // accounted for (always true without the count).
    bool WholeFrameQueued(Adapter& adapter);
    // Adds the whole-frame socket's statistics since the last read to the adapter's totals;
    // false when they cannot be read. Any thread, any lock.
    bool ReadWholeStatistics(Adapter& adapter);
    // Count a dropped frame where clients read losses, with its line (any thread, any lock):
    // frames too long; a frame the kernel refused to hand over; a GSO frame not cut (`available`
    // of its `length` bytes at frame), as the wire frames it stands for.
    void DropLong(Adapter& adapter, uint64_t frames);
    void DropRefused(Adapter& adapter);
    void DropGso(Adapter& adapter, const uint8_t* frame, uint32_t available, uint32_t length,
                 const OffloadState& state);

    const Transfer transfer_;
    const int namespaceFd_;
    const int controlSocket_;
    int dropProgram_ = -1;  // set by Open before the back-end is shared, then only read
    // The socket filters of the ring's socket (frames without a GSO size) and of the whole-frame
    // socket (frames with one); set by Open, then only read; -1 when the kernel refused them.
    int ringProgram_ = -1;
    int wholeProgram_ = -1;
    uint64_t namespaceId_ = 0;  // inode of the namespace file; set by the constructor
    host::Mutex netlinkLock_;
    NetlinkSocket netlink_ GUARDED_BY(netlinkLock_);
    host::SharedMutex adaptersLock_;
    std::map<uint32_t, std::shared_ptr<Adapter>> adapters_ GUARDED_BY(adaptersLock_);
    // Adapters of adapters_ by handle modulo kFastSlots: each slot set once (release), by the
    // first Read or Send of an adapter that hashes there, and read with acquire.
    static constexpr size_t kFastSlots = 64;
    std::atomic<Adapter*> fastAdapters_[kFastSlots] = {};
};

}  // namespace host::driver
