// CNetworkAdapter: one adapter of the bridge and its packet pump.
//
// While its side is active an adapter runs two threads:
//   - BridgeWorkingThread reads the frames the driver queued for the adapter in batches, hands each
//     to EthernetBridge::fProcessPacket (classifier, then impairments) and sends it out of the
//     other side's adapter at once when it is due at once, else queues it, stamped with its
//     arrival and delay, on the other side's send queue; between reads, and whenever woken, it
//     sends the frames of that queue that are due, in batches. Before it sleeps it keeps looking
//     for frames (one poll of its packet event and sockets every kPollGapNs, no wait) while its
//     last frames came less than nRelayPollNs ago, so that a steady stream finds it awake.
//   - DelayEventWorkingThread guards the queues its working thread sends: it sleeps until their
//     head has been due for 1 ms and, if that head is still queued, wakes the working thread.
//     The working thread itself waits for its head's due time (re-armed from the head at every
//     pass, on the monotonic clock, the last 50 us spent reading the clock rather than asleep),
//     so a due frame costs one wake-up, not two, and leaves within microseconds; the delay thread
//     is what guarantees that no frame is ever stranded.
// One sender per direction (the default; bRelaySender): every frame a side receives is sent by
// that side's working thread, out of the other side: due at once and with nothing queued for
// that side due at or before it (Ethernet mode: nothing queued at all), straight from the read
// buffer (no copy, one batch per read); else through the other side's queue, which this thread
// alone fills and sends. So each direction leaves from one thread in the order its queue gives
// them. Two sending threads would keep that order in user space only: on veth (a per-CPU receive
// backlog, run late by ksoftirqd on a busy core) and on a multi-queue NIC (a transmit queue per
// CPU), a frame sent on one core can overtake one sent just before on another. Measured on a
// loaded machine with two senders per side: 1 to 2 frames per 100,000 of a direction reordered.
// Sending lanes (the one-sender mode; nRelaySendLanes, off by default): the working thread may
// also run a few sender threads (engine/SendLanes.h), started with its first straight batch
// large enough for them and stopped and joined when it leaves, at the adapter threads' scheduling
// policy. They share only the sending of straight batches (of kLaneMinFrames frames or
// kLaneMinBytes bytes or more, or any while they still hold frames): the working thread still
// decides, counts and queues every frame; it splits the batch by a hash of each frame's connection
// (addresses, protocol, ports) over the lanes and reads on, into its other buffer set, while they
// send; before it reads into a set again it waits until the lanes sent that set's frames. It keeps
// the other side's send marker while the lanes hold frames, and gives it back once they are done
// (ReleaseLanes): before it waits, before a frame queued for that side may leave, when that side
// stops, and when it stops itself. So one connection's frames leave from one thread in the order
// they came, nothing queued overtakes a frame still in a lane, and no frame stays in a lane once
// its side is inactive. Frames of different connections may leave in another order than they came.
// A side's own queue is sent by its own thread only while the other side's thread does not pump
// in this mode (frames left from an earlier activation); while a side starts or stops, both may
// try to send one queue for a moment, and its send marker (DelayedPacketQueue.h) keeps them one
// at a time. The other side's frames wait in its queue while it is not active.
// The shared mode (bSendDueFramesStraight, off, for measurements only, read when the working
// thread starts): each side's own thread sends its queue, and the receiving thread sends a frame
// due at once straight out of the other side only when it is read by the first read after a wait
// that brought at most a few frames some time after the previous ones, and the sending side has
// nothing queued and nothing in flight (its send marker makes the check and the send one step).
// Wake-ups between the sides (the shared mode, and a side starting or stopping): queuing a frame
// due at once, or one that becomes the new head, sets the packet event of the thread that sends
// that queue (EthernetBridge::QueueSender) and, for a new delayed head, its delay event. The
// packet event is set only while that working thread waits (bWaiting, with a fence on each side:
// the thread marks itself waiting before it reads its queue's head for the last time). In the
// one-sender mode a thread only re-arms its own delay thread.
// The adapter threads may run at a real-time priority (nAdapterThreadPriority: the server sets it
// from its "RelayRealTime" setting through EngineControl::SetRelayRealTime; 0 in the engine
// alone); a working thread at the ordinary policy takes one while it is behind
// (nBacklogThreadPriority). A real-time working thread that reads without a pause for
// kBusyBoundNs sleeps kBreatherNs, so that ordinary threads beside a flood get a core; one that
// has not slept for kRealTimeAwakeNs does not poll before its next wait, nor one whose last poll
// found nothing for 25 times its bound.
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
//     fWakeUpOppositeAdapter, WakeOppositeThreads); in the one-sender mode the working thread
//     also sets its own delay event.
//   - Counters: received, filtered, lost, delayed and impaired frames are counted on the receiving
//     side's rows by its working thread; sent frames and refused sends on the sending side's rows
//     and alarm record, by the thread that sends them (the other side's working thread in the
//     one-sender mode, or one of its lanes, and for straight sends of the shared mode; else that
//     side's own);
//     every counter operation is atomic. A batch's counts are added up on the counting thread's
//     stack (BatchCounts) and applied with one atomic add per field: the receive-side counts of a
//     64-frame chunk of a read batch before any of its frames is queued or sent, the per-flow sent
//     counts of a send batch before it is sent, so that received counts are never behind sent ones.
//   - The sending lanes belong to their working thread: it alone hands them batches and waits for
//     them (SendLanes.h says how a job is published and its end seen); a lane reads only the
//     frames handed to it, writes only its job's request and those frames' DriverWord1, and counts
//     what it sent and what was refused on the sending side's totals and alarm block with the same
//     atomic adds, after the working thread applied the batch's received and per-flow sent counts.
//     reads_, readSet_, laneMarker_ and lanes_ are the working thread's own.
//   - bPumping, bRelaySender, bWaiting, nStraightFrames and nSendLanes are atomics: see each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/DelayedPacketQueue.h"
#include "host/Event.h"
#include "platform/NdisApi.h"

