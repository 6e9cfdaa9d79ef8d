// The law descriptor table: one row per law of each list (loss, delay, content), saying what the
// law is and what it reads. Every part of the server that treats laws one by one reads its row
// rather than switching on the law number:
//   - the request checks (service/OperationChecks): the ranges of the values the law reads, in
//     the order they are checked, each with its refusal text, and where the first and second
//     values of "ns-ChangeDelayLaw" / "ns-ChangeLossLaw" land;
//   - the "Show Current Context" report (app/ContextReport): the family name and the parameter
//     lines;
//   - the value files (LawValueFiles) and the trace of a file read: the field naming the law's
//     value file, whether it holds pairs, what the trace says once it is read;
//   - the draws, the table builders and the generator threads (engine/LawBuilders.h): the row's
//     builder, which only the engine can see into.
// Adding a law is its number (eLaw, Random.h) and one row with its builder, both in
// LawDescriptors.cpp, drawing one of the draws of LawDraw (Random.h; a new draw is a case of
// GetNextLawValue, or the build fails), and the lines its report shows in the context report's
// test (app_context_report_test fails for a row without them).
//
// A law is known by its list and its number (sLawParameters.nLaw): the same number is a different
// law in each list (loss law 0 is a fixed count, delay law 0 a constant delay). A number with no
// row in its list is read by no check, reported as "Unknown law type." and refused by the loss
// and content table builders (the delay builder gives it a table of zeros).
//
// Thread safety: the table is constant data, built at compile time; every function here is a pure
// lookup or writes only the record its caller passes, and may be called from any thread. Nothing
// here writes engine state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/Random.h"
#include "schema/Records.h"

// A field of a law's parameters that names a value file (tFile, tThroughput and
// tPercentDurationFile all hold a char[kLawPathSize]).
constexpr size_t kLawPathSize = 128;
using LawPathField = char[kLawPathSize];

// The members of `su`, as bits: the members a law reads.
enum LawMember : uint16_t {
    LAW_MEMBER_FIXE = 1u << 0,                   // tFixe
    LAW_MEMBER_UNIFORM = 1u << 1,                // tUniform
    LAW_MEMBER_GAUSS = 1u << 2,                  // tGauss
    LAW_MEMBER_EXPO = 1u << 3,                   // tExpo
    LAW_MEMBER_FILE = 1u << 4,                   // tFile
    LAW_MEMBER_PERCENT_DURATION_FILE = 1u << 5,  // tPercentDurationFile
    LAW_MEMBER_PERCENT_DURATION = 1u << 6,       // tPercentDuration
    LAW_MEMBER_THROUGHPUT = 1u << 7,             // tThroughput
    LAW_MEMBER_PERCENT = 1u << 8,                // tPercent
    LAW_MEMBER_DUP_UNIFORM = 1u << 9,            // tDupUniform
    LAW_MEMBER_MOS = 1u << 10,                   // tMOS
};

// How a value of `su` is stored.
enum class LawValueType : uint8_t {
    kNone = 0,  // no value (an unused place of a row)
    kDouble,
    kUnsigned,  // unsigned int
    kInt,
    kText,  // char[kLawPathSize], terminated or not
};

// One value of `su`: where it lies (bytes from the start of su) and how it is stored.
struct LawValue {
    uint16_t offset = 0;
    LawValueType type = LawValueType::kNone;

    constexpr bool IsSet() const { return type != LawValueType::kNone; }
};

// The value `field` of member `member` of su (e.g. PELLIX_LAW_VALUE(tUniform, dAlpha, kDouble)).
#define PELLIX_LAW_VALUE(member, field, type)                                                \
    LawValue {                                                                               \
        static_cast<uint16_t>(offsetof(su, member) + offsetof(decltype(su::member), field)), \
            LawValueType::type                                                               \
    }

// Bounds of a value, both included; a value that is not finite is out of every range.
struct LawBounds {
    double low = 0;
    double high = 0;
};

