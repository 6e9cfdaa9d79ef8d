// PacketBackend: the driver's back-end over the Linux Ethernet interfaces of one network
// namespace (that of the thread that calls Open, whatever thread calls later).
//
// What a caller may call:
// - Open makes the back-end (null without CAP_NET_RAW or netlink); one back-end per namespace at
//   a time. It first gives back what a run in its namespace that died in tunnel mode left
//   (receive offloads turned off, clsact drop filters).
// - Adapters: GetAdapterList lists the namespace's Ethernet links but `lo` (at most 32); a
//   handle is an ifindex. Any operation on another handle answers false.
// - SetFlags with kAdapterFlagsTunnel (bit 0x40 or 0x08) puts the adapter in tunnel mode: the
//   interface's frames come to Read and no longer to the host's stack, the host's own frames no
//   longer reach the wire, GRO and LRO are off. Flags 0 gives all of it back, promiscuity
//   included. A process that dies in tunnel mode leaves the wire to the host (its tcx drop
//   programs go with it); what stays (a kernel without tcx: clsact drop filters; the receive
//   offloads turned off) the next Open in the namespace gives back. SetOid sets the packet filter's
//   promiscuity; QueryOid answers the packet filter and the physical medium.
// - Read hands over at most `count` frames the interface received, in the order received, never
//   waiting for one: none before tunnel mode and none the host sent. Each is as a wire carries it:
//   the VLAN tag the kernel took off put back, a checksum left to the device completed, at most
//   1514 bytes plus four per VLAN tag; a frame a sender left to its device to cut (GSO) comes as
//   its segments, in order (those of an untunnelled TCP cut that a send may merge tagged, their
//   TCP checksum pending: partial until CompleteSegmentChecksum of Protocol.h); a cut starts in a
//   Read that has room for all of its segments unless that Read has handed over nothing yet (then
//   it goes on in the next ones). Each frame has its receive stamp: the kernel's receive time (the
//   ring slot's, or the socket's SO_TIMESTAMPNS; a cut's segments have their GSO frame's) on the
//   monotonic clock in 100-ns units; 0 when the kernel gave none or a hardware clock's. False when
//   no frame was handed over. With several receive rings (ReceiveRingCount), the order received
//   holds for frames the kernel received one after the other (a sender's, a connection's); frames
//   received at the same time on different CPUs come by their receive times.
// - SetFrameEvent: the event is set when frames wait to be read (0 detaches it).
// - Send sends each frame out of the interface as it is, in order, past the host's queueing and
//   its egress drop; a frame the kernel refuses is counted (sendFailed) and marked
//   kFrameSendRefused in its DriverWord1, and the frames after it are still sent. False when one
//   was refused. A run of two or more untouched segments of one cut (their SegmentTag, which a
//   Read sets and a caller clears when it changes or copies a frame) may leave as one GSO frame
//   that the next hop cuts into the same segments, their pending checksums never computed; each
//   buffer is still answered on its own. A segment that leaves on its own has its pending checksum
//   completed in its buffer first (CompleteSegmentChecksum).
// - Flush drops the frames waiting to be read (counted flushed); so does leaving tunnel mode.
// - What is not handed over is dropped whole, never truncated, and counted: GetCounters by
//   reason, ReadDropCount in all (with the frames the kernel dropped for a full ring or buffer),
//   which clients read as the side's lost frames. A GSO frame counts as the wire frames it
//   stands for. Frames too long also give a rate-limited operator line; an interface whose MTU
//   allows them is said when it enters tunnel mode.
//
// Thread safety: every operation may be called from any thread at the same time (both adapter
// threads read and send while service threads set flags); the notice sink (SetNoticeSink) is called
// from the threads that read, set flags or flush, possibly with an adapter's lock held: it must not
// wait nor call back into a back-end.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "host/Event.h"
#include "host/FileDescriptor.h"
#include "host/InterfaceClaim.h"
#include "host/Mutex.h"
#include "host/driver/Backend.h"
#include "host/driver/Ethtool.h"
#include "host/driver/FrameFinisher.h"
#include "host/driver/FrameFormat.h"
#include "host/driver/Netlink.h"
#include "host/driver/Offload.h"

