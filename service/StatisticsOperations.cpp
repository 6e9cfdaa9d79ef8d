// Statistics and information operations. Not built yet: each runs its prologue and answers a
// Server fault.
#include "service/Faults.h"
#include "service/Operations.h"
#include "service/Registration.h"

int ns_GetFlowStats(struct soap* soap, struct sGetStats*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_GetFlowsLogs(struct soap* soap, struct sGetFlowsLogs*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_GetServerInfo(struct soap* soap, struct sGetServerInfo*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangeUnit(struct soap* soap, bool, bool*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}
