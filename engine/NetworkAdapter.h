// CNetworkAdapter: one adapter of the bridge and its packet pump.
//
// While its side is active an adapter runs two threads:
//   - BridgeWorkingThread reads the frames the driver queued for the adapter in batches, hands each
//     to EthernetBridge::fProcessPacket (classifier, then impairments) and queues it, stamped with
//     its arrival and delay, on the other side's send queue; between reads, and whenever woken, it
//     sends the frames of its own side's queue that are due, in batches.
//   - DelayEventWorkingThread guards the send queue: it sleeps until the head of its side's queue
//     has been due for 1 ms and, if that head is still queued, wakes the working thread. The
//     working thread itself waits for its head's due time (re-armed from the head at every pass,
//     on the monotonic clock, the last 50 us spent reading the clock rather than asleep), so a
//     due frame costs one wake-up, not two, and leaves within microseconds; the delay thread is
//     what guarantees that no frame is ever stranded.
// One sender per side: every frame leaving a side's adapter is sent by that side's working
// thread, so a side's frames leave from one thread in the order its queue gives them. Two
// sending threads would keep that order in user space only: on veth (a per-CPU receive backlog,
// run late by ksoftirqd on a busy core) and on a multi-queue NIC (a transmit queue per CPU), a
// frame sent on one core can overtake one sent just before on another. Measured on a loaded
// machine with straight sends (below) on: 1 to 2 frames per 100,000 of a direction reordered.
// Straight sends (off by default, bSendDueFramesStraight, kept for measurements only because
// they break that rule): a frame due at once (no delay, no duplicate), read by the first read
// after a wait that brought at most a few frames some time after the previous ones, whose
// sending side has nothing queued and nothing in flight is sent by the receiving thread itself,
// straight out of the other side's adapter, in one batch with the like frames of its read,
// without waking anybody. The sending side's send marker (DelayedPacketQueue.h) makes the check
// and the send one step for the sending side's thread, which holds the marker from taking frames
// until they have left; once a frame of a read batch is queued, the rest of that batch is queued
// too. A straight frame is counted exactly as the send phase counts a queued one.
// Wake-ups between the sides: queuing a frame due at once, or one that becomes the new head, sets
// the sending side's packet event (its working thread re-arms its wait) and, for a new delayed
// head, its delay event; a frame queued behind an earlier head needs no wake-up. The packet event
// is set only while the sending side's working thread waits (bWaiting, with a fence on each side:
// the thread marks itself waiting before it reads its queue's head for the last time).
// The two sides talk only through the send queues, the send markers and the two events of each
// adapter.
// The adapter threads may run at a real-time priority (nAdapterThreadPriority, off by default);
// a working thread at the ordinary policy takes one while it is behind (nBacklogThreadPriority).
// Reception and sending share the working thread without starving each other: every read batch is
// followed by a send phase, and a send phase takes only what was due when it started and yields
// between batches when frames wait to be read.
//
// Thread safety:
//   - Shared ownership: the bridge's adapter vector and each running thread hold the adapter.
//   - pBridge, hAdapter, the names and the events are const. abMac, dwSavedFilter, bFilterSaved
//     and bWlan are public but not read-only: the constructor writes them (the last three through
//     InitializeAdapter) before the adapter is shared, and from then on they are only read, by
//     any thread. REQUIRES: nothing writes them once the adapter is in the bridge's list.
//   - bRunning is the one control flag: set by EthernetBridge::fActiveInterface, cleared by
//     fInactiveInterface (then both events are set and stay set until the threads are joined, so
//     a thread that tested the flag just before it was cleared still wakes and leaves).
//   - The events are manual-reset: a set that comes while a thread is busy is seen at its next
//     wait. The opposite side's working thread sets both of them (fUpdateOppositeDelay,
//     fWakeUpOppositeAdapter).
//   - Counters: received, filtered, lost, delayed and impaired frames are counted on the receiving
//     side's rows by its working thread; sent frames and refused sends on the sending side's rows
//     and alarm record, by that side's working thread or, for straight sends, by the other side's;
//     every counter operation is atomic. A batch's counts are added up on the counting thread's
//     stack (BatchCounts) and applied with one atomic add per field: the receive-side counts of a
//     64-frame chunk of a read batch before any of its frames is queued or sent, the per-flow sent
//     counts of a send batch before it is sent, so that received counts are never behind sent ones.
//   - bPumping, bWaiting and nStraightFrames are atomics: see each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/Event.h"
#include "platform/NdisApi.h"

class EthernetBridge;
class DelayedPacketQueue;
struct DelayedPacket;

