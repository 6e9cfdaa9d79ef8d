#include "engine/NetworkAdapter.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/BatchCounts.h"
#include "engine/DataInterface.h"
#include "engine/DelayedPacketQueue.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowTrace.h"
#include "engine/SendLanes.h"
#include "host/Clock.h"
#include "platform/Trace.h"

namespace {

// A batch request over kFrameBatchSize buffers, allocated once per thread start.
struct BatchRequest {
    BatchRequest() : bytes(new uint8_t[FrameBatchRequestSize(kFrameBatchSize)]()) {}
    FrameBatchRequest* get() { return reinterpret_cast<FrameBatchRequest*>(bytes.get()); }
    std::unique_ptr<uint8_t[]> bytes;
};

// The delay and working threads wait for due times of a few microseconds' precision: the
// default 50-us timer slack would be most of the error.
void TightenTimerSlack() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

// A frame waits for its thread to be scheduled twice on its way through (the reading thread, and
// the sending one when it is not the same): under load, ordinary threads wait behind every busy
// task of their core. Real-time threads are picked first. When the process may not use it, the
// thread stays as it is; one trace line per process says which it is.
bool UseRealTimeScheduling() {
    static std::atomic<bool> traced{false};
    const int priority = nAdapterThreadPriority.load(std::memory_order_relaxed);
    if (priority <= 0) {
        // The ordinary policy, at the adapter threads' nice value: a larger share of a busy core
        // than the ordinary work beside them, without the real-time wake-up cost.
        const int nice = nAdapterThreadNice.load(std::memory_order_relaxed);
        if (nice == 0) return false;
        const bool niced = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
        if (traced.exchange(true)) return false;
        WriteTrace(TRACE_GENERAL,
                   niced ? "Adapter threads run at nice %d"
                         : "Adapter threads run at nice 0 (nice %d refused)",
                   nice);
        return false;
    }
    const bool taken = TakeRealTimePriority(priority);
    if (traced.exchange(true)) return taken;
    if (taken) {
        WriteTrace(TRACE_GENERAL, "Adapter threads run at real-time priority %d", priority);
    } else {
        WriteTrace(TRACE_GENERAL, "Adapter threads run at normal priority (real-time refused)");
    }
    return taken;
}

}  // namespace

int RelaySendLanes() {
    const int wanted = nRelaySendLanes.load(std::memory_order_relaxed);
    if (wanted >= 0) return std::min(wanted, SendLanes::kMaxLanes);
    return SendLanes::SizedFromCpus(static_cast<int>(std::thread::hardware_concurrency()));
}

bool TakeRealTimePriority(int priority) {
    static std::atomic<bool> told{false};
    sched_param param{};
    param.sched_priority = priority;
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (result == 0) return true;
    if (!told.exchange(true)) {
        LogLine(
            "The adapter threads may not use real-time priority %d (%s): under load they can "
            "fall behind and lose frames. CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least %d "
            "(ulimit -r, LimitRTPRIO=), grants it.",
            priority, strerror(result), priority);
    }
    return false;
}

std::atomic<int> nAdapterThreadPriority{kDefaultAdapterThreadPriority};
std::atomic<int> nAdapterThreadNice{kDefaultAdapterThreadNice};
std::atomic<int> nBacklogThreadPriority{kDefaultBacklogThreadPriority};
std::atomic<uint64_t> nRelayPollNs{kDefaultRelayPollNs};
std::atomic<bool> bSendDueFramesStraight{false};
std::atomic<int> nRelaySendLanes{kDefaultRelaySendLanes};

namespace {

// Sends the request's PacketCount frames out of `adapter` and counts them on `side`, the sending
// side: what left in its totals, what the driver refused (or the whole batch when the request
// failed) in its alarm block. A batch may leave in part: the kernel refuses a frame over the
// link's MTU and the others go. The per-flow sent counters were added when the frames were
// taken.
void SendAndCount(EthernetBridge* bridge, uint32_t adapter, int side, FrameBatchRequest* send) {
    const EthernetBridge::CountedSide counted{side};
    const uint32_t count = send->PacketCount;
    const uint32_t total = static_cast<uint32_t>(CNetworkAdapter::SumPacketLengths(send));
    send->AdapterHandle = adapter;
    send->PacketsDone = 0;
    const bool all = adapter != 0 && bridge->SendFrameBatch(send);
    uint32_t sent = count;
    uint32_t sentBytes = total;
    if (!all) {
        const uint32_t done = send->PacketsDone;
        sent = done < count ? done : 0;
        sentBytes = 0;
        if (sent != 0) {
            for (uint32_t i = 0; i < count; ++i) {
                const FrameBuffer* frame = send->Buffers[i];
                if (frame->DriverWord1 != kFrameSendRefused) sentBytes += frame->Length;
            }
        }
    }
    if (sent != 0) {
        EthernetBridge::fAddTotalSent(counted, sent, sentBytes);
        TRACE_IF(TRACE_FLOW, "SendAndCount: stat %d bytes", static_cast<int>(sentBytes));
    }
    if (sent != count) {
        EthernetBridge::fAddSendAlarm(counted, count - sent, total - sentBytes);
        WriteTrace(TRACE_FLOW, "SendAndCount: alarm %d bytes", static_cast<int>(total - sentBytes));
    }
}

// Sends a lane's share of a straight batch (SendLanes::SendFunction; the context is the bridge).
void SendLaneShare(const SendLanes::SendTarget& target, FrameBatchRequest* share) {
    SendAndCount(static_cast<EthernetBridge*>(target.context), target.adapter, target.side, share);
}

// A straight batch of at least this many frames or bytes goes to the sending lanes; a smaller one
// (sparse traffic) is sent by the working thread itself, with no thread to wake, unless the lanes
// still hold frames (which it must not overtake). The bytes: the segments of one cut TCP frame,
// which leave merged again, cost their bytes' copy into the kernel.
constexpr uint32_t kLaneMinFrames = 32;
constexpr uint64_t kLaneMinBytes = 16384;

// A real-time working thread busy this long without a wait sleeps kBreatherNs (ns).
constexpr uint64_t kBusyBoundNs = 2000000;
constexpr uint64_t kBreatherNs = 100000;
// The time between two looks of a working thread's poll (ns; see nRelayPollNs).
constexpr uint64_t kPollGapNs = 2000;
// A real-time working thread that has not slept for this long (ns) does not poll before its
// next wait.
constexpr uint64_t kRealTimeAwakeNs = 500000;
// A real-time working thread whose poll ran to its bound without a frame does not poll again for
// this many times the bound: see PollForWork.
constexpr uint64_t kPollRestFactor = 25;

// Reads of more frames than this go through the queue whole: under a flood the sending side's
// thread then sends (and its peer's reception runs) on another core while this one reads, which
// carries more frames than one thread doing both; a stream of lone frames goes straight.
constexpr uint32_t kMaxStraightRead = 8;
// Frames read less than this long (ns) after the previous ones go through the queue: a dense
// stream is carried by both sides' threads, a sparse one by the receiving thread alone.
constexpr uint64_t kSparseStreamNs = 20000;

// The frames of one read batch that its receiving thread sends straight out of the other side,
// from the read buffers: each is due at once and nothing queued for that side is due at or before
// it, nor in flight. The other side's send marker is held from the first such frame until the
// batch has been sent, so no other thread takes from that queue meanwhile (only in the shared
// mode, or while a side starts or stops, may one try). Once a frame could not go straight (the
// marker held by the other thread, a frame due before it queued, the other side not pumping),
// none of this read batch does in the shared mode; in the one-sender mode a frame may still go
// straight when everything queued is due after it (Internet mode: the queue would put it first).
class StraightBatch {
  public:
    // A null request: nothing of this read goes straight. oneSender: this thread is the only
    // sender of the other side's queue (see NetworkAdapter.h).
    // lanes: the working thread's sending lanes (null: none), `set` the buffer set of this read;
    // *laneMarker: the side whose send marker the working thread keeps for frames still in its
    // lanes (-1: none).
    StraightBatch(EthernetBridge* bridge, CNetworkAdapter* out, int outSide,
                  FrameBatchRequest* request, uint32_t readFrames, bool oneSender, SendLanes* lanes,
                  int set, int* laneMarker)
        : bridge_(bridge),
          out_(out),
          side_(outSide),
          request_(request),
          lanes_(lanes),
          set_(set),
          laneMarker_(laneMarker),
          sent_(outSide),
          oneSender_(oneSender),
          internet_(bModeInternet.load(std::memory_order_relaxed) != 0) {
        closed_ = out_ == nullptr || request_ == nullptr;
        if (!oneSender_) {
            closed_ = closed_ || readFrames > kMaxStraightRead ||
                      !bSendDueFramesStraight.load(std::memory_order_relaxed);
        }
        if (!closed_) request_->PacketCount = 0;
    }
    ~StraightBatch() { Flush(); }
    StraightBatch(const StraightBatch&) = delete;
    StraightBatch& operator=(const StraightBatch&) = delete;

