// DelayedPacket and DelayedPacketQueue: the frames waiting to leave one side of the bridge.
//
// Thread safety: every member of DelayedPacketQueue may be called from any thread; the queue's one
// mutex guards its list, its chunks and its counts (annotated: the compiler checks it), and is held
// only for one allocation, one insertion (with its walk), one head read, one batch unlink, one
// batch release, one re-timing of a link's frames (a walk, and a sort in the Internet mode) or one
// clear, never across a system call: a chunk is mapped and populated before
// the lock is taken (Allocate maps one, then takes the lock again, when no chunk of the size has
// room), and chunks given back to the system are unmapped after it is released. No other lock is
// taken while it is held. A DelayedPacket handed out by Allocate() or TakeDue() belongs to the
// caller alone until it goes back through Insert() or Release().
//
// The send marker (TryBeginSending / EndSending) orders the frames that leave by this queue's side
// when two threads may send them: normally one thread does (the working thread of the side that
// received them, which also sends frames due at once straight from its read buffers while nothing
// queued is due before them), but while a side starts or stops, and in the shared mode, the side's
// own working thread may too. Whoever sends holds the marker, from before it takes or checks the
// queue until its send returned, so that "nothing queued before it, nothing in flight" and the send
// are one step for the other thread. Nobody ever waits for the marker on the frame path: a thread
// that finds it held does not send (see NetworkAdapter.h for why nothing is left behind).
//
// Each queue is aligned to its own cache lines: the two sides' queues are hot in two threads.
//
// Invariants:
//   1. The list is in send order and sorted by due time: the head is the record due first. Both
//      modes keep it so, whatever the arrival times: Internet mode by sorted insertion, Ethernet
//      mode by pulling later-due records forward, a record never taken as arriving before the
//      tail (arrival times are receive stamps or clock readings, which may interleave).
//   2. Due times are on the monotonic clock (100-ns units), so a step of the system clock moves no
//      frame.
//   3. A record is sized to its frame: the record header and the frame's bytes, rounded up to one
//      of a few slot sizes (kSlotSizes). Slots come from 2 MiB chunks of one slot size each,
//      aligned on their size and advised to be one huge page each where the system has them: a
//      10 ms delay of a 10 Gbit/s stream spans some 12 MB, about 3,000 small pages, and each
//      frame is written there and read again a delay later, when its page's TLB entry is long
//      gone (on a busy virtual machine this made the copies several times slower). Chunks are
//      mapped when needed with their pages made at once (no page fault per frame), and kept as
//      spares when their last slot is released while the spares of that size are at most the
//      chunks of that size still in use plus one; beyond, they are unmapped. A steady stream thus
//      takes its chunks from the spares, touching no new page, while the memory follows the
//      frames actually queued (at most twice the chunks in use, plus one; an idle queue keeps one
//      empty chunk per size used), and a frame costs no heap allocation (a new chunk is a few
//      system calls, mapping, trimming to its alignment and advice, per some hundreds to
//      thousands of frames).
//   4. The queue is bounded by bytes, not by frames: the frames' bytes of the records in use
//      (queued or lent out) never exceed the frame byte cap (by default one second of a 10 Gbit/s
//      link, kDefaultFrameByteCap), nor their slots' bytes the memory cap (by default a quarter of
//      the machine's memory). A frame that would pass either is refused (Allocate() answers
//      null): nothing grows without bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/Dimensions.h"
#include "host/Mutex.h"
#include "platform/NdisApi.h"

// Where a frame stands on its flow's simulated link (a router or throughput law), as its delay
// decision scheduled it: kept with the queued frame so that a change of the law's rate can re-time
// the frames still waiting for the link (DelayedPacketQueue::RetimeLink). Plain data: LinkStamp{}
// is on no link.
struct LinkStamp {
    uint64_t ullReady;  // the earliest it may take the link (its own delay passed), 100 ns
    uint64_t ullStart;  // when it takes the link, monotonic 100 ns; 0: on no link
    uint32_t nExtra;    // link time it holds beyond its serialisation (its jitter), 100 ns
    uint32_t nBytes;    // bytes the link serialises for it
};

