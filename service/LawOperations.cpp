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
// serialises the changes, reloads a new law's value file (EngineControl::ChangeLaw) and publishes
// a law's parameters before the generators are asked for tables. The fixed-count loss requests of
// one flow and side are serialised by EngineControl::RunFixedLossLaw (a second one is refused).
#include <cstdint>

#include "engine/EngineControl.h"
#include "engine/EngineEvents.h"
#include "engine/GlobalContext.h"
#include "engine/LawFileReading.h"
#include "engine/Random.h"
#include "platform/Trace.h"
#include "service/ContextChange.h"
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

// One operator line after an accepted law or filter change: what impairs now, as after a context
// (EngineControl::ConfigurationInForce).
void LogConfigurationInForce(const char* operation) {
    LogLine("%s: %s", operation, theEngineControl.ConfigurationInForce().c_str());
}

// What differs between "ns-ChangeDelayLaw" and "ns-ChangeLossLaw": the law list they change, the
// checks of the new parameters, and the trace lines each writes on its way.
struct LawKind {
    const char* operation;  // names the operation in its log lines
    eLawKind kind;
    LawList list;
    decltype(&sContext::sLawListRetard) laws;  // the kind's law list
    decltype(&sContext::anLawRetard) numbers;  // the kind's law number of each flow and side
    const char* (*apply)(sLawParameters* law, const sNewLawParameters& parameters);
    // After the value file of a new law number was read (or not: the law reads none, or failed).
    void (*traceReload)(LawFileReload reload, const sLawParameters& law, int n, int flow, int side);
    // Once the law number may be taken (its file, if new, read).
    void (*traceTaken)(int n, int old, int flow, int side);
    // When the engine stored the number but could not stop the old law or start the new one.
    void (*traceFailed)(LawChangeResult result, int n, int count, int flow, int side);
    // When the change is done.
    void (*traceChanged)(int n, int count, int flow, int side);
};

const LawKind kDelayLaws = {
    "ns_ChangeDelayLaw",
    LAW_KIND_DELAY,
    LawList::kDelay,
    &sContext::sLawListRetard,
    &sContext::anLawRetard,
    ApplyDelayParameters,
    [](LawFileReload reload, const sLawParameters& law, int, int, int side) {
        if (reload == LawFileReload::kLoaded) TraceDelayFileRead(law, side);
    },
    [](int, int, int, int) {},
    [](LawChangeResult result, int n, int count, int flow, int side) {
        if (result == LawChangeResult::kStopFailed) {
            WriteTrace(TRACE_GENERAL, "ChangeDelay law flow %d Intf %d (law #%d) FAILED", flow,
                       side, n);
        } else {
            WriteTrace(TRACE_GENERAL,
                       "ChangeDelay ERROR START DEBUG : law #%d #param %d (flow %d Intf %d)", n,
                       count, flow, side);
        }
    },
    [](int n, int count, int flow, int side) {
        if (n == 0 || count == 0) {
            WriteTrace(TRACE_GENERAL, "ChangeDelay DEBUG : law #%d #param %d (flow %d Intf %d)", n,
                       count, flow, side);
        }
        WriteTrace(TRACE_GENERAL, "ChangeDelay OK DEBUG : law #%d #param %d (flow %d Intf %d)", n,
                   count, flow, side);
    },
};

const LawKind kLossLaws = {
    "ns_ChangeLossLaw",
    LAW_KIND_LOSS,
    LawList::kLoss,
    &sContext::sLawListPerte,
    &sContext::anLawPerte,
    ApplyLossParameters,
    [](LawFileReload reload, const sLawParameters&, int n, int flow, int side) {
        if (reload == LawFileReload::kNoFile) {
            WriteTrace(TRACE_INFO, "ActiveInterface File Lost nCtx %d Inter %d Law %d", flow, side,
                       n);
        } else if (reload == LawFileReload::kFailed) {
            WriteTrace(TRACE_GENERAL, "ActiveInterface File Lost FAILED nCtx %d Inter %d Law %d",
                       flow, side, n);
        }
    },
    [](int n, int old, int flow, int side) {
        WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw New law %d nCtx %d Inter %d Old Law %d", n,
                   flow, side, old);
    },
    [](LawChangeResult result, int n, int, int flow, int side) {
        if (result == LawChangeResult::kStopFailed) {
            WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw StopALaw failed nCtx %d Inter %d Law %d",
                       flow, side, n);
        } else {
            WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw waiting for nCtx %d Inter %d Law %d", flow,
                       side, n);
            WriteTrace(TRACE_GENERAL,
                       "ns_ChangeLossLaw StartALaw failed for nCtx %d Inter %d Law %d", flow, side,
                       n);
        }
    },
    [](int n, int, int flow, int side) {
        if (n != 0) {
            WriteTrace(TRACE_GENERAL, "ns_ChangeLossLaw waiting for nCtx %d Inter %d Law %d", flow,
                       side, n);
        }
    },
};

