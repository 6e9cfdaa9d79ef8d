#include "engine/LawDescriptors.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/Dimensions.h"
#include "engine/LawBuilders.h"
#include "engine/LawTables.h"
#include "engine/LawValueFiles.h"
#include "platform/Trace.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Builders: what each law does to its tables. Each is named after its row below.
// ---------------------------------------------------------------------------------------------

constexpr int kTableValues = kLawTableValues;

int32_t DuplicateValue(int32_t dupMin, int32_t dupMax) {
    int32_t n = LawValueToInt(LoiUniforme(dupMin, dupMax));
    if (n < 0) n = 0;
    if (n > kMaxTableDuplicates) n = kMaxTableDuplicates;
    return -n;
}

void FillDraws(const sLawParameters& law, LawDraw draw, int32_t* values) {
    for (int i = 0; i < kTableValues; ++i) values[i] = LawValueToInt(GetNextLawValue(draw, law));
}

// ---- loss ----

void LossUniform(const sLawParameters& p, const LossBuild& b) {
    b.table->nThreshold = LawValueToInt(p.u.tUniform.dSeuil);
    FillDraws(p, b.draw, b.table->anValue);
}

void LossBurstUniform(const sLawParameters& p, const LossBuild& b) {
    b.table->nThreshold = LawValueToInt(p.u.tUniform.dSeuil);
    b.table->nBurstLevel = LawValueToInt(p.u.tUniform.dSeuilComp);
    b.table->nBurstDepth = LawValueToInt(p.u.tUniform.uInc);
    FillDraws(p, b.draw, b.table->anValue);
}

void LossPercentage(const sLawParameters& p, const LossBuild& b) {
    TRACE_IF(TRACE_FLOW, "- Index %d CurRange %d nRange %d", b.state->nIndexValue,
             static_cast<int>(b.state->nCurRange), static_cast<int>(b.state->nRange));
    FillPercentageValues(
        p, b.state, b.table->anValue, kTableValues, [] { return kHitValue; }, b.flow, b.side);
}

void LossDuplicationPercentage(const sLawParameters& p, const LossBuild& b) {
    const sPercent& percent = p.u.tPercent;
    FillPercentageValues(
        p, b.state, b.table->anValue, kTableValues,
        [&] { return DuplicateValue(percent.nDupMin, percent.nDupMax); }, b.flow, b.side);
}

void LossPercentageDuration(const sLawParameters& p, const LossBuild& b) {
    const sPercentDuration& durations = p.u.tPercentDuration;
    int items = durations.nNumberOfItems;
    if (items > kPercentDurationItems) items = kPercentDurationItems;
    if (items == 1) {
        sLawParameters single = p;
        single.nLaw = LAW_PERCENTAGE;
        single.u.tPercent.d = durations.LossAndDurationTab[0].nPercent;
        FillPercentageValues(
            single, b.state, b.table->anValue, kTableValues, [] { return kHitValue; }, b.flow,
            b.side);
        return;
    }
    b.table->nMode = LOST_DURATION;
    b.table->nNumberOfItems = items > 0 ? items : 0;
    for (int i = 0; i < b.table->nNumberOfItems; ++i) {
        const sPercentD& entry = durations.LossAndDurationTab[i];
        BuildDurationItem(p, entry.nPercent, entry.nDuration, b.state, &b.table->aItem[i], i);
    }
    *b.state = sServerPercent{};
}

// Loss law 11: the one-in-N walk with the loss tables' trace lines. With N of a table or more at
// most one frame of a table is hit: the table says which ("New 1/N") or that it loses none; a
// state left past N (a larger N before) is told and hits at once. Smaller N: each hit is told
// while TRACE_PACKET is on too.
void LossOneOutOfN(const sLawParameters& p, const LossBuild& b) {
    const double percentD = p.u.tPercent.d;
    sServerPercent* state = b.state;
    int32_t* values = b.table->anValue;
    const double n = std::trunc(percentD);
    const int buffer = static_cast<int>(state->nCurBuffer);
    if (n >= 1.0 && static_cast<double>(state->nCurRange) >= n) {
        TRACE_IF(TRACE_GENERAL, "LOST table %d RANGE EXCEEDED (%d/%d)!", b.slot,
                 static_cast<int>(state->nCurRange), static_cast<int>(n));
    }
    if (!FillOneOutOfN(n, state, values, kTableValues, kHitValue)) return;
    if (n >= kLawTableValues) {
        const int32_t* hit = std::find(values, values + kTableValues, kHitValue);
        if (hit != values + kTableValues) {
            TRACE_IF(TRACE_INFO, "New 1/N %.1f table %d buf %d #pkt %d", percentD, b.slot, buffer,
                     static_cast<int>(hit - values));
        } else {
            TRACE_IF(TRACE_FLOW, "1/N %.1f table %d buf %d NO LOST", percentD, b.slot, buffer);
        }
        state->nCurBuffer += 1;
        return;
    }
    const uint32_t mask = nTraceLevel.load(std::memory_order_relaxed);
    if ((mask & TRACE_PACKET) == 0 || (mask & TRACE_INFO) == 0) return;
    for (int i = 0; i < kTableValues; ++i) {
        if (values[i] == kHitValue) {
            WriteTrace(TRACE_INFO, "Old 1/N %.1f table %d buf %d #pkt %d", percentD, b.slot, buffer,
                       i);
        }
    }
}

