// Statistics and information operations: "ns-GetFlowStats" (which feeds the status window's
// throughput rings and totals, DisplayStats.h), "ns-GetFlowsLogs", "ns-GetServerInfo" and
// "ns-ChangeUnit".
//
// Thread safety: each runs on a connection thread or, for "ns-GetFlowStats", on the status
// window's poll; the display record is fed under mtxDisplayStats, the engine's counters are read
// and cleared atomically field by field by the bridge while the adapter threads count.
#include <cstdio>

#include "engine/EngineControl.h"
#include "engine/GlobalContext.h"
#include "host/Mutex.h"
#include "platform/Trace.h"
#include "service/DisplayStats.h"
#include "service/Operations.h"
#include "service/Registration.h"
#include "service/ServiceEvents.h"
#include "soapH.h"

namespace {

// Reads and clears the engine's statistics into *stats; false when the bridge has no device.
bool ReadAndClearStatistics(sGetStats* stats) {
    return theEngineControl.ReadStatistics(stats);
}

}  // namespace

int ns_GetFlowStats(struct soap* soap, struct sGetStats* result) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    if (!result) return SOAP_FAULT;
    ServiceEventSink& window = TheServiceEventSink();
    if (!window.StatusWindowExists()) return 0;

    const bool ok = ReadAndClearStatistics(result);
    const uint32_t now = ActivityClockNow();
    const int sampling = theEngineControl.Configuration()->sConfiguration.nEchantillon;
    bool first = false;
    char counts[4][16];
    {
        host::MutexLock hold(mtxDisplayStats);
        first = UpdateDisplayStats(&sDisplayStats, *result, ok, now, sampling);
        snprintf(counts[0], sizeof counts[0], "%d", static_cast<int>(nTotalDesequencedA));
        snprintf(counts[1], sizeof counts[1], "%d", static_cast<int>(nTotalDesequencedB));
        snprintf(counts[2], sizeof counts[2], "%d", static_cast<int>(nTotalFragmentedA));
        snprintf(counts[3], sizeof counts[3], "%d", static_cast<int>(nTotalFragmentedB));
    }
    window.OnShowCounts(counts[0], counts[1], counts[2], counts[3]);
    if (first) {
        result->bStatsReturned = true;
        TRACE_IF(TRACE_FLOW, "FIRST STAT CALL");
        return 0;
    }
    window.OnRefreshStatistics();
    result->bStatsReturned = ok;
    return 0;
}

int ns_GetFlowsLogs(struct soap* soap, struct sGetFlowsLogs* result) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    if (!result) return SOAP_FAULT;
    const bool ok = theEngineControl.ReadFlowsLogs(result);
    result->bLogsReturned = ok;
    return 0;
}

int ns_GetServerInfo(struct soap* soap, struct sGetServerInfo* result) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!result) return SOAP_FAULT;
    ServiceEventSink& window = TheServiceEventSink();
    if (!window.StatusWindowExists()) return 0;
    const int load = window.SampleCpuLoad();
    result->nCPUUsage = load < 0 ? 0 : load;
    result->bServerInfoReturned = load >= 0;
    return 0;
}

int ns_ChangeUnit(struct soap* soap, bool bUseKibi, bool* pbUnitChanged) {
    if (int refused = ClientPrologue(soap)) return refused;
    if (!pbUnitChanged) return SOAP_FAULT;
    const uint8_t wanted = bUseKibi ? 1 : 0;
    if (bUseKibiUnit.exchange(wanted) != wanted) TheServiceEventSink().OnRefreshStatistics();
    *pbUnitChanged = true;
    return 0;
}
