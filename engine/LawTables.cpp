#include "engine/LawTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/Random.h"
#include "platform/Trace.h"

namespace {

constexpr int kMaxPositions = 100;
// A percentage counts to six decimal places: it is read in millionths of a percent.
constexpr uint64_t kPercentScale = 1000000;

// The trace line of one percentage-and-duration item; loss law 10's items show their duration.
void TraceDurationItem(int index, bool fromFile, int32_t duration, int32_t range, int values) {
    if (fromFile) {
        TRACE_IF(TRACE_FLOW, "   Item %d Dur %d Range %d -> %d values", index, duration, range,
                 values);
    } else {
        TRACE_IF(TRACE_FLOW, "   Item %d Range %d -> %d values", index, range, values);
    }
}

int32_t DuplicateValue(int32_t dupMin, int32_t dupMax) {
    int32_t n = LawValueToInt(LoiUniforme(dupMin, dupMax));
    if (n < 0) n = 0;
    if (n > kMaxTableDuplicates) n = kMaxTableDuplicates;
    return -n;
}

}  // namespace

PercentPlan PlanPercent(double percent) {
    PercentPlan plan{0, 0, false, false};
    if (std::isnan(percent) || percent <= 0.0) return plan;
    if (percent >= 100.0) {
        plan.bAll = true;
        return plan;
    }
    // percent = count / range exactly at six decimal places.
    uint64_t scaled = static_cast<uint64_t>(std::llround(percent * kPercentScale));
    if (scaled == 0) return plan;
    uint64_t count = scaled;
    uint64_t range = 100 * kPercentScale;
    // The fewest decimals that hold the share exactly.
    while (count % 10 == 0 && range > 100) {
        count /= 10;
        range /= 10;
    }
    plan.nAskedRange = range;
    plan.nAskedCount = count;
    if (count > kMaxPositions) {
        uint64_t g = std::gcd(count, range);
        count /= g;
        range /= g;
    }
    if (count > kMaxPositions && count * 2 > range) {
        plan.bInverted = true;
        count = range - count;
        uint64_t g = std::gcd(count, range);
        count /= g;
        range /= g;
    }
    if (count > kMaxPositions) {
        range = static_cast<uint64_t>(
            std::llround(static_cast<double>(range) * kMaxPositions / static_cast<double>(count)));
        count = kMaxPositions;
    }
    plan.nRange = range;
    plan.nCount = static_cast<int32_t>(count);
    return plan;
}

void SortPositions(xsd__unsignedLong* positions, int count) {
    if (count > 1) std::sort(positions, positions + count);
}

int FillPercent(const sLawParameters& law, sServerPercent* state) {
    *state = sServerPercent{};
    switch (law.nLaw) {
        case LAW_PERCENTAGE:
        case LAW_PERCENTAGE_DURATION:
        case LAW_FILE_PERCENTAGE_DURATION:
        case LAW_DUPLICATION_PERCENTAGE:
            break;
        default:
            TRACE_IF(TRACE_GENERAL, "FillPercent invalid law %d", law.nLaw);
            return 0;
    }
    const PercentPlan plan = PlanPercent(law.u.tPercent.d);
    if (plan.bAll || plan.nRange == 0) {
        // Nothing to draw: the walk hits every frame or none; one range of 100 frames keeps
        // the state moving.
        state->nRange = 100;
        return 0;
    }
    state->nRange = plan.nRange;
    if (plan.nAskedCount > static_cast<uint64_t>(kMaxPositions)) {
        TRACE_IF(TRACE_GENERAL, "FillPercent range %d - Nb Values %f > MAX %d",
                 static_cast<int>(plan.nAskedRange), static_cast<double>(plan.nAskedCount),
                 kMaxPositions);
    }
    TRACE_IF(TRACE_FLOW, "FillPercent range %d - Nb Values %f", static_cast<int>(plan.nRange),
             static_cast<double>(plan.nCount));
    int drawn = 0;
    while (drawn < plan.nCount) {
        uint64_t p = static_cast<uint64_t>(LawValueToInt(GetNextLawValue(law))) % plan.nRange;
        bool seen = false;
        for (int i = 0; i < drawn && !seen; ++i) seen = state->nValue[i] == p;
        if (!seen) state->nValue[drawn++] = static_cast<xsd__unsignedLong>(p);
    }
    SortPositions(state->nValue, drawn);
    return drawn;
}

