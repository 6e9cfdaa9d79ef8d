#include "engine/LossDecision.h"

#include <climits>
#include <cmath>

#include "engine/DataInterface.h"
#include "engine/ProtocolReaders.h"
#include "host/Clock.h"

PublishedTable<LOSTTABLE> asLostTable[NB_FLOW][kSideCount];
DTXSTATE asDtxState[NB_FLOW][kSideCount];
MOSSTATS asMosStats[NB_FLOW][kSideCount];
int32_t anMosCodec[NB_FLOW][kSideCount];

namespace {

int DuplicateCount(int32_t value) {
    int64_t count = -static_cast<int64_t>(value);
    return count > kMaxTableDuplicates ? kMaxTableDuplicates : static_cast<int>(count);
}

// Applies the installers' requests and returns the table to use.
LOSTTABLE* AdoptLostTable(LOSTSTATE& state, int flow, int side) {
    bool reset = false;
    bool lawChanged = false;
    LOSTTABLE* table = asLostTable[flow][side].Adopt(state.pLostTable, &reset, &lawChanged);
    // A stopped law, or another law taking over between two frames: the new table is played from
    // its start, a duration law from its first item.
    if (reset || lawChanged) state.nNbLostUsed = 0;
    if (lawChanged) {
        state.nNbPktLost = 0;
        state.nPktCounter = 0;
        state.nCurItem = 0;
        state.nCurItemLoss = 0;
        state.bItemStarted = false;
    }
    return table;
}

void DetachUsedUp(LOSTSTATE& state, int flow, int side) {
    state.nNbLostUsed = 0;
    asLostTable[flow][side].Drop(state.pLostTable);
    RequestFreshTable(LAW_KIND_LOSS, flow, side);
}

bool IsPositionHit(const LOSTITEM& item, const LOSTSTATE& state) {
    return state.nCurItemLoss < item.nNbValues &&
           state.nPktCounter == item.anPosition[state.nCurItemLoss];
}

}  // namespace

bool InstallLostTable(const LOSTTABLE& table) {
    if (!IsValidFlow(table.nContext) || !IsValidSide(table.nInterface)) return false;
    if (table.nCount < 0 || table.nCount > kLawTableValues) return false;
    if (table.nNumberOfItems < 0 || table.nNumberOfItems > kLostItems) return false;
    asLostTable[table.nContext][table.nInterface].Publish(table);
    return true;
}

bool StopLostTable(int flow, int side) {
    if (!IsValidFlow(flow) || !IsValidSide(side)) return false;
    asLostTable[flow][side].RequestStop(true);
    return true;
}

bool IsValidDataInterface(const DATAINTERFACE* pInterface, int flow) {
    if (pInterface == nullptr) {
        TRACE_IF(TRACE_ENGINE_ERROR, "Invalid INTERFACE %d", -1);
        return false;
    }
    if (!IsValidSide(pInterface->nInterface)) {
        TRACE_IF(TRACE_ENGINE_ERROR, "Invalid INTERFACE %d", pInterface->nInterface);
        return false;
    }
    if (!IsValidFlow(flow)) {
        TRACE_IF(TRACE_ENGINE_ERROR, "Invalid CONTEXT %d", flow);
        return false;
    }
    return true;
}

eLostStatus S_GetLostStatus(DATAINTERFACE* pInterface, int flow, int* duplicates) {
    return S_GetLostStatusAt(pInterface, flow, duplicates, host::Monotonic100ns());
}

