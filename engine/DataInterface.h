// DATAINTERFACE: the engine's per-side record, and its two instances asDataInterface[side].
//
// Thread safety: asDataInterface[side] belongs to the adapter working thread of that side, which
// alone runs the classifier and the decisions on it (no lock). The exceptions, each documented by
// its owner's header: the installed flow definitions (abFlowDefined, asFlowContext) are written by
// the service threads that install filters, and the value tables the decisions read are handed
// over by the generator threads through their published tables (InstalledTable.h), which this
// thread adopts itself at its next decision, and the tracked sessions (sSessions) are guarded by
// their mtxSessions (annotated: the compiler checks it). Nothing else is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/DelayDecision.h"
#include "engine/EngineModel.h"
#include "engine/FlowDefinition.h"
#include "engine/LossDecision.h"
#include "engine/PacketContent.h"
#include "engine/SessionTracking.h"

// One entry of a side's log vector; nothing fills it.
struct LOGENTRY {
    uint64_t ullTime;
    bool bApplicative;
    char szLogs[128];
};

constexpr size_t kContentScratchSize = 1528;

struct DATAINTERFACE {
    DATAINTERFACE();
    ~DATAINTERFACE() = default;
    DATAINTERFACE(const DATAINTERFACE&) = delete;
    DATAINTERFACE& operator=(const DATAINTERFACE&) = delete;

    uint32_t dwMagic = 0;  // never set; the delay decisions test it
    uint32_t dwReserved = 0;
    // The side, 0 or 1: written -1 by the constructor and set by the start-up (ResetEngineModel).
    int32_t nInterface = -1;
    int32_t anHeader[4] = {0, -1, 0, 0};
    // A filter was installed on this side for the flow. Written by the filter installation
    // (service thread), read by the classifier (this side's adapter thread).
    std::atomic<uint8_t> abFlowDefined[NB_FLOW] = {};
    FlowContextSlot asFlowContext[NB_FLOW];  // published whole; see FlowDefinition.h
    // The tracked SIP calls and FTP data connections per flow and their mutex
    // (SessionTracking.h). Changed by this side's adapter thread and by the control threads that
    // clear them, read by both adapter threads.
    SESSIONLISTS sSessions;
    LOSTSTATE asLostState[NB_FLOW] = {};
    DELAYSTATE asDelayState[NB_FLOW] = {};
    PACKETCONTENTSTATE asPacketContentState[NB_FLOW] = {};
    // The frame path's hand-shake with a delay law change that re-times the frames queued for
    // the other side (AdoptDelayTable, DelayDecision.cpp); this side's adapter thread's own.
    //   bHoldLawChange: set by the frame path while frames it decided are not queued yet: such a
    //     change then waits, the law in use deciding, and bLawChangeHeld says so, for the frame
    //     path to queue them before its next decision.
    //   bQueueRetimed: a re-timing brought the other side's queue head earlier: whoever waits
    //     for it must re-arm. Cleared by the frame path.
    bool bHoldLawChange = false;
    bool bLawChangeHeld = false;
    bool bQueueRetimed = false;
    DECISIONSCRATCH sDecisionScratch = {};
    uint8_t abContentScratch[kContentScratchSize] = {};
    std::vector<LOGENTRY> vLogs;
};

// asDataInterface[side]: nInterface is 0 and 1 from start-up on.
extern DATAINTERFACE asDataInterface[kSideCount];
