// EthernetBridge: the operations on flows and laws (installing value tables, capture names, flow
// and law start and stop). The adapter and counter operations are in EthernetBridge.cpp.
//
// Locks. Tables reach the adapter threads through their PublishedTable hand-off and flow marks
// through atomics. A few locks are shared with the adapter threads, each held on both sides only
// to copy or unlink a few records, never across a system call or a wait: a side's session lock
// (ClearTrackedSessions), a generator block's install lock (LawThreads.h) and a flow trace's ring
// lock (OpenFlowTraces, CloseFlowTraces). Closing a capture also waits for the trace writer's
// file lock, which adapter threads never take. mtxEtherealName is the service threads' own.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/DelayDecision.h"
#include "engine/EngineEvents.h"
#include "engine/EngineModel.h"
#include "engine/EthernetBridge.h"
#include "engine/FlowTrace.h"
#include "engine/GlobalContext.h"
#include "engine/LawThreads.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "engine/SessionTracking.h"
#include "host/Mutex.h"
#include "platform/Trace.h"

// ---- value tables ----

// The installers' debugger line is written only while TRACE_INFO is on: a table used up is
// replaced on the adapter thread that used it (LawThreads.h), some fifty times a second per flow
// at a million frames a second.

int EthernetBridge::fSetDelay(DELAYTABLE* table, host::Event* driverEvent, host::Event* event) {
    (void)driverEvent;
    DebugOutputIfInfo("EthernetBridge::fSetDelay");
    if (table == nullptr) return 0;
    table->bInUse = 0;
    if (!IsDeviceOpen()) return 0;
    // InstallDelayTable marks the caller's table 'ISOK' and in use before it looks at the flow
    // and side, as callers expect of a device that is open.
    if (!InstallDelayTable(*table)) return 0;
    if (event != nullptr) event->Set();
    return 1;
}

int EthernetBridge::fSetLost(const LOSTTABLE* table, host::Event* driverEvent, host::Event* event) {
    (void)driverEvent;
    DebugOutputIfInfo("EthernetBridge::fSetLost");
    if (table == nullptr || !IsDeviceOpen()) return 0;
    if (!InstallLostTable(*table)) return 0;
    if (event != nullptr) event->Set();
    return 1;
}

int EthernetBridge::fSetPacketContent(const PACKETCONTENTTABLE* table, host::Event* driverEvent,
                                      host::Event* event) {
    (void)driverEvent;
    DebugOutputIfInfo("EthernetBridge::fSetPacketContent");
    if (table == nullptr || !IsDeviceOpen()) return 0;
    if (!InstallPacketContentTable(*table)) return 0;
    if (event != nullptr) event->Set();
    return 1;
}

// ---- filters ----

bool EthernetBridge::fSetMask(int mask, int flow, int side, const sContext& context) {
    DebugOutput("EthernetBridge::fSetMask");
    return SetMaskFromContext(context, mask, flow, side, IsDeviceOpen() != 0);
}

bool EthernetBridge::fSetMask(int mask, int flow, int side) {
    // The snapshot stays whole while the filter is read from it, whatever a client replaces.
    ContextSnapshot context = sGlobalContext.Load();
    return fSetMask(mask, flow, side, *context);
}

bool EthernetBridge::fStartAMask(int flow, int side) {
    WriteTrace(TRACE_GENERAL, "IN fStartAMask Intf %d Ctxt %d", side, flow);
    return IsDeviceOpen() != 0;
}

bool EthernetBridge::fStopAMask(int flow, int side) {
    WriteTrace(TRACE_GENERAL, "IN fStopAMask Intf %d Ctxt %d", side, flow);
    return IsDeviceOpen() != 0;
}

// ---- capture names ----

