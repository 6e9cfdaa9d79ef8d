#include "service/OperationChecks.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/Dimensions.h"
#include "engine/Random.h"

namespace {

constexpr double kInt32Max = 2147483647.0;
constexpr double kUInt32Max = 4294967295.0;
constexpr int kDurationItems = 50;
constexpr int kPatternDigits = 50;
constexpr size_t kUploadNameMax = 64;

// A range check that NaN fails.
bool Within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

bool IsPercentage(double value) {
    return Within(value, 0.0, 100.0);
}
bool IsDelayMs(double value) {
    return Within(value, 0.0, kInt32Max);
}
bool IsWhole32(double value) {
    return Within(value, -kInt32Max - 1.0, kInt32Max);
}
bool IsCount(double value) {
    return Within(value, 0.0, kInt32Max);
}

// Items of a percentage-and-duration law: a count of 0..50, each value in range and each
// duration not negative.
const char* CheckDurationItems(const sPercentDuration& items, bool (*valueInRange)(double)) {
    if (items.nNumberOfItems < 0 || items.nNumberOfItems > kDurationItems) {
        return "duration item count out of range";
    }
    for (int i = 0; i < items.nNumberOfItems; ++i) {
        const sPercentD& item = items.LossAndDurationTab[i];
        if (!valueInRange(item.nPercent)) return "duration item value out of range";
        if (item.nDuration < 0) return "duration item duration negative";
    }
    return nullptr;
}

const char* CheckLossLaw(const sLawParameters& law) {
    const su& u = law.u;
    switch (law.nLaw) {
        case LAW_CONSTANT:
            return u.tFixe.uNbPaquet <= static_cast<unsigned>(kLawTableValues)
                       ? nullptr
                       : "fixed count above one table";
        case LAW_UNIFORM:
        case LAW_BURST_UNIFORM:
            if (!IsWhole32(u.tUniform.dAlpha) || !IsWhole32(u.tUniform.dBeta)) {
                return "uniform bounds out of range";
            }
            if (!IsWhole32(u.tUniform.dSeuil) || !IsWhole32(u.tUniform.dSeuilComp)) {
                return "uniform threshold out of range";
            }
            return nullptr;
        case LAW_FILE:
            return IsWhole32(u.tFile.dPartieFixe) ? nullptr : "file threshold out of range";
        case LAW_PERCENTAGE:
        case LAW_DUPLICATION_PERCENTAGE:
            return IsPercentage(u.tPercent.d) ? nullptr : "percentage out of range";
        case LAW_PERCENTAGE_DURATION:
            if (!IsPercentage(u.tPercent.d)) return "percentage out of range";
            return CheckDurationItems(u.tPercentDuration, IsPercentage);
        case LAW_ONE_OUT_OF_N:
        case LAW_DUPLICATION_ONE_OUT_OF_M:
            return IsCount(u.tPercent.d) ? nullptr : "one-out-of-N count out of range";
        case LAW_LOSS_N_THEN_DUPLICATE_M:
            return IsCount(u.tPercent.d) && IsCount(u.tPercent.n)
                       ? nullptr
                       : "one-out-of-N count out of range";
        case LAW_MOS:
            return Within(u.tMOS.dMOS, 0.0, 5.0) ? nullptr : "MOS out of range";
        default:
            return nullptr;
    }
}

const char* CheckDelayLaw(const sLawParameters& law) {
    const su& u = law.u;
    switch (law.nLaw) {
        case LAW_CONSTANT:
            return IsDelayMs(u.tFixe.dRetardFixe) ? nullptr : "constant delay out of range";
        case LAW_UNIFORM:
            return IsDelayMs(u.tUniform.dAlpha) && IsDelayMs(u.tUniform.dBeta)
                       ? nullptr
                       : "uniform bounds out of range";
        case LAW_EXPONENTIAL:
            if (!Within(u.tExpo.dLambda, 0.0, kInt32Max)) return "exponential rate out of range";
            if (!IsDelayMs(u.tExpo.dRetardFixe)) return "constant delay out of range";
            if (!Within(u.tExpo.dMaximum, -kInt32Max, kInt32Max)) {
                return "exponential maximum out of range";
            }
            return nullptr;
        case LAW_CONSTANT_FILE:
        case LAW_CONSTANT_FILE_THROUGHPUT_DURATION:
            return IsDelayMs(u.tFile.dPartieFixe) ? nullptr : "constant delay out of range";
        case LAW_JITTER_DURATION:
            return CheckDurationItems(u.tPercentDuration, IsDelayMs);
        default:
            return nullptr;
    }
}

const char* CheckContentLaw(const sLawParameters& law) {
    const su& u = law.u;
    switch (law.nLaw) {
        case LAW_UNIFORM:
            if (!IsWhole32(u.tUniform.dAlpha) || !IsWhole32(u.tUniform.dBeta)) {
                return "uniform bounds out of range";
            }
            return IsWhole32(u.tUniform.dSeuil) ? nullptr : "uniform threshold out of range";
        case LAW_PERCENTAGE:
            return IsPercentage(u.tPercent.d) ? nullptr : "percentage out of range";
        case LAW_ONE_OUT_OF_N:
            return IsCount(u.tPercent.d) ? nullptr : "one-out-of-N count out of range";
        case LAW_NORMAL:
            if (!IsWhole32(u.tGauss.Average) || !Within(u.tGauss.StandardDeviation, 0, kInt32Max)) {
                return "normal law out of range";
            }
            return IsWhole32(u.tUniform.dSeuil) ? nullptr : "uniform threshold out of range";
        default:
            return nullptr;
    }
}

const char* CheckPattern(const sPatternParameters& pattern) {
    if (!pattern.bDefined) return nullptr;
    return pattern.lPatternLength >= 0 && pattern.lPatternLength <= kPatternDigits
               ? nullptr
               : "pattern length out of range";
}

}  // namespace

