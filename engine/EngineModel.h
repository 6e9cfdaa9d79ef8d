// The engine model: the run flags and the process-wide tables of the relay (the flow and side
// numbering is in Dimensions.h), and the counter blocks the adapter threads fill.
//
// Every table here is a fixed-size static object, zero- or constant-initialised before main()
// runs and never rebuilt; the engine's records indexed by flow and side are laid out [flow][side]
// (index flow * 2 + side). The tables of the other engine parts live in their own headers with
// their own contracts: the installed filters (asIPFlowRequest, abMaskDefined) in the classifier's
// headers, the installed value tables and theRandom in the law headers, asDataInterface in
// DataInterface.h, theBridge in EthernetBridge.h.
//
// Thread safety, table by table: see each declaration. The packet path takes only short locks, each
// held for a copy or a state change and never across a wait: each send queue's mutex
// (DelayedPacketQueue.h), a traced flow's ring lock (FlowTrace.h), a generator block's install
// lock when a decision has used its table up (LawThreads.h) and the event queue's mutex when it
// posts (EngineEvents.h). Flags are atomics: a service thread's
// store is seen by the adapter and generator threads at their next load; none of them needs to see
// a flag change in step with any other data, so relaxed order suffices unless a comment says
// otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/DelayedPacketQueue.h"
#include "engine/Dimensions.h"
#include "host/Mutex.h"
#include "schema/Records.h"

// asDelayedPacketQueue[side]: the frames waiting to leave side `side` (received on the other
// side). Inserted into by the opposite side's working thread, drained by this side's working
// thread, head read by this side's delay thread; guarded by each queue's own mutex.
extern DelayedPacketQueue asDelayedPacketQueue[kSideCount];

// asInterfaceMap[side].nAdapter: index into the bridge's adapter vector of the adapter bound to
// the side, -1 while unbound. Written by EthernetBridge::fDefinedInterface under the bridge's side
// lock (service thread): set to the adapter found, and set to -1 on the other side when that side's
// adapter, not running, is taken over for this one; ResetEngineModel puts both at -1. Read by the
// adapter threads on every lookup. Atomic: a rebinding is seen whole. The first word is kept at -1
// and never read.
struct INTERFACEMAP {
    int32_t nUnused = -1;
    std::atomic<int32_t> nAdapter{-1};
};
extern INTERFACEMAP asInterfaceMap[kSideCount];

// abFlowActive[flow]: the flow runs. Set by the flow start, cleared by the flow stop (service
// threads); read by the classifier on both adapter threads, the generator threads and the
// service. A frame classified just before a stop is still impaired once: harmless.
extern std::atomic<bool> abFlowActive[NB_FLOW];

// anInterfaceActive[side]: the side relays. Set by EngineControl::ActivateSide
// ("ns-ActiveInterface"), cleared by EngineControl::InactivateSide and Shutdown, by
// "ns-InactiveInterface" itself in restricted mode (no driver), and by ResetEngineModel; read by
// the generator threads, the service and the status window.
extern std::atomic<int32_t> anInterfaceActive[kSideCount];

// abInterfaceDefined[side]: the side has an adapter (result of "ns-DefineInterface"). Set by
// EngineControl::DefineSide, which also clears it when the bridge refuses the definition; cleared
// by EthernetBridge::fDefinedInterface for the other side when its adapter is taken over, by
// EngineControl::MarkSideUndefined in restricted mode ("ns-DefineInterface"), and by
// ResetEngineModel. Read by the generator threads and the service.
extern std::atomic<bool> abInterfaceDefined[kSideCount];

// bRelayingActive: relaying is marked as running. Written by EngineControl (StartFlow, StopFlow of
// all flows, MarkRelaying, Shutdown), by the status window's start-up in restricted mode and by
// ResetEngineModel; read by the status window.
extern std::atomic<int32_t> bRelayingActive;

// bDriverInitialized: full mode, the start-up's verdict: the bridge was initialised over an open
// device. False in restricted mode (the user chose to go on without relaying) and until the
// start-up decides. Written by EngineControl::Start (its verdict) and through
// EngineControl::MarkDriverInitialized, by the start-up thread before the service starts (tests
// and tools: before they call the service); never cleared by Shutdown nor by ResetEngineModel. Read
// by the service (refusals, "ns-IsDriverInitialized"), the status window and the context report
// through EngineControl::IsDriverInitialized.
extern std::atomic<bool> bDriverInitialized;

// bStopThreads: 1 tells the generator threads and the flow-trace writer to leave. 0 from start-up.
// Written by StopLawThreads (set, then cleared once the threads have left) and ResetEngineModel.
extern std::atomic<int32_t> bStopThreads;

// bModeInternet: the send-queue order, 1 Internet (due-time order), 0 Ethernet (arrival order).
// Initially 1. Written by EthernetBridge::fModeInternet / fModeEthernet (service threads); read by
// the working threads at each insertion. A frame queued across a change follows the old or the new
// rule, each consistent on its own.
extern std::atomic<uint8_t> bModeInternet;

// astrEtherealName[flow]: the capture base name of each flow, empty at start. Written by
// EthernetBridge::fSetEtherealName, read by EthernetBridge::fStart (service threads).
extern host::Mutex mtxEtherealName;
extern std::string astrEtherealName[NB_FLOW] GUARDED_BY(mtxEtherealName);

// sDriverStats: the live statistics, StatInterface[row][side] with rows 0..16 the flows and row 17
// the side totals (and the frames of no flow). Added to by the adapter threads through the
// counter operations of EthernetBridge; read and cleared by EthernetBridge::fGetStats (service or
// status-window thread). Every field is only ever touched through CounterAdd / CounterTake, which
// are atomic on the field: an increment made while the block is read and cleared lands either in
// that answer or in the next one, never nowhere.
extern sGetStats sDriverStats;

// sAlarm: the alarm block; only sAlarmTx[side].NbPacketLost and NbByteLost are ever added to (by
// the adapter threads, with CounterAdd). Copied, never cleared, by EthernetBridge::fAlarm with
// CounterRead per field.
extern sAlarmData sAlarm;

// sDriverFlowsLogs: zeroed at start; nothing writes it; EthernetBridge::fGetDriverFlowsLogs copies
// it.
extern sGetFlowsLogs sDriverFlowsLogs;

// Atomic operations on one counter field of the shared blocks.
template <class T>
inline void CounterAdd(T& field, uint64_t amount) {
    static_assert(std::is_integral_v<T>);
    std::atomic_ref<T>(field).fetch_add(static_cast<T>(amount), std::memory_order_relaxed);
}
template <class T>
inline T CounterTake(T& field) {
    return std::atomic_ref<T>(field).exchange(0, std::memory_order_relaxed);
}
template <class T>
inline T CounterRead(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Takes every counter of one statistics cell atomically, field by field: the cell is left zero and
// its values returned (an increment racing with it lands in the answer or stays in the cell).
sStatInterface TakeStatCell(sStatInterface& cell);

// Puts every table of this header, and the per-side engine records, back in their start-up state:
// maps unbound, flags cleared, Internet mode, queues emptied (the held text line of each frame
// dropped says "dropped at the stop"), counters and names cleared. For tests and the start-up
// only: REQUIRES no adapter thread running.
void ResetEngineModel();