// "ns-ChangeDelayLaw" and "ns-ChangeLossLaw": law n of the kind's list for the flow and side,
// with new parameters when sNP carries any.
int ChangeLaw(const LawKind& kind, struct soap* soap, int n, int flow, int side,
              const sNewLawParameters& sNP, bool* pbChanged) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    const int count = sNP.nNumOfParameters;
    if (pbChanged == nullptr) return 0;
    if (!ValidTarget(kind.operation, n, flow, side)) return 0;

    // The new parameters are checked on a copy before anything is stored.
    if (n != 0) {
        sLawParameters law = (theEngineControl.Configuration().get()->*kind.laws)[n].sParam;
        const char* reason = count != 0 ? kind.apply(&law, sNP) : CheckLaw(kind.list, law);
        if (reason != nullptr) {
            LogLine("%s refused: law %d of flow %d side %d: %s", kind.operation, n, flow, side,
                    reason);
            return 0;
        }
    }
    LawChange change;
    change.kind = kind.kind;
    change.flow = flow;
    change.side = side;
    change.law = n;
    // A new law number reloads its value file (the engine puts it in force); a failure keeps the
    // old number and values.
    change.reloadValueFile = LawFileReloadRules{.checkPairs = CheckPercentDurationPairs};
    change.reloaded = [&](LawFileReload reload, const sContext& current) {
        kind.traceReload(reload, (current.*kind.laws)[n].sParam, n, flow, side);
    };
    change.prepare = [&](const sContext& current) {
        kind.traceTaken(n, (current.*kind.numbers)[flow][side], flow, side);
        return true;
    };
    // Written (published) before the generators are asked for tables. They are applied again to
    // the law as it is then: a configuration installed since the check may have made them
    // unacceptable, and nothing is written then.
    const char* refusedThen = nullptr;
    if (count != 0) {
        change.parameters = [&](sContext& next) {
            refusedThen = kind.apply(&(next.*kind.laws)[n].sParam, sNP);
        };
    }
    const LawChangeResult result = theEngineControl.ChangeLaw(change);
    switch (result) {
        case LawChangeResult::kRefused:
            return 0;
        case LawChangeResult::kStopFailed:
        case LawChangeResult::kStartFailed:
            kind.traceFailed(result, n, count, flow, side);
            return 0;
        case LawChangeResult::kChanged:
            break;
    }
    if (refusedThen != nullptr) {
        LogLine("%s refused: law %d of flow %d: %s", kind.operation, n, flow + 1, refusedThen);
        return 0;
    }
    kind.traceChanged(n, count, flow, side);
    *pbChanged = true;
    LogConfigurationInForce(kind.operation);
    return 0;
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
    if (mask != 0) {
        const ContextSnapshot context = theEngineControl.Configuration();
        auto scratch = MakeFilterScratch();
        const std::string reason = CheckFilter(context->sMaskList[mask], context->anAggregate[flow],
                                               flow, side, scratch.get());
        if (!reason.empty()) {
            LogLine("ns_ChangeMask refused: filter %d of flow %d side %d: %s", mask, flow, side,
                    reason.c_str());
            return 0;
        }
    }
    *pbMaskChanged = theEngineControl.ChangeMask(mask, flow, side);
    if (*pbMaskChanged) LogConfigurationInForce("ns_ChangeMask");
    return 0;
}

int ns_ChangeDelayLaw(struct soap* soap, int nDelayLawId, int nFlowId,
                      enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                      bool* pbDelayLawChanged) {
    return ChangeLaw(kDelayLaws, soap, nDelayLawId, nFlowId, nInterfaceConcerned, sNP,
                     pbDelayLawChanged);
}

// The loss answer's field bears the delay answer's name.
int ns_ChangeLossLaw(struct soap* soap, int nLossLawId, int nFlowId,
                     enum eInterface nInterfaceConcerned, struct sNewLawParameters sNP,
                     bool* pbDelayLawChanged) {
    return ChangeLaw(kLossLaws, soap, nLossLawId, nFlowId, nInterfaceConcerned, sNP,
                     pbDelayLawChanged);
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
    if (*pbPacketImpairmentLawChanged) LogConfigurationInForce("ns_ChangePacketImpairmentLaw");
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
