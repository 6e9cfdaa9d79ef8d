// EthernetBridge: the control layer of the engine, and its one instance theBridge.
//
// The bridge is the driver connection (its CNdisApi base), the list of usable adapters, the
// binding of sides A and B to adapters, the start and stop of each side's adapter threads, the
// per-packet hook of those threads and the counter operations they call; and the operations on
// flows and laws: value-table installation, capture names, flow and law start and stop.
//
// Thread safety:
//   - m_vAdapters is filled by fBuildAdapterList at start-up, before any side is bound, and is
//     read-only afterwards: every thread reads it without a lock. REQUIRES: fBuildAdapterList is
//     not called while a side is active (it refuses then).
//   - The side bindings are asInterfaceMap (EngineModel.h), atomics read by the adapter threads.
//   - fDefinedInterface, fActiveInterface, fInactiveInterface and the destructor are serialised by
//     mtxSides_, which also guards the thread vectors (annotated: the compiler checks it). No
//     adapter thread takes it, so joining under it cannot deadlock.
//   - The counter operations may be called from any thread; each is atomic per counter. The
//     adapter threads call them on the rows of their own side only (see NetworkAdapter.h).
//   - fProcessPacket runs on the receiving side's working thread with no lock.
//   - fGetStats reads and clears the statistics atomically field by field; fAlarm copies the
//     alarm block without clearing it. Both may run while the adapter threads count.
//   - The flow and law operations (BridgeControl.cpp): tables reach the adapter threads through
//     their published-table hand-off (InstalledTable.h), flow marks through abFlowActive, capture
//     names under mtxEtherealName (service threads only), and capture files through the
//     flow-trace writer (FlowTrace.h). They also take locks the adapter threads take, each only
//     to copy or unlink a few records, never across a system call or a wait: a side's
//     mtxSessions (ClearTrackedSessions, when a flow stops), a generator block's install lock
//     (LawThreads.h) and a flow trace's mtxRing (OpenFlowTraces, CloseFlowTraces,
//     OpenCaptureName). fStop waits for a capture write in progress (the trace's mtxFile, which
//     adapter threads never take) before the files close.
//
// Nothing here throws: a side or an adapter that is not there gives -1, 0 or false, and an
// adapter thread that meets one drops the frame and counts it in the alarm block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/AdapterList.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/NetworkAdapter.h"
#include "host/Event.h"
#include "host/Mutex.h"
#include "platform/NdisApi.h"
#include "schema/Records.h"

// The message of a driver that cannot be opened.
inline constexpr const char* kDriverMissingMessage =
    "The driver is not installed on this system or has failed to load.";
// The adapter list's version tag.
inline constexpr const char* kDriverInfoVersion = "TRS_700";

struct LOSTTABLE;
struct DELAYTABLE;
struct PACKETCONTENTTABLE;

// What the classifier and the impairments decided for one received frame (fProcessPacket).
struct Decision {
    // Refused: a short frame, an invalid side, or a drop by the delay decision (router buffer
    // full, no further value of a time-driven law); the other fields say nothing then.
    bool refused = false;
    int flow = NO_FLOW;    // the frame's flow; NO_FLOW passes unimpaired
    bool drop = false;     // lost
    uint64_t delay = 0;    // 100-ns units from its arrival; 0: due at once
    bool changed = false;  // its content was changed (and its segment tag cleared)
    int duplicates = 0;    // copies that leave after it
    LinkStamp link{};      // its place on its flow's link (router, throughput laws), or none
    // The handle of its held text line (S_ApplyImpairments' heldLine), -1: none. Set only for a
    // frame neither refused nor dropped; the caller settles it (SettleHeldLine).
    int traceLine = -1;
};

class EthernetBridge : public CNdisApi {
  public:
    // Opens the driver's device "\\.\PELLDRV" (whichever back-end is installed at that moment).
    EthernetBridge();
    // Stops and joins every adapter thread still running, restoring its adapter, then closes the
    // device.
    ~EthernetBridge() override;

    // --- adapters and sides ---