// The ranges the laws share. A percentage is 0 to 100; a delay, a jitter bound, a rate or a count
// is 0 to 2^31 - 1 (the table values are 32-bit); a whole value holds an int32; an exponential
// maximum is +-(2^31 - 1) (0 or less: no maximum); a fixed count loses at most one table; a MOS
// target is 0 to 5; a value written into an unsigned 32-bit field fits it.
namespace law_range {
inline constexpr double kInt32Max = 2147483647.0;
inline constexpr LawBounds kPercentage{0.0, 100.0};
inline constexpr LawBounds kMilliseconds{0.0, kInt32Max};
inline constexpr LawBounds kCount{0.0, kInt32Max};
inline constexpr LawBounds kRate{0.0, kInt32Max};
inline constexpr LawBounds kWhole{-kInt32Max - 1.0, kInt32Max};
inline constexpr LawBounds kMaximum{-kInt32Max, kInt32Max};
inline constexpr LawBounds kOneTable{0.0, 20480.0};
inline constexpr LawBounds kMos{0.0, 5.0};
inline constexpr LawBounds kUInt32{0.0, 4294967295.0};
}  // namespace law_range

// A value a check reads, its range and the text of the refusal when it is outside.
struct LawRange {
    LawValue value;
    LawBounds bounds;
    const char* refusal = nullptr;
};

// Where one value of "ns-Change...Law" lands. A change with a `refusal` is refused with it when
// the value is outside `bounds`, before anything is written (an unsigned field always has one).
struct LawChangeTarget {
    LawValue target;
    LawBounds bounds;
    const char* refusal = nullptr;
};

// One parameter line of the report: a printf format whose conversions show `values` in order
// (%d: a double truncated toward zero and held within the int range, an unsigned or int as int;
// %f / %g: a double; %s: a text).
struct LawReportLine {
    const char* format = nullptr;
    std::array<LawValue, 5> values{};
};

// The trace line written once a delay law's value file has been read: none, its name, or its
// name and the law's constant (tFile.dPartieFixe).
enum class LawFileTrace : uint8_t { kNone, kName, kNameAndConstant };

struct LawBuilder;  // the engine's part of a row (engine/LawBuilders.h)

struct LawDescriptor {
    eLawKind kind;
    eLaw law;
    // The report's family name; null: "Unknown".
    const char* family;
    // The members of su the law reads (LawMember bits).
    uint16_t members;
    // The values the request checks read, in the order they are checked.
    std::array<LawRange, 4> ranges;
    // The percentage-and-duration items (tPercentDuration) are checked too: a count of 0..50,
    // each value within these bounds and each duration not negative.
    std::optional<LawBounds> items;
    // Where the first and second value of "ns-Change...Law" land (loss and delay lists).
    std::array<LawChangeTarget, 2> changes;
    // The report's parameter lines.
    std::array<LawReportLine, 2> report;
    // The field naming the law's value file (kText), or none: the law reads no file.
    LawValue file;
    // The value file holds (percentage, duration) pairs.
    bool filePairs;
    // What the trace says once the file is read (delay laws).
    LawFileTrace fileTrace;
    // How the engine draws and builds the law's tables; opaque outside the engine.
    const LawBuilder* builder;
};

// Every row, loss laws first, then delay, then content, by number within each list.
std::span<const LawDescriptor> LawDescriptors();

// The row of law `law` of list `kind`, or null when the list has no such law.
const LawDescriptor* FindLawDescriptor(eLawKind kind, int law);

// The value `value` of `u` as a double (kDouble, kUnsigned, kInt; 0 for another type).
double LawNumber(const su& u, LawValue value);
// Writes `number` into the value `value` of `u` (a caller's record): a double as it is, an
// unsigned or int truncated and held within its range (LawValueToUInt / LawValueToInt).
void SetLawNumber(su& u, LawValue value, double number);
// The text `value` of `u`, bounded by its field (kText; empty for another type).
std::string_view LawText(const su& u, LawValue value);
// The field `value` of `u` (kText), for a caller that rewrites the name in place; null for
// another type.
LawPathField* LawTextField(su& u, LawValue value);
const LawPathField* LawTextField(const su& u, LawValue value);