// The SCHED_FIFO priority of the adapter threads, taken by each thread when it starts; 0 or below
// (the default): the threads keep the ordinary policy. Measured on a shared virtual machine, a
// modest real-time priority (10) shortened the latency tail under load but lengthened the median
// wake-up (about 35-45 us against 10-20 us) and doubled the threads' CPU time, so it is off.
// When the process may not use real-time scheduling the threads keep the ordinary policy
// silently (one trace line). No CPU affinity is set.
constexpr int kDefaultAdapterThreadPriority = 0;
// The priority the server gives the adapter threads from their start unless its settings turn
// it off (EngineControl::SetRelayRealTime, the setting "RelayRealTime").
constexpr int kRelayThreadPriority = 10;
extern std::atomic<int> nAdapterThreadPriority;
// The nice value of the adapter threads when they keep the ordinary policy, taken by each thread
// when it starts (0: unchanged). When the process may not raise it the threads keep nice 0
// silently (one trace line).
constexpr int kDefaultAdapterThreadNice = 0;
extern std::atomic<int> nAdapterThreadNice;
// The SCHED_FIFO priority a working thread at the ordinary policy takes while it is behind: from
// a read that brings at least kBacklogFrames frames (the thread was kept off a core long enough
// for that many to wait in its receive ring) until kCalmNs pass without such a read. On a busy
// machine an ordinary thread can stay unscheduled long enough for its ring to overflow, where the
// kernel bridge, running in the kernel's own context, loses nothing; a real-time thread is run
// first, but each of its wake-ups costs more (measured on a loaded virtual machine: a median of
// 126-152 us against 30-39 us at 10,000 frames/s), so lone frames keep the ordinary policy.
// 0: never (the threads keep the policy nAdapterThreadPriority gives them).
constexpr int kDefaultBacklogThreadPriority = 10;
extern std::atomic<int> nBacklogThreadPriority;

// Moves the calling thread to SCHED_FIFO at `priority`; false when the process may not. The first
// refusal in the process writes one operator line naming what grants it (CAP_SYS_NICE, or an
// RLIMIT_RTPRIO of at least the priority).
bool TakeRealTimePriority(int priority);
constexpr uint32_t kBacklogFrames = 512;
constexpr uint64_t kCalmNs = 1000000000;
// Whether a receiving thread sends a frame due at once straight out of the other side when
// nothing is queued or in flight there. False (the default): every frame goes through the
// sending side's queue and leaves from that side's own thread, which keeps each side's order on
// the wire; true saves the sending thread's wake-up (a lower latency at low rates) but may
// reorder a side's frames on the wire (see above): for measurements only.
extern std::atomic<bool> bSendDueFramesStraight;

// Frames one read or one send request carries at most.
constexpr uint32_t kFrameBatchSize = 2048;
// Buffers offered by a read at least: a read's cost grows with the buffers it offers.
constexpr uint32_t kFirstReadCount = 16;

// What the side that queued frames must do for the sending side once its batch is queued.
struct WakeNeeds {
    bool send = false;   // a frame is due at once: set the packet event
    bool rearm = false;  // the head's due time moved: set the delay and the packet events
};

// Queues one copy of a received frame, due `delay` after its arrival (arrivalMono, as
// InitDelayedPacket takes it), on the send queue of the side it leaves by, in the mode in force,
// and adds to *needs what that insertion requires. False when the queue is full (the frame is
// refused).
bool QueueForSending(DelayedPacketQueue& queue, const FrameBuffer* buffer, uint32_t length,
                     uint64_t delay, int flow, WakeNeeds* needs, uint64_t arrivalMono = 0);

class CNetworkAdapter {
  public:
    CNetworkAdapter(EthernetBridge* bridge, uint32_t adapter, const uint8_t mac[kMacLength],
                    const std::string& internalName, const std::string& friendlyName);
    ~CNetworkAdapter() = default;
    CNetworkAdapter(const CNetworkAdapter&) = delete;
    CNetworkAdapter& operator=(const CNetworkAdapter&) = delete;

    // Saves the current hardware filter and learns whether the medium is native 802.11. Called by
    // the constructor; REQUIRES: the adapter is not shared yet.
    void InitializeAdapter();
    // Wakes the working thread, restores the saved hardware filter (not on WLAN, not when 0),
    // takes the adapter out of tunnel mode and flushes the driver's queue; the flush's result.
    bool Release();
    // Sets the adapter flags (0x48 tunnel mode, 0 normal).
    bool SetMode(uint32_t flags);
    // The sum of the Length fields of the request's first PacketCount buffers.
    static int64_t SumPacketLengths(const FrameBatchRequest* request);