    // Takes the frame, which arrived at `arrival`, into the batch (and counts it sent for its
    // flow, as a send phase does when it takes a frame from the queue); false when it must go
    // through the queue.
    bool Take(FrameBuffer* buffer, uint32_t length, int flow, uint64_t arrival) {
        if (closed_) return false;
        DelayedPacketQueue& queue = asDelayedPacketQueue[side_];
        if (!holding_) {
            // Kept since an earlier batch for the frames in the lanes, or taken now.
            const bool kept = *laneMarker_ == side_;
            if (!kept && !queue.TryBeginSending()) {
                closed_ = true;
                return false;
            }
            // Read under the marker: the other side's thread cannot be between taking frames
            // and sending them, and stops pumping only after a marker-held check (StopEntry).
            uint64_t due = 0;
            const bool queued = queue.HeadDue(&due);
            if (!out_->bPumping.load(std::memory_order_acquire) ||
                (queued && (!oneSender_ || !internet_))) {
                // A marker kept for the lanes stays kept: the send phase gives it back once
                // they are done, before anything queued leaves.
                if (!kept) queue.EndSending();
                closed_ = true;
                return false;
            }
            firstQueuedDue_ = queued ? due : UINT64_MAX;
            holding_ = true;
        }
        // Frames queued meanwhile are this thread's own (Queued): the queue's first due time is
        // known without reading it again.
        if (firstQueuedDue_ <= arrival) return false;
        const uint32_t count = request_->PacketCount;
        request_->Buffers[count] = buffer;
        request_->PacketCount = count + 1;
        bytes_ += length;
        sent_.Sent(flow, length);
        return true;
    }
    // A frame due at `due` is queued: what was taken leaves first. In the shared mode and in
    // Ethernet mode (where a queued frame holds back every later one) the rest of the batch is
    // queued too.
    void Queued(uint64_t due) {
        Flush();
        if (!oneSender_ || !internet_) {
            closed_ = true;
            return;
        }
        firstQueuedDue_ = std::min(firstQueuedDue_, due);
    }
    // Sends what was taken and gives the marker back.
    void Flush() {
        if (!holding_) return;
        const uint32_t count = request_->PacketCount;
        if (count != 0) {
            TRACE_IF(TRACE_FLOW, "StraightBatch::Flush: Intf %d one packet i.e. %d packets to send",
                     side_, static_cast<int>(count));
            sent_.Apply();
            if (lanes_ != nullptr &&
                (count >= kLaneMinFrames || bytes_ >= kLaneMinBytes || lanes_->Busy())) {
                // To the lanes, behind what they still send; the marker stays with this thread
                // until they are done (CNetworkAdapter::ReleaseLanes).
                lanes_->Post(request_, &SendLaneShare, {bridge_, out_->hAdapter, side_}, set_);
                *laneMarker_ = side_;
            } else {
                SendAndCount(bridge_, out_->hAdapter, side_, request_);
            }
            out_->nStraightFrames.fetch_add(count, std::memory_order_relaxed);
            request_->PacketCount = 0;
            bytes_ = 0;
        }
        if (*laneMarker_ != side_) asDelayedPacketQueue[side_].EndSending();
        holding_ = false;
    }

  private:
    EthernetBridge* const bridge_;
    CNetworkAdapter* const out_;
    const int side_;
    FrameBatchRequest* const request_;
    SendLanes* const lanes_;  // null: none
    const int set_;
    int* const laneMarker_;
    uint64_t bytes_ = 0;  // the bytes of the frames taken
    BatchCounts sent_;    // the per-flow sent counts of the frames taken, applied before they leave
    const bool oneSender_;
    const bool internet_;
    bool holding_ = false;
    bool closed_ = false;
    // The earliest due time queued for the other side (UINT64_MAX: none), known while holding.
    uint64_t firstQueuedDue_ = UINT64_MAX;
};

// Frames of a read batch decided before any of them is relayed (see HandleReadBatch).
constexpr uint32_t kDecisionChunk = 64;

}  // namespace

