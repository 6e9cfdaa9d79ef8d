// Loss and duplication decisions: whether a frame of a flow passes, is lost or is duplicated.
//
// For every frame a flow takes, the impairment dispatch asks S_GetLostStatus (or, for an RTP
// frame of a call with discontinuous transmission, S_GetLostStatusWithDTX). The answer comes from
// the LOSTTABLE installed for the flow and side, walked one value per frame:
//   - standard and MOS mode: a value below nThreshold keeps the frame, at or above it loses it and
//     may open a burst, a negative value duplicates the frame -value times; the table is detached
//     when nCount values are used and its generator is woken;
//   - duration mode: items played back to back on the monotonic clock, each losing the frames at
//     its positions within every range of nRange frames; never used up;
//   - DTX: the value is picked by the RTP timestamp, so a silence gap skips the values of the
//     frames not sent.
//
// Thread safety: the decisions run on the adapter thread of the receiving side and are the only
// writers of that side's LOSTSTATEs (see PublishedTable for how installers hand tables over).
// asDtxState[flow][side] (by the session tracking) and anMosCodec[flow][side] (by the
// classifier's SIP test) are written on the same adapter thread and read here; asMosStats[flow]
// [side] is counted and read only by the MOS-mode decision here. None of them needs a lock.
#pragma once

#include <cstdint>

#include "engine/EngineModel.h"
#include "engine/InstalledTable.h"

struct DATAINTERFACE;

// The number of frame periods the DTX rule can address (kLawTableValues, the values of a
// generated table, is in Dimensions.h).
constexpr int kLostItems = 200;
constexpr int kLostItemPositions = 100;
// Extra copies one frame may get: the builders write no table value asking for more, and the
// decision cuts a larger request to this.
constexpr int kMaxTableDuplicates = 1000;

enum eLostStatus : int32_t {
    LOST_STATUS_KEPT = 0,
    LOST_STATUS_LOST = 1,
    LOST_STATUS_NO_VALUE = 2,  // no table or no usable value: the frame is relayed as if kept
    LOST_STATUS_DUPLICATE = 3,
};

enum eLostMode : int32_t {
    LOST_STANDARD = 0,
    LOST_DURATION = 1,
    LOST_MOS = 2,
};

// One item of a duration table: for nDuration ms, within each range of nRange frames, the frames at
// anPosition[0..nNbValues) are lost (kept instead when nInverted: a share above one half is
// drawn as the positions to keep, so that at most 100 positions express it exactly).
struct LOSTITEM {
    int32_t nDuration;
    int32_t nRange;
    int32_t nNbValues;
    int32_t anPosition[kLostItemPositions];
    int32_t nInverted;
};

// A loss table as built by a generator and installed for one flow and side.
struct LOSTTABLE {
    char szLawName[40];
    int32_t nInterface;
    int32_t nContext;
    int32_t nMode;  // eLostMode
    // Standard and MOS mode.
    int32_t nThreshold;   // below: kept; at or above: lost (MOS mode: target MOS x 10)
    int32_t nBurstLevel;  // within a burst, a value below it ends the burst
    int32_t nBurstDepth;  // longest burst in frames; 0 = no bursts
    int32_t nCount;       // valid values, at most kLawTableValues
    int32_t anValue[kLawTableValues];
    // Duration mode.
    int32_t nNumberOfItems;  // at most kLostItems
    LOSTITEM aItem[kLostItems];
};

// Consumption of the installed loss table of one flow on one side. Owned by the side's adapter
// thread: the decisions are its only writers (stop requests arrive through asLostTable).
struct LOSTSTATE {
    int32_t nNbLostUsed = 0;          // values of the installed table used so far
    LOSTTABLE* pLostTable = nullptr;  // the adopted buffer of asLostTable, or null
    int32_t nNbPktLost = 0;           // position within the current burst (0 = none)
    int32_t nPktCounter = 0;          // duration mode: frames since the current item began
    int32_t nCurItem = 0;             // duration mode: index of the current item
    int32_t nCurItemLoss = 0;         // duration mode: next loss position of the item
    uint64_t ullItemStart = 0;        // duration mode: monotonic 100 ns of the item's start
    bool bItemStarted = false;        // ullItemStart is set (a clock reading of 0 is valid)
};

