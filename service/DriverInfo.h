// sDriverInfo: the server's copy of the last adapter list sent to a client (and of the list the
// status window reads at start-up). "ns-DefineInterface" and the status window look adapters up
// in it.
//
// Thread safety: guarded by its own mutex; written by "ns-GetDriverInfo" and the status window,
// read by "ns-DefineInterface" and the status window, each through a whole copy.
#pragma once

#include "schema/Records.h"

// Replaces the copy.
void StoreDriverInfo(const sGetDriverInfo& info);
// The copy as it stands (all zero until a list was stored).
sGetDriverInfo LoadDriverInfo();
