// Flow, context and configuration operations. Not built yet: each runs its prologue and answers
// a Server fault.
#include "service/Faults.h"
#include "service/Operations.h"
#include "service/Registration.h"

int ns_StartFlow(struct soap* soap, struct sStartFlow, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_StopFlow(struct soap* soap, int, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ResetServer(struct soap* soap, bool, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_SetEtherealName(struct soap* soap, struct sSetEtherealName*, struct sSetEtherealName*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangeConfiguration(struct soap* soap, struct sConfiguration, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_GetCurrentConfiguration(struct soap* soap, struct sConfiguration*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangeContext(struct soap* soap, arrayOfData*, struct sFiles*, struct sFiles*,
                     struct sContext*, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int StopFlowBody(int, bool*) {
    return 0;
}

int ResetServerBody(bool, bool*) {
    return 0;
}