bool EthernetBridge::fSetEtherealName(sSetEtherealName* record) {
    if (record == nullptr || !IsDeviceOpen()) return false;
    record->bFNChanged = false;
    if (!IsValidFlow(record->nContext)) return false;
    // FN is a fixed array that a client may fill to the last byte: the name ends at the first
    // zero or at the end of the array.
    const std::string name(FieldText(record->FN));
    // A name that could reach outside the working directory is refused here, so that the client
    // learns it at once rather than at the flow's start. An empty name clears the capture.
    if (!name.empty() && !IsValidCaptureName(name.c_str())) {
        WriteTrace(TRACE_GENERAL, "EthernetBridge::fSetEtherealName Context %d: name refused",
                   static_cast<int>(record->nContext));
        return false;
    }
    {
        host::MutexLock lock(mtxEtherealName);
        astrEtherealName[record->nContext] = name;
    }
    // Another name (or none) ends the flow's open capture, written whole; the new one opens at
    // the flow's next start. The same name leaves it recording.
    const std::string open = OpenCaptureName(record->nContext);
    if (!open.empty() && open != name) CloseFlowTraces(record->nContext);
    record->bFNChanged = true;
    return true;
}

// ---- flows ----

bool EthernetBridge::fStart(const sStartFlow& start) {
    DebugOutput("EthernetBridge::fStart");
    if (!IsDeviceOpen()) return false;
    const int flow = start.nFlowId;
    WriteTrace(TRACE_FLOW, "EthernetBridge::fStart Context %d", flow);
    if (!IsValidFlow(flow)) return true;
    std::string name;
    {
        host::MutexLock lock(mtxEtherealName);
        name = astrEtherealName[flow];
    }
    if (!name.empty()) {
        // A file that cannot be created has been reported to the log list; the flow still runs.
        OpenFlowTraces(flow, name.c_str());
    } else {
        WriteTrace(TRACE_FLOW, "EthernetBridge::fStart Context %d -> no filename defined", flow);
    }
    WriteTrace(TRACE_FLOW, "Data for Context %d", flow);
    abFlowActive[flow].store(true, std::memory_order_release);
    RequestAllFlowTables(flow);
    return true;
}

bool EthernetBridge::fStop(int flow) {
    WriteTrace(TRACE_FLOW, "EthernetBridge::fStop Ctxt %d", flow);
    if (!IsDeviceOpen()) return false;
    if (!IsValidFlow(flow)) return true;
    WriteTrace(TRACE_FLOW, "Reset Impairment Data for Context %d", flow);
    abFlowActive[flow].store(false, std::memory_order_release);
    ClearTrackedSessions(-1, flow);
    // Generation requests withdrawn and percentage states zeroed for both sides; a table being
    // built now is discarded rather than installed for a stopped flow.
    ResetFlowLawState(flow);
    // Waits for a write in progress and writes what the adapter threads already queued.
    CloseFlowTraces(flow);
    return true;
}

// ---- laws ----

bool EthernetBridge::fStartALaw(int flow, int side, int kind) {
    WriteTrace(TRACE_GENERAL, "IN fStartALaw Intf %d Ctxt %d Law %d (SetEvent to generate data)",
               side, flow, kind);
    if (!IsDeviceOpen()) return false;
    if (!IsValidFlow(flow) || !IsValidSide(side) || kind < 0 || kind >= kLawKindCount) {
        return false;
    }
    // The installed table decides until the first of the new law replaces it.
    ChangeLawTables(flow, side, kind);
    return true;
}

bool EthernetBridge::fStopALaw(int flow, int side, int kind) {
    WriteTrace(TRACE_GENERAL,
               "IN fStopALaw Intf %d Ctxt %d Law %d (Reset Impairment Data for a Law Type)", side,
               flow, kind);
    if (!IsDeviceOpen()) return false;
    if (!IsValidSide(side)) {
        WriteTrace(TRACE_GENERAL, "IN fStopALaw Intf %d NO DATA ???", side);
        return true;
    }
    if (!IsValidFlow(flow) || kind < 0 || kind >= kLawKindCount) return false;
    // The consumption states belong to the adapter thread: the stop is posted to the installed
    // table, and the thread detaches it and resets its counters at its next decision.
    if (kind == LAW_KIND_LOSS) {
        WriteTrace(TRACE_GENERAL, "  --> LOST RESET CONTEXT %d", flow);
        StopLostTable(flow, side);
    } else if (kind == LAW_KIND_DELAY) {
        WriteTrace(TRACE_GENERAL, "  --> DELAY RESET CONTEXT %d", flow);
        StopDelayTable(flow, side);
    }
    // Both slots' requests withdrawn (kind 2 also zeroes its percentage states); a table being
    // built for the stopped law is discarded.
    WithdrawLawTables(flow, side, kind);
    return true;
}