class EthernetBridge;
class SendLanes;

// The SCHED_FIFO priority of the adapter threads, taken by each thread when it starts; 0 or below
// (the engine's default): the threads keep the ordinary policy. The server sets
// kRelayThreadPriority unless its "RelayRealTime" setting is 0 (EngineControl::SetRelayRealTime):
// with one sender per direction, measured on a loaded shared machine, it kept the relay lossless
// beside a CPU hog at 100,000 frames/s each way. When the process may not use real-time
// scheduling the threads keep the ordinary policy (one operator line, one trace line). No CPU
// affinity is set.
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
// How long (ns) a working thread keeps looking for frames before it sleeps, counted from the last
// read that brought frames (0: never; read at every wait). A frame of a steady stream then finds
// its thread awake on a warm core: a sleeping thread's wake-up costs most of the relay's latency
// (the woken core's scheduling delay, on a virtual machine the halted CPU's own wake-up, and cold
// caches). The look is one poll of the packet event and the adapter's sockets without waiting,
// repeated; an idle side, and a side whose last frame came longer ago than this, sleeps at once.
// A real-time thread that has not slept for 500 us (kRealTimeAwakeNs) sleeps at its next wait
// instead, so that the ordinary threads of its core (its softirq thread) get it; one whose poll
// ran to this bound without a frame does not poll again for 25 times the bound (5 ms), since a
// sender on its own core cannot run while it looks.
constexpr uint64_t kDefaultRelayPollNs = 200000;
extern std::atomic<uint64_t> nRelayPollNs;