eLostStatus S_GetLostStatusAt(DATAINTERFACE* pInterface, int flow, int* duplicates, uint64_t now) {
    int ignored = 0;
    int& dup = duplicates != nullptr ? *duplicates : ignored;
    dup = 0;
    TRACE_IF(TRACE_CALL, "PXrv:S_GetLostStatus %d", pInterface ? pInterface->nInterface : -1);
    if (!IsValidDataInterface(pInterface, flow)) return LOST_STATUS_NO_VALUE;
    const int side = pInterface->nInterface;
    LOSTSTATE& state = pInterface->asLostState[flow];
    LOSTTABLE* table = AdoptLostTable(state, flow, side);
    if (table == nullptr) {
        TRACE_IF(TRACE_PACKET, "PXrv:S_GetLostStatus no value (Ctxt %d)", flow);
        return LOST_STATUS_NO_VALUE;
    }
    if (table->nMode == LOST_DURATION) return _GetLostStatusWithDuration(pInterface, flow, now);

    const int32_t count = table->nCount;
    if (count <= 0) {
        // A table without values can serve no frame: let the generator build another.
        DetachUsedUp(state, flow, side);
        return LOST_STATUS_NO_VALUE;
    }
    // Counters survive a table change; a shorter new table starts from its beginning.
    if (state.nNbLostUsed < 0 || state.nNbLostUsed >= count) state.nNbLostUsed = 0;

    const bool mos = table->nMode == LOST_MOS;
    // The MOS estimate only feeds this trace line: it is not worked out for untraced frames.
    if (mos && TraceEnabled(TRACE_SHOULD_LOSE) && _GetCurrentMOS(side, flow) > table->nThreshold) {
        WriteTrace(TRACE_SHOULD_LOSE, "PXrv:S_GetLostStatus (MOS) *Should* be lost");
    }
    TRACE_IF(TRACE_CALL, "--> LOST from Global Mode Ctxt %d", flow);
    const int32_t value = table->anValue[state.nNbLostUsed];
    TRACE_IF(TRACE_LOSS,
             "PXrv:S_GetLostStatus *Checking* Cur Lost value %d Info Deep %d NbPktLost %d Burst "
             "Level %d",
             value, table->nBurstDepth, state.nNbPktLost, table->nBurstLevel);

    eLostStatus result;
    if (table->nBurstDepth != 0 && state.nNbPktLost != 0) {
        if (value < 0) {
            dup = DuplicateCount(value);
            state.nNbPktLost = 0;
            result = LOST_STATUS_DUPLICATE;
            TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Bst) *Duplication* %d", dup);
        } else if (value < table->nBurstLevel) {
            state.nNbPktLost = 0;
            result = LOST_STATUS_KEPT;
            TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Bst) *Should* be keeped");
        } else {
            result = LOST_STATUS_LOST;
            TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Bst)*Should* be lost");
            state.nNbPktLost += 1;
            if (state.nNbPktLost >= table->nBurstDepth) {
                state.nNbPktLost = 0;
                TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Bst) Reset");
            }
        }
    } else if (value < 0) {
        dup = DuplicateCount(value);
        state.nNbPktLost = 0;
        result = LOST_STATUS_DUPLICATE;
        TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus *Duplication* %d", dup);
    } else if (value < table->nThreshold) {
        result = LOST_STATUS_KEPT;
        TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Std) *Should* be keeped");
    } else {
        state.nNbPktLost = 1;
        result = LOST_STATUS_LOST;
        TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatus (Std) *Should* be lost");
    }

    if (mos) {
        MOSSTATS& stats = asMosStats[flow][side];
        if (stats.nTotal == UINT32_MAX) stats = MOSSTATS{};
        stats.nTotal += 1;
        if (result == LOST_STATUS_LOST) stats.nLost += 1;
    }

    state.nNbLostUsed += 1;
    TRACE_IF(TRACE_INFO, "PXrv: To lose %d NbLostUsed %d ", count, state.nNbLostUsed);
    if (state.nNbLostUsed >= count) DetachUsedUp(state, flow, side);
    TRACE_IF(TRACE_PACKET, "PXrv:S_GetLostStatus  return %d (Ctxt %d Intf %d x%x Cpt %d)", result,
             flow, side, static_cast<unsigned>(reinterpret_cast<uintptr_t>(table)),
             state.nNbLostUsed);
    return result;
}