void LossDuplicationUniform(const sLawParameters& p, const LossBuild& b) {
    const sDupUniform& dup = p.u.tDupUniform;
    for (int i = 0; i < kTableValues; ++i) {
        int32_t draw = LawValueToInt(GetNextLawValue(b.draw, p));
        b.table->anValue[i] = draw < dup.nThreshold ? 0 : DuplicateValue(dup.nDupMin, dup.nDupMax);
    }
}

void LossDuplicationOneOutOfM(const sLawParameters& p, const LossBuild& b) {
    const sPercent& percent = p.u.tPercent;
    sServerPercent* state = b.state;
    const double m = std::trunc(percent.d);
    for (int i = 0; i < kTableValues; ++i) {
        uint64_t c = state->nCurRange + 1;
        if (m >= 1.0 && static_cast<double>(c) >= m) {
            b.table->anValue[i] = DuplicateValue(percent.nDupMin, percent.nDupMax);
            state->nCurRange = 0;
        } else {
            b.table->anValue[i] = 0;
            state->nCurRange = m >= 1.0 ? c : 0;
        }
    }
}

void LossNThenDuplicateM(const sLawParameters& p, const LossBuild& b) {
    const sPercent& percent = p.u.tPercent;
    sServerPercent* state = b.state;
    int32_t* v = b.table->anValue;
    const double lossN = std::trunc(percent.n);
    const double dupM = std::trunc(percent.d);
    for (int i = 0; i < kTableValues; ++i) {
        uint64_t c = state->nCurRange + 1;
        if (lossN >= 1.0 && static_cast<double>(c) >= lossN) {
            v[i] = kHitValue;
            state->nCurRange = 0;
            continue;
        }
        state->nCurRange = lossN >= 1.0 ? c : 0;
        uint64_t k = uint64_t{state->nSecondLawCurRange} + 1;
        if (dupM >= 1.0 && static_cast<double>(k) >= dupM) {
            v[i] = DuplicateValue(percent.nDupMin, percent.nDupMax);
            state->nSecondLawCurRange = 0;
        } else {
            v[i] = 0;
            state->nSecondLawCurRange = dupM >= 1.0 ? static_cast<xsd__unsignedLong>(k) : 0;
        }
    }
}

void LossMos(const sLawParameters& p, const LossBuild& b) {
    b.table->nMode = LOST_MOS;
    b.table->nThreshold = LawValueToInt(p.u.tMOS.dMOS * 10);
}

// Loss law 4: the loss values of the file, with the law's threshold.
bool LossFromValueFile(const sLawList& law, int flow, int side, LOSTTABLE* table) {
    table->nThreshold = LawValueToInt(law.sParam.u.tFile.dPartieFixe);
    TRACE_IF(TRACE_FLOW, "Loss from file Ctxt %d Interface %d", flow, side);
    if (!CopyLostLawFile(table->anValue, flow, side)) {
        TRACE_IF(TRACE_GENERAL, "LostLawThread Ctxt %d Interface %d CAN'T GET FILE DATA", flow,
                 side);
        return false;
    }
    return true;
}

// Loss law 10: one duration item per (percentage, duration) pair of the loss file.
bool LossFromPairFile(const sLawList& law, int flow, int side, LOSTTABLE* table) {
    table->nMode = LOST_DURATION;
    TRACE_IF(TRACE_FLOW, "%% loss and duration from file Ctxt %d Interface %d", flow, side);
    sServerPercent state{};
    const bool any = WithLostFileValues(flow, side, [&](const int32_t* values, int32_t count) {
        for (int32_t i = 0; i + 1 < count && table->nNumberOfItems < kLostItems; i += 2) {
            LOSTITEM& item = table->aItem[table->nNumberOfItems];
            BuildDurationItem(law.sParam, static_cast<double>(static_cast<uint32_t>(values[i])),
                              values[i + 1], &state, &item, table->nNumberOfItems, true);
            table->nNumberOfItems += 1;
        }
    });
    if (!any) TRACE_IF(TRACE_GENERAL, "CopyLostLawFile WITHOUT value");
    return table->nNumberOfItems > 0;
}

