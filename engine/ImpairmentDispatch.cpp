#include "engine/ImpairmentDispatch.h"

#include "engine/EngineModel.h"
#include "platform/Trace.h"

// No flow has an installed loss, delay or content table yet: every frame that reaches this point
// passes unimpaired. The decisions are asked here once they can be installed.
bool S_ApplyImpairments(int side, int flow, uint32_t length, uint8_t* frame, uint32_t frameType,
                        uint32_t payloadOffset, bool* drop, uint64_t* delay, bool* changed,
                        int* duplicates) {
    (void)frame;
    (void)frameType;
    (void)payloadOffset;
    (void)delay;
    if (!IsValidSide(side)) {
        WriteTrace(TRACE_GENERAL, "PXrv:Packet Intf %d flow %d size %ld", side, flow,
                   static_cast<long>(length));
        return false;
    }
    if (nTraceLevel.load(std::memory_order_relaxed) & TRACE_FLOW) {
        WriteTrace(TRACE_FLOW, "PXrv:Packet belongs to mask %d", flow);
    }
    *drop = false;
    *changed = false;
    *duplicates = 0;
    return true;
}