bool IsListNumber(int number) {
    return number >= 0 && number < kListEntries;
}
bool IsTableNumber(int table) {
    return table == 0 || table == 1;
}

const char* CheckLaw(LawList list, const sLawParameters& law) {
    switch (list) {
        case LawList::kLoss:
            return CheckLossLaw(law);
        case LawList::kDelay:
            return CheckDelayLaw(law);
        case LawList::kContent:
            return CheckContentLaw(law);
    }
    return "unknown law list";
}

const char* ApplyDelayParameters(sLawParameters* law, const sNewLawParameters& parameters) {
    sLawParameters changed = *law;
    const int count = parameters.nNumOfParameters;
    const bool first = count >= 1;
    const bool second = count >= 2;
    const double p1 = parameters.lParam1;
    const double p2 = parameters.lParam2;
    su& u = changed.u;
    switch (changed.nLaw) {
        case LAW_CONSTANT:
            if (first) u.tFixe.dRetardFixe = p1;
            break;
        case LAW_UNIFORM:
            if (first) u.tUniform.dAlpha = p1;
            if (second) u.tUniform.dBeta = p2;
            break;
        case LAW_EXPONENTIAL:
            if (first) u.tExpo.dLambda = p1;
            if (second) u.tExpo.dRetardFixe = p2;
            break;
        case LAW_ROUTER_CONSTANT:
            // Truncated into unsigned 32-bit fields: a value that does not fit is refused
            // rather than wrapped.
            if (first && !Within(p1, 0.0, kUInt32Max)) return "throughput out of range";
            if (second && !Within(p2, 0.0, kUInt32Max)) return "constant delay out of range";
            if (first) u.tThroughput.unThroughput = static_cast<unsigned>(p1);
            if (second) u.tThroughput.unConstantDelay = static_cast<unsigned>(p2);
            break;
        default:
            break;
    }
    if (const char* reason = CheckDelayLaw(changed)) return reason;
    *law = changed;
    return nullptr;
}