void TraceLossUniform(const sLawParameters&, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Loss Uniform Ctxt %d Interface %d", flow, side);
}
void TraceLossBurstUniform(const sLawParameters&, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Loss Unif. Correlated Ctxt %d Interface %d", flow, side);
}
void TraceLossPercentage(const sLawParameters& p, int flow, int side, int slot) {
    TRACE_IF(TRACE_FLOW, "Percent Thread Id x%x Ctxt %d Interface %d table %d %f%%", LawThreadTag(),
             flow, side, slot, p.u.tPercent.d);
}
void TraceLossPercentageDuration(const sLawParameters& p, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Loss percent + duration %d values Ctxt %d Interface %d",
             p.u.tPercentDuration.nNumberOfItems, flow, side);
}
void TraceLossOneOutOfN(const sLawParameters& p, int flow, int side, int slot) {
    TRACE_IF(TRACE_FLOW, "ThreadID x%x 1/N table %d Ctxt %d Interface %d 1/%f", LawThreadTag(),
             slot, flow, side, p.u.tPercent.d);
}
void TraceLossDuplicationUniform(const sLawParameters&, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Loss Unif. duplicated Ctxt %d Interface %d", flow, side);
}
// Loss law 13 and content law 8.
void TracePercentage(const sLawParameters& p, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Percent Ctxt %d Interface %d %f%%", flow, side, p.u.tPercent.d);
}
void TraceLossDuplicationOneOutOfM(const sLawParameters& p, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "1/M Ctxt %d Interface %d 1/%f", flow, side, p.u.tPercent.d);
}
void TraceLossNThenDuplicateM(const sLawParameters& p, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "Loss 1/%d Dup 1/%d Ctxt %d Interface %d",
             static_cast<int>(p.u.tPercent.n), static_cast<int>(p.u.tPercent.d), flow, side);
}

// ---- delay ----

void DelayDraws(const sLawParameters& p, LawDraw draw, int, int, DELAYTABLE* table) {
    FillDraws(p, draw, table->anValue);
}

void DelayUniform(const sLawParameters& p, LawDraw draw, int, int, DELAYTABLE* table) {
    sLawParameters uniform = p;
    uniform.u.tUniform.dSeuil = 0;
    uniform.u.tUniform.dSeuilComp = 0;
    for (int i = 0; i < kTableValues; ++i) {
        int64_t value = int64_t{LawValueToInt(GetNextLawValue(draw, uniform))} + p.u.tUniform.uInc;
        table->anValue[i] = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    }
}

void DelayCadence(const sLawParameters&, LawDraw, int, int, DELAYTABLE* table) {
    table->eType = DELAY_CADENCE;
}

void DelayRouterConstant(const sLawParameters& p, LawDraw, int, int, DELAYTABLE* table) {
    const sThroughput& router = p.u.tThroughput;
    table->eType = DELAY_TX;
    table->nThroughput = static_cast<int32_t>(router.unThroughput);
    table->nConstantDelay = LawValueToInt(router.unConstantDelay);
    table->nMaxMem = LawValueToInt(router.unMaxMemory);
    TRACE_IF(TRACE_GENERAL, "(DBG) Delay Throughput %ld Cst %ld MaxMem %ld",
             static_cast<long>(router.unThroughput), static_cast<long>(router.unConstantDelay),
             static_cast<long>(router.unMaxMemory));
}

// Delay law 6: the values come from the file, with the constant added as they are copied.
void DelayFromFileOnly(const sLawParameters&, LawDraw, int, int, DELAYTABLE*) {}

void DelayRouterFile(const sLawParameters& p, LawDraw, int, int, DELAYTABLE* table) {
    table->eType = DELAY_TXFILE;
    table->nThroughput = static_cast<int32_t>(p.u.tThroughput.unThroughput);
    table->nMaxMem = LawValueToInt(p.u.tThroughput.unMaxMemory);
}

void DelayBandwidth(const sLawParameters& p, LawDraw, int, int, DELAYTABLE* table) {
    table->eType = DELAY_BANDWIDTH;
    table->nConstantDelay = LawValueToInt(p.u.tFile.dPartieFixe);
}

void DelayJitterDuration(const sLawParameters& p, LawDraw, int flow, int side, DELAYTABLE* table) {
    const sPercentDuration& durations = p.u.tPercentDuration;
    int items = durations.nNumberOfItems;
    if (items < 0) items = 0;
    if (items > kPercentDurationItems) items = kPercentDurationItems;
    TRACE_IF(TRACE_FLOW, "Jitter + duration %d values Ctxt %d Interface %d", items, flow, side);
    table->eType = DELAY_JITTER_DURATION;
    table->nNbPairs = items;
    std::memset(table->anValue, 0, sizeof(table->anValue));
    for (int i = 0; i < items; ++i) {
        const sPercentD& entry = durations.LossAndDurationTab[i];
        table->anValue[2 * i] = LawValueToInt(entry.nPercent);
        table->anValue[2 * i + 1] = entry.nDuration;
    }
}

void DelayBandwidthJitter(const sLawParameters&, LawDraw, int, int, DELAYTABLE* table) {
    table->eType = DELAY_BANDWIDTH_JITTER;
}

int32_t RandomStart(int32_t count) {
    return theRandom.NextInRange(0, count - 1);
}

// A cadence or jitter file may start at a random place (tMOS.dMOS set to 1 by the client).
int32_t (*StartOf(const sLawParameters& p))(int32_t) {
    return p.u.tMOS.dMOS == 1.0 ? RandomStart : nullptr;
}