namespace host::driver {

class PacketBackend final : public Backend {
  public:
    static constexpr uint16_t kFilterPriority = 0x7E1;
    static constexpr uint32_t kFilterHandle = 0x7E1D;
    static constexpr int kReceiveBufferBytes = 32 << 20;
    // The receive ring: 16384 slots of 2048 bytes (32 MB), in blocks of 128 KB. With further
    // rings (ReceiveRingCount), each ring has half as many slots.
    static constexpr uint32_t kRingFrameSize = 2048;
    static constexpr uint32_t kRingBlockSize = 128 << 10;
    static constexpr uint32_t kRingFrames = 16384;
    // The receive rings of an adapter: one per two CPUs, 1 to 4 (PELLIX_RECEIVE_RINGS=1..4 when
    // set, for tests and tools). Each frame goes to one of them by the kernel's flow hash
    // (PACKET_FANOUT_HASH), so that senders on several CPUs do not all queue on one ring's lock,
    // and one connection's frames always come through one ring; Read hands over the ready frame
    // received first among the rings' next ones, after looking again at the rings it found empty.
    static uint32_t ReceiveRingCount();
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
    // lines nowhere. Any thread may set it; the sink is called from Read, SetFlags and Flush,
    // possibly with an adapter's lock held: it must not wait and must call back into no back-end.
    using NoticeSink = void (*)(bool operatorLine, const char* text);
    static void SetNoticeSink(NoticeSink sink);

    // Test seams: the clock of the line on frames too long (monotonic nanoseconds), and what
    // sends a batch's messages in place of sendmmsg (its contract: the count of messages sent
    // from the first, or -1 with errno when the first is refused). Null: the system's own. A
    // test sets them while no Read or Send runs, and back to null after.
    using ClockFunction = uint64_t (*)();
    using SendBatchFunction = int (*)(int socket, mmsghdr* messages, unsigned int count, int flags);
    static void SetTestSeams(ClockFunction clock, SendBatchFunction sendBatch);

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
    // Frames the kernel dropped because the adapter's receive ring (or a socket buffer) was full
    // (PACKET_STATISTICS tp_drops, kept as a running total), and the back-end's drops:
    // oversizeDropped (longDropped is part of it), refusedDropped and uncutDropped.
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
        uint64_t mergedSent = 0;       // frames sent inside GSO frames made of runs of segments
        bool receiveRing = false;      // frames come through the mapped receive ring
        uint32_t receiveRings = 0;     // the rings they come through (0: the socket)
    };
    // The counters of an adapter the back-end has used; false for any other.
    bool GetCounters(uint32_t adapter, Counters* counters);

  private:
    // Locks: the back-end's adaptersLock_ (shared) guards the adapter table; each adapter's
    // configLock guards its tunnel, filter and event state; Read and Send use the adapter's sockets
    // without it (they live as long as the adapter). The receive ring's position, the whole-frame
    // socket's waiting frame and the GSO frame being cut are guarded by ringLock, taken inside
    // configLock (a Drain when leaving tunnel mode) and never held across a system call that waits
    // (under it: non-blocking reads of the whole-frame socket and of its statistics). The
    // whole-frame socket is made before the ring is published; the ring is published once
    // (release) and unmapped with the adapter. Adapters are never removed before the back-end
    // goes. Counters are relaxed atomics. netlinkLock_ guards the netlink socket and is taken
    // inside a configLock, never the other way round.
    struct Adapter {
        uint32_t ifindex = 0;
        std::string name;
        host::FileDescriptor socket;
        // Sends only (protocol 0: the kernel queues nothing on it) and is never polled. Each frame
        // sent on a socket that a thread waits on costs a wake-up walk of that socket's wait queue
        // when the kernel frees it; the reading thread of this adapter waits on `socket`.
        host::FileDescriptor sendSocket;
        // The send socket takes a virtio_net_hdr before each frame: runs of a cut's segments may
        // leave as one GSO frame. Set before the socket is shared, then only read.
        bool sendVnet = false;
        // A merged frame the kernel refused: said once; with mergeOff, the kernel will not take
        // such frames and none is merged again.
        std::atomic<bool> mergeRefusedSaid{false};
        std::atomic<bool> mergeOff{false};
        std::atomic<uint64_t> mergedSent{0};