struct CNetworkAdapter::SendDuties {
    int count = 0;
    int side[kSideCount] = {};                  // the queues, by the side they leave by
    CNetworkAdapter* out[kSideCount] = {};      // the adapter each leaves by
    std::shared_ptr<CNetworkAdapter> opposite;  // keeps out[] alive
};

bool QueueForSending(DelayedPacketQueue& queue, const FrameBuffer* buffer, uint32_t length,
                     uint64_t delay, int flow, WakeNeeds* needs, uint64_t arrivalMono,
                     const LinkStamp& link, int traceLine) {
    DelayedPacket* record = queue.Allocate(length);
    if (record == nullptr) return false;
    InitDelayedPacket(record, length, delay, buffer, flow, arrivalMono, link, traceLine);
    bool headMoved = queue.Insert(record, bModeInternet.load(std::memory_order_relaxed) != 0);
    // A frame behind a later-due head needs nobody: the delay thread waits for an earlier head,
    // and every send phase re-arms it from the head that remains.
    if (delay == 0) {
        needs->send = true;
    } else if (headMoved) {
        needs->rearm = true;
    }
    return true;
}

CNetworkAdapter::CNetworkAdapter(EthernetBridge* bridge, uint32_t adapter,
                                 const uint8_t mac[kMacLength], const std::string& internalName,
                                 const std::string& friendlyName)
    : pBridge(bridge),
      hAdapter(adapter),
      hPacketEvent(host::Event::Create(host::Event::ResetMode::Manual)),
      strInternalName(internalName),
      strFriendlyName(friendlyName),
      hDelayEvent(host::Event::Create(host::Event::ResetMode::Manual)) {
    std::memcpy(abMac, mac, kMacLength);
    InitializeAdapter();
}

void CNetworkAdapter::InitializeAdapter() {
    dwSavedFilter = 0;
    uint32_t filter = 0;
    bFilterSaved = pBridge->GetHardwareFilter(hAdapter, &filter) != 0;
    if (bFilterSaved) dwSavedFilter = filter;
    alignas(8) uint8_t bytes[offsetof(AdapterOidRecord, Data) + 4] = {};
    auto* record = reinterpret_cast<AdapterOidRecord*>(bytes);
    record->AdapterHandle = hAdapter;
    record->Oid = OID_GEN_PHYSICAL_MEDIUM;
    record->Length = 4;
    uint32_t medium = 0;
    bool answered = pBridge->AdapterOidRequest(record, FALSE) != 0;
    std::memcpy(&medium, record->Data, sizeof medium);
    bWlan = answered && medium == NdisPhysicalMediumNative802_11;
}

bool CNetworkAdapter::Release() {
    hPacketEvent->Set();
    if (!bWlan && bFilterSaved) pBridge->SetHardwareFilter(hAdapter, dwSavedFilter);
    SetMode(0);
    return pBridge->FlushAdapterQueue(hAdapter) != 0;
}

bool CNetworkAdapter::SetMode(uint32_t flags) {
    // A record of its own per call: the working thread and a service thread may both set flags.
    AdapterFlagsRecord record{hAdapter, flags};
    return pBridge->SetAdapterFlags(&record) != 0;
}

int64_t CNetworkAdapter::SumPacketLengths(const FrameBatchRequest* request) {
    int64_t total = 0;
    for (uint32_t i = 0; i < request->PacketCount; ++i) total += request->Buffers[i]->Length;
    return total;
}

void CNetworkAdapter::BridgeWorkingThread() {
    TightenTimerSlack();
    realTime_ = UseRealTimeScheduling();
    // A blocked stderr must not stall the frame path: this thread's lines are relayed.
    SetTraceNeverWaits(true);
    BatchRequest readRequests[2], sendRequest, straightRequest;
    FrameBatchRequest* send = sendRequest.get();
    straight_ = straightRequest.get();
    std::vector<DelayedPacket*> taken(kFrameBatchSize);
    // The sending lanes of the one-sender mode, at the adapter threads' scheduling policy,
    // started with the first straight batch large enough for them, stopped and joined when this
    // thread leaves (ReleaseLanes first). With lanes, reads alternate between two buffer sets,
    // so that the next read overlaps the lanes' sending of the previous one.
    std::unique_ptr<SendLanes> lanes;
    const int laneCount = RelaySendLanes();
    if (laneCount > 0 && !bSendDueFramesStraight.load(std::memory_order_relaxed)) {
        lanes = std::make_unique<SendLanes>(laneCount, [] {
            TightenTimerSlack();
            // Started by this thread, a lane inherits its policy of the moment (perhaps the
            // backlog's real-time priority): it takes the adapter threads' own.
            if (!UseRealTimeScheduling()) {
                sched_param param{};
                pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            }
            SetTraceNeverWaits(true);
        });
    }
    lanes_ = lanes.get();
    laneMarker_ = -1;
    readSet_ = 0;
    nSendLanes.store(lanes ? lanes->Count() : 0, std::memory_order_relaxed);
    // Zeroed once: the driver fills the read area in place.
    std::unique_ptr<FrameBuffer[]> buffers[2];
    const int sets = lanes ? 2 : 1;
    for (int set = 0; set < sets; ++set) {
        buffers[set].reset(new FrameBuffer[kFrameBatchSize]());
        reads_[set] = readRequests[set].get();
        reads_[set]->AdapterHandle = hAdapter;
        reads_[set]->PacketCount = kFrameBatchSize;
        for (uint32_t i = 0; i < kFrameBatchSize; ++i) reads_[set]->Buffers[i] = &buffers[set][i];
    }
    if (sets == 1) reads_[1] = reads_[0];

    WriteTrace(TRACE_FLOW, "Starting CNetworkAdapter::BridgeWorkingThread");
    if (!StartPumping()) {
        lanes_ = nullptr;
        return;
    }
    while (bRunning.load()) {
        uint32_t cause = host::kWaitObject0;
        bool signalled = true;
        if (!WaitForWork(&cause, &signalled)) continue;
        if (!bRunning.load()) {
            WriteTrace(TRACE_FLOW, "CNetworkAdapter::BridgeWorkingThread -> Not running anymore");
            break;
        }
        // Woken by its head's due time: send at once, then read only if something is waiting
        // (one poll of the event and the socket). The next head may be due within the spin
        // stretch, whose wait never looks at the socket: this poll is what keeps a dense stream
        // of due frames from starving reception.
        if (cause == host::kWaitTimeout) {
            SendPhase(send, taken.data());
            if (hPacketEvent->WaitUntilNs(0, &signalled) != host::kWaitObject0) continue;
        }
        if (signalled) hPacketEvent->Reset();
        ReceivePhase(send, taken.data());
        SendPhase(send, taken.data());
    }
    ReleaseLanes();
    StopPumping();
    lanes_ = nullptr;
}