void CopyCadences(const sLawParameters& p, int flow, int side, int, DELAYTABLE* table) {
    CopyDelayLawFile(table->anValue, flow, side, 0, StartOf(p));
}

void CopyJitters(const sLawParameters& p, int flow, int side, int, DELAYTABLE* table) {
    CopyDelayLawFile(table->anValue, flow, side, LawValueToInt(p.u.tFile.dPartieFixe), StartOf(p));
}

void CopyRouterCadences(const sLawParameters&, int flow, int side, int, DELAYTABLE* table) {
    CopyDelayLawFile(table->anValue, flow, side, 0);
}

void CopyThroughputDurations(const sLawParameters&, int flow, int side, int slot,
                             DELAYTABLE* table) {
    TRACE_IF(TRACE_FLOW, "DelayThread (Througput+Time file) Ctxt %d Intf %d table %d Constant %d",
             flow, side, slot, table->nConstantDelay);
    CopyDelayLawFile(table->anValue, flow, side, 0, nullptr, 2);
}

void CopyThroughputDelayDurations(const sLawParameters&, int flow, int side, int,
                                  DELAYTABLE* table) {
    CopyDelayLawFile(table->anValue, flow, side, 0, nullptr, 3);
}

// ---- content ----

void ContentThreshold(const sLawParameters& p, LawDraw draw, sServerPercent*, int32_t* values) {
    const int32_t threshold = LawValueToInt(p.u.tUniform.dSeuil);
    for (int i = 0; i < kTableValues; ++i) {
        values[i] = LawValueToInt(GetNextLawValue(draw, p)) >= threshold;
    }
}

// The ranges run on across tables, as for loss, so that no range is cut short.
void ContentPercentage(const sLawParameters& p, LawDraw, sServerPercent* state, int32_t* values) {
    FillPercentageValues(p, state, values, kTableValues, [] { return kHitValue; });
}

void ContentOneOutOfN(const sLawParameters& p, LawDraw, sServerPercent* state, int32_t* values) {
    FillOneOutOfN(std::trunc(p.u.tPercent.d), state, values, kTableValues, kHitValue);
}

void TraceContentOneOutOfN(const sLawParameters& p, int flow, int side, int) {
    TRACE_IF(TRACE_FLOW, "1/N Ctxt %d Interface %d 1/%f", flow, side, p.u.tPercent.d);
}

// ---- the builders of the rows ----

constexpr LawBuilder kBuiltByTheGenerator{};  // loss law 0: FixLostThread builds its table

constexpr LawBuilder kLossUniform{
    .draw = LawDraw::kUniform, .loss = LossUniform, .trace = TraceLossUniform};
constexpr LawBuilder kLossBurstUniform{
    .draw = LawDraw::kUniform, .loss = LossBurstUniform, .trace = TraceLossBurstUniform};
constexpr LawBuilder kLossFile{.lossFromFile = LossFromValueFile};
constexpr LawBuilder kLossPercentage{.draw = LawDraw::kGenerator,
                                     .drawsPositions = true,
                                     .loss = LossPercentage,
                                     .trace = TraceLossPercentage};
constexpr LawBuilder kLossPercentageDuration{.draw = LawDraw::kGenerator,
                                             .drawsPositions = true,
                                             .loss = LossPercentageDuration,
                                             .trace = TraceLossPercentageDuration};
constexpr LawBuilder kLossFilePercentageDuration{
    .draw = LawDraw::kGenerator, .drawsPositions = true, .lossFromFile = LossFromPairFile};
constexpr LawBuilder kLossOneOutOfN{
    .draw = LawDraw::kGenerator, .loss = LossOneOutOfN, .trace = TraceLossOneOutOfN};
constexpr LawBuilder kLossDuplicationUniform{.draw = LawDraw::kDupUniform,
                                             .loss = LossDuplicationUniform,
                                             .trace = TraceLossDuplicationUniform};
constexpr LawBuilder kLossDuplicationPercentage{.draw = LawDraw::kGenerator,
                                                .drawsPositions = true,
                                                .loss = LossDuplicationPercentage,
                                                .trace = TracePercentage};
constexpr LawBuilder kLossDuplicationOneOutOfM{.draw = LawDraw::kGenerator,
                                               .loss = LossDuplicationOneOutOfM,
                                               .trace = TraceLossDuplicationOneOutOfM};
constexpr LawBuilder kLossNThenDuplicateM{
    .draw = LawDraw::kGenerator, .loss = LossNThenDuplicateM, .trace = TraceLossNThenDuplicateM};
constexpr LawBuilder kLossMos{.loss = LossMos};

constexpr LawBuilder kDelayConstant{.draw = LawDraw::kConstant, .delay = DelayDraws};
constexpr LawBuilder kDelayUniform{.draw = LawDraw::kUniform, .delay = DelayUniform};
constexpr LawBuilder kDelayExponential{.draw = LawDraw::kExponential, .delay = DelayDraws};
constexpr LawBuilder kDelayFile{.delay = DelayCadence, .delayFromFile = CopyCadences};
constexpr LawBuilder kDelayRouterConstant{.delay = DelayRouterConstant};
constexpr LawBuilder kDelayConstantFile{.delay = DelayFromFileOnly, .delayFromFile = CopyJitters};
constexpr LawBuilder kDelayRouterFile{.delay = DelayRouterFile,
                                      .delayFromFile = CopyRouterCadences};