// A re-timing of one flow's link (RetimeLink): the frames of `flow` queued and waiting for the
// link at `now` (taking it later than now) are given new link times, in queue order: the first
// keeps its start (the frame before it, already on the link, finishes as scheduled), each next
// starts when the one before ends or when it is ready, whichever is later, and holds the link for
// serialise(its bytes) plus its extra time. A copy of a frame (the same link start as the frame
// before it) leaves with it and holds no link time of its own. Each frame's due time moves by as
// much as its link start.
struct LinkRetiming {
    int flow = 0;
    uint64_t now = 0;
    uint64_t (*serialise)(uint32_t bytes, uint32_t rate) = nullptr;
    uint32_t rate = 0;  // passed to serialise
    // Called for each re-timed frame that holds link time, in queue order, with the time its
    // serialisation ends and its bytes (null: nobody listens).
    void (*retimed)(void* context, uint64_t end, uint32_t bytes) = nullptr;
    void* context = nullptr;
};

// One frame waiting in a send queue. Only the first nCapacity bytes of sFrame.Frame exist: a
// record is allocated to the size of its frame (see invariant 3), never copied by value.
struct DelayedPacket {
    uint64_t llArrivalMono;  // when the frame arrived (see ArrivalOf), monotonic 100-ns units
    uint64_t llDelay;        // 100-ns units; the record is due at llArrivalMono + llDelay
    int32_t nFlow;           // the flow the frame was classified into (NO_FLOW included)
    int32_t nLength;         // bytes of sFrame.Frame that are valid
    DelayedPacket* pNext;    // list or free-list link; the queue's, under its mutex
    DelayedPacket* pPrev;
    uint16_t nCapacity;  // bytes of sFrame.Frame the record holds; set by Allocate()
    uint16_t nSlot;      // the queue's: slot size index
    // The handle of the frame's held text line (FlowTrace.h), settled when the record leaves or
    // is dropped; -1: none (an untraced frame, a copy).
    int32_t nTraceLine;
    LinkStamp sLink;     // its place on its flow's link; the queue's once inserted
    FrameBuffer sFrame;  // the driver header and the first nLength bytes of Frame

    uint64_t Due() const { return llArrivalMono + llDelay; }
};

// Bytes of a record before its frame's bytes.
constexpr size_t kDelayedPacketHeader =
    offsetof(DelayedPacket, sFrame) + offsetof(FrameBuffer, Frame);

// Oldest receive stamp taken as a frame's arrival: 1 s, in 100-ns units.
constexpr uint64_t kMaxStampAge = 10000000;

// A frame's arrival on the monotonic clock (100-ns units): its receive stamp (ReceiveStamp) when
// the driver gave one that is neither later than nowMono nor older than kMaxStampAge, else nowMono.
// A step of the calendar clock, which the driver's receive times come from, thus neither holds
// nor rushes a frame.
uint64_t ArrivalOf(const FrameBuffer& buffer, uint64_t nowMono);

// Fills a record from a driver buffer: arrivalMono as the arrival (0: ArrivalOf the buffer now,
// that is now on the monotonic clock or the frame's receive stamp), the given delay, the flow and
// a copy of the buffer's header (its segment tag with it: a segment whose checksum is pending
// stays so, and the send completes it or merges it, Protocol.h) and of its first length bytes
// only. A length above the record's capacity is cut to it. The frame path passes the arrival its
// delay decision counted from, so that the delay and the queue agree on it.
// traceLine: the handle of the frame's held text line, -1 for none.
void InitDelayedPacket(DelayedPacket* record, uint32_t length, uint64_t delay,
                       const FrameBuffer* buffer, int flow, uint64_t arrivalMono = 0,
                       const LinkStamp& link = LinkStamp{}, int traceLine = -1);