        host::Mutex configLock;  // guards the members annotated so
        bool tunnel GUARDED_BY(configLock) = false;
        uint32_t flags GUARDED_BY(configLock) = 0;  // as last set
        // Frames the socket's statistics have counted so far.
        uint64_t wireReceived GUARDED_BY(configLock) = 0;
        // Of those, frames the kernel dropped (receive queue full).
        uint64_t wireDropped GUARDED_BY(configLock) = 0;
        // Ingress, egress: the drop programs, held while in tunnel mode.
        host::FileDescriptor tcxLinks[2] GUARDED_BY(configLock);
        // An entry of ours is in the settings file's offload record.
        bool offloadsRecorded GUARDED_BY(configLock) = false;
        // This server's claim on the interface (InterfaceClaim.h), held while in tunnel mode.
        std::unique_ptr<host::InterfaceClaim> claim GUARDED_BY(configLock);
        bool addedClsact GUARDED_BY(configLock) = false;
        // Clsact drop filters (kernels without tcx): ingress, egress.
        bool filters[2] GUARDED_BY(configLock) = {false, false};
        FeatureChange offloads GUARDED_BY(configLock);
        uint32_t initialFilter GUARDED_BY(configLock) = kDefaultPacketFilter;
        uint32_t packetFilter GUARDED_BY(configLock) = kDefaultPacketFilter;
        bool promiscuousMember GUARDED_BY(configLock) = false;
        bool wireless GUARDED_BY(configLock) = false;
        std::weak_ptr<host::Event> event GUARDED_BY(configLock);

        // The receiving socket puts a virtio_net_hdr before each frame (PACKET_VNET_HDR): set
        // before the socket is shared, then only read.
        bool vnetHeader = false;

        // With the ring and the kernel's virtio_net_hdr: the socket that receives the frames with
        // a GSO size (the ring's socket refuses them), their headers and stamps included. Made
        // with the ring, under configLock, and kept while the adapter lives; read under ringLock.
        host::FileDescriptor wholeSocket;
        // The whole-frame socket's own filter, and the count of frames it took (mapped, written by
        // the kernel), when the kernel made them; else the back-end's filter and no count.
        host::FileDescriptor wholeProgram;
        host::FileDescriptor countMap;
        uint64_t* wholeCount = nullptr;
        // Frames of that count accounted for (read, refused, drained, dropped for a full receive
        // buffer). wholePackets and wholeDrops: the whole-frame socket's statistics, added to by
        // whichever thread reads them.
        uint64_t wholeTaken GUARDED_BY(ringLock) = 0;
        std::atomic<uint64_t> wholePackets{0};
        std::atomic<uint64_t> wholeDrops{0};

        std::atomic<uint64_t> oversizeDropped{0};
        std::atomic<uint64_t> refusedDropped{0};
        std::atomic<uint64_t> uncutDropped{0};
        std::atomic<uint64_t> sendFailed{0};
        std::atomic<uint64_t> flushed{0};
        // Lines said once: bit 1 << (GSO type & 31) for a type that was not cut, bit 0 for a frame
        // the kernel refused to hand over.
        std::atomic<uint32_t> traced{0};
        // Frames too long dropped: in all, at the last line about them, and that line's time
        // (monotonic ns, 0 before the first).
        std::atomic<uint64_t> longDropped{0};
        std::atomic<uint64_t> longSaid{0};
        std::atomic<uint64_t> longSaidNs{0};

