#include "engine/LawTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/LawBuilders.h"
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
    if (!LawDrawsPositions(law.nLaw)) {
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
        // Positions come from the generator, whatever the law (a row that draws positions draws
        // kGenerator).
        uint64_t p =
            static_cast<uint64_t>(LawValueToInt(GetNextLawValue(LawDraw::kGenerator, law))) %
            plan.nRange;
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
    StartLostTable(&law, flow, side, table);
    const LawBuilder* builder = FindLawBuilder(LAW_KIND_LOSS, p.nLaw);
    if (builder == nullptr || builder->loss == nullptr) {
        TRACE_IF(TRACE_GENERAL, "LostLawThread Ctxt %d Interface %d INVALID LAW TYPE %d CAT %d",
                 flow, side, p.nLaw, p.nLawType);
        return false;
    }
    builder->loss(p, LossBuild{flow, side, slot, state, table, builder->draw});
    return true;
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
    SetFieldText(table->szLawName, FieldText(law.Identification));
    table->nContext = flow;
    table->nInterface = side == 1 ? 1 : 0;
    table->eType = DELAY_VALUES;
    const LawBuilder* builder = FindLawBuilder(LAW_KIND_DELAY, p.nLaw);
    if (builder == nullptr || builder->delay == nullptr) {
        std::memset(table->anValue, 0, sizeof(table->anValue));
        return;
    }
    builder->delay(p, builder->draw, flow, side, table);
}

bool BuildContentTable(const sLawList& law, const sPacketImpairment& impairment, int flow, int side,
                       sServerPercent* state, PACKETCONTENTTABLE* table) {
    const sLawParameters& p = law.sParam;
    SetFieldText(table->szLawName, FieldText(law.Identification));
    table->nContext = flow;
    table->nInterface = side == 1 ? 1 : 0;
    table->sImpairment = impairment;
    table->nCount = kLawTableValues;
    const LawBuilder* builder = FindLawBuilder(LAW_KIND_PACKET, p.nLaw);
    if (builder == nullptr || builder->content == nullptr) {
        TRACE_IF(TRACE_GENERAL,
                 "PacketContenThread Ctxt %d Interface %d INVALID LAW TYPE %d CAT %d", flow, side,
                 p.nLaw, p.nLawType);
        return false;
    }
    builder->content(p, builder->draw, state, table->anValue);
    return true;
}