bool FillOneOutOfN(double n, sServerPercent* state, int32_t* values, int count, int32_t hit) {
    if (!(n >= 1.0)) {
        TRACE_IF(TRACE_GENERAL, "1/N INVALID N %f: nothing is hit", n);
        std::memset(values, 0, sizeof(int32_t) * count);
        return false;
    }
    const uint64_t whole = n >= 1e18 ? uint64_t{1000000000000000000ULL} : static_cast<uint64_t>(n);
    for (int i = 0; i < count; ++i) {
        uint64_t c = state->nCurRange + 1;
        if (c >= whole) {
            values[i] = hit;
            state->nCurRange = 0;
        } else {
            values[i] = 0;
            state->nCurRange = c;
        }
    }
    return true;
}

namespace {

// Loss law 11: the one-in-N walk with the loss tables' trace lines. With N of a table or more at
// most one frame of a table is hit: the table says which ("New 1/N") or that it loses none; a
// state left past N (a larger N before) is told and hits at once. Smaller N: each hit is told
// while TRACE_PACKET is on too.
void FillLossOneOutOfN(double percentD, int slot, sServerPercent* state, int32_t* values,
                       int count) {
    const double n = std::trunc(percentD);
    const int buffer = static_cast<int>(state->nCurBuffer);
    if (n >= 1.0 && static_cast<double>(state->nCurRange) >= n) {
        TRACE_IF(TRACE_GENERAL, "LOST table %d RANGE EXCEEDED (%d/%d)!", slot,
                 static_cast<int>(state->nCurRange), static_cast<int>(n));
    }
    if (!FillOneOutOfN(n, state, values, count, kHitValue)) return;
    if (n >= kLawTableValues) {
        const int32_t* hit = std::find(values, values + count, kHitValue);
        if (hit != values + count) {
            TRACE_IF(TRACE_INFO, "New 1/N %.1f table %d buf %d #pkt %d", percentD, slot, buffer,
                     static_cast<int>(hit - values));
        } else {
            TRACE_IF(TRACE_FLOW, "1/N %.1f table %d buf %d NO LOST", percentD, slot, buffer);
        }
        state->nCurBuffer += 1;
        return;
    }
    const uint32_t mask = nTraceLevel.load(std::memory_order_relaxed);
    if ((mask & TRACE_PACKET) == 0 || (mask & TRACE_INFO) == 0) return;
    for (int i = 0; i < count; ++i) {
        if (values[i] == kHitValue) {
            WriteTrace(TRACE_INFO, "Old 1/N %.1f table %d buf %d #pkt %d", percentD, slot, buffer,
                       i);
        }
    }
}

}  // namespace

void BuildDurationItem(const sLawParameters& law, double percent, int32_t durationMs,
                       sServerPercent* state, LOSTITEM* item, int index, bool fromFile) {
    sLawParameters copy = law;
    copy.nLaw = LAW_PERCENTAGE_DURATION;
    copy.u.tPercent.d = percent;
    *item = LOSTITEM{};
    item->nDuration = durationMs > 0 ? durationMs : 0;
    const PercentPlan plan = PlanPercent(percent);
    if (plan.bAll) {
        // Every frame: one position in a range of one frame.
        item->nRange = 1;
        item->nNbValues = 1;
        item->anPosition[0] = 0;
        TraceDurationItem(index, fromFile, item->nDuration, item->nRange, item->nNbValues);
        return;
    }
    int n = FillPercent(copy, state);
    item->nRange = plan.nRange > INT32_MAX ? INT32_MAX : static_cast<int32_t>(plan.nRange);
    item->nNbValues = n;
    item->nInverted = plan.bInverted ? 1 : 0;
    for (int i = 0; i < n; ++i) item->anPosition[i] = static_cast<int32_t>(state->nValue[i]);
    TraceDurationItem(index, fromFile, item->nDuration, item->nRange, n);
}

void StartLostTable(const sLawList* law, int flow, int side, LOSTTABLE* table) {
    if (law != nullptr) SetFieldText(table->szLawName, FieldText(law->Identification));
    table->nContext = flow;
    table->nInterface = side == 1 ? 1 : 0;
    table->nMode = LOST_STANDARD;
    table->nCount = kLawTableValues;
    table->nThreshold = 1;
    table->nBurstLevel = 0;
    table->nBurstDepth = 0;
    table->nNumberOfItems = 0;
}