// Working values of the loss and delay decisions; nothing needs to outlive a call today.
struct DECISIONSCRATCH {};

// asLostTable[flow][side]: the installed loss tables. Published by EthernetBridge::fSetLost
// (generator threads, FixLostThread) and stopped by fStopALaw (service threads); adopted and read
// by the adapter thread of `side`. See PublishedTable for the hand-over.
extern PublishedTable<LOSTTABLE> asLostTable[NB_FLOW][kSideCount];

// Per flow and side RTP state of a DTX call. The session tracking fills cPayloadType, acEncoding,
// nClockRate and nPeriod and clears the rest when it starts a record; S_GetLostStatusWithDTX fills
// the rest.
struct DTXSTATE {
    int8_t cPayloadType;
    char acEncoding[23];
    int32_t nClockRate;  // RTP clock rate in Hz
    int32_t nPeriod;     // packetisation time in ms
    uint64_t ullT0;      // monotonic 100 ns of the first frame
    uint32_t nT0;        // RTP timestamp of the first frame
    int32_t nPerPeriod;  // RTP timestamp units per frame
    uint8_t bStarted;    // nT0 holds the first frame's timestamp (which may be 0)
};
extern DTXSTATE asDtxState[NB_FLOW][kSideCount];

// Lost and total frames per flow and side for the MOS estimate, and the E-model codec row.
struct MOSSTATS {
    uint32_t nLost;
    uint32_t nTotal;
};
extern MOSSTATS asMosStats[NB_FLOW][kSideCount];
extern int32_t anMosCodec[NB_FLOW][kSideCount];

// Installs a copy of `table` for its flow and side (its own nContext and nInterface). Returns
// false, installing nothing, when the flow is not 0..16 or the side not 0 or 1, or the counts are
// out of their arrays (nCount above kLawTableValues or negative, nNumberOfItems above kLostItems).
// Any thread.
bool InstallLostTable(const LOSTTABLE& table);
// Detaches the flow and side's loss table and resets its used-value count at the next decision
// (law stop). Any thread. Returns false for an invalid flow or side.
bool StopLostTable(int flow, int side);

// The side's interface number must be 0 or 1 and the flow 0..16; otherwise traces and false.
bool IsValidDataInterface(const DATAINTERFACE* pInterface, int flow);

// The loss decision for one frame. *duplicates is set to 0, and to the number of extra copies on
// LOST_STATUS_DUPLICATE. Adapter thread of the receiving side.
eLostStatus S_GetLostStatus(DATAINTERFACE* pInterface, int flow, int* duplicates);
// Same, with the clock reading (monotonic 100 ns) that duration mode uses given by the caller.
eLostStatus S_GetLostStatusAt(DATAINTERFACE* pInterface, int flow, int* duplicates, uint64_t now);

// Duration mode, called by S_GetLostStatus. `now` is a monotonic 100-ns reading.
eLostStatus _GetLostStatusWithDuration(DATAINTERFACE* pInterface, int flow, uint64_t now);

// The decision for an RTP frame of a DTX call; `rtpHeader` points at the RTP header and
// `rtpLength` bytes of it are readable (at least 12 are needed). Never duplicates.
eLostStatus S_GetLostStatusWithDTX(DATAINTERFACE* pInterface, int flow, const uint8_t* rtpHeader,
                                   uint32_t rtpLength);
eLostStatus S_GetLostStatusWithDTXAt(DATAINTERFACE* pInterface, int flow, const uint8_t* rtpHeader,
                                     uint32_t rtpLength, uint64_t now);

// The current MOS of a flow and side x 10 by the E-model, 10 when no frame was counted.
int32_t _GetCurrentMOS(int side, int flow);