constexpr LawBuilder kDelayConstantFileThroughputDuration{.delay = DelayBandwidth,
                                                          .delayFromFile = CopyThroughputDurations};
constexpr LawBuilder kDelayJitterDuration{.delay = DelayJitterDuration};
constexpr LawBuilder kDelayFileThroughputDelayDuration{
    .delay = DelayBandwidthJitter, .delayFromFile = CopyThroughputDelayDurations};

constexpr LawBuilder kContentUniform{.draw = LawDraw::kUniform, .content = ContentThreshold};
constexpr LawBuilder kContentPercentage{.draw = LawDraw::kGenerator,
                                        .drawsPositions = true,
                                        .content = ContentPercentage,
                                        .trace = TracePercentage};
constexpr LawBuilder kContentOneOutOfN{
    .draw = LawDraw::kGenerator, .content = ContentOneOutOfN, .trace = TraceContentOneOutOfN};
constexpr LawBuilder kContentNormal{.draw = LawDraw::kNormal, .content = ContentThreshold};

// ---------------------------------------------------------------------------------------------
// The rows
// ---------------------------------------------------------------------------------------------

namespace r = law_range;

#define V PELLIX_LAW_VALUE

constexpr LawValue kNbPaquet = V(tFixe, uNbPaquet, kUnsigned);
constexpr LawValue kRetardFixe = V(tFixe, dRetardFixe, kDouble);
constexpr LawValue kAlpha = V(tUniform, dAlpha, kDouble);
constexpr LawValue kBeta = V(tUniform, dBeta, kDouble);
constexpr LawValue kSeuil = V(tUniform, dSeuil, kDouble);
constexpr LawValue kSeuilComp = V(tUniform, dSeuilComp, kDouble);
constexpr LawValue kInc = V(tUniform, uInc, kUnsigned);
constexpr LawValue kAverage = V(tGauss, Average, kDouble);
constexpr LawValue kDeviation = V(tGauss, StandardDeviation, kDouble);
constexpr LawValue kGaussSeuil = V(tGauss, dSeuil, kDouble);
constexpr LawValue kLambda = V(tExpo, dLambda, kDouble);
constexpr LawValue kExpoFixe = V(tExpo, dRetardFixe, kDouble);
constexpr LawValue kMaximum = V(tExpo, dMaximum, kDouble);
constexpr LawValue kFileName = V(tFile, acFileName, kText);
constexpr LawValue kPartieFixe = V(tFile, dPartieFixe, kDouble);
constexpr LawValue kPairFileName = V(tPercentDurationFile, acFileName, kText);
constexpr LawValue kItems = V(tPercentDuration, nNumberOfItems, kInt);
constexpr LawValue kThroughput = V(tThroughput, unThroughput, kUnsigned);
constexpr LawValue kRouterDelay = V(tThroughput, unConstantDelay, kUnsigned);
constexpr LawValue kMaxMemory = V(tThroughput, unMaxMemory, kUnsigned);
constexpr LawValue kRouterFileName = V(tThroughput, acFileName, kText);
constexpr LawValue kPercentD = V(tPercent, d, kDouble);
constexpr LawValue kPercentN = V(tPercent, n, kDouble);
constexpr LawValue kDupMin = V(tPercent, nDupMin, kInt);
constexpr LawValue kDupMax = V(tPercent, nDupMax, kInt);
constexpr LawValue kDupAlpha = V(tDupUniform, nAlpha, kInt);
constexpr LawValue kDupBeta = V(tDupUniform, nBeta, kInt);
constexpr LawValue kDupThreshold = V(tDupUniform, nThreshold, kInt);
constexpr LawValue kDupUniformMin = V(tDupUniform, nDupMin, kInt);
constexpr LawValue kDupUniformMax = V(tDupUniform, nDupMax, kInt);
constexpr LawValue kMos = V(tMOS, dMOS, kDouble);

#undef V

static_assert(sizeof(su::tFile.acFileName) == kLawPathSize);
static_assert(sizeof(su::tThroughput.acFileName) == kLawPathSize);
static_assert(sizeof(su::tPercentDurationFile.acFileName) == kLawPathSize);

constexpr const char* kUniformBounds = "uniform bounds out of range";
constexpr const char* kUniformThreshold = "uniform threshold out of range";
constexpr const char* kConstantDelay = "constant delay out of range";
constexpr const char* kPercentageRefusal = "percentage out of range";
constexpr const char* kOneOutOfN = "one-out-of-N count out of range";

// The uniform loss laws (1 and 3) read whole bounds and thresholds; their changed bounds, and
// those of law 12, are checked as whole values before they are written.
constexpr std::array<LawRange, 4> kUniformLossRanges{{{kAlpha, r::kWhole, kUniformBounds},
                                                      {kBeta, r::kWhole, kUniformBounds},
                                                      {kSeuil, r::kWhole, kUniformThreshold},
                                                      {kSeuilComp, r::kWhole, kUniformThreshold}}};
