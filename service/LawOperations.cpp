// Law and filter operations: "ns-ChangeMask", "ns-ChangeDelayLaw", "ns-ChangeLossLaw",
// "ns-ChangePacketImpairmentLaw" and "ns-CreateLawThread".
//
// Every number a request carries is checked before anything changes: a flow outside 0..16, a
// side other than A or B, a law or filter number outside 0..99, a table other than 0 or 1, an
// unknown law type, a missing record, or new parameters outside their law's range answer false
// (or bThreadCreated false) after a log line, and nothing is stored.
//
// Thread safety: the operations run on connection threads (and local callers) at the same time.
// The running configuration is read as a snapshot and changed only through EngineControl, which
// serialises the changes and publishes a law's parameters before the generators are asked for
// tables. The fixed-count loss requests of one flow and side are serialised by
// EngineControl::RunFixedLossLaw (a second one is refused).
#include <cstdint>

#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "engine/LawValueFiles.h"
#include "engine/Random.h"
#include "platform/Trace.h"
#include "service/OperationChecks.h"
#include "service/Operations.h"
#include "service/Registration.h"

namespace {

// How long "ns-CreateLawThread" waits for the fixed-count generator. It builds one table of at
// most 20480 values and waits only for a slot being filled, so a healthy run ends in
// milliseconds; the bound keeps a connection thread from waiting forever on a fault.
constexpr uint32_t kFixLostWaitMs = 5000;

// The refusal lines of this file number flows (0..16) and sides (0 = A, 1 = B) as the requests
// do.
bool ValidTarget(const char* operation, int number, int flow, int side) {
    if (IsListNumber(number) && IsValidFlow(flow) && IsValidSide(side)) return true;
    LogLine("%s refused: number %d, flow %d or side %d out of range", operation, number, flow,
            side);
    return false;
}

// Reloads the value file of delay law L for the flow and side. True when the law reads no file
// or the file was read (the old values stay in force otherwise).
bool ReloadDelayFile(const sLawParameters& law, int flow, int side) {
    if (!IsDelayFileLaw(law.nLaw)) return true;
    const std::string shown(FieldText(law.nLaw == LAW_ROUTER_FILE ? law.u.tThroughput.acFileName
                                                                  : law.u.tFile.acFileName));
    if (!LoadDelayLawFile(flow, side, shown.c_str(), 0)) {
        WriteTrace(TRACE_GENERAL, "Delay law type %d #%d '%s' err %d", law.nLaw, side,
                   shown.c_str(), 0);
        return false;
    }
    if (law.nLaw == LAW_FILE_THROUGHPUT_DELAY_DURATION) {
        WriteTrace(TRACE_INFO, "Delay law type %d #%d '%s'", law.nLaw, side, shown.c_str());
    } else if (law.nLaw != LAW_ROUTER_FILE) {
        WriteTrace(TRACE_INFO, "Delay law type %d #%d '%s' delay %f", law.nLaw, side, shown.c_str(),
                   law.u.tFile.dPartieFixe);
    }
    return true;
}

// Reloads the value file of loss law L (number n) for the flow and side.
bool ReloadLossFile(const sLawParameters& law, int n, int flow, int side) {
    bool ok = true;
    if (law.nLaw == LAW_FILE) {
        const std::string path(FieldText(law.u.tFile.acFileName));
        ok = LoadLostLawFile(flow, side, path.c_str(), law.u.tFile.dPartieFixe, false);
    } else if (law.nLaw == LAW_FILE_PERCENTAGE_DURATION) {
        const std::string path(FieldText(law.u.tPercentDurationFile.acFileName));
        // The pairs are checked whole before they replace the values in force.
        LawFileValues values;
        ok = ReadLostLawFile(flow, side, path.c_str(), true, &values);
        if (ok) {
            if (const char* reason = CheckPercentDurationPairs(values)) {
                LogLine("Loss Percentage & Duration from File (Flow #%d): %s", flow + 1, reason);
                ok = false;
            } else {
                InstallLostLawValues(flow, side, std::move(values));
            }
        }
    } else {
        WriteTrace(TRACE_INFO, "ActiveInterface File Lost nCtx %d Inter %d Law %d", flow, side, n);
    }
    if (!ok) {
        WriteTrace(TRACE_GENERAL, "ActiveInterface File Lost FAILED nCtx %d Inter %d Law %d", flow,
                   side, n);
    }
    return ok;
}

}  // namespace

int ns_ChangeMask(struct soap* soap, int nMaskId, int nFlowId, enum eInterface nInterfaceConcerned,
                  bool* pbMaskChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int mask = nMaskId;
    const int flow = nFlowId;
    const int side = nInterfaceConcerned;
    if (pbMaskChanged == nullptr) return 0;
    if (!ValidTarget("ns_ChangeMask", mask, flow, side)) return 0;
    *pbMaskChanged = theEngineControl.ChangeMask(mask, flow, side);
    return 0;
}