    // Fills m_vAdapters from the driver: entries with medium 802.3 or native 802.11 and a MAC
    // that is not all zero, in list order. With the device closed, tells the user the driver is
    // missing. Refused (nothing changes) while a side is active.
    void fBuildAdapterList();
    // The adapter's link speed in bits per second, -1 when unknown.
    int64_t fGetLinkSpeed(int adapterIndex);
    // Binds the record's side to the adapter whose connection name, as UTF-16, equals DriverName
    // exactly. False for a side other than A or B, an unknown name, an adapter bound to the other
    // side while that side runs, or a running side asked to move to another adapter; *why (when
    // given) then receives the reason in a few words.
    bool fDefinedInterface(const sDefineInterface* record, std::string* why = nullptr);
    // The side bound to the adapter with this handle, -1 when none; *adapterIndex (when given)
    // receives the adapter's index.
    int fGetInterfaceIndex(uint32_t adapter, int* adapterIndex = nullptr) const;
    // The handle of the adapter bound to the side opposite the given adapter's; 0 when either
    // side is unbound or the handle is not a bound adapter's.
    uint32_t fGetOppositeAdapter(uint32_t adapter) const;
    // The adapter bound to a side, or null.
    std::shared_ptr<CNetworkAdapter> fGetSideAdapter(int side) const;
    // Starts the side's working and delay threads (nothing when they run already). False when
    // the side has no adapter or a thread cannot start; *why (when given) then says which.
    bool fActiveInterface(int side, std::string* why = nullptr);
    // Stops the side's threads, restores its adapter and joins the threads.
    bool fInactiveInterface(int side);
    // Makes the bridge's two events; 0 ready, -1 refused.
    int fInitialize();
    // Closes the bridge's events; always 1.
    int fTerminate();
    // Fills the adapter list reply (at most 8 adapters, tag "TRS_700"); always true.
    bool GetDriverInfo(sGetDriverInfo* reply);
    int fModeInternet();
    int fModeEthernet();
    uint8_t fIsInternetMode() const { return bModeInternet.load(std::memory_order_relaxed); }
    bool fDriverReset();
    bool fFlowMode();
    bool fGlobalMode();
    bool fReopen(sDefineInterface* record);
    bool fSetNumOfBuffers(int count);
    static bool fIsStatRowValid(int row) { return row >= 0 && row < kStatRows; }
    bool fIsAdapterIndexValid(int index) const {
        return index >= 0 && static_cast<size_t>(index) < m_vAdapters.size();
    }
    size_t AdapterCount() const { return m_vAdapters.size(); }
    std::shared_ptr<CNetworkAdapter> Adapter(int index) const {
        return fIsAdapterIndexValid(index) ? m_vAdapters[index] : nullptr;
    }

    // --- filters ---

    // Installs filter `mask` (0..99) of the running configuration `context` for the flow and
    // side (FlowDefinition.h: SetMaskFromContext). False when the device is closed, the mask,
    // flow or side is out of range, or a criterion of the filter cannot be read.
    // Writes "EthernetBridge::fSetMask" to the debugger output first.
    bool fSetMask(int mask, int flow, int side, const sContext& context);

    // The same with filter `mask` of the running configuration in force (sGlobalContext).
    bool fSetMask(int mask, int flow, int side);
    // Trace only; the result is whether the device is open.
    bool fStartAMask(int flow, int side);
    bool fStopAMask(int flow, int side);

    // --- value tables (generator threads, FixLostThread) ---

    // Install a copy of the caller's table for the flow and side named in the table itself; the
    // adapter thread of that side adopts it at its next decision (InstalledTable.h). 1 installed;
    // 0 when the device is closed or the table's flow is above 16 or its side not 0 or 1.
    // fSetDelay clears the caller's bInUse first, then (device open) marks it 'ISOK' and in use,
    // also when the flow or side is refused. `driverEvent` is not used; `event`, when given, is
    // set after the installation. Any thread; installers of one flow and side are serialised
    // inside the published table.
    int fSetDelay(DELAYTABLE* table, host::Event* driverEvent = nullptr,
                  host::Event* event = nullptr);
    int fSetLost(const LOSTTABLE* table, host::Event* driverEvent = nullptr,
                 host::Event* event = nullptr);
    int fSetPacketContent(const PACKETCONTENTTABLE* table, host::Event* driverEvent = nullptr,
                          host::Event* event = nullptr);

    // --- flows and laws (service threads; the application's thread at shutdown) ---

