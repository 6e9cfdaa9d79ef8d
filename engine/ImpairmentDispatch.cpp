#include "engine/ImpairmentDispatch.h"

#include "engine/Classifier.h"
#include "engine/DataInterface.h"
#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/FlowTrace.h"
#include "engine/InstalledTable.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "host/Clock.h"
#include "platform/Trace.h"

namespace {

// The delay as whole milliseconds, for the text line.
int32_t DelayMs(uint64_t delay) {
    uint64_t ms = delay / 10000;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

}  // namespace

bool S_ApplyImpairments(int side, int flow, uint32_t length, uint8_t* frame, uint32_t frameType,
                        uint32_t payloadOffset, bool* drop, uint64_t* delay, bool* changed,
                        int* duplicates, uint64_t arrivalMono, uint32_t* pendingChecksum,
                        int* heldLine) {
    if (heldLine != nullptr) *heldLine = -1;
    *drop = false;
    *changed = false;
    *duplicates = 0;
    if (!IsValidSide(side)) {
        WriteTrace(TRACE_GENERAL, "PXrv:Packet Intf %d flow %d size %ld", side, flow,
                   static_cast<long>(length));
        return false;
    }
    DATAINTERFACE* pInterface = &asDataInterface[side];
    TRACE_IF(TRACE_FLOW, "PXrv:Packet belongs to mask %d", flow);
    if (!IsValidFlow(flow)) return true;  // NO_FLOW (and anything else out of range)

    auto pending = [&] { return pendingChecksum != nullptr ? *pendingChecksum : 0u; };
    // The frame's records carry its arrival, the time the delay also runs from.
    const uint64_t arrival = arrivalMono != 0 ? arrivalMono : host::Monotonic100ns();
    TraceReservation trace(flow, side == INTERFACE_A, arrival);

    // Loss and duplication.
    eLostStatus lost;
    if ((frameType & FRAME_DTX) != 0 && (frameType & FRAME_IPV6) == 0 && payloadOffset < length) {
        lost =
            S_GetLostStatusWithDTX(pInterface, flow, frame + payloadOffset, length - payloadOffset);
    } else {
        lost = S_GetLostStatus(pInterface, flow, duplicates);
    }
    switch (lost) {
        case LOST_STATUS_LOST:
            *drop = true;
            *duplicates = 0;
            trace.record.bLost = 1;
            trace.Complete(frame, length, pending());
            return true;
        case LOST_STATUS_NO_VALUE:
            TRACE_IF(TRACE_FLOW, "PXrv:Receive WARNING no data to check lost packet.");
            *duplicates = 0;
            break;
        case LOST_STATUS_DUPLICATE:
            TRACE_IF(TRACE_LOSS, "PXrv:Receive status is DUPLICATE packet.");
            if (*duplicates < 0) *duplicates = 0;
            break;
        default:
            *duplicates = 0;
            break;
    }

    // Delay. Due times run on the monotonic clock, from the frame's arrival.
    uint64_t value = 0;
    eDelayStatus delayed = S_GetDelay(pInterface, length, arrival, flow, &value);
    switch (delayed) {
        case DELAY_STATUS_DELAYED:
            *delay = value;
            trace.record.nDelayMs = DelayMs(value);
            break;
        case DELAY_STATUS_NO_WAIT:
            trace.record.nDelayMs = DelayMs(value);
            break;
        case DELAY_STATUS_DROP:
            *drop = true;
            *duplicates = 0;
            trace.record.bLost = 1;
            trace.Complete(frame, length, pending());
            return false;
        default:
            break;
    }

    // Content, changed in place; the capture below then holds the frame as it is sent.
    CONTENTCHANGEINFO change{};
    *changed = S_ChangePacketContent(pInterface, length, flow, frame, &change, pendingChecksum);
    if (*changed) {
        trace.record.bChanged = 1;
        trace.record.nFirstByte = change.nFirstByte;
        trace.record.nLength = change.nRangeLength;
    }
    if (*duplicates > 0) trace.record.nDuplicated = *duplicates;
    trace.record.bLost = 0;
    if (heldLine != nullptr) {
        *heldLine = trace.Hold(frame, length, pending());
    } else {
        trace.Complete(frame, length, pending());
    }
    return true;
}