class alignas(64) DelayedPacketQueue {
  public:
    // Frame bytes a queue may hold by default: one second of a 10 Gbit/s link.
    static constexpr size_t kDefaultFrameByteCap = 1250000000;
    // Slot sizes of the records, header included; the largest holds a frame with two VLAN tags.
    static constexpr uint32_t kSlotSizes[] = {192, 256, 384, 512, 768, 1024, 1280, 1664};
    static constexpr size_t kSlotKinds = sizeof kSlotSizes / sizeof kSlotSizes[0];
    // The size of a huge page (x86-64, arm64 with 4 KiB pages), so that one backs a chunk.
    static constexpr size_t kChunkBytes = 2 << 20;

    // Memory a queue may hold by default: a quarter of the machine's physical memory.
    static size_t DefaultMemoryCap();

    explicit DelayedPacketQueue(size_t frameByteCap = kDefaultFrameByteCap,
                                size_t memoryCap = DefaultMemoryCap());
    ~DelayedPacketQueue();
    DelayedPacketQueue(const DelayedPacketQueue&) = delete;
    DelayedPacketQueue& operator=(const DelayedPacketQueue&) = delete;

    // A free record that holds `length` frame bytes, or null when the caps would be passed (or
    // the length is over the largest slot, or no memory could be mapped).
    DelayedPacket* Allocate(uint32_t length) EXCLUDES(mtxQueue);
    // Queues a record from Allocate() by the mode's rule (see the invariants):
    //   internet: after the last record due at or before it (equal due times keep arrival order);
    //   ethernet: at the tail, its arrival raised to the tail's if earlier, after every queued
    //             record due later has been pulled forward to the new record's due time.
    // Both walks start at the tail, so a constant delay inserts in constant time. Returns true
    // when the head's due time changed (the record became the head, or the Ethernet walk pulled
    // the head forward): only then must a wait armed for the old head be re-armed.
    bool Insert(DelayedPacket* record, bool internetMode);
    // Re-times the frames of one flow still waiting for its link (see LinkRetiming) and keeps the
    // mode's order: internet: the list sorted again by due time (equal due times keep their
    // order); ethernet: every record before one due earlier pulled forward to its due time, as
    // Insert does, so that no frame leaves before one queued ahead of it. Returns the end of the
    // last re-timed frame's serialisation (the link's new next free time), 0 when no frame was
    // waiting; *headEarlier: the head's due time came earlier (a wait armed for the old head must
    // be re-armed).
    uint64_t RetimeLink(const LinkRetiming& retiming, bool internetMode, bool* headEarlier)
        EXCLUDES(mtxQueue);
    // The head's due time (monotonic 100 ns); false when the queue is empty.
    bool HeadDue(uint64_t* due) const;
    // Unlinks, in order, up to max head records due at or before now into out; returns how many.
    // REQUIRES: the records go back through Release() once sent.
    size_t TakeDue(uint64_t nowMono, DelayedPacket** out, size_t max);
    // Returns records from Allocate() or TakeDue() to the pool.
    void Release(DelayedPacket* const* records, size_t count) EXCLUDES(mtxQueue);
    void Release(DelayedPacket* record) { Release(&record, 1); }

    // Frames queued (not counting records lent out).
    size_t Size() const;
    // Takes the send marker; false when another thread holds it (nothing is waited for).
    bool TryBeginSending() { return !sending_.exchange(true, std::memory_order_acquire); }
    // Gives the marker back. REQUIRES: held by the caller.
    void EndSending() { sending_.store(false, std::memory_order_release); }
    // Waits (yielding) until no thread sends, for a side being stopped.
    void WaitUntilNobodySends();
    // Frame bytes and slot bytes of the records in use (queued or lent out).
    size_t FrameBytes() const;
    size_t SlotBytes() const;
    // Bytes of the chunks mapped now.
    size_t MappedBytes() const;
    // Records handed out by Allocate() since the queue was made (a frame that leaves straight
    // from its read buffer takes none).
    uint64_t Allocations() const;
    size_t FrameByteCap() const;
    // Changes the caps; records in use stay.
    void SetCaps(size_t frameByteCap, size_t memoryCap);
    // Releases every queued frame; answers how many there were. dropped (null: none) is
    // called for each, in queue order, before it is released and without the queue's lock (it
    // may take other locks); the frames are no longer queued then.
    size_t Clear(const std::function<void(const DelayedPacket&)>& dropped = nullptr)
        EXCLUDES(mtxQueue);