    // Stores the capture base name of record->nContext (0..16) and sets bFNChanged. False, with
    // bFNChanged 0, when the device is closed, the flow is out of range or the name cannot be a
    // capture name (one file-name component: no "/", no "..", no control character); an empty
    // name clears the flow's. A capture of the flow open under another name ends (CloseFlowTraces);
    // one open under this name goes on recording.
    bool fSetEtherealName(sSetEtherealName* record);
    // Starts flow start.nFlowId: opens its capture and text trace when it has a capture name,
    // marks it running and asks its twelve generators for fresh tables, each kind that the
    // running configuration gives no usable law being withdrawn instead (RequestAllFlowTables).
    // A flow outside 0..16 starts nothing (true all the same). False only when the device is
    // closed.
    bool fStart(const sStartFlow& start);
    // Stops a flow: clears its running mark, resets its generators' states and requests, and
    // closes its capture files after the writer has written what is pending. The installed
    // tables and consumption states stay. A flow outside 0..16 (-1 is the client's "all flows")
    // stops nothing. False only when the device is closed.
    bool fStop(int flow);
    // Asks the two generators of one law kind (0 loss, 1 delay, 2 content) of a flow and side
    // for fresh tables of the law now in force (ChangeLawTables): the installed table decides
    // until the first of them replaces it. False when the device is closed or the flow, side or
    // kind is invalid.
    bool fStartALaw(int flow, int side, int kind);
    // Stops one law kind of a flow and side: the installed loss or delay table is detached and
    // its consumption reset at the side's next decision, and the generation requests are
    // withdrawn. A side other than 0 or 1 changes nothing (true). False when the device is
    // closed.
    bool fStopALaw(int flow, int side, int kind);

    // --- the packet pump's hooks ---

    // Classifies one received frame and applies its impairments, its delay counted from
    // arrivalMono (ArrivalOf, 0: now): the Decision (see there).
    Decision fProcessPacket(FrameBuffer* buffer, int side, uint64_t arrivalMono);
    // Set the delay event / the packet event of the adapter whose threads send the queue of the
    // side opposite to this one (QueueSender); nothing when a side is unbound.
    void fUpdateOppositeDelay(uint32_t adapter);
    void fWakeUpOppositeAdapter(uint32_t adapter);
    // The adapter whose working thread sends side `side`'s queue: the other side's, whose thread
    // received those frames, while it pumps in the one-sender mode (CNetworkAdapter::
    // bRelaySender); else the side's own. Null when that side is unbound.
    std::shared_ptr<CNetworkAdapter> QueueSender(int side) const;

    // --- counters ---
    //
    // Each statistic has one operation, by side: the adapter threads know their side and count
    // every frame without looking it up (a caller holding an adapter handle finds its side with
    // fGetInterfaceIndex). A per-flow operation adds nothing when the flow is not below 18.
    // Receive, filter, loss, delay and impairment counters go to the receiving side's rows, sent
    // counters to the sending side's, the alarm to the side that refused a frame or failed to send
    // it.

    // A side known valid (0 or 1): the tag of the counter operations.
    struct CountedSide {
        int side;
    };