void CNetworkAdapter::ReleaseLanes() {
    if (lanes_ == nullptr) return;
    lanes_->WaitAll();
    if (laneMarker_ >= 0) asDelayedPacketQueue[laneMarker_].EndSending();
    laneMarker_ = -1;
}

bool CNetworkAdapter::StartPumping() {
    if (!pBridge->SetAdapterFrameEvent(hAdapter, hPacketEvent->Handle())) {
        WriteTrace(TRACE_FLOW, "CNetworkAdapter::StartPumping -> SetEvent failed");
        return false;
    }
    if (!bWlan) {
        if (!pBridge->SetHardwareFilter(hAdapter, NDIS_PACKET_TYPE_PROMISCUOUS)) {
            WriteTrace(TRACE_FLOW, "CNetworkAdapter::StartPumping -> SetPromiscuous failed");
            return false;
        }
    } else {
        WriteTrace(TRACE_FLOW,
                   "CNetworkAdapter::StartPumping -> NOT IN SetPromiscuous due to WLAN mode");
    }
    SetMode(kAdapterFlagsTunnel);
    // From now on the other side's thread may send frames out of this side, and in the
    // one-sender mode this thread sends what this side receives (and the other side's thread
    // leaves this side's queue to it).
    oneSender_ = !bSendDueFramesStraight.load(std::memory_order_relaxed);
    bRelaySender.store(oneSender_, std::memory_order_release);
    bPumping.store(true, std::memory_order_release);
    // Frames left queued by an earlier activation leave in the first send phase that finds them
    // due; the delay thread arms itself from the head when it starts. The other side's threads
    // look again at what they send.
    hPacketEvent->Set();
    WakeOppositeThreads();
    return true;
}

bool CNetworkAdapter::WaitForWork(uint32_t* cause, bool* signalled) {
    // Nothing stays in a lane, nor a marker kept, while this thread waits.
    ReleaseLanes();
    const int side = pBridge->fGetInterfaceIndex(hAdapter);
    if (backlogRealTime_) FollowBacklog(false, host::MonotonicNs());
    TRACE_IF(TRACE_FLOW, "CNetworkAdapter::WaitForWork -> Intf %d sleep", side);
    // Re-armed from the head at every pass, to the nanosecond on the monotonic clock: the
    // due head wakes this thread itself, one hop from its due time.
    // Marked waiting before the head is read: the other side's thread queues a frame and
    // then reads the mark (each with a full fence between), so either this read sees the
    // frame or that thread sees the mark and sets the packet event. It sets the event only
    // then: a thread that is not waiting reads the head again before it waits.
    bWaiting.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t due = 0;
    // Woken by the socket alone, the thread has no event to reset: a lone frame then costs
    // one system call less. A Set that comes after the wait ended is seen at the next wait.
    *signalled = true;
    SendDuties duties;
    FindSendDuties(&duties);
    if (sendBlocked_) {
        // A queue's marker was held by another thread at the last send phase (a side
        // starting or stopping): its due frames are tried again after a yield.
        sendBlocked_ = false;
        std::this_thread::yield();
    }
    const bool queued = FirstDue(duties, &due);
    // While frames came recently: looked for without sleeping first (PollForWork).
    if (PollForWork(queued ? due * 100 : UINT64_MAX, signalled)) {
        *cause = host::kWaitObject0;
    } else {
        if (queued) {
            *signalled = true;  // WaitForDueTime does not tell
            *cause = WaitForDueTime(due * 100);
        } else if (backlogRealTime_) {
            // Idle at the backlog's real-time priority: woken when the quiet second has passed,
            // to give it back (at the top of the loop).
            *cause = hPacketEvent->WaitUntilNs(lastBacklogNs_ + kCalmNs, signalled);
        } else {
            *cause = hPacketEvent->Wait(host::kInfinite, signalled);
        }
        awakeSinceNs_ = host::MonotonicNs();
        if (backlogRealTime_ && !queued && *cause == host::kWaitTimeout) {
            bWaiting.store(false, std::memory_order_relaxed);
            return false;
        }
    }
    bWaiting.store(false, std::memory_order_relaxed);
    TRACE_IF(TRACE_FLOW, "CNetworkAdapter::WaitForWork -> Intf %d awake", side);
    return true;
}

void CNetworkAdapter::StopPumping() {
    bRelaySender.store(false, std::memory_order_release);
    bPumping.store(false, std::memory_order_release);
    bRunning.store(false);
    // The other side's thread sends its own side's queue again, and no longer out of this one.
    WakeOppositeThreads();
    WriteTrace(TRACE_FLOW, "CNetworkAdapter::BridgeWorkingThread Stopped");
}

void CNetworkAdapter::WakeOppositeThreads() {
    const int side = pBridge->fGetInterfaceIndex(hAdapter);
    if (!IsValidSide(side)) return;
    const std::shared_ptr<CNetworkAdapter> opposite = pBridge->fGetSideAdapter(1 - side);
    if (opposite == nullptr || opposite.get() == this ||
        !opposite->bRunning.load(std::memory_order_relaxed)) {
        return;
    }
    opposite->hPacketEvent->Set();
    opposite->hDelayEvent->Set();
}