const char* ApplyLossParameters(sLawParameters* law, const sNewLawParameters& parameters) {
    sLawParameters changed = *law;
    const int count = parameters.nNumOfParameters;
    const bool first = count >= 1;
    const bool second = count >= 2;
    const double p1 = parameters.lParam1;
    const double p2 = parameters.lParam2;
    su& u = changed.u;
    switch (changed.nLaw) {
        case LAW_UNIFORM:
        case LAW_BURST_UNIFORM:
        case LAW_DUPLICATION_UNIFORM:
            // Law 12 draws from tDupUniform: the values land in tUniform as they always have, so
            // they are checked like the uniform bounds but change nothing it generates.
            if (first) u.tUniform.dAlpha = p1;
            if (second) u.tUniform.dBeta = p2;
            if ((first && !IsWhole32(p1)) || (second && !IsWhole32(p2))) {
                return "uniform bounds out of range";
            }
            break;
        case LAW_PERCENTAGE:
        case LAW_ONE_OUT_OF_N:
        case LAW_DUPLICATION_PERCENTAGE:
        case LAW_DUPLICATION_ONE_OUT_OF_M:
            if (first) u.tPercent.d = p1;
            break;
        case LAW_LOSS_N_THEN_DUPLICATE_M:
            if (first) u.tPercent.d = p1;
            if (second) u.tPercent.n = p2;
            break;
        case LAW_MOS:
            if (first) u.tMOS.dMOS = p1;
            break;
        default:
            break;
    }
    if (const char* reason = CheckLossLaw(changed)) return reason;
    *law = changed;
    return nullptr;
}

const char* CheckPercentDurationPairs(const LawFileValues& values) {
    if (values.count < 2 || values.count % 2 != 0) return "file holds no whole pairs";
    for (int32_t i = 0; i < values.count; i += 2) {
        if (values.values[i] < 0 || values.values[i] > 100) return "file percentage above 100";
        if (values.values[i + 1] <= 0) return "file duration not above 0";
    }
    return nullptr;
}

bool IsSafeUploadName(std::string_view name) {
    if (name.empty() || name.size() > kUploadNameMax || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const char* CheckContextNumbers(const sContext& context) {
    for (int flow = 0; flow < NB_FLOW; ++flow) {
        for (int side = 0; side < kSideCount; ++side) {
            if (!IsListNumber(context.anLawPerte[flow][side]))
                return "loss law number out of range";
            if (!IsListNumber(context.anLawRetard[flow][side])) {
                return "delay law number out of range";
            }
            if (!IsListNumber(context.anLawPacket[flow][side])) {
                return "content law number out of range";
            }
            if (!IsListNumber(context.anMask[flow][side])) return "filter number out of range";
        }
    }
    return nullptr;
}

const char* CheckContextLaws(const sContext& context, int* flow, int* side) {
    for (int f = 0; f < NB_FLOW; ++f) {
        for (int s = 0; s < kSideCount; ++s) {
            *flow = f;
            *side = s;
            const char* reason =
                CheckLossLaw(context.sLawListPerte[context.anLawPerte[f][s]].sParam);
            if (reason == nullptr && context.anLawRetard[f][s] != 0) {
                reason = CheckDelayLaw(context.sLawListRetard[context.anLawRetard[f][s]].sParam);
            }
            if (reason == nullptr) {
                reason = CheckContentLaw(context.sLawListPacket[context.anLawPacket[f][s]].sParam);
            }
            if (reason != nullptr) return reason;
        }
    }
    return nullptr;
}

const char* CheckContextFilters(const sContext& context, FLOWCONTEXT* scratch, int* flow,
                                int* side) {
    auto request = std::make_unique<IPFLOWREQUEST>();
    for (int f = 0; f < NB_FLOW; ++f) {
        for (int s = 0; s < kSideCount; ++s) {
            const int mask = context.anMask[f][s];
            if (mask == 0 && f != OTHER_FLOW) continue;
            *flow = f;
            *side = s;
            const sMaskList& filter = context.sMaskList[mask];
            if (f != OTHER_FLOW) {
                if (const char* reason = CheckPattern(filter.sBasic.sPattern)) return reason;
                if (const char* reason = CheckPattern(filter.sBasic.sRules.sStartWithTrigger)) {
                    return reason;
                }
            }
            BuildFlowRequest(filter, context.anAggregate[f], f, s, *request);
            if (!BuildFlowContext(*request, *scratch)) return "filter criterion cannot be read";
        }
    }
    return nullptr;
}

std::unique_ptr<FLOWCONTEXT> MakeFilterScratch() {
    return std::make_unique<FLOWCONTEXT>();
}
