// Law and filter operations. Not built yet: each runs its prologue and answers a Server fault.
#include "service/Faults.h"
#include "service/Operations.h"
#include "service/Registration.h"

int ns_ChangeMask(struct soap* soap, int, int, enum eInterface, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangeDelayLaw(struct soap* soap, int, int, enum eInterface, struct sNewLawParameters,
                      bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangeLossLaw(struct soap* soap, int, int, enum eInterface, struct sNewLawParameters,
                     bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_ChangePacketImpairmentLaw(struct soap* soap, int, int, enum eInterface, bool*) {
    if (int refused = ClientOrBridgePrologue(soap)) return refused;
    return NotBuilt(soap);
}

int ns_CreateLawThread(struct soap* soap, enum eLawType, struct sLawThread*, struct sLawThread*) {
    if (int refused = ClientPrologue(soap)) return refused;
    return NotBuilt(soap);
}