constexpr std::array<LawChangeTarget, 2> kUniformLossChanges{
    {{kAlpha, r::kWhole, kUniformBounds}, {kBeta, r::kWhole, kUniformBounds}}};

constexpr LawDescriptor kLaws[] = {
    // ---- loss ----
    {.kind = LAW_KIND_LOSS,
     .law = LAW_CONSTANT,
     .family = "Loss: Constant Law",
     .members = LAW_MEMBER_FIXE,
     .ranges = {{{kNbPaquet, r::kOneTable, "fixed count above one table"}}},
     .report = {{{"# packets=%d", {kNbPaquet}}}},
     .builder = &kBuiltByTheGenerator},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_UNIFORM,
     .family = "Loss: Uniform Law",
     .members = LAW_MEMBER_UNIFORM,
     .ranges = kUniformLossRanges,
     .changes = kUniformLossChanges,
     .report = {{{"Alpha=%d - Beta=%d - Threshold=%d", {kAlpha, kBeta, kSeuil}}}},
     .builder = &kLossUniform},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_BURST_UNIFORM,
     .family = "Loss: Burst Uniform Law",
     .members = LAW_MEMBER_UNIFORM,
     .ranges = kUniformLossRanges,
     .changes = kUniformLossChanges,
     .report = {{{"Alpha=%d - Beta=%d - Threshold(n)=%d - threshold(n+x)=%d - Depth=%d",
                  {kAlpha, kBeta, kSeuil, kSeuilComp, kInc}}}},
     .builder = &kLossBurstUniform},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_FILE,
     .family = "Loss: File (Loss Values)",
     .members = LAW_MEMBER_FILE,
     .ranges = {{{kPartieFixe, r::kWhole, "file threshold out of range"}}},
     .report = {{{"File '%s' - Threshold=%d", {kFileName, kPartieFixe}}}},
     .file = kFileName,
     .builder = &kLossFile},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_PERCENTAGE,
     .family = "Loss: Percentage",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kPercentage, kPercentageRefusal}}},
     .changes = {{{kPercentD}}},
     .report = {{{"Percentage=%f%%", {kPercentD}}}},
     .builder = &kLossPercentage},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_PERCENTAGE_DURATION,
     .family = "Loss: Percentage & Duration",
     .members = LAW_MEMBER_PERCENT | LAW_MEMBER_PERCENT_DURATION,
     .ranges = {{{kPercentD, r::kPercentage, kPercentageRefusal}}},
     .items = r::kPercentage,
     .report = {{{"%d values have been defined", {kItems}}}},
     .builder = &kLossPercentageDuration},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_FILE_PERCENTAGE_DURATION,
     .family = "Loss: File (Percentage & Duration)",
     .members = LAW_MEMBER_PERCENT_DURATION_FILE,
     .report = {{{"File '%s'", {kPairFileName}}}},
     .file = kPairFileName,
     .filePairs = true,
     .builder = &kLossFilePercentageDuration},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_ONE_OUT_OF_N,
     .family = "Loss: 1 Packet out of N",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kCount, kOneOutOfN}}},
     .changes = {{{kPercentD}}},
     .report = {{{"1 out of %d (1 out of N)", {kPercentD}}}},
     .builder = &kLossOneOutOfN},
    // Its changed values land in tUniform, as they always have: checked like the uniform bounds,
    // they change nothing it draws.
    {.kind = LAW_KIND_LOSS,
     .law = LAW_DUPLICATION_UNIFORM,
     .family = "Duplication: Uniform Law",
     .members = LAW_MEMBER_DUP_UNIFORM | LAW_MEMBER_UNIFORM,
     .changes = kUniformLossChanges,
     .report = {{{"Duplication Alpha=%d - Beta=%d - Threshold=%d - Range [%d,%d]",
                  {kDupAlpha, kDupBeta, kDupThreshold, kDupUniformMin, kDupUniformMax}}}},
     .builder = &kLossDuplicationUniform},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_DUPLICATION_PERCENTAGE,
     .family = "Duplication: Percentage",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kPercentage, kPercentageRefusal}}},
     .changes = {{{kPercentD}}},
     .report = {{{"Duplication Percentage=%g%% - Range [%d,%d]", {kPercentD, kDupMin, kDupMax}}}},
     .builder = &kLossDuplicationPercentage},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_DUPLICATION_ONE_OUT_OF_M,
     .family = "Duplication:  1 Packet out of M",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kCount, kOneOutOfN}}},
     .changes = {{{kPercentD}}},
     .report = {{{"Duplication 1 out of %d - Range [%d,%d]", {kPercentD, kDupMin, kDupMax}}}},
     .builder = &kLossDuplicationOneOutOfM},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_LOSS_N_THEN_DUPLICATE_M,
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kCount, kOneOutOfN}, {kPercentN, r::kCount, kOneOutOfN}}},
     .changes = {{{kPercentD}, {kPercentN}}},
     .report = {{{"Loss 1 out of %d and Duplication 1 out of %d - Range [%d,%d]",
                  {kPercentN, kPercentD, kDupMin, kDupMax}}}},
     .builder = &kLossNThenDuplicateM},
    {.kind = LAW_KIND_LOSS,
     .law = LAW_MOS,
     .members = LAW_MEMBER_MOS,
     .ranges = {{{kMos, r::kMos, "MOS out of range"}}},
     .changes = {{{kMos}}},
     .builder = &kLossMos},

    // ---- delay ----
    {.kind = LAW_KIND_DELAY,
     .law = LAW_CONSTANT,
     .family = "Constant Delay",
     .members = LAW_MEMBER_FIXE,
     .ranges = {{{kRetardFixe, r::kMilliseconds, kConstantDelay}}},
     .changes = {{{kRetardFixe}}},
     .report = {{{"Constant Delay=%d", {kRetardFixe}}}},
     .builder = &kDelayConstant},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_UNIFORM,
     .family = "Constant Delay & Uniform Jitter",
     .members = LAW_MEMBER_UNIFORM,
     .ranges = {{{kAlpha, r::kMilliseconds, kUniformBounds},
                 {kBeta, r::kMilliseconds, kUniformBounds}}},
     .changes = {{{kAlpha}, {kBeta}}},
     .report = {{{"Alpha=%d - Beta=%d - Contant Delay=%d", {kAlpha, kBeta, kInc}}}},
     .builder = &kDelayUniform},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_EXPONENTIAL,
     .family = "Constant Delay & Exponential Jitter",
     .members = LAW_MEMBER_EXPO,
     .ranges = {{{kLambda, r::kRate, "exponential rate out of range"},
                 {kExpoFixe, r::kMilliseconds, kConstantDelay},
                 {kMaximum, r::kMaximum, "exponential maximum out of range"}}},
     .changes = {{{kLambda}, {kExpoFixe}}},
     .report = {{{"Lambda=%d - Maximum from the Law=%d - Constant Delay=%d ",
                  {kLambda, kMaximum, kExpoFixe}}}},
     .builder = &kDelayExponential},
    // tMOS.dMOS of 1 starts the cadence and jitter files at a random place.
    {.kind = LAW_KIND_DELAY,
     .law = LAW_FILE,
     .family = "File (Packet Sending Minimum Cadences)",
     .members = LAW_MEMBER_FILE | LAW_MEMBER_MOS,
     .report = {{{"Minimum Cadences File '%s'", {kFileName}}}},
     .file = kFileName,
     .fileTrace = LawFileTrace::kNameAndConstant,
     .builder = &kDelayFile},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_ROUTER_CONSTANT,
     .family = "Router Simulation & Constant Delay",
     .members = LAW_MEMBER_THROUGHPUT,
     .changes = {{{kThroughput, r::kUInt32, "throughput out of range"},
                  {kRouterDelay, r::kUInt32, kConstantDelay}}},
     .report = {{{"IP Throughput=%d - Contant Delay=%d - Maximum memory=%d",
                  {kThroughput, kRouterDelay, kMaxMemory}}}},
     .builder = &kDelayRouterConstant},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_CONSTANT_FILE,
     .family = "Constant Delay & File (Jitter)",
     .members = LAW_MEMBER_FILE | LAW_MEMBER_MOS,
     .ranges = {{{kPartieFixe, r::kMilliseconds, kConstantDelay}}},
     .report = {{{"File '%s' - Constant Delay=%d", {kFileName, kPartieFixe}}}},
     .file = kFileName,
     .fileTrace = LawFileTrace::kNameAndConstant,
     .builder = &kDelayConstantFile},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_ROUTER_FILE,
     .family = "Router Simulation & File (Packet Sending Minimum Cadences)",
     .members = LAW_MEMBER_THROUGHPUT,
     .report = {{{"IP Throughput=%d - Maximum memory=%d", {kThroughput, kMaxMemory}},
                 {"Minimum Cadences File '%s'", {kRouterFileName}}}},
     .file = kRouterFileName,
     .builder = &kDelayRouterFile},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_CONSTANT_FILE_THROUGHPUT_DURATION,
     .family = "Constant Delay & File (Throughput & Duration)",
     .members = LAW_MEMBER_FILE,
     .ranges = {{{kPartieFixe, r::kMilliseconds, kConstantDelay}}},
     .report = {{{"File '%s' - Constant Delay=%d", {kFileName, kPartieFixe}}}},
     .file = kFileName,
     .fileTrace = LawFileTrace::kNameAndConstant,
     .builder = &kDelayConstantFileThroughputDuration},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_JITTER_DURATION,
     .family = "Jitter & Duration",
     .members = LAW_MEMBER_PERCENT_DURATION,
     .items = r::kMilliseconds,
     .report = {{{"%d values have been defined", {kItems}}}},
     .builder = &kDelayJitterDuration},
    {.kind = LAW_KIND_DELAY,
     .law = LAW_FILE_THROUGHPUT_DELAY_DURATION,
     .family = "File (Throughput Delay Duration)",
     .members = LAW_MEMBER_FILE,
     .report = {{{"Throughput + Delay File '%s'", {kFileName}}}},
     .file = kFileName,
     .fileTrace = LawFileTrace::kName,
     .builder = &kDelayFileThroughputDelayDuration},

    // ---- content ----
    {.kind = LAW_KIND_PACKET,
     .law = LAW_UNIFORM,
     .family = "Uniform Law",
     .members = LAW_MEMBER_UNIFORM,
     .ranges = {{{kAlpha, r::kWhole, kUniformBounds},
                 {kBeta, r::kWhole, kUniformBounds},
                 {kSeuil, r::kWhole, kUniformThreshold}}},
     .report = {{{"Alpha=%d - Beta=%d - Threshold=%d", {kAlpha, kBeta, kSeuil}}}},
     .builder = &kContentUniform},
    {.kind = LAW_KIND_PACKET,
     .law = LAW_PERCENTAGE,
     .family = "Percentage",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kPercentage, kPercentageRefusal}}},
     .report = {{{"Percentage=%f%%", {kPercentD}}}},
     .builder = &kContentPercentage},
    {.kind = LAW_KIND_PACKET,
     .law = LAW_ONE_OUT_OF_N,
     .family = "1 Packet out of N",
     .members = LAW_MEMBER_PERCENT,
     .ranges = {{{kPercentD, r::kCount, kOneOutOfN}}},
     .report = {{{"1 out of %d (1 out of N)", {kPercentD}}}},
     .builder = &kContentOneOutOfN},
    // The threshold that the table compares the draws with is tUniform.dSeuil; the report shows
    // tGauss.dSeuil.
    {.kind = LAW_KIND_PACKET,
     .law = LAW_NORMAL,
     .family = "Normal Law (Laplace - Gauss)",
     .members = LAW_MEMBER_GAUSS | LAW_MEMBER_UNIFORM,
     .ranges = {{{kAverage, r::kWhole, "normal law out of range"},
                 {kDeviation, r::kCount, "normal law out of range"},
                 {kSeuil, r::kWhole, kUniformThreshold}}},
     .report = {{{"Average=%d - Standard Deviation=%d - Threshold=%d",
                  {kAverage, kDeviation, kGaussSeuil}}}},
     .builder = &kContentNormal},
};