void CNetworkAdapter::FollowBacklog(bool behind, uint64_t nowNs) {
    if (behind) {
        lastBacklogNs_ = nowNs;
        if (backlogRealTime_) return;
        const int priority = nBacklogThreadPriority.load(std::memory_order_relaxed);
        // Already real-time, or not wanted.
        if (priority <= 0 || nAdapterThreadPriority.load(std::memory_order_relaxed) > 0) return;
        // Refused (no right to real-time scheduling): said once, tried again at the next
        // backlog, which costs one system call per large read.
        if (!TakeRealTimePriority(priority)) return;
        backlogRealTime_ = true;
        TRACE_IF(TRACE_FLOW, "CNetworkAdapter::FollowBacklog: behind, real-time priority %d",
                 priority);
        return;
    }
    if (!backlogRealTime_ || nowNs - lastBacklogNs_ < kCalmNs) return;
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    backlogRealTime_ = false;
    TRACE_IF(TRACE_FLOW, "CNetworkAdapter::FollowBacklog: caught up, ordinary policy");
}

bool CNetworkAdapter::PollForWork(uint64_t deadlineNs, bool* signalled) {
    const uint64_t pollNs = nRelayPollNs.load(std::memory_order_relaxed);
    if (pollNs == 0 || lastFramesNs_ == 0) return false;
    uint64_t now = host::MonotonicNs();
    // A real-time thread awake this long sleeps now: the ordinary threads of its core get it
    // until the next frame. Among them is the core's softirq thread, which carries this
    // thread's own sent frames on when the kernel has deferred its network work to it: a
    // polling real-time thread kept it waiting up to 1.7 ms (measured), and the frames with it.
    const bool realTime = realTime_ || backlogRealTime_;
    if (realTime && now - awakeSinceNs_ >= kRealTimeAwakeNs) return false;
    // A real-time poll that found nothing may have kept the sender itself off this core: an
    // ordinary thread on it cannot run while this one looks, and a real-time thread is woken on
    // the core it last ran on. Polling there after every frame would let the sender send about
    // one batch per poll (measured: a flood from one CPU fell to 2 % of its rate). So after such a
    // poll the thread sleeps at once for kPollRestFactor times the bound (the sender then keeps
    // at least 96 % of the core); a steady stream from another core keeps finding it looking.
    if (realTime && now < pollRestUntilNs_) return false;
    const uint64_t until = std::min(lastFramesNs_ + pollNs, deadlineNs);
    while (now < until) {
        // One look at the event and the sockets (the frame event's descriptors), without waiting.
        if (hPacketEvent->WaitUntilNs(0, signalled) == host::kWaitObject0) {
            nPollHits.store(nPollHits.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
            return true;
        }
        // The next look kPollGapNs later: a socket's poll takes its receive queue's lock, which
        // the kernel's delivery of the next frame needs too.
        const uint64_t next = now + kPollGapNs;
        do {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            now = host::MonotonicNs();
        } while (now < next);
    }
    // Ran to the stream's bound, not to a queued frame's due time.
    if (realTime && until < deadlineNs) pollRestUntilNs_ = now + kPollRestFactor * pollNs;
    return false;
}

uint32_t CNetworkAdapter::WaitForDueTime(uint64_t deadlineNs) {
    // A timer wake-up lands some tens of microseconds late here (measured: about 25 us median
    // on a virtual machine), which is most of the error a due frame would see. So the wait
    // ends kSpinNs early and the last stretch is spent reading the clock: a frame due soon
    // costs up to kSpinNs of one core, an idle side costs nothing.
    constexpr uint64_t kSpinNs = 50000;
    if (deadlineNs > host::MonotonicNs() + kSpinNs) {
        uint32_t cause = hPacketEvent->WaitUntilNs(deadlineNs - kSpinNs);
        if (cause != host::kWaitTimeout) return cause;
    }
    while (host::MonotonicNs() < deadlineNs) {
        if (!bRunning.load(std::memory_order_relaxed)) return host::kWaitObject0;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return host::kWaitTimeout;
}

void CNetworkAdapter::ReceivePhase(FrameBatchRequest* send, DelayedPacket** taken) {
    // Only the first read after a wait, and only when the previous frames came a while ago, may
    // send straight: frames that keep coming are sent by the sending side's thread on another
    // core (with the reception of the frames it sends, which the sending core pays for), while
    // this one reads on.
    const uint64_t start = host::MonotonicNs();
    bool first = start - lastFramesNs_ >= kSparseStreamNs;
    uint64_t busySince = start;
    for (;;) {
        // The buffers of this set are read into again only once the lanes sent what they held.
        FrameBatchRequest* read = reads_[readSet_];
        if (lanes_ != nullptr) lanes_->WaitSet(readSet_);
        // A read request costs in proportion to the buffers it offers, whatever arrives: lone
        // frames are read with a few buffers, and the count doubles while reads come back full.
        read->AdapterHandle = hAdapter;
        read->PacketCount = readCount_;
        read->PacketsDone = 0;
        if (!pBridge->ReadFrameBatch(read)) break;
        lastFramesNs_ = host::MonotonicNs();
        const uint32_t done = read->PacketsDone;
        if (done >= kBacklogFrames) FollowBacklog(true, lastFramesNs_);
        TRACE_IF(TRACE_FLOW, "CNetworkAdapter::ReceivePhase: Got %d packets from Intf %d ",
                 static_cast<int>(done), pBridge->fGetInterfaceIndex(hAdapter));
        HandleReadBatch(read, first || oneSender_ ? straight_ : nullptr);
        if (lanes_ != nullptr) readSet_ ^= 1;
        first = false;
        read->PacketsDone = 0;
        const bool full = done >= readCount_;
        if (full) {
            readCount_ = std::min(readCount_ * 2, kFrameBatchSize);
        } else if (done < readCount_ / 4) {
            readCount_ = std::max(readCount_ / 2, kFirstReadCount);
        }
        // Frames that fell due while this batch was handled leave now, not after the driver's
        // queue is empty: a side that receives without pause still sends.
        SendPhase(send, taken);
        if (!bRunning.load(std::memory_order_relaxed)) break;
        // A real-time thread that has read without a pause for kBusyBoundNs gives its core up
        // for kBreatherNs: the ordinary threads beside it (the service, the law generators)
        // then wait at most about kBusyBoundNs for a core under a flood, not the kernel's
        // real-time throttling period (most of a second). The receive ring holds what arrives
        // meanwhile.
        if (realTime_ || backlogRealTime_) {
            const uint64_t now = host::MonotonicNs();
            if (now - busySince >= kBusyBoundNs) {
                const timespec pause{0, static_cast<long>(kBreatherNs)};
                nanosleep(&pause, nullptr);
                nBreathers.store(nBreathers.load(std::memory_order_relaxed) + 1,
                                 std::memory_order_relaxed);
                busySince = host::MonotonicNs();
            }
        }
    }
}

// A frame of a read batch to relay: its decision, taken in the first pass (DecideChunk), carried
// out in the second (RelayChunk).
struct CNetworkAdapter::RelayedFrame {
    FrameBuffer* buffer;
    uint64_t arrival;  // ArrivalOf, taken once: the delay decision and the queue count from it
    uint64_t delay;
    uint32_t length;
    int32_t duplicates;
    int8_t flow;
    bool whole;      // not cut to the longest tagged frame
    LinkStamp link;  // its place on its flow's link
    int traceLine;   // its held text line (Decision::traceLine), settled by RelayChunk or the send
};

// What the two passes over one read batch share: the sides, the batch's counts (applied at the
// end of each first pass), the frames sent straight, and the wake-ups the queued frames need.
struct CNetworkAdapter::ReadBatchState {
    ReadBatchState(EthernetBridge* bridge, int inSide, int outSide, CNetworkAdapter* sender,
                   FrameBatchRequest* straight, uint32_t frames, bool oneSender, SendLanes* lanes,
                   int set, int* laneMarker)
        : side(inSide),
          oppositeSide(outSide),
          counts(inSide),
          direct(bridge, sender, outSide, straight, frames, oneSender, lanes, set, laneMarker) {}
    const int side;
    const int oppositeSide;  // -1: no adapter on the other side
    BatchCounts counts;
    StraightBatch direct;
    WakeNeeds needs;
};

void CNetworkAdapter::HandleReadBatch(FrameBatchRequest* read, FrameBatchRequest* straight) {
    int adapterIndex = -1;
    const int side = pBridge->fGetInterfaceIndex(hAdapter, &adapterIndex);
    // A side rebound away from this adapter has no row to count into: its frames go nowhere.
    if (!IsValidSide(side)) return;
    const uint32_t opposite = pBridge->fGetOppositeAdapter(hAdapter);
    const int oppositeSide = opposite != 0 ? pBridge->fGetInterfaceIndex(opposite) : -1;
    const std::shared_ptr<CNetworkAdapter> sender =
        oppositeSide >= 0 ? pBridge->fGetSideAdapter(oppositeSide) : nullptr;
    // Fields of the packed driver records are read by value, never bound to a reference.
    const uint32_t packetsDone = read->PacketsDone, packetCount = read->PacketCount;
    const uint32_t done = packetsDone < packetCount ? packetsDone : packetCount;

    ReadBatchState batch(pBridge, side, oppositeSide, sender.get(), straight, done, oneSender_,
                         lanes_, readSet_, &laneMarker_);
    // The batch goes in chunks of kDecisionChunk frames, each in two passes: first every frame's
    // decision, in frame order, counted on this side's rows, then the counts are applied (one
    // atomic add per field) before any frame of the chunk is queued or sent, so that a reader of
    // the statistics never sees a frame sent before it was counted received; then the chunk's
    // relayed frames leave or are queued, in frame order, while their data is still in cache.
    for (uint32_t first = 0; first < done;) {
        const uint32_t count = std::min(done - first, kDecisionChunk);
        // The request is a packed record: its buffer addresses are read one by one, never
        // through a pointer into it (which may be misaligned).
        FrameBuffer* buffers[kDecisionChunk];
        for (uint32_t i = 0; i < count; ++i) buffers[i] = read->Buffers[first + i];
        RelayedFrame relayed[kDecisionChunk];  // only the first `decided` are written
        uint32_t consumed = count;
        const uint32_t decided = DecideChunk(buffers, count, &batch, relayed, &consumed);
        batch.counts.Apply();
        RelayChunk(relayed, decided, &batch);
        first += consumed;
    }
    batch.direct.Flush();
    batch.counts.Apply();
    WakeSender(sender.get(), batch.needs);
}

uint32_t CNetworkAdapter::DecideChunk(FrameBuffer* const* buffers, uint32_t count,
                                      ReadBatchState* batch, RelayedFrame* relayed,
                                      uint32_t* consumed) {
    BatchCounts& counts = batch->counts;
    DATAINTERFACE& decider = asDataInterface[batch->side];
    uint32_t decided = 0;
    *consumed = count;
    for (uint32_t i = 0; i < count; ++i) {
        // A delay law change that re-times the queued frames of its link waits while frames of
        // this chunk are decided and not yet queued; the chunk then ends after this frame.
        decider.bHoldLawChange = decided > 0;
        if (decider.bLawChangeHeld || decider.bQueueRetimed) {
            if (decider.bQueueRetimed) batch->needs.rearm = true;
            decider.bQueueRetimed = false;
            if (decider.bLawChangeHeld) {
                decider.bLawChangeHeld = false;
                *consumed = i;
                break;
            }
        }
        FrameBuffer* buffer = buffers[i];
        if (buffer->DeviceFlags != kFrameFromNetwork) {
            DebugOutput("CNetworkAdapter::DecideChunk packet from upperlayer???");
            continue;
        }
        const uint32_t rawLength = buffer->Length;
        const uint32_t length =
            rawLength < kMaxTaggedFrameLength ? rawLength : kMaxTaggedFrameLength;
        counts.Received(length);
        // A side's arrivals never go back in reading order: a stamp can (one taken on another
        // core, a receive time converted with a calendar offset read around a preemption, a
        // stale stamp replaced by the handling time), and the Internet mode's queue, sorted
        // by due time, would then put a frame before one read earlier with the same delay.
        uint64_t arrival = ArrivalOf(*buffer, host::Monotonic100ns());
        if (arrival < lastArrival_) {
            arrival = lastArrival_;
        } else {
            lastArrival_ = arrival;
        }
        const Decision decision = pBridge->fProcessPacket(buffer, batch->side, arrival);
        if (decision.refused) {
            counts.Alarm(1, length);
            continue;
        }
        const int flow = decision.flow < 0 || decision.flow >= kStatRows ? NO_FLOW : decision.flow;
        counts.FlowReceived(flow, length);
        if (decision.drop) {
            counts.Lost(flow, length, true);
            continue;
        }
        if (decision.delay != 0) counts.Delayed(flow);
        if (decision.changed) counts.Impaired(flow);
        // No adapter on the other side: the frame cannot be relayed and is refused like a short
        // frame.
        if (batch->oppositeSide < 0) {
            counts.Alarm(1, length);
            SettleHeldLine(flow, decision.traceLine, FrameFate::kNoOtherSide);
            continue;
        }
        RelayedFrame& frame = relayed[decided++];
        frame.buffer = buffer;
        frame.arrival = arrival;
        frame.delay = decision.delay;
        frame.length = length;
        frame.whole = length == rawLength;
        frame.flow = static_cast<int8_t>(flow);
        frame.duplicates = decision.duplicates;
        frame.link = decision.link;
        frame.traceLine = decision.traceLine;
    }
    decider.bHoldLawChange = false;
    if (decider.bQueueRetimed) {
        decider.bQueueRetimed = false;
        batch->needs.rearm = true;
    }
    if (decider.bLawChangeHeld && *consumed == count) {
        // Found by the chunk's last frame: the next chunk starts with nothing unqueued.
        decider.bLawChangeHeld = false;
    }
    return decided;
}

void CNetworkAdapter::RelayChunk(const RelayedFrame* relayed, uint32_t count,
                                 ReadBatchState* batch) {
    BatchCounts& counts = batch->counts;
    const int oppositeSide = batch->oppositeSide;
    for (uint32_t i = 0; i < count; ++i) {
        const RelayedFrame& frame = relayed[i];
        FrameBuffer* const buffer = frame.buffer;
        const uint32_t length = frame.length;
        const uint64_t delay = frame.delay;
        const int flow = frame.flow;
        const int duplicates = frame.duplicates;
        // Due at once, one copy, whole: it leaves straight away when nothing is before it.
        if (delay == 0 && duplicates == 0 && frame.whole &&
            batch->direct.Take(buffer, length, flow, frame.arrival)) {
            SettleHeldLine(flow, frame.traceLine, FrameFate::kAsDecided);
            continue;
        }
        batch->direct.Queued(frame.arrival + delay);
        DelayedPacketQueue& queue = asDelayedPacketQueue[oppositeSide];
        // A full send queue: the frame cannot be relayed and is refused like a short frame. The
        // queued frame's line is settled when it leaves (SendQueue) or is dropped.
        if (!QueueForSending(queue, buffer, length, delay, flow, &batch->needs, frame.arrival,
                             frame.link, frame.traceLine)) {
            counts.Alarm(1, length);
            SettleHeldLine(flow, frame.traceLine, FrameFate::kSendQueueFull);
            continue;
        }
        TRACE_IF(TRACE_FLOW,
                 "CNetworkAdapter::RelayChunk: Added %d bytes to be sent (delay %d) by Intf %d ",
                 static_cast<int>(length), static_cast<int>(delay), oppositeSide);
        // The copies leave as frames of their own, never merged with the segments around, each
        // as a wire carries it (the first, queued above, keeps its tag and pending checksum).
        if (duplicates > 0) {
            CompleteSegmentChecksum(buffer);
            ClearSegmentTag(buffer);
        }
        for (int copy = 0; copy < duplicates; ++copy) {
            if (!QueueForSending(queue, buffer, length, delay, flow, &batch->needs, frame.arrival,
                                 frame.link)) {
                uint32_t left = static_cast<uint32_t>(duplicates - copy);
                counts.Alarm(left, uint64_t{left} * length);
                break;
            }
            counts.Lost(flow, length, false);
            TRACE_IF(TRACE_FLOW, "CNetworkAdapter::RelayChunk: Intf %d Duplic %d bytes to be sent",
                     batch->side, static_cast<int>(length));
        }
    }
}

void CNetworkAdapter::WakeSender(CNetworkAdapter* sender, const WakeNeeds& needs) {
    // One wake-up per batch, and only the ones the insertions need: the sending side's thread
    // sends everything due when it runs, and its delay thread only cares about the head. The
    // working thread is woken only when it waits (see BridgeWorkingThread for the fence pairing).
    // In the one-sender mode this thread sends what it queued itself: it reads the head again
    // before it waits, and only its delay thread must re-arm.
    if (oneSender_ && sender != nullptr && sender->bPumping.load(std::memory_order_acquire)) {
        if (needs.rearm) hDelayEvent->Set();
        return;
    }
    if (needs.rearm) {
        WriteTrace(TRACE_FLOW, "CNetworkAdapter::WakeSender: UpdateDelay opposite adapter");
        pBridge->fUpdateOppositeDelay(hAdapter);
    }
    if (needs.send || needs.rearm) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sender == nullptr || sender->bWaiting.load(std::memory_order_relaxed)) {
            TRACE_IF(TRACE_FLOW, "CNetworkAdapter::WakeSender: WakeUp opposite adapter");
            pBridge->fWakeUpOppositeAdapter(hAdapter);
        }
    }
}