// Moves the calling thread to SCHED_FIFO at `priority`; false when the process may not. The first
// refusal in the process writes one operator line naming what grants it (CAP_SYS_NICE, or an
// RLIMIT_RTPRIO of at least the priority).
bool TakeRealTimePriority(int priority);
constexpr uint32_t kBacklogFrames = 512;
constexpr uint64_t kCalmNs = 1000000000;
// The shared mode (see above). False (the default): one sender per direction, the receiving
// thread; true: each side's own thread sends its queue and the receiving thread sends some frames
// due at once straight, which may reorder a side's frames on the wire: for measurements only.
// Read by each working thread when it starts: change it only while no side is active.
extern std::atomic<bool> bSendDueFramesStraight;

// The sender threads (lanes) of each working thread in the one-sender mode (see above): 0 none
// (the working thread sends alone; the default), n: n threads (at most SendLanes::kMaxLanes), -1:
// sized from the machine's CPUs (SendLanes::SizedFromCpus). With the back-end's receive rings
// spread over the senders' CPUs (4 on 8 CPUs), the working thread reads and decides faster than it
// can send alone: the floods from 4 CPUs went from 0.46-0.53 of the kernel bridge (64 bytes) and
// 0.43-0.47 (1514) to 0.71-0.88 and 0.68-0.81 with two lanes. They stay off: frames of two
// connections may then leave in another order than they came, where one sender keeps every frame of
// a direction in the order it came. Read by each working thread when it starts: change it only
// while no side is active.
constexpr int kDefaultRelaySendLanes = 0;
extern std::atomic<int> nRelaySendLanes;
// The lanes a working thread starting now takes (nRelaySendLanes resolved).
int RelaySendLanes();

// Frames one read or one send request carries at most.
constexpr uint32_t kFrameBatchSize = 2048;
// Buffers offered by a read at least: room for every segment the back-end cuts from one GSO
// frame of 64 KB (45 of 1448 bytes), which a send merges again only when one read handed them
// all over; the packet back-end touches only the buffers it fills.
constexpr uint32_t kFirstReadCount = 64;

// What the side that queued frames must do for the sending side once its batch is queued.
struct WakeNeeds {
    bool send = false;   // a frame is due at once: set the packet event
    bool rearm = false;  // the head's due time moved: set the delay and the packet events
};

