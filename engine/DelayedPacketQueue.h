// DelayedPacket and DelayedPacketQueue: the frames waiting to leave one side of the bridge.
//
// Thread safety: every member of DelayedPacketQueue may be called from any thread; the queue's one
// mutex guards its list, its pool and its counts, and is held only for one insertion (with its
// walk), one head read, one batch unlink or one batch release. No other lock is taken while it is
// held except the trace lock. A DelayedPacket handed out by Allocate() or TakeDue() belongs to the
// caller alone until it goes back through Insert() or Release().
//
// Invariants:
//   1. The list is in send order and, while arrival times grow (one inserting thread reading the
//      monotonic clock), sorted by due time: the head is the record due first. Both modes keep it
//      so: Internet mode by sorted insertion, Ethernet mode by pulling later-due records forward.
//   2. Due times are on the monotonic clock (100-ns units), so a step of the system clock moves no
//      frame.
//   3. Records come from a pool owned by the queue. Its slots are made in chunks the first time
//      they are needed and never freed before the queue is destroyed, so a frame costs no heap
//      allocation once the pool has grown to the traffic. The records in use (queued or lent out)
//      never exceed the byte cap divided by the slot size, nor do the slots made unless the cap
//      was lowered. A full queue refuses the frame (Allocate() answers null): nothing grows
//      without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/NdisApi.h"

// One frame waiting in a send queue.
struct DelayedPacket {
    uint64_t llArrivalMono;  // when the record was made, monotonic 100-ns units
    uint64_t llDelay;        // 100-ns units; the record is due at llArrivalMono + llDelay
    int32_t nFlow;           // the flow the frame was classified into (NO_FLOW included)
    int32_t nLength;         // bytes of sFrame.Frame that are valid
    DelayedPacket* pNext;    // list or free-list link; the queue's, under its mutex
    DelayedPacket* pPrev;
    FrameBuffer sFrame;  // the driver header and the first nLength bytes of Frame

    uint64_t Due() const { return llArrivalMono + llDelay; }
};

// Fills a record from a driver buffer: arrival now (monotonic clock), the given delay, the flow and
// a copy of the buffer's header and of its first length bytes only. A length above the frame area
// is cut to it.
void InitDelayedPacket(DelayedPacket* record, uint32_t length, uint64_t delay,
                       const FrameBuffer* buffer, int flow);

class DelayedPacketQueue {
  public:
    // Bytes of pool a queue may hold by default: 64 MiB, about 41000 frames of any size.
    static constexpr size_t kDefaultByteCap = 64u << 20;

    explicit DelayedPacketQueue(size_t byteCap = kDefaultByteCap);
    ~DelayedPacketQueue();
    DelayedPacketQueue(const DelayedPacketQueue&) = delete;
    DelayedPacketQueue& operator=(const DelayedPacketQueue&) = delete;

    // A free record from the pool, or null when the pool has reached its cap.
    DelayedPacket* Allocate();
    // Queues a record from Allocate() by the mode's rule (see the invariants):
    //   internet: after the last record due at or before it (equal due times keep arrival order);
    //   ethernet: at the tail, after every queued record due later has been pulled forward to
    //             the new record's due time.
    // Both walks start at the tail, so a constant delay inserts in constant time. Returns true
    // when the head's due time changed (the record became the head, or the Ethernet walk pulled
    // the head forward): only then must a wait armed for the old head be re-armed.
    bool Insert(DelayedPacket* record, bool internetMode);
    // The head's due time (monotonic 100 ns); false when the queue is empty.
    bool HeadDue(uint64_t* due) const;
    // Unlinks, in order, up to max head records due at or before now into out; returns how many.
    // REQUIRES: the records go back through Release() once sent.
    size_t TakeDue(uint64_t nowMono, DelayedPacket** out, size_t max);
    // Returns records from Allocate() or TakeDue() to the pool.
    void Release(DelayedPacket* const* records, size_t count);
    void Release(DelayedPacket* record) { Release(&record, 1); }

    // Frames queued (not counting records lent out).
    size_t Size() const;
    // Slots made so far, and the most records the cap allows in use at once.
    size_t PoolSlots() const;
    size_t SlotLimit() const;
    // Changes the cap; slots already made stay until the queue is destroyed.
    void SetByteCap(size_t byteCap);
    // Releases every queued frame; answers how many there were.
    size_t Clear();

  private:
    static constexpr size_t kChunkSlots = 256;

    mutable std::mutex mtxQueue;
    DelayedPacket* head_ = nullptr;  // lstPackets, in send order; guarded by mtxQueue
    DelayedPacket* tail_ = nullptr;
    size_t size_ = 0;
    DelayedPacket* free_ = nullptr;  // singly linked through pNext
    size_t slots_ = 0;               // slots made: queued + free + lent out
    size_t inUse_ = 0;               // queued + lent out
    size_t slotLimit_;
    std::vector<std::unique_ptr<DelayedPacket[]>> chunks_;
};