void CNetworkAdapter::FindSendDuties(SendDuties* duties) {
    duties->count = 0;
    const int side = pBridge->fGetInterfaceIndex(hAdapter);
    if (!IsValidSide(side)) return;
    const int other = 1 - side;
    duties->opposite = pBridge->fGetSideAdapter(other);
    CNetworkAdapter* const opposite = duties->opposite.get();
    // What this side receives, this thread sends, while the other side pumps.
    if (bRelaySender.load(std::memory_order_relaxed) && opposite != nullptr &&
        opposite->bPumping.load(std::memory_order_acquire)) {
        duties->side[duties->count] = other;
        duties->out[duties->count++] = opposite;
    }
    // This side's own queue, unless the other side's thread sends it (it received its frames).
    if (opposite == nullptr || opposite == this ||
        !opposite->bRelaySender.load(std::memory_order_acquire)) {
        duties->side[duties->count] = side;
        duties->out[duties->count++] = this;
    }
}

bool CNetworkAdapter::FirstDue(const SendDuties& duties, uint64_t* due) {
    bool any = false;
    for (int i = 0; i < duties.count; ++i) {
        uint64_t head = 0;
        if (asDelayedPacketQueue[duties.side[i]].HeadDue(&head) && (!any || head < *due)) {
            *due = head;
            any = true;
        }
    }
    return any;
}