        // The receive ring: stored once (release) under configLock, unmapped by the destructor. On
        // a cache line of its own: the reading thread writes it at every batch, the sending thread
        // reads socket at every batch.
        alignas(64) std::atomic<uint8_t*> ring{nullptr};
        // The further receive rings (MakeFanoutRings): fanoutRings sockets joined with `socket` in
        // one fanout group by flow hash, each with its mapped slots; 0: the ring alone. ringSlots:
        // the slots of each ring. Made with the ring under configLock before it is published, then
        // only read; the sockets live and the slots stay mapped as long as the adapter.
        static constexpr uint32_t kMaxFanoutRings = 3;
        host::FileDescriptor fanoutSockets[kMaxFanoutRings];
        uint8_t* fanoutSlots[kMaxFanoutRings] = {};
        uint32_t fanoutRings = 0;
        uint32_t ringSlots = kRingFrames;
        // Guards the members annotated so; held only while the ring is walked. Taken inside
        // configLock, never the other way round (annotated: the analysis checks the order).
        host::Mutex ringLock ACQUIRED_AFTER(configLock);
        // The slot the kernel fills next after those handed over, in the ring and in each further
        // ring.
        uint32_t ringNext GUARDED_BY(ringLock) = 0;
        uint32_t fanoutNext[kMaxFanoutRings] GUARDED_BY(ringLock) = {};
        // The whole-frame area: kWholeFrameSize bytes, made with the ring (set under ringLock
        // before the ring is published, deleted by the destructor). The pointer is read and its
        // bytes are read and written under ringLock, so that no copy of it is taken without the
        // lock (annotated both ways).
        uint8_t* whole GUARDED_BY(ringLock) PT_GUARDED_BY(ringLock) = nullptr;
        // A frame read from wholeSocket and finished in `whole`: a whole frame at its start, or a
        // cut of the frame at wholeFinished.frame; handed over (cut) once no ring slot received
        // before it waits. wholeNs: its receive time (calendar ns, 0 when the kernel gave none).
        bool wholeWaits GUARDED_BY(ringLock) = false;
        FinishedFrame wholeFinished GUARDED_BY(ringLock);
        uint64_t wholeNs GUARDED_BY(ringLock) = 0;
        // The frame the cut below is made from (in `whole`).
        const uint8_t* wholeFrame GUARDED_BY(ringLock) PT_GUARDED_BY(ringLock) = nullptr;
        // The cut of the whole frame: a Read with fewer buffers than segments goes on with it at
        // the next Read.
        SegmentPlan cut GUARDED_BY(ringLock);
        // The next segment to hand over; cut.count when there is no cut.
        uint32_t cutNext GUARDED_BY(ringLock) = 0;
        uint64_t cutStamp GUARDED_BY(ringLock) = 0;
        // The tag group of the cut's segments (0: the cut is not one a send may merge), and the
        // last group given.
        uint32_t cutGroup GUARDED_BY(ringLock) = 0;
        uint32_t lastGroup GUARDED_BY(ringLock) = 0;

        Adapter() = default;
        Adapter(const Adapter&) = delete;
        Adapter& operator=(const Adapter&) = delete;
        ~Adapter();

        // Promiscuity through PACKET_ADD_MEMBERSHIP (PACKET_MR_PROMISC), which the kernel takes
        // back when the socket closes; the interface's flags are never written.
        bool SetPromiscuous(bool on) REQUIRES(configLock);
    };