    static void fAddTotalReceived(CountedSide s, uint32_t packets, uint32_t bytes) {
        Add(s.side, kTotalRow, &sStatInterface::PacketReceived, packets);
        Add(s.side, kTotalRow, &sStatInterface::ByteReceived, bytes);
    }
    static void fAddTotalFiltered(CountedSide s, uint32_t packets, uint32_t bytes) {
        Add(s.side, kTotalRow, &sStatInterface::PacketFiltered, packets);
        Add(s.side, kTotalRow, &sStatInterface::ByteFiltered, bytes);
    }
    static void fAddReceived(CountedSide s, int flow, uint32_t packets, uint32_t bytes) {
        if (!fIsStatRowValid(flow)) return;
        Add(s.side, flow, &sStatInterface::PacketReceived, packets);
        Add(s.side, flow, &sStatInterface::ByteReceived, bytes);
    }
    static void fAddFiltered(CountedSide s, int flow, uint32_t bytes, uint32_t packets) {
        if (!fIsStatRowValid(flow)) return;
        Add(s.side, flow, &sStatInterface::ByteFiltered, bytes);
        Add(s.side, flow, &sStatInterface::PacketFiltered, packets);
    }
    static void fAddLost(CountedSide s, int flow, uint32_t bytes, uint32_t packets) {
        if (!fIsStatRowValid(flow)) return;
        Add(s.side, flow, &sStatInterface::ByteLost, bytes);
        Add(s.side, flow, &sStatInterface::PacketLost, packets);
    }
    static void fAddTotalLost(CountedSide s, uint32_t bytes, uint32_t packets) {
        Add(s.side, kTotalRow, &sStatInterface::ByteLost, bytes);
        Add(s.side, kTotalRow, &sStatInterface::PacketLost, packets);
    }
    static void fAddPacketDelayed(CountedSide s, int flow, uint32_t count) {
        if (fIsStatRowValid(flow)) Add(s.side, flow, &sStatInterface::PacketDelayed, count);
    }
    static void fAddTotalDelayed(CountedSide s, uint32_t count) {
        Add(s.side, kTotalRow, &sStatInterface::PacketDelayed, count);
    }
    static void fAddPacketImpaired(CountedSide s, int flow, uint32_t count) {
        if (fIsStatRowValid(flow)) Add(s.side, flow, &sStatInterface::PacketImpaired, count);
    }
    static void fAddSent(CountedSide s, int flow, uint32_t packets, uint32_t bytes) {
        if (!fIsStatRowValid(flow)) return;
        Add(s.side, flow, &sStatInterface::PacketSent, packets);
        Add(s.side, flow, &sStatInterface::ByteSent, bytes);
    }
    static void fAddTotalSent(CountedSide s, uint32_t packets, uint32_t bytes) {
        Add(s.side, kTotalRow, &sStatInterface::PacketSent, packets);
        Add(s.side, kTotalRow, &sStatInterface::ByteSent, bytes);
    }
    static void fAddSendAlarm(CountedSide s, uint32_t packets, uint32_t bytes) {
        CounterAdd(sAlarm.sAlarmTx[s.side].NbPacketLost, packets);
        CounterAdd(sAlarm.sAlarmTx[s.side].NbByteLost, bytes);
    }

    // --- reading the counter blocks ---

    // Counts the frames the kernel dropped on each bound side's adapter since the last call
    // (its receive ring was full: the side's thread did not read in time) as frames that side
    // received and lost: in its alarm block (NbPacketLost, no bytes: the kernel counts frames
    // only) and in its side totals (PacketReceived, PacketFiltered and PacketLost, no bytes).
    // fGetStats and fAlarm call it first, so every answer a client or the status window gets
    // holds them. Any thread; serialised by mtxDrops_.
    void CountReceiveDrops();
    // Copies the statistics into *stats and clears them, field by field, atomically. False
    // (nothing copied or cleared) when the device is not open. The block's flag is copied as the
    // live block holds it (false): the caller sets it.
    bool fGetStats(sGetStats* stats);
    // Copies the alarm block, which is never cleared. False when the device is not open.
    bool fAlarm(sAlarmData* alarm);
    // Copies sDriverFlowsLogs. False when the device is not open.
    bool fGetDriverFlowsLogs(sGetFlowsLogs* logs);

  private:
    using StatField = xsd__unsignedLong sStatInterface::*;
    static void Add(int side, int row, StatField field, uint32_t value) {
        CounterAdd(sDriverStats.StatInterface[row][side].*field, value);
    }

    // Stops and joins the threads of activation entry i and removes the entry.
    void StopEntry(size_t i) REQUIRES(mtxSides_);

    std::vector<std::shared_ptr<CNetworkAdapter>> m_vAdapters;
    std::vector<std::thread> m_vWorkingThreads GUARDED_BY(mtxSides_);
    std::vector<std::thread> m_vDelayThreads GUARDED_BY(mtxSides_);
    std::vector<int> m_vThreadSides GUARDED_BY(mtxSides_);
    std::vector<std::shared_ptr<CNetworkAdapter>> threadAdapters_ GUARDED_BY(mtxSides_);
    mutable host::Mutex mtxSides_;
    host::Mutex mtxDrops_;  // serialises CountReceiveDrops (guards CNetworkAdapter::nDropsCounted)
    // Nothing waits on them or sets them; made by fInitialize, closed by fTerminate (app thread).
    std::shared_ptr<host::Event> ahBridgeEvent[2];
};

// The one bridge of the process. Built by the application's start-up as its first step (not at
// static initialisation, so that a test, or a process that has entered a network namespace, has
// chosen the driver back-end first) and kept until exit. Tests build their own EthernetBridge.
extern std::unique_ptr<EthernetBridge> theBridge;