const char* At(const su& u, LawValue value) {
    return reinterpret_cast<const char*>(&u) + value.offset;
}

}  // namespace

std::span<const LawDescriptor> LawDescriptors() {
    return kLaws;
}

const LawDescriptor* FindLawDescriptor(eLawKind kind, int law) {
    for (const LawDescriptor& row : kLaws) {
        if (row.kind == kind && row.law == law) return &row;
    }
    return nullptr;
}

double LawNumber(const su& u, LawValue value) {
    switch (value.type) {
        case LawValueType::kDouble: {
            double number;
            std::memcpy(&number, At(u, value), sizeof number);
            return number;
        }
        case LawValueType::kUnsigned: {
            unsigned number;
            std::memcpy(&number, At(u, value), sizeof number);
            return number;
        }
        case LawValueType::kInt: {
            int number;
            std::memcpy(&number, At(u, value), sizeof number);
            return number;
        }
        case LawValueType::kNone:
        case LawValueType::kText:
            break;
    }
    return 0.0;
}

void SetLawNumber(su& u, LawValue value, double number) {
    char* at = reinterpret_cast<char*>(&u) + value.offset;
    switch (value.type) {
        case LawValueType::kDouble:
            std::memcpy(at, &number, sizeof number);
            break;
        case LawValueType::kUnsigned: {
            const unsigned whole = LawValueToUInt(number);
            std::memcpy(at, &whole, sizeof whole);
            break;
        }
        case LawValueType::kInt: {
            const int whole = LawValueToInt(number);
            std::memcpy(at, &whole, sizeof whole);
            break;
        }
        case LawValueType::kNone:
        case LawValueType::kText:
            break;
    }
}

std::string_view LawText(const su& u, LawValue value) {
    const LawPathField* field = LawTextField(u, value);
    return field != nullptr ? FieldText(*field) : std::string_view();
}

LawPathField* LawTextField(su& u, LawValue value) {
    if (value.type != LawValueType::kText) return nullptr;
    return reinterpret_cast<LawPathField*>(reinterpret_cast<char*>(&u) + value.offset);
}

const LawPathField* LawTextField(const su& u, LawValue value) {
    if (value.type != LawValueType::kText) return nullptr;
    return reinterpret_cast<const LawPathField*>(At(u, value));
}

const LawBuilder* FindLawBuilder(eLawKind kind, int law) {
    const LawDescriptor* row = FindLawDescriptor(kind, law);
    return row != nullptr ? row->builder : nullptr;
}

bool LawDrawsPositions(int law) {
    for (const LawDescriptor& row : kLaws) {
        if (row.law == law && row.builder->drawsPositions) return true;
    }
    return false;
}