    PacketBackend(Transfer transfer, int namespaceFd, int controlSocket);
    // The adapter with this ifindex, made (with its socket) on first use; null when the namespace
    // has no such Ethernet interface.
    std::shared_ptr<Adapter> GetAdapter(uint32_t handle);
    // The same for Read and Send, through fastAdapters_: without a lock or a reference count
    // taken (shared by both adapter threads, these would bounce a cache line between them at
    // every batch) once the adapter holds its slot; an adapter whose slot another holds (a handle
    // equal modulo kFastSlots) is found through GetAdapter each time. An adapter lives as long
    // as the back-end.
    Adapter* FindAdapter(uint32_t handle);
    bool EnterTunnel(Adapter& adapter) REQUIRES(adapter.configLock);
    // The drop programs as tcx links; false (nothing attached) when the kernel refuses them.
    bool AttachTcxLinks(Adapter& adapter) REQUIRES(adapter.configLock);
    // The drop programs as clsact filters; false when one could not be added.
    bool AddClsactFilters(Adapter& adapter) REQUIRES(adapter.configLock);
    // Takes back what EnterTunnel made (filters, qdisc, offloads, socket filter, queue).
    void TakeBackTunnel(Adapter& adapter) REQUIRES(adapter.configLock);
    // TakeBackTunnel, and ends the promiscuity the bridge asked for.
    void LeaveTunnel(Adapter& adapter) REQUIRES(adapter.configLock);
    void RemoveLeftovers();
    // Turns back on the receive offloads that a run in this namespace recorded and never gave
    // back (it died in tunnel mode), and drops their record.
    void RestoreRecordedOffloads();
    // Drops the frames waiting to be read; how many. Takes adapter.ringLock when the ring is
    // mapped.
    uint64_t Drain(Adapter& adapter) EXCLUDES(adapter.ringLock);
    // Adds the socket's packet statistics since the last read to the adapter's totals; false when
    // they cannot be read.
    bool ReadSocketStatistics(Adapter& adapter) EXCLUDES(adapter.configLock);
    // Maps the adapter's receive ring; false (the socket then receives) when the kernel refuses.
    bool MakeReceiveRing(Adapter& adapter) REQUIRES(adapter.configLock);
    // Makes up to `rings` - 1 further receive rings, joined with the adapter's socket in one
    // PACKET_FANOUT_HASH group; how many were made (0: the ring alone, when the kernel refuses
    // the group). Before the ring is published, while the socket's filter refuses every frame.
    uint32_t MakeFanoutRings(Adapter& adapter, uint32_t rings) REQUIRES(adapter.configLock);
    // Read's two ways: frames delivered into buffers.
    uint32_t ReadSocket(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count);
    uint32_t ReadRing(Adapter& adapter, uint8_t* ring, FrameBuffer* const* buffers, uint32_t count)
        EXCLUDES(adapter.ringLock);
    // Receive ring r's next slot to read, its index (r 0: the ring of the adapter's socket,
    // mapped at `ring`; then the fanout rings).
    static uint32_t& NextIndex(Adapter& adapter, uint32_t r) REQUIRES(adapter.ringLock) {
        return r == 0 ? adapter.ringNext : adapter.fanoutNext[r - 1];
    }
    static uint8_t* NextSlot(Adapter& adapter, uint8_t* ring, uint32_t r)
        REQUIRES(adapter.ringLock) {
        return (r == 0 ? ring : adapter.fanoutSlots[r - 1]) +
               size_t{NextIndex(adapter, r)} * kRingFrameSize;
    }
    // Finishes the frame of a ready ring slot (`status`: its status word) into buffer; its
    // length, or 0 when it is not handed over (dropped and counted, or the host's own).
    uint32_t FinishSlot(Adapter& adapter, const uint8_t* slotStart, uint32_t status,
                        FrameBuffer* buffer) REQUIRES(adapter.ringLock);
    // Hands over segments of the adapter's cut into at most count buffers; how many.
    uint32_t HandOverSegments(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count)
        REQUIRES(adapter.ringLock);
    // Sends count segments one by one after the kernel refused their merged frame with `error`
    // (said once per adapter; an error other than a lack of memory stops merging on the
    // adapter); adds those sent to *sent, marks the others kFrameSendRefused.
    void SendSegments(Adapter& adapter, FrameBuffer* const* buffers, uint32_t count, int error,
                      uint32_t* sent);
    // Reads the next frame of adapter.wholeSocket into adapter.whole and finishes it there
    // (FinishFrame): a whole frame or a cut waits (wholeWaits) for its turn, a drop is counted;
    // false when the queue is empty.
    bool ReceiveWhole(Adapter& adapter) REQUIRES(adapter.ringLock);
    // Whether the whole-frame socket may hold a frame: its filter's count is ahead of the frames
    // accounted for (always true without the count).
    bool WholeFrameQueued(Adapter& adapter) REQUIRES(adapter.ringLock);
    // Adds the whole-frame socket's statistics since the last read to the adapter's totals;
    // false when they cannot be read. Any thread, any lock.
    bool ReadWholeStatistics(Adapter& adapter);
    // Count a dropped frame where clients read losses, with its line (any thread, any lock):
    // frames too long (as the wire frames they stand for); a frame the kernel refused to hand
    // over.
    void DropLong(Adapter& adapter, uint64_t frames);
    void DropRefused(Adapter& adapter);
    // Counts a frame the finisher dropped (FrameFinisher.h), as the wire frames it stands for,
    // by its reason; `state`: its offload state, for the line on a GSO frame not cut.
    void CountDrop(Adapter& adapter, DropReason reason, uint64_t frames, const OffloadState& state);

    const Transfer transfer_;
    const host::FileDescriptor namespaceFd_;
    const host::FileDescriptor controlSocket_;
    host::FileDescriptor dropProgram_;  // set by Open before the back-end is shared, then only read
    // The socket filters of the ring's socket (frames without a GSO size) and of the whole-frame
    // socket (frames with one); set by Open, then only read; -1 when the kernel refused them.
    host::FileDescriptor ringProgram_;
    host::FileDescriptor wholeProgram_;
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