eLostStatus _GetLostStatusWithDuration(DATAINTERFACE* pInterface, int flow, uint64_t now) {
    if (!IsValidDataInterface(pInterface, flow)) return LOST_STATUS_NO_VALUE;
    const int side = pInterface->nInterface;
    LOSTSTATE& state = pInterface->asLostState[flow];
    const LOSTTABLE* table = state.pLostTable;
    if (table == nullptr) return LOST_STATUS_NO_VALUE;
    const int32_t items = table->nNumberOfItems;
    if (items <= 0 || items > kLostItems) {
        TRACE_IF(TRACE_GENERAL, "PXrv:_GetLostStatusWithDuration INVALID Parameter (Ctxt %d)",
                 flow);
        return LOST_STATUS_NO_VALUE;
    }
    if (state.nCurItem < 0 || state.nCurItem >= items) state.nCurItem = 0;

    // A cycle of zero length would make the catch-up below endless.
    uint64_t cycle = 0;
    for (int32_t i = 0; i < items; ++i) {
        if (table->aItem[i].nDuration > 0) cycle += uint64_t(table->aItem[i].nDuration) * 10000;
    }
    if (cycle == 0) {
        TRACE_IF(TRACE_GENERAL, "PXrv:_GetLostStatusWithDuration INVALID Parameter (Ctxt %d)",
                 flow);
        return LOST_STATUS_NO_VALUE;
    }
    auto duration = [&](int32_t item) -> uint64_t {
        int32_t d = table->aItem[item].nDuration;
        return d > 0 ? uint64_t(d) * 10000 : 0;
    };

    if (!state.bItemStarted) {
        state.ullItemStart = now;
        state.bItemStarted = true;
    }
    // A long quiet spell skips whole cycles at once. Every skipped cycle ended the current item,
    // so the item starts again from its first frame, as the walk below would have left it (it may
    // find nothing left to walk when the frame falls exactly on the end of a cycle).
    if (now > state.ullItemStart + cycle) {
        state.ullItemStart += (now - state.ullItemStart) / cycle * cycle - cycle;
        state.nCurItemLoss = 0;
        state.nPktCounter = 0;
    }
    uint64_t end = state.ullItemStart + duration(state.nCurItem);
    while (now > end) {
        TRACE_IF(TRACE_LOSS_DURATION, "Lost+Dur:Intf %d Cur %d Max %d Pkt %d Set %d", side,
                 static_cast<int>(now / 10000 % 100000), static_cast<int>(end / 10000 % 100000),
                 state.nPktCounter, state.nCurItem);
        state.nCurItem += 1;
        if (state.nCurItem >= items) state.nCurItem = 0;
        state.nCurItemLoss = 0;
        state.nPktCounter = 0;
        state.ullItemStart = end;
        const LOSTITEM& next = table->aItem[state.nCurItem];
        TRACE_IF(TRACE_LOSS_DURATION, "Lost+Dur:Intf %d NewSet %d Max %d Dur %d Unit %d NbVal %d",
                 side, state.nCurItem, static_cast<int>(end / 10000 % 100000), next.nDuration,
                 next.nRange, next.nNbValues);
        end += duration(state.nCurItem);
    }

    const LOSTITEM& item = table->aItem[state.nCurItem];
    if (item.nRange <= 0 || item.nNbValues <= 0 || item.nNbValues > kLostItemPositions) {
        state.nPktCounter += state.nPktCounter < INT32_MAX ? 1 : 0;
        return LOST_STATUS_KEPT;
    }
    if (state.nPktCounter < 0 || state.nPktCounter >= item.nRange) {
        // A new range begins: its positions are met again from the first.
        state.nPktCounter = 0;
        state.nCurItemLoss = 0;
    }
    bool hit = IsPositionHit(item, state);
    if (hit) {
        state.nCurItemLoss += 1;
        if (state.nCurItemLoss >= item.nNbValues) state.nCurItemLoss = 0;
    }
    state.nPktCounter += 1;
    bool lost = item.nInverted ? !hit : hit;
    if (lost) {
        TRACE_IF(TRACE_SHOULD_LOSE, "PXrv:GetLostStatusWithDur (Std) *Should* be lost");
        return LOST_STATUS_LOST;
    }
    return LOST_STATUS_KEPT;
}

eLostStatus S_GetLostStatusWithDTX(DATAINTERFACE* pInterface, int flow, const uint8_t* rtpHeader,
                                   uint32_t rtpLength) {
    return S_GetLostStatusWithDTXAt(pInterface, flow, rtpHeader, rtpLength, host::Monotonic100ns());
}