int ns_ChangeDelayLaw(struct soap* soap, int nDelayLawId, int nFlowId,
                      enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                      bool* pbDelayLawChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int n = nDelayLawId;
    const int flow = nFlowId;
    const int side = nInterfaceConcerned;
    const int count = sNP.nNumOfParameters;
    if (pbDelayLawChanged == nullptr) return 0;
    if (!ValidTarget("ns_ChangeDelayLaw", n, flow, side)) return 0;

    // The new parameters are checked on a copy before anything is stored.
    if (n != 0) {
        sLawParameters law = theEngineControl.Configuration()->sLawListRetard[n].sParam;
        const char* reason =
            count != 0 ? ApplyDelayParameters(&law, sNP) : CheckLaw(LawList::kDelay, law);
        if (reason != nullptr) {
            LogLine("ns_ChangeDelayLaw refused: law %d of flow %d side %d: %s", n, flow, side,
                    reason);
            return 0;
        }
    }
    LawChange change;
    change.kind = LAW_KIND_DELAY;
    change.flow = flow;
    change.side = side;
    change.law = n;
    // A new law number reloads its value file; a failure keeps the old number and values.
    change.prepare = [&](const sContext& current) {
        return n == current.anLawRetard[flow][side] ||
               ReloadDelayFile(current.sLawListRetard[n].sParam, flow, side);
    };
    // Written (published) before the generators are asked for tables. They are applied again to
    // the law as it is then: a configuration installed since the check may have made them
    // unacceptable, and nothing is written then.
    const char* refusedThen = nullptr;
    if (count != 0) {
        change.parameters = [&](sContext& next) {
            refusedThen = ApplyDelayParameters(&next.sLawListRetard[n].sParam, sNP);
        };
    }
    const LawChangeResult result = theEngineControl.ChangeLaw(change);
    switch (result) {
        case LawChangeResult::kRefused:
            return 0;
        case LawChangeResult::kStopFailed:
            WriteTrace(TRACE_GENERAL, "ChangeDelay law flow %d Intf %d (law #%d) FAILED", flow,
                       side, n);
            return 0;
        case LawChangeResult::kStartFailed:
            WriteTrace(TRACE_GENERAL,
                       "ChangeDelay ERROR START DEBUG : law #%d #param %d (flow %d Intf %d)", n,
                       count, flow, side);
            return 0;
        case LawChangeResult::kChanged:
            break;
    }
    if (refusedThen != nullptr) {
        LogLine("ns_ChangeDelayLaw refused: law %d of flow %d: %s", n, flow + 1, refusedThen);
        return 0;
    }
    if (n == 0 || count == 0) {
        WriteTrace(TRACE_GENERAL, "ChangeDelay DEBUG : law #%d #param %d (flow %d Intf %d)", n,
                   count, flow, side);
    }
    WriteTrace(TRACE_GENERAL, "ChangeDelay OK DEBUG : law #%d #param %d (flow %d Intf %d)", n,
               count, flow, side);
    *pbDelayLawChanged = true;
    return 0;
}

int ns_ChangeLossLaw(struct soap* soap, int nLossLawId, int nFlowId,
                     enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                     bool* pbDelayLawChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int n = nLossLawId;
    const int flow = nFlowId;
    const int side = nInterfaceConcerned;
    const int count = sNP.nNumOfParameters;
    if (pbDelayLawChanged == nullptr) return 0;
    if (!ValidTarget("ns_ChangeLossLaw", n, flow, side)) return 0;

    if (n != 0) {
        sLawParameters law = theEngineControl.Configuration()->sLawListPerte[n].sParam;
        const char* reason =
            count != 0 ? ApplyLossParameters(&law, sNP) : CheckLaw(LawList::kLoss, law);
        if (reason != nullptr) {
            LogLine("ns_ChangeLossLaw refused: law %d of flow %d side %d: %s", n, flow, side,
                    reason);
            return 0;
        }
    }
    LawChange change;
    change.kind = LAW_KIND_LOSS;
    change.flow = flow;
    change.side = side;
    change.law = n;
    change.prepare = [&](const sContext& current) {
        const int old = current.anLawPerte[flow][side];
        if (n != old && !ReloadLossFile(current.sLawListPerte[n].sParam, n, flow, side)) {
            return false;
        }
        WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw New law %d nCtx %d Inter %d Old Law %d", n,
                   flow, side, old);
        return true;
    };
    // As for the delay laws: applied again to the law as it is when written.
    const char* refusedThen = nullptr;
    if (count != 0) {
        change.parameters = [&](sContext& next) {
            refusedThen = ApplyLossParameters(&next.sLawListPerte[n].sParam, sNP);
        };
    }
    const LawChangeResult result = theEngineControl.ChangeLaw(change);
    switch (result) {
        case LawChangeResult::kRefused:
            return 0;
        case LawChangeResult::kStopFailed:
            WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw StopALaw failed nCtx %d Inter %d Law %d",
                       flow, side, n);
            return 0;
        case LawChangeResult::kStartFailed:
            WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw waiting for nCtx %d Inter %d Law %d", flow,
                       side, n);
            WriteTrace(TRACE_GENERAL,
                       "ns_ChangeLossLaw StartALaw failed for nCtx %d Inter %d Law %d", flow, side,
                       n);
            return 0;
        case LawChangeResult::kChanged:
            break;
    }
    if (refusedThen != nullptr) {
        LogLine("ns_ChangeLossLaw refused: law %d of flow %d: %s", n, flow + 1, refusedThen);
        return 0;
    }
    if (n != 0) {
        WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw waiting for nCtx %d Inter %d Law %d", flow,
                   side, n);
    }
    *pbDelayLawChanged = true;
    return 0;
}

