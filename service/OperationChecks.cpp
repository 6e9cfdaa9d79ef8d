#include "service/OperationChecks.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/Dimensions.h"
#include "engine/LawDescriptors.h"
#include "engine/Random.h"

namespace {

constexpr int kDurationItems = 50;
constexpr int kPatternDigits = 50;
constexpr size_t kUploadNameMax = 64;

// A range check that NaN fails.
bool Within(double value, LawBounds bounds) {
    return std::isfinite(value) && value >= bounds.low && value <= bounds.high;
}

// Items of a percentage-and-duration law: a count of 0..50, each value in range and each
// duration not negative.
const char* CheckDurationItems(const sPercentDuration& items, LawBounds values) {
    if (items.nNumberOfItems < 0 || items.nNumberOfItems > kDurationItems) {
        return "duration item count out of range";
    }
    for (int i = 0; i < items.nNumberOfItems; ++i) {
        const sPercentD& item = items.LossAndDurationTab[i];
        if (!Within(item.nPercent, values)) return "duration item value out of range";
        if (item.nDuration < 0) return "duration item duration negative";
    }
    return nullptr;
}

// The ranges of the law's row, in order; a number with no row in its list is not checked.
const char* CheckRanges(eLawKind kind, const sLawParameters& law) {
    const LawDescriptor* row = FindLawDescriptor(kind, law.nLaw);
    if (row == nullptr) return nullptr;
    for (const LawRange& range : row->ranges) {
        if (range.refusal == nullptr) break;
        if (!Within(LawNumber(law.u, range.value), range.bounds)) return range.refusal;
    }
    if (row->items) return CheckDurationItems(law.u.tPercentDuration, *row->items);
    return nullptr;
}

// Writes the first (count 1 or more) and second (count 2 or more) value where the law's row puts
// them, refusing a value outside a change's own range before anything is written; then checks
// the law. On a refusal `law` is left as it was.
const char* ApplyParameters(eLawKind kind, sLawParameters* law,
                            const sNewLawParameters& parameters) {
    sLawParameters changed = *law;
    if (const LawDescriptor* row = FindLawDescriptor(kind, changed.nLaw)) {
        const double values[] = {parameters.lParam1, parameters.lParam2};
        const int count = parameters.nNumOfParameters < 2 ? parameters.nNumOfParameters : 2;
        for (int i = 0; i < count; ++i) {
            const LawChangeTarget& change = row->changes[i];
            if (change.refusal != nullptr && !Within(values[i], change.bounds)) {
                return change.refusal;
            }
        }
        for (int i = 0; i < count; ++i) {
            const LawChangeTarget& change = row->changes[i];
            if (change.target.IsSet()) SetLawNumber(changed.u, change.target, values[i]);
        }
    }
    if (const char* reason = CheckRanges(kind, changed)) return reason;
    *law = changed;
    return nullptr;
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
            return CheckRanges(LAW_KIND_LOSS, law);
        case LawList::kDelay:
            return CheckRanges(LAW_KIND_DELAY, law);
        case LawList::kContent:
            return CheckRanges(LAW_KIND_PACKET, law);
    }
    return "unknown law list";
}

const char* ApplyDelayParameters(sLawParameters* law, const sNewLawParameters& parameters) {
    return ApplyParameters(LAW_KIND_DELAY, law, parameters);
}

const char* ApplyLossParameters(sLawParameters* law, const sNewLawParameters& parameters) {
    return ApplyParameters(LAW_KIND_LOSS, law, parameters);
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
                CheckRanges(LAW_KIND_LOSS, context.sLawListPerte[context.anLawPerte[f][s]].sParam);
            if (reason == nullptr && context.anLawRetard[f][s] != 0) {
                reason = CheckRanges(LAW_KIND_DELAY,
                                     context.sLawListRetard[context.anLawRetard[f][s]].sParam);
            }
            if (reason == nullptr) {
                reason = CheckRanges(LAW_KIND_PACKET,
                                     context.sLawListPacket[context.anLawPacket[f][s]].sParam);
            }
            if (reason != nullptr) return reason;
        }
    }
    return nullptr;
}

std::string CheckFilter(const sMaskList& filter, int32_t aggregate, int flow, int side,
                        FLOWCONTEXT* scratch) {
    if (flow != OTHER_FLOW) {
        if (const char* reason = CheckPattern(filter.sBasic.sPattern)) return reason;
        if (const char* reason = CheckPattern(filter.sBasic.sRules.sStartWithTrigger)) {
            return reason;
        }
    }
    auto request = std::make_unique<IPFLOWREQUEST>();
    BuildFlowRequest(filter, aggregate, flow, side, *request);
    if (!BuildFlowContext(*request, *scratch)) return "filter criterion cannot be read";
    // The criteria are named as the filter writes them: built for the side they are written
    // for, a source stays a source.
    const int origin = filter.sBasic.cSensOrigine;
    if (origin != side && IsValidSide(origin)) {
        BuildFlowRequest(filter, aggregate, flow, origin, *request);
        if (!BuildFlowContext(*request, *scratch)) return "filter criterion cannot be read";
    }
    std::string impossible = ImpossibleCriterion(*scratch);
    if (!impossible.empty()) return "no frame can meet the filter's " + impossible;
    return {};
}

std::string CheckContextFilters(const sContext& context, FLOWCONTEXT* scratch, int* flow,
                                int* side) {
    for (int f = 0; f < NB_FLOW; ++f) {
        for (int s = 0; s < kSideCount; ++s) {
            const int mask = context.anMask[f][s];
            if (mask == 0 && f != OTHER_FLOW) continue;
            *flow = f;
            *side = s;
            std::string reason =
                CheckFilter(context.sMaskList[mask], context.anAggregate[f], f, s, scratch);
            if (!reason.empty()) return reason;
        }
    }
    return {};
}

std::unique_ptr<FLOWCONTEXT> MakeFilterScratch() {
    return std::make_unique<FLOWCONTEXT>();
}