eLostStatus S_GetLostStatusWithDTXAt(DATAINTERFACE* pInterface, int flow, const uint8_t* rtpHeader,
                                     uint32_t rtpLength, uint64_t now) {
    if (!IsValidDataInterface(pInterface, flow)) return LOST_STATUS_NO_VALUE;
    const int side = pInterface->nInterface;
    LOSTSTATE& state = pInterface->asLostState[flow];
    LOSTTABLE* table = AdoptLostTable(state, flow, side);
    if (table == nullptr) {
        TRACE_IF(TRACE_PACKET, "PXrv:S_GetLostStatusWithDTX no value (Ctxt %d)", flow);
        return LOST_STATUS_NO_VALUE;
    }
    if (table->nMode != LOST_STANDARD || rtpHeader == nullptr || rtpLength < 12) {
        return LOST_STATUS_NO_VALUE;
    }
    const uint32_t tc = ReadBe32(rtpHeader + 4);
    DTXSTATE& s = asDtxState[flow][side];
    const int pt = rtpHeader[1] & 0x7F;
    if (pt != s.cPayloadType) {
        TRACE_IF(TRACE_GENERAL, "PXrv:S_GetLostStatusWithDTX PT not match pt %d/struct %d", pt,
                 s.cPayloadType);
        return LOST_STATUS_NO_VALUE;
    }
    uint32_t offset = 0;
    if (!s.bStarted) {
        s.nT0 = tc;
        s.ullT0 = now;
        s.bStarted = 1;
        int64_t perPeriod = int64_t{s.nClockRate / 1000} * s.nPeriod;
        s.nPerPeriod = perPeriod > INT32_MAX ? INT32_MAX : static_cast<int32_t>(perPeriod);
        if (perPeriod < 0) s.nPerPeriod = 0;
        TRACE_IF(TRACE_GENERAL, "PXrv:S_GetLostStatusWithDTX pt %d PerPeriod %d T0 %d", pt,
                 s.nPerPeriod, static_cast<int>(s.nT0));
        if (s.nPerPeriod <= 0) {
            TRACE_IF(TRACE_GENERAL,
                     "PXrv:S_GetLostStatusWithDTX INVALID nPerPeriod value %d (s %d, p %d)", 0,
                     s.nClockRate, s.nPeriod);
            return LOST_STATUS_NO_VALUE;
        }
    } else {
        const uint32_t delta = tc - s.nT0;
        if (s.nPerPeriod <= 0) {
            TRACE_IF(TRACE_GENERAL,
                     "PXrv:S_GetLostStatusWithDTX INVALID nPerPeriod value %d or Delta %d (tc %d "
                     "t0 %d)",
                     s.nPerPeriod, static_cast<int>(delta), static_cast<int>(tc),
                     static_cast<int>(s.nT0));
            return LOST_STATUS_NO_VALUE;
        }
        offset = delta / static_cast<uint32_t>(s.nPerPeriod);
        if (offset >= static_cast<uint32_t>(kLawTableValues)) {
            TRACE_IF(TRACE_GENERAL, "PXrv:S_GetLostStatusWithDTX OFFSET too large %d",
                     static_cast<int>(offset));
            return LOST_STATUS_NO_VALUE;
        }
    }
    const int32_t value = table->anValue[offset];
    // Every DTX frame passes here: traced at the per-frame level, not the general one.
    TRACE_IF(TRACE_PACKET, "PXrv:S_GetLostStatusWithDTX DELTA %d => VALUE %d / %d (offset %d)",
             static_cast<int>(tc - s.nT0), value, table->nThreshold, static_cast<int>(offset));
    if (state.nNbLostUsed < INT32_MAX) state.nNbLostUsed += 1;
    if (value >= table->nThreshold) {
        TRACE_IF(TRACE_DTX, "PXrv:S_GetLostStatusWithDTX (Std) *Should* be lost");
        state.nNbPktLost = 1;
        return LOST_STATUS_LOST;
    }
    TRACE_IF(TRACE_LOSS, "PXrv:S_GetLostStatusWithDTX (Std) *Should* be keeped");
    return LOST_STATUS_KEPT;
}

int32_t _GetCurrentMOS(int side, int flow) {
    struct Codec {
        double ie;
        double bpl;
        bool wideband;
    };
    static constexpr Codec kCodecs[] = {
        {5.0, 16.0, false},  {0, 4.3, false},    {0, 4.3, false},     {7.0, 4.4, true},
        {15.0, 16.0, false}, {7.0, 24.0, false}, {7.0, 24.0, false},  {7.0, 24.0, false},
        {10.0, 19.0, false}, {5.4, 37.8, false}, {10.0, 34.0, false},
    };
    if (!IsValidFlow(flow) || !IsValidSide(side)) return 10;
    const MOSSTATS& stats = asMosStats[flow][side];
    const int32_t row = anMosCodec[flow][side];
    int32_t mos = 10;
    if (stats.nTotal != 0 && row >= 0 && row < static_cast<int32_t>(std::size(kCodecs))) {
        const Codec& c = kCodecs[row];
        const double ppl = static_cast<double>(uint64_t{stats.nLost} * 100 / stats.nTotal);
        const double r = (c.wideband ? 129.0 : 93.2) - c.ie - (95.0 - c.ie) * ppl / (ppl + c.bpl);
        if (r >= 0) {
            double value = r >= 100 ? 4.5 : 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r);
            mos = static_cast<int32_t>(value * 10);
        }
    }
    TRACE_IF(TRACE_GENERAL, "_GetCurrentMOS Intf %d Flow %d MOS %d", side, flow, mos);
    return mos;
}
