// Checks of what a client sends to the law, filter, flow and context operations, made before the
// operation changes anything: flow, side, list and table numbers; the doubles of a law's
// parameters; the law and filter numbers, laws and filters of an uploaded configuration; the
// names of uploaded files.
//
// Every check returns null when the input is acceptable and otherwise a short constant text
// naming what is wrong, which the operations put in their log line. Nothing here keeps state:
// every function may be called from any thread at the same time, on records the caller owns.
//
// The ranges are those of the laws themselves, read from each law's descriptor row
// (engine/LawDescriptors.h): the values a law reads, in the order they are checked, each with its
// range and its refusal text, and where the values of a parameter change land. A law number that
// its list has no row for is left to the generator, which refuses it on its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/Dimensions.h"
#include "engine/FlowRecords.h"
#include "engine/LawFileReading.h"
#include "schema/Records.h"

// Numbers of the requests (flows and sides: IsValidFlow and IsValidSide of Dimensions.h).
constexpr int kListEntries = 100;  // entries of each law list and of the filter list
bool IsListNumber(int number);     // 0..99: a law or filter number
bool IsTableNumber(int table);     // 0 or 1

// The three law lists of a configuration.
enum class LawList { kLoss, kDelay, kContent };

// Checks the parameters that law `law` of list `list` reads (by its nLaw).
const char* CheckLaw(LawList list, const sLawParameters& law);

// Writes the new parameters of "ns-ChangeDelayLaw" / "ns-ChangeLossLaw" into `law` by its nLaw
// (first value when the count is 1 or more, second when it is 2 or more), then checks the law
// as CheckLaw does. On a refusal `law` is left as it was.
const char* ApplyDelayParameters(sLawParameters* law, const sNewLawParameters& parameters);
const char* ApplyLossParameters(sLawParameters* law, const sNewLawParameters& parameters);

// The (percentage, duration) pairs of loss law 10 as read from its file: an even count of at
// least one pair, percentages at most 100 and durations above 0.
const char* CheckPercentDurationPairs(const LawFileValues& values);

// A server-side upload name: one file-name component of letters, digits, ".", "_" and "-", at
// most 64 characters, not "." or "..".
bool IsSafeUploadName(std::string_view name);

// The law and filter numbers of a configuration: the 4 x 34 numbers of anLawPerte, anLawRetard,
// anLawPacket and anMask are all 0..99.
const char* CheckContextNumbers(const sContext& context);
// Every law that a flow and side of the configuration uses (delay law 0 is no law) passes
// CheckLaw. REQUIRES: CheckContextNumbers passed.
const char* CheckContextLaws(const sContext& context, int* flow, int* side);
// Why the filter cannot be installed for the flow and side, or empty when it can: a pattern
// length outside 0..50 (not checked for the catch-all flow), a criterion that cannot be read, or
// one that no frame can meet (ImpossibleCriterion: a reversed range, a port above 65535, ...).
// `scratch` receives the built context (some 100 KB, so the caller provides it).
std::string CheckFilter(const sMaskList& filter, int32_t aggregate, int flow, int side,
                        FLOWCONTEXT* scratch);
// Every filter the configuration installs (anMask not 0, and flow 16 always) passes CheckFilter
// for its flow and side; the first reason otherwise, with *flow and *side naming where.
// REQUIRES: CheckContextNumbers passed.
std::string CheckContextFilters(const sContext& context, FLOWCONTEXT* scratch, int* flow,
                                int* side);
// A scratch context for CheckContextFilters, on the heap.
std::unique_ptr<FLOWCONTEXT> MakeFilterScratch();