// Queues one copy of a received frame, due `delay` after its arrival (arrivalMono, as
// InitDelayedPacket takes it), on the send queue of the side it leaves by, in the mode in force,
// and adds to *needs what that insertion requires. False when the queue is full (the frame is
// refused).
// `link`: the frame's place on its flow's link, kept with it (LinkStamp). `traceLine`: the
// handle of its held text line, settled when it leaves (-1: none); a refused frame's line is
// the caller's to settle.
bool QueueForSending(DelayedPacketQueue& queue, const FrameBuffer* buffer, uint32_t length,
                     uint64_t delay, int flow, WakeNeeds* needs, uint64_t arrivalMono = 0,
                     const LinkStamp& link = LinkStamp{}, int traceLine = -1);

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
    // Waits the poll ended (a frame or the event found before the thread slept; nRelayPollNs): for
    // measurements and tests, written by the working thread only.
    std::atomic<uint64_t> nPollHits{0};
    // Pauses the breather made the working thread take (kBreatherNs each; for measurements and
    // tests; written by the working thread only).
    std::atomic<uint64_t> nBreathers{0};
    // The sender threads the working thread hands its large straight batches to (0: none), set
    // when it starts (for measurements and tests; written by the working thread only).
    std::atomic<int> nSendLanes{0};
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
    // The working thread's set-up once its side is active: the driver's frame event, the
    // promiscuous filter (not on WLAN), tunnel mode, then pumping (bRelaySender, bPumping) and
    // the other side's threads woken. False (traced) when the driver refused a step.
    bool StartPumping();
    // One wait of the working thread: until its first queued frame is due (*cause kWaitTimeout),
    // or the packet event or the adapter's socket wakes it (*signalled: the event was set).
    // False when it only woke to give the backlog's real-time priority back (wait again).
    bool WaitForWork(uint32_t* cause, bool* signalled);
    // The working thread leaves: no longer pumping, the other side's threads woken.
    void StopPumping();
    // Waits until the monotonic deadline (ns), or until the packet event or the adapter's socket
    // wakes it; kWaitTimeout when the deadline was reached.
    uint32_t WaitForDueTime(uint64_t deadlineNs);
    // Before a wait: looks for frames or the packet event without sleeping while the last frames
    // came less than nRelayPollNs ago, until then or `deadlineNs` (monotonic ns), whichever comes
    // first. True when something was found (*signalled: the event was set).
    bool PollForWork(uint64_t deadlineNs, bool* signalled);
    // Reads and handles batches until the driver's queue is empty, sending due frames between
    // batches so that a side that receives without pause still sends.
    void ReceivePhase(FrameBatchRequest* send, DelayedPacket** taken);
    // Waits until the lanes have sent every frame handed to them and gives back the send marker
    // kept for them.
    void ReleaseLanes();
    // Handles the first PacketsDone buffers of one read, in chunks of up to 64 frames, each in two
    // passes: DecideChunk, then RelayChunk. Frames due at once with nothing before them are sent
    // straight out of the other side through `straight` (a request of kFrameBatchSize pointers;
    // null: none of this read goes straight); then WakeSender.
    void HandleReadBatch(FrameBatchRequest* read, FrameBatchRequest* straight);
    struct RelayedFrame;
    struct ReadBatchState;
    // The first pass: each frame's arrival and Decision (EthernetBridge::fProcessPacket), in frame
    // order, counted on the batch's rows (not yet applied); the frames to relay go to `relayed`
    // (room for count), their number is returned. *consumed: the frames decided, fewer than count
    // when a delay law change waits for the chunk's frames to be queued (DATAINTERFACE::
    // bHoldLawChange): the chunk then ends after the frame that found it.
    uint32_t DecideChunk(FrameBuffer* const* buffers, uint32_t count, ReadBatchState* batch,
                         RelayedFrame* relayed, uint32_t* consumed);
    // The second pass, once the counts are applied: each frame leaves straight or is queued on
    // the other side's queue with its copies, in frame order; a refusal is counted in the alarm
    // block.
    void RelayChunk(const RelayedFrame* relayed, uint32_t count, ReadBatchState* batch);
    // The wake-ups the batch's queued frames need (`sender`: the thread that sends the other
    // side's queue, null when unbound).
    void WakeSender(CNetworkAdapter* sender, const WakeNeeds& needs);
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
    SendLanes* lanes_ = nullptr;             // its sending lanes (null: it sends alone)
    // The read requests over the working thread's buffer sets (two with lanes, else one twice),
    // the set the next read fills, and the side whose send marker is kept for frames still in
    // the lanes (-1: none).
    FrameBatchRequest* reads_[2] = {};
    int readSet_ = 0;
    int laneMarker_ = -1;
    bool oneSender_ = true;         // the mode, read when the thread starts
    bool sendBlocked_ = false;      // a send phase found a queue's marker held by another thread
    uint64_t lastFramesNs_ = 0;     // when a read last brought frames (monotonic ns)
    uint64_t lastArrival_ = 0;      // the latest arrival given to a frame read (monotonic 100 ns)
    uint64_t lastBacklogNs_ = 0;    // when a read last brought kBacklogFrames or more
    uint64_t awakeSinceNs_ = 0;     // when the thread last woke from a sleep (monotonic ns)
    uint64_t pollRestUntilNs_ = 0;  // a real-time thread does not poll before then (monotonic ns)
    bool backlogRealTime_ = false;  // the thread runs at nBacklogThreadPriority for its backlog
    bool realTime_ = false;         // the thread took nAdapterThreadPriority when it started
    // Takes or leaves the backlog's real-time priority (see nBacklogThreadPriority).
    void FollowBacklog(bool behind, uint64_t nowNs);
};