  private:
    struct Chunk;
    // Allocate's step under the lock: a record of the slot size for `length` frame bytes, or null
    // (caps passed, or *mapChunk set: no chunk of the size has room, none is spare and *fresh is
    // null, so the caller maps one and asks again). A chunk the step uses is taken from *fresh,
    // which it then sets to null.
    DelayedPacket* TakeSlot(size_t slot, uint32_t length, void** fresh, bool* mapChunk)
        REQUIRES(mtxQueue);
    // A chunk of the size with every slot free: a spare, else *fresh (set to null); null when
    // there is neither.
    Chunk* NewChunk(size_t slot, void** fresh) REQUIRES(mtxQueue);
    // Keeps a mapped chunk no call needed as a spare of the size when the spares allow one more
    // (invariant 3); null then, else the memory, for the caller to unmap after the lock.
    void* KeepSpare(void* memory, size_t slot) REQUIRES(mtxQueue);
    // Returns a record's slot; a chunk that empties beyond the spares kept is linked (through
    // next) onto *unmap, for the caller to unmap once the lock is released.
    void ReleaseLocked(DelayedPacket* record, Chunk** unmap) REQUIRES(mtxQueue);
    // Unmaps a list of chunks from ReleaseLocked. EXCLUDES: the lock, never held across munmap.
    static void Unmap(Chunk* chunks);
    // Sorts the list by due time, stable (a merge sort of the links).
    void SortByDueLocked() REQUIRES(mtxQueue);
    // Puts a chunk at the head (or tail) of / takes it out of partial_ of its size.
    void LinkPartial(Chunk* chunk, bool atTail) REQUIRES(mtxQueue);
    void UnlinkPartial(Chunk* chunk) REQUIRES(mtxQueue);

    std::atomic<bool> sending_{false};  // the send marker
    mutable host::Mutex mtxQueue;
    DelayedPacket* head_ GUARDED_BY(mtxQueue) = nullptr;  // lstPackets, in send order
    DelayedPacket* tail_ GUARDED_BY(mtxQueue) = nullptr;
    size_t size_ GUARDED_BY(mtxQueue) = 0;
    size_t frameBytes_ GUARDED_BY(mtxQueue) = 0;  // in use
    size_t slotBytes_ GUARDED_BY(mtxQueue) = 0;   // in use
    size_t frameByteCap_ GUARDED_BY(mtxQueue);
    size_t memoryCap_ GUARDED_BY(mtxQueue);
    size_t chunks_ GUARDED_BY(mtxQueue) = 0;  // mapped, spares included
    // Chunks with a free or unused slot, per size.
    Chunk* partial_[kSlotKinds] GUARDED_BY(mtxQueue) = {};
    Chunk* partialTail_[kSlotKinds] GUARDED_BY(mtxQueue) = {};
    // Empty chunks kept, per size, linked through next.
    Chunk* spare_[kSlotKinds] GUARDED_BY(mtxQueue) = {};
    size_t spares_[kSlotKinds] GUARDED_BY(mtxQueue) = {};  // chunks in spare_, per size
    // Chunks with a slot in use or carved, per size.
    size_t inUse_[kSlotKinds] GUARDED_BY(mtxQueue) = {};
    uint64_t allocations_ GUARDED_BY(mtxQueue) = 0;
};
