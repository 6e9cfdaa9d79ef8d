// The law descriptor table against the law records: one row for every law of each list and none
// for another number, every value a row names inside the members of su the row says it reads,
// and the rows' ranges, refusals and change targets the ones the request checks apply.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/LawBuilders.h"
#include "engine/LawDescriptors.h"
#include "engine/Random.h"
#include "service/OperationChecks.h"

namespace {

// The laws each list offers, from the table itself: which laws a list has is checked against the
// context report's lines of every law (app_context_report_test), so that a new law is one row and
// its report, not a list to edit here too.
std::set<int> LawsOf(eLawKind kind) {
    std::set<int> laws;
    for (const LawDescriptor& row : LawDescriptors())
        if (row.kind == kind) laws.insert(row.law);
    return laws;
}

// The members of su, with the bit that names each, from the record's own layout.
struct Member {
    uint16_t bit;
    size_t offset;
    size_t size;
};
#define MEMBER(bit, name)                         \
    Member {                                      \
        bit, offsetof(su, name), sizeof(su::name) \
    }
const Member kMembers[] = {
    MEMBER(LAW_MEMBER_FIXE, tFixe),
    MEMBER(LAW_MEMBER_UNIFORM, tUniform),
    MEMBER(LAW_MEMBER_GAUSS, tGauss),
    MEMBER(LAW_MEMBER_EXPO, tExpo),
    MEMBER(LAW_MEMBER_FILE, tFile),
    MEMBER(LAW_MEMBER_PERCENT_DURATION_FILE, tPercentDurationFile),
    MEMBER(LAW_MEMBER_PERCENT_DURATION, tPercentDuration),
    MEMBER(LAW_MEMBER_THROUGHPUT, tThroughput),
    MEMBER(LAW_MEMBER_PERCENT, tPercent),
    MEMBER(LAW_MEMBER_DUP_UNIFORM, tDupUniform),
    MEMBER(LAW_MEMBER_MOS, tMOS),
};
#undef MEMBER

// The fields a text value may name: the three value-file names.
const std::set<size_t> kFileNames = {
    offsetof(su, tFile) + offsetof(sFile, acFileName),
    offsetof(su, tThroughput) + offsetof(sThroughput, acFileName),
    offsetof(su, tPercentDurationFile) + offsetof(sPercentDurationFile, acFileName)};

size_t SizeOf(LawValueType type) {
    switch (type) {
        case LawValueType::kDouble:
            return sizeof(double);
        case LawValueType::kUnsigned:
            return sizeof(unsigned);
        case LawValueType::kInt:
            return sizeof(int);
        case LawValueType::kText:
            return kLawPathSize;
        case LawValueType::kNone:
            break;
    }
    return 0;
}

// The value lies whole inside a member the row reads.
bool InsideMembers(const LawDescriptor& row, LawValue value) {
    for (const Member& m : kMembers) {
        if ((row.members & m.bit) != 0 && value.offset >= m.offset &&
            value.offset + SizeOf(value.type) <= m.offset + m.size) {
            return true;
        }
    }
    return false;
}

std::string Name(const LawDescriptor& row) {
    return "list " + std::to_string(row.kind) + " law " + std::to_string(row.law);
}

LawList ListOf(eLawKind kind) {
    return kind == LAW_KIND_LOSS    ? LawList::kLoss
           : kind == LAW_KIND_DELAY ? LawList::kDelay
                                    : LawList::kContent;
}

// Stores a number into the value as the record holds it (unsigned fields only take whole values
// in their range).
void Store(su& u, LawValue value, double number) {
    char* at = reinterpret_cast<char*>(&u) + value.offset;
    if (value.type == LawValueType::kDouble) {
        std::memcpy(at, &number, sizeof number);
    } else if (value.type == LawValueType::kUnsigned) {
        const unsigned whole = static_cast<unsigned>(number);
        std::memcpy(at, &whole, sizeof whole);
    } else {
        const int whole = static_cast<int>(number);
        std::memcpy(at, &whole, sizeof whole);
    }
}

TEST(LawDescriptors, EveryLawOfEveryListHasExactlyOneRowAndNoOtherNumberHasOne) {
    for (eLawKind kind : {LAW_KIND_LOSS, LAW_KIND_DELAY, LAW_KIND_PACKET}) {
        for (int law = -1; law <= kLawCount; ++law) {
            int rows = 0;
            for (const LawDescriptor& row : LawDescriptors())
                rows += row.kind == kind && row.law == law;
            EXPECT_EQ(rows, static_cast<int>(LawsOf(kind).count(law)))
                << "list " << kind << " law " << law;
            const LawDescriptor* found = FindLawDescriptor(kind, law);
            EXPECT_EQ(found != nullptr, rows == 1) << "list " << kind << " law " << law;
            if (found != nullptr) {
                EXPECT_EQ(found->kind, kind);
                EXPECT_EQ(found->law, law);
            }
        }
    }
    // Every law number the records define is a law of some list, and the rows are one per law of
    // a list: none repeated, none outside the numbers.
    const std::set<int> loss = LawsOf(LAW_KIND_LOSS), delay = LawsOf(LAW_KIND_DELAY),
                        content = LawsOf(LAW_KIND_PACKET);
    for (int law = 0; law < kLawCount; ++law) {
        EXPECT_TRUE(loss.count(law) + delay.count(law) + content.count(law) > 0) << law;
    }
    EXPECT_EQ(LawDescriptors().size(), loss.size() + delay.size() + content.size());
    for (const std::set<int>* laws : {&loss, &delay, &content}) {
        EXPECT_GE(*laws->begin(), 0);
        EXPECT_LT(*laws->rbegin(), kLawCount);
    }
}

TEST(LawDescriptors, EveryValueARowNamesLiesInTheMembersItReads) {
    for (const LawDescriptor& row : LawDescriptors()) {
        SCOPED_TRACE(Name(row));
        ASSERT_NE(row.builder, nullptr);
        std::vector<LawValue> values;
        for (const LawRange& range : row.ranges) {
            if (range.refusal == nullptr) {
                EXPECT_FALSE(range.value.IsSet()) << "a checked value without its refusal";
                continue;
            }
            EXPECT_NE(range.value.type, LawValueType::kText);
            EXPECT_LE(range.bounds.low, range.bounds.high);
            values.push_back(range.value);
        }
        for (const LawChangeTarget& change : row.changes) {
            if (!change.target.IsSet()) continue;
            EXPECT_NE(change.target.type, LawValueType::kText);
            if (change.target.type == LawValueType::kUnsigned) {
                // A value is truncated into the field only once it is known to fit.
                ASSERT_NE(change.refusal, nullptr);
                EXPECT_GE(change.bounds.low, 0.0);
                EXPECT_LE(change.bounds.high, static_cast<double>(UINT32_MAX));
            }
            values.push_back(change.target);
        }
        if (row.kind == LAW_KIND_PACKET) {
            EXPECT_FALSE(row.changes[0].target.IsSet()) << "no request changes a content law";
        }
        for (const LawReportLine& line : row.report) {
            if (line.format == nullptr) continue;
            // One value per conversion, of the type the conversion shows.
            size_t conversions = 0;
            for (const char* c = line.format; *c != '\0'; ++c) {
                if (*c != '%') continue;
                if (c[1] == '%') {
                    ++c;
                    continue;
                }
                const char letter = *std::strpbrk(c, "dfgs");
                ASSERT_LT(conversions, line.values.size()) << line.format;
                const LawValue value = line.values[conversions++];
                if (letter == 's') {
                    EXPECT_EQ(value.type, LawValueType::kText) << line.format;
                } else if (letter == 'd') {
                    EXPECT_TRUE(value.type == LawValueType::kDouble ||
                                value.type == LawValueType::kUnsigned ||
                                value.type == LawValueType::kInt)
                        << line.format;
                } else {
                    EXPECT_EQ(value.type, LawValueType::kDouble) << line.format;
                }
                values.push_back(value);
            }
            EXPECT_GE(conversions, 1u) << line.format;
            for (size_t i = conversions; i < line.values.size(); ++i) {
                EXPECT_FALSE(line.values[i].IsSet()) << line.format;
            }
        }
        if (row.file.IsSet()) {
            EXPECT_NE(row.kind, LAW_KIND_PACKET) << "content laws read no file";
            EXPECT_EQ(row.file.type, LawValueType::kText);
            EXPECT_EQ(kFileNames.count(row.file.offset), 1u);
            values.push_back(row.file);
        } else {
            EXPECT_FALSE(row.filePairs);
        }
        if (row.kind != LAW_KIND_DELAY || !row.file.IsSet()) {
            EXPECT_EQ(row.fileTrace, LawFileTrace::kNone) << "only a delay file read is traced";
        }
        for (LawValue value : values) {
            if (value.type == LawValueType::kText) {
                EXPECT_EQ(kFileNames.count(value.offset), 1u);
            }
            EXPECT_TRUE(InsideMembers(row, value)) << "value at " << value.offset;
        }
        if (row.items) {
            EXPECT_NE(row.members & LAW_MEMBER_PERCENT_DURATION, 0);
        }
        // The engine's part agrees with the list: a loss, delay or content builder for its own
        // list only, and a file builder exactly for the laws that name a file.
        const LawBuilder& b = *row.builder;
        EXPECT_TRUE(row.kind == LAW_KIND_LOSS || (b.loss == nullptr && b.lossFromFile == nullptr));
        EXPECT_TRUE(row.kind == LAW_KIND_DELAY ||
                    (b.delay == nullptr && b.delayFromFile == nullptr));
        EXPECT_TRUE(row.kind == LAW_KIND_PACKET || b.content == nullptr);
        if (row.kind == LAW_KIND_LOSS) {
            EXPECT_EQ(b.lossFromFile != nullptr, row.file.IsSet());
        }
        if (row.kind == LAW_KIND_DELAY) {
            EXPECT_EQ(b.delayFromFile != nullptr, row.file.IsSet());
            EXPECT_NE(b.delay, nullptr);
        }
        if (row.kind == LAW_KIND_PACKET) {
            EXPECT_NE(b.content, nullptr);
        }
        // Percentage positions are drawn from the generator (FillPercent).
        if (b.drawsPositions) {
            EXPECT_EQ(b.draw, LawDraw::kGenerator);
        }
    }
}

// Each range of a row is the one the request check applies: a zero law passes, each value at
// its bounds passes, and just outside them (or not a number) the check gives the row's refusal.
TEST(LawDescriptors, EachRangeIsTheOneTheRequestCheckApplies) {
    for (const LawDescriptor& row : LawDescriptors()) {
        SCOPED_TRACE(Name(row));
        sLawParameters zero{};
        zero.nLaw = row.law;
        EXPECT_EQ(CheckLaw(ListOf(row.kind), zero), nullptr);
        for (const LawRange& range : row.ranges) {
            if (range.refusal == nullptr) break;
            SCOPED_TRACE(range.refusal);
            for (double inside : {range.bounds.low, range.bounds.high}) {
                sLawParameters law = zero;
                Store(law.u, range.value, inside);
                EXPECT_EQ(CheckLaw(ListOf(row.kind), law), nullptr) << inside;
            }
            std::vector<double> outside = {range.bounds.high + 1};
            if (range.value.type == LawValueType::kDouble) {
                outside.push_back(std::numeric_limits<double>::quiet_NaN());
                outside.push_back(range.bounds.low - 1);
            }
            for (double beyond : outside) {
                sLawParameters law = zero;
                Store(law.u, range.value, beyond);
                const char* reason = CheckLaw(ListOf(row.kind), law);
                EXPECT_STREQ(reason != nullptr ? reason : "(accepted)", range.refusal) << beyond;
            }
        }
        if (row.items) {
            sLawParameters law = zero;
            law.u.tPercentDuration.nNumberOfItems = 1;
            law.u.tPercentDuration.LossAndDurationTab[0].nPercent = row.items->high + 1;
            EXPECT_STREQ(CheckLaw(ListOf(row.kind), law), "duration item value out of range");
        }
    }
}

// The numbers a row's checks, changes and report read are the same in both laws (the records
// hold padding, so they are not compared as bytes).
bool SameNumbers(const LawDescriptor& row, const sLawParameters& a, const sLawParameters& b) {
    std::vector<LawValue> values;
    for (const LawRange& range : row.ranges) values.push_back(range.value);
    for (const LawChangeTarget& change : row.changes) values.push_back(change.target);
    for (const LawReportLine& line : row.report) {
        values.insert(values.end(), line.values.begin(), line.values.end());
    }
    for (LawValue value : values) {
        if (!value.IsSet() || value.type == LawValueType::kText) continue;
        if (LawNumber(a.u, value) != LawNumber(b.u, value)) return false;
    }
    return a.nLaw == b.nLaw && a.nLawType == b.nLawType;
}

// The values of "ns-Change...Law" land where the row says, and a value the law's check refuses
// leaves the law as it was.
TEST(LawDescriptors, ChangedValuesLandInTheirTargetAndAreChecked) {
    for (const LawDescriptor& row : LawDescriptors()) {
        if (row.kind == LAW_KIND_PACKET) continue;
        SCOPED_TRACE(Name(row));
        auto apply = row.kind == LAW_KIND_LOSS ? ApplyLossParameters : ApplyDelayParameters;
        for (int i = 0; i < 2; ++i) {
            const LawChangeTarget& change = row.changes[i];
            if (!change.target.IsSet()) continue;
            sLawParameters law{};
            law.nLaw = row.law;
            sNewLawParameters parameters{};
            parameters.nNumOfParameters = i + 1;
            (i == 0 ? parameters.lParam1 : parameters.lParam2) = 1;
            ASSERT_EQ(apply(&law, parameters), nullptr);
            EXPECT_EQ(LawNumber(law.u, change.target), 1.0);
            // Out of the law's own range: refused by the change's range or by the check.
            const sLawParameters before = law;
            (i == 0 ? parameters.lParam1 : parameters.lParam2) = -1e12;
            EXPECT_NE(apply(&law, parameters), nullptr);
            EXPECT_TRUE(SameNumbers(row, law, before));
        }
        // A count of 0 changes nothing.
        sLawParameters law{};
        law.nLaw = row.law;
        sNewLawParameters none{};
        none.lParam1 = none.lParam2 = 7;
        ASSERT_EQ(apply(&law, none), nullptr);
        sLawParameters zero{};
        zero.nLaw = row.law;
        EXPECT_TRUE(SameNumbers(row, law, zero));
    }
}

}  // namespace
