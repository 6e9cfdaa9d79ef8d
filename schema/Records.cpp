#include "schema/Records.h"

#include <cstring>

void SetStartupContext(sContext* context) {
    std::memset(static_cast<void*>(context), 0, sizeof(*context));
    SetFieldText(context->VersionIdentificator, kVersionTag);
    sConfiguration& settings = context->sConfiguration;
    settings.nDriverA = -1;
    settings.nDriverB = -1;
    settings.nRefreshIHM = 1;
    settings.nEchantillon = 2;
    settings.bModeEthernet = 0;
    settings.cNetworkMode = 0;
    settings.lBufferMultiFlux = 2;
}