    // Thread bodies, started by EthernetBridge::fActiveInterface with the adapter's shared owner.
    void BridgeWorkingThread();
    void DelayEventWorkingThread();

    EthernetBridge* const pBridge;
    const uint32_t hAdapter;
    uint8_t abMac[kMacLength];
    uint32_t dwSavedFilter = 0;
    bool bFilterSaved = false;  // dwSavedFilter was read from the driver (0 is a filter too)
    const std::shared_ptr<host::Event> hPacketEvent;  // the driver sets it when frames wait
    const std::string strInternalName;
    const std::string strFriendlyName;
    bool bWlan = false;
    const std::shared_ptr<host::Event> hDelayEvent;
    std::atomic<bool> bRunning{false};
    // The working thread pumps: set once its set-up is done, cleared when it leaves. Read by the
    // other side's thread, under this side's send marker, before it sends straight out.
    std::atomic<bool> bPumping{false};
    // The working thread waits (or is about to): written by it around each wait, read by the
    // other side's thread to set the packet event only then. A line of its own: it changes at
    // every wait and is read at every batch of the other side.
    alignas(64) std::atomic<bool> bWaiting{false};
    // Frames the other side's thread has sent straight out of this adapter, from its read
    // buffers (for measurements and tests; written by that thread only, once per batch).
    std::atomic<uint64_t> nStraightFrames{0};
    // The working thread pumps in the one-sender mode: it sends every frame it receives, out of
    // the other side's adapter, and that side's queue; the other side's thread leaves it alone.
    // Set with bPumping and cleared before it; read by the other side's threads.
    std::atomic<bool> bRelaySender{false};
    // The kernel's drop total of the adapter already counted (EthernetBridge::CountReceiveDrops,
    // under the bridge's mtxDrops_).
    uint64_t nDropsCounted = 0;

    // False when an event could not be made: such an adapter is never listed.
    bool IsUsable() const { return hPacketEvent && hDelayEvent; }

  private:
    // Waits until the monotonic deadline (ns), or until the packet event or the adapter's socket
    // wakes it; kWaitTimeout when the deadline was reached.
    uint32_t WaitForDueTime(uint64_t deadlineNs);
    // Reads and handles batches until the driver's queue is empty, sending due frames between
    // batches so that a side that receives without pause still sends.
    void ReceivePhase(FrameBatchRequest* read, FrameBatchRequest* send, DelayedPacket** taken);
    // Handles the first PacketsDone buffers of one read.
    // Frames due at once with nothing before them are sent straight out of the other side
    // through `straight` (a request of kFrameBatchSize pointers; null: none of this read goes
    // straight).
    void HandleReadBatch(FrameBatchRequest* read, FrameBatchRequest* straight);
    // The queues this working thread sends now, and the adapters they leave by.
    struct SendDuties;
    void FindSendDuties(SendDuties* duties);
    // The earliest due time of the duties' queues; false when they are all empty.
    static bool FirstDue(const SendDuties& duties, uint64_t* due);
    // Sends every due frame of the queues this thread sends, in batches of at most 2048.
    void SendPhase(FrameBatchRequest* send, DelayedPacket** taken);
    // Sends every frame of side `side`'s queue that is due out of `out`.
    void SendQueue(int side, CNetworkAdapter* out, FrameBatchRequest* send, DelayedPacket** taken);
    // Sets the other side's events when its threads run, so that they look again at what they
    // send (this side started or stopped pumping).
    void WakeOppositeThreads();

    // The working thread's own: buffers the next read offers (kFirstReadCount to 2048).
    uint32_t readCount_ = kFirstReadCount;
    FrameBatchRequest* straight_ = nullptr;  // the working thread's straight-send request
    bool oneSender_ = true;                  // the mode, read when the thread starts
    bool sendBlocked_ = false;  // a send phase found a queue's marker held by another thread
    uint64_t lastFramesNs_ = 0;              // when a read last brought frames (monotonic ns)
    uint64_t lastArrival_ = 0;      // the latest arrival given to a frame read (monotonic 100 ns)
    uint64_t lastBacklogNs_ = 0;    // when a read last brought kBacklogFrames or more
    bool backlogRealTime_ = false;  // the thread runs at nBacklogThreadPriority for its backlog
    bool realTime_ = false;         // the thread took nAdapterThreadPriority when it started
    // Takes or leaves the backlog's real-time priority (see nBacklogThreadPriority).
    void FollowBacklog(bool behind, uint64_t nowNs);
};