int ns_ChangePacketImpairmentLaw(struct soap* soap, int nPacketImpairmentLawId, int nFlowId,
                                 enum eInterface nInterfaceConcerned,
                                 bool* pbPacketImpairmentLawChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int n = nPacketImpairmentLawId;
    const int flow = nFlowId;
    const int side = nInterfaceConcerned;
    if (pbPacketImpairmentLawChanged == nullptr) return 0;
    if (!ValidTarget("ns_ChangePacketImpairmentLaw", n, flow, side)) return 0;
    if (const char* reason = CheckLaw(LawList::kContent,
                                      theEngineControl.Configuration()->sLawListPacket[n].sParam)) {
        LogLine("ns_ChangePacketImpairmentLaw refused: law %d of flow %d side %d: %s", n, flow,
                side, reason);
        return 0;
    }
    LawChange change;
    change.kind = LAW_KIND_PACKET;
    change.flow = flow;
    change.side = side;
    change.law = n;
    // The number is stored first, whatever follows.
    *pbPacketImpairmentLawChanged = theEngineControl.ChangeLaw(change) == LawChangeResult::kChanged;
    return 0;
}

int ns_CreateLawThread(struct soap* soap, enum eLawType nLawType, struct sLawThread* psInLawThread,
                       struct sLawThread* result) {
    WriteTrace(TRACE_CALL, "ns_CreateLawThread Clt %d Type %d Lg %d/%d", nClientConnected.load(),
               static_cast<int>(nLawType), static_cast<int>(sizeof(sLawThread)),
               static_cast<int>(sizeof(sServerPercent)));
    if (int refused = ClientPrologue(soap)) return refused;
    if (result == nullptr) return 0;
    if (psInLawThread == nullptr) {
        LogLine("ns_CreateLawThread refused: no law thread record");
        result->bThreadCreated = false;
        return 0;
    }
    // The reply, and the fixed-count generator, work on this request's own copy.
    *result = *psInLawThread;
    result->bThreadCreated = false;
    const int flow = result->nContext;
    const int side = result->nInterface;
    const int table = result->nTable;
    const int type = static_cast<int>(nLawType);
    if (!IsValidFlow(flow) || !IsValidSide(side) || !IsTableNumber(table) || type < LOST_LAW_TYPE ||
        type > PACKET_IMP_LAW_TYPE) {
        LogLine("ns_CreateLawThread refused: type %d, flow %d, side %d or table %d out of range",
                type, flow, side, table);
        return 0;
    }
    if (type != FIX_LOST_LAW_TYPE) {
        const int kind = type == LOST_LAW_TYPE    ? LAW_KIND_LOSS
                         : type == DELAY_LAW_TYPE ? LAW_KIND_DELAY
                                                  : LAW_KIND_PACKET;
        result->hEventThread = theEngineControl.LawThreadEvent(kind, flow, side, table);
        result->bThreadCreated = true;
        return 0;
    }

    WriteTrace(TRACE_GENERAL, "ns_CreateLawThread Wait Ctxt %d Intf %d", flow, side);
    switch (theEngineControl.RunFixedLossLaw(flow, side, table, kFixLostWaitMs)) {
        case FixedLossResult::kDone:
            WriteTrace(TRACE_GENERAL, "ns_CreateLawThread Stop Ctxt %d Intf %d", flow, side);
            result->bThreadCreated = true;
            break;
        case FixedLossResult::kBusy:
            LogLine(
                "ns_CreateLawThread refused: a fixed-count loss of flow %d side %d is in progress",
                flow, side);
            break;
        case FixedLossResult::kFailed:
            LogLine(
                "ns_CreateLawThread: the fixed-count loss of flow %d side %d could not run or did "
                "not end within %u ms",
                flow, side, kFixLostWaitMs);
            break;
    }
    return 0;
}
