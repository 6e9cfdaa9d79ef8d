// Adapter operations. Not built yet: each runs its prologue and answers a Server fault.
#include "platform/Trace.h"
#include "service/Faults.h"
#include "service/Operations.h"
#include "service/Registration.h"

int ns_IsDriverInitialized(struct soap* soap, bool*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_GetDriverInfo(struct soap* soap, struct sGetDriverInfo*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_GetAlarm(struct soap* soap, struct sAlarmData*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ActiveInterface(struct soap* soap, enum eInterface, bool*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_InactiveInterface(struct soap* soap, enum eInterface, bool*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_DefineInterface(struct soap* soap, struct sDefineInterface*, struct sDefineInterface*,
                       bool*) {
    if (!IsRegisteredClient(soap)) WriteTrace(TRACE_GENERAL, "Defining Interface with NO client");
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}