void CNetworkAdapter::SendPhase(FrameBatchRequest* send, DelayedPacket** taken) {
    // The lanes keep their side's marker while they send; it is given back (once they are done)
    // before a frame queued for that side may leave, and when that side stops: nothing queued
    // overtakes a frame still in a lane, and the side's stop waits for none of them.
    if (laneMarker_ >= 0) {
        const std::shared_ptr<CNetworkAdapter> out = pBridge->fGetSideAdapter(laneMarker_);
        uint64_t due = 0;
        if (out == nullptr || !out->bRunning.load(std::memory_order_relaxed) ||
            asDelayedPacketQueue[laneMarker_].HeadDue(&due)) {
            ReleaseLanes();
        }
    }
    SendDuties duties;
    FindSendDuties(&duties);
    for (int i = 0; i < duties.count; ++i) {
        SendQueue(duties.side[i], duties.out[i], send, taken);
    }
}

void CNetworkAdapter::SendQueue(int side, CNetworkAdapter* out, FrameBatchRequest* send,
                                DelayedPacket** taken) {
    DelayedPacketQueue& queue = asDelayedPacketQueue[side];
    // Kept for this thread's lanes: nothing was queued for that side (SendPhase).
    if (side == laneMarker_) return;
    // Held by another thread (the other side's, sending straight in the shared mode, or while a
    // side starts or stops): it sends or wakes this thread for what it leaves queued.
    if (!queue.TryBeginSending()) {
        sendBlocked_ = true;
        return;
    }
    // Read under the marker: an adapter that stopped pumping gets nothing (see StopEntry).
    if (out != this && !out->bPumping.load(std::memory_order_acquire)) {
        queue.EndSending();
        return;
    }
    BatchCounts counts(side);
    uint32_t sentThisPhase = 0;
    // One phase sends at most what is due when it starts: frames falling due meanwhile wait for
    // the next phase, so that a side whose frames fall due faster than it can send them still
    // reads.
    const uint64_t now = host::Monotonic100ns();
    for (;;) {
        size_t count = queue.TakeDue(now, taken, kFrameBatchSize);
        if (count == 0) break;
        // The queued records are sent in place: their frame buffers are the staging area.
        send->PacketCount = static_cast<uint32_t>(count);
        for (size_t i = 0; i < count; ++i) {
            DelayedPacket* record = taken[i];
            send->Buffers[i] = &record->sFrame;
            int flow = record->nFlow >= 0 && record->nFlow < kStatRows ? record->nFlow : NO_FLOW;
            counts.Sent(flow, record->sFrame.Length);
            // Out of the queue, it leaves: its line is settled before anyone can see it sent.
            if (record->nTraceLine >= 0) {
                SettleHeldLine(flow, record->nTraceLine, FrameFate::kAsDecided);
            }
        }
        counts.Apply();
        TRACE_IF(TRACE_FLOW,
                 "CNetworkAdapter::SendQueue: Intf %d one packet i.e. %d packets to send", side,
                 static_cast<int>(count));
        SendAndCount(pBridge, out->hAdapter, side, send);
        queue.Release(taken, count);
        sentThisPhase += static_cast<uint32_t>(count);
        if (count < kFrameBatchSize) break;
        // A backlog: yield to reception between batches when frames wait to be read (one poll
        // of the event and the socket); the next pass sends on.
        if (hPacketEvent->WaitUntilNs(0) == host::kWaitObject0) break;
    }
    queue.EndSending();
    uint64_t due = 0;
    if (sentThisPhase != 0 && TraceEnabled(TRACE_FLOW) && queue.HeadDue(&due)) {
        WriteTrace(TRACE_FLOW,
                   "CNetworkAdapter::SendQueue: %d packets / pending %d / too early "
                   "(%llu / %llu)",
                   static_cast<int>(sentThisPhase), static_cast<int>(queue.Size()),
                   static_cast<unsigned long long>(due),
                   static_cast<unsigned long long>(host::Monotonic100ns()));
    }
}