bool BuildLostTable(const sLawList& law, int flow, int side, sServerPercent* state,
                    LOSTTABLE* table, int slot) {
    const sLawParameters& p = law.sParam;
    const su& u = p.u;
    StartLostTable(&law, flow, side, table);
    int32_t* v = table->anValue;
    const int n = kLawTableValues;
    switch (p.nLaw) {
        case LAW_UNIFORM:
        case LAW_BURST_UNIFORM:
            table->nThreshold = LawValueToInt(u.tUniform.dSeuil);
            if (p.nLaw == LAW_BURST_UNIFORM) {
                table->nBurstLevel = LawValueToInt(u.tUniform.dSeuilComp);
                table->nBurstDepth = LawValueToInt(u.tUniform.uInc);
            }
            for (int i = 0; i < n; ++i) v[i] = LawValueToInt(GetNextLawValue(p));
            return true;
        case LAW_PERCENTAGE:
            TRACE_IF(TRACE_FLOW, "- Index %d CurRange %d nRange %d", state->nIndexValue,
                     static_cast<int>(state->nCurRange), static_cast<int>(state->nRange));
            FillPercentageValues(
                p, state, v, n, [] { return kHitValue; }, flow, side);
            return true;
        case LAW_DUPLICATION_PERCENTAGE:
            FillPercentageValues(
                p, state, v, n,
                [&] { return DuplicateValue(u.tPercent.nDupMin, u.tPercent.nDupMax); }, flow, side);
            return true;
        case LAW_PERCENTAGE_DURATION: {
            int items = u.tPercentDuration.nNumberOfItems;
            if (items > kPercentDurationItems) items = kPercentDurationItems;
            if (items == 1) {
                sLawParameters single = p;
                single.nLaw = LAW_PERCENTAGE;
                single.u.tPercent.d = u.tPercentDuration.LossAndDurationTab[0].nPercent;
                FillPercentageValues(
                    single, state, v, n, [] { return kHitValue; }, flow, side);
                return true;
            }
            table->nMode = LOST_DURATION;
            table->nNumberOfItems = items > 0 ? items : 0;
            for (int i = 0; i < table->nNumberOfItems; ++i) {
                const sPercentD& entry = u.tPercentDuration.LossAndDurationTab[i];
                BuildDurationItem(p, entry.nPercent, entry.nDuration, state, &table->aItem[i], i);
            }
            *state = sServerPercent{};
            return true;
        }
        case LAW_ONE_OUT_OF_N:
            FillLossOneOutOfN(u.tPercent.d, slot, state, v, n);
            return true;
        case LAW_DUPLICATION_UNIFORM:
            for (int i = 0; i < n; ++i) {
                int32_t draw = LawValueToInt(GetNextLawValue(p));
                v[i] = draw < u.tDupUniform.nThreshold
                           ? 0
                           : DuplicateValue(u.tDupUniform.nDupMin, u.tDupUniform.nDupMax);
            }
            return true;
        case LAW_DUPLICATION_ONE_OUT_OF_M: {
            const double m = std::trunc(u.tPercent.d);
            for (int i = 0; i < n; ++i) {
                uint64_t c = state->nCurRange + 1;
                if (m >= 1.0 && static_cast<double>(c) >= m) {
                    v[i] = DuplicateValue(u.tPercent.nDupMin, u.tPercent.nDupMax);
                    state->nCurRange = 0;
                } else {
                    v[i] = 0;
                    state->nCurRange = m >= 1.0 ? c : 0;
                }
            }
            return true;
        }
        case LAW_LOSS_N_THEN_DUPLICATE_M: {
            const double lossN = std::trunc(u.tPercent.n);
            const double dupM = std::trunc(u.tPercent.d);
            for (int i = 0; i < n; ++i) {
                uint64_t c = state->nCurRange + 1;
                if (lossN >= 1.0 && static_cast<double>(c) >= lossN) {
                    v[i] = kHitValue;
                    state->nCurRange = 0;
                    continue;
                }
                state->nCurRange = lossN >= 1.0 ? c : 0;
                uint64_t k = uint64_t{state->nSecondLawCurRange} + 1;
                if (dupM >= 1.0 && static_cast<double>(k) >= dupM) {
                    v[i] = DuplicateValue(u.tPercent.nDupMin, u.tPercent.nDupMax);
                    state->nSecondLawCurRange = 0;
                } else {
                    v[i] = 0;
                    state->nSecondLawCurRange = dupM >= 1.0 ? static_cast<xsd__unsignedLong>(k) : 0;
                }
            }
            return true;
        }
        case LAW_MOS:
            table->nMode = LOST_MOS;
            table->nThreshold = LawValueToInt(u.tMOS.dMOS * 10);
            return true;
        default:
            TRACE_IF(TRACE_GENERAL, "LostLawThread Ctxt %d Interface %d INVALID LAW TYPE %d CAT %d",
                     flow, side, p.nLaw, p.nLawType);
            return false;
    }
}

void BuildFixedLostTable(uint32_t packets, int flow, int side, LOSTTABLE* table) {
    const int32_t count =
        packets > static_cast<uint32_t>(kLawTableValues) ? kLawTableValues : packets;
    StartLostTable(nullptr, flow, side, table);
    table->nCount = count;
    for (int32_t i = 0; i < count; ++i) table->anValue[i] = 1;
}