void CNetworkAdapter::DelayEventWorkingThread() {
    TightenTimerSlack();
    UseRealTimeScheduling();
    SetTraceNeverWaits(true);
    constexpr uint64_t kNoDeadline = UINT64_MAX;
    // The working thread waits for its own head; this thread only steps in when a head has been
    // due this long (100-ns units) and is still queued.
    constexpr uint64_t kDelayGuard = 10000;
    WriteTrace(TRACE_FLOW, "CNetworkAdapter::DelayEventWorkingThread: starting Intf %d",
               pBridge->fGetInterfaceIndex(hAdapter));
    uint64_t deadlineNs = kNoDeadline;
    // Armed from the head at once: frames may wait from an earlier activation.
    hDelayEvent->Set();
    while (bRunning.load()) {
        const int side = pBridge->fGetInterfaceIndex(hAdapter);
        if (TraceEnabled(TRACE_FLOW)) {
            long long sleepMs = -1;
            if (deadlineNs != kNoDeadline) {
                uint64_t now = host::MonotonicNs();
                sleepMs =
                    deadlineNs > now ? static_cast<long long>((deadlineNs - now) / 1000000) : 0;
            }
            WriteTrace(TRACE_FLOW,
                       "CNetworkAdapter::DelayEventWorkingThread -> Intf %d sleep %d ms", side,
                       static_cast<int>(sleepMs));
        }
        uint32_t cause = deadlineNs == kNoDeadline ? hDelayEvent->Wait(host::kInfinite)
                                                   : hDelayEvent->WaitUntilNs(deadlineNs);
        TRACE_IF(TRACE_FLOW, "CNetworkAdapter::DelayEventWorkingThread -> Intf %d awake cause %x",
                 side, cause);
        if (!bRunning.load()) {
            WriteTrace(TRACE_FLOW,
                       "CNetworkAdapter::DelayEventWorkingThread -> Not running anymore");
            break;
        }
        deadlineNs = kNoDeadline;
        if (cause == host::kWaitObject0) {
            hDelayEvent->Reset();
        } else if (cause != host::kWaitTimeout) {
            continue;
        }
        if (!IsValidSide(side)) continue;
        uint64_t due = 0;
        SendDuties duties;
        FindSendDuties(&duties);
        if (!FirstDue(duties, &due)) continue;
        const uint64_t now = host::Monotonic100ns();
        if (due + kDelayGuard <= now) {
            // Due for a whole guard period and still queued: the working thread has not seen it
            // (for instance it was busy when its own wait would have ended). Wake it, and look
            // again one guard period later.
            hPacketEvent->Set();
            deadlineNs = (now + kDelayGuard) * 100;
        } else {
            deadlineNs = (due + kDelayGuard) * 100;
        }
    }
    WriteTrace(TRACE_FLOW, "CNetworkAdapter::DelayEventWorkingThread: stopped Intf %d",
               pBridge->fGetInterfaceIndex(hAdapter));
}