void BuildDelayTable(const sLawList& law, int flow, int side, DELAYTABLE* table) {
    const sLawParameters& p = law.sParam;
    const su& u = p.u;
    SetFieldText(table->szLawName, FieldText(law.Identification));
    table->nContext = flow;
    table->nInterface = side == 1 ? 1 : 0;
    table->eType = DELAY_VALUES;
    int32_t* v = table->anValue;
    const int n = kLawTableValues;
    switch (p.nLaw) {
        case LAW_CONSTANT:
        case LAW_EXPONENTIAL:
            for (int i = 0; i < n; ++i) v[i] = LawValueToInt(GetNextLawValue(p));
            break;
        case LAW_UNIFORM: {
            sLawParameters uniform = p;
            uniform.u.tUniform.dSeuil = 0;
            uniform.u.tUniform.dSeuilComp = 0;
            for (int i = 0; i < n; ++i) {
                int64_t value = int64_t{LawValueToInt(GetNextLawValue(uniform))} + u.tUniform.uInc;
                v[i] = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
            }
            break;
        }
        case LAW_FILE:
            table->eType = DELAY_CADENCE;
            break;
        case LAW_ROUTER_CONSTANT:
            table->eType = DELAY_TX;
            table->nThroughput = static_cast<int32_t>(u.tThroughput.unThroughput);
            table->nConstantDelay = LawValueToInt(u.tThroughput.unConstantDelay);
            table->nMaxMem = LawValueToInt(u.tThroughput.unMaxMemory);
            TRACE_IF(TRACE_GENERAL, "(DBG) Delay Throughput %ld Cst %ld MaxMem %ld",
                     static_cast<long>(u.tThroughput.unThroughput),
                     static_cast<long>(u.tThroughput.unConstantDelay),
                     static_cast<long>(u.tThroughput.unMaxMemory));
            break;
        case LAW_CONSTANT_FILE:
            break;
        case LAW_ROUTER_FILE:
            table->eType = DELAY_TXFILE;
            table->nThroughput = static_cast<int32_t>(u.tThroughput.unThroughput);
            table->nMaxMem = LawValueToInt(u.tThroughput.unMaxMemory);
            break;
        case LAW_CONSTANT_FILE_THROUGHPUT_DURATION:
            table->eType = DELAY_BANDWIDTH;
            table->nConstantDelay = LawValueToInt(u.tFile.dPartieFixe);
            break;
        case LAW_JITTER_DURATION: {
            int items = u.tPercentDuration.nNumberOfItems;
            if (items < 0) items = 0;
            if (items > kPercentDurationItems) items = kPercentDurationItems;
            TRACE_IF(TRACE_FLOW, "Jitter + duration %d values Ctxt %d Interface %d", items, flow,
                     side);
            table->eType = DELAY_JITTER_DURATION;
            table->nNbPairs = items;
            std::memset(v, 0, sizeof(table->anValue));
            for (int i = 0; i < items; ++i) {
                const sPercentD& entry = u.tPercentDuration.LossAndDurationTab[i];
                v[2 * i] = LawValueToInt(entry.nPercent);
                v[2 * i + 1] = entry.nDuration;
            }
            break;
        }
        case LAW_FILE_THROUGHPUT_DELAY_DURATION:
            table->eType = DELAY_BANDWIDTH_JITTER;
            break;
        default:
            std::memset(v, 0, sizeof(table->anValue));
            break;
    }
}

bool BuildContentTable(const sLawList& law, const sPacketImpairment& impairment, int flow, int side,
                       sServerPercent* state, PACKETCONTENTTABLE* table) {
    const sLawParameters& p = law.sParam;
    SetFieldText(table->szLawName, FieldText(law.Identification));
    table->nContext = flow;
    table->nInterface = side == 1 ? 1 : 0;
    table->sImpairment = impairment;
    table->nCount = kLawTableValues;
    int32_t* v = table->anValue;
    const int n = kLawTableValues;
    switch (p.nLaw) {
        case LAW_UNIFORM:
        case LAW_NORMAL: {
            const int32_t threshold = LawValueToInt(p.u.tUniform.dSeuil);
            for (int i = 0; i < n; ++i) v[i] = LawValueToInt(GetNextLawValue(p)) >= threshold;
            return true;
        }
        case LAW_PERCENTAGE:
            // The ranges run on across tables, as for loss, so that no range is cut short.
            FillPercentageValues(p, state, v, n, [] { return kHitValue; });
            return true;
        case LAW_ONE_OUT_OF_N:
            FillOneOutOfN(std::trunc(p.u.tPercent.d), state, v, n, kHitValue);
            return true;
        default:
            TRACE_IF(TRACE_GENERAL,
                     "PacketContenThread Ctxt %d Interface %d INVALID LAW TYPE %d CAT %d", flow,
                     side, p.nLaw, p.nLawType);
            return false;
    }
}
